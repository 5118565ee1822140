#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace tavlo {

void fill_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only on kernels without getrandom: fall back to the library's device.
      std::random_device device;
      for (; done < out.size(); ++done) out[done] = static_cast<std::uint8_t>(device());
    }
  }
}

std::string random_alphanumeric(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  // Rejection sampling keeps the draw uniform: 248 is the largest multiple of 62 below 256.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string out;
  out.reserve(length);
  std::uint8_t buffer[32];
  while (out.size() < length) {
    fill_random_bytes(buffer);
    for (std::uint8_t b : buffer) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kSize]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace tavlo
