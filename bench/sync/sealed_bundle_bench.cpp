// Seal plus open of one plain bundle at the plain-size limit (360 KiB of MessagePack), against
// the floor of the same work done directly on the same bytes: zlib at level 1 into a gzip member
// (gzip_for_sealing is that one deflate call), libsodium's XChaCha20-Poly1305 and BLAKE3 of the
// sealed bytes, then the way back (BLAKE3, decryption, zlib's inflate through the bounded
// gzip_decompress that opening uses too). What sealing adds on top is the plain-bundle check,
// MessagePack both ways, base64url both ways and the envelope's JSON. Rounds alternate between the
// two; the medians and their ratio are printed (target: at most 1.3x).
//
//   build/bin/bench_sync_sealed_bundle [rounds]

#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/storage/sync/sealed_bundle.h"
#include "base/base64.h"
#include "base/compression.h"
#include "base/hash.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavlo::app::BootstrapFields;
using tavlo::records::BundleKind;

// Note-like text: words, Markdown marks and line breaks from a fixed generator.
std::string note_text(std::mt19937& random, std::size_t bytes) {
  static const char* const kWords[] = {"garden ", "note ",  "the ",    "sync ",  "## ",
                                       "- [ ] ",  "relay ", "daily\n", "idea. ", "[[link]] ",
                                       "#tag ",   "and ",   "with ",   "when\n", "**bold** "};
  std::string text;
  while (text.size() < bytes) text += kWords[random() % std::size(kWords)];
  text.resize(bytes);
  return text;
}

// A plain bundle of as many 6 KiB changes as fit under the limit; each change's Vimo bytes are
// an update header followed by inserted text.
tavlo::domain::PlainBundle full_bundle() {
  std::mt19937 random(20240611);
  tavlo::domain::PlainBundle plain;
  plain.device_id = std::string(43, 'D');
  plain.created_at = 1'700'000'000'000;
  for (int i = 0;; ++i) {
    std::string update(24, '\0');
    for (char& c : update) c = static_cast<char>(random());
    update += note_text(random, 6 * 1024);
    plain.changes.push_back(
        {"notes/note-" + std::to_string(i) + ".md", tavlo::domain::ChangeEncoding::delta,
         tavlo::domain::PresenceEncoding::register_entry, tavlo::base64url_encode(update)});
    if (tavlo::records::plain_bundle_to_msgpack(plain).size() >
        tavlo::records::kMaxPlainBundleBytes) {
      plain.changes.pop_back();
      return plain;
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  // Both sides allocate buffers of a few hundred kilobytes per round. Kept on the heap, so that
  // neither pays fresh-page faults that depend on which side ran first (glibc's mmap threshold
  // moves with the sizes freed).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (sodium_init() < 0) return 1;
  tavlo::records::SyncConfig config;
  config.relay_url = "https://relay.test";
  config.garden_id = std::string(43, 'A');
  config.capability = std::string(43, 'B');
  std::string key(32, '\0');
  randombytes_buf(key.data(), key.size());
  config.garden_key = tavlo::base64url_encode(key);
  config.device_id = std::string(43, 'D');

  const tavlo::domain::PlainBundle plain = full_bundle();
  const auto msgpack_bytes = tavlo::records::plain_bundle_to_msgpack(plain);
  const std::string msgpack(msgpack_bytes.begin(), msgpack_bytes.end());

  auto ours = [&] {
    auto sealed =
        tavlo::app::seal_relay_bundle(config, BundleKind::delta, BootstrapFields{}, plain);
    auto opened = tavlo::app::open_relay_bundle(config, *sealed);
    if (!opened || opened->changes.size() != plain.changes.size()) std::abort();
  };
  const std::string ad =
      "1|" + config.garden_id + "|0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b|Delta|-|-|-|-";
  auto direct = [&] {
    const std::string gzip = tavlo::app::gzip_for_sealing(msgpack);
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(nonce, sizeof nonce);
    std::string sealed(gzip.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), &sealed_size,
        reinterpret_cast<const unsigned char*>(gzip.data()), gzip.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce,
        reinterpret_cast<const unsigned char*>(key.data()));
    const auto checksum = tavlo::blake3(sealed);
    if (tavlo::blake3(sealed) != checksum) std::abort();
    std::string back(gzip.size(), '\0');
    unsigned long long back_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(back.data()), &back_size, nullptr,
            reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce,
            reinterpret_cast<const unsigned char*>(key.data())) != 0) {
      std::abort();
    }
    auto inflated = tavlo::gzip_decompress(back, tavlo::records::kMaxPlainBundleBytes);
    if (!inflated || inflated->size() != msgpack.size()) std::abort();
  };

  std::vector<double> ours_s, direct_s;
  for (int i = 0; i < rounds + 3; ++i) {
    auto start = Clock::now();
    ours();
    const double a = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    direct();
    const double b = std::chrono::duration<double>(Clock::now() - start).count();
    if (i >= 3) {  // the first rounds warm caches and the allocator
      ours_s.push_back(a);
      direct_s.push_back(b);
    }
  }
  const double o = median(ours_s), d = median(direct_s);
  std::printf("plain bundle: %zu changes, %zu MessagePack bytes, %zu gzip bytes\n",
              plain.changes.size(), msgpack.size(), tavlo::app::gzip_for_sealing(msgpack).size());
  std::printf("seal+open   ours %8.3f ms   direct %8.3f ms   ratio %.2fx (target <= 1.30x)\n",
              o * 1e3, d * 1e3, o / d);
  return 0;
}
