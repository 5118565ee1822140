#pragma once
// The seed of a seeded test: TAVLO_TEST_SEED when it is set (to repeat a run), else a fresh one.
// It is printed with the test's name for it, so that any run, a failing one above all, can be
// repeated.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace tavlo::testing {

inline std::uint32_t test_seed(const std::string& what) {
  const char* given = std::getenv("TAVLO_TEST_SEED");
  const std::uint32_t seed = given != nullptr
                                 ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10))
                                 : std::random_device{}();
  std::printf("%s: TAVLO_TEST_SEED=%u\n", what.c_str(), seed);
  return seed;
}

}  // namespace tavlo::testing
