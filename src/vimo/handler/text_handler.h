#pragma once
// TextHandler: reads and edits one text. An attached handler names a text container of a
// document and owns none of its content: reads go to the document state under the state lock,
// edits become operations of the document's open transaction (opened by auto-commit when the
// slot is empty) and are in the state as soon as the call returns. A detached handler holds its
// own copy of a text under its own mutex and edits it in place; it never opens a transaction.
//
// Positions and lengths are counted in a PositionUnit. Bytes and UTF-16 positions must fall
// between two characters; every check of an edit runs before its first change, so a refused edit
// leaves the text as it was.
//
// update and update_by_line replace the whole text by a new one through the inserts and deletes
// the diff finds (by characters or by whole lines), so that only what changed is recorded.
//
// Locks of an attached edit: the transaction slot (for the whole edit), then the state lock to
// read positions and marks (released before the op is applied), then the op log and state locks
// the transaction takes to apply it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vimo/core/container_id.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/pos_unit.h"
#include "vimo/diff_calc/text_update.h"

namespace vimo {

// The document body and its transaction (vimo/txn/doc_inner.h, vimo/txn/transaction.h) and a
// detached text's own locked copy (text_handler.cpp) are the handler's implementation: named
// here only.
class DocInner;
class Transaction;
struct DetachedTextCell;

// What an attached handler holds: the container's id, a share of the document, and the
// container's index in the document's arena.
struct AttachedContainer {
  ContainerID id;
  std::shared_ptr<DocInner> doc;
  ContainerIdx idx;
  // Registers `id` with the document's arena when it is new.
  static AttachedContainer make(std::shared_ptr<DocInner> doc, const ContainerID& id);
};

class TextHandler {
 public:
  // An empty detached text.
  static TextHandler new_detached();
  // The text container `id` (registered with the document's arena when new) of `doc`.
  static TextHandler attach(std::shared_ptr<DocInner> doc, const ContainerID& id);

  bool is_attached() const;
  // The container's id; none when detached.
  std::optional<ContainerID> id() const;
  // "TextHandler(Unattached)", or "TextHandler(<container id>)".
  std::string debug_string() const;

  std::uint64_t unicode_len() const { return len_in(PositionUnit::unicode); }
  std::uint64_t utf8_len() const { return len_in(PositionUnit::bytes); }
  std::uint64_t utf16_len() const { return len_in(PositionUnit::utf16); }
  // Event answers the Unicode length, Entity the entity length (characters and style anchors).
  std::uint64_t len_in(PositionUnit unit) const;

  // Index i counted in `from`, counted in `to`; none with Entity on either side (unless both are
  // the same unit), past the end, or inside a character.
  std::optional<std::uint64_t> convert_position(std::uint64_t i, PositionUnit from,
                                                PositionUnit to) const;
  // UTF8InUnicodeCodePoint / UTF16InUnicodeCodePoint when a Bytes or Utf16 position lies inside
  // a character; positions past the end pass (the callers' bound checks report those).
  VimoResult<> check_char_boundary(std::uint64_t pos, PositionUnit unit) const;

  // Inserts `text` at `pos`; OutOfBound past the end. Attached: AutoCommitNotStarted when no
  // transaction is open and the document is read-only (detached without detached editing).
  VimoResult<> insert(std::uint64_t pos, std::string_view text, PositionUnit unit) const;
  // Deletes [pos, pos + len); OutOfBound when the end lies past the text.
  VimoResult<> remove(std::uint64_t pos, std::uint64_t len, PositionUnit unit) const;
  // The same through an open transaction whose slot lock the caller holds; a detached handler
  // answers MisuseDetachedContainer.
  VimoResult<> insert_with_txn(Transaction& txn, std::uint64_t pos, std::string_view text,
                               PositionUnit unit) const;
  VimoResult<> remove_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                               PositionUnit unit) const;

  // The whole text.
  std::string to_string() const;

  // Makes the text equal `text` through the edits of a character diff (update) or of a line diff
  // (update_by_line). Equal texts change nothing and open no transaction. An attached update
  // holds the transaction slot throughout, so every refusal comes before the first edit and
  // leaves the text as it was; the timeout keeps the edits made before it.
  TextUpdateResult update(std::string_view text, const TextUpdateOptions& options) const;
  TextUpdateResult update_by_line(std::string_view text, const TextUpdateOptions& options) const;

 private:
  using Attached = AttachedContainer;
  using Detached = std::shared_ptr<DetachedTextCell>;
  enum class UpdateKind : std::uint8_t { chars, lines };

  explicit TextHandler(std::variant<Attached, Detached> form) : form_(std::move(form)) {}

  // The bound and boundary checks of a deletion of [pos, pos + len).
  VimoResult<> check_removal(std::uint64_t pos, std::uint64_t len, PositionUnit unit,
                             std::string_view where) const;
  // insert_with_txn on the attached container `a` for a non-empty text already known to be valid
  // UTF-8.
  VimoResult<> insert_valid_with_txn(Transaction& txn, const Attached& a, std::uint64_t pos,
                                     std::string_view text, PositionUnit unit) const;
  // The checked deletion of [pos, end) as ops of `txn`.
  static VimoResult<> apply_removal(Transaction& txn, const Attached& a, std::uint64_t pos,
                                    std::uint64_t end, PositionUnit unit);
  TextUpdateResult run_update(std::string_view text, const TextUpdateOptions& options,
                              UpdateKind kind) const;

  std::variant<Attached, Detached> form_;
};

}  // namespace vimo
