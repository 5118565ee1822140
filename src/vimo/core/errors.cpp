/*
 * Turns the library's errors into text and converts failures of one layer into errors of another.
 * Each error class holds a std::variant, and its two text methods visit that variant with a set of
 * lambdas: message() gives the display text, debug_string() the variant's name with its fields.
 * Texts nest: a tree error's text is built first and then wrapped by the VimoError that carries
 * it, and a VimoError's display text can in turn end up inside a VimoEncodeError. Making text only
 * reads the error and keeps no state, so the methods can be called in any order.
 */
#include "vimo/core/errors.h"

#include <type_traits>

namespace vimo {

namespace {

// One callable made of several lambdas: it inherits from each and brings all their call operators
// into one overload set, so std::visit picks the arm by the type of the held variant. Without the
// using line the operators of different bases would hide each other and the call would be
// ambiguous.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces one base per lambda from the braced list, since the type of a lambda cannot be written
// out as a template argument.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Takes the unsigned values, such as lengths, positions and versions; a std::size_t argument ends
// up here.
std::string num(std::uint64_t n) { return std::to_string(n); }
// Signed 32-bit values need an overload of their own: converted to uint64_t, a -1 would print as
// 18446744073709551615 instead of -1.
std::string num(std::int32_t n) { return std::to_string(n); }

// Debug forms in the usual shapes: Name, Name(datum), Name { field: value, ... }.
std::string tuple(std::string_view name, const std::string& datum) {
  // The datum is inserted as given, so a caller with free text quotes it first: the name
  // DecodeError and the datum "x", quotes included, give DecodeError("x").
  return std::string(name) + "(" + datum + ")";
}
// Writes the fields in the order of the list, which callers give in the struct's declaration
// order. The name IndexOutOfBound with len 3 and index 5 gives IndexOutOfBound { len: 3, index: 5
// }. Callers pass at least one field; a variant without fields is printed as its bare name instead
// of going through here.
std::string fields(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> list) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [field, value] : list) {
    // The separator goes before every field but the first, so none is left dangling before the
    // closing brace.
    if (!first) out += ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace

// The text stands on its own, without saying that it comes from a tree operation;
// VimoError::message() puts that prefix in front when the error travels inside a TreeError. There
// is no catch-all arm, so a variant added to the class does not compile until it gets a text here.
std::string VimoTreeError::message() const {
  // std::visit needs the same return type from every arm. An arm that returns a bare literal would
  // deduce const char*, hence the explicit std::string on those; arms that concatenate already
  // yield a std::string.
  return std::visit(Overloaded{
                        [](const tree_err::CyclicMoveError&) -> std::string {
                          return "`Cycle move` occurs when moving tree nodes.";
                        },
                        [](const tree_err::InvalidParent&) -> std::string {
                          return "The provided parent id is invalid";
                        },
                        [](const tree_err::TreeNodeParentNotFound& e) {
                          return "The parent of tree node is not found " + e.id.debug_string();
                        },
                        [](const tree_err::TreeNodeNotExist& e) {
                          return "TreeID " + e.id.debug_string() + " doesn't exist";
                        },
                        [](const tree_err::IndexOutOfBound& e) {
                          // Names the index before the length, the reverse of the debug form. An
                          // index equal to the length is described as allowed, since it is the
                          // place after the last child: with 3 children, 3 fits and 4 does not.
                          return "The index(" + num(e.index) +
                                 ") should be <= the length of children (" + num(e.len) + ")";
                        },
                        [](const tree_err::FractionalIndexNotEnabled&) -> std::string {
                          return "Fractional index is not enabled, you should enable it first by "
                                 "`VimoTree::set_enable_fractional_index`";
                        },
                        [](const tree_err::TreeNodeDeletedOrNotExist& e) {
                          return "TreeID " + e.id.debug_string() + " is deleted or does not exist";
                        },
                    },
                    v_);
}

// Unlike VimoError, this class has no name table: each arm spells out its own name, so renaming a
// variant means changing the string here too. VimoError::debug_string() nests the result unquoted,
// which gives forms such as TreeError(CyclicMoveError).
std::string VimoTreeError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const tree_err::CyclicMoveError&) -> std::string { return "CyclicMoveError"; },
          [](const tree_err::InvalidParent&) -> std::string { return "InvalidParent"; },
          [](const tree_err::TreeNodeParentNotFound& e) {
            return tuple("TreeNodeParentNotFound", e.id.debug_string());
          },
          [](const tree_err::TreeNodeNotExist& e) {
            return tuple("TreeNodeNotExist", e.id.debug_string());
          },
          [](const tree_err::IndexOutOfBound& e) {
            return fields("IndexOutOfBound", {{"len", num(e.len)}, {"index", num(e.index)}});
          },
          [](const tree_err::FractionalIndexNotEnabled&) -> std::string {
            return "FractionalIndexNotEnabled";
          },
          [](const tree_err::TreeNodeDeletedOrNotExist& e) {
            return tuple("TreeNodeDeletedOrNotExist", e.id.debug_string());
          },
      },
      v_);
}

// Moves the id into a shared constant, so copies of the error share one id rather than copying it.
// The pointer made here is never null, which the text methods and the comparison rely on: they
// dereference it without a check.
VimoError VimoError::container_deleted(ContainerID id) {
  return err::ContainerDeleted{std::make_shared<const ContainerID>(std::move(id))};
}

// Shares the whole list the same way as container_deleted(), again with a pointer that is never
// null. An empty list is accepted and still makes an error.
VimoError VimoError::containers_not_found(std::vector<ContainerID> ids) {
  return err::ContainersNotFound{std::make_shared<const std::vector<ContainerID>>(std::move(ids))};
}

VimoError VimoError::from_columnar(ColumnarFailure failure, std::string display_text) {
  // The prefix is stored in the error's text, and message() wraps it once more: the display text
  // "x" ends up as "Decode error: (Failed to decode Columnar: x)". In the other case "x" is stored
  // bare and shown as "Unknown Error (x)".
  if (failure == ColumnarFailure::decoding) {
    return decode("Failed to decode Columnar: " + display_text);
  }
  return unknown(std::move(display_text));
}

// Visits without a catch-all arm on purpose of completeness: a variant added to the class fails to
// compile here until it has a display text, whereas debug_string() would accept it silently.
std::string VimoError::message() const {
  return std::visit(
      Overloaded{
          [](const err::UnmatchedContext& e) {
            return "Context's client_id(" + num(e.found) +
                   ") does not match Container's client_id(" + num(e.expected) + ")";
          },
          [](const err::DecodeVersionVectorError&) -> std::string {
            return "Decode error: Version vector error. Please provide correct version.";
          },
          [](const err::DecodeError& e) { return "Decode error: (" + e.text + ")"; },
          [](const err::DecodeDataCorruptionError&) -> std::string {
            return "Decode error: The data is either corrupted or originates from an older "
                   "version that is incompatible due to a breaking change.";
          },
          [](const err::DecodeChecksumMismatchError&) -> std::string {
            return "Decode error: Checksum mismatch. The data is corrupted.";
          },
          [](const err::IncompatibleFutureEncodingError& e) {
            return "Decode error: Encoding version \"" + num(e.version) +
                   "\" is incompatible. Vimo's encoding is backward compatible but not forward "
                   "compatible. Please upgrade the version of Vimo to support this version of "
                   "the exported data.";
          },
          [](const err::JsError& e) { return "Js error (" + e.text + ")"; },
          [](const err::LockError&) -> std::string {
            return "Cannot get lock or the lock is poisoned";
          },
          [](const err::DuplicatedTransactionError&) -> std::string {
            return "Each AppState can only have one transaction at a time";
          },
          [](const err::NotFoundError& e) { return "Cannot find (" + e.text + ")"; },
          [](const err::TransactionError& e) { return "Transaction error (" + e.text + ")"; },
          [](const err::OutOfBound& e) {
            // The info follows the sentence about the length directly, so it should read as a
            // sentence of its own. With pos 7 and len 5 the text is "Index out of bound. The given
            // pos is 7, but the length is 5. " and then the info; when the info is empty, the
            // trailing space remains.
            return "Index out of bound. The given pos is " + num(e.pos) + ", but the length is " +
                   num(e.len) + ". " + e.info;
          },
          [](const err::UsedOpID& e) {
            // The space at the end belongs to the display text, which is kept byte for byte, so
            // trimming it would change what users and logs see.
            return "Every op id should be unique. ID " + e.id.to_string() +
                   " has been used. You should use a new PeerID to edit the content. ";
          },
          [](const err::ConcurrentOpsWithSamePeerID& e) {
            return "Concurrent ops with the same peer id is not allowed. PeerID: " + num(e.peer) +
                   ", LastCounter: " + num(e.last_counter) + ", CurrentCounter: " + num(e.current);
          },
          [](const err::TreeError& e) { return "Movable Tree Error: " + e.error.message(); },
          [](const err::ArgErr& e) { return "Invalid argument (" + e.text + ")"; },
          [](const err::AutoCommitNotStarted&) -> std::string {
            return "Auto commit has not started. The doc is readonly when detached and detached "
                   "editing is not enabled.";
          },
          [](const err::StyleConfigMissing& e) {
            return "Style configuration missing for \"(" + e.key.debug_string() +
                   ")\". Please provide the style configuration using `configTextStyle` on your "
                   "Vimo doc.";
          },
          [](const err::Unknown& e) { return "Unknown Error (" + e.text + ")"; },
          [](const err::FrontiersNotFound& e) {
            return "The given ID (" + e.id.to_string() + ") is not contained by the doc";
          },
          [](const err::ImportWhenInTxn&) -> std::string {
            return "Cannot import when the doc is in a transaction";
          },
          [](const err::MisuseDetachedContainer& e) {
            return "The given method (" + e.method +
                   ") is not allowed when the container is detached. You should insert the "
                   "container to the doc first.";
          },
          [](const err::NotImplemented& e) { return "Not implemented: " + e.text; },
          [](const err::ReattachAttachedContainer&) -> std::string {
            return "Reattach a container that is already attached";
          },
          [](const err::EditWhenDetached&) -> std::string {
            return "Edit is not allowed when the doc is in the detached mode.";
          },
          [](const err::UndoInvalidIdSpan& e) {
            // Same wording as for FrontiersNotFound, so the two cannot be told apart by their
            // display text; use the variant or the debug form for that.
            return "The given ID (" + e.id.to_string() + ") is not contained by the doc";
          },
          [](const err::UndoWithDifferentPeerId& e) {
            return "PeerID cannot be changed. Expected: " + num(e.expected) +
                   ", Actual: " + num(e.actual);
          },
          [](const err::UndoGroupAlreadyStarted&) -> std::string {
            return "There is already an active undo group, call `group_end` first";
          },
          [](const err::InvalidJsonSchema&) -> std::string {
            return "There is no active undo group, call `group_start` first";
          },
          [](const err::UTF8InUnicodeCodePoint&) -> std::string {
            return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
          },
          [](const err::UTF16InUnicodeCodePoint&) -> std::string {
            return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
          },
          [](const err::EndIndexLessThanStartIndex&) -> std::string {
            return "The end index cannot be less than the start index";
          },
          [](const err::InvalidRootContainerName&) -> std::string {
            // The doubled backslash prints a backslash and a zero as two visible characters; a
            // single one would put a real NUL byte into the text.
            return "Invalid root container name! Don't include '/' or '\\0'";
          },
          [](const err::ImportUpdatesThatDependsOnOutdatedVersion&) -> std::string {
            return "Import Failed: The dependencies of the importing updates are not included in "
                   "the shallow history of the doc.";
          },
          [](const err::SwitchToVersionBeforeShallowRoot&) -> std::string {
            return "You cannot switch a document to a version before the shallow history's "
                   "start version.";
          },
          [](const err::ContainerDeleted& e) {
            return "The container " + e.container->to_string() +
                   " is deleted. You cannot apply the op on a deleted container.";
          },
          [](const err::InvalidPeerID&) -> std::string {
            return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal "
                   "specific value";
          },
          [](const err::ContainersNotFound& e) {
            // The namespace is spelled out because inside this class the plain name debug_string
            // finds the member function, which takes no list.
            return "The containers " + vimo::debug_string(*e.containers) +
                   " are not found in the doc";
          },
          [](const err::ImportUnsupportedEncodingMode&) -> std::string {
            return "Import failed: Deprecated encoding mode";
          },
      },
      v_);
}

namespace {

// The variant names, in declaration order (the tag indexes them).
constexpr std::string_view kVariantNames[] = {"UnmatchedContext",
                                              "DecodeVersionVectorError",
                                              "DecodeError",
                                              "DecodeDataCorruptionError",
                                              "DecodeChecksumMismatchError",
                                              "IncompatibleFutureEncodingError",
                                              "JsError",
                                              "LockError",
                                              "DuplicatedTransactionError",
                                              "NotFoundError",
                                              "TransactionError",
                                              "OutOfBound",
                                              "UsedOpID",
                                              "ConcurrentOpsWithSamePeerID",
                                              "TreeError",
                                              "ArgErr",
                                              "AutoCommitNotStarted",
                                              "StyleConfigMissing",
                                              "Unknown",
                                              "FrontiersNotFound",
                                              "ImportWhenInTxn",
                                              "MisuseDetachedContainer",
                                              "NotImplemented",
                                              "ReattachAttachedContainer",
                                              "EditWhenDetached",
                                              "UndoInvalidIdSpan",
                                              "UndoWithDifferentPeerId",
                                              "UndoGroupAlreadyStarted",
                                              "InvalidJsonSchema",
                                              "UTF8InUnicodeCodePoint",
                                              "UTF16InUnicodeCodePoint",
                                              "EndIndexLessThanStartIndex",
                                              "InvalidRootContainerName",
                                              "ImportUpdatesThatDependsOnOutdatedVersion",
                                              "SwitchToVersionBeforeShallowRoot",
                                              "ContainerDeleted",
                                              "InvalidPeerID",
                                              "ContainersNotFound",
                                              "ImportUnsupportedEncodingMode"};
// Compares only the counts, so a name missing or left over stops the build, but two names in
// swapped places would pass and label errors wrongly. A variant inserted in the middle needs its
// name at the same position in the table.
static_assert(std::size(kVariantNames) == std::variant_size_v<VimoError::Variant>);

}  // namespace

// Combines the name from the table with the fields each arm adds. Free text goes through
// debug_quote, while numbers, ids and nested errors are inserted as they are.
std::string VimoError::debug_string() const {
  // Looked up once before the visit and captured by reference in the arms, so no arm repeats its
  // name. The view points into the constant table and stays valid.
  const std::string_view name = kVariantNames[v_.index()];
  return std::visit(
      Overloaded{
          [&](const err::UnmatchedContext& e) {
            // Fields come in declaration order, expected before found, although the display text
            // names found first. With expected 2 and found 1 this gives UnmatchedContext {
            // expected: 2, found: 1 }.
            return fields(name, {{"expected", num(e.expected)}, {"found", num(e.found)}});
          },
          [&](const err::DecodeError& e) { return tuple(name, debug_quote(e.text)); },
          [&](const err::IncompatibleFutureEncodingError& e) {
            return tuple(name, num(e.version));
          },
          [&](const err::JsError& e) { return tuple(name, debug_quote(e.text)); },
          [&](const err::NotFoundError& e) { return tuple(name, debug_quote(e.text)); },
          [&](const err::TransactionError& e) { return tuple(name, debug_quote(e.text)); },
          [&](const err::OutOfBound& e) {
            return fields(
                name, {{"pos", num(e.pos)}, {"len", num(e.len)}, {"info", debug_quote(e.info)}});
          },
          [&](const err::UsedOpID& e) {
            return fields(name, {{"id", e.id.to_string()}});
          },
          [&](const err::ConcurrentOpsWithSamePeerID& e) {
            return fields(name, {{"peer", num(e.peer)},
                                 {"last_counter", num(e.last_counter)},
                                 {"current", num(e.current)}});
          },
          [&](const err::TreeError& e) { return tuple(name, e.error.debug_string()); },
          [&](const err::ArgErr& e) { return tuple(name, debug_quote(e.text)); },
          [&](const err::StyleConfigMissing& e) { return tuple(name, e.key.debug_string()); },
          [&](const err::Unknown& e) { return tuple(name, debug_quote(e.text)); },
          [&](const err::FrontiersNotFound& e) { return tuple(name, e.id.to_string()); },
          [&](const err::MisuseDetachedContainer& e) {
            return fields(name, {{"method", debug_quote(e.method)}});
          },
          [&](const err::NotImplemented& e) { return tuple(name, debug_quote(e.text)); },
          [&](const err::UndoInvalidIdSpan& e) { return tuple(name, e.id.to_string()); },
          [&](const err::UndoWithDifferentPeerId& e) {
            return fields(name, {{"expected", num(e.expected)}, {"actual", num(e.actual)}});
          },
          [&](const err::UTF8InUnicodeCodePoint& e) {
            // The position appears only in the debug form; the display text of this error and of
            // its UTF-16 counterpart leaves it out.
            return fields(name, {{"pos", num(e.pos)}});
          },
          [&](const err::UTF16InUnicodeCodePoint& e) {
            return fields(name, {{"pos", num(e.pos)}});
          },
          [&](const err::EndIndexLessThanStartIndex& e) {
            // Another case where only the debug form carries the values: start 5 and end 2 give
            // EndIndexLessThanStartIndex { start: 5, end: 2 }.
            return fields(name, {{"start", num(e.start)}, {"end", num(e.end)}});
          },
          [&](const err::ContainerDeleted& e) {
            return fields(name, {{"container", e.container->debug_string()}});
          },
          [&](const err::ContainersNotFound& e) {
            return fields(name, {{"containers", vimo::debug_string(*e.containers)}});
          },
          [&](const auto&) { return std::string(name); },
      },
      v_);
}

// Tries the variants whose content can be taken over without its wrapping, then falls back to the
// full display text for the rest. The pointers from get_if point into the parameter, which lives
// until the return, and the texts are copied out of it.
VimoEncodeError VimoEncodeError::from_vimo_error(VimoError error) {
  // Takes the bare text, not message(), which would add "Cannot find (...)" inside the sentence
  // that VimoEncodeError::message() builds around it.
  if (const auto* e = error.get_if<err::NotFoundError>()) {
    return encode_err::FrontiersNotFound{e->text};
  }
  if (const auto* e = error.get_if<err::FrontiersNotFound>()) {
    // This variant holds an ID where the encode error holds text, so the ID is turned into text
    // here and can no longer be read back as an ID.
    return encode_err::FrontiersNotFound{e->id.to_string()};
  }
  // Skips the "Unknown Error (...)" wrapping: the text "x" is shown as "Export failed: x". A
  // LockError has no such case and falls through to the last line, which gives "Export failed:
  // Cannot get lock or the lock is poisoned".
  if (const auto* e = error.get_if<err::Unknown>()) return encode_err::InternalError{e->text};
  return encode_err::InternalError{error.message()};
}

// Adds the outer sentence to the text kept by from_vimo_error(), which is why that function hands
// over bare text where it can.
std::string VimoEncodeError::message() const {
  return std::visit(
      Overloaded{
          [](const encode_err::FrontiersNotFound& e) {
            return "The frontiers are not found in this doc: " + e.text;
          },
          [](const encode_err::ShallowSnapshotIncompatibleWithOldFormat&) -> std::string {
            return "Shallow snapshot incompatible with old snapshot format. Use new snapshot "
                   "format or avoid shallow snapshots for storage.";
          },
          [](const encode_err::UnknownContainer&) -> std::string {
            return "Cannot export shallow snapshot with unknown container type. Please upgrade "
                   "the Vimo version.";
          },
          [](const encode_err::InternalError& e) { return "Export failed: " + e.text; },
      },
      v_);
}

// Spells the names out per arm, as VimoTreeError does, and has no catch-all, so a new variant
// needs an arm here as well as in message(). Text that came from a VimoError is quoted again as
// one datum, even when it is a whole display text.
std::string VimoEncodeError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const encode_err::FrontiersNotFound& e) {
            return tuple("FrontiersNotFound", debug_quote(e.text));
          },
          [](const encode_err::ShallowSnapshotIncompatibleWithOldFormat&) -> std::string {
            return "ShallowSnapshotIncompatibleWithOldFormat";
          },
          [](const encode_err::UnknownContainer&) -> std::string { return "UnknownContainer"; },
          [](const encode_err::InternalError& e) {
            return tuple("InternalError", debug_quote(e.text));
          },
      },
      v_);
}

}  // namespace vimo
