#pragma once
// The errors of the HelvoDB engine.
//
// `IoError` is what the storage layer answers: the file system's own error (with its errno) or
// one the engine makes itself, with a kind (invalid input, invalid data, ...) and a text.
// `HelvoError` is the engine's one error type: 36 variants, each a struct of its own in
// namespace helvodb::herr, whose position in the variant gives the stable code "HELVO-0NN".
// Display texts reach users and logs and are kept byte for byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace helvodb {

enum class IoErrorKind : std::uint8_t {
  os,             // a system call failed; os_code holds its errno
  invalid_input,  // the caller's input was refused ("Payload too large", a wrong dimension)
  invalid_data,   // stored bytes are damaged or inconsistent
  not_found,      // the thing looked for does not exist
  other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  int os_code = 0;      // errno for kind os, else 0
  std::string message;  // the display text

  // The system's text for `os_code`: "No such file or directory (os error 2)".
  static IoError from_errno(int os_code);
  // from_errno(errno), read at the call.
  static IoError last();
  static IoError invalid_input(std::string text) {
    return {IoErrorKind::invalid_input, 0, std::move(text)};
  }
  static IoError invalid_data(std::string text) {
    return {IoErrorKind::invalid_data, 0, std::move(text)};
  }
  static IoError not_found(std::string text) {
    return {IoErrorKind::not_found, 0, std::move(text)};
  }
  static IoError other(std::string text) { return {IoErrorKind::other, 0, std::move(text)}; }

  const std::string& text() const { return message; }
  bool operator==(const IoError&) const = default;
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError e) {
  return std::unexpected<IoError>(std::move(e));
}
inline std::unexpected<IoError> io_fail_errno() {
  return std::unexpected<IoError>(IoError::last());
}

namespace herr {
#define HELVODB_TEXT_VARIANT(Name)                \
  struct Name {                                   \
    std::string text;                             \
    bool operator==(const Name&) const = default; \
  };
#define HELVODB_ID_VARIANT(Name)                  \
  struct Name {                                   \
    std::uint64_t id = 0;                         \
    bool operator==(const Name&) const = default; \
  };
HELVODB_TEXT_VARIANT(CollectionExists)  // text: collection name
HELVODB_TEXT_VARIANT(CollectionNotFound)
HELVODB_ID_VARIANT(PointNotFound)
struct DimensionMismatch {
  std::size_t expected = 0;
  std::size_t actual = 0;
  bool operator==(const DimensionMismatch&) const = default;
};
HELVODB_TEXT_VARIANT(InvalidVector)
HELVODB_TEXT_VARIANT(Storage)
HELVODB_TEXT_VARIANT(Index)
HELVODB_TEXT_VARIANT(IndexCorrupted)
HELVODB_TEXT_VARIANT(Config)  // display text of a ConfigError
HELVODB_TEXT_VARIANT(Query)
struct Io {
  IoError error;
  bool operator==(const Io&) const = default;
};
HELVODB_TEXT_VARIANT(Serialization)
HELVODB_TEXT_VARIANT(Internal)
HELVODB_TEXT_VARIANT(VectorNotAllowed)  // collection name
HELVODB_TEXT_VARIANT(SearchNotSupported)
HELVODB_TEXT_VARIANT(VectorRequired)
HELVODB_TEXT_VARIANT(SchemaValidation)
HELVODB_TEXT_VARIANT(GraphNotSupported)
HELVODB_ID_VARIANT(EdgeExists)
HELVODB_ID_VARIANT(EdgeNotFound)
HELVODB_TEXT_VARIANT(InvalidEdgeLabel)
HELVODB_ID_VARIANT(NodeNotFound)
HELVODB_TEXT_VARIANT(Overflow)
HELVODB_TEXT_VARIANT(ColumnStoreError)
HELVODB_TEXT_VARIANT(GpuError)
HELVODB_TEXT_VARIANT(EpochMismatch)
HELVODB_TEXT_VARIANT(GuardRail)
HELVODB_TEXT_VARIANT(InvalidQuantizerConfig)
HELVODB_TEXT_VARIANT(TrainingFailed)
HELVODB_TEXT_VARIANT(SparseIndexError)
HELVODB_TEXT_VARIANT(DatabaseLocked)  // the database directory path
struct InvalidDimension {
  std::size_t dimension = 0;
  std::size_t min = 0;
  std::size_t max = 0;
  bool operator==(const InvalidDimension&) const = default;
};
HELVODB_TEXT_VARIANT(AllocationFailed)
struct InvalidCollectionName {
  std::string name;
  std::string reason;
  bool operator==(const InvalidCollectionName&) const = default;
};
HELVODB_TEXT_VARIANT(SnapshotBuildFailed)
struct IncompatibleSchemaVersion {
  std::uint32_t found = 0;
  std::uint32_t supported = 0;
  bool operator==(const IncompatibleSchemaVersion&) const = default;
};
#undef HELVODB_TEXT_VARIANT
#undef HELVODB_ID_VARIANT
}  // namespace herr

class HelvoError {
 public:
  using Variant =
      std::variant<herr::CollectionExists, herr::CollectionNotFound, herr::PointNotFound,
                   herr::DimensionMismatch, herr::InvalidVector, herr::Storage, herr::Index,
                   herr::IndexCorrupted, herr::Config, herr::Query, herr::Io, herr::Serialization,
                   herr::Internal, herr::VectorNotAllowed, herr::SearchNotSupported,
                   herr::VectorRequired, herr::SchemaValidation, herr::GraphNotSupported,
                   herr::EdgeExists, herr::EdgeNotFound, herr::InvalidEdgeLabel, herr::NodeNotFound,
                   herr::Overflow, herr::ColumnStoreError, herr::GpuError, herr::EpochMismatch,
                   herr::GuardRail, herr::InvalidQuantizerConfig, herr::TrainingFailed,
                   herr::SparseIndexError, herr::DatabaseLocked, herr::InvalidDimension,
                   herr::AllocationFailed, herr::InvalidCollectionName, herr::SnapshotBuildFailed,
                   herr::IncompatibleSchemaVersion>;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> HelvoError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: each variant is an error
  // A system or storage error is the Io variant.
  HelvoError(IoError e) : v_(herr::Io{std::move(e)}) {}  // NOLINT: the documented conversion

  static HelvoError index(std::string text) { return herr::Index{std::move(text)}; }
  static HelvoError io(IoError e) { return herr::Io{std::move(e)}; }
  static HelvoError serialization(std::string text) { return herr::Serialization{std::move(text)}; }
  static HelvoError internal(std::string text) { return herr::Internal{std::move(text)}; }

  std::size_t tag() const { return v_.index(); }
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // "HELVO-" and the variant's 1-based position in three digits.
  std::string code() const;
  // The display text: "[HELVO-0NN] " and the variant's message.
  std::string message() const;
  // The variant's name and payload: Index("x"), DimensionMismatch { expected: 3, actual: 4 }.
  std::string debug_string() const;
  bool operator==(const HelvoError&) const = default;

 private:
  Variant v_;
};

template <class T = void>
using HelvoResult = std::expected<T, HelvoError>;

inline std::unexpected<HelvoError> helvo_fail(HelvoError e) {
  return std::unexpected<HelvoError>(std::move(e));
}

// The sparse-index files' write errors (SparseIndexError): "compact idx write: {}" and
// "WAL write failed: {}" with the system error's text.
HelvoError sparse_compact_write_error(const IoError& e);
HelvoError sparse_wal_write_error(const IoError& e);

}  // namespace helvodb
