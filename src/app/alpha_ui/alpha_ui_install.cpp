// The release check and the installation (declared in alpha_ui_runtime.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "app/alpha_ui/alpha_ui_archive.h"
#include "app/alpha_ui/alpha_ui_host.h"
#include "app/alpha_ui/alpha_ui_http.h"
#include "app/alpha_ui/alpha_ui_runtime.h"
#include "app/alpha_ui/alpha_ui_store.h"
#include "app/alpha_ui/minisign_verify.h"
#include "app/assets/ui_addresses.h"
#include "base/base64.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/hash.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "records/garden/alpha_ui_records.h"

namespace tavlo::app {

namespace fs = std::filesystem;

namespace {

// A body of exactly 16384 bytes is accepted. Reads ask for one byte more, so that a longer body
// can be told from one that just fits.
constexpr std::size_t kManifestLimit = 16 * 1024;  // bytes of the feed's manifest

std::unexpected<Error> refuse(std::string message) {
  return fail(ErrorKind::invalid_input, std::move(message));
}

// The feed's answer; a failure before any answer is `no_response_prefix` and the client's text,
// a failure while reading the body the read error's text alone.
Result<FeedAnswer> fetch_or_fail(const FeedRequest& request, std::string_view no_response_prefix) {
  // A body that fails part way has its own text without the prefix, since the feed did answer.
  // Both cases are unavailable, unlike the invalid_input that refuse gives for an answer that was
  // received but is wrong.
  auto answer = fetch_feed(request);
  if (answer) return std::move(*answer);
  if (answer.error().failure == FeedFailure::read)
    return fail(ErrorKind::unavailable, answer.error().message);
  return fail(ErrorKind::unavailable, std::string(no_response_prefix) + answer.error().message);
}

// Size, checksum and signature of the downloaded bytes against the offered manifest.
Result<> verify_bundle(const AlphaUiHost& host, const domain::AlphaUiManifest& manifest,
                       std::string_view bytes) {
  // The cheap comparisons come first. Size and checksum only tie the bytes to the manifest; the
  // signature ties them to the host's bundle key, so all three must pass before the archive is
  // opened.
  if (bytes.size() != manifest.compressed_bytes)
    return refuse("Alpha UI download size does not match its manifest");
  if (sha256_hex(bytes) != manifest.sha256)
    return refuse("Alpha UI checksum does not match its manifest");
  // The manifest carries the signature text wrapped in Base64, so it is unwrapped here and parsed
  // further down. Bad Base64, text that is not UTF-8 and a malformed signature all give the same
  // message.
  const auto signature_text = base64_decode(manifest.signature);
  if (!signature_text || !is_valid_utf8(*signature_text))
    return refuse("Alpha UI signature is invalid");
  const auto key_text = base64_decode(host.bundle_key);
  // A key that is not Base64 becomes an empty error here, so that it and a key that does not parse
  // meet in the single check below.
  const auto key = key_text ? parse_minisign_public_key(*key_text)
                            : Result<MinisignPublicKey>(std::unexpected(Error{}));
  if (!key) return refuse("Tavlo Alpha UI public key is invalid");
  const auto signature = parse_minisign_signature(*signature_text);
  if (!signature) return refuse("Alpha UI signature is invalid");
  if (!verify_minisign(*key, *signature, bytes))
    return refuse("Alpha UI signature could not be verified");
  return {};
}

// Returns bytes that are not verified yet; verify_bundle must run on them. The caller has to check
// compressed_bytes against the limit first, because it is used here as the amount of memory to
// reserve.
Result<std::string> download_bundle(const domain::AlphaUiManifest& manifest) {
  FeedRequest request;
  request.url = manifest.bundle_url;
  request.max_read = domain::kAlphaUiMaxCompressedBytes + 1;
  request.reserve = manifest.compressed_bytes;
  // The final address must equal the offered one, so a redirect to another address is refused
  // before the body is read. A missing length passes, and verify_bundle then compares the real
  // size.
  request.accept = [&manifest](const FeedAnswer& a) {
    return a.final_url == manifest.bundle_url &&
           (!a.declared || *a.declared == manifest.compressed_bytes);
  };
  auto answer = TAVLO_TRY(fetch_or_fail(request, "Could not download Alpha UI: "));
  if (answer.refused) return refuse("Alpha UI download response does not match its manifest");
  return std::move(answer.body);
}

// Unpacks into a fresh ".installing-" folder, verifies it and renames it into place; the
// temporary folder is removed on any failure.
Result<> unpack_release(AlphaUiArchive& archive, const domain::AlphaUiManifest& manifest,
                        const fs::path& releases, const fs::path& release_dir) {
  // The temporary folder lies beside the final one, so the rename stays inside one parent folder
  // and release_dir appears with its content complete.
  const fs::path temp = releases / (std::string(kAlphaUiInstallingPrefix) + new_time_uuid_text());
  // mkdir fails when the name already exists, so unpacking starts in a folder made by this call
  // and therefore empty.
  if (::mkdir(temp.c_str(), 0777) != 0) return std::unexpected(io_error_at(errno, temp.string()));
  // The lambda gives every early return inside it one way out, so the cleanup below sees each
  // failure.
  auto placed = [&]() -> Result<> {
    TAVLO_TRY(unpack_alpha_ui_archive(archive, temp));
    TAVLO_TRY(read_alpha_ui_archive_manifest(temp, manifest));
    std::error_code ec;
    fs::rename(temp, release_dir, ec);
    if (ec) return std::unexpected(with_path(io_error(ec), release_dir.string()));
    // The rename changes the parent folder, so that folder is flushed to make the new name last
    // through a crash. If this step fails, temp is already gone under its old name: the cleanup
    // finds nothing, and release_dir stays for a later install to check and reuse.
    UniqueFd dir(::open(releases.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(io_error_at(errno, releases.string()));
    return flush_directory(dir.get());
  }();
  if (!placed) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }
  return placed;
}

// The release folder for `manifest`: an existing one that verifies is reused, else the archive
// is unpacked into it.
Result<> place_release(AlphaUiArchive& archive, const domain::AlphaUiManifest& manifest,
                       const fs::path& data_dir) {
  const fs::path releases = alpha_ui_releases_dir(data_dir, std::nullopt);
  TAVLO_TRY(make_directories(releases));
  const fs::path release_dir =
      alpha_ui_releases_dir(data_dir, domain::alpha_ui_release_from_manifest(manifest));
  std::error_code ec;
  // Does not follow links, so a link at this path is reported as a link and refused instead of
  // being judged by its target. A missing path may also set the error code, which is why that one
  // error is let through to the switch.
  const auto status = fs::symlink_status(release_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(with_path(io_error(ec), release_dir.string()));
  switch (status.type()) {
    case fs::file_type::directory:
      // An existing folder is never overwritten or repaired: if it does not match the manifest,
      // the installation fails with that error.
      return read_alpha_ui_archive_manifest(release_dir, manifest);
    case fs::file_type::symlink:
      return refuse("Alpha UI installation path is unsafe");
    case fs::file_type::not_found:
      return unpack_release(archive, manifest, releases, release_dir);
    default:
      return refuse("Alpha UI installation path is invalid");
  }
}

}  // namespace

// The network and parsing work runs without a lock. The registry is only read here, to compare
// generations, and install_alpha_ui_release decides again under the store lock.
Result<std::optional<domain::AlphaUiRelease>> check_alpha_ui_release(AlphaUiCoordinator& c,
                                                                     const fs::path& data_dir) {
  const AlphaUiHost host = alpha_ui_host(c);
  if (!host.configured())
    return fail(ErrorKind::unavailable, "Alpha UI updates are not enabled in this build");
  FeedRequest request;
  request.url = host.manifest_url;
  request.max_read = kManifestLimit + 1;
  request.accept = [&host](const FeedAnswer& a) {
    // An announced length of 16385 is refused here as an invalid response; the same size without
    // an announcement is caught after the read as too large.
    return a.final_url == host.manifest_url && (!a.declared || *a.declared <= kManifestLimit);
  };
  const auto answer = TAVLO_TRY(fetch_or_fail(request, "Could not check Alpha UI: "));
  if (answer.refused) return refuse("Alpha UI manifest response is invalid");
  if (answer.body.size() > kManifestLimit)
    return fail(ErrorKind::limit_exceeded, "Alpha UI manifest is too large");
  auto manifest = records::alpha_ui_manifest_from_json(answer.body);
  if (!manifest) return refuse("Invalid Alpha UI manifest: " + manifest.error().text());
  const std::uint32_t contract = TAVLO_TRY(check_packaged_ui_contract());
  TAVLO_TRY(domain::validate_alpha_ui_manifest(*manifest, contract, host.feed_base));
  const auto registry = TAVLO_TRY(read_alpha_ui_registry(data_dir, host.host_version, contract));
  // Made before the manifest is moved into the offer below, since the caller gets the release and
  // the coordinator keeps the whole manifest with its address, checksum and signature.
  std::optional<domain::AlphaUiRelease> release = domain::alpha_ui_release_from_manifest(*manifest);
  if (!domain::is_newer_alpha_ui_release(registry, *release)) release.reset();
  const auto guard = TAVLO_TRY(c.runtime_lock.lock());
  if (release) {
    c.offered_manifest = std::move(*manifest);
  } else {
    // Withdraws an earlier offer, so an install cannot use a manifest that the latest check found
    // to be no longer newer.
    c.offered_manifest.reset();
  }
  return release;
}

Result<std::string> install_alpha_ui_release(AlphaUiCoordinator& c, const fs::path& data_dir,
                                             std::uint64_t generation) {
  domain::AlphaUiManifest manifest;
  {
    // The lock covers only the comparison and the copy. The download works on the copy, so a check
    // that replaces the offer meanwhile cannot change what is being verified.
    const auto guard = TAVLO_TRY(c.runtime_lock.lock());
    if (!c.offered_manifest || c.offered_manifest->generation != generation)
      return fail(ErrorKind::conflict, "Check for this Alpha UI again before installing");
    manifest = *c.offered_manifest;
  }
  // Must come before the download, which reserves this many bytes and caps its read just above the
  // limit.
  if (manifest.compressed_bytes == 0 ||
      manifest.compressed_bytes > domain::kAlphaUiMaxCompressedBytes)
    return fail(ErrorKind::limit_exceeded, "Alpha UI download size is invalid");
  const AlphaUiHost host = alpha_ui_host(c);
  const std::string bytes = TAVLO_TRY(download_bundle(manifest));
  TAVLO_TRY(verify_bundle(host, manifest, bytes));
  // The archive refers to bytes without owning them; bytes is declared first and so is destroyed
  // after it.
  AlphaUiArchive archive = TAVLO_TRY(check_alpha_ui_archive(bytes, manifest));
  // Nothing was written up to here. From the release folder to the served root, no other
  // operation may read or change the store.
  // Staging is decided before the release folder is made, so that a release that is no longer
  // newer (one confirmed since the check) leaves nothing behind.
  const auto store = TAVLO_TRY(c.store_lock.lock());
  const std::uint32_t contract = TAVLO_TRY(check_packaged_ui_contract());
  auto registry = TAVLO_TRY(read_alpha_ui_registry(data_dir, host.host_version, contract));
  // Changes only the registry in memory. A failure from here up to the write below leaves the
  // stored registry as it was.
  TAVLO_TRY(
      domain::stage_alpha_ui_release(registry, domain::alpha_ui_release_from_manifest(manifest)));
  // The folder must be in place before the registry is written, or a crash in between would leave
  // a stored registry naming a release that is not on disk.
  TAVLO_TRY(place_release(archive, manifest, data_dir));
  const auto served = domain::begin_alpha_ui_launch(registry, c.launch_id);
  if (!served) return fail("Alpha UI could not be activated");
  TAVLO_TRY(write_alpha_ui_registry(data_dir, registry));
  // Serving starts only after the registry is stored, so a failed write does not switch the web
  // view's files.
  TAVLO_TRY(set_alpha_ui_root(c, data_dir, served));
  {
    const auto guard = TAVLO_TRY(c.runtime_lock.lock());
    // The offer is used up: a second install of the same generation answers with the conflict
    // above until another check offers it.
    c.offered_manifest.reset();
  }
  return std::string(kAlphaUiAddress);
}

}  // namespace tavlo::app
