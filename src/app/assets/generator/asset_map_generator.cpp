// Build-time tool: packs a built web UI folder into C++ source holding the packaged asset map.
//
//   tavlo-asset-map-generator INPUT_DIR OUTPUT_CPP [QUALITY]
//
// Every regular file below INPUT_DIR becomes one entry keyed "/" + its relative path, its bytes
// stored as one brotli stream (22-bit window), placed by a perfect hash. The SHA-256 source
// expressions of the ".js" files are written beside the map in ascending byte order.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/assets/perfect_hash.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWindowBits = 22;

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = std::move(buffer).str();
  return static_cast<bool>(in) || in.eof();
}

bool compress(const std::string& plain, int quality, std::string& out) {
  out.assign(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, kWindowBits, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

std::string script_hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) +
         "'";
}

// A C++ string literal of `bytes`, split over lines of adjacent literals.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr std::size_t kPerLine = 96;
  out << '"';
  std::size_t on_line = 0;
  for (unsigned char c : bytes) {
    if (on_line == kPerLine) {
      out << "\"\n    \"";
      on_line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
    }
    ++on_line;
  }
  out << '"';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: " << argv[0] << " INPUT_DIR OUTPUT_CPP [QUALITY]\n";
    return 2;
  }
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  const int quality = argc == 4 ? std::atoi(argv[3]) : BROTLI_MAX_QUALITY;
  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    std::cerr << "asset map: not a directory: " << input << "\n";
    return 1;
  }

  std::vector<std::pair<std::string, fs::path>> files;  // key, file
  for (auto it = fs::recursive_directory_iterator(input, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(it->path(), input).generic_string(), it->path());
  }
  if (ec) {
    std::cerr << "asset map: cannot list " << input << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::vector<std::string_view> keys;
  for (const auto& f : files) keys.push_back(f.first);
  auto phf = tavlo::app::build_perfect_hash(keys);
  if (!phf) {
    std::cerr << "asset map: no perfect hash for the keys\n";
    return 1;
  }

  const std::size_t n = files.size();
  std::vector<std::string> slot_key(n), slot_value(n);
  std::vector<std::string> hashes;
  std::size_t plain_total = 0, compressed_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::string plain, packed;
    if (!read_file(files[i].second, plain)) {
      std::cerr << "asset map: cannot read " << files[i].second << "\n";
      return 1;
    }
    if (!compress(plain, quality, packed)) {
      std::cerr << "asset map: cannot compress " << files[i].second << "\n";
      return 1;
    }
    if (files[i].first.ends_with(".js")) hashes.push_back(script_hash_source(plain));
    plain_total += plain.size();
    compressed_total += packed.size();
    slot_key[phf->slot_of_key[i]] = files[i].first;
    slot_value[phf->slot_of_key[i]] = std::move(packed);
  }
  std::sort(hashes.begin(), hashes.end());

  std::ostringstream out;
  out << "// Generated at build time from the web UI build folder; do not edit.\n"
      << "// " << n << " assets, " << plain_total << " bytes, " << compressed_total
      << " bytes compressed.\n\n"
      << "#include <array>\n#include <string_view>\n\n"
      << "#include \"app/assets/packaged_assets.h\"\n\n"
      << "namespace tavlo::app {\n\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
  out << "constexpr std::array<std::string_view, " << n << "> kKeys = {\n";
  for (const auto& k : slot_key) {
    out << "    ";
    write_literal(out, k);
    out << "sv,\n";
  }
  out << "};\n\nconstexpr std::array<std::string_view, " << n << "> kValues = {\n";
  for (const auto& v : slot_value) {
    out << "    ";
    write_literal(out, v);
    out << "sv,\n";
  }
  out << "};\n\nconstexpr std::array<Displacement, " << phf->displacements.size()
      << "> kDisplacements = {{\n";
  for (const auto& d : phf->displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  out << "}};\n\nconstexpr std::array<std::string_view, " << hashes.size()
      << "> kScriptHashes = {\n";
  for (const auto& h : hashes) {
    out << "    ";
    write_literal(out, h);
    out << "sv,\n";
  }
  out << "};\n\nconstexpr AssetTable kTable{kKeys, kValues, kDisplacements, " << phf->seed
      << "ull, kScriptHashes};\n\n}  // namespace\n\n"
      << "const AssetTable& packaged_asset_table() { return kTable; }\n\n"
      << "}  // namespace tavlo::app\n";

  const std::string text = std::move(out).str();
  fs::create_directories(output.parent_path(), ec);
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) {
    std::cerr << "asset map: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
