/*
 * Implements the document handle, a thin front over a shared body, and the free functions an
 * application calls, which forward to it. Import, export and the checkouts share one frame: commit
 * the open transaction and hold its slot, do the work, release the slot, then renew auto-commit
 * with the options carried over. The renewal runs after a failure too, so a refused operation does
 * not end auto-commit. The constructors hook deliver_commit into the body, and it passes a
 * commit's events and exported bytes on to the subscribers.
 */
#include "vimo/doc/vimo_doc.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "vimo/core/fault.h"
#include "vimo/core/mergeable.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/doc/doc_extras.h"
#include "vimo/doc/doc_internals.h"
#include "vimo/doc/import.h"

namespace vimo {

namespace {

// What every commit of a document ends with: its events go to the root subscribers and its
// bytes to the local-update subscribers. The extras are reached through the committing document,
// so an open transaction keeps none of them alive, and the callback captures nothing, so giving
// one to every transaction costs no allocation.
void deliver_commit(DocInner& doc, const IdSpan& span) {
  const std::shared_ptr<DocExtras>& extras = doc.extras;
  if (!extras) return;
  if (extras->recording()) emit_events(doc);
  // A commit with an empty span has no bytes to send, though its events, if any, went out above.
  if (span.content_len() == 0 || !extras->has_local_update_subscribers()) return;
  std::vector<LocalUpdateSubscriber> subscribers = extras->local_update_subscribers();
  if (subscribers.empty()) return;
  std::vector<std::uint8_t> bytes;
  {
    // The lock ends with this block, so a subscriber can reach the op log without blocking on it.
    auto oplog = doc.oplog.lock();
    bytes = export_committed_span(*oplog, span);
  }
  for (const LocalUpdateSubscriber& subscriber : subscribers) subscriber(bytes);
}

// The facade's part of a body; made once, before the body is shared with anybody else.
void attach_extras(DocInner& inner) {
  auto state = inner.state.lock();
  // Several handles can share one body, and only the first attaches. Replacing the extras would
  // lose the subscribers and the shallow root kept in them.
  if (inner.extras) return;
  inner.extras = std::make_shared<DocExtras>();
  inner.set_on_commit(deliver_commit);
}

}  // namespace

// ---- construction ----

VimoDoc::VimoDoc() : inner_(DocInner::create()) { attach_extras(*inner_); }

VimoDoc::VimoDoc(DocEnvironment env) : inner_(DocInner::create(std::move(env))) {
  attach_extras(*inner_);
}

VimoDoc::VimoDoc(std::shared_ptr<DocInner> inner) : inner_(std::move(inner)) {
  attach_extras(*inner_);
}

VimoResult<VimoDoc> VimoDoc::from_snapshot(std::span<const std::uint8_t> blob) {
  VimoDoc doc;
  const ParsedExportHeader header = TAVLO_TRY(parse_export_header(blob, true));
  // Only snapshots are taken here; a blob of updates is refused before the body is touched.
  if (header.mode != EncodeMode::OutdatedSnapshot && header.mode != EncodeMode::FastSnapshot) {
    return std::unexpected(VimoError::decode("Invalid encode mode"));
  }
  CommitOutcome stopped = doc.inner_->commit_then_stop();
  DocHost host(*doc.inner_);
  // No events are emitted, since the document was made above and has no subscribers. A fault while
  // decoding becomes an error value, so the slot is still released before the partly loaded
  // document is dropped.
  auto decoded = catch_internal_faults(
      [&] { return decode_snapshot(host, header.mode, header.body, InternalString("")); });
  stopped.held.reset();
  doc.inner_->renew_txn_if_auto_commit(std::move(stopped.carried));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return doc;
}

// ---- the body's state, passed through ----

void VimoDoc::start_auto_commit() { inner_->start_auto_commit(); }
VimoResult<std::unique_ptr<Transaction>> VimoDoc::txn_with_origin(InternalString origin) {
  return inner_->txn_with_origin(std::move(origin));
}
bool VimoDoc::can_edit() const { return inner_->can_edit(); }
bool VimoDoc::is_detached() const { return inner_->detached.load(); }
// Only stores the flag. The peer id changes with the next successful checkout, not here.
void VimoDoc::set_detached_editing(bool on) { inner_->config.detached_editing->store(on); }
void VimoDoc::set_record_timestamps(bool on) { inner_->config.record_timestamps->store(on); }
bool VimoDoc::has_container(const ContainerID& id) { return inner_->has_container(id); }
VersionVector VimoDoc::oplog_vv() { return inner_->oplog_vv(); }
Frontiers VimoDoc::oplog_frontiers() { return inner_->oplog_frontiers(); }
Frontiers VimoDoc::state_frontiers() { return inner_->state_frontiers(); }
PeerID VimoDoc::peer_id() const { return inner_->peer_id(); }
void VimoDoc::renew_peer_id() { inner_->renew_peer_id(); }
VimoResult<void> VimoDoc::set_peer_id(PeerID peer) { return inner_->set_peer_id(peer); }

// ---- commit ----

std::optional<CommitOptions> VimoDoc::commit() { return commit_with(CommitOptions{}); }

std::optional<CommitOptions> VimoDoc::commit_with(const CommitOptions& options) {
  CommitOutcome outcome = inner_->commit_internal(options, false);
  outcome.held.reset();
  return std::move(outcome.carried);
}

// ---- import ----

VimoResult<ImportStatus> VimoDoc::import_with(std::span<const std::uint8_t> blob,
                                              InternalString origin) {
  // Local edits are committed first, so the blob is merged against an op log that holds them, and
  // no new edit can start while the slot is held. import_locked delivers the events itself, still
  // within that hold.
  CommitOutcome stopped = inner_->commit_then_stop();
  auto imported = import_locked(*inner_, blob, origin);
  stopped.held.reset();
  inner_->renew_txn_if_auto_commit(std::move(stopped.carried));
  return imported;
}

// ---- export ----

std::expected<std::vector<std::uint8_t>, VimoEncodeError> VimoDoc::export_blob(
    const ExportMode& mode) {
  CommitOutcome stopped = inner_->commit_then_stop();
  DocHost host(*inner_);
  std::expected<std::vector<std::uint8_t>, VimoEncodeError> out;
  try {
    // An export can move the state through `host`, which is why the slot is held around it. An
    // InternalFault is turned into an encode error here so that the release and the renewal below
    // still run.
    out = export_doc(host, mode);
  } catch (const InternalFault& fault) {
    out = std::unexpected(VimoEncodeError(encode_err::InternalError{fault.text()}));
  }
  stopped.held.reset();
  inner_->renew_txn_if_auto_commit(std::move(stopped.carried));
  return out;
}

// ---- checkout ----

VimoResult<void> VimoDoc::checkout(const Frontiers& frontiers) {
  CommitOutcome stopped = inner_->commit_then_stop();
  auto moved =
      checkout_locked(*inner_, frontiers, true, InternalString("checkout"), TriggerKind::checkout);
  // Unlike in checkout_to_latest, the slot is released before the events go out, so the
  // subscribers run without this call holding it.
  stopped.held.reset();
  if (moved) {
    emit_events(*inner_);
    // With detached editing on, edits made after a checkout get a peer id of their own. It is set
    // before auto-commit is renewed, so that the next transaction starts under it.
    if (inner_->config.detached_editing->load()) inner_->renew_peer_id();
  }
  inner_->renew_txn_if_auto_commit(std::move(stopped.carried));
  return moved;
}

VimoResult<void> VimoDoc::checkout_to_latest() {
  CommitOutcome stopped = inner_->commit_then_stop();
  // Events, the new peer id and attaching all happen inside this call, so only the closing steps
  // of the frame are left here.
  auto moved =
      checkout_to_latest_locked(*inner_, InternalString("checkout"), TriggerKind::checkout);
  stopped.held.reset();
  inner_->renew_txn_if_auto_commit(std::move(stopped.carried));
  return moved;
}

// ---- containers ----

namespace {

// The root container `name` of `type`, its state entry made; none for an invalid root name.
std::optional<ContainerID> prepare_root(VimoDoc& doc, std::string_view name, ContainerType type) {
  if (!is_valid_root_name(name)) return std::nullopt;
  ContainerID id = ContainerID::new_root(name, type);
  if (!doc.has_container(id)) return std::nullopt;
  // The entry is made even when the container has no op yet. From then on an import that fills
  // this root no longer qualifies for the fast path, which needs roots the state does not hold.
  doc.ensure_container_state(id);
  return id;
}

}  // namespace

std::optional<TextHandler> VimoDoc::get_text(std::string_view name) {
  auto id = prepare_root(*this, name, ContainerType::text());
  if (!id) return std::nullopt;
  return TextHandler::attach(inner_, *id);
}

std::optional<MapHandler> VimoDoc::get_map(std::string_view name) {
  auto id = prepare_root(*this, name, ContainerType::map());
  if (!id) return std::nullopt;
  return MapHandler::attach(inner_, *id);
}

void VimoDoc::ensure_container_state(const ContainerID& id) {
  // Child containers and mergeable ones are passed over silently; no state entry is made for them
  // here.
  if (!id.is_root() || is_mergeable(id)) return;
  inner_->state.lock()->store().get_or_create_mut(id);
}

VimoValue VimoDoc::container_value(const ContainerID& id) {
  // Reading registers nothing: a container the document never saw holds its empty value.
  const std::optional<ContainerIdx> idx = inner_->arena.id_to_idx(id);
  if (!idx) return default_value(id.container_type());
  return inner_->state.lock()->get_deep_value_of(*idx);
}

VimoValue VimoDoc::get_deep_value() { return inner_->state.lock()->get_deep_value(); }

// ---- events ----

void VimoDoc::subscribe_root(DocEventSubscriber subscriber) {
  {
    auto state = inner_->state.lock();
    // Recording is turned on before the subscriber is listed, so changes applied after this call
    // returns are recorded for it. Those applied while recording was off produce no events and are
    // not replayed. The extras' flag is raised under the same lock, so it follows the state's own
    // setting.
    if (!state->is_recording()) state->set_recording(true);
    inner_->extras->note_recording();
  }
  inner_->extras->add_root_subscriber(std::move(subscriber));
}

void VimoDoc::subscribe_local_update(LocalUpdateSubscriber subscriber) {
  // Leaves event recording as it is: these subscribers receive bytes, not events, so on their own
  // they do not make the state record.
  inner_->extras->add_local_update_subscriber(std::move(subscriber));
}

// ---- the application's operations ----

VimoDoc vimo_doc_new() { return VimoDoc(); }

// vimo_doc_new does not start auto-commit, so its callers need this call; vimo_from_snapshot makes
// it for them.
void start_auto_commit(VimoDoc& doc) { doc.start_auto_commit(); }

VimoResult<VimoDoc> vimo_from_snapshot(std::span<const std::uint8_t> blob) {
  auto doc = VimoDoc::from_snapshot(blob);
  // Started only after the load has succeeded; an error is handed back as it came.
  if (doc) doc->start_auto_commit();
  return doc;
}

std::optional<CommitOptions> commit(VimoDoc& doc) { return doc.commit(); }

bool can_edit(const VimoDoc& doc) { return doc.can_edit(); }

VimoResult<ImportStatus> vimo_import(VimoDoc& doc, std::span<const std::uint8_t> blob) {
  return doc.import(blob);
}

std::expected<std::vector<std::uint8_t>, VimoEncodeError> vimo_export(VimoDoc& doc,
                                                                      const ExportMode& mode) {
  return doc.export_blob(mode);
}

VimoResult<void> vimo_checkout(VimoDoc& doc, const Frontiers& frontiers) {
  return doc.checkout(frontiers);
}

VersionVector oplog_vv(VimoDoc& doc) { return doc.oplog_vv(); }

Frontiers oplog_frontiers(VimoDoc& doc) { return doc.oplog_frontiers(); }

void renew_peer_id(VimoDoc& doc) { doc.renew_peer_id(); }

// Taken by value, so this handle ends with the call; the statement inside moves nothing. The body
// lives on while another owner shares it.
void vimo_doc_drop(VimoDoc doc) { (void)std::move(doc); }

std::optional<TextHandler> vimo_get_text(VimoDoc& doc, std::string_view name) {
  return doc.get_text(name);
}

std::optional<MapHandler> vimo_get_map(VimoDoc& doc, std::string_view name) {
  return doc.get_map(name);
}

std::string vimo_text_to_string(const TextHandler& text) { return text.to_string(); }

std::uint64_t vimo_text_len(const TextHandler& text, PositionUnit unit) {
  return text.len_in(unit);
}

TextUpdateResult vimo_text_update(const TextHandler& text, std::string_view next,
                                  const TextUpdateOptions& options) {
  return text.update(next, options);
}

TextUpdateResult vimo_text_update_by_line(const TextHandler& text, std::string_view next,
                                          const TextUpdateOptions& options) {
  return text.update_by_line(next, options);
}

std::optional<ValueOrChild> vimo_map_get(const MapHandler& map, std::string_view key) {
  return map.get(key);
}

std::optional<VimoValue> vimo_map_get_value(const MapHandler& map, std::string_view key) {
  return map.get_value(key);
}

VimoResult<> vimo_map_insert(const MapHandler& map, std::string_view key, VimoValue value) {
  return map.insert(key, std::move(value));
}

}  // namespace vimo
