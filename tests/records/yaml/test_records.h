/*
 * Defines the small records, enums and checked text type that the YAML tests read and write. Each
 * record pairs plain members with a static fields() tuple that ties a document key to a member
 * pointer and says whether the key is required, defaulted or optional. The order of that tuple is
 * the order of the written keys. Some records add check(), which judges a whole record, and one
 * names a member that holds the keys its own table doesn't list.
 */
#pragma once
// Small records shaped like the stored ones, for the YAML tests.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/json/value.h"
#include "records/record.h"
#include "records/yaml/generic_value.h"

namespace tavlo::records::yaml::testing {

enum class NoteKind { note, daily };
// The parameter carries a type and no value, and it makes the enum's namespace an associated one,
// so an unqualified call can find this overload. The entries aren't in enumerator order, so each
// spelling is tied to its value by the pair and not by position.
constexpr auto enum_variants(std::type_identity<NoteKind>) {
  return std::array{Variant<NoteKind>{"daily", NoteKind::daily},
                    Variant<NoteKind>{"note", NoteKind::note}};
}

enum class RevisionSource {
  before_pairing,
  shared_garden,
  pairing_resolution,
  before_restore,
  restored_version
};
constexpr auto enum_variants(std::type_identity<RevisionSource>) {
  using V = Variant<RevisionSource>;
  // std::array deduces its length from this list, so a new enumerator takes one more entry and no
  // count to update.
  return std::array{V{"before_pairing", RevisionSource::before_pairing},
                    V{"shared_garden", RevisionSource::shared_garden},
                    V{"pairing_resolution", RevisionSource::pairing_resolution},
                    V{"before_restore", RevisionSource::before_restore},
                    V{"restored_version", RevisionSource::restored_version}};
}

struct TrashEntry {
  std::string id;
  std::string note_id;
  std::string title;
  std::string kind;
  std::string trashed_at;
  static constexpr std::string_view record_name = "TrashEntry";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // Keys are spelled as in the document and may differ from the member: noteId fills note_id.
  static constexpr auto fields() {
    return std::make_tuple(
        required("id", &TrashEntry::id), required("noteId", &TrashEntry::note_id),
        required("title", &TrashEntry::title), required("kind", &TrashEntry::kind),
        required("trashedAt", &TrashEntry::trashed_at));
  }
  // Lets a test compare a whole record after a round trip in one step.
  bool operator==(const TrashEntry&) const = default;
};

struct RevisionRef {
  std::string revision;
  std::int64_t recorded_at = 0;
  // Stored under the key "protected", which is a C++ keyword and so can't be the member's name.
  bool is_protected = false;
  bool boundary = false;
  std::optional<RevisionSource> source;
  static constexpr std::string_view record_name = "RevisionRef";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // An unset source leaves its key out, while boundary is written even when it holds its default,
  // as "boundary: false".
  static constexpr auto fields() {
    return std::make_tuple(required("revision", &RevisionRef::revision),
                           required("recordedAt", &RevisionRef::recorded_at),
                           required("protected", &RevisionRef::is_protected),
                           defaulted("boundary", &RevisionRef::boundary),
                           optional("source", &RevisionRef::source, WhenAbsent::leave_out));
  }
  bool operator==(const RevisionRef&) const = default;
};

struct Checkpoint {
  std::string markdown;
  // With no WhenAbsent argument in fields(), an empty value is written as "revision: null" and the
  // key stays.
  std::optional<RevisionRef> revision;
  static constexpr std::string_view record_name = "Checkpoint";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("markdown", &Checkpoint::markdown),
                           optional("revision", &Checkpoint::revision));
  }
  bool operator==(const Checkpoint&) const = default;
};

// Both members may be empty, and the record then still writes both keys, each as null.
struct EditingHistoryFile {
  std::optional<Checkpoint> committed;
  std::optional<Checkpoint> pending;
  static constexpr std::string_view record_name = "EditingHistoryFile";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(optional("committed", &EditingHistoryFile::committed),
                           optional("pending", &EditingHistoryFile::pending));
  }
  bool operator==(const EditingHistoryFile&) const = default;
};

// A text checked as it is read.
class GardenId {
 public:
  // The length is counted in bytes: "abcd" passes, while a four-letter text with one "ü" has five
  // bytes in UTF-8 and is refused. The error is the reason as plain text.
  static std::expected<GardenId, std::string> from_text(std::string_view text) {
    if (text.size() != 4) return std::unexpected("invalid Garden id");
    GardenId id;
    id.text_ = std::string(text);
    return id;
  }
  // The view points into this object, so it must not outlive it.
  std::string_view text() const { return text_; }
  bool operator==(const GardenId&) const = default;

 private:
  std::string text_;
};

// One member of every kind.
struct Sample {
  std::uint8_t version = 0;
  std::int64_t at = 0;
  bool flag = false;
  std::optional<NoteKind> kind;
  std::vector<std::uint32_t> counts;
  std::optional<RevisionRef> nested;
  json::Value state;
  std::optional<json::Value> title_state;
  std::optional<std::string> note;
  std::optional<GardenId> garden;
  double score = 0;
  static constexpr std::string_view record_name = "Sample";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // The three leave_out members vanish from the text when unset; kind and nested have no such
  // argument. Moving an entry here changes the layout that the writer tests spell out in full.
  static constexpr auto fields() {
    return std::make_tuple(required("version", &Sample::version), defaulted("at", &Sample::at),
                           defaulted("flag", &Sample::flag), optional("kind", &Sample::kind),
                           defaulted("counts", &Sample::counts),
                           optional("nested", &Sample::nested), defaulted("state", &Sample::state),
                           optional("titleState", &Sample::title_state, WhenAbsent::leave_out),
                           optional("note", &Sample::note, WhenAbsent::leave_out),
                           optional("garden", &Sample::garden, WhenAbsent::leave_out),
                           defaulted("score", &Sample::score));
  }
  // Runs on a filled record, so a rule could span several members. Here 99 is refused although it
  // fits the member's type.
  static std::expected<void, std::string> check(const Sample& s) {
    if (s.version == 99) return std::unexpected("version 99 is reserved");
    return {};
  }
};

// Own keys read directly, every other key kept.
struct Metadata {
  std::optional<std::string> id;
  std::optional<NoteKind> kind;
  // Holds the entries whose keys aren't in fields(), in document order. They are written after the
  // fields, and an entry whose key is also a field's is dropped in writing.
  GenericEntries extra;
  static constexpr std::string_view record_name = "Metadata";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(optional("id", &Metadata::id, WhenAbsent::leave_out),
                           optional("kind", &Metadata::kind, WhenAbsent::leave_out));
  }
  // A pointer to member, so the list can be reached in whichever Metadata object is being handled.
  static constexpr auto kept_keys() { return &Metadata::extra; }
};

struct TavloMeta {
  std::string decision;
  std::optional<std::uint8_t> rank;
  bool seen = false;
  static constexpr std::string_view record_name = "TavloMeta";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("decision", &TavloMeta::decision),
                           optional("rank", &TavloMeta::rank), defaulted("seen", &TavloMeta::seen));
  }
  bool operator==(const TavloMeta&) const = default;
};

// Shares no key with LegacyLocation, and both refuse unknown keys, so a document can match at most
// one of the two.
struct LocationV2 {
  std::uint32_t version = 0;
  std::string locator;
  static constexpr std::string_view record_name = "LocationV2";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("version", &LocationV2::version),
                           required("locator", &LocationV2::locator));
  }
  // Only 2 passes, so a default-constructed record with version 0 doesn't meet its own check.
  static std::expected<void, std::string> check(const LocationV2& l) {
    if (l.version != 2) return std::unexpected("unsupported version");
    return {};
  }
};

struct LegacyLocation {
  std::string path;
  static constexpr std::string_view record_name = "LegacyLocation";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("path", &LegacyLocation::path));
  }
};

}  // namespace tavlo::records::yaml::testing
