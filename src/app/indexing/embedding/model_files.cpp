/*
 * Keeps an embedding model's files in a local folder and builds an EmbeddingModel from them.
 * load_model_files reads the checksum record, downloads what is missing, hashes every listed file
 * against the record, and then opens the tokenizer and the session. A download goes to a temporary
 * file in the same folder and takes its final name by a rename. The record is rewritten after each
 * download, and once more at the end if files without an entry were found.
 */
#include "app/indexing/embedding/model_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "app/web_fetch/http_client.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "base/hex.h"
#include "base/unique_fd.h"
#include "records/json/text_reader.h"
#include "records/json/value.h"
#include "records/json/writer.h"

namespace tavlo::app::embedding {
namespace fs = std::filesystem;
namespace {

constexpr FileReadLimit kChecksumsLimit{1u << 20, "model checksum records"};

std::unexpected<Error> path_error(int code, const fs::path& path) {
  return std::unexpected(io_error_at(code, path.string()));
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One running SHA-256. ok() has to be tested before update() or hex(), which use the context
// without a check. hex() finishes the digest, so it is called once, after the last update().
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  bool ok() const { return ctx_ != nullptr; }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    // The 32 digest bytes become 64 hex characters, the length read_checksums insists on.
    return to_hex(std::span<const std::uint8_t>(digest.data(), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

std::string expected_files_text(const fs::path& folder, const EmbeddingModelEntry& entry) {
  std::string names;
  for (const ModelFileSource& file : entry.files) {
    if (!names.empty()) names += ", ";
    names += file.name;
  }
  return "it needs " + names + " in " + folder.string();
}

// Adds to the reason what a user needs to place the files by hand. For a missing file it reads
// "The embedding model is unavailable (tokenizer.json is missing); it needs model_quantized.onnx,
// tokenizer.json in" and then the folder.
std::unexpected<Error> unavailable(const fs::path& folder, const EmbeddingModelEntry& entry,
                                   std::string_view reason) {
  return fail(ErrorKind::unavailable, "The embedding model is unavailable (" + std::string(reason) +
                                          "); " + expected_files_text(folder, entry));
}

using Checksums = std::map<std::string, std::string>;

// The record of the folder; an absent record is empty, an unreadable one an error (it is never
// replaced then).
Result<Checksums> read_checksums(const fs::path& folder) {
  const fs::path path = folder / kModelChecksumsFileName;
  auto text = TAVLO_TRY(read_file_if_exists(path, kChecksumsLimit));
  Checksums out;
  if (!text) return out;
  auto parsed = records::json::parse(*text);
  if (!parsed || !parsed->is_object())
    return fail(ErrorKind::invalid_input, "Invalid model checksum record: " + path.string());
  for (const auto& [name, digest] : parsed->as_object()) {
    // One bad entry refuses the whole record, so the load stops instead of treating that file as
    // not yet recorded.
    if (!digest.is_string() || digest.as_string().size() != 64)
      return fail(ErrorKind::invalid_input, "Invalid model checksum record: " + path.string());
    out[name] = digest.as_string();
  }
  return out;
}

// Replaces the whole record, so the caller passes every entry that is to stay, not just the new
// ones.
Result<void> write_checksums(const fs::path& folder, const Checksums& checksums) {
  records::json::Object object;
  for (const auto& [name, digest] : checksums) object.set(name, digest);
  return replace_file_atomically(
      folder / kModelChecksumsFileName,
      records::json::to_text_indented(records::json::Value(object)) + "\n");
}

bool is_missing(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present and is not downloaded
  // over. Errors other than ENOENT also count as present; they come up when the file is opened for
  // hashing.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Removes the leftovers of interrupted downloads that are older than kStaleModelTempAge.
void remove_stale_temporaries(const fs::path& folder) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // Clean-up is best effort: an error on one entry skips it, increment sets ec anew, and nothing
  // is reported to the caller.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_durable_temp_name(it->path().filename().string())) continue;
    // is_regular_file follows links, hence the second test, which leaves symlinks alone.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto modified = it->last_write_time(ec);
    // The age limit spares the temporary file of a download that another process is still writing.
    if (!ec && now - modified > kStaleModelTempAge) fs::remove(it->path(), ec);
  }
}

// One file from the hub into `folder`: streamed into a temporary file, flushed, renamed over its
// name. Answers its SHA-256. Nothing is left under the final name unless the whole body arrived.
Result<std::string> download_file(const fs::path& folder, const ModelFileSource& source,
                                  const ModelDownload& download) {
  const fs::path temp = folder / durable_temp_name();
  // O_EXCL refuses a name that already exists, so two downloads cannot write into the same
  // temporary file.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return path_error(errno, temp);
  Sha256 hash;
  if (!hash.ok()) return fail(ErrorKind::other, "Out of memory");
  std::uint64_t written = 0;
  HttpRequest request;
  request.url = source.url;
  request.timeout = download.timeout;
  request.max_redirects = kModelDownloadMaxRedirects;
  request.on_head = [&](const HttpHead& head) -> Result<bool> {
    if (head.status != 200)
      return fail(ErrorKind::unavailable,
                  "HTTP " + std::to_string(head.status) + " for " + source.name);
    return true;
  };
  request.on_body = [&](std::string_view piece) -> Result<void> {
    // Tested before the write, so the temporary file does not grow past the limit even when the
    // server announced no length.
    if (written + piece.size() > kModelFileMaxBytes)
      return fail(ErrorKind::limit_exceeded, source.name + " is larger than the model file limit");
    std::size_t done = 0;
    // write may take only part of the piece or be interrupted by a signal; the loop goes on from
    // the first unwritten byte. A result of 0 is reported as EIO, since errno says nothing then.
    while (done < piece.size()) {
      const ssize_t n = ::write(fd.get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return path_error(n < 0 ? errno : EIO, temp);
      done += static_cast<std::size_t>(n);
    }
    // Hashed after the piece is fully written, so the digest covers the bytes of the file in their
    // order.
    hash.update(piece);
    written += piece.size();
    return {};
  };
  // The steps share one result, so a failure in any of them reaches the single clean-up below.
  auto finished = [&]() -> Result<void> {
    auto response = TAVLO_TRY(http_get(request, download.seam));
    // Catches a body that was cut short: 1000 announced and 999 written is an error. Without the
    // header this comparison is skipped.
    if (auto length = response.head.find("content-length")) {
      if (*length != std::to_string(written))
        return fail(ErrorKind::unavailable, source.name + " arrived incomplete");
    }
    // The data is flushed before the rename; otherwise a crash could leave the final name on a
    // file whose contents never reached the disk.
    if (::fsync(fd.get()) != 0) return path_error(errno, temp);
    // release() gives up ownership first, so the destructor does not close the descriptor a second
    // time.
    if (::close(fd.release()) != 0) return path_error(errno, temp);
    if (::rename(temp.c_str(), (folder / source.name).c_str()) != 0)
      return path_error(errno, folder / source.name);
    return {};
  }();
  if (!finished) {
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(finished.error());
  }
  // Flushing the folder makes the rename itself last through a crash. The file is already
  // complete, so a failure here is ignored.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)flush_directory(dir.get());
  return hash.hex();
}

}  // namespace

// Built on the first call and kept for the whole run, so callers may hold the reference.
const EmbeddingModelEntry& default_embedding_model() {
  static const EmbeddingModelEntry entry = [] {
    const std::string hub = "https://huggingface.co/Xenova/bge-small-en-v1.5/resolve/main/";
    EmbeddingModelEntry e;
    e.folder = "bge-small-en-v1.5-q";
    e.model_file = "model_quantized.onnx";
    e.tokenizer_file = "tokenizer.json";
    e.files = {{"model_quantized.onnx", hub + "onnx/model_quantized.onnx"},
               {"tokenizer.json", hub + "tokenizer.json"}};
    // This is the vector length, which embed_encoding compares with the model's output. It equals
    // kChunkWindowTokens in value but is independent of it.
    e.dimension = 384;
    e.max_tokens = 512;
    return e;
  }();
  return entry;
}

Result<std::string> file_sha256(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), kFileReadOpenFlags));
  if (!fd.valid()) return path_error(errno, path);
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks concern the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) return path_error(errno, path);
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::invalid_input, "Not a regular file: " + path.string());
  if (static_cast<std::uint64_t>(st.st_size) > kModelFileMaxBytes)
    return std::unexpected(file_too_large(path.string(), {kModelFileMaxBytes, "model files"}));
  Sha256 hash;
  if (!hash.ok()) return fail(ErrorKind::other, "Out of memory");
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return path_error(errno, path);
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.hex();
}

Result<EmbeddingModel> load_model_files(const fs::path& models_dir,
                                        const EmbeddingModelEntry& entry,
                                        const ModelDownload& download) {
  const fs::path folder = models_dir / entry.folder;
  // Read before anything is downloaded, so an invalid record stops the load without changing the
  // folder.
  Checksums recorded = TAVLO_TRY(read_checksums(folder));
  for (const ModelFileSource& file : entry.files) {
    if (!is_missing(folder / file.name)) continue;
    if (!download.allowed) return unavailable(folder, entry, file.name + " is missing");
    TAVLO_TRY(make_directories(folder));
    remove_stale_temporaries(folder);
    auto digest = download_file(folder, file, download);
    if (!digest) {
      // Errors of the local system pass through unchanged; others, such as an HTTP status or a
      // file over the limit, are reworded to name the folder and the files it needs.
      if (digest.error().kind == ErrorKind::os) return std::unexpected(digest.error());
      return unavailable(folder, entry,
                         "could not download " + file.name + ": " + digest.error().message);
    }
    recorded[file.name] = *digest;
    // Written after each file, so if the next download fails this one keeps its entry and is not
    // fetched again.
    TAVLO_TRY(write_checksums(folder, recorded));
  }

  // Every file as recorded; files placed by hand are recorded once the model has loaded.
  Checksums unrecorded;
  for (const ModelFileSource& file : entry.files) {
    const fs::path path = folder / file.name;
    // Files downloaded a moment ago are hashed again too, this time from what is on disk.
    auto digest = file_sha256(path);
    if (!digest) {
      if (digest.error().kind == ErrorKind::os) return std::unexpected(digest.error());
      return unavailable(folder, entry, digest.error().message);
    }
    const auto it = recorded.find(file.name);
    if (it == recorded.end())
      unrecorded[file.name] = *digest;
    else if (it->second != *digest)
      return fail(ErrorKind::invalid_input,
                  "Model file does not match the SHA-256 recorded when it was downloaded: " +
                      path.string());
  }

  auto description =
      read_file(folder / entry.tokenizer_file, {kTokenizerFileLimit, "tokenizer files"});
  if (!description) return unavailable(folder, entry, description.error().message);
  auto tokenizer = Tokenizer::from_json(*description);
  if (!tokenizer) return unavailable(folder, entry, tokenizer.error().message);
  auto session = OnnxSession::open(folder / entry.model_file);
  if (!session) return unavailable(folder, entry, session.error().message);

  // Only reached when tokenizer and session both opened, so a broken file placed by hand is not
  // recorded and can simply be replaced.
  if (!unrecorded.empty()) {
    recorded.insert(unrecorded.begin(), unrecorded.end());
    TAVLO_TRY(write_checksums(folder, recorded));
  }
  return EmbeddingModel(std::move(*tokenizer), std::move(*session), entry.dimension,
                        entry.max_tokens);
}

}  // namespace tavlo::app::embedding
