/*
 * Collects what releases are checked against: the feed's address and key with the application's
 * version, and the native contract read from the JSON document built into the program. Nothing is
 * cached, so each call sees the coordinator's current override. A build without a feed shows up as
 * an empty manifest address, which configured() reports.
 */
#include "app/alpha_ui/alpha_ui_host.h"

#include <algorithm>
#include <tuple>

#include "app/config/app_config.h"
#include "records/json/record_json.h"
#include "records/record.h"

namespace tavlo::app {

namespace {

// Both keys must be present; other keys are skipped.
struct PackagedUiContract {
  std::uint32_t schema_version = 0;
  std::uint32_t native_contract = 0;

  static constexpr std::string_view record_name = "PackagedUiContract";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("schemaVersion", &PackagedUiContract::schema_version),
        records::required("nativeContract", &PackagedUiContract::native_contract));
  }
};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool AlphaUiHost::configured() const {
  return std::any_of(manifest_url.begin(), manifest_url.end(), [](char c) { return !is_white(c); });
}

AlphaUiHost alpha_ui_host(const AlphaUiCoordinator& coordinator) {
  AlphaUiHost host;
  // An override replaces address and key together, so the two never come from different sources.
  if (coordinator.feed_override) {
    host.feed_base = coordinator.feed_override->feed_base;
    host.bundle_key = coordinator.feed_override->bundle_key;
  } else {
    host.feed_base = std::string(kAlphaUiFeedBase);
    host.bundle_key = std::string(kUpdaterPublicKey);
  }
  // The path alone would not be blank, so appending it to an empty base would make configured()
  // answer true.
  if (!host.feed_base.empty())
    host.manifest_url = host.feed_base + std::string(kAlphaUiManifestPath);
  host.host_version = std::string(kVersion);
  return host;
}

Result<std::uint32_t> check_ui_contract_document(std::string_view document) {
  auto contract = records::json::read_json<PackagedUiContract>(document);
  if (!contract) {
    return fail(ErrorKind::invalid_input,
                "Invalid packaged Alpha UI contract: " + contract.error().text());
  }
  // A schema version of 1 with contract 11 passes; version 2, or contract 0, is refused.
  if (contract->schema_version != 1 || contract->native_contract == 0) {
    return fail(ErrorKind::invalid_input, "Packaged Alpha UI contract is invalid");
  }
  return contract->native_contract;
}

Result<std::uint32_t> check_packaged_ui_contract() {
  static_assert(kPackagedUiContract.size() == 49);
  return check_ui_contract_document(kPackagedUiContract);
}

}  // namespace tavlo::app
