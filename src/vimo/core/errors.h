#pragma once
// The errors of the CRDT library. Every fallible operation of the library (document,
// transactions, op log, states, encodings, block store) answers a VimoError; tree operations
// carry a VimoTreeError inside it, and export answers a VimoEncodeError. Their display texts
// reach users and logs and are kept byte for byte.
//
// Each variant is a struct of its own in namespace vimo::err (vimo::tree_err, vimo::encode_err);
// the variant's position in the error's std::variant is its tag.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vimo/core/container_id.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"

namespace vimo {

namespace tree_err {
struct CyclicMoveError {
  bool operator==(const CyclicMoveError&) const = default;
};
struct InvalidParent {
  bool operator==(const InvalidParent&) const = default;
};
struct TreeNodeParentNotFound {
  TreeID id;
  bool operator==(const TreeNodeParentNotFound&) const = default;
};
struct TreeNodeNotExist {
  TreeID id;
  bool operator==(const TreeNodeNotExist&) const = default;
};
struct IndexOutOfBound {
  std::size_t len = 0;
  std::size_t index = 0;
  bool operator==(const IndexOutOfBound&) const = default;
};
struct FractionalIndexNotEnabled {
  bool operator==(const FractionalIndexNotEnabled&) const = default;
};
struct TreeNodeDeletedOrNotExist {
  TreeID id;
  bool operator==(const TreeNodeDeletedOrNotExist&) const = default;
};
}  // namespace tree_err

class VimoTreeError {
 public:
  using Variant = std::variant<tree_err::CyclicMoveError, tree_err::InvalidParent,
                               tree_err::TreeNodeParentNotFound, tree_err::TreeNodeNotExist,
                               tree_err::IndexOutOfBound, tree_err::FractionalIndexNotEnabled,
                               tree_err::TreeNodeDeletedOrNotExist>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> VimoTreeError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: each variant is an error

  std::size_t tag() const { return v_.index(); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  std::string message() const;
  std::string debug_string() const;
  bool operator==(const VimoTreeError&) const = default;

 private:
  Variant v_;
};

namespace err {
struct UnmatchedContext {
  // `found` is the peer of the transaction's document (the context), `expected` the peer of the
  // document the container belongs to; the message names the context first.
  std::uint64_t expected = 0;
  std::uint64_t found = 0;
  bool operator==(const UnmatchedContext&) const = default;
};
struct DecodeVersionVectorError {
  bool operator==(const DecodeVersionVectorError&) const = default;
};
struct DecodeError {
  std::string text;
  bool operator==(const DecodeError&) const = default;
};
struct DecodeDataCorruptionError {
  bool operator==(const DecodeDataCorruptionError&) const = default;
};
struct DecodeChecksumMismatchError {
  bool operator==(const DecodeChecksumMismatchError&) const = default;
};
struct IncompatibleFutureEncodingError {
  std::size_t version = 0;
  bool operator==(const IncompatibleFutureEncodingError&) const = default;
};
struct JsError {
  std::string text;
  bool operator==(const JsError&) const = default;
};
struct LockError {
  bool operator==(const LockError&) const = default;
};
struct DuplicatedTransactionError {
  bool operator==(const DuplicatedTransactionError&) const = default;
};
struct NotFoundError {
  std::string text;
  bool operator==(const NotFoundError&) const = default;
};
struct TransactionError {
  std::string text;
  bool operator==(const TransactionError&) const = default;
};
struct OutOfBound {
  std::size_t pos = 0;
  std::size_t len = 0;
  std::string info;
  bool operator==(const OutOfBound&) const = default;
};
struct UsedOpID {
  ID id;
  bool operator==(const UsedOpID&) const = default;
};
struct ConcurrentOpsWithSamePeerID {
  PeerID peer = 0;
  Counter last_counter = 0;
  Counter current = 0;
  bool operator==(const ConcurrentOpsWithSamePeerID&) const = default;
};
struct TreeError {
  VimoTreeError error;
  bool operator==(const TreeError&) const = default;
};
struct ArgErr {
  std::string text;
  bool operator==(const ArgErr&) const = default;
};
struct AutoCommitNotStarted {
  bool operator==(const AutoCommitNotStarted&) const = default;
};
struct StyleConfigMissing {
  InternalString key;
  bool operator==(const StyleConfigMissing&) const = default;
};
struct Unknown {
  std::string text;
  bool operator==(const Unknown&) const = default;
};
struct FrontiersNotFound {
  ID id;
  bool operator==(const FrontiersNotFound&) const = default;
};
struct ImportWhenInTxn {
  bool operator==(const ImportWhenInTxn&) const = default;
};
struct MisuseDetachedContainer {
  std::string method;
  bool operator==(const MisuseDetachedContainer&) const = default;
};
struct NotImplemented {
  std::string text;
  bool operator==(const NotImplemented&) const = default;
};
struct ReattachAttachedContainer {
  bool operator==(const ReattachAttachedContainer&) const = default;
};
struct EditWhenDetached {
  bool operator==(const EditWhenDetached&) const = default;
};
struct UndoInvalidIdSpan {
  ID id;
  bool operator==(const UndoInvalidIdSpan&) const = default;
};
struct UndoWithDifferentPeerId {
  PeerID expected = 0;
  PeerID actual = 0;
  bool operator==(const UndoWithDifferentPeerId&) const = default;
};
struct UndoGroupAlreadyStarted {
  bool operator==(const UndoGroupAlreadyStarted&) const = default;
};
struct InvalidJsonSchema {
  bool operator==(const InvalidJsonSchema&) const = default;
};
struct UTF8InUnicodeCodePoint {
  std::size_t pos = 0;
  bool operator==(const UTF8InUnicodeCodePoint&) const = default;
};
struct UTF16InUnicodeCodePoint {
  std::size_t pos = 0;
  bool operator==(const UTF16InUnicodeCodePoint&) const = default;
};
struct EndIndexLessThanStartIndex {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const EndIndexLessThanStartIndex&) const = default;
};
struct InvalidRootContainerName {
  bool operator==(const InvalidRootContainerName&) const = default;
};
struct ImportUpdatesThatDependsOnOutdatedVersion {
  bool operator==(const ImportUpdatesThatDependsOnOutdatedVersion&) const = default;
};
struct SwitchToVersionBeforeShallowRoot {
  bool operator==(const SwitchToVersionBeforeShallowRoot&) const = default;
};
// The ids are held by pointer so that the error stays small.
struct ContainerDeleted {
  std::shared_ptr<const ContainerID> container;
  bool operator==(const ContainerDeleted& o) const { return *container == *o.container; }
};
struct InvalidPeerID {
  bool operator==(const InvalidPeerID&) const = default;
};
struct ContainersNotFound {
  std::shared_ptr<const std::vector<ContainerID>> containers;
  bool operator==(const ContainersNotFound& o) const { return *containers == *o.containers; }
};
struct ImportUnsupportedEncodingMode {
  bool operator==(const ImportUnsupportedEncodingMode&) const = default;
};
}  // namespace err

// How the columnar layer's failures surface (its ColumnError is the encoding folder's): the
// column-decode, run-length encode and decode, and overflow kinds are decoding failures; every
// other kind is passed on as Unknown.
enum class ColumnarFailure : std::uint8_t { decoding, other };

class VimoError {
 public:
  using Variant = std::variant<
      err::UnmatchedContext, err::DecodeVersionVectorError, err::DecodeError,
      err::DecodeDataCorruptionError, err::DecodeChecksumMismatchError,
      err::IncompatibleFutureEncodingError, err::JsError, err::LockError,
      err::DuplicatedTransactionError, err::NotFoundError, err::TransactionError, err::OutOfBound,
      err::UsedOpID, err::ConcurrentOpsWithSamePeerID, err::TreeError, err::ArgErr,
      err::AutoCommitNotStarted, err::StyleConfigMissing, err::Unknown, err::FrontiersNotFound,
      err::ImportWhenInTxn, err::MisuseDetachedContainer, err::NotImplemented,
      err::ReattachAttachedContainer, err::EditWhenDetached, err::UndoInvalidIdSpan,
      err::UndoWithDifferentPeerId, err::UndoGroupAlreadyStarted, err::InvalidJsonSchema,
      err::UTF8InUnicodeCodePoint, err::UTF16InUnicodeCodePoint, err::EndIndexLessThanStartIndex,
      err::InvalidRootContainerName, err::ImportUpdatesThatDependsOnOutdatedVersion,
      err::SwitchToVersionBeforeShallowRoot, err::ContainerDeleted, err::InvalidPeerID,
      err::ContainersNotFound, err::ImportUnsupportedEncodingMode>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> VimoError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: each variant is an error

  // Shorthands for the variants that carry one text or an id list.
  static VimoError decode(std::string text) { return err::DecodeError{std::move(text)}; }
  static VimoError unknown(std::string text) { return err::Unknown{std::move(text)}; }
  // What a decoder answers for bytes no writer produces.
  static VimoError corrupt_data() { return err::DecodeDataCorruptionError{}; }
  // A handler used with a transaction of another document: the transaction's document peer is
  // the context (`found`, named first), the handler's the container's (`expected`).
  static VimoError unmatched_context(PeerID transaction_peer, PeerID container_peer) {
    return err::UnmatchedContext{.expected = container_peer, .found = transaction_peer};
  }
  static VimoError container_deleted(ContainerID id);
  static VimoError containers_not_found(std::vector<ContainerID> ids);
  // A failure of the columnar layer, given its class and its display text: DecodeError "Failed
  // to decode Columnar: {text}" for decoding failures, Unknown(text) otherwise.
  static VimoError from_columnar(ColumnarFailure failure, std::string display_text);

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

  // The display text: the one way errors become text.
  std::string message() const;
  // The variant's name with its fields: LockError, DecodeError("x"), OutOfBound { pos: 1, ... }.
  std::string debug_string() const;

  bool operator==(const VimoError&) const = default;

 private:
  Variant v_;
};

template <class T = void>
using VimoResult = std::expected<T, VimoError>;

namespace encode_err {
struct FrontiersNotFound {
  std::string text;
  bool operator==(const FrontiersNotFound&) const = default;
};
struct ShallowSnapshotIncompatibleWithOldFormat {
  bool operator==(const ShallowSnapshotIncompatibleWithOldFormat&) const = default;
};
struct UnknownContainer {
  bool operator==(const UnknownContainer&) const = default;
};
struct InternalError {
  std::string text;
  bool operator==(const InternalError&) const = default;
};
}  // namespace encode_err

// The error of export.
class VimoEncodeError {
 public:
  using Variant = std::variant<encode_err::FrontiersNotFound,
                               encode_err::ShallowSnapshotIncompatibleWithOldFormat,
                               encode_err::UnknownContainer, encode_err::InternalError>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> VimoEncodeError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: each variant is an error

  // An export step's VimoError: NotFoundError and FrontiersNotFound keep their text as
  // FrontiersNotFound, Unknown keeps its text as InternalError, any other error becomes
  // InternalError with its display text.
  static VimoEncodeError from_vimo_error(VimoError error);

  std::size_t tag() const { return v_.index(); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  std::string message() const;
  std::string debug_string() const;
  bool operator==(const VimoEncodeError&) const = default;

 private:
  Variant v_;
};

// Runs a public operation: an internal fault raised inside it becomes the error Unknown with the
// fault's text (message_with_location), so a broken invariant never ends the process.
template <class F>
auto catch_internal_faults(F&& operation) -> decltype(operation());

}  // namespace vimo

#include "vimo/core/fault.h"

template <class F>
auto vimo::catch_internal_faults(F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const InternalFault& fault) {
    return std::unexpected(VimoError::unknown(fault.text()));
  }
}
