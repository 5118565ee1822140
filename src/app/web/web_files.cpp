/*
 * Holds the checks that web page URLs, titles, text files and the search index pass through on
 * their way to and from disk or sync. Text files go through one parser, which the path check and
 * the pairing merge both build on, and the merge writes its answer back through the renderer so
 * the same limits apply to it. The functions share no state; failures come back as Result values,
 * and the first broken rule decides the error text.
 */
#include "app/web/web_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/storage/garden/garden_path.h"
#include "base/error_text.h"
#include "base/hash.h"
#include "base/url.h"
#include "base/utf8.h"
#include "domain/note_text.h"
#include "domain/sync_rules.h"
#include "domain/web_page_identity.h"
#include "records/json/writer.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kCredentialsRefusal =
    "Web pages require an HTTP or HTTPS URL without credentials";

// Unicode White_Space.
bool is_white_space(char32_t c) {
  // U+200B and U+FEFF are outside this set, so trimming leaves them in place.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Expects valid UTF-8, which the caller checks first, and returns a view into `text`, so the
// result lives no longer than its input.
std::string_view trim_white_space(std::string_view text) {
  // Leading: decode forward while white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decoding advances a copy, so the first character that is not white space stays in the
    // result.
    std::size_t next = begin;
    if (!is_white_space(domain::decode_next(text, next))) break;
    begin = next;
  }
  // Trailing: step back over one UTF-8 sequence at a time.
  std::size_t end = text.size();
  // Stopping at `begin` makes text of nothing but white space come out empty, since the first loop
  // has already moved `begin` to the end.
  while (end > begin) {
    // For "a" followed by U+3000 (bytes E3 80 80), `end` is 4 and `start` steps back from 3 to 1,
    // where E3 is no continuation byte; the character decodes as white space up to 4, so `end`
    // becomes 1.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    // The test on `pos` stops the trimming when the bytes stepped over are not one whole sequence
    // ending at `end`.
    if (!is_white_space(domain::decode_next(text, pos)) || pos != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<void> check_snapshot_field(const records::TextMetadata& metadata) {
  // A page without a snapshot is valid; a snapshot id that is present must have the same form as a
  // page identity.
  if (metadata.snapshot_id) TAVLO_TRY(domain::check_web_page_identity(*metadata.snapshot_id));
  return {};
}

}  // namespace

Result<std::string> validate_web_page_url(std::string_view text) {
  // Text that is not valid UTF-8 skips the trimming, which has to decode characters, and goes to
  // the URL parser as it is.
  const std::string_view trimmed = is_valid_utf8(text) ? trim_white_space(text) : text;
  auto url = parse_url(trimmed);
  if (!url) return fail(ErrorKind::invalid_input, "Invalid web URL");
  std::string href = url->href();
  const bool web_scheme = url->scheme == "http" || url->scheme == "https";
  // The size is measured on the written form because that is what gets returned and stored, and it
  // can differ in length from the input.
  if (href.size() > domain::kMaxWebPageUrlBytes || !web_scheme || !url->host ||
      url->host->empty() || !url->username.empty() || !url->password.empty()) {
    return fail(ErrorKind::invalid_input, std::string(kCredentialsRefusal));
  }
  return href;
}

std::string clamp_web_page_title(std::string_view title) {
  if (title.size() <= domain::kMaxWebPageTitleBytes) return std::string(title);
  // Invalid UTF-8 has no character boundaries to respect, so it is cut at the byte limit. In valid
  // text, a two-byte character starting at byte 8191 of an overlong title is dropped whole.
  if (!is_valid_utf8(title)) return std::string(title.substr(0, domain::kMaxWebPageTitleBytes));
  return std::string(utf8_prefix_within(title, domain::kMaxWebPageTitleBytes));
}

Result<std::string> render_web_markdown(const records::TextMetadata& metadata,
                                        std::string_view content) {
  TAVLO_TRY(domain::validate_web_page_record(metadata.page));
  if (content.size() > records::kMaxWebTextBytes) {
    return fail(ErrorKind::limit_exceeded, "Web Markdown exceeds 256 KiB");
  }
  return records::join_page_text(metadata, content);
}

Result<WebText> parse_web_markdown(std::string_view file) {
  auto parts = records::split_page_text(file);
  if (!parts) return fail(ErrorKind::invalid_input, parts.error());
  auto metadata = records::text_metadata_from_yaml(parts->header);
  if (!metadata) {
    return fail(ErrorKind::invalid_input, "Invalid web metadata: " + metadata.error().text());
  }
  // These checks repeat on reading what the renderer checks on writing, because a file may have
  // arrived by sync or been edited by hand.
  TAVLO_TRY(domain::validate_web_page_record(metadata->page));
  TAVLO_TRY(check_snapshot_field(*metadata));
  if (parts->body.size() > records::kMaxWebTextBytes) {
    return fail(ErrorKind::limit_exceeded, "Web Markdown exceeds 256 KiB");
  }
  // The body is copied into the result, so the answer does not depend on `file` staying alive.
  return WebText{std::move(*metadata), std::string(parts->body)};
}

Result<WebText> check_web_text_path(std::string_view path, std::string_view file) {
  if (!domain::is_web_sync_path(path)) {
    return fail(ErrorKind::invalid_input, "Invalid web text path");
  }
  WebText text = TAVLO_TRY(parse_web_markdown(file));
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string& id = text.metadata.page.id;
  // For an id "ab12", the stems "ab12" and "ab12-title" match, while "ab123" does not. The size
  // comparison comes first because it keeps the index at id.size() inside the stem.
  const bool matches =
      stem == id || (stem.size() > id.size() && stem.starts_with(id) && stem[id.size()] == '-');
  if (!matches) {
    return fail(ErrorKind::invalid_input, "Web text path does not match its URL identity");
  }
  return text;
}

Result<std::string> merge_web_pairing_copy(std::string_view local, std::string_view incoming) {
  const WebText mine = TAVLO_TRY(parse_web_markdown(local));
  const WebText theirs = TAVLO_TRY(parse_web_markdown(incoming));
  // Identity is compared before any text is joined, so two different pages cannot end up in one
  // file.
  if (mine.metadata.page.id != theirs.metadata.page.id) {
    return fail(ErrorKind::conflict, "Web pairing identity mismatch");
  }
  std::string merged = mine.content;
  merged += "\n\n---\n\n## Incoming saved version \u2014 review these changes\n\n";
  merged += theirs.content;
  // Apart from the id comparison, the incoming header is discarded. The size limit now applies to
  // the joined text: two copies of 200 KiB are each valid, but their merge exceeds 256 KiB and
  // fails.
  return render_web_markdown(mine.metadata, merged);
}

Result<std::string> web_page_file_path(std::string_view dir, std::string_view stem) {
  std::string path = "web/";
  path += dir;
  path += '/';
  path += stem;
  path += ".md";
  // `dir` and `stem` are pasted in unchecked; the normaliser decides whether the resulting path is
  // acceptable, so callers must handle its error.
  return normalize_garden_path(path);
}

std::filesystem::path web_cache_root(const std::filesystem::path& app_data_dir,
                                     std::string_view garden_identity) {
  // The hash covers the JSON form, quotes and escapes included. Hashing the raw identity, or
  // changing how the writer escapes, would give every Garden a new directory and leave its
  // existing cache behind.
  records::json::JsonWriter w;
  w.value(garden_identity);
  return app_data_dir / "web" / blake3_hex(w.take());
}

Result<void> clear_web_cache_dir(const std::filesystem::path& cache_root) {
  const std::filesystem::path cache = cache_root / "cache";
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link named "cache" is found even when its
  // target is gone; remove_all then deletes the link and not what it points to.
  if (::lstat(cache.c_str(), &st) != 0) return {};
  std::error_code ec;
  // The error_code overload reports failure through `ec`, which becomes a Result, where the other
  // overload would throw.
  std::filesystem::remove_all(cache, ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), lossy_utf8(cache.string())));
  return {};
}

std::filesystem::path web_index_path(const std::filesystem::path& cache_root) {
  return cache_root / "search.json";
}

Result<std::vector<records::IndexedText>> read_web_index(const std::filesystem::path& cache_root) {
  const std::filesystem::path path = web_index_path(cache_root);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<records::IndexedText>{};
    return std::unexpected(io_error_at(errno, lossy_utf8(path.string())));
  }
  // Checking the size from stat refuses an oversized index before its contents are read.
  if (static_cast<std::uint64_t>(st.st_size) > records::kMaxWebIndexBytes) {
    return fail(ErrorKind::limit_exceeded, "Web index is oversized");
  }
  auto bytes = read_file_if_exists(path, {records::kMaxWebIndexBytes, "web index"});
  if (!bytes) {
    // The file can grow between stat and the read, so the reader has its own limit; its error is
    // reworded to give the same answer as the check above.
    if (bytes.error().kind == ErrorKind::limit_exceeded) {
      return fail(ErrorKind::limit_exceeded, "Web index is oversized");
    }
    return std::unexpected(bytes.error());
  }
  // The file may also vanish after stat succeeded, which counts as a missing index and not as a
  // failure.
  if (!*bytes) return std::vector<records::IndexedText>{};
  auto entries = records::web_index_from_json(**bytes);
  if (!entries) return fail(ErrorKind::invalid_input, entries.error().text());
  // One bad entry refuses the whole index, so callers never receive a partial list.
  for (const records::IndexedText& entry : *entries) {
    TAVLO_TRY(domain::validate_web_page_record(entry.metadata.page));
    if (entry.content.size() > records::kMaxWebTextBytes) {
      return fail(ErrorKind::invalid_input, "Invalid web index text");
    }
  }
  return std::move(*entries);
}

}  // namespace tavlo::app
