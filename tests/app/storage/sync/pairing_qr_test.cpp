// Pairing material: the pairing code's golden text, the QR symbol's sizes, the SVG it is drawn
// as, and a real decoder reading the drawing back.

#include "app/storage/sync/pairing_qr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "records/sync/pairing_code.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The repeated letters differ per field, so a test can tell by text alone which field reached an
// output. Each value is 43 characters, the unpadded base64url length of 32 bytes.
records::SyncConfig golden_config() {
  records::SyncConfig config;
  config.relay_url = "https://relay.test";
  config.garden_id = std::string(43, 'A');
  config.capability = std::string(43, 'B');
  config.garden_key = std::string(43, 'C');
  config.device_id = std::string(43, 'D');
  return config;
}

// Cuts the first closed outline out of the path data. The search text is four characters long, so
// d + 4 is the first "M" and d + 5 starts the search for the next one behind it. From d="M3
// 3h3v3H3V3M6 6..." it returns "M3 3h3v3H3V3"; with a single outline the count is huge and substr
// stops at the end of the text.
std::string first_sub_path(const std::string& svg) {
  const std::size_t d = svg.find(" d=\"");
  const std::size_t second = svg.find('M', d + 5);
  return svg.substr(d + 4, second - d - 4);
}

TEST(PairingMaterial, GoldenCodeAndStatus) {
  const auto material = build_pairing_material(golden_config());
  ASSERT_TRUE(material.has_value()) << material.error().message;
  EXPECT_EQ(material->pairing_code.size(), 303u);
  EXPECT_THAT(material->pairing_code,
              StartsWith("eyJwcm90b2NvbFZlcnNpb24iOjEsInJlbGF5VXJsIjoiaHR0cHM6Ly9yZWxheS50ZXN0Ii"));
  // Only the fields picked by pairing_fields may come back. The negative check below works because
  // three "D" bytes encode to "RERE" in base64, so a device id anywhere in the code would show
  // that text at whatever offset it began.
  EXPECT_EQ(*records::decode_pairing_code(material->pairing_code),
            records::pairing_fields(golden_config()));
  // The device's own fields stay out of the code.
  EXPECT_THAT(material->pairing_code, ::testing::Not(HasSubstr("RERE")));

  const std::string json = records::pairing_material_to_json(*material);
  EXPECT_THAT(json, StartsWith(R"({"pairingCode":")" + material->pairing_code +
                               R"(","pairingQrSvg":"<?xml version=\"1.0\" standalone=\"yes\"?>)"));
  EXPECT_THAT(json, HasSubstr(R"("status":{"configured":true,"relayUrl":"https://relay.test",)"
                              R"("lastSyncedAt":null,"lastError":null,"retentionDays":30}})"));
}

TEST(PairingMaterial, RulesAndCapacity) {
  auto query = golden_config();
  query.relay_url = "https://relay.test/?x=1";
  EXPECT_EQ(build_pairing_material(query).error().message,
            "Relay URL must not contain a query or fragment");
  auto long_url = golden_config();
  long_url.relay_url = "https://relay.test/" + std::string(3000 - 19, 'a');
  ASSERT_EQ(long_url.relay_url.size(), 3000u);
  EXPECT_EQ(build_pairing_material(long_url).error().message, "data too long");
}

TEST(PairingQr, ModuleAndImageSizes) {
  struct Case {
    int version;
    std::size_t module_size;
    std::size_t image;
  };
  // In these cases the module size is the smallest that keeps the image above 255 pixels. Version
  // 15 is 77 modules wide, 85 with the quiet zone: 3 pixels would give 255, so it takes 4 and gets
  // 340.
  for (const Case c :
       {Case{1, 9, 261}, Case{10, 4, 260}, Case{15, 4, 340}, Case{20, 3, 315}, Case{40, 2, 370}}) {
    // A QR symbol has 21 modules a side at version 1 and grows by 4 per version. The 8 added below
    // is the quiet zone, four modules on either side.
    const std::size_t width = 17 + 4 * static_cast<std::size_t>(c.version);
    EXPECT_EQ(pairing_qr_module_size(width), c.module_size) << c.version;
    EXPECT_EQ((width + 8) * pairing_qr_module_size(width), c.image) << c.version;
  }
  // Wider than a real symbol, which ends at 177 modules: the size stays at one pixel and does not
  // round down to zero.
  EXPECT_EQ(pairing_qr_module_size(1000), 1u);

  // Real symbols: the smallest version that holds the text, drawn at the computed size.
  struct Symbol {
    std::string text;
    int version;
    std::string size;
  };
  for (const Symbol& s : {Symbol{"HELLO", 1, R"(width="261" height="261")"},
                          Symbol{std::string(2300, 'q'), 40, R"(width="370" height="370")"}}) {
    const QrModules modules = *encode_pairing_qr(s.text);
    EXPECT_EQ(modules.version, s.version);
    EXPECT_EQ(modules.width, 17 + 4 * static_cast<std::size_t>(s.version));
    const std::string svg =
        render_pairing_qr_svg(modules, 4, pairing_qr_module_size(modules.width), "#000", "#fff");
    EXPECT_THAT(svg, HasSubstr(s.size));
    // The top-left finder corner is always dark.
    EXPECT_EQ(first_sub_path(render_pairing_qr_svg(modules, 4, 4, "#000", "#fff")),
              "M16 16h4v4H16V16");
  }
  // Together with the 2300 characters above, this brackets the capacity of version 40, which
  // matches error correction level M (2331 bytes).
  EXPECT_EQ(encode_pairing_qr(std::string(2400, 'q')).error().message, "data too long");
}

TEST(PairingQr, SvgText) {
  QrModules modules;
  modules.width = 2;
  // Two dark modules on the diagonal. With a margin of 1 and 3 pixels per module the image is (2 +
  // 2) * 3 = 12 wide, and the outlines start at 3 and at (1 + 1) * 3 = 6.
  modules.dark = {true, false, false, true};
  EXPECT_EQ(render_pairing_qr_svg(modules, 1, 3, "#000", "#fff"),
            R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
            R"(version="1.1" width="12" height="12" viewBox="0 0 12 12" )"
            R"(shape-rendering="crispEdges"><rect x="0" y="0" width="12" height="12" )"
            R"(fill="#fff"/><path fill="#000" d="M3 3h3v3H3V3M6 6h3v3H6V6"/></svg>)");
}

// Returns what the shell command wrote to standard output, or an empty string if it could not be
// started. The exit status is not reported, so a caller has to judge by the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A camera's view: the SVG rasterised, then read by a QR decoder, gives the pairing code back.
TEST(PairingQr, DecoderReadsTheDrawingBack) {
  const auto material = *build_pairing_material(golden_config());
  tavlo::testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the converter opens the file.
  std::ofstream(dir / "code.svg") << material.pairing_qr_svg;
  const std::string png = (dir / "code.png").string();
  ASSERT_EQ(
      std::system(("rsvg-convert -o '" + png + "' '" + (dir / "code.svg").string() + "'").c_str()),
      0)
      << "rsvg-convert (librsvg2-bin) is installed by scripts/setup.sh";
  // With --raw the decoder prints the bare content and a newline, hence the added "\n".
  EXPECT_EQ(run("zbarimg --raw -q '" + png + "'"), material.pairing_code + "\n");
}

}  // namespace
}  // namespace tavlo::app
