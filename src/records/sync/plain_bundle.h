#pragma once
// The MessagePack form of a plain bundle (the clear content of one sync bundle) and of the
// document changes it carries. The bytes the writer produces are part of the sync protocol:
// other devices read them and bundle sizes are measured on them.
//
// Writer layout (all multi-byte numbers big-endian, every text as str, never bin):
//   bundle  0x84, "protocolVersion" u8, "deviceId" text, "createdAt" i64, "changes" array
//   change  0x83 (legacy presence) or 0x84 (register), "path" text, "encoding" text,
//           ["presenceEncoding" "register"], "vimo" text
// Integers take their shortest form; a non-negative "createdAt" is written in the unsigned
// forms. Both records are strict on reading: an unknown key fails the whole bundle.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "domain/sync_rules.h"
#include "records/msgpack/msgpack_reader.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::domain {

constexpr auto enum_variants(std::type_identity<ChangeEncoding>) {
  using records::Variant;
  return std::array{Variant<ChangeEncoding>{"delta", ChangeEncoding::delta},
                    Variant<ChangeEncoding>{"snapshot", ChangeEncoding::snapshot}};
}

constexpr auto enum_variants(std::type_identity<PresenceEncoding>) {
  using records::Variant;
  return std::array{Variant<PresenceEncoding>{"legacy", PresenceEncoding::legacy},
                    Variant<PresenceEncoding>{"register", PresenceEncoding::register_entry}};
}

}  // namespace tavlo::domain

namespace tavlo::records {

template <>
struct RecordDescription<domain::DocumentChange> {
  static constexpr std::string_view record_name = "DocumentChange";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using C = domain::DocumentChange;
    return std::make_tuple(
        required("path", &C::path), required("encoding", &C::encoding),
        defaulted("presenceEncoding", &C::presence_encoding, WhenAbsent::leave_out),
        required("vimo", &C::vimo));
  }
};

template <>
struct RecordDescription<domain::PlainBundle> {
  static constexpr std::string_view record_name = "PlainBundle";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using B = domain::PlainBundle;
    return std::make_tuple(required("protocolVersion", &B::protocol_version),
                           required("deviceId", &B::device_id),
                           required("createdAt", &B::created_at), required("changes", &B::changes));
  }
};

// The largest encoded plain bundle: the packer closes a bundle before its bytes would exceed
// it, and the opener refuses inflated content longer than it before reading. Neither the writer
// nor the reader checks it.
inline constexpr std::size_t kMaxPlainBundleBytes = 368'640;

// The bundle's bytes. Equal bundles give equal bytes.
std::vector<std::uint8_t> plain_bundle_to_msgpack(const domain::PlainBundle& bundle);

// Reads one bundle from the reader's position (callers make the reader over the whole inflated
// buffer with the default nesting budget); the bytes after it are not looked at.
std::expected<domain::PlainBundle, ReadError> plain_bundle_from_msgpack(
    msgpack::MsgpackReader& reader);
// The same over a whole buffer.
std::expected<domain::PlainBundle, ReadError> plain_bundle_from_msgpack(
    std::span<const std::uint8_t> bytes);

// Reads the value of a bundle's "changes": the list of changes in array order.
std::expected<std::vector<domain::DocumentChange>, ReadError> document_change_from_msgpack(
    msgpack::MsgpackReader& reader);

std::expected<domain::ChangeEncoding, ReadError> change_encoding_from_msgpack(
    msgpack::MsgpackReader& reader);
std::expected<domain::PresenceEncoding, ReadError> presence_encoding_from_msgpack(
    msgpack::MsgpackReader& reader);

}  // namespace tavlo::records
