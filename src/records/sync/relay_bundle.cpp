/*
 * Reads the relay's answers and converts sealed bundles and outbox entries to and from text. Pull
 * answers are walked by hand on a TextReader, because a stored bundle mixes the relay's keys with
 * the bundle's own in one object; the other records go through the generic JSON and YAML code. In
 * the hand-written readers a false return means that the error waits in the TextReader, and the
 * public functions take it from there.
 */
#include "records/sync/relay_bundle.h"

#include <limits>
#include <utility>

#include "records/json/record_json.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

namespace {

using json::TextReader;
using json::Value;

constexpr std::string_view kStoredRelayBundle = "StoredRelayBundle";
constexpr std::string_view kPullResponse = "PullResponse";

ReadError read_error(ReadErrorKind kind, std::string message) {
  ReadError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::expected<void, ReadError> read_kind(const Value& v, BundleKind& out) {
  static constexpr auto kNames = variant_names<BundleKind>();
  std::string_view name;
  // Stays null for the plain string form, so the payload test further down applies to the object
  // form alone.
  const Value* payload = nullptr;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object()) {
    const json::Object& o = v.as_object();
    if (o.size() != 1) {
      return std::unexpected(read_error(ReadErrorKind::invalid_value,
                                        invalid_value_message("map", "map with a single key")));
    }
    // For {"delta":null} the name is "delta" and the payload is the null value.
    name = o.begin()->first;
    payload = &o.begin()->second;
  } else {
    return std::unexpected(read_error(ReadErrorKind::invalid_type,
                                      invalid_type_message(json::describe(v), "string or map")));
  }
  auto kind = variant_from_name<BundleKind>(name);
  // The name is judged before the payload: {"other":5} is reported as an unknown variant, not as a
  // payload of the wrong type.
  if (!kind) {
    return std::unexpected(
        read_error(ReadErrorKind::unknown_variant, unknown_variant_message(name, kNames)));
  }
  // The unit payload of the one-key form: null, or an empty object.
  if (payload && !payload->is_null() && !(payload->is_object() && payload->as_object().empty())) {
    return std::unexpected(read_error(ReadErrorKind::invalid_type,
                                      invalid_type_message(json::describe(*payload), "unit")));
  }
  out = *kind;
  return {};
}

// A RelayBundle field from a kept value; "kind" has its own forms.
template <class T>
std::expected<void, ReadError> read_bundle_field(const Value& v, T& out) {
  // The kind is picked out by its C++ type, so its two JSON forms are handled by the same code
  // here and in bundle_kind_from_json.
  if constexpr (std::is_same_v<T, BundleKind>) {
    return read_kind(v, out);
  } else {
    json::ValueReader reader;
    if (!json::detail::read(reader, v, out)) return std::unexpected(reader.take_error());
    return {};
  }
}

// The bundle's own keys of a stored bundle, kept while the object was walked.
std::expected<RelayBundle, ReadError> bundle_from_kept(
    const std::vector<std::pair<std::string, Value>>& kept) {
  RelayBundle bundle;
  // Indexed by a field's position in RelayBundle::fields(), the same index that with_field hands
  // to the callback.
  std::array<bool, field_count<RelayBundle>()> seen{};
  for (const auto& [key, value] : kept) {
    std::expected<void, ReadError> status;
    json::detail::with_field<RelayBundle>(key, [&](const auto& field, std::size_t i) {
      // Repeats are still present in `kept`, which is a list in text order and not a map, so a
      // second "nonce" is caught here.
      if (seen[i]) {
        status = std::unexpected(
            read_error(ReadErrorKind::duplicate_key, duplicate_field_message(field.key)));
        // Leaves only the callback; the failure travels in `status`, which is tested after each
        // key and ends the loop.
        return;
      }
      seen[i] = true;
      status = read_bundle_field(value, bundle.*(field.member));
    });
    TAVLO_TRY(std::move(status));
  }
  std::string_view missing = json::detail::first_missing<RelayBundle>(seen);
  if (!missing.empty()) {
    return std::unexpected(read_error(ReadErrorKind::missing_key, missing_field_message(missing)));
  }
  return bundle;
}

bool is_bundle_key(std::string_view key) {
  // The callback is empty because only the answer whether a field has this key is wanted.
  return json::detail::with_field<RelayBundle>(key, [](const auto&, std::size_t) {});
}

// The relay's three keys are read straight into `out`, while the bundle's keys are kept as values
// and converted once the object has ended. A missing "cursor" is therefore reported before a
// bundle field of the wrong type.
bool read_stored(TextReader& in, StoredRelayBundle& out) {
  if (in.peek() != '{') return in.fail_invalid_type("struct " + std::string(kStoredRelayBundle));
  if (!in.enter()) return false;
  bool seen_cursor = false;
  bool seen_uploaded = false;
  bool seen_expires = false;
  std::vector<std::pair<std::string, Value>> kept;
  bool first = true;
  std::string_view key;
  int r;
  while ((r = in.next_key(first, key)) == 1) {
    // Must run before the value is read: it refuses a repeated key, marks it as seen and consumes
    // the colon.
    auto own = [&](bool& seen) {
      if (seen) return in.fail(ReadErrorKind::duplicate_key, duplicate_field_message(key));
      seen = true;
      return in.colon();
    };
    if (key == "cursor") {
      if (!own(seen_cursor) ||
          !in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out.cursor)) {
        return false;
      }
    } else if (key == "uploadedAt" || key == "expiresAt") {
      const bool uploaded = key == "uploadedAt";
      std::int64_t v;
      if (!own(uploaded ? seen_uploaded : seen_expires) ||
          !in.read_signed(std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max(), "i64", v)) {
        return false;
      }
      (uploaded ? out.uploaded_at : out.expires_at) = v;
    } else if (is_bundle_key(key)) {
      std::string name(key);  // `key` is only valid until the next string is read
      Value value;
      if (!in.colon() || !in.read_value(value)) return false;
      kept.emplace_back(std::move(name), std::move(value));
    } else {
      // Keys known to neither side are skipped here, although RelayBundle refuses unknown keys
      // when it is read through its own description.
      if (!in.colon() || !in.skip_value()) return false;
    }
  }
  if (r < 0) return false;
  in.leave();
  for (auto [seen, name] :
       {std::pair{seen_cursor, "cursor"}, std::pair{seen_uploaded, "uploadedAt"},
        std::pair{seen_expires, "expiresAt"}}) {
    // With several keys absent, the first in the order of this list is the one named.
    if (!seen) return in.fail(ReadErrorKind::missing_key, missing_field_message(name));
  }
  auto bundle = bundle_from_kept(kept);
  if (!bundle) return in.fail(bundle.error().kind, std::move(bundle.error().message));
  out.bundle = std::move(*bundle);
  return true;
}

bool read_bundles(TextReader& in, std::vector<StoredRelayBundle>& out) {
  if (in.peek() != '[') return in.fail_invalid_type("a sequence");
  if (!in.enter()) return false;
  out.clear();
  bool first = true;
  int r;
  while ((r = in.next_element(first)) == 1) {
    // The element joins the list before it is filled, so a failure leaves a partial one behind;
    // pull_response_from_json then returns the error and drops the whole answer.
    if (!read_stored(in, out.emplace_back())) return false;
  }
  if (r < 0) return false;
  in.leave();
  return true;
}

// Serves both forms of the answer. `index` is a position in read_pull's kKeys, and the default
// case stands for 2, "hasMore".
bool read_pull_field(TextReader& in, std::size_t index, PullResponse& out) {
  switch (index) {
    case 0:
      return read_bundles(in, out.bundles);
    case 1:
      return in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out.cursor);
    default:
      return in.read_bool(out.has_more);
  }
}

bool read_pull(TextReader& in, PullResponse& out) {
  // The order matters twice: it must match the cases of read_pull_field, and it is the element
  // order of the array form.
  static constexpr std::array<std::string_view, 3> kKeys{"bundles", "cursor", "hasMore"};
  const int c = in.peek();
  if (c == '{') {
    if (!in.enter()) return false;
    std::array<bool, 3> seen{};
    bool first = true;
    std::string_view key;
    int r;
    while ((r = in.next_key(first, key)) == 1) {
      std::size_t index = 0;
      while (index < kKeys.size() && kKeys[index] != key) ++index;
      // The search stops at 3 for an unknown key, which is skipped before the duplicate test and
      // so may occur more than once.
      if (index == kKeys.size()) {
        if (!in.colon() || !in.skip_value()) return false;
        continue;
      }
      if (seen[index]) {
        return in.fail(ReadErrorKind::duplicate_key, duplicate_field_message(kKeys[index]));
      }
      seen[index] = true;
      if (!in.colon() || !read_pull_field(in, index, out)) return false;
    }
    if (r < 0) return false;
    in.leave();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!seen[i]) return in.fail(ReadErrorKind::missing_key, missing_field_message(kKeys[i]));
    }
    return true;
  }
  if (c == '[') {
    if (!in.enter()) return false;
    bool first = true;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const int r = in.next_element(first);
      if (r < 0) return false;
      // The array ended early: [[],5] fills the bundles and the cursor, then stops at i = 2, and
      // the message gives 2 as the length found.
      if (r == 0) {
        return in.fail(ReadErrorKind::invalid_length,
                       invalid_length_message(i, struct_with_elements(kPullResponse, 3)));
      }
      if (!read_pull_field(in, i, out)) return false;
    }
    return in.end_fixed_array();
  }
  return in.fail_invalid_type("struct " + std::string(kPullResponse));
}

}  // namespace

std::string relay_bundle_to_json(const RelayBundle& bundle) { return json::to_json(bundle); }

Result<> check_relay_bundle_size(std::string_view json) {
  // Counts the bytes of the JSON text, so the ciphertext weighs in as base64url, four characters
  // for every three bytes.
  if (json.size() > kMaxRelayBundleJsonBytes) {
    return fail(ErrorKind::limit_exceeded, "Encrypted sync bundle exceeds the relay limit");
  }
  return {};
}

std::expected<void, ReadError> check_upload_answer(std::string_view body) {
  TextReader in(body);
  // The value is walked without being kept; finish() comes after it to deal with what follows the
  // document.
  if (!in.skip_value() || !in.finish()) return std::unexpected(in.take_error());
  return {};
}

std::expected<PullResponse, ReadError> pull_response_from_json(std::string_view text) {
  TextReader in(text);
  PullResponse out;
  // `out` may be partly filled when reading fails, but it is returned only after finish() has
  // succeeded.
  if (!read_pull(in, out) || !in.finish()) return std::unexpected(in.take_error());
  return out;
}

std::expected<StoredRelayBundle, ReadError> stored_relay_bundle_from_json(std::string_view text) {
  TextReader in(text);
  StoredRelayBundle out;
  if (!read_stored(in, out) || !in.finish()) return std::unexpected(in.take_error());
  return out;
}

std::expected<BundleKind, ReadError> bundle_kind_from_json(const json::Value& value) {
  BundleKind kind{};
  TAVLO_TRY(read_kind(value, kind));
  return kind;
}

std::expected<BundleKind, ReadError> bundle_kind_from_yaml(std::string_view text) {
  return yaml::read_yaml<BundleKind>(text);
}

std::string pending_upload_to_yaml(const PendingUpload& entry) { return yaml::write_yaml(entry); }

std::expected<PendingUpload, ReadError> pending_upload_from_yaml(std::string_view text) {
  // Stricter than a pull answer: both PendingUpload and the RelayBundle inside it refuse unknown
  // keys, so an extra key at either level fails the entry.
  return yaml::read_yaml<PendingUpload>(text);
}

std::expected<RelayBundle, ReadError> relay_bundle_from_yaml(std::string_view text) {
  return yaml::read_yaml<RelayBundle>(text);
}

}  // namespace tavlo::records
