/*
 * Decodes MessagePack values from a byte buffer, one marker at a time, for the reader class and
 * its templates. The public reads peek at the marker, and its family decides whether the value is
 * accepted; an accepted marker is skipped and a `Body` over the same `BigEndianReader` reads the
 * payload. A marker left unconsumed can go to `refuse`, which reads it again to describe the value
 * in the error. Lists and records start in `begin_container`, which takes a nesting level that the
 * caller must give back with `leave_container` once the entries are read. Failures travel as
 * `std::unexpected<ReadError>` through `TAVLO_TRY`.
 */
#include "records/msgpack/msgpack_reader.h"

#include <array>
#include <bit>
#include <cstdio>
#include <limits>

#include "base/utf8.h"

namespace tavlo::records::msgpack {
namespace {

ReadError make_error(ReadErrorKind kind, std::string message) {
  ReadError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Returns a bare `std::unexpected`, which converts to a `ReadResult` of whatever value type the
// caller returns, so one helper serves reads with different results.
std::unexpected<ReadError> fail(ReadErrorKind kind, std::string message) {
  return std::unexpected(make_error(kind, std::move(message)));
}

// A view of the same memory: nothing is copied or checked for UTF-8, so the bytes must outlive the
// view and callers that need valid text test it themselves.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Names a marker for error messages. The two integer families also contain the one-byte fixint
// forms, so they are split by value: 0x05 is "positive fixint", while 0xCC is "uint".
std::string_view marker_name(std::uint8_t m) {
  switch (family_of(m)) {
    case Family::nil:
      return "nil";
    case Family::never_used:
      return "never-used marker";
    case Family::boolean:
      return "boolean";
    case Family::unsigned_integer:
      return m <= marker::positive_fixint_max ? "positive fixint" : "uint";
    case Family::signed_integer:
      return m >= marker::negative_fixint_min ? "negative fixint" : "int";
    case Family::float32:
      return "float 32";
    case Family::float64:
      return "float 64";
    case Family::text:
      return "str";
    case Family::binary:
      return "bin";
    case Family::array:
      return "array";
    case Family::map:
      return "map";
    case Family::extension:
      return "ext";
  }
  return "marker";
}

std::unexpected<ReadError> type_mismatch(std::uint8_t m) {
  // Four characters and the terminating null, as in "0xC1", fit in these 8 bytes.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", m);
  return fail(ReadErrorKind::type_mismatch, "type mismatch: unexpected marker " + std::string(hex) +
                                                " (" + std::string(marker_name(m)) + ")");
}

std::unexpected<ReadError> end_of_data(std::string_view what) {
  return fail(ReadErrorKind::end_of_data,
              "unexpected end of MessagePack data while reading " + std::string(what));
}

std::unexpected<ReadError> invalid_type(std::string_view found, std::string_view expected) {
  return fail(ReadErrorKind::invalid_type, invalid_type_message(found, expected));
}

std::unexpected<ReadError> invalid_value(std::string_view found, std::string_view expected) {
  return fail(ReadErrorKind::invalid_value, invalid_value_message(found, expected));
}

std::unexpected<ReadError> utf8_error(const Utf8Fault& fault) {
  return fail(ReadErrorKind::utf8, utf8_error_text(fault));
}

// An integer value whatever its form: `negative` selects `s`, otherwise `u` holds it.
struct Integer {
  // Set just for values below zero. A signed wire form holding zero or more goes to `u`, so a
  // range check needs one comparison for non-negative values whatever their encoding.
  bool negative = false;
  std::uint64_t u = 0;
  std::int64_t s = 0;

  std::string found() const { return negative ? found_integer(s) : found_unsigned(u); }
};

// Each bin byte as a uint 8 value, two bytes per entry, for the readers of bin elements.
constexpr std::array<std::uint8_t, 512> kByteValues = [] {
  // Entry b starts at offset 2 * b. Byte 200 gives the uint 8 marker at offset 400 and 200 at
  // offset 401, a complete encoded integer that an ordinary reader can parse.
  std::array<std::uint8_t, 512> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t[2 * b] = marker::uint8;
    t[2 * b + 1] = static_cast<std::uint8_t>(b);
  }
  return t;
}();

// Reading of the parts of a value after its marker.
class Body {
 public:
  // Holds a reference, so reading a body advances the caller's own reader.
  explicit Body(BigEndianReader& in) : in_(in) {}

  // Reads `width` big-endian bytes as an unsigned number. `what` serves just for the message when
  // the input ends early.
  ReadResult<std::uint64_t> number(std::size_t width, std::string_view what) {
    auto v = in_.read_uint(width);
    if (!v) return end_of_data(what);
    return *v;
  }

  // The count or length that follows a str, bin, array or map marker.
  ReadResult<std::uint64_t> length(std::uint8_t m) {
    switch (m) {
      case marker::str8:
      case marker::bin8:
        return number(1, "a length");
      case marker::str16:
      case marker::bin16:
      case marker::array16:
      case marker::map16:
        return number(2, "a length");
      case marker::str32:
      case marker::bin32:
      case marker::array32:
      case marker::map32:
        return number(4, "a length");
      default:
        // The short forms carry the length in the marker itself: fixstr in the low five bits, so
        // 0xA5 gives 5, and fixarray and fixmap in the low four, so 0x93 gives 3. No further byte
        // is consumed.
        if (family_of(m) == Family::text) return m & 0x1Fu;
        return m & 0x0Fu;  // fixarray, fixmap
    }
  }

  // The bytes of a str or bin value whose marker has been consumed.
  ReadResult<std::span<const std::uint8_t>> bytes(std::uint8_t m) {
    const std::uint64_t n = TAVLO_TRY(length(m));
    // The declared length is compared with what is left before taking anything, so a str 32 that
    // claims 4 GB in a short buffer ends here, and the result of `take` can be dereferenced.
    if (n > in_.remaining()) return end_of_data(family_of(m) == Family::text ? "text" : "bin data");
    return *in_.take(static_cast<std::size_t>(n));
  }

  // Expects a marker of one of the two integer families. The forms are tested in turn and whatever
  // remains is treated as int 8 to int 64, so another marker would give a meaningless width.
  ReadResult<Integer> integer(std::uint8_t m) {
    Integer v;
    if (m <= marker::positive_fixint_max) {
      v.u = m;
      return v;
    }
    if (m >= marker::negative_fixint_min) {
      v.negative = true;
      // The marker byte is itself the two's complement value: 0xFF is -1 and 0xE0 is -32.
      v.s = static_cast<std::int8_t>(m);
      return v;
    }
    if (m >= marker::uint8 && m <= marker::uint64) {
      // Consecutive markers double the width: uint 8 is 1 << 0 = 1 byte, uint 16 is 1 << 1 = 2, up
      // to 1 << 3 = 8 for uint 64.
      v.u = TAVLO_TRY(number(std::size_t{1} << (m - marker::uint8), "an integer"));
      return v;
    }
    const std::size_t width = std::size_t{1} << (m - marker::int8);
    const std::uint64_t n = TAVLO_TRY(number(width, "an integer"));
    std::int64_t s;
    // `number` fills the high bits with zeros, so the value is narrowed to its wire width first to
    // recover the sign. For int 16 with bytes FF FE, n is 65534 and the cast gives -2.
    switch (width) {
      case 1:
        s = static_cast<std::int8_t>(n);
        break;
      case 2:
        s = static_cast<std::int16_t>(n);
        break;
      case 4:
        s = static_cast<std::int32_t>(n);
        break;
      default:
        s = static_cast<std::int64_t>(n);
        break;
    }
    if (s < 0) {
      v.negative = true;
      v.s = s;
    } else {
      v.u = static_cast<std::uint64_t>(s);
    }
    return v;
  }

  // Reinterprets the payload bits as IEEE floats. Widening a float 32 to double is exact, so both
  // forms can share one result type; a marker other than float 32 is read as eight bytes.
  ReadResult<double> floating(std::uint8_t m) {
    if (m == marker::float32) {
      const std::uint64_t n = TAVLO_TRY(number(4, "a float"));
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(n)));
    }
    return std::bit_cast<double>(TAVLO_TRY(number(8, "a float")));
  }

 private:
  BigEndianReader& in_;
};

}  // namespace

namespace detail {

ReadError missing_key(std::string_view key) {
  return make_error(ReadErrorKind::missing_key, missing_field_message(key));
}

ReadError duplicate_key(std::string_view key) {
  return make_error(ReadErrorKind::duplicate_key, duplicate_field_message(key));
}

// The key may hold any bytes, since keys are matched without a UTF-8 check, so it is converted
// lossily before it enters the message.
ReadError undeclared_key(std::string_view key_bytes, std::span<const std::string_view> keys) {
  return make_error(ReadErrorKind::undeclared_key,
                    unknown_field_message(lossy_utf8(key_bytes), keys));
}

// With 3 fields the message states the accepted range as "field index 0 <= i < 3", so index 3 is
// the first one refused.
ReadError field_index_out_of_range(std::uint64_t index, std::size_t field_count) {
  return make_error(ReadErrorKind::invalid_value,
                    invalid_value_message(found_unsigned(index),
                                          "field index 0 <= i < " + std::to_string(field_count)));
}

// `position` is the index of the first required field left without a value, which equals the
// number of values supplied when no optional or defaulted field was passed over.
ReadError too_few_values(std::size_t position, std::string_view record_name,
                         std::size_t field_count) {
  return make_error(
      ReadErrorKind::invalid_length,
      invalid_length_message(position, struct_with_elements(record_name, field_count)));
}

// Raised after the declared fields have been read, so an error inside one of those values is
// reported ahead of the surplus.
ReadError too_many_values(std::size_t field_count, std::uint64_t value_count) {
  return make_error(ReadErrorKind::length_mismatch,
                    "length mismatch: expected " + std::to_string(field_count) +
                        " elements, found " + std::to_string(value_count));
}

ReadError custom_error(std::string message) {
  return make_error(ReadErrorKind::custom, std::move(message));
}

}  // namespace detail

namespace {

// Fails for the value at the reader's position, which is of no kind the caller accepts. The
// error describes the value (reading as much of it as that takes); a container is first checked
// against the nesting budget, as if it were entered.
std::unexpected<ReadError> refuse(BigEndianReader& in, std::uint16_t budget,
                                  std::string_view expected) {
  // Consumes the marker, so callers must arrive with it still unread; after a `skip(1)` the next
  // payload byte would be taken for a marker.
  auto m = in.read_uint(1);
  if (!m) return end_of_data("a marker");
  const auto mk = static_cast<std::uint8_t>(*m);
  Body body(in);
  switch (family_of(mk)) {
    case Family::never_used:
      return type_mismatch(mk);
    case Family::nil:
      return invalid_type("unit value", expected);
    case Family::boolean:
      return invalid_type(found_boolean(mk == marker::true_value), expected);
    case Family::unsigned_integer:
    case Family::signed_integer:
      // The payload is read so that the message can show the number itself. If it is cut short,
      // the end-of-data error replaces the type error.
      return invalid_type(TAVLO_TRY(body.integer(mk)).found(), expected);
    case Family::float32:
    case Family::float64:
      return invalid_type(found_float(TAVLO_TRY(body.floating(mk))), expected);
    case Family::text: {
      const std::string_view text = as_chars(TAVLO_TRY(body.bytes(mk)));
      // Malformed text is reported as a UTF-8 error ahead of the wrong type, and the message below
      // is built from valid text.
      if (auto fault = find_utf8_fault(text)) return utf8_error(*fault);
      return invalid_type(found_string(text), expected);
    }
    case Family::binary:
      // The bytes are not shown in the message, but reading them lets truncated bin data surface
      // as end of data.
      TAVLO_TRY(body.bytes(mk));
      return invalid_type("byte array", expected);
    case Family::array:
    case Family::map:
    case Family::extension:
      // The budget test comes first, so at the limit a container is reported as too deep, not as
      // the wrong type. Its contents are not read.
      if (budget <= 1) return fail(ReadErrorKind::depth_limit, "nesting limit exceeded");
      return invalid_type(family_of(mk) == Family::array ? "sequence"
                          : family_of(mk) == Family::map ? "map"
                                                         : "extension",
                          expected);
  }
  return type_mismatch(mk);
}

}  // namespace

// A level is taken by decrementing, and a budget of 1 is already exhausted: starting from 3, two
// containers can be open at once and a third is refused. Each success must be paired with
// `leave_container`, or later siblings would run out of levels.
ReadResult<void> MsgpackReader::enter_container() {
  if (budget_ <= 1) return fail(ReadErrorKind::depth_limit, "nesting limit exceeded");
  --budget_;
  return {};
}

// For b = 200 the view covers offsets 400 and 401 of the static table, so the new reader owns no
// memory and needs none from this one. It inherits the current budget, so a nested type read from
// the byte meets the same limit.
MsgpackReader MsgpackReader::byte_element(std::uint8_t b) const {
  return MsgpackReader(std::span<const std::uint8_t>(kByteValues).subspan(2 * std::size_t{b}, 2),
                       budget_);
}

ReadResult<std::string> MsgpackReader::read_text() {
  // Peeking leaves the marker in place for `refuse`, which needs to read it again; the accepted
  // branch skips it explicitly.
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  const Family family = family_of(*m);
  if (family == Family::text || family == Family::binary) {
    in_.skip(1);
    const std::string_view text = as_chars(TAVLO_TRY(Body(in_).bytes(*m)));
    if (auto fault = find_utf8_fault(text)) {
      // The same bad bytes give different errors by form: a str claims to be text, so the fault is
      // a UTF-8 error, while bin makes no such claim and is called an unsuitable value.
      if (family == Family::text) return utf8_error(*fault);
      return invalid_value("byte array", "a string");
    }
    return std::string(text);
  }
  if (family == Family::never_used) return type_mismatch(*m);
  return refuse(in_, budget_, "a string");
}

ReadResult<bool> MsgpackReader::read_bool() {
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  if (*m == marker::false_value || *m == marker::true_value) {
    in_.skip(1);
    return *m == marker::true_value;
  }
  return refuse(in_, budget_, "a boolean");
}

ReadResult<std::uint64_t> MsgpackReader::read_unsigned_in_range(std::uint64_t max,
                                                                std::string_view type) {
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  // Numbers, nil and booleans are described by value in the error. The default branch covers text,
  // bin, containers and extensions, which are reported by marker alone, without reading their body
  // or testing the budget.
  switch (family_of(*m)) {
    case Family::unsigned_integer:
    case Family::signed_integer: {
      in_.skip(1);
      const Integer v = TAVLO_TRY(Body(in_).integer(*m));
      // The sign is tested first because a negative value leaves `u` at 0, which would pass the
      // range check. For a maximum of 255, 256 fails here and a signed form holding 5 passes.
      if (v.negative || v.u > max) return invalid_value(v.found(), type);
      return v.u;
    }
    case Family::nil:
    case Family::boolean:
    case Family::float32:
    case Family::float64:
      return refuse(in_, budget_, type);
    default:
      return type_mismatch(*m);
  }
}

// Expects `max` to be zero or more, because it is converted to unsigned for the comparison.
ReadResult<std::int64_t> MsgpackReader::read_signed_in_range(std::int64_t min, std::int64_t max,
                                                             std::string_view type) {
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  switch (family_of(*m)) {
    case Family::unsigned_integer:
    case Family::signed_integer: {
      in_.skip(1);
      const Integer v = TAVLO_TRY(Body(in_).integer(*m));
      if (v.negative) {
        if (v.s < min) return invalid_value(v.found(), type);
        return v.s;
      }
      // Compared as unsigned, so a uint 64 above the int64 range is refused before the cast below
      // could change its value. For an 8-bit field with maximum 127, a uint 8 of 200 fails here.
      if (v.u > static_cast<std::uint64_t>(max)) return invalid_value(v.found(), type);
      return static_cast<std::int64_t>(v.u);
    }
    case Family::nil:
    case Family::boolean:
    case Family::float32:
    case Family::float64:
      return refuse(in_, budget_, type);
    default:
      return type_mismatch(*m);
  }
}

ReadResult<float> MsgpackReader::read_f32() {
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  switch (family_of(*m)) {
    case Family::unsigned_integer:
    case Family::signed_integer: {
      in_.skip(1);
      // Integers keep their 64-bit form up to the float conversion. 16777217 lies halfway between
      // two floats and becomes 16777216 under the default rounding mode.
      const Integer v = TAVLO_TRY(Body(in_).integer(*m));
      // Direct conversion rounds once, to the nearest float.
      return v.negative ? static_cast<float>(v.s) : static_cast<float>(v.u);
    }
    case Family::float32:
    case Family::float64: {
      in_.skip(1);
      // float 32 widened to double narrows back exactly; float 64 rounds to nearest and
      // becomes an infinity beyond the float range.
      return static_cast<float>(TAVLO_TRY(Body(in_).floating(*m)));
    }
    case Family::nil:
    case Family::boolean:
      return refuse(in_, budget_, "f32");
    default:
      return type_mismatch(*m);
  }
}

// Leaves a map or array positioned at its first entry with one nesting level taken, which the
// caller must release. Bin data is consumed whole and takes no level, so the caller works from the
// returned bytes and must not release one.
ReadResult<MsgpackReader::ContainerStart> MsgpackReader::begin_container(
    std::string_view expected) {
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  const Family family = family_of(*m);
  if (family == Family::map || family == Family::array) {
    in_.skip(1);
    TAVLO_TRY(enter_container());
    // The count is as declared, not compared with the remaining bytes: an array 32 can claim four
    // billion entries in five bytes, so callers must bound any allocation based on it.
    const std::uint64_t n = TAVLO_TRY(Body(in_).length(*m));
    return ContainerStart{family == Family::map ? Form::map : Form::array, n, {}};
  }
  if (family == Family::binary) {
    in_.skip(1);
    const std::span<const std::uint8_t> bytes = TAVLO_TRY(Body(in_).bytes(*m));
    return ContainerStart{Form::bytes, bytes.size(), bytes};
  }
  if (family == Family::never_used) return type_mismatch(*m);
  return refuse(in_, budget_, expected);
}

ReadResult<MsgpackReader::ContainerStart> MsgpackReader::begin_record(
    std::string_view record_name) {
  return begin_container("struct " + std::string(record_name));
}

ReadResult<MsgpackReader::ContainerStart> MsgpackReader::begin_list() {
  auto m = in_.peek();
  // A map has to be turned away here because `begin_container` would accept it. With no input left
  // the test is false, and `begin_container` reports the end of data.
  if (m && family_of(*m) == Family::map) return refuse(in_, budget_, "a sequence");
  return begin_container("a sequence");
}

// Resolves a name and a position to the same field index, so `read_map_fields` also detects a
// field given once in each way as a duplicate. An unmatched key is not an error here; the record's
// rule for unknown keys decides.
ReadResult<MsgpackReader::FieldKey> MsgpackReader::read_field_key(
    std::span<const std::string_view> keys) {
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  switch (family_of(*m)) {
    case Family::text:
    case Family::binary: {
      in_.skip(1);
      const std::span<const std::uint8_t> bytes = TAVLO_TRY(Body(in_).bytes(*m));
      // Compared by bytes, valid UTF-8 or not.
      const std::string_view text = as_chars(bytes);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == text) return FieldKey{FieldKey::Kind::field, i, {}, 0};
      }
      return FieldKey{FieldKey::Kind::unknown_text, 0, bytes, 0};
    }
    case Family::unsigned_integer: {
      in_.skip(1);
      const Integer v = TAVLO_TRY(Body(in_).integer(*m));
      // Tested as 64 bits before narrowing to `size_t`. With three keys, 2 selects the last field
      // and 3 becomes an unknown index carrying the number.
      if (v.u < keys.size()) {
        return FieldKey{FieldKey::Kind::field, static_cast<std::size_t>(v.u), {}, 0};
      }
      return FieldKey{FieldKey::Kind::unknown_index, 0, {}, v.u};
    }
    case Family::never_used:
      return type_mismatch(*m);
    default:
      // Signed forms end here too, even with a value of zero or more: a position written as int 8
      // is refused, though the same number as uint 8 is accepted.
      return refuse(in_, budget_, "field identifier");
  }
}

// Unlike a record key, an unmatched name or position fails at once, since an enum value has no
// rule for skipping it.
ReadResult<std::size_t> MsgpackReader::read_variant_name_or_index(
    std::span<const std::string_view> names) {
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  switch (family_of(*m)) {
    case Family::text:
    case Family::binary: {
      in_.skip(1);
      const std::string_view text = as_chars(TAVLO_TRY(Body(in_).bytes(*m)));
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return i;
      }
      // The name was matched as raw bytes, so it is made valid UTF-8 just for the message.
      return fail(ReadErrorKind::unknown_variant, unknown_variant_message(lossy_utf8(text), names));
    }
    case Family::unsigned_integer: {
      in_.skip(1);
      const Integer v = TAVLO_TRY(Body(in_).integer(*m));
      if (v.u < names.size()) return static_cast<std::size_t>(v.u);
      return invalid_value(v.found(), "variant index 0 <= i < " + std::to_string(names.size()));
    }
    case Family::never_used:
      return type_mismatch(*m);
    default:
      return refuse(in_, budget_, "variant identifier");
  }
}

ReadResult<std::size_t> MsgpackReader::read_variant_index(std::span<const std::string_view> names) {
  auto m = in_.peek();
  if (!m) return end_of_data("a marker");
  if (family_of(*m) != Family::map) return read_variant_name_or_index(names);
  // The one-entry map form {variant: nil}; it takes no level of the nesting budget.
  in_.skip(1);
  const std::uint64_t count = TAVLO_TRY(Body(in_).length(*m));
  if (count != 1) {
    return fail(ReadErrorKind::length_mismatch,
                "length mismatch: expected a map of 1 entry for a variant, found " +
                    std::to_string(count) + " entries");
  }
  // Calls the name-or-index read, not this method, so a map inside the map is refused and the form
  // cannot nest.
  const std::size_t index = TAVLO_TRY(read_variant_name_or_index(names));
  auto value = in_.peek();
  if (!value) return end_of_data("a marker");
  // The value is peeked at and must be exactly nil. It is then consumed, so the reader ends after
  // the whole map and the next read starts at the following value.
  if (*value != marker::nil) return type_mismatch(*value);
  in_.skip(1);
  return index;
}

ReadResult<void> MsgpackReader::skip_value() {
  // Iterative, so that the depth of a skipped value costs heap (bounded by the budget), not
  // stack. `pending` counts the values still to skip in the innermost open container.
  std::uint64_t pending = 1;
  std::vector<std::uint64_t> outer;  // pending counts of the enclosing containers
  Body body(in_);
  for (;;) {
    // A loop, since one value can end several containers at once. For [1, [2]], skipping the 2
    // leaves `pending` at 0 with two zero counts in `outer`; both are popped, each giving back its
    // level, before the return. An empty container is closed here on the next round.
    while (pending == 0) {
      if (outer.empty()) return {};
      pending = outer.back();
      outer.pop_back();
      leave_container();
    }
    // Counted before the value is examined, so when a container is opened its own place in the
    // parent is already deducted from the count that gets saved.
    --pending;
    auto m = in_.read_uint(1);
    if (!m) return end_of_data("a marker");
    const auto mk = static_cast<std::uint8_t>(*m);
    switch (family_of(mk)) {
      case Family::nil:
      case Family::boolean:
        break;
      case Family::never_used:
        return type_mismatch(mk);
      case Family::unsigned_integer:
      case Family::signed_integer:
      case Family::float32:
      case Family::float64: {
        // Stays 0 for fixints, whose value lies in the marker; skipping zero bytes then leaves the
        // position alone.
        std::size_t width = 0;
        if (mk == marker::float32) {
          width = 4;
        } else if (mk == marker::float64) {
          width = 8;
        } else if (mk >= marker::uint8 && mk <= marker::uint64) {
          width = std::size_t{1} << (mk - marker::uint8);
        } else if (mk >= marker::int8 && mk <= marker::int64) {
          width = std::size_t{1} << (mk - marker::int8);
        }
        if (!in_.skip(width)) return end_of_data("a number");
        break;
      }
      case Family::text:
      case Family::binary: {
        const std::uint64_t n = TAVLO_TRY(body.length(mk));
        if (n > in_.remaining() || !in_.skip(static_cast<std::size_t>(n))) {
          return end_of_data(family_of(mk) == Family::text ? "text" : "bin data");
        }
        break;
      }
      case Family::array:
      case Family::map: {
        TAVLO_TRY(enter_container());
        const std::uint64_t n = TAVLO_TRY(body.length(mk));
        outer.push_back(pending);
        // Each map entry is a key and a value, so a map of 3 entries leaves 6 values to skip.
        pending = family_of(mk) == Family::map ? 2 * n : n;  // n < 2^32: no overflow
        break;
      }
      case Family::extension: {
        // An extension takes a level just while it is measured and skipped, so it is refused at
        // the same depth as an array or map, although it holds no values to descend into.
        TAVLO_TRY(enter_container());
        std::uint64_t data = 0;
        // Fixext markers double in data size, so fixext 4 is 1 << 2 = 4 bytes with no length
        // field. The ext 8 to ext 32 forms store the length in 1, 2 or 4 bytes.
        if (mk >= marker::fixext1 && mk <= marker::fixext16) {
          data = std::uint64_t{1} << (mk - marker::fixext1);
        } else {
          data = TAVLO_TRY(body.number(std::size_t{1} << (mk - marker::ext8), "a length"));
        }
        // The type byte, then the data.
        if (data >= in_.remaining() || !in_.skip(static_cast<std::size_t>(data) + 1)) {
          // Equality also fails because of the type byte: 4 bytes of data need 5 remaining. Having
          // data below the remaining count also keeps the + 1 from overflowing `size_t`.
          return end_of_data("ext data");
        }
        leave_container();
        break;
      }
    }
  }
}

}  // namespace tavlo::records::msgpack
