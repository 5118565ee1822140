#pragma once
// A recorded editing session as the benchmark data stores it (gzipped JSON: startContent,
// endContent and txns of patches [position, deleted count, inserted text], positions in Unicode
// characters), shared by the Vimo benchmarks.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/compression.h"
#include "base/file_read.h"

namespace bench {

struct Patch {
  std::size_t pos;
  std::size_t removed;
  std::string inserted;
};

struct Trace {
  std::string start;
  std::string end;
  std::vector<Patch> patches;
  // For each transaction, the index of the patch after its last one.
  std::vector<std::size_t> txn_ends;
};

inline Trace load_trace(const char* path) {
  auto gz = tavlo::read_file(path, tavlo::FileReadLimit{64 << 20, "benchmark data"});
  if (!gz) {
    std::fprintf(stderr, "%s\n", gz.error().message.c_str());
    std::exit(1);
  }
  auto json_text = tavlo::gzip_decompress(*gz, 512 << 20);
  if (!json_text) {
    std::fprintf(stderr, "%s: %s\n", path, json_text.error().message.c_str());
    std::exit(1);
  }
  const nlohmann::json doc = nlohmann::json::parse(*json_text);
  Trace trace{
      doc.value("startContent", std::string()), doc.at("endContent").get<std::string>(), {}, {}};
  for (const auto& txn : doc.at("txns")) {
    for (const auto& p : txn.at("patches")) {
      trace.patches.push_back(Patch{p.at(0).get<std::size_t>(), p.at(1).get<std::size_t>(),
                                    p.at(2).get<std::string>()});
    }
    trace.txn_ends.push_back(trace.patches.size());
  }
  return trace;
}

inline bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace bench
