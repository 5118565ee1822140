/*
 * Turns a sync configuration into pairing material by passing one text through three steps: the
 * pairing code, its matrix of modules, and an SVG drawing of that matrix. The libqrencode result
 * lives only inside the encoding step; its modules are copied out, so the drawing needs no library
 * type. The module size comes from the matrix width, so it can only be chosen once the text is
 * encoded.
 */
#include "app/storage/sync/pairing_qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "records/sync/pairing_code.h"

namespace tavlo::app {

namespace {

// The symbol owns its module array, so it must go back through the library's own call, not delete
// or free.
struct QrcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// "M{x} {y}h{s}v{s}H{x}V{y}": one dark module, a square of side s with its top-left at (x, y).
void append_square(std::string& out, std::string_view x, std::string_view y, std::string_view s) {
  // H and V are absolute, so they return along the bottom and left edges to the start: "M28
  // 28h7v7H28V28" is a closed square.
  out.append("M").append(x).append(" ").append(y).append("h").append(s).append("v").append(s);
  out.append("H").append(x).append("V").append(y);
}

}  // namespace

Result<QrModules> encode_pairing_qr(std::string_view text) {
  const std::string terminated(text);  // the encoder reads a C string
  // The library tells its failures apart only through errno, so a value left by an earlier call
  // must not be mistaken for its answer.
  errno = 0;
  // Version 0 asks for the smallest version that holds the data; with the byte-mode hint and
  // case sensitivity the encoder splits the text into numeric, alphanumeric and byte segments.
  std::unique_ptr<QRcode, QrcodeFree> code(
      QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    const int cause = errno;
    if (cause == ENOMEM) throw std::bad_alloc();
    if (cause == ERANGE) return fail(ErrorKind::limit_exceeded, "data too long");
    return fail(ErrorKind::invalid_input, "invalid character");
  }
  QrModules modules;
  modules.version = code->version;
  modules.width = static_cast<std::size_t>(code->width);
  modules.dark.resize(modules.width * modules.width);
  for (std::size_t i = 0; i < modules.dark.size(); ++i) {
    modules.dark[i] = (code->data[i] & 1) != 0;  // bit 0 is the module's colour
  }
  return modules;
}

// Rounds up: width 33 with a border of 4 gives side 41, and (256 + 40) / 41 = 7, an image of 287
// pixels; 6 would give only 246.
std::size_t pairing_qr_module_size(std::size_t width, std::size_t quiet_zone) {
  const std::size_t side = width + 2 * quiet_zone;
  if (side == 0) return 1;
  return std::max<std::size_t>(1, (kPairingQrMinImagePixels + side - 1) / side);
}

std::string render_pairing_qr_svg(const QrModules& modules, std::size_t quiet_zone,
                                  std::size_t module_size, std::string_view dark,
                                  std::string_view light) {
  // The viewBox equals the pixel size, so path coordinates are whole pixels. With a border of 4
  // and size 7, module (0, 0) starts at 28.
  const std::size_t image = (modules.width + 2 * quiet_zone) * module_size;
  const std::string n = std::to_string(image);
  const std::string size = std::to_string(module_size);
  std::string out;
  out.reserve(256 + modules.dark.size() * 14);
  out += R"(<?xml version="1.0" standalone="yes"?>)";
  out += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + n + R"(" height=")" +
         n + R"(" viewBox="0 0 )" + n + " " + n + R"(" shape-rendering="crispEdges">)";
  out += R"(<rect x="0" y="0" width=")" + n + R"(" height=")" + n + R"(" fill=")";
  out += light;
  out += R"("/><path fill=")";
  out += dark;
  out += R"(" d=")";
  for (std::size_t row = 0; row < modules.width; ++row) {
    for (std::size_t column = 0; column < modules.width; ++column) {
      if (!modules.is_dark(column, row)) continue;
      const std::string x = std::to_string((column + quiet_zone) * module_size);
      const std::string y = std::to_string((row + quiet_zone) * module_size);
      append_square(out, x, y, size);
    }
  }
  out += R"("/></svg>)";
  return out;
}

Result<records::PairingMaterial> build_pairing_material(const records::SyncConfig& config) {
  records::PairingMaterial material;
  material.pairing_code = TAVLO_TRY(records::encode_pairing_code(records::pairing_fields(config)));
  const QrModules modules = TAVLO_TRY(encode_pairing_qr(material.pairing_code));
  material.pairing_qr_svg =
      render_pairing_qr_svg(modules, kPairingQrQuietZone, pairing_qr_module_size(modules.width),
                            kPairingQrDark, kPairingQrLight);
  material.status = records::sync_status_of(&config);
  return material;
}

}  // namespace tavlo::app
