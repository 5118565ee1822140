// The bytes Tavlo exports and stores, made reproducibly (base/reproducible_run.h), so that two
// builds can be compared byte for byte:
//
//   traces/   the beginnings of the recorded editing sessions replayed through a Vimo document
//             and its exports: full snapshot, all updates, the updates since the middle, the
//             shallow snapshot the note versions use, the state alone, the snapshot at the
//             middle, and the snapshot of the document loaded back from the first;
//   session/  a scripted session through the application's commands over a Garden made here:
//             the foreign note fixtures opened and saved by the editor, a note created, saved
//             three times, restored to its first version, changed outside while open (a clean
//             merge, then a conflict kept in a copy), trashed and restored, and remote
//             bundles applied (a new note, its edit, an edit that meets a local one, another
//             device's snapshot that becomes a pairing decision, finished in the editor); then
//             every file of the Garden and of the application-data directory, and each command's
//             answer. The temporary folder's path is written as "{run}".
//
//   tavlo_stored_bytes write DIR    writes every output under DIR (made; must not hold files)
//   tavlo_stored_bytes check GOLD   makes the outputs in memory and compares them with
//                                   GOLD/manifest.txt ("blake3 size path" a line) and, where
//                                   GOLD/files holds the file (the session's), byte for byte:
//                                   prints the differing files (the offset of the first
//                                   differing byte where it can) and exits 1
//   tavlo_stored_bytes bless GOLD   writes GOLD/manifest.txt and GOLD/files from this build
//
// `--data DIR` names the traces (default $TAVLO_BENCHDATA_DIR/crdt, else the benchmark data
// beside the checkout). Without them only the session is made and compared, and `check` exits
// 77 (skipped) when the session agrees. To compare two builds: `write` with each into a folder of
// its own, then scripts/compare_stored_bytes.sh A B (cmp on every file; --commit REV builds
// another commit beside this checkout and does it all).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_test_support.h"
#include "app/storage/sync/bundle_apply.h"
#include "app/storage/sync/sync_document.h"
#include "base/base64.h"
#include "base/hash.h"
#include "base/reproducible_run.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "support/files.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"
#include "trace_replay.h"
#include "vimo/doc/vimo_doc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavlo;
using records::json::Value;

// Output path -> bytes, sorted by path.
using Outputs = std::map<std::string, std::string>;

constexpr const char* kTraces[] = {"automerge-paper", "seph-blog1", "rustcode", "sveltecomponent"};
// Transactions replayed per trace: enough for every export form to hold several change blocks,
// few enough to run in seconds on a loaded machine.
constexpr std::size_t kTraceTxns = 10000;
// The session's clock: 2024-06-01T00:00:00Z, a minute later at every step.
constexpr std::int64_t kSessionStartMs = 1'717'200'000'000;
constexpr std::uint64_t kLocalPeer = 0x7a56'6c6f'0000'0001;   // every document of this device
constexpr std::uint64_t kRemotePeer = 0x7a56'6c6f'0000'0002;  // another device's documents
constexpr std::uint64_t kThirdPeer = 0x7a56'6c6f'0000'0003;   // a third device's
constexpr int kSkipped = 77;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tavlo_stored_bytes: %s\n", what.c_str());
  std::exit(1);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// ---- The traces ----

std::string trace_folder(const std::optional<std::string>& given) {
  if (given) return *given;
  const char* env = std::getenv("TAVLO_BENCHDATA_DIR");
  return std::string(env != nullptr && *env != '\0' ? env : TAVLO_BENCHDATA_DIR) + "/crdt";
}

std::string exported(vimo::VimoDoc& doc, const vimo::ExportMode& mode, const char* what) {
  auto bytes = vimo::vimo_export(doc, mode);
  if (!bytes) die(std::string("export ") + what + " failed");
  return as_text(*bytes);
}

// Answers false when a trace file is missing.
bool add_trace_outputs(const std::string& folder, Outputs& out) {
  namespace mode = vimo::export_mode;
  for (const char* name : kTraces) {
    if (!fs::exists(folder + "/" + name + ".json.gz")) return false;
  }
  for (const char* name : kTraces) {
    const std::string path = folder + "/" + name + ".json.gz";
    const bench::Trace trace = bench::load_trace(path.c_str());
    const std::size_t txns = std::min(kTraceTxns, trace.txn_ends.size());
    const std::size_t middle = txns / 2;

    vimo::VimoDoc doc = vimo::vimo_doc_new();
    doc.start_auto_commit();
    std::optional<vimo::TextHandler> text = doc.get_text("text");
    if (!text) die("no root text");
    if (auto failed = bench::replay_trace(doc, *text, trace, middle)) die(*failed);
    const vimo::VersionVector middle_vv = doc.oplog_vv();
    const vimo::Frontiers middle_frontiers = doc.oplog_frontiers();
    if (auto failed = bench::replay_trace(doc, *text, trace, txns, 0, middle)) die(*failed);

    const std::string prefix = std::string("traces/") + name + ".";
    out[prefix + "txt"] = vimo::vimo_text_to_string(*text);
    const std::string snapshot = exported(doc, mode::Snapshot{}, "snapshot");
    out[prefix + "snapshot"] = snapshot;
    out[prefix + "updates"] = exported(doc, mode::Updates{vimo::VersionVector()}, "updates");
    out[prefix + "updates-since-middle"] = exported(doc, mode::Updates{middle_vv}, "updates");
    out[prefix + "shallow"] =
        exported(doc, mode::ShallowSnapshot{doc.oplog_frontiers()}, "shallow snapshot");
    out[prefix + "state"] = exported(doc, mode::StateOnly{}, "state");
    out[prefix + "snapshot-at-middle"] =
        exported(doc, mode::SnapshotAt{middle_frontiers}, "snapshot at");
    const auto* data = reinterpret_cast<const std::uint8_t*>(snapshot.data());
    auto loaded = vimo::vimo_from_snapshot(std::span(data, snapshot.size()));
    if (!loaded) die(std::string(name) + ": the snapshot does not load");
    out[prefix + "snapshot-reloaded"] = exported(*loaded, mode::Snapshot{}, "snapshot");
  }
  return true;
}

// ---- The session ----

// The answer's JSON text of a command that must succeed; a refusal ends the program.
std::string ok(tavlo::testing::AppCommands& commands, const std::string& command,
               const std::string& json_args) {
  tavlo::testing::Outcome outcome = commands.call(command, json_args);
  if (!outcome.answer) die(command + " refused: " + outcome.answer.error());
  return *outcome.answer;
}

Value parsed(const std::string& text) {
  auto value = records::json::parse(text);
  if (!value) die("an answer is not JSON: " + text);
  return std::move(*value);
}

std::string string_at(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) die("an answer has no text \"" + std::string(key) + "\"");
  return v->as_string();
}

// `object` without its member `key`.
Value without(const Value& object, std::string_view key) {
  std::vector<records::json::Member> kept;
  for (const records::json::Member& member : object.as_object()) {
    if (member.first != key) kept.push_back(member);
  }
  return Value(records::json::Object::from_sorted(std::move(kept)));
}

std::string id_request(std::string_view id) {
  return R"({"request":{"id":")" + std::string(id) + "\"}}";
}

// A save_editing_note request: `opened` (as open_editing_note or the last save answered it)
// with `content`, its base and signature, an editor history whose document is `content`, and the
// revision restored when `restore_from` is given.
std::string save_request(Value opened, const std::string& content,
                         const std::optional<std::string>& restore_from = std::nullopt) {
  const std::string base = string_at(opened, "baseMarkdown");
  const Value* version = opened.find("fileVersion");
  const std::string signature = version ? string_at(*version, "signature") : "";
  opened.as_object().find("content")->as_string() = content;
  records::json::JsonWriter w;
  w.begin_object();
  w.key("request");
  w.begin_object();
  w.key("document");
  w.value(opened);
  w.key("baseMarkdown");
  w.value(base);
  w.key("expected");
  w.begin_object();
  w.key("signature");
  w.value(signature);
  w.end_object();
  w.key("editingHistory");
  w.begin_object();
  w.key("codec");
  w.value("codemirror-history-v1");
  w.key("state");
  w.begin_object();
  w.key("doc");
  w.value(content);
  w.end_object();
  w.end_object();
  if (restore_from) {
    w.key("restoreFrom");
    w.value(*restore_from);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

// Another device's sync document of one note.
class RemoteDocument {
 public:
  explicit RemoteDocument(std::uint64_t peer) {
    doc_.start_auto_commit();
    if (!doc_.set_peer_id(peer)) die("set_peer_id");
  }
  // The updates of an edit to `markdown`, as a bundle change.
  domain::DocumentChange edit(const std::string& path, std::string_view markdown) {
    const vimo::VersionVector before = doc_.oplog_vv();
    write(markdown);
    return change(path, domain::ChangeEncoding::delta,
                  exported(doc_, vimo::export_mode::Updates{before}, "remote"));
  }
  // The whole document after an edit to `markdown`, as a snapshot change.
  domain::DocumentChange snapshot(const std::string& path, std::string_view markdown) {
    write(markdown);
    return change(path, domain::ChangeEncoding::snapshot,
                  exported(doc_, vimo::export_mode::Snapshot{}, "remote"));
  }

 private:
  void write(std::string_view markdown) {
    if (!app::write_sync_markdown(doc_, markdown) ||
        !app::write_sync_presence(doc_, domain::SyncPresenceState::present)) {
      die("remote edit");
    }
    doc_.commit();
  }
  static domain::DocumentChange change(const std::string& path, domain::ChangeEncoding encoding,
                                       const std::string& bytes) {
    return domain::DocumentChange{path, encoding, domain::PresenceEncoding::register_entry,
                                  base64url_encode(bytes)};
  }

  vimo::VimoDoc doc_ = vimo::vimo_doc_new();
};

struct Session {
  const tavlo::testing::TempGarden& garden;
  tavlo::testing::AppCommands commands;
  Outputs& out;
  int step = 0;

  Session(const tavlo::testing::TempGarden& made, Outputs& outputs)
      : garden(made), commands(made.app()), out(outputs) {}

  // Moves the clock to this step's minute.
  void tick() {
    ++step;
    set_reproducible_run(ReproducibleRun{kSessionStartMs + step * 60'000, kLocalPeer});
  }
  std::string call(const std::string& command, const std::string& args) {
    tick();
    std::string answer = ok(commands, command, args);
    char name[96];
    std::snprintf(name, sizeof name, "session/answers/%02d-%s.json", step, command.c_str());
    out[name] = answer;
    return answer;
  }
  Value save(const Value& opened, const std::string& content,
             const std::optional<std::string>& restore_from = std::nullopt) {
    return parsed(call("save_editing_note", save_request(opened, content, restore_from)));
  }
  void apply(std::vector<domain::DocumentChange> changes) {
    tick();
    domain::PlainBundle bundle;
    bundle.device_id = std::string(43, 'R');
    bundle.created_at = kSessionStartMs + step * 60'000;
    bundle.changes = std::move(changes);
    app::RemoteApplyContext context;
    context.report_presence = [] {};
    auto applied = app::apply_opened_bundle(garden.app(), garden.root(), bundle, context);
    if (!applied) die("a bundle does not apply: " + applied.error().message);
    char name[64];
    std::snprintf(name, sizeof name, "session/answers/%02d-applied.txt", step);
    out[name] = std::to_string(*applied);
  }
};

std::string fixture(std::string_view name) {
  return tavlo::testing::fixture_text("notes/foreign/" + std::string(name));
}

void run_session(Session& s) {
  s.garden.put("notes/field-notes.md", fixture("field-notes.md"));
  s.garden.put("notes/trip-log.md", fixture("trip-log.md"));
  s.garden.put("daily/2024-05-01.md", fixture("2024-05-01.md"));

  // Notes written elsewhere, opened and saved by the editor: their front matter and line ends
  // are kept as found.
  for (const char* id : {"field-notes", "trip-log", "2024-05-01"}) {
    Value opened = parsed(s.call("open_editing_note", id_request(id)));
    const std::string content = string_at(opened, "content");
    Value saved = s.save(opened, content + "Added in Tavlo.\n");
    s.save(saved, content + "Added in Tavlo, then changed.\n");
  }

  // A note made here: created, saved three times, its first version restored.
  s.call("save_note",
         R"({"request":{"document":{"id":"plan","kind":"note","title":"Plan","date":null,)"
         R"("content":"First line\n","updatedAt":"2024-01-01T00:00:00Z"}}})");
  Value opened = parsed(s.call("open_editing_note", id_request("plan")));
  Value saved = s.save(opened, "First line\nSecond line\n");
  saved = s.save(saved, "First line\nSecond line\nThird line\n");
  saved = s.save(saved, "First line, changed\nSecond line\nThird line\n");
  const Value versions = parsed(s.call("list_note_versions", id_request("plan")));
  const Value* list = versions.find("versions");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) die("no versions");
  const std::string oldest = string_at(list->as_array().back(), "revision");
  saved = s.save(saved, string_at(list->as_array().back(), "content"), oldest);
  s.call("list_note_versions", id_request("plan"));

  // Changed by another program while open: merged cleanly where the two changed different lines,
  // kept beside it in a pending-decision copy where they changed the same one.
  s.garden.put("notes/plan.md", s.garden.get("notes/plan.md") + "Added outside.\n");
  saved = s.save(saved, "Typed in the editor\nFirst line\n");
  const std::string merged = s.garden.get("notes/plan.md");
  const std::size_t first = merged.find("Typed in the editor\n");
  if (first == std::string::npos) die("the outside edit was not merged");
  s.garden.put("notes/plan.md", std::string(merged).replace(first, 5, "Edited"));
  s.save(saved, "Retyped in the editor\nFirst line\nAdded outside.\n");

  // Into the Trash and back.
  const Value entry = parsed(s.call("trash_note", id_request("trip-log")));
  s.call("list_trash", "{}");
  s.call("restore_note", id_request(string_at(entry, "id")));

  // Another device's note: new, edited there, then edited on both sides.
  RemoteDocument remote(kRemotePeer);
  const std::string remote_md =
      "---\nid: remote\nkind: note\ntitle: Remote\nupdated_at: 2024-05-02T00:00:00Z\n---\n\n";
  s.apply({remote.edit("notes/remote.md", remote_md + "From the other device.\n")});
  s.apply({remote.edit("notes/remote.md", remote_md + "From the other device, edited.\n")});
  Value here = parsed(s.call("open_editing_note", id_request("remote")));
  s.save(here, string_at(here, "content") + "Written here.\n");
  s.apply({remote.edit("notes/remote.md",
                       remote_md + "Edited there again.\nFrom the other device, edited.\n")});
  // A third device's snapshot of that note, with no history in common: a pairing decision.
  RemoteDocument third(kThirdPeer);
  s.apply({third.snapshot("notes/remote.md", remote_md + "Written on a third device.\n")});
  // The review finished in the editor: the merge's baseline saved, the decision gone.
  const Value pending = parsed(s.call("open_editing_note", id_request("remote")));
  const Value* merge = pending.find("tavlo");
  merge = merge ? merge->find("pending_decision") : nullptr;
  merge = merge ? merge->find("pairing_merge") : nullptr;
  const Value* baseline = merge ? merge->find("baseline") : nullptr;
  if (baseline == nullptr) die("the remote note holds no pairing decision");
  s.save(without(pending, "tavlo"), string_at(*baseline, "content"));

  s.call("list_notes", "{}");
  for (const char* id : {"plan", "remote", "trip-log", "field-notes"}) {
    s.call("open_editing_note", id_request(id));
  }
  // One note stays in the Trash, so that its entry is among the stored files.
  s.call("trash_note", id_request("field-notes"));
  s.call("list_trash", "{}");
}

void add_session_outputs(Outputs& out) {
  tavlo::testing::TempGarden garden("tavlo-stored-bytes");
  {
    Session session(garden, out);
    run_session(session);
  }
  set_reproducible_run(std::nullopt);
  for (const auto& [label, root] : {std::pair{"garden", garden.dir()}, {"app", garden.app()}}) {
    for (auto& [relative, bytes] : tavlo::testing::snapshot_tree(root)) {
      out["session/" + std::string(label) + "/" + relative] = std::move(bytes);
    }
  }
  // The run's folder is not the same twice.
  const std::string run = garden.base().string();
  for (auto& [path, bytes] : out) {
    if (!path.starts_with("session/")) continue;
    for (std::size_t at = bytes.find(run); at != std::string::npos; at = bytes.find(run, at)) {
      bytes.replace(at, run.size(), "{run}");
    }
  }
}

// ---- Writing and comparing ----

struct Made {
  Outputs outputs;
  bool traces = false;  // the traces were found
};

Made make_outputs(const std::optional<std::string>& data) {
  Made made;
  set_reproducible_run(ReproducibleRun{kSessionStartMs, kLocalPeer});
  made.traces = add_trace_outputs(trace_folder(data), made.outputs);
  if (!made.traces) {
    std::fprintf(stderr, "tavlo_stored_bytes: no traces in %s; the session alone\n",
                 trace_folder(data).c_str());
  }
  add_session_outputs(made.outputs);
  return made;
}

void write_tree(const fs::path& dir, const Outputs& outputs) {
  for (const auto& [path, bytes] : outputs) tavlo::testing::put_file(dir / path, bytes);
}

std::string manifest_of(const Outputs& outputs) {
  std::string text;
  for (const auto& [path, bytes] : outputs) {
    text += blake3_hex(bytes) + " " + std::to_string(bytes.size()) + " " + path + "\n";
  }
  return text;
}

struct Entry {
  std::string digest;
  std::size_t size = 0;
};

std::map<std::string, Entry> read_manifest(const fs::path& file) {
  std::map<std::string, Entry> out;
  std::istringstream lines(tavlo::testing::get_file(file));
  std::string digest, path;
  std::size_t size = 0;
  while (lines >> digest >> size >> path) out[path] = Entry{digest, size};
  return out;
}

// 0: the same; 1: a difference (printed).
int compare(const fs::path& gold, const Made& made) {
  const std::map<std::string, Entry> expected = read_manifest(gold / "manifest.txt");
  if (expected.empty()) die("no manifest in " + gold.string());
  int differences = 0;
  const auto report = [&](const std::string& line) {
    if (++differences <= 10) std::fprintf(stderr, "%s\n", line.c_str());
  };
  for (const auto& [path, entry] : expected) {
    if (!made.traces && path.starts_with("traces/")) continue;
    const auto found = made.outputs.find(path);
    if (found == made.outputs.end()) {
      report("missing: " + path);
      continue;
    }
    const std::string& bytes = found->second;
    if (blake3_hex(bytes) == entry.digest && bytes.size() == entry.size) continue;
    std::string line = "differs: " + path + " (" + std::to_string(entry.size) +
                       " bytes expected, " + std::to_string(bytes.size()) + " made)";
    if (fs::exists(gold / "files" / path)) {
      const std::string want = tavlo::testing::get_file(gold / "files" / path);
      std::size_t at = 0;
      while (at < want.size() && at < bytes.size() && want[at] == bytes[at]) ++at;
      line += ", from byte " + std::to_string(at + 1) + " on (counted from 1, as cmp does)";
    } else {
      line += "; write both builds' outputs and cmp them";
    }
    report(line);
  }
  for (const auto& [path, bytes] : made.outputs) {
    if (!expected.contains(path)) report("not expected: " + path);
  }
  if (differences > 10) {
    std::fprintf(stderr, "... %d differences in all\n", differences);
  }
  return differences == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: tavlo_stored_bytes write DIR | check GOLD | bless GOLD [--data DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string verb = argv[1];
  const fs::path target = argv[2];
  std::optional<std::string> data;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) != "--data") return usage();
    data = argv[i + 1];
  }
  try {
    if (verb == "write") {
      if (fs::exists(target) && !fs::is_empty(target)) die(target.string() + " holds files");
      const Made made = make_outputs(data);
      write_tree(target, made.outputs);
      std::printf("%zu files in %s\n", made.outputs.size(), target.c_str());
      return 0;
    }
    if (verb == "bless") {
      const Made made = make_outputs(data);
      if (!made.traces) die("bless needs the traces");
      fs::remove_all(target / "files");
      Outputs whole;
      for (const auto& [path, bytes] : made.outputs) {
        // The session's files are small and kept whole, so a difference is shown at its byte;
        // the traces' exports (three quarters of a megabyte) by digest and size.
        if (path.starts_with("session/")) whole[path] = bytes;
      }
      write_tree(target / "files", whole);
      tavlo::testing::put_file(target / "manifest.txt", manifest_of(made.outputs));
      std::printf("%zu files, %zu kept whole, in %s\n", made.outputs.size(), whole.size(),
                  target.c_str());
      return 0;
    }
    if (verb == "check") {
      const Made made = make_outputs(data);
      const int result = compare(target, made);
      if (result != 0) {
        std::fprintf(stderr,
                     "The stored bytes differ from %s. If the change is meant, run "
                     "tavlo_stored_bytes bless on it and commit the golden folder.\n",
                     target.c_str());
        return result;
      }
      std::printf("%zu files agree with %s\n", made.outputs.size(), target.c_str());
      return made.traces ? 0 : kSkipped;
    }
  } catch (const std::exception& e) {
    die(e.what());
  }
  return usage();
}
