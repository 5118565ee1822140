#pragma once
// Alpha UI bundles for tests: a signer with a key libsodium makes in the test, zip archives made
// with libzip (and, for hostile archives, written byte by byte so that they can lie), feed
// manifests, and release feeds on 127.0.0.1 (an HTTP server, and a raw socket server that sends
// whatever answer a test gives it, lying lengths included).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tavlo::testing {

// An Ed25519 key pair in minisign's forms.
class TestSigner {
 public:
  TestSigner();
  // "untrusted comment: ...\n" + Base64("Ed" key-id public-key) + "\n" (113 bytes).
  std::string public_key_file() const;
  // Base64 of public_key_file(): the form of the compiled-in key and of --alpha-ui-key.
  std::string key_base64() const;
  // A minisign signature file over `bytes`; `prehashed` false gives the legacy form.
  std::string sign(std::string_view bytes, std::string_view trusted_comment = "timestamp:1",
                   bool prehashed = true) const;

 private:
  std::string key_id_;      // 8 bytes
  std::string public_key_;  // 32 bytes
  std::string secret_key_;  // 64 bytes
};

struct BundleFile {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
};

// An ordinary archive of `files`, in order, deflated.
std::string zip_files(const std::vector<BundleFile>& files);

// An archive written as given: names, declared sizes and Unix modes are not checked.
struct RawZipEntry {
  RawZipEntry(std::string n, std::string d, std::optional<std::uint32_t> declared = std::nullopt,
              bool deflated = false, std::optional<std::uint32_t> mode = std::nullopt)
      : name(std::move(n)),
        data(std::move(d)),
        declared_size(declared),
        deflate(deflated),
        unix_mode(mode) {}
  std::string name;
  std::string data;                            // bytes stored (before compression)
  std::optional<std::uint32_t> declared_size;  // uncompressed size written; default data.size()
  bool deflate = false;
  std::optional<std::uint32_t> unix_mode;  // made on Unix with this mode when set
};
std::string raw_zip(const std::vector<RawZipEntry>& entries);

inline constexpr std::string_view kTestPublishedAt = "2026-01-02T03:04:05Z";

// "release.json" of a bundle.
std::string release_json(std::uint64_t generation,
                         std::string_view published_at = kTestPublishedAt);
// release.json, ui/index.html and ui/_app/app.js (with their folders), the smallest bundle that
// installs; `extra` adds more files under ui/.
std::vector<BundleFile> minimal_ui_files(std::uint64_t generation,
                                         const std::vector<BundleFile>& extra = {});

// The feed's manifest of one bundle; fields may be changed before it is written.
struct ManifestFields {
  std::uint64_t generation = 0;
  std::uint32_t native_contract = 11;
  std::string bundle_url;
  std::string sha256;
  std::string signature;  // Base64 of the signature file
  std::uint64_t compressed_bytes = 0;
  std::uint64_t unpacked_bytes = 0;
  std::uint32_t file_count = 0;
  std::string published_at = std::string(kTestPublishedAt);
  std::string to_json() const;
  // The path of bundle_url below the feed's base ("/alpha-ui/3/tavlo-ui-{sha}.zip").
  std::string bundle_path() const;
};

// A manifest that matches `bytes` exactly (sizes and count read from the archive itself) and a
// signature by `signer`.
ManifestFields manifest_for(std::string_view feed_base, std::uint64_t generation,
                            std::string_view bytes, const TestSigner& signer);

// An HTTP feed on 127.0.0.1 with a random port; answers 404 for paths it was not given.
class LoopbackFeed {
 public:
  LoopbackFeed();
  ~LoopbackFeed();
  LoopbackFeed(const LoopbackFeed&) = delete;
  LoopbackFeed& operator=(const LoopbackFeed&) = delete;

  std::string base() const;  // "http://127.0.0.1:{port}"
  void put(const std::string& path, std::string body);
  // `path` answers with a 302 to `target` (a full address).
  void redirect(const std::string& path, const std::string& target);
  // `path` answers its body in chunks, without a declared length.
  void put_chunked(const std::string& path, std::string body);
  // The manifest at "/alpha-ui/latest.json" and the bundle at its address.
  void publish(const ManifestFields& manifest, std::string bytes);
  std::size_t requests() const { return requests_.load(); }

 private:
  struct Route {
    std::string body;
    std::string redirect;
    bool chunked = false;
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;  // guarded by mutex_
  std::atomic<std::size_t> requests_{0};
};

// A feed on 127.0.0.1 that sends, for a request of a path, the raw bytes given for it (status
// line, headers and body as written) and closes the connection.
class RawFeed {
 public:
  RawFeed();
  ~RawFeed();
  RawFeed(const RawFeed&) = delete;
  RawFeed& operator=(const RawFeed&) = delete;

  std::string base() const;
  void put_raw(const std::string& path, std::string response);

 private:
  void serve();
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> responses_;  // guarded by mutex_
};

}  // namespace tavlo::testing
