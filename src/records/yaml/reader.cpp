/*
 * Reads typed, gathered and JSON values directly from a flat array of YAML events addressed by
 * index. The read functions first pass their index through resolve, which swaps an alias for the
 * node it refers to, then test the event and turn a mismatch into an error. Container loops
 * advance with next from the index as written, not the resolved one, because an alias target lies
 * elsewhere in the array. The path, the alias count and the remaining depth are shared by nested
 * calls, and finish reports what is wrong with the document beyond the value that was read.
 */
#include "records/yaml/reader.h"

#include <algorithm>
#include <cmath>

#include "records/yaml/scalars.h"

namespace tavlo::records::yaml {

namespace {

// One more than the highest i64: -2^63 is representable while +2^63 is not, so the negative side
// is tested against this limit and the positive side against the type's maximum.
constexpr uint128 kSignedLimit = uint128(1) << 63;  // magnitude of the lowest i64
// Magnitude of the lowest signed 128-bit integer. A negative number beyond it is no longer
// reported as an integer but handed to wrong_kind.
constexpr uint128 kWideSignedLimit = uint128(1) << 127;

}  // namespace

ReadError end_of_input_error() {
  ReadError error;
  error.kind = ReadErrorKind::syntax;
  error.message = "EOF while parsing a value";
  return error;
}

ReadError more_than_one_document_error() {
  ReadError error;
  error.kind = ReadErrorKind::more_than_one_document;
  error.message = "deserializing from YAML containing more than one document is not supported";
  return error;
}

// Gives the index of the event that holds the node's content: the index itself, or the target of
// an alias. An index past the last event is an error, so callers may use a successful result with
// event directly.
std::expected<std::size_t, ReadError> Reader::resolve(std::size_t index) {
  if (index >= size()) return std::unexpected(ended());
  const Event& e = event(index);
  if (e.kind != EventKind::alias) return index;
  // Aliases to nodes that hold further aliases multiply the work: nine per level over nine levels
  // means 9^9 = 387,420,489 visits from a short text. The budget grows with the document's size,
  // and the count runs on across all reads by this Reader.
  if (++expansions_ > kExpansionsPerEvent * size()) {
    ReadError error;
    error.kind = ReadErrorKind::repetition_limit;
    error.message = "repetition limit exceeded";
    return std::unexpected(std::move(error));
  }
  return e.link;
}

ReadError Reader::ended() const {
  // Events can run out because parsing stopped at an error or because the text ended early. The
  // stored parse error is the more exact report, so it goes first.
  if (parsed_.cut) return *parsed_.cut;
  return end_of_input_error();
}

// Meant for after the root value has been read: a syntax error or second document further on does
// not disturb that read and surfaces here. The parse error takes precedence when both apply.
std::expected<void, ReadError> Reader::finish() const {
  if (parsed_.cut) return std::unexpected(*parsed_.cut);
  if (parsed_.more_than_one_document) return std::unexpected(more_than_one_document_error());
  return {};
}

ReadError Reader::error(ReadErrorKind kind, std::string message, const Event& node) const {
  ReadError error;
  error.kind = kind;
  error.message = std::move(message);
  error.path = path_;
  set_position(error, node.line, node.column);
  return error;
}

std::string Reader::found(const Event& node) const {
  switch (node.kind) {
    case EventKind::mapping_start:
      return "map";
    case EventKind::sequence_start:
      return "sequence";
    case EventKind::scalar:
      break;
    default:
      return "unit value";
  }
  // The scalar is described by what it looks like untyped, so the message can name a number or
  // boolean where the caller wanted something else.
  ScalarValue value = classify_scalar(node);
  switch (value.kind) {
    case ScalarValue::Kind::null:
      return "unit value";
    case ScalarValue::Kind::boolean:
      return found_boolean(value.boolean);
    case ScalarValue::Kind::unsigned_integer:
      return found_unsigned(value.unsigned_value);
    case ScalarValue::Kind::signed_integer:
      return found_integer(value.signed_value);
    case ScalarValue::Kind::wide_integer:
      return found_wide_integer(value.wide);
    case ScalarValue::Kind::floating:
      return found_float(value.floating);
    case ScalarValue::Kind::text:
    // Neither has a typed form to show, so both are described by their text below.
    case ScalarValue::Kind::misfit:
      break;
  }
  return found_string(node.text);
}

ReadError Reader::wrong_kind(const Event& node, std::string_view expected) const {
  // An empty document has no value to call wrong, so it is reported as ended input whatever was
  // expected.
  if (node.kind == EventKind::empty_document) return end_of_input_error();
  if (node.is_scalar()) {
    ScalarValue value = classify_scalar(node);
    // A misfit brings its own expected form, which replaces the caller's, and it counts as an
    // invalid value instead of an invalid type.
    if (value.kind == ScalarValue::Kind::misfit) {
      return with_found_text(
          error(ReadErrorKind::invalid_value,
                invalid_value_message(found_string(node.text), value.expected), node),
          value.expected);
    }
    if (value.kind == ScalarValue::Kind::text) {
      return with_found_text(
          error(ReadErrorKind::invalid_type, invalid_type_message(found(node), expected), node),
          expected);
    }
  }
  return error(ReadErrorKind::invalid_type, invalid_type_message(found(node), expected), node);
}

// Takes one level from the depth budget and leave gives it back when the container closes. With 2
// levels left, a list inside a list is accepted and a third level is refused. This bounds the
// recursion of gather and to_json. The error has a position but no path.
std::expected<void, ReadError> Reader::enter(const Event& node) {
  if (depth_left_ == 0) {
    ReadError error;
    error.kind = ReadErrorKind::depth_limit;
    error.message = "recursion limit exceeded";
    set_position(error, node.line, node.column);
    return std::unexpected(std::move(error));
  }
  --depth_left_;
  return {};
}

std::size_t Reader::push_key(std::string_view key) {
  std::size_t mark = path_.size();
  if (!path_.empty()) path_ += '.';
  path_ += key;
  return mark;
}

std::size_t Reader::push_index(std::size_t index) {
  std::size_t mark = path_.size();
  path_ += '[';
  path_ += std::to_string(index);
  path_ += ']';
  return mark;
}

std::expected<std::string, ReadError> Reader::read_text(std::size_t index) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  // A scalar of any style or tag is accepted and gives its text, so an unquoted 12 reads as the
  // string 12. read_generic is stricter: it takes only values that were gathered as text.
  if (node.is_scalar()) return node.text;
  return std::unexpected(wrong_kind(node, "a string"));
}

std::expected<std::uint64_t, ReadError> Reader::read_unsigned(std::size_t index, std::uint64_t max,
                                                              std::string_view name) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  // A scalar that is not plain gets this far only in literal style with the integer tag; others go
  // to wrong_kind below.
  if (node.is_plain() ||
      (node.is_scalar() && node.style == ScalarStyle::literal && node.tag == kIntTag)) {
    IntegerForm form;
    if (parse_integer_form(node.text, form) == IntegerParse::ok) {
      // The second test lets -0 through as zero.
      if (!form.negative || form.magnitude == 0) {
        // Has to precede the cast, which would turn 2^64 into 0. With a max of 255, 300 is an
        // invalid value, while 18446744073709551616 and -5 are invalid types.
        if (form.magnitude > std::numeric_limits<std::uint64_t>::max()) {
          return std::unexpected(error(ReadErrorKind::invalid_type,
                                       invalid_type_message(found_wide_integer(form), name), node));
        }
        auto value = static_cast<std::uint64_t>(form.magnitude);
        if (value > max) {
          return std::unexpected(error(ReadErrorKind::invalid_value,
                                       invalid_value_message(found_unsigned(value), name), node));
        }
        return value;
      }
      if (form.magnitude <= kSignedLimit) {
        // Negated in 128 bits because the magnitude 2^63 has no positive counterpart in i64; the
        // result -2^63 does fit.
        auto value = static_cast<std::int64_t>(-static_cast<__int128>(form.magnitude));
        return std::unexpected(error(ReadErrorKind::invalid_type,
                                     invalid_type_message(found_integer(value), name), node));
      }
      if (form.magnitude <= kWideSignedLimit) {
        return std::unexpected(error(ReadErrorKind::invalid_type,
                                     invalid_type_message(found_wide_integer(form), name), node));
      }
    }
  }
  return std::unexpected(wrong_kind(node, name));
}

std::expected<std::int64_t, ReadError> Reader::read_signed(std::size_t index, std::int64_t min,
                                                           std::int64_t max,
                                                           std::string_view name) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  if (node.is_plain() ||
      (node.is_scalar() && node.style == ScalarStyle::literal && node.tag == kIntTag)) {
    IntegerForm form;
    if (parse_integer_form(node.text, form) == IntegerParse::ok) {
      // Numbers outside 64-bit range are refused as the wrong type, whereas those that fit i64 but
      // not min to max are a wrong value: with -128 to 127, 200 is an invalid value and 2^63 an
      // invalid type.
      auto invalid_type = [&](std::string found) {
        return std::unexpected(
            error(ReadErrorKind::invalid_type, invalid_type_message(found, name), node));
      };
      std::int64_t value;
      if (!form.negative || form.magnitude == 0) {
        if (form.magnitude > std::numeric_limits<std::uint64_t>::max()) {
          return invalid_type(found_wide_integer(form));
        }
        // From 2^63 to 2^64 - 1 the number still fits an unsigned integer, so the message shows it
        // in that form.
        if (form.magnitude > uint128(std::numeric_limits<std::int64_t>::max())) {
          return invalid_type(found_unsigned(static_cast<std::uint64_t>(form.magnitude)));
        }
        value = static_cast<std::int64_t>(form.magnitude);
      } else if (form.magnitude <= kSignedLimit) {
        value = static_cast<std::int64_t>(-static_cast<__int128>(form.magnitude));
      } else if (form.magnitude <= kWideSignedLimit) {
        return invalid_type(found_wide_integer(form));
      } else {
        // Below -2^127 the number is left to the scalar's own classification to describe.
        return std::unexpected(wrong_kind(node, name));
      }
      if (value < min || value > max) {
        return std::unexpected(error(ReadErrorKind::invalid_value,
                                     invalid_value_message(found_integer(value), name), node));
      }
      return value;
    }
  }
  return std::unexpected(wrong_kind(node, name));
}

std::expected<bool, ReadError> Reader::read_bool(std::size_t index) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  if (node.is_plain() ||
      (node.is_scalar() && node.style == ScalarStyle::literal && node.tag == kBoolTag)) {
    // Text that is no boolean is not an error yet; it falls through so that wrong_kind can say
    // what was found.
    if (auto value = parse_bool_text(node.text)) return *value;
  }
  return std::unexpected(wrong_kind(node, "a boolean"));
}

std::expected<double, ReadError> Reader::read_float(std::size_t index) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  // Unlike the integer and boolean reads, this has no route for tagged literal scalars.
  if (node.is_plain()) {
    IntegerForm form;
    // Integers are tried first, so 3 gives 3.0. The sign is applied after conversion to double,
    // which keeps -0 as negative zero; large magnitudes may be rounded.
    if (parse_integer_form(node.text, form) == IntegerParse::ok) {
      double magnitude = static_cast<double>(form.magnitude);
      return form.negative ? -magnitude : magnitude;
    }
    if (auto value = parse_float_form(node.text)) return *value;
  }
  return std::unexpected(wrong_kind(node, "f64"));
}

// Expects an index that has already been through resolve; an alias event passed in directly would
// not be followed.
std::expected<bool, ReadError> Reader::is_absent(std::size_t resolved) {
  const Event& node = event(resolved);
  if (node.kind == EventKind::empty_document) return true;
  if (!node.is_plain()) return false;
  // Without a tag, a plain scalar is absent when it is empty, as after a key with nothing behind
  // it, or spells null. Quoting it makes it present.
  if (node.tag.empty()) return node.text.empty() || is_null_text(node.text);
  // An explicit null tag is a promise about the text, so other content is an error and not a
  // present value. Plain scalars with any other tag count as present, even when empty.
  if (node.tag == kNullTag) {
    if (is_null_text(node.text)) return true;
    return std::unexpected(
        with_found_text(error(ReadErrorKind::invalid_value,
                              invalid_value_message(found_string(node.text), "null"), node),
                        "null"));
  }
  return false;
}

std::expected<std::size_t, ReadError> Reader::read_key(std::size_t index) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  // Returns the resolved index and not the text, so the caller can use the key's event for both
  // its text and its position.
  if (node.is_scalar()) return at;
  return std::unexpected(wrong_kind(node, "field identifier"));
}

std::expected<std::string_view, ReadError> Reader::read_variant(
    std::size_t index, std::span<const std::string_view> names) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  auto known = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // A variant can be written as a local tag or as a bare scalar. The tag is examined first, and
  // once there is one the scalar's text is never taken as the name.
  if (node.has_local_tag()) {
    std::string_view name = node.local_tag_name();
    if (!known(name)) {
      return std::unexpected(
          error(ReadErrorKind::unknown_variant, unknown_variant_message(name, names), node));
    }
    if (node.is_scalar()) {
      // The variants read here carry no data, so the tag may only be followed by nothing or by
      // null.
      if (node.is_plain() && (node.text.empty() || is_null_text(node.text))) return name;
      return std::unexpected(
          with_found_text(error(ReadErrorKind::invalid_value,
                                invalid_value_message(found_string(node.text), "null"), node),
                          "null"));
    }
    return std::unexpected(
        error(ReadErrorKind::invalid_type, invalid_type_message(found(node), "unit"), node));
  }
  if (node.is_scalar()) {
    if (!known(node.text)) {
      return std::unexpected(
          error(ReadErrorKind::unknown_variant, unknown_variant_message(node.text, names), node));
    }
    // A view into the event's own text, to be used or copied while the parsed events still exist.
    return std::string_view(node.text);
  }
  return std::unexpected(wrong_kind(node, "a YAML tag starting with '!'"));
}

// ---- generic and free JSON values ----

namespace {

constexpr std::string_view kAnyValue = "any value";
constexpr std::string_view kAnyJsonValue = "any valid JSON value";

}  // namespace

std::expected<GenericValue, ReadError> Reader::gather(std::size_t index) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  // GenericValue has no form that could hold a tag, so a tagged node is refused instead of losing
  // its tag. The flag set below tells this refusal apart from other invalid_type errors.
  if (node.has_local_tag()) {
    ReadError tagged =
        error(ReadErrorKind::invalid_type, invalid_type_message("enum", kAnyValue), node);
    tagged.tagged_any_value = true;
    return std::unexpected(std::move(tagged));
  }
  GenericValue out;
  switch (node.kind) {
    case EventKind::scalar: {
      ScalarValue value = classify_scalar(node);
      switch (value.kind) {
        case ScalarValue::Kind::null:
          out = GenericValue(nullptr);
          break;
        case ScalarValue::Kind::boolean:
          out = GenericValue(value.boolean);
          break;
        case ScalarValue::Kind::unsigned_integer:
          out = GenericValue(value.unsigned_value);
          break;
        case ScalarValue::Kind::signed_integer:
          out = GenericValue(value.signed_value);
          break;
        case ScalarValue::Kind::floating:
          out = GenericValue(value.floating);
          break;
        case ScalarValue::Kind::text:
          out = GenericValue(node.text);
          break;
        // GenericValue's integers end at 64 bits; a wider one is refused and not rounded to a
        // floating value.
        case ScalarValue::Kind::wide_integer:
          return std::unexpected(
              error(ReadErrorKind::invalid_type,
                    invalid_type_message(found_wide_integer(value.wide), kAnyValue), node));
        case ScalarValue::Kind::misfit:
          return std::unexpected(wrong_kind(node, kAnyValue));
      }
      break;
    }
    case EventKind::sequence_start: {
      TAVLO_TRY(enter(node));
      GenericList list;
      // Children begin right after the start event. next(i) moves past a whole child, however
      // deep, where adding 1 could land inside it.
      std::size_t i = at + 1;
      for (std::size_t k = 0;; ++k) {
        // Running out before the closing event means the sequence is incomplete, so the partial
        // list is discarded.
        if (i >= size()) return std::unexpected(ended());
        if (event(i).kind == EventKind::sequence_end) break;
        std::size_t mark = push_index(k);
        auto element = gather(i);
        pop(mark);
        if (!element) return element;
        list.push_back(std::move(*element));
        i = next(i);
      }
      leave();
      out = GenericValue(std::move(list));
      break;
    }
    case EventKind::mapping_start: {
      TAVLO_TRY(enter(node));
      GenericMap map;
      std::size_t i = at + 1;
      for (;;) {
        if (i >= size()) return std::unexpected(ended());
        if (event(i).kind == EventKind::mapping_end) break;
        // The key is gathered before anything is pushed, so an error inside it is reported under
        // the mapping's path.
        auto key = gather(i);
        if (!key) return key;
        std::size_t value_at = next(i);
        if (value_at >= size()) return std::unexpected(ended());
        // A key that is not text, such as a number or a list, shows as ? in the paths of errors
        // below it.
        std::size_t mark = push_key(key->kind() == GenericValue::Kind::text ? key->as_text() : "?");
        auto value = gather(value_at);
        pop(mark);
        if (!value) return value;
        map.emplace_back(std::move(*key), std::move(*value));
        i = next(value_at);
      }
      leave();
      out = GenericValue(std::move(map));
      break;
    }
    default:
      break;  // the empty document: none
  }
  // Set last because the assignments to out above replace the whole object, position included. For
  // an alias this is the position of the node it refers to, not of the alias.
  out.line = node.line;
  out.column = node.column;
  return out;
}

// The same walk as gather, but without a tree in between and with narrower keys: they must be
// scalars, and they keep their text as written where generic_to_json formats a number anew.
std::expected<json::Value, ReadError> Reader::to_json(std::size_t index) {
  auto at = TAVLO_TRY(resolve(index));
  const Event& node = event(at);
  if (node.has_local_tag()) {
    return std::unexpected(
        error(ReadErrorKind::invalid_type, invalid_type_message("enum", kAnyJsonValue), node));
  }
  switch (node.kind) {
    case EventKind::scalar: {
      ScalarValue value = classify_scalar(node);
      switch (value.kind) {
        case ScalarValue::Kind::null:
          return json::Value();
        case ScalarValue::Kind::boolean:
          return json::Value(value.boolean);
        case ScalarValue::Kind::unsigned_integer:
          return json::Value(value.unsigned_value);
        case ScalarValue::Kind::signed_integer:
          return json::Value(value.signed_value);
        case ScalarValue::Kind::floating:
          // JSON has no infinities or NaN.
          if (!std::isfinite(value.floating)) return json::Value();
          return json::Value(value.floating);
        case ScalarValue::Kind::text:
          return json::Value(node.text);
        case ScalarValue::Kind::wide_integer:
          return std::unexpected(
              error(ReadErrorKind::invalid_type,
                    invalid_type_message(found_wide_integer(value.wide), kAnyJsonValue), node));
        case ScalarValue::Kind::misfit:
          return std::unexpected(wrong_kind(node, kAnyJsonValue));
      }
      return json::Value();
    }
    case EventKind::sequence_start: {
      TAVLO_TRY(enter(node));
      json::Array array;
      std::size_t i = at + 1;
      for (std::size_t k = 0;; ++k) {
        if (i >= size()) return std::unexpected(ended());
        if (event(i).kind == EventKind::sequence_end) break;
        std::size_t mark = push_index(k);
        auto element = to_json(i);
        pop(mark);
        if (!element) return element;
        array.push_back(std::move(*element));
        i = next(i);
      }
      leave();
      return json::Value(std::move(array));
    }
    case EventKind::mapping_start: {
      TAVLO_TRY(enter(node));
      std::vector<json::Member> members;
      std::size_t i = at + 1;
      for (;;) {
        if (i >= size()) return std::unexpected(ended());
        if (event(i).kind == EventKind::mapping_end) break;
        auto key_at = TAVLO_TRY(resolve(i));
        const Event& key = event(key_at);
        if (!key.is_scalar()) return std::unexpected(wrong_kind(key, "a string"));
        // Steps from i and not key_at: for an aliased key, the value follows the alias, not the
        // node it refers to.
        std::size_t value_at = next(i);
        if (value_at >= size()) return std::unexpected(ended());
        std::size_t mark = push_key(key.text);
        auto value = to_json(value_at);
        pop(mark);
        if (!value) return value;
        // Repeats are all collected in document order, because the choice among them is left to
        // from_unsorted.
        members.emplace_back(key.text, std::move(*value));
        i = next(value_at);
      }
      leave();
      // Later occurrences of a key replace earlier ones.
      return json::Value(json::Object::from_unsorted(std::move(members)));
    }
    default:
      return json::Value();  // the empty document
  }
}

}  // namespace tavlo::records::yaml
