/*
 * Writes a plain bundle as MessagePack bytes and reads back a bundle, its change list or either
 * encoding name. The record descriptions and variant tables in the header decide keys and names,
 * so a change there alters the bytes as well as what is accepted.
 */
#include "records/sync/plain_bundle.h"

#include "records/msgpack/msgpack_writer.h"

namespace tavlo::records {

std::vector<std::uint8_t> plain_bundle_to_msgpack(const domain::PlainBundle& bundle) {
  // Bundles run to hundreds of kilobytes: one buffer of about the final size instead of a chain
  // of doublings. 64 bytes cover each change's keys and headers.
  std::size_t estimate = 64 + bundle.device_id.size();
  for (const domain::DocumentChange& change : bundle.changes) {
    // A change with a 20-byte path and a vimo of 1,000 bytes adds 1,084. The sum only sets the
    // capacity reserved below, not the length of the result.
    estimate += 64 + change.path.size() + change.vimo.size();
  }
  std::vector<std::uint8_t> out;
  out.reserve(estimate);
  msgpack::MsgpackWriter(out).write(bundle);
  return out;
}

std::expected<domain::PlainBundle, ReadError> plain_bundle_from_msgpack(
    msgpack::MsgpackReader& reader) {
  return reader.read_record<domain::PlainBundle>();
}

std::expected<domain::PlainBundle, ReadError> plain_bundle_from_msgpack(
    std::span<const std::uint8_t> bytes) {
  msgpack::MsgpackReader reader(bytes);
  return plain_bundle_from_msgpack(reader);
}

std::expected<std::vector<domain::DocumentChange>, ReadError> document_change_from_msgpack(
    msgpack::MsgpackReader& reader) {
  return reader.read_list<domain::DocumentChange>();
}

std::expected<domain::ChangeEncoding, ReadError> change_encoding_from_msgpack(
    msgpack::MsgpackReader& reader) {
  return reader.read_enum<domain::ChangeEncoding>();
}

std::expected<domain::PresenceEncoding, ReadError> presence_encoding_from_msgpack(
    msgpack::MsgpackReader& reader) {
  return reader.read_enum<domain::PresenceEncoding>();
}

}  // namespace tavlo::records
