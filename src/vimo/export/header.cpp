/*
 * Frames an export body with the 22-byte header and takes that header apart again. Writing
 * reserves the header, lets the caller append the body and stores the checksum last, since it
 * covers the mode and everything behind it. Reading settles length, magic and mode first, because
 * the mode decides which hash verify_export_checksum compares. Both directions share the offsets
 * 16 for the checksum and 20 for the mode.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "base/hash.h"
#include "base/little_endian.h"
#include "vimo/export/export.h"
#include "vimo/kv_store/compression.h"

namespace vimo {

std::string_view encode_mode_name(EncodeMode mode) {
  switch (mode) {
    case EncodeMode::OutdatedRle:
      return "OutdatedRle";
    case EncodeMode::OutdatedSnapshot:
      return "OutdatedSnapshot";
    case EncodeMode::FastSnapshot:
      return "FastSnapshot";
    case EncodeMode::FastUpdates:
      return "FastUpdates";
    case EncodeMode::Auto:
      return "Auto";
  }
  return "Auto";
}

std::uint32_t export_checksum(std::span<const std::uint8_t> bytes) {
  return block_store_checksum(bytes);
}

namespace {

constexpr std::size_t kChecksumAt = 16;
constexpr std::size_t kModeAt = 20;

}  // namespace

std::expected<std::vector<std::uint8_t>, VimoEncodeError> encode_with_header(
    EncodeMode mode, std::size_t capacity_hint, const ExportBodyWriter& write_body) {
  std::vector<std::uint8_t> out;
  out.reserve(std::max(capacity_hint, kExportHeaderLen));
  // The writer appends behind these 22 zero bytes and must leave them in place. Bytes 4 to 15 and
  // the mode's high byte at 20 are not set below, so they stay zero.
  out.resize(kExportHeaderLen, 0);
  std::copy(kExportMagic.begin(), kExportMagic.end(), out.begin());
  out[kModeAt + 1] = static_cast<std::uint8_t>(mode);
  if (auto written = write_body(out); !written) return std::unexpected(std::move(written.error()));
  // Taken only after write_body, which may have grown the vector and moved its storage. The view
  // starts at the mode, so the checksum is not part of its own input.
  const std::span<const std::uint8_t> checked(out.data() + kModeAt, out.size() - kModeAt);
  tavlo::le::store_u32(out.data() + kChecksumAt, export_checksum(checked));
  return out;
}

VimoResult<ParsedExportHeader> parse_export_header(std::span<const std::uint8_t> blob,
                                                   bool check_checksum) {
  if (blob.size() < kExportHeaderLen)
    return std::unexpected(VimoError::decode("Invalid import data"));
  if (!std::equal(kExportMagic.begin(), kExportMagic.end(), blob.begin())) {
    return std::unexpected(VimoError::decode("Invalid magic bytes"));
  }
  // The mode is big-endian, unlike the checksum: bytes 0 and 3 give 3, FastSnapshot, while 1 and 3
  // give 259, refused as a future encoding.
  const unsigned number = (unsigned{blob[kModeAt]} << 8) | blob[kModeAt + 1];
  if (number == 255) {
    return std::unexpected(VimoError::decode("Invalid import mode `Auto` in encoded blob"));
  }
  if (number < 1 || number > 4) {
    return std::unexpected(VimoError(err::IncompatibleFutureEncodingError{number}));
  }
  ParsedExportHeader header;
  header.mode = static_cast<EncodeMode>(number);
  header.body = blob.subspan(kExportHeaderLen);
  header.checksummed_bytes = blob.subspan(kModeAt);
  std::copy_n(blob.begin() + 4, header.digest_field.size(), header.digest_field.begin());
  if (check_checksum) {
    if (auto verified = verify_export_checksum(header); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
  }
  return header;
}

VimoResult<void> verify_export_checksum(const ParsedExportHeader& header) {
  switch (header.mode) {
    case EncodeMode::FastSnapshot:
    case EncodeMode::FastUpdates: {
      // digest_field starts at blob byte 4, so its offset 12 is byte 16, where encode_with_header
      // stores the checksum.
      const std::uint32_t stored = tavlo::le::load_u32(header.digest_field.data() + 12);
      if (export_checksum(header.checksummed_bytes) != stored) {
        return std::unexpected(VimoError(err::DecodeChecksumMismatchError{}));
      }
      return {};
    }
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot: {
      const std::string_view checked(reinterpret_cast<const char*>(header.checksummed_bytes.data()),
                                     header.checksummed_bytes.size());
      if (tavlo::md5(checked) != header.digest_field) {
        return std::unexpected(VimoError(err::DecodeChecksumMismatchError{}));
      }
      return {};
    }
    case EncodeMode::Auto:
      break;
  }
  return std::unexpected(VimoError::decode("Invalid import mode `Auto` in encoded blob"));
}

}  // namespace vimo
