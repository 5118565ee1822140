// The model cache: downloads from a hub on loopback (every connection dialled to a local server
// through the NetSeam), the SHA-256 record and its check at every load, and the errors.

#include "app/indexing/embedding/model_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "records/json/text_reader.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "tiny_model.h"

namespace tavlo::app::embedding {
namespace {
namespace fs = std::filesystem;

// A hub on 127.0.0.1 serving the tiny model's files under any host; paths map to answers.
class Hub {
 public:
  Hub()
      : server_([this](const std::string& head) {
          // Counted before the lookup, so redirects and 404 answers are part of requests() as
          // well.
          ++requests_;
          // Takes the path out of the request line: in "GET /m/model.onnx HTTP/1.1" it starts at 4
          // and runs to the next space. The host is ignored, which lets a redirect to another host
          // arrive here too.
          const std::size_t start = head.find(' ') + 1;
          const std::string path = head.substr(start, head.find(' ', start) - start);
          // Tests replace answers while the server is running, so the map is read and written
          // under the mutex.
          std::lock_guard lock(mutex_);
          if (const auto it = answers_.find(path); it != answers_.end()) return it->second;
          return testing::http_answer(404, {}, "not found");
        }) {
    serve_file("/m/model.onnx", testing::read_tiny_file("model.onnx"));
    serve_file("/m/tokenizer.json", testing::read_tiny_file("tokenizer.json"));
  }
  void serve_file(const std::string& path, const std::string& body) {
    answer(path, testing::http_answer(200, {"Content-Type: application/octet-stream"}, body));
  }
  // Takes the raw response, head included, so a test can send a broken one. A second call for the
  // same path replaces the first answer.
  void answer(const std::string& path, std::string raw) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(raw);
  }
  int requests() const { return requests_; }
  ModelDownload download() {
    ModelDownload d;
    d.seam = server_.seam([](std::string_view) { return std::vector<std::string>{"203.0.113.9"}; });
    d.timeout = std::chrono::seconds(20);
    return d;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::atomic<int> requests_ = 0;
  // Declared last, so it is built after the mutex, the map and the counter its callback uses, and
  // destroyed before them.
  testing::LoopbackHttp server_;
};

// Addresses are literal (documentation range), so nothing is resolved; the seam dials loopback.
EmbeddingModelEntry tiny_entry(const std::string& model_path = "/m/model.onnx") {
  // Only the model's path can be chosen. It is the first file in the list, so a test can make the
  // first download fail while the tokenizer stays available.
  EmbeddingModelEntry e;
  e.folder = "tiny";
  e.model_file = "model.onnx";
  e.tokenizer_file = "tokenizer.json";
  e.files = {{"model.onnx", "http://203.0.113.9" + model_path},
             {"tokenizer.json", "http://203.0.113.9/m/tokenizer.json"}};
  e.dimension = 384;
  e.max_tokens = 512;
  return e;
}

// Gives name to digest. A record that is missing, does not parse or is not an object gives an
// empty map, so an empty result means that there is no usable record, whatever the cause.
std::map<std::string, std::string> recorded(const fs::path& folder) {
  std::map<std::string, std::string> out;
  auto text = read_file(folder / "sha256.json", {1 << 20, "test"});
  if (!text) return out;
  const auto parsed = records::json::parse(*text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [name, digest] : parsed->as_object()) out[name] = digest.as_string();
  return out;
}

// Hidden names are listed too, so a leftover temporary shows up. The iterator throws if the folder
// does not exist, so a test that expects an empty list also checks that the folder was made.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModelFiles, DownloadsRecordsAndVerifies) {
  testing::TempDir dir;
  Hub hub;
  // The model file is reached through a redirect, as hubs answer.
  hub.answer("/m/model.onnx", testing::http_answer(302, {"Location: /cdn/model.onnx"}));
  hub.serve_file("/cdn/model.onnx", testing::read_tiny_file("model.onnx"));
  const fs::path models = dir / "models";
  auto model = load_model_files(models, tiny_entry(), hub.download());
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_TRUE(model->embed_text("hello world"));
  const fs::path folder = models / "tiny";
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"model.onnx", "sha256.json", "tokenizer.json"}));
  // The digests are of the file contents, and the redirected file is recorded under its local
  // name, not under the /cdn path it came from.
  EXPECT_EQ(recorded(folder),
            (std::map<std::string, std::string>{
                {"model.onnx", sha256_hex(testing::read_tiny_file("model.onnx"))},
                {"tokenizer.json", sha256_hex(testing::read_tiny_file("tokenizer.json"))}}));
  // One request for the redirect, one for its target and one for the tokenizer.
  EXPECT_EQ(hub.requests(), 3);

  // The next load downloads nothing; a file changed since is refused, never fetched again.
  ASSERT_TRUE(load_model_files(models, tiny_entry(), hub.download()));
  EXPECT_EQ(hub.requests(), 3);
  std::string changed = testing::read_tiny_file("tokenizer.json");
  // A single added byte is enough to change the digest.
  changed.insert(changed.size() - 2, " ");
  ASSERT_TRUE(write_file_durably(folder / "tokenizer.json", changed));
  auto refused = load_model_files(models, tiny_entry(), hub.download());
  ASSERT_FALSE(refused);
  // A mismatch is invalid_input, not the unavailable of a failed download: the file is there but
  // is not the one recorded.
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(refused.error().message,
            "Model file does not match the SHA-256 recorded when it was downloaded: " +
                (folder / "tokenizer.json").string());
  EXPECT_EQ(hub.requests(), 3);
}

TEST(ModelFiles, ACutDownloadLeavesNothingAndTheNextCallRetries) {
  testing::TempDir dir;
  Hub hub;
  const std::string body = testing::read_tiny_file("model.onnx");
  // The head promises the whole file; the connection closes halfway through the body.
  hub.answer("/m/model.onnx", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" +
                                  body.substr(0, body.size() / 2));
  const fs::path models = dir / "models";
  auto cut = load_model_files(models, tiny_entry(), hub.download());
  ASSERT_FALSE(cut);
  // The body is shorter than its Content-Length, so a 200 answer alone does not make the download
  // a success.
  EXPECT_EQ(cut.error().kind, ErrorKind::unavailable);
  EXPECT_NE(cut.error().message.find("could not download model.onnx"), std::string::npos)
      << cut.error().message;
  // The message names the folder, so that a user can put the files there by hand.
  EXPECT_NE(cut.error().message.find((models / "tiny").string()), std::string::npos);
  EXPECT_TRUE(names_in(models / "tiny").empty());  // no partial file, no temporary

  // The same hub now answers in full. The retry needs no cleaning up in between, because the cut
  // download left nothing behind.
  hub.serve_file("/m/model.onnx", body);
  auto retried = load_model_files(models, tiny_entry(), hub.download());
  ASSERT_TRUE(retried) << retried.error().message;
  // Both files are in the record, the retried model and the tokenizer.
  EXPECT_EQ(recorded(models / "tiny").size(), 2u);
}

// The cases share one form of message, in which only the reason in brackets changes. It names
// every file the entry needs, not just the one that failed.
TEST(ModelFiles, FailedDownloadsAnswerWhereTheFilesBelong) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void(Hub&)> setup;
    const char* reason;
  } cases[] = {
      {"redirect loop", "/loop/a",
       [](Hub& hub) {
         // The two paths point at each other, one by a relative 302 and one by an absolute 301 to
         // another address, so both forms and both codes are followed and counted.
         hub.answer("/loop/a", testing::http_answer(302, {"Location: /loop/b"}));
         hub.answer("/loop/b", testing::http_answer(301, {"Location: http://203.0.113.10/loop/a"}));
       },
       "Too many redirects (more than 5)"},
      {"not found", "/missing", [](Hub&) {}, "HTTP 404 for model.onnx"},
  };
  // Each case gets its own folder and hub, so no file or answer is carried over from the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    Hub hub;
    c.setup(hub);
    auto model = load_model_files(dir / "models", tiny_entry(c.path), hub.download());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind, ErrorKind::unavailable);
    const std::string folder = (dir / "models" / "tiny").string();
    EXPECT_EQ(model.error().message,
              "The embedding model is unavailable (could not download model.onnx: " +
                  std::string(c.reason) + "); it needs model.onnx, tokenizer.json in " + folder);
    // The folder is made before the download and stays, empty, after it fails.
    EXPECT_TRUE(names_in(dir / "models" / "tiny").empty());
  }
  // A redirect loop stops at the bound: the first request and five redirects.
  testing::TempDir dir;
  Hub hub;
  hub.answer("/loop/a", testing::http_answer(302, {"Location: /loop/a"}));
  ASSERT_FALSE(load_model_files(dir / "models", tiny_entry("/loop/a"), hub.download()));
  // The sixth answer is again a redirect and is not followed. The tokenizer is not requested once
  // the model has failed, or the count would be higher.
  EXPECT_EQ(hub.requests(), 6);
}

TEST(ModelFiles, WithoutFilesAndWithoutAHub) {
  testing::TempDir dir;
  const fs::path folder = dir / "models" / "tiny";
  ModelDownload offline;
  // With downloads off, the reason is the first missing file and not a network error.
  offline.allowed = false;
  auto model = load_model_files(dir / "models", tiny_entry(), offline);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(model.error().message,
            "The embedding model is unavailable (model.onnx is missing); it needs model.onnx, "
            "tokenizer.json in " +
                folder.string());
  // A hub that cannot be reached: connections go to a port where nothing listens.
  ModelDownload unreachable;
  unreachable.timeout = std::chrono::seconds(5);
  // The seam may rewrite the address just before the connection is made. The URL still names the
  // documentation address, but the connection goes to port 1 on loopback and is refused there.
  unreachable.seam.dial = [](sockaddr_storage& address, socklen_t& length) {
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    here.sin_port = htons(1);
    // The storage is larger than an IPv4 address, so it is cleared first and the address is then
    // copied over its start.
    std::memset(&address, 0, sizeof address);
    std::memcpy(&address, &here, sizeof here);
    // The length has to follow the new address, since the one passed in belonged to the address
    // being replaced.
    length = sizeof here;
  };
  auto unreached = load_model_files(dir / "models", tiny_entry(), unreachable);
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error().kind, ErrorKind::unavailable);
  // Only the end of the message is compared, because the reason before it holds the connection
  // error, whose wording depends on the system.
  EXPECT_TRUE(unreached.error().message.ends_with("; it needs model.onnx, tokenizer.json in " +
                                                  folder.string()))
      << unreached.error().message;
}

TEST(ModelFiles, FilesPlacedByHandAreRecordedAtTheirFirstLoad) {
  testing::TempDir dir;
  const fs::path folder = dir / "models" / "tiny";
  // The folder is filled by hand, in place of a download, and stays offline throughout, so no file
  // can be replaced from a hub.
  ASSERT_TRUE(make_directories(folder));
  ASSERT_TRUE(write_file_durably(folder / "model.onnx", testing::read_tiny_file("model.onnx")));
  // A tokenizer that cannot be read: nothing is recorded.
  ASSERT_TRUE(write_file_durably(folder / "tokenizer.json", "{}"));
  ModelDownload offline;
  offline.allowed = false;
  auto broken = load_model_files(dir / "models", tiny_entry(), offline);
  ASSERT_FALSE(broken);
  // Without a record there is nothing to compare with, so a file that cannot be used makes the
  // model unavailable. Once a record exists, a changed file is invalid_input.
  EXPECT_EQ(broken.error().kind, ErrorKind::unavailable);
  EXPECT_TRUE(broken.error().message.starts_with(
      "The embedding model is unavailable (Invalid tokenizer description: no model)"))
      << broken.error().message;
  // Not even the good model file is recorded: the record is written only after the whole model has
  // loaded. Otherwise the digest of "{}" would be held against the proper tokenizer placed next.
  EXPECT_TRUE(recorded(folder).empty());

  ASSERT_TRUE(
      write_file_durably(folder / "tokenizer.json", testing::read_tiny_file("tokenizer.json")));
  ASSERT_TRUE(load_model_files(dir / "models", tiny_entry(), offline));
  EXPECT_EQ(recorded(folder).at("model.onnx"), sha256_hex(testing::read_tiny_file("model.onnx")));
  // From then on they are held to that record.
  ASSERT_TRUE(
      write_file_durably(folder / "model.onnx", testing::read_tiny_file("model.onnx") + "x"));
  // The added byte is caught by the digest recorded one load earlier, although these files were
  // never downloaded.
  auto changed = load_model_files(dir / "models", tiny_entry(), offline);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, ErrorKind::invalid_input);
  // An unreadable record is an error and stays as it is.
  ASSERT_TRUE(write_file_durably(folder / "sha256.json", "{broken"));
  auto unreadable = load_model_files(dir / "models", tiny_entry(), offline);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::invalid_input);
  // The bytes are compared as they are. A record rewritten here would take in the changed
  // model.onnx as if it were the right one.
  EXPECT_EQ(*read_file(folder / "sha256.json", {1 << 20, "test"}), "{broken");
}

TEST(ModelFiles, StaleTemporariesGoAtTheNextDownload) {
  testing::TempDir dir;
  const fs::path folder = dir / "models" / "tiny";
  ASSERT_TRUE(make_directories(folder));
  ASSERT_TRUE(write_file_durably(folder / ".tmpOld123", "old"));
  ASSERT_TRUE(write_file_durably(folder / ".tmpNew123", "new"));
  ASSERT_TRUE(write_file_durably(folder / "notes.txt", "kept"));
  // Sets the access and modification times 7200 seconds back. The other temporary keeps the
  // present time, so age alone tells the two apart.
  const utimbuf two_hours_ago{::time(nullptr) - 7200, ::time(nullptr) - 7200};
  ASSERT_EQ(::utime((folder / ".tmpOld123").c_str(), &two_hours_ago), 0);
  Hub hub;
  // This load has files to fetch, and the clearing of old temporaries belongs to that download.
  ASSERT_TRUE(load_model_files(dir / "models", tiny_entry(), hub.download()));
  // The recent temporary and the unrelated notes.txt stay. A dot sorts before letters, so the
  // temporary comes first.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{".tmpNew123", "model.onnx", "notes.txt",
                                                        "sha256.json", "tokenizer.json"}));
}

}  // namespace
}  // namespace tavlo::app::embedding
