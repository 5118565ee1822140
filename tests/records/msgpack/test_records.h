#pragma once
// Records for the MessagePack tests, shaped like the system's MessagePack records (a tolerant
// record with a float list, strict records with enumerations and a defaulted field), plus a
// record that exercises the remaining member kinds.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.h"

namespace tavlo::records::msgpack::test_records {

using Bytes = std::vector<std::uint8_t>;

struct IndexedChunk {
  std::string id;
  std::string text;
  std::uint32_t line = 0;
  std::vector<float> vector;

  static constexpr std::string_view record_name = "IndexedChunk";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("id", &IndexedChunk::id), required("text", &IndexedChunk::text),
                           required("line", &IndexedChunk::line),
                           required("vector", &IndexedChunk::vector));
  }
  bool operator==(const IndexedChunk&) const = default;
};

enum class ChangeEncoding { delta, snapshot };
constexpr auto enum_variants(std::type_identity<ChangeEncoding>) {
  return std::array{Variant<ChangeEncoding>{"delta", ChangeEncoding::delta},
                    Variant<ChangeEncoding>{"snapshot", ChangeEncoding::snapshot}};
}

enum class PresenceEncoding { legacy, register_ };
constexpr auto enum_variants(std::type_identity<PresenceEncoding>) {
  return std::array{Variant<PresenceEncoding>{"legacy", PresenceEncoding::legacy},
                    Variant<PresenceEncoding>{"register", PresenceEncoding::register_}};
}

struct DocumentChange {
  std::string path;
  ChangeEncoding encoding = ChangeEncoding::delta;
  PresenceEncoding presence_encoding = PresenceEncoding::legacy;
  std::string vimo;

  static constexpr std::string_view record_name = "DocumentChange";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("path", &DocumentChange::path),
                           required("encoding", &DocumentChange::encoding),
                           // Written only when it differs from its default.
                           Field<DocumentChange, PresenceEncoding>{
                               "presenceEncoding", &DocumentChange::presence_encoding,
                               Presence::defaulted, WhenAbsent::leave_out},
                           required("vimo", &DocumentChange::vimo));
  }
  bool operator==(const DocumentChange&) const = default;
};

struct PlainBundle {
  std::uint8_t protocol_version = 0;
  std::string device_id;
  std::int64_t created_at = 0;
  std::vector<DocumentChange> changes;

  static constexpr std::string_view record_name = "PlainBundle";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("protocolVersion", &PlainBundle::protocol_version),
                           required("deviceId", &PlainBundle::device_id),
                           required("createdAt", &PlainBundle::created_at),
                           required("changes", &PlainBundle::changes));
  }
  bool operator==(const PlainBundle&) const = default;
};

// A text with its own check: lower-case letters only.
class Slug {
 public:
  static std::expected<Slug, std::string> from_text(std::string_view s) {
    for (char c : s)
      if (c < 'a' || c > 'z') return std::unexpected("Invalid slug: " + std::string(s));
    Slug out;
    out.text_ = s;
    return out;
  }
  std::string_view text() const { return text_; }
  bool operator==(const Slug&) const = default;

 private:
  std::string text_;
};

struct Sample {
  Slug slug;
  bool flag = false;
  std::int16_t delta = 0;
  std::optional<std::string> note;     // written as nil when absent
  std::optional<std::uint64_t> count;  // left out when absent
  std::optional<IndexedChunk> chunk;
  std::vector<std::vector<std::string>> groups;
  std::uint8_t level = 7;

  static constexpr std::string_view record_name = "Sample";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("slug", &Sample::slug), defaulted("flag", &Sample::flag),
                           defaulted("delta", &Sample::delta), optional("note", &Sample::note),
                           optional("count", &Sample::count, WhenAbsent::leave_out),
                           optional("chunk", &Sample::chunk), defaulted("groups", &Sample::groups),
                           defaulted("level", &Sample::level));
  }
  static std::expected<void, std::string> check(const Sample& s) {
    if (s.level > 9) return std::unexpected("Sample level above 9");
    return {};
  }
  bool operator==(const Sample&) const = default;
};

// ---- byte builders ----

inline Bytes b(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The shortest str form of `s` (as the writer makes it).
inline Bytes str(std::string_view s) {
  Bytes out;
  if (s.size() < 32) {
    out.push_back(static_cast<std::uint8_t>(0xA0 | s.size()));
  } else {
    out.push_back(0xD9);
    out.push_back(static_cast<std::uint8_t>(s.size()));
  }
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

inline Bytes bin(std::string_view s) {
  Bytes out{0xC4, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

template <class... Parts>
Bytes cat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

inline const std::string kDigits64 =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The chunk {id: 64 digits, text: "hello", line: 3, vector: [0.5, -1.0]}, parts by field.
inline Bytes chunk_id_value() { return str(kDigits64); }
inline Bytes chunk_text_value() { return str("hello"); }
inline Bytes chunk_line_value() { return b({0x03}); }
inline Bytes chunk_vector_value() {
  return b({0x92, 0xCA, 0x3F, 0x00, 0x00, 0x00, 0xCA, 0xBF, 0x80, 0x00, 0x00});
}
inline IndexedChunk sample_chunk() { return {kDigits64, "hello", 3, {0.5f, -1.0f}}; }
inline Bytes sample_chunk_bytes() {
  return cat(b({0x84}), str("id"), chunk_id_value(), str("text"), chunk_text_value(), str("line"),
             chunk_line_value(), str("vector"), chunk_vector_value());
}

}  // namespace tavlo::records::msgpack::test_records
