#pragma once
// The QR code of a pairing code and the pairing material the create and pairing-material commands
// answer. The symbol is a standard QR code at error-correction level M of the smallest version
// (1 to 40) that holds the code, with numeric, alphanumeric and byte segments chosen by the
// encoder; the SVG is written here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/sync/sync_config.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

// The square of modules of one symbol, row by row from the top, left to right.
struct QrModules {
  std::size_t width = 0;   // modules per side: 17 + 4 x version
  std::vector<bool> dark;  // width * width entries
  int version = 0;

  bool is_dark(std::size_t column, std::size_t row) const { return dark[row * width + column]; }
};

inline constexpr std::size_t kPairingQrQuietZone = 4;  // modules of light border on every side
inline constexpr std::size_t kPairingQrMinImagePixels = 256;
inline constexpr std::string_view kPairingQrDark = "#000";
inline constexpr std::string_view kPairingQrLight = "#fff";

// The symbol of `text` at level M. "data too long" when even version 40 cannot hold it.
Result<QrModules> encode_pairing_qr(std::string_view text);

// Pixels per module so that the symbol with its quiet zone is at least 256 pixels wide: 256
// divided by (width + 2 x quiet zone), rounded up, at least 1.
std::size_t pairing_qr_module_size(std::size_t width, std::size_t quiet_zone = kPairingQrQuietZone);

// One line of SVG: a light background rectangle over the whole image and one path with a square
// sub-path "M{x} {y}h{s}v{s}H{x}V{y}" per dark module, in row order.
std::string render_pairing_qr_svg(const QrModules& modules, std::size_t quiet_zone,
                                  std::size_t module_size, std::string_view dark,
                                  std::string_view light);

// The pairing code of the configuration's five shared fields (their rule's message when they
// break it), its QR code as SVG, and the configuration's status.
Result<records::PairingMaterial> build_pairing_material(const records::SyncConfig& config);

}  // namespace tavlo::app
