// The JSON text of a request, exactly as JSON.stringify writes it, with the escaped form of
// each long text kept from one request to the next. An editor's save of a long note carries the
// note's text twice (the document's content and the undo history's "doc") and the text of the
// save before as its base: written plainly, every save escapes megabytes, most of them escaped
// the second before. Here each distinct long text is escaped once.

// Texts at least this long are escaped once and kept; shorter ones cost less than looking up.
export const LONG_TEXT = 64 * 1024;

export class RequestJson {
  // The long texts of the last request and their JSON forms; the next request keeps those it
  // uses again, so no more is held than one request's texts.
  private kept: {text: string; json: string}[] = [];

  stringify(value: unknown): string {
    // Each long text goes in as a marker that no other part of the text can contain (checked
    // below), and its JSON form replaces the marker's afterwards.
    const marker = `\u0000tavlo-text-${Math.random().toString(36).slice(2)}-`;
    const texts: string[] = [];
    const rest = JSON.stringify(value, (_key, v: unknown) => {
      if (typeof v !== 'string' || v.length < LONG_TEXT) return v;
      texts.push(v);
      return marker + (texts.length - 1);
    });
    if (texts.length === 0) return rest;
    const quoted = JSON.stringify(marker).slice(0, -1);
    const parts = rest.split(quoted);
    if (parts.length !== texts.length + 1) return JSON.stringify(value);
    const used: {text: string; json: string}[] = [];
    let out = parts[0];
    for (let i = 1; i < parts.length; i++) {
      const end = parts[i].indexOf('"');
      const json = this.jsonOf(texts[Number(parts[i].slice(0, end))], used);
      out += json + parts[i].slice(end + 1);
    }
    this.kept = used;
    return out;
  }

  private jsonOf(text: string, used: {text: string; json: string}[]): string {
    let entry = used.find((e) => e.text === text) ?? this.kept.find((e) => e.text === text);
    if (!entry) entry = {text, json: JSON.stringify(text)};
    if (!used.includes(entry)) used.push(entry);
    return entry.json;
  }
}
