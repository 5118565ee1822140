#include "records/sync/plain_bundle.h"

#include "records/msgpack/msgpack_writer.h"

namespace tavlo::records {

std::vector<std::uint8_t> plain_bundle_to_msgpack(const domain::PlainBundle& bundle) {
  return msgpack::to_msgpack(bundle);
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
