/*
 * Builds signed test bundles and serves them over loopback HTTP. Bytes from zip_files or raw_zip
 * go to manifest_for, which hashes, signs and measures them, and LoopbackFeed::publish then offers
 * the manifest and the bundle together. RawFeed instead sends prepared responses byte for byte.
 * Each feed answers from a background thread started in its constructor and joined in its
 * destructor, and a mutex guards its table of answers, so a test can change them while the feed
 * runs.
 */
#include "support/alpha_ui/alpha_ui_bundles.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>

#include "base/base64.h"
#include "base/hash.h"

namespace tavlo::testing {

namespace {

std::string bytes_of(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Borrows the view's memory, so the pointer is good only while the underlying string lives
// unchanged.
const unsigned char* uc(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string detached(std::string_view message, const std::string& secret_key) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, uc(message), message.size(), uc(secret_key));
  return bytes_of(sig, sizeof sig);
}

// Zip fields are little-endian whatever the host is: 0x0800 is written as 00 08. Bits above the
// low 16 are dropped.
void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

std::string deflate_raw(const std::string& in) {
  // Negative window bits select raw deflate, without the zlib header and checksum, which is the
  // form zip entries hold.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream;
  // total_out then trims the string.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

TestSigner::TestSigner() {
  // sodium_init answers 1 when the library is already initialised, so only a negative value is a
  // failure and a test may make several signers.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
  crypto_sign_keypair(pk, sk);
  // The key id is random and not derived from the key, so two signers differ in both.
  randombytes_buf(id, sizeof id);
  key_id_ = bytes_of(id, sizeof id);
  public_key_ = bytes_of(pk, sizeof pk);
  secret_key_ = bytes_of(sk, sizeof sk);
}

std::string TestSigner::public_key_file() const {
  // minisign names the key by its id as a little-endian number in upper-case hex.
  std::string id_hex;
  // Walks from the last byte to the first, since the last one is the most significant: 01 02 03 04
  // 05 06 07 08 becomes "0807060504030201".
  for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id_hex += kHex[static_cast<unsigned char>(*it) >> 4];
    id_hex += kHex[static_cast<unsigned char>(*it) & 15];
  }
  return "untrusted comment: minisign public key " + id_hex + "\n" +
         base64_encode("Ed" + key_id_ + public_key_) + "\n";
}

std::string TestSigner::key_base64() const { return base64_encode(public_key_file()); }

// The algorithm tag must agree with what was signed: "ED" means the 64-byte BLAKE2b digest of the
// bytes, "Ed" the bytes themselves. The result is four lines: a comment, the tagged signature, the
// trusted comment and the global signature.
std::string TestSigner::sign(std::string_view bytes, std::string_view trusted_comment,
                             bool prehashed) const {
  std::string signature;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, uc(bytes), bytes.size(), nullptr, 0);
    signature = detached(bytes_of(digest, sizeof digest), secret_key_);
  } else {
    signature = detached(bytes, secret_key_);
  }
  // The second signature covers the first one plus the trusted comment, so a changed trusted
  // comment no longer verifies. The untrusted comment line is covered by neither.
  const std::string global = detached(signature + std::string(trusted_comment), secret_key_);
  return "untrusted comment: signature from a test key\n" +
         base64_encode((prehashed ? "ED" : "Ed") + key_id_ + signature) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

std::string zip_files(const std::vector<BundleFile>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close drops the archive's reference to the buffer; this extra one keeps the finished bytes
  // readable afterwards, and zip_source_free at the end gives it up.
  zip_source_keep(buffer);
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open_from_source");
  for (const auto& f : files) {
    if (f.name.ends_with('/')) {
      // libzip adds the trailing slash itself, so "ui/" is passed as "ui".
      zip_dir_add(zip, f.name.substr(0, f.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The 0 means libzip borrows the data instead of freeing it. It is read only in zip_close, so
    // `files` must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(zip, f.data.data(), f.data.size(), 0);
    if (zip_file_add(zip, f.name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(zip));
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// Writes local headers and bodies into `out` while collecting the matching central records apart,
// because the central directory has to follow all the entries. The fixed part of a local header is
// 30 bytes, so a stored entry named "a" with 3 bytes of data takes 34, and the next one starts at
// offset 34.
std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::string body = e.deflate ? deflate_raw(e.data) : e.data;
    // The checksum is taken over the data before compression, as the format requires, and stays
    // true even when the declared size does not.
    const auto crc = static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Only the uncompressed size can be overridden, and it goes into both headers. The compressed
    // size stays the real body length, so a reader can still find the data.
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Must be taken before the header is appended, since the central record points to where the
    // local header begins.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t method = e.deflate ? 8 : 0;
    const auto name_size = static_cast<std::uint32_t>(e.name.size());
    const auto body_size = static_cast<std::uint32_t>(body.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);  // UTF-8 names
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, body_size);
    put32(out, size);
    put16(out, name_size);
    put16(out, 0);
    out += e.name;
    out += body;
    put32(central, 0x02014b50);
    // The high byte names the system that made the entry, and 3 is Unix: (3 << 8) | 20 is 788.
    // Without it a reader has no reason to take the attributes below as a Unix mode.
    put16(central, e.unix_mode ? (3u << 8) | 20 : 20);  // made by: Unix or MS-DOS
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, body_size);
    put32(central, size);
    put16(central, name_size);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode sits in the upper 16 bits of the external attributes: a symbolic link's
    // 0120777 is 0xA1FF and is written as 0xA1FF0000.
    put32(central, e.unix_mode ? (*e.unix_mode << 16) : 0);
    put32(central, offset);
    central += e.name;
  }
  // Noted before the central directory is appended, because the end record must give the place
  // where it starts.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The end record holds the count twice: entries on this disk and entries in total, equal in a
  // single-part archive.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string release_json(std::uint64_t generation, std::string_view published_at) {
  return "{\"schemaVersion\":1,\"channel\":\"alpha-ui\",\"generation\":" +
         std::to_string(generation) + ",\"nativeContract\":11,\"publishedAt\":\"" +
         std::string(published_at) + "\"}\n";
}

std::vector<BundleFile> minimal_ui_files(std::uint64_t generation,
                                         const std::vector<BundleFile>& extra) {
  std::vector<BundleFile> files{
      {"release.json", release_json(generation)},
      {"ui/", ""},
      {"ui/index.html", "<!doctype html><title>Alpha " + std::to_string(generation) + "</title>"},
      {"ui/_app/", ""},
      {"ui/_app/app.js", "console.log(" + std::to_string(generation) + ");\n"},
  };
  // Extras are appended, not merged: one that repeats a standard name gives a second entry in the
  // list and does not replace the first.
  files.insert(files.end(), extra.begin(), extra.end());
  return files;
}

std::string ManifestFields::to_json() const {
  // Strings are inserted without escaping, so a value set by a test has to be valid inside a JSON
  // string already.
  return "{\"schemaVersion\":1,\"channel\":\"alpha-ui\",\"generation\":" +
         std::to_string(generation) + ",\"nativeContract\":" + std::to_string(native_contract) +
         ",\"bundleUrl\":\"" + bundle_url + "\",\"sha256\":\"" + sha256 + "\",\"signature\":\"" +
         signature + "\",\"compressedBytes\":" + std::to_string(compressed_bytes) +
         ",\"unpackedBytes\":" + std::to_string(unpacked_bytes) +
         ",\"fileCount\":" + std::to_string(file_count) + ",\"publishedAt\":\"" + published_at +
         "\"}";
}

std::string ManifestFields::bundle_path() const {
  const auto scheme = bundle_url.find("://");
  const auto path = bundle_url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? "/" : bundle_url.substr(path);
}

ManifestFields manifest_for(std::string_view feed_base, std::uint64_t generation,
                            std::string_view bytes, const TestSigner& signer) {
  ManifestFields m;
  m.generation = generation;
  m.sha256 = sha256_hex(bytes);
  m.bundle_url = std::string(feed_base) + "/alpha-ui/" + std::to_string(generation) + "/tavlo-ui-" +
                 m.sha256 + ".zip";
  // sign() answers a text file of several lines; encoding it again makes it a single JSON-friendly
  // string.
  m.signature = base64_encode(signer.sign(bytes));
  m.compressed_bytes = bytes.size();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // A successful open hands the source to the archive, and zip_discard frees both. After a failed
  // open the source is still ours to free, and the count and unpacked size stay 0 while the hash
  // and signature are filled in.
  if (zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error)) {
    const zip_int64_t n = zip_get_num_entries(zip, 0);
    // Folder entries count too: the files of minimal_ui_files without extras give 5, not 3.
    m.file_count = static_cast<std::uint32_t>(n);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
      // This is the size the archive declares, so an entry with a false declared_size carries that
      // figure into the manifest.
      m.unpacked_bytes += st.size;
    }
    zip_discard(zip);
  } else {
    zip_source_free(source);
  }
  return m;
}

// ---- LoopbackFeed ----

LoopbackFeed::LoopbackFeed() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // Counted before the lookup, so requests that end in 404 are included.
    ++requests_;
    Route route;
    {
      // The route is copied under the lock and answered after it is released, so a later put()
      // cannot change a response that is being built.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      route = it->second;
    }
    if (!route.redirect.empty()) {
      res.set_redirect(route.redirect);
    } else if (route.chunked) {
      // The provider runs after this handler has returned, so the body is kept alive by shared
      // ownership instead of living in the local route.
      auto body = std::make_shared<std::string>(std::move(route.body));
      res.set_chunked_content_provider(
          "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
            // Called again with a growing offset: a 10000-byte body goes out as 4096, 4096 and
            // 1808 bytes, and the call at offset 10000 ends the stream.
            if (offset < body->size()) {
              sink.write(body->data() + offset, std::min<std::size_t>(4096, body->size() - offset));
            } else {
              sink.done();
            }
            return true;
          });
    } else {
      res.set_content(route.body, "application/octet-stream");
    }
  });
  // Binding here, before the thread starts, means the port is known and a bind failure can be
  // thrown to the test.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LoopbackFeed: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to about a second (500 times 2 ms) for the server loop to start, so that a test does
  // not normally run ahead of it.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

LoopbackFeed::~LoopbackFeed() {
  // listen_after_bind returns only once the server is stopped, so joining first would wait
  // forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackFeed::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackFeed::put(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole route, so a path that used to redirect now serves this body. An empty
  // redirect is what tells the handler to send the body.
  routes_[path] = Route{std::move(body), "", false};
}

void LoopbackFeed::redirect(const std::string& path, const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{"", target, false};
}

void LoopbackFeed::put_chunked(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{std::move(body), "", true};
}

void LoopbackFeed::publish(const ManifestFields& manifest, std::string bytes) {
  put("/alpha-ui/latest.json", manifest.to_json());
  // Only the path of the bundle URL matters here; its host is ignored. Publishing again replaces
  // latest.json but leaves bundles at other paths available.
  put(manifest.bundle_path(), std::move(bytes));
}

// ---- RawFeed ----

RawFeed::RawFeed() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname reads
  // back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("RawFeed: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and the port is set; clients that connect earlier wait
  // in the backlog.
  thread_ = std::thread([this] { serve(); });
}

RawFeed::~RawFeed() {
  // An idle serve() sees the flag after at most one 20 ms poll. The listener is closed only after
  // the join, so the thread never polls a closed descriptor.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string RawFeed::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawFeed::put_raw(const std::string& path, std::string response) {
  std::lock_guard<std::mutex> lock(mutex_);
  responses_[path] = std::move(response);
}

// Handles one connection at a time, with one response each; the next client waits until this one
// is closed.
void RawFeed::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout lets the loop look at stopping_ again even if nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers; a request body is not waited for. A closed
    // or failed connection ends the loop with what has arrived.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, so 2
    // characters from 4 give "/a". A query string stays part of the key.
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    std::string path = first_space == std::string::npos
                           ? ""
                           : request.substr(first_space + 1, second_space - first_space - 1);
    std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied under the lock, so a slow client does not block put_raw() during the send.
      if (auto it = responses_.find(path); it != responses_.end()) response = it->second;
    }
    std::size_t sent = 0;
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into an error return, where SIGPIPE would by default kill the test process.
    while (sent < response.size()) {
      const ssize_t n =
          ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
  }
}

}  // namespace tavlo::testing
