/*
 * Turns op values into payload bytes and back, with the kind kept outside the payload and supplied
 * by the caller on reading. read_op_value works on a copy of the caller's span and stores the
 * advanced copy back only on success, so a failed read leaves the caller's position where it was.
 * write_op_value picks the layout from the variant's alternative, and its field order and widths
 * must match the reader's case for that kind. Style keys travel as indexes: the reader looks them
 * up in the key list, the writer gets them from key_index. Text, binary and future values read
 * here view the input, which must outlive them.
 */
#include "vimo/encoding/op_value.h"

#include <bit>
#include <limits>

#include "base/utf8.h"
#include "vimo/core/leb128.h"
#include "vimo/core/value_forms.h"

namespace vimo {
namespace {

// The field readers; each fails as corrupt data.
class Fields {
 public:
  // Holds the caller's span by reference, so field reads and other readers given the same span
  // advance one shared position.
  explicit Fields(std::span<const std::uint8_t>& in) : in_(in) {}

  std::optional<std::uint64_t> u64() {
    // The reason for a LEB128 failure is dropped here; callers only see that no value came.
    const auto value = read_uleb128(in_);
    return value ? std::optional(*value) : std::nullopt;
  }
  std::optional<std::uint32_t> u32() {
    const auto value = u64();
    // Checked at full width before narrowing, so 2^32 is refused rather than turned into 0.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
  }
  // A counter: never negative.
  std::optional<Counter> counter() {
    const auto value = u64();
    // The unsigned comparison comes before the cast, so a number above Counter's maximum cannot
    // come out as a negative counter.
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<Counter>::max())) {
      return std::nullopt;
    }
    return static_cast<Counter>(*value);
  }
  std::optional<std::int64_t> i64() {
    const auto value = read_sleb128(in_);
    return value ? std::optional(*value) : std::nullopt;
  }
  std::optional<std::uint8_t> byte() {
    if (in_.empty()) return std::nullopt;
    const std::uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    // span::first and subspan require n to be within the size, so this check has to come first. On
    // failure nothing is consumed.
    if (n > in_.size()) return std::nullopt;
    const auto out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }
  std::optional<std::span<const std::uint8_t>> byte_string() {
    const auto length = u64();
    // Compared in 64 bits so that the cast to size_t cannot shorten an oversized length. By now
    // the length itself has been consumed, so a failure leaves the span past it.
    if (!length || *length > in_.size()) return std::nullopt;
    return bytes(static_cast<std::size_t>(*length));
  }

 private:
  std::span<const std::uint8_t>& in_;
};

}  // namespace

std::optional<std::string_view> read_any_str_payload(std::span<const std::uint8_t>& values,
                                                     bool known_valid) {
  // Typed texts are mostly shorter than 128 bytes, whose length takes one LEB128 byte: read in
  // place, with the bounds check byte_string makes.
  if (!values.empty() && values[0] < 0x80 && values[0] < values.size()) {
    const std::size_t n = values[0];
    const std::string_view text(reinterpret_cast<const char*>(values.data() + 1), n);
    if (!known_valid && !tavlo::is_valid_utf8(text)) return std::nullopt;
    // Moved only after the UTF-8 check, so that a refused text leaves the span untouched.
    values = values.subspan(1 + n);
    return text;
  }
  // Takes longer texts as well as empty or cut-short input. The copy is needed because byte_string
  // may consume the length and then fail.
  std::span<const std::uint8_t> in = values;
  const auto b = Fields(in).byte_string();
  if (!b) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
  if (!known_valid && !tavlo::is_valid_utf8(text)) return std::nullopt;
  values = in;
  return text;
}

std::uint8_t kind_byte_of(const OpValue& value) {
  // Many codes share the one future kind, so the code has to come from the value itself for an
  // unknown kind to be written back as it was read.
  if (const auto* future = std::get_if<op_value::Future>(&value)) return future->code;
  return value_kind_code(kind_of(value));
}

VimoResult<OpValue> read_op_value(std::span<const std::uint8_t>& values, DecodedValueKind kind,
                                  std::span<const InternalString> keys, PeerID peer,
                                  Counter counter) {
  namespace ov = op_value;
  std::span<const std::uint8_t> in = values;
  Fields f(in);
  // Commits the read: the caller's span moves to where the working copy stands. Failure paths
  // return without calling it.
  const auto done = [&](OpValue value) -> VimoResult<OpValue> {
    values = in;
    return value;
  };
  switch (kind.kind) {
    case ValueKind::null:
      return done(ov::Null{});
    case ValueKind::true_value:
      return done(ov::True{});
    case ValueKind::false_value:
      return done(ov::False{});
    case ValueKind::map_delete:
      return done(ov::MapDelete{});
    case ValueKind::seq_delete:
      return done(ov::SeqDelete{});
    case ValueKind::i64: {
      const auto n = f.i64();
      if (!n) return std::unexpected(VimoError::corrupt_data());
      return done(ov::I64{*n});
    }
    case ValueKind::f64: {
      const auto b = f.bytes(8);
      if (!b) return std::unexpected(VimoError::corrupt_data());
      std::uint64_t bits = 0;
      // The first byte ends up highest, so 3F F0 followed by six zero bytes gives 1.0. Going
      // through the bits keeps negative zero and NaN payloads as stored.
      for (const std::uint8_t byte : *b) bits = (bits << 8) | byte;
      return done(ov::F64{std::bit_cast<double>(bits)});
    }
    case ValueKind::str: {
      // Reads from the working copy directly, which f sees too. Without known_valid the text is
      // checked as UTF-8.
      const auto text = read_str_payload(in);
      if (!text) return std::unexpected(VimoError::corrupt_data());
      return done(ov::Str{*text});
    }
    case ValueKind::binary: {
      const auto b = f.byte_string();
      if (!b) return std::unexpected(VimoError::corrupt_data());
      return done(ov::Binary{*b});
    }
    case ValueKind::container_ref: {
      // The index is returned as read; no container list is passed in to compare it with.
      const auto index = f.u64();
      if (!index) return std::unexpected(VimoError::corrupt_data());
      return done(ov::ContainerRef{*index});
    }
    case ValueKind::int_delta: {
      const auto n = f.i64();
      // Read as 64 bits and range-checked before narrowing, so 2147483648 is refused instead of
      // becoming a negative delta.
      if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
          *n > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(VimoError::corrupt_data());
      }
      return done(ov::IntDelta{static_cast<std::int32_t>(*n)});
    }
    case ValueKind::value: {
      auto value = read_compact_value(in, keys, peer, counter);
      if (!value) return std::unexpected(std::move(value.error()));
      return done(ov::Value{std::move(*value)});
    }
    case ValueKind::style_start: {
      const auto info = f.byte();
      // Each field is read only if the one before it succeeded, so testing the last one covers
      // them all. The other multi-field kinds use the same chain.
      const auto len = info ? f.u32() : std::nullopt;
      const auto key = len ? f.u64() : std::nullopt;
      // The index must be checked before the lookup in keys below: with two keys, index 2 is
      // already corrupt.
      if (!key || *key >= keys.size()) return std::unexpected(VimoError::corrupt_data());
      auto value = read_compact_value(in, keys, peer, counter);
      if (!value) return std::unexpected(std::move(value.error()));
      return done(
          ov::StyleStart{*info, *len, keys[static_cast<std::size_t>(*key)], std::move(*value)});
    }
    case ValueKind::tree_move_short: {
      const auto target = f.u64();
      const auto flag = target ? f.byte() : std::nullopt;
      const auto position = flag ? f.u64() : std::nullopt;
      if (!position) return std::unexpected(VimoError::corrupt_data());
      ov::TreeMoveShort move{*target, *flag, *position, std::nullopt};
      // A parent follows only when the flag is 0. For another flag nothing more is read, since the
      // next bytes belong to the following value.
      if (*flag == 0) {
        move.parent = f.u64();
        if (!move.parent) return std::unexpected(VimoError::corrupt_data());
      }
      return done(move);
    }
    case ValueKind::move_value: {
      const auto from = f.u32();
      const auto peer_index = from ? f.u64() : std::nullopt;
      const auto lamport = peer_index ? f.u32() : std::nullopt;
      if (!lamport) return std::unexpected(VimoError::corrupt_data());
      return done(ov::MoveValue{*from, *peer_index, *lamport});
    }
    case ValueKind::set_value: {
      const auto peer_index = f.u64();
      const auto lamport = peer_index ? f.u32() : std::nullopt;
      if (!lamport) return std::unexpected(VimoError::corrupt_data());
      auto value = read_compact_value(in, keys, peer, counter);
      if (!value) return std::unexpected(std::move(value.error()));
      return done(ov::SetValue{*peer_index, *lamport, std::move(*value)});
    }
    case ValueKind::future: {
      // The length prefix lets a payload of unknown layout be stepped over and kept as raw bytes,
      // together with the code from the op table.
      const auto b = f.byte_string();
      if (!b) return std::unexpected(VimoError::corrupt_data());
      return done(ov::Future{kind.code, *b});
    }
    case ValueKind::tree_move_full: {
      ov::TreeMoveFull move;
      const auto target_peer = f.u64();
      const auto target_counter = target_peer ? f.counter() : std::nullopt;
      const auto position = target_counter ? f.u64() : std::nullopt;
      const auto flag = position ? f.byte() : std::nullopt;
      if (!flag) return std::unexpected(VimoError::corrupt_data());
      move.target_peer = *target_peer;
      move.target_counter = *target_counter;
      move.position = *position;
      move.parent_is_none = *flag;
      // With a nonzero flag the parent fields keep their zero defaults, so two parentless moves
      // read from input compare equal when their other fields match.
      if (*flag == 0) {
        const auto parent_peer = f.u64();
        const auto parent_counter = parent_peer ? f.counter() : std::nullopt;
        if (!parent_counter) return std::unexpected(VimoError::corrupt_data());
        move.parent_peer = *parent_peer;
        move.parent_counter = *parent_counter;
      }
      return done(move);
    }
  }
  // Reached only when the kind matches none of the cases, as every case returns.
  return std::unexpected(VimoError::corrupt_data());
}

void write_op_value(std::vector<std::uint8_t>& out, const OpValue& value,
                    const std::function<std::uint64_t(std::string_view)>& key_index) {
  namespace ov = op_value;
  // The alternative's type selects the branch at compile time, so each branch may use fields that
  // only its own type has.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ov::I64>) {
          append_sleb128(out, v.value);
        } else if constexpr (std::is_same_v<T, ov::F64>) {
          const auto bits = std::bit_cast<std::uint64_t>(v.value);
          // Starts at shift 56 to emit the highest byte first, the order in which the reader
          // gathers the bits.
          for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
          }
        } else if constexpr (std::is_same_v<T, ov::Str>) {
          append_uleb128(out, v.text.size());
          out.insert(out.end(), v.text.begin(), v.text.end());
        } else if constexpr (std::is_same_v<T, ov::Binary> || std::is_same_v<T, ov::Future>) {
          // The code of a future value is not part of its payload; kind_byte_of supplies it for
          // the op table.
          append_uleb128(out, v.bytes.size());
          out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        } else if constexpr (std::is_same_v<T, ov::ContainerRef>) {
          append_uleb128(out, v.index);
        } else if constexpr (std::is_same_v<T, ov::IntDelta>) {
          // Signed LEB128 keeps small negative deltas short: -1 is the single byte 7F.
          append_sleb128(out, v.value);
        } else if constexpr (std::is_same_v<T, ov::Value>) {
          write_compact_value(out, v.value, key_index);
        } else if constexpr (std::is_same_v<T, ov::StyleStart>) {
          out.push_back(v.info);
          append_uleb128(out, v.len);
          // key_index may register the key, so the style's own key gets its index before any key
          // inside the value that follows.
          append_uleb128(out, key_index(v.key.as_str()));
          write_compact_value(out, v.value, key_index);
        } else if constexpr (std::is_same_v<T, ov::TreeMoveShort>) {
          append_uleb128(out, v.target);
          out.push_back(v.parent_is_none);
          append_uleb128(out, v.position);
          // The reader expects a parent whenever the flag is 0, so an empty optional is written as
          // 0 to keep the following fields aligned. It reads back as parent 0.
          if (v.parent_is_none == 0) append_uleb128(out, v.parent.value_or(0));
        } else if constexpr (std::is_same_v<T, ov::MoveValue>) {
          append_uleb128(out, v.from);
          append_uleb128(out, v.peer_index);
          append_uleb128(out, v.lamport);
        } else if constexpr (std::is_same_v<T, ov::SetValue>) {
          append_uleb128(out, v.peer_index);
          append_uleb128(out, v.lamport);
          write_compact_value(out, v.value, key_index);
        } else if constexpr (std::is_same_v<T, ov::TreeMoveFull>) {
          append_uleb128(out, v.target_peer);
          // Counters must not be negative here: -1 would widen to 2^64 - 1, which the reader's
          // counter check refuses.
          append_uleb128(out, static_cast<std::uint64_t>(v.target_counter));
          append_uleb128(out, v.position);
          out.push_back(v.parent_is_none);
          // Must test the same flag value as the reader, or the next payload would be read from
          // the wrong place.
          if (v.parent_is_none == 0) {
            append_uleb128(out, v.parent_peer);
            append_uleb128(out, static_cast<std::uint64_t>(v.parent_counter));
          }
        }
        // The kinds without payload write nothing.
      },
      value);
}

}  // namespace vimo
