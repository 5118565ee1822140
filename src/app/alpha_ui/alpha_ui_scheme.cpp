/*
 * Answers one request for a UI file: the method is checked first, then the served root is fetched
 * from the coordinator, the address is reduced to a relative path, and the file below the root is
 * read whole into memory. The path check works on text alone, after percent-decoding, and the file
 * system is first touched when the file is opened. Content type and cache policy follow the name
 * of the file actually served, which differs from the requested one when the entry page stands in.
 * Errors and files share one response builder, so they carry the same set of headers.
 */
#include "app/alpha_ui/alpha_ui_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "app/alpha_ui/alpha_ui_runtime.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "base/utf8.h"

namespace tavlo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTextPlain = "text/plain";

AssetResponse text_answer(int status, std::string_view text) {
  return alpha_ui_response_headers(status, kTextPlain, std::string(text), false);
}

// The path of the address, without scheme, host, query or fragment; "/" when empty.
std::string_view path_of(std::string_view url) {
  if (const auto colon = url.find(':'); colon != std::string_view::npos)
    url.remove_prefix(colon + 1);
  if (url.starts_with("//")) {
    // The search starts at 2 to step over the two slashes themselves. A query or fragment also
    // ends the host, so "//host?x" leaves "?x", which the cut below empties and the last line
    // turns into "/".
    const auto end = url.find_first_of("/?#", 2);
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  url = url.substr(0, url.find_first_of("?#"));
  return url.empty() ? std::string_view("/") : url;
}

// The requested file relative to the served root, or nothing for an invalid path.
std::optional<std::string> relative_path(std::string_view url) {
  std::string_view path = path_of(url);
  if (path.starts_with('/')) path.remove_prefix(1);
  // Decoding has to come before the checks: "a%2F..%2Fb" becomes "a/../b" and is then refused,
  // while the raw text shows no ".." between slashes.
  std::string decoded = percent_decode(path);
  // A NUL would end the name early at c_str() in read_whole, so the file opened would not be the
  // one checked here.
  if (!is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  if (decoded.empty()) return std::string("index.html");
  // Joining an absolute path to the root with operator/ would drop the root and keep the absolute
  // path alone.
  if (decoded.starts_with('/')) return std::nullopt;  // "//x": a root
  std::string rel;
  std::string_view rest = decoded;
  bool first = true;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // ".." is refused wherever it stands, even where it would stay below the root, as in "a/../b".
    // A "." is refused as the first part but dropped later, as are empty parts: "a/./b//c" gives
    // "a/b/c", while "./a" gives nothing.
    if (part == ".." || (first && part == ".")) return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!rel.empty()) rel += '/';
      rel += part;
    }
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (rel.empty()) return std::string("index.html");
  return rel;
}

// The folder part is cut off first, so a dot in a folder name does not count: "a.b/c" has no
// extension. "app.min.js" gives "js"; ".hidden" and "name." give an empty view. The result points
// into `name`.
std::string_view extension_of(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::optional<std::string> read_whole(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Checking the open descriptor rather than the path ties the test to the very file that is read.
  // A folder can be opened read-only, so this test is what turns it away and lets the caller fall
  // back to the entry page.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file shrank after fstat. `filled` stays below the buffer size, so the next loop is
    // skipped and the final resize drops the unused tail.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // A file that grew since fstat is read on in small pieces rather than by regrowing the buffer.
  std::array<char, 4096> more;
  // Entered when the first loop filled the buffer, including a reported size of 0. Each append
  // makes the two sizes equal again, so the loop ends at end of file or on an error, and a file of
  // unchanged size costs one extra read that returns 0.
  while (filled == bytes.size()) {
    const ssize_t n = ::read(fd.get(), more.data(), more.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(more.data(), static_cast<std::size_t>(n));
    filled = bytes.size();
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

AssetResponse alpha_ui_response_headers(int status, std::string_view content_type, std::string body,
                                        bool no_store) {
  AssetResponse r;
  r.status = status;
  r.headers = {{"content-type", std::string(content_type)},
               {"x-content-type-options", "nosniff"},
               {"cache-control", no_store ? "no-store" : std::string(kAlphaUiLongCache)}};
  r.body = std::move(body);
  return r;
}

std::string_view alpha_ui_content_type(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
  }};
  const std::string_view ext = extension_of(file_name);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

AssetResponse serve_alpha_ui_protocol(AlphaUiCoordinator& coordinator, std::string_view method,
                                      std::string_view url) {
  const bool head = method == "HEAD";
  if (method != "GET" && !head) return text_answer(405, "Method not allowed");
  const auto root = lock_alpha_ui_runtime(coordinator);
  // Either the lookup result or the root inside it can be empty, and both mean there is nothing to
  // serve.
  if (!root || !*root) return text_answer(404, "Alpha UI is not active");
  const auto rel = relative_path(url);
  if (!rel) return text_answer(400, "Invalid path");
  // The file itself when it is one; else, for a route of the UI or a folder (no extension),
  // the entry page. Opening is the test, so serving a file costs no extra look-up.
  std::string served_name = *rel;
  auto bytes = read_whole(**root / *rel);
  // "settings/profile" gets the entry page, but a missing "app.js" stays a 404, so a script
  // request is not answered with HTML. An empty file is still a value here and does not trigger
  // the fallback.
  if (!bytes && extension_of(*rel).empty()) {
    served_name = "index.html";
    bytes = read_whole(**root / served_name);
  }
  if (!bytes) return text_answer(404, "Not found");
  // Judged by the served name, so a route answered with the entry page is "no-store" too. The name
  // "index.html" stays the same when another root is served, so a long-lived copy would go stale.
  const bool html = extension_of(served_name) == "html";
  // HEAD reads the file like GET, which gives it the same status and headers; the body is dropped
  // at the end.
  if (head) bytes->clear();
  return alpha_ui_response_headers(200, alpha_ui_content_type(served_name), std::move(*bytes),
                                   html);
}

}  // namespace tavlo::app
