/*
 * Turns UTF-8 text into WordPiece token ids, each with the byte range of the original text it came
 * from, as directed by a JSON tokenizer description. Loading checks the description and copies
 * what is needed into one set of tables, which encoding then only reads. Encoding cuts out added
 * tokens first and sends each stretch between them through the normalisers, the pre-tokenisers and
 * the vocabulary lookup, in that order. Normalised text carries an original range for each of its
 * bytes, and every normaliser must keep those ranges in step with the text. Truncation and the
 * special-token template come last.
 */
#include "app/indexing/embedding/tokenizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/indexing/embedding/text_pattern.h"
#include "base/utf8.h"
#include "records/json/text_reader.h"
#include "records/json/value.h"

namespace tavlo::app::embedding {
namespace {

using records::json::Value;

// ---- characters ----

// The code point at `at` of valid UTF-8 text, and its length.
inline std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  // The lead byte alone decides the length, and nothing is checked here, so malformed text could
  // be read past its end. That is why encode refuses invalid UTF-8 before anything is decoded.
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, length 2.
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1};
  // The mask also removes the sign-extension bits that appear where char is signed.
  auto cont = [&](std::size_t i) { return static_cast<char32_t>(text[at + i]) & 0x3F; };
  if (b0 < 0xE0) return {((b0 & 0x1Fu) << 6) | cont(1), 2};
  if (b0 < 0xF0) return {((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
  return {((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// The White_Space property.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Other (Cc, Cf, Cs, Co, unassigned), except tab and line ends, which count as white space.
bool is_control(char32_t c) {
  // These must survive the control filter so that apply_bert can turn them into spaces; dropping
  // them would join "a\tb" into "ab".
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return true;
    default:
      return false;
  }
}

// The ASCII ranges also take in symbols such as "$", "+" and "^", which Unicode does not class as
// punctuation, so "$5" is split in two. Beyond ASCII just the P categories count.
bool is_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// CJK ideographs that a BERT normaliser sets apart with spaces.
bool is_chinese(char32_t c) {
  // Kana and Hangul are outside these ranges, so such text gets no added spaces and stays in whole
  // words until the vocabulary lookup.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// ---- normalised text ----

// A text being normalised, with the range of the original text that each of its bytes came from.
struct Normalized {
  // The three members have equal length at all times: from[i] and to[i] describe the byte text[i].
  std::string text;
  std::vector<std::uint32_t> from;  // per byte of text
  // Exclusive end. The bytes of one character share the same range, so a token's range is from of
  // its first byte to `to` of its last.
  std::vector<std::uint32_t> to;

  void push(char32_t c, std::uint32_t start, std::uint32_t end) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
      from.push_back(start);
      to.push_back(end);
      return;
    }
    // The encoded length of c is taken from the growth of the text. Pushing U+0301 for the
    // original range [5, 7) appends two bytes, both marked [5, 7).
    const std::size_t before = text.size();
    append_utf8(text, c);
    for (std::size_t i = before; i < text.size(); ++i) {
      from.push_back(start);
      to.push_back(end);
    }
  }
};

// ---- steps ----

struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};

struct ReplaceStep {
  TextPattern pattern;
  std::string content;
};

// Exactly one member is set. encode_segment tests bert and otherwise dereferences replace without
// a check.
struct NormalizerStep {
  std::optional<BertNormalizer> bert;
  std::optional<ReplaceStep> replace;
};

// For "a-b" split on "-": removed gives "a", "b"; isolated gives "a", "-", "b";
// merged_with_previous gives "a-", "b"; merged_with_next gives "a", "-b". Contiguous joins
// neighbouring matches, so "a--b" gives "a", "--", "b".
enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

struct SplitStep {
  TextPattern pattern;
  SplitBehavior behavior = SplitBehavior::isolated;
  // Swaps the roles of matches and gaps. With removed behaviour and a pattern for words, the words
  // are kept and the text between them is dropped.
  bool invert = false;
};

// When bert is false, split must be set; encode_segment dereferences it without a check.
struct PreTokenizerStep {
  bool bert = false;
  std::optional<SplitStep> split;
};

// Compared byte for byte with the original text, before any normalisation, so case and accents
// must agree exactly.
struct AddedToken {
  std::string content;
  std::int64_t id = 0;
};

// A sequence item marks where the text's own tokens go and leaves ids empty; a special-token item
// supplies ids of its own.
struct TemplateItem {
  bool is_sequence = false;
  std::vector<std::int64_t> ids;  // a special token's ids
  std::int64_t type_id = 0;
};

// Together with std::equal_to<> in the map, this allows lookup by string_view without building a
// std::string for each probe.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

void emit_lower(char32_t c, std::uint32_t start, std::uint32_t end, Normalized& out) {
  if (c < 0x80) {
    out.push((c >= 'A' && c <= 'Z') ? c + 32 : c, start, end);
  } else if (c == 0x130) {  // the one character whose lower case is two
    // Both code points keep the range of the single original character. With accent stripping on,
    // emit_stripped normally decomposes this character first, and just the "i" remains.
    out.push(U'i', start, end);
    out.push(0x307, start, end);
  } else {
    out.push(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))), start, end);
  }
}

// Decomposes the character, drops its combining marks and passes on the rest, lower-cased if
// asked. "é" at bytes [0, 2) becomes U+0065 and U+0301; the mark is dropped and "e" is stored with
// range [0, 2). Nothing is recomposed afterwards, so a Hangul syllable comes out as its separate
// jamo.
void emit_stripped(char32_t c, std::uint32_t start, std::uint32_t end, const BertNormalizer& b,
                   Normalized& out) {
  // ASCII characters have no decomposition, so the library call can be skipped for them.
  if (!b.strip_accents || c < 0x80) {
    if (b.lowercase)
      emit_lower(c, start, end, out);
    else
      out.push(c, start, end);
    return;
  }
  utf8proc_int32_t parts[8];
  int last_boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, 8,
                                                     UTF8PROC_DECOMPOSE, &last_boundclass);
  // The call returns a negative code on error, or the length it needs, which may exceed the
  // buffer. In either case the parts are unusable and the character is kept whole.
  if (n <= 0 || n > 8) {
    parts[0] = static_cast<utf8proc_int32_t>(c);
  }
  const utf8proc_ssize_t count = (n <= 0 || n > 8) ? 1 : n;
  for (utf8proc_ssize_t i = 0; i < count; ++i) {
    const auto part = static_cast<char32_t>(parts[i]);
    // Removes non-spacing marks only; spacing and enclosing marks (Mc, Me) stay.
    if (category(part) == UTF8PROC_CATEGORY_MN) continue;
    if (b.lowercase)
      emit_lower(part, start, end, out);
    else
      out.push(part, start, end);
  }
}

// Rebuilds the text one character at a time, giving each output character the original range of
// the input character behind it. Dropped characters leave a gap in the ranges, which later steps
// tolerate because they never assume that neighbouring bytes have adjoining ranges.
Normalized apply_bert(const Normalized& in, const BertNormalizer& b) {
  Normalized out;
  out.text.reserve(in.text.size() + in.text.size() / 8);
  out.from.reserve(out.text.capacity());
  out.to.reserve(out.text.capacity());
  for (std::size_t i = 0; i < in.text.size();) {
    auto [c, len] = decode_at(in.text, i);
    const std::uint32_t start = in.from[i];
    const std::uint32_t end = in.to[i + len - 1];
    // Advanced before the filters below, whose `continue` would otherwise loop on the same
    // character.
    i += len;
    if (b.clean_text) {
      // Tested before white space, so vertical tab and form feed, which are both control and white
      // space, are dropped and do not become spaces.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_white_space(c)) c = U' ';
    }
    if (b.handle_chinese_chars && is_chinese(c)) {
      // The added spaces borrow the ideograph's range. An ideograph at [3, 6) yields three
      // characters, all marked [3, 6); a later split on white space discards the spaces. This path
      // bypasses emit_stripped, so compatibility ideographs are not decomposed.
      out.push(U' ', start, end);
      out.push(c, start, end);
      out.push(U' ', start, end);
      continue;
    }
    emit_stripped(c, start, end, b, out);
  }
  return out;
}

// Copies the text between matches together with its ranges and puts the replacement in place of
// each match. Replacing "ab" by "Z" in "xaby" gives "xZy", where "Z" has the range [1, 3) if the
// input maps one to one.
Result<Normalized> apply_replace(const Normalized& in, const ReplaceStep& step) {
  std::vector<ByteSpan> matches;
  if (auto found = step.pattern.find_all(in.text, matches); !found)
    return std::unexpected(found.error());
  if (matches.empty()) return in;
  Normalized out;
  std::size_t copied = 0;
  // Needs stop >= copied, which holds because find_all returns matches from left to right without
  // overlap.
  auto copy_until = [&](std::size_t stop) {
    out.text.append(in.text, copied, stop - copied);
    out.from.insert(out.from.end(), in.from.begin() + copied, in.from.begin() + stop);
    out.to.insert(out.to.end(), in.to.begin() + copied, in.to.begin() + stop);
  };
  for (const auto& [start, stop] : matches) {
    copy_until(start);
    // The replacement stands for the whole matched range of the original.
    const std::uint32_t from = in.from[start];
    // The byte before stop belongs to the match, since find_all reports no empty ones.
    const std::uint32_t to = in.to[stop - 1];
    out.text += step.content;
    // The text has already grown, so resizing to its length fills in just the replacement's bytes.
    // Empty content adds nothing and so deletes the match.
    out.from.resize(out.text.size(), from);
    out.to.resize(out.text.size(), to);
    copied = stop;
  }
  // The tail after the last match; without this it would be lost.
  copy_until(in.text.size());
  return out;
}

// ---- pre-tokenisation ----

void bert_split(std::string_view text, ByteSpan span, std::vector<ByteSpan>& out) {
  // Start of the word not yet emitted. White space ends a word and vanishes; punctuation ends it
  // and becomes a span of its own. "hi, you" gives [0, 2), [2, 3) and [4, 7). The comparisons with
  // `word` keep empty spans out when separators follow one another.
  std::size_t word = span.first;
  for (std::size_t i = span.first; i < span.second;) {
    const auto [c, len] = decode_at(text, i);
    if (is_white_space(c)) {
      if (i > word) out.emplace_back(word, i);
      word = i + len;
    } else if (is_punctuation(c)) {
      if (i > word) out.emplace_back(word, i);
      out.emplace_back(i, i + len);
      word = i + len;
    }
    i += len;
  }
  // A word that runs to the end of the span has no separator to close it.
  if (span.second > word) out.emplace_back(word, span.second);
}

// Works in two passes: first cut the span into matching and non-matching pieces that cover it
// completely, then join, keep or drop them according to the behaviour.
Result<void> pattern_split(std::string_view text, ByteSpan span, const SplitStep& step,
                           std::vector<ByteSpan>& out) {
  std::vector<ByteSpan> matches;
  // The pattern sees this span alone, so its anchors and look-around stop at the span's edges, and
  // the offsets it returns are relative to the span.
  TAVLO_TRY(step.pattern.find_all(text.substr(span.first, span.second - span.first), matches));
  // Alternating pieces of the span, each marked as matching or not.
  std::vector<std::pair<ByteSpan, bool>> pieces;
  std::size_t at = span.first;
  for (const auto& [s, e] : matches) {
    // Back to offsets in the whole text. For span [10, 15) and a match [2, 3), the pieces are [10,
    // 12), [12, 13) and [13, 15).
    const std::size_t start = span.first + s;
    const std::size_t stop = span.first + e;
    if (start > at) pieces.push_back({{at, start}, step.invert});
    pieces.push_back({{start, stop}, !step.invert});
    at = stop;
  }
  if (span.second > at) pieces.push_back({{at, span.second}, step.invert});

  std::vector<ByteSpan> kept;
  // Set when the piece just handled was a match, so `kept` is not empty whenever this is true.
  bool merge_next = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& [range, is_match] = pieces[i];
    switch (step.behavior) {
      case SplitBehavior::removed:
        if (!is_match) kept.push_back(range);
        break;
      case SplitBehavior::isolated:
        kept.push_back(range);
        break;
      case SplitBehavior::merged_with_previous:
        if (is_match && !kept.empty() && kept.back().second == range.first)
          kept.back().second = range.second;
        else
          kept.push_back(range);
        break;
      case SplitBehavior::merged_with_next:
        if (merge_next)
          kept.back().second = range.second;
        else
          kept.push_back(range);
        merge_next = is_match;
        break;
      case SplitBehavior::contiguous:
        // The previous piece was pushed or merged in this same branch, so the last kept range ends
        // where this one begins.
        if (is_match && i > 0 && pieces[i - 1].second)
          kept.back().second = range.second;
        else
          kept.push_back(range);
        break;
    }
  }
  for (const ByteSpan& range : kept)
    if (range.second > range.first) out.push_back(range);
  return {};
}

// ---- reading the description ----

Error invalid(std::string what) {
  return Error{"Invalid tokenizer description: " + std::move(what), 0, ErrorKind::invalid_input};
}
Error unsupported(std::string_view part, std::string_view type) {
  return Error{"Unsupported tokenizer " + std::string(part) + ": " + std::string(type), 0,
               ErrorKind::invalid_input};
}

// Fetches a required member, whose type must be exactly the one named; an explicit null therefore
// fails like an absent key. The pointer refers into the parsed document and must not outlive it.
Result<const Value*> member(const Value& object, std::string_view key, Value::Type type,
                            std::string_view where) {
  const Value* v = object.find(key);
  if (v == nullptr || v->type() != type)
    return std::unexpected(invalid(std::string(where) + " needs \"" + std::string(key) + "\""));
  return v;
}

// An absent key and an explicit null both give the fallback, while any other non-boolean value is
// an error.
Result<bool> flag(const Value& object, std::string_view key, bool fallback) {
  const Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_bool())
    return std::unexpected(invalid("\"" + std::string(key) + "\" must be true or false"));
  return v->as_bool();
}

Result<std::string_view> step_type(const Value& step, std::string_view part) {
  if (!step.is_object())
    return std::unexpected(invalid("the " + std::string(part) + " is not an object"));
  const Value* type = step.find("type");
  if (type == nullptr || !type->is_string())
    return std::unexpected(invalid("the " + std::string(part) + " has no type"));
  return std::string_view(type->as_string());
}

// Accepts an object with one key, String or Regex. A regex is compiled here, so a bad one fails
// the loading of the description and not a later encoding.
Result<TextPattern> read_pattern(const Value& step, std::string_view where) {
  const Value* p = step.find("pattern");
  if (p == nullptr || !p->is_object() || p->as_object().size() != 1)
    return std::unexpected(invalid(std::string(where) + " needs a pattern"));
  if (const Value* s = p->find("String"); s != nullptr && s->is_string())
    return TextPattern::literal(s->as_string());
  if (const Value* r = p->find("Regex"); r != nullptr && r->is_string())
    return TextPattern::regex(r->as_string());
  return std::unexpected(invalid(std::string(where) + " needs a String or Regex pattern"));
}

}  // namespace

// Filled in by from_json and afterwards only read by encode.
struct Tokenizer::Tables {
  std::vector<AddedToken> added;
  // Applied in this order, each step working on the output of the one before; the pre-tokenizers
  // below likewise.
  std::vector<NormalizerStep> normalizers;
  std::vector<PreTokenizerStep> pre_tokenizers;
  std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>> vocab;
  // Put before a piece that does not start its word when it is looked up; this default stands if
  // the model names none.
  std::string prefix = "##";
  std::int64_t unk_id = 0;
  // Counted in code points of the normalised word, not in bytes.
  std::size_t max_word_chars = 100;
  std::vector<TemplateItem> single;  // empty: no post-processor
  // Sum over the special-token items of `single`; encode uses it to hold back room when truncating
  // and to size the result.
  std::size_t special_count = 0;     // ids the template adds
  std::int64_t pad_id = 0;
};

namespace {

using Tables = Tokenizer::Tables;

// Appends steps to one flat list. A Sequence calls back into this function for each entry, so
// nested sequences come out in document order.
Result<void> read_normalizer(const Value& step, std::vector<NormalizerStep>& out) {
  auto type = step_type(step, "normalizer");
  if (!type) return std::unexpected(type.error());
  if (*type == "Sequence") {
    auto list = member(step, "normalizers", Value::Type::array, "Sequence");
    if (!list) return std::unexpected(list.error());
    for (const Value& inner : (*list)->as_array()) TAVLO_TRY(read_normalizer(inner, out));
    return {};
  }
  if (*type == "BertNormalizer") {
    BertNormalizer b;
    auto clean = flag(step, "clean_text", true);
    auto chinese = flag(step, "handle_chinese_chars", true);
    auto lower = flag(step, "lowercase", true);
    if (!clean) return std::unexpected(clean.error());
    if (!chinese) return std::unexpected(chinese.error());
    if (!lower) return std::unexpected(lower.error());
    // Read after lowercase because its fallback is that value: with lowercase false and no
    // strip_accents, accents are kept.
    auto strip = flag(step, "strip_accents", *lower);  // null: strip when lower-casing
    if (!strip) return std::unexpected(strip.error());
    b.clean_text = *clean;
    b.handle_chinese_chars = *chinese;
    b.lowercase = *lower;
    b.strip_accents = *strip;
    out.push_back({b, std::nullopt});
    return {};
  }
  if (*type == "Replace") {
    auto pattern = read_pattern(step, "Replace");
    if (!pattern) return std::unexpected(pattern.error());
    auto content = member(step, "content", Value::Type::string, "Replace");
    if (!content) return std::unexpected(content.error());
    out.push_back({std::nullopt, ReplaceStep{std::move(*pattern), (*content)->as_string()}});
    return {};
  }
  // An unknown step fails the load; skipping it would silently produce different token ids.
  return std::unexpected(unsupported("normalizer", *type));
}

// Flattens nested sequences the same way as read_normalizer. Each entry sets either the bert mark
// or a split, never both.
Result<void> read_pre_tokenizer(const Value& step, std::vector<PreTokenizerStep>& out) {
  auto type = step_type(step, "pre-tokenizer");
  if (!type) return std::unexpected(type.error());
  if (*type == "Sequence") {
    auto list = member(step, "pretokenizers", Value::Type::array, "Sequence");
    if (!list) return std::unexpected(list.error());
    for (const Value& inner : (*list)->as_array()) TAVLO_TRY(read_pre_tokenizer(inner, out));
    return {};
  }
  if (*type == "BertPreTokenizer") {
    out.push_back({true, std::nullopt});
    return {};
  }
  if (*type == "Split") {
    auto pattern = read_pattern(step, "Split");
    if (!pattern) return std::unexpected(pattern.error());
    auto behavior = member(step, "behavior", Value::Type::string, "Split");
    if (!behavior) return std::unexpected(behavior.error());
    static const std::pair<std::string_view, SplitBehavior> kBehaviors[] = {
        {"Removed", SplitBehavior::removed},
        {"Isolated", SplitBehavior::isolated},
        {"MergedWithPrevious", SplitBehavior::merged_with_previous},
        {"MergedWithNext", SplitBehavior::merged_with_next},
        {"Contiguous", SplitBehavior::contiguous}};
    const std::string& name = (*behavior)->as_string();
    const auto* found = std::find_if(std::begin(kBehaviors), std::end(kBehaviors),
                                     [&](const auto& b) { return b.first == name; });
    if (found == std::end(kBehaviors)) return std::unexpected(unsupported("split behavior", name));
    auto invert = flag(step, "invert", false);
    if (!invert) return std::unexpected(invert.error());
    out.push_back({false, SplitStep{std::move(*pattern), found->second, *invert}});
    return {};
  }
  return std::unexpected(unsupported("pre-tokenizer", *type));
}

// Accepts 0 to 2147483647; a larger number or a value of another type is an error.
Result<std::int64_t> token_id(const Value& v, std::string_view where) {
  if (v.type() != Value::Type::unsigned_integer ||
      v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(invalid(std::string(where) + " has an invalid token id"));
  return static_cast<std::int64_t>(v.as_unsigned());
}

Result<void> read_model(const Value& model, Tables& t) {
  auto type = step_type(model, "model");
  if (!type) return std::unexpected(type.error());
  if (*type != "WordPiece") return std::unexpected(unsupported("model", *type));
  auto vocab = member(model, "vocab", Value::Type::object, "WordPiece");
  if (!vocab) return std::unexpected(vocab.error());
  t.vocab.reserve((*vocab)->as_object().size());
  for (const auto& [token, id] : (*vocab)->as_object()) {
    auto value = token_id(id, "the vocabulary");
    if (!value) return std::unexpected(value.error());
    // emplace leaves an existing entry untouched, so if a token came twice the first id would
    // stay.
    t.vocab.emplace(token, *value);
  }
  auto unk = member(model, "unk_token", Value::Type::string, "WordPiece");
  if (!unk) return std::unexpected(unk.error());
  const auto it = t.vocab.find((*unk)->as_string());
  // word_piece falls back to this id for any word it cannot build, so a model without it cannot be
  // used.
  if (it == t.vocab.end())
    return std::unexpected(invalid("the unknown token is not in the vocabulary"));
  t.unk_id = it->second;
  if (const Value* prefix = model.find("continuing_subword_prefix"); prefix && !prefix->is_null()) {
    if (!prefix->is_string()) return std::unexpected(invalid("WordPiece prefix is not a text"));
    t.prefix = prefix->as_string();
  }
  if (const Value* max = model.find("max_input_chars_per_word"); max && !max->is_null()) {
    if (max->type() != Value::Type::unsigned_integer)
      return std::unexpected(invalid("WordPiece word length is not a count"));
    t.max_word_chars =
        static_cast<std::size_t>(std::min<std::uint64_t>(max->as_unsigned(), 1u << 20));
  }
  return {};
}

// Reads the template for a single text. A template of special token, sequence A, special token
// gives three items and, with one id per special token, a special_count of 2.
Result<void> read_post_processor(const Value& step, Tables& t) {
  auto type = step_type(step, "post-processor");
  if (!type) return std::unexpected(type.error());
  if (*type != "TemplateProcessing") return std::unexpected(unsupported("post-processor", *type));
  auto single = member(step, "single", Value::Type::array, "TemplateProcessing");
  if (!single) return std::unexpected(single.error());
  auto specials = member(step, "special_tokens", Value::Type::object, "TemplateProcessing");
  if (!specials) return std::unexpected(specials.error());
  bool has_sequence = false;
  for (const Value& piece : (*single)->as_array()) {
    if (!piece.is_object() || piece.as_object().size() != 1)
      return std::unexpected(invalid("a template piece is not an object of one key"));
    const auto& [kind, body] = *piece.as_object().begin();
    TemplateItem item;
    const Value* type_id = body.find("type_id");
    if (type_id != nullptr) {
      auto id = token_id(*type_id, "a template piece");
      if (!id) return std::unexpected(id.error());
      item.type_id = *id;
    }
    const Value* id = body.find("id");
    if (id == nullptr || !id->is_string())
      return std::unexpected(invalid("a template piece has no id"));
    if (kind == "Sequence") {
      // encode copies the whole body for each sequence item and reserves for one copy, so a second
      // sequence or another name is refused.
      if (id->as_string() != "A" || has_sequence)
        return std::unexpected(invalid("the single template must hold sequence A once"));
      has_sequence = true;
      item.is_sequence = true;
    } else if (kind == "SpecialToken") {
      const Value* special = (*specials)->find(id->as_string());
      const Value* ids = special != nullptr ? special->find("ids") : nullptr;
      if (ids == nullptr || !ids->is_array())
        return std::unexpected(invalid("the template names an unknown special token"));
      // One special token may stand for several ids; each of them counts towards special_count.
      for (const Value& v : ids->as_array()) {
        auto value = token_id(v, "a special token");
        if (!value) return std::unexpected(value.error());
        item.ids.push_back(*value);
      }
      t.special_count += item.ids.size();
    } else {
      return std::unexpected(unsupported("template piece", kind));
    }
    t.single.push_back(std::move(item));
  }
  // Without a sequence item the text's own tokens would have no place in the result.
  if (!has_sequence)
    return std::unexpected(invalid("the single template must hold sequence A once"));
  return {};
}

Result<void> read_added_tokens(const Value& list, Tables& t) {
  if (list.is_null()) return {};
  if (!list.is_array()) return std::unexpected(invalid("added_tokens is not a list"));
  for (const Value& token : list.as_array()) {
    if (!token.is_object()) return std::unexpected(invalid("an added token is not an object"));
    auto content = member(token, "content", Value::Type::string, "an added token");
    if (!content) return std::unexpected(content.error());
    const Value* id = token.find("id");
    if (id == nullptr) return std::unexpected(invalid("an added token has no id"));
    auto value = token_id(*id, "an added token");
    if (!value) return std::unexpected(value.error());
    // An empty token would match at every position without moving encode forward, and its loop
    // would not end.
    if ((*content)->as_string().empty()) return std::unexpected(invalid("an added token is empty"));
    t.added.push_back({(*content)->as_string(), *value});
  }
  return {};
}

// ---- encoding ----

struct Pieces {
  // Appends to ids, starts and ends together so that they stay the same length; type ids are
  // filled in by encode at the end.
  Encoding& out;
  void add(std::int64_t id, std::uint32_t start, std::uint32_t end) {
    out.ids.push_back(id);
    out.starts.push_back(start);
    out.ends.push_back(end);
  }
};

// Covers a word greedily from the left with the longest vocabulary entries. With "play" and
// "##ing" known, "playing" is tried whole, then shortened to "play", and the rest is found as
// "##ing". `key` is a scratch buffer passed in so that its storage is reused between words. The
// word must not be empty.
void word_piece(const Tables& t, const Normalized& n, ByteSpan word, Pieces& pieces,
                std::string& key) {
  const std::string_view text(n.text);
  const std::uint32_t word_start = n.from[word.first];
  const std::uint32_t word_end = n.to[word.second - 1];
  std::size_t chars = 0;
  for (std::size_t i = word.first; i < word.second; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  // A word of exactly the maximum length is still looked up; a longer one becomes a single unknown
  // token over its full range.
  if (chars > t.max_word_chars) {
    pieces.add(t.unk_id, word_start, word_end);
    return;
  }
  // Where this word's pieces begin, for undoing them if a later part of the word is not found.
  const std::size_t first_piece = pieces.out.ids.size();
  std::size_t start = word.first;
  while (start < word.second) {
    std::size_t end = word.second;
    bool found = false;
    while (end > start) {
      key.clear();
      // Continuation pieces are stored with the prefix in the vocabulary, so "ing" inside a word
      // is a different entry from "ing" at its start.
      if (start > word.first) key = t.prefix;
      key.append(text.substr(start, end - start));
      if (const auto it = t.vocab.find(std::string_view(key)); it != t.vocab.end()) {
        pieces.add(it->second, n.from[start], n.to[end - 1]);
        found = true;
        break;
      }
      // Back off by one whole character.
      do {
        // For "né" (6E C3 A9), end goes from 3 past the continuation byte at 2 to 1, and "n" is
        // tried next. Decrementing first keeps text[end] inside the word.
        --end;
      } while (end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    }
    if (!found) {
      // One uncovered part makes the whole word unknown: if "play" matched but nothing fits the
      // rest, "play" is taken back and one unknown token covers the word.
      pieces.out.ids.resize(first_piece);
      pieces.out.starts.resize(first_piece);
      pieces.out.ends.resize(first_piece);
      pieces.add(t.unk_id, word_start, word_end);
      return;
    }
    start = end;
  }
}

// Runs the pipeline on text[begin, end) and appends its tokens. An empty stretch, as between two
// adjacent added tokens, adds nothing.
Result<void> encode_segment(const Tables& t, std::string_view text, std::size_t begin,
                            std::size_t end, Pieces& pieces) {
  if (begin >= end) return {};
  Normalized n;
  n.text.assign(text.substr(begin, end - begin));
  n.from.resize(n.text.size());
  n.to.resize(n.text.size());
  for (std::size_t i = 0; i < n.text.size();) {
    const std::size_t len = decode_at(n.text, i).second;
    for (std::size_t k = 0; k < len; ++k) {
      // Starts with each character mapped to itself in coordinates of the full text, not of the
      // segment. With begin 10, a leading "é" marks both its bytes [10, 12).
      n.from[i + k] = static_cast<std::uint32_t>(begin + i);
      n.to[i + k] = static_cast<std::uint32_t>(begin + i + len);
    }
    i += len;
  }
  for (const NormalizerStep& step : t.normalizers) {
    if (step.bert) {
      n = apply_bert(n, *step.bert);
    } else {
      auto replaced = apply_replace(n, *step.replace);
      if (!replaced) return std::unexpected(replaced.error());
      n = std::move(*replaced);
    }
  }
  // A normaliser may remove everything, for instance when the segment held control characters
  // alone.
  if (n.text.empty()) return {};
  // With no pre-tokenizer this single span remains, and the whole segment is looked up as one
  // word.
  std::vector<ByteSpan> spans{{0, n.text.size()}};
  std::vector<ByteSpan> next;
  for (const PreTokenizerStep& step : t.pre_tokenizers) {
    // The split functions append, so the previous step's spans must be cleared first. Each step
    // can only divide or drop the spans it is given, never reach beyond them.
    next.clear();
    for (const ByteSpan& span : spans) {
      if (step.bert)
        bert_split(n.text, span, next);
      else
        TAVLO_TRY(pattern_split(n.text, span, *step.split, next));
    }
    spans.swap(next);
  }
  std::string key;
  for (const ByteSpan& span : spans)
    if (span.second > span.first) word_piece(t, n, span, pieces, key);
  return {};
}

}  // namespace

// The model is required, while the other sections may be absent or null. Whatever is kept is
// copied into the tables, so the parsed document can go when this returns. The first error ends
// loading and no tokenizer is made.
Result<Tokenizer> Tokenizer::from_json(std::string_view description) {
  auto parsed = records::json::parse(description);
  if (!parsed) return std::unexpected(invalid(parsed.error().text()));
  const Value& root = *parsed;
  if (!root.is_object()) return std::unexpected(invalid("not a JSON object"));
  auto tables = std::make_shared<Tables>();
  const Value* model = root.find("model");
  if (model == nullptr) return std::unexpected(invalid("no model"));
  TAVLO_TRY(read_model(*model, *tables));
  if (const Value* added = root.find("added_tokens")) TAVLO_TRY(read_added_tokens(*added, *tables));
  if (const Value* normalizer = root.find("normalizer"); normalizer && !normalizer->is_null())
    TAVLO_TRY(read_normalizer(*normalizer, tables->normalizers));
  if (const Value* pre = root.find("pre_tokenizer"); pre && !pre->is_null())
    TAVLO_TRY(read_pre_tokenizer(*pre, tables->pre_tokenizers));
  if (const Value* post = root.find("post_processor"); post && !post->is_null())
    TAVLO_TRY(read_post_processor(*post, *tables));
  // A numeric pad_id under "padding" takes precedence over the id of "[PAD]" in the vocabulary,
  // and 0 stands when neither is present.
  tables->pad_id = 0;
  if (const auto it = tables->vocab.find(std::string_view("[PAD]")); it != tables->vocab.end())
    tables->pad_id = it->second;
  if (const Value* padding = root.find("padding"); padding && padding->is_object())
    if (const Value* id = padding->find("pad_id");
        id && id->type() == Value::Type::unsigned_integer)
      tables->pad_id = static_cast<std::int64_t>(id->as_unsigned());
  Tokenizer tokenizer;
  tokenizer.tables_ = std::move(tables);
  return tokenizer;
}

std::int64_t Tokenizer::pad_id() const { return tables_->pad_id; }

Result<Encoding> Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  // Token offsets are stored in 32 bits, so a longer text could not be addressed.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::limit_exceeded, "Text too long to tokenize");
  // decode_at relies on this check for its reads.
  if (auto fault = find_utf8_fault(text))
    return fail(ErrorKind::invalid_input,
                "Text to tokenize is not UTF-8: " + utf8_error_text(*fault));
  const Tables& t = *tables_;
  Encoding body;
  Pieces pieces{body};
  // Added tokens are cut out of the original text first, the earliest (then longest) match
  // winning; the text between them goes through the pipeline.
  std::vector<std::size_t> next(t.added.size(), 0);
  // Caches where each added token next occurs. npos means it does not occur again, and that token
  // is then never searched for anew.
  for (std::size_t i = 0; i < t.added.size(); ++i) next[i] = text.find(t.added[i].content);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t best_at = std::string_view::npos;
    for (std::size_t i = 0; i < t.added.size(); ++i) {
      // Searches again only when the cached place has been passed. With "ab" and "abc" added and
      // the text "abcab", "abc" wins at 0, `at` becomes 3, and the stale 0 for "ab" is renewed to
      // 3.
      if (next[i] != std::string_view::npos && next[i] < at)
        next[i] = text.find(t.added[i].content, at);
      if (next[i] == std::string_view::npos) continue;
      if (next[i] < best_at ||
          (next[i] == best_at && t.added[i].content.size() > t.added[best].content.size())) {
        best = i;
        best_at = next[i];
      }
    }
    const std::size_t stop = best == std::string_view::npos ? text.size() : best_at;
    // Handles the text before the match, or all that remains if there is none, so tokens come out
    // in text order.
    TAVLO_TRY(encode_segment(t, text, at, stop, pieces));
    if (best == std::string_view::npos) break;
    const std::size_t after = best_at + t.added[best].content.size();
    pieces.add(t.added[best].id, static_cast<std::uint32_t>(best_at),
               static_cast<std::uint32_t>(after));
    at = after;
  }

  const bool with_template = options.add_special_tokens && !t.single.empty();
  if (options.max_length) {
    const std::size_t reserved = with_template ? t.special_count : 0;
    // With max_length 8 and two special ids, 6 text tokens fit. The comparison guards the unsigned
    // subtraction against wrapping round.
    const std::size_t room = *options.max_length > reserved ? *options.max_length - reserved : 0;
    if (body.ids.size() > room) {
      // Drops tokens from the end and cuts the three arrays alike. Type ids are not filled in yet,
      // so they need no cut.
      body.ids.resize(room);
      body.starts.resize(room);
      body.ends.resize(room);
    }
  }
  if (!with_template) {
    body.type_ids.assign(body.ids.size(), 0);
    return body;
  }
  Encoding out;
  // Exact, because read_post_processor admits the sequence just once.
  const std::size_t total = body.ids.size() + t.special_count;
  out.ids.reserve(total);
  out.type_ids.reserve(total);
  out.starts.reserve(total);
  out.ends.reserve(total);
  for (const TemplateItem& item : t.single) {
    if (item.is_sequence) {
      out.ids.insert(out.ids.end(), body.ids.begin(), body.ids.end());
      out.starts.insert(out.starts.end(), body.starts.begin(), body.starts.end());
      out.ends.insert(out.ends.end(), body.ends.begin(), body.ends.end());
      // resize gives the sequence's type id to just the ids inserted above; those of earlier items
      // keep theirs.
      out.type_ids.resize(out.ids.size(), item.type_id);
    } else {
      for (std::int64_t id : item.ids) {
        out.ids.push_back(id);
        // Special tokens come from no part of the text, so they carry the empty range [0, 0).
        out.starts.push_back(0);
        out.ends.push_back(0);
        out.type_ids.push_back(item.type_id);
      }
    }
  }
  return out;
}

}  // namespace tavlo::app::embedding
