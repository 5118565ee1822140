// Joining a sync Garden of 1,000 notes of 2 KiB against its floor: writing the same 1,000 note
// files with write_file_durably. The Garden is created once at the loopback test relay (notes
// scanned into replicas, one bootstrap); every round joins it from a new empty device with the
// choice "merge", so a round pays the pull, the opening of every part, applying each note
// (replicas, note file, its version) and the closing exchange. Rounds alternate between the two;
// the medians and their ratio are printed (target: at most 8x).
//
//   build/bin/bench_sync_join [rounds] [notes]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "app/storage/sync/bundle_packing.h"
#include "app/storage/sync/local_scan.h"
#include "app/storage/sync/relay_client.h"
#include "app/storage/sync/sync_join.h"
#include "app/storage/sync/sync_state.h"
#include "base/durable_write.h"
#include "bench_notes.h"
#include "records/sync/pairing_code.h"
#include "records/sync/sync_config.h"
#include "support/test_relay.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavlo::app::GardenLocation;
using tavlo::app::GardenRoot;

constexpr const char* kGardenId = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";

// An empty Garden folder with its marker.
GardenRoot make_garden(const fs::path& dir) {
  tavlo::bench::put(dir / ".tavlo/garden.yaml", std::string("version: 1\nid: ") + kGardenId + "\n");
  return GardenRoot(GardenLocation::filesystem(dir), kGardenId);
}

[[noreturn]] void fail(const char* step, const std::string& message) {
  std::fprintf(stderr, "%s failed: %s\n", step, message.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int notes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

  std::string pattern = (fs::temp_directory_path() / "tavlo-bench-join-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;

  // The creating device.
  tavlo::testing::TestRelay relay;
  tavlo::records::SyncConfig config;
  config.relay_url = relay.url();
  config.garden_id = tavlo::app::generate_sync_token();
  config.capability = tavlo::app::generate_sync_token();
  config.garden_key = tavlo::app::generate_sync_token();
  config.device_id = tavlo::app::generate_sync_token();
  const GardenRoot creator = make_garden(root / "creator/garden");
  std::mt19937 random(20241217);
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  for (int i = 0; i < notes; ++i) {
    files.emplace_back("note-" + std::to_string(i) + ".md",
                       tavlo::bench::note_text(random, i, 2048));
    tavlo::bench::put(root / "creator/garden/notes" / files.back().first, files.back().second);
  }
  if (auto made = tavlo::app::create_relay_garden(config.relay_url, config.garden_id,
                                                  config.capability, "test-create-token");
      !made) {
    fail("registering", made.error().message);
  }
  if (auto scanned = tavlo::app::scan_synced_notes(root / "creator/app", creator, {}); !scanned) {
    fail("scanning", scanned.error().message);
  }
  if (auto built = tavlo::app::build_bootstrap_bundles(root / "creator/app", config, 0); !built) {
    fail("bootstrapping", built.error().message);
  }
  const std::string code = *tavlo::records::encode_pairing_code(pairing_fields(config));
  const std::size_t parts = relay.stored(config.garden_id).size();

  std::vector<double> join_s, write_s;
  for (int round = 0; round < rounds; ++round) {
    const fs::path device = root / ("join-" + std::to_string(round));
    const GardenRoot garden = make_garden(device / "garden");
    fs::create_directories(device / "app");
    auto start = Clock::now();
    auto joined =
        tavlo::app::run_sync_join(device / "app", garden, code, tavlo::records::JoinChoice::merge);
    const double a = seconds_since(start);
    if (!joined) fail("joining", joined.error().message);
    if (joined->changed_documents != static_cast<std::uint64_t>(notes)) {
      fail("joining", "changed " + std::to_string(joined->changed_documents) + " documents");
    }

    const fs::path floor = root / ("floor-" + std::to_string(round)) / "notes";
    fs::create_directories(floor);
    start = Clock::now();
    for (const auto& [name, text] : files) {
      if (auto written = tavlo::write_file_durably(floor / name, text); !written) {
        fail("writing", written.error().message);
      }
    }
    const double b = seconds_since(start);
    join_s.push_back(a);
    write_s.push_back(b);
    std::error_code ec;
    fs::remove_all(device, ec);
    fs::remove_all(floor.parent_path(), ec);
  }
  const double j = tavlo::bench::median(join_s), w = tavlo::bench::median(write_s);
  std::printf("%d notes of 2048 bytes in a bootstrap of %zu parts, %d rounds\n", notes, parts,
              rounds);
  std::printf("join %9.1f ms   write_file_durably x %d %9.1f ms   ratio %.2fx (target <= 8x)\n",
              j * 1e3, notes, w * 1e3, j / w);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
