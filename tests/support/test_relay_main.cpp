// tavlo-test-relay: the test relay as a program, for trying the sync commands by hand or from
// scripts. Prints its port on the first line of standard output, serves on 127.0.0.1 and exits
// by itself once no request has come for 60 seconds. Without --create-token it accepts
// kDefaultCreateToken, a token the application's rule for creation tokens lets through
// (32 to 256 characters of letters, digits, "-" and "_"), so it can be pasted into Settings.
//
//   tavlo-test-relay [--page-size N] [--create-token TEXT]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_relay.h"

namespace {

constexpr auto kIdleExit = std::chrono::seconds(60);
constexpr const char* kDefaultCreateToken = "tavlo-test-relay-creation-token-0001";

int usage() {
  std::cerr << "usage: tavlo-test-relay [--page-size N] [--create-token TEXT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::testing::TestRelay::Options options;
  options.create_token = kDefaultCreateToken;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--page-size") {
      options.page_size = std::strtoull(argv[++i], nullptr, 10);
      if (options.page_size == 0) return usage();
    } else if (arg == "--create-token") {
      options.create_token = argv[++i];
    } else {
      return usage();
    }
  }
  tavlo::testing::TestRelay relay(options);
  std::cout << relay.port() << std::endl;
  while (std::chrono::steady_clock::now() - relay.last_request() < kIdleExit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
