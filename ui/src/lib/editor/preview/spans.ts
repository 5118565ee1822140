// A set of document ranges answering "does [from, to) overlap any?" in logarithmic time, so
// scans over a large note stay linear in its size.

export interface Span {
  from: number;
  to: number;
}

export class Spans {
  private readonly froms: number[] = [];
  private readonly tos: number[] = [];

  constructor(ranges: Iterable<Span>) {
    const sorted = [...ranges].sort((a, b) => a.from - b.from);
    for (const r of sorted) {
      const last = this.tos.length - 1;
      // Overlapping ranges merge; touching ones stay apart, since touching is not overlapping.
      if (last >= 0 && r.from < this.tos[last]) this.tos[last] = Math.max(this.tos[last], r.to);
      else {
        this.froms.push(r.from);
        this.tos.push(r.to);
      }
    }
  }

  // Whether some range r has r.from < to and r.to > from (fractional bounds allowed).
  overlaps(from: number, to: number): boolean {
    let lo = 0;
    let hi = this.froms.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this.froms[mid] < to) {
        found = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    return found >= 0 && this.tos[found] > from;
  }
}

// Whether a list of ranges in document order, none overlapping another, has one overlapping
// (from, to): as a Spans of them answers, without building one.
export function overlapsSorted(list: readonly Span[], from: number, to: number): boolean {
  let lo = 0;
  let hi = list.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].from < to) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found >= 0 && list[found].to > from;
}
