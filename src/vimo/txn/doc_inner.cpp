#include "vimo/txn/doc_inner.h"

namespace vimo {

DocInner::DocInner(DocEnvironment env, std::shared_ptr<LockGroup> group, SharedArena shared_arena,
                   DocConfig doc_config, std::shared_ptr<std::atomic<PeerID>> peer)
    : lock_group(group),
      arena(shared_arena),
      config(std::move(doc_config)),
      oplog(group, LockKind::oplog, std::in_place, shared_arena, config.change_merge_interval),
      state(group, LockKind::state, std::in_place, shared_arena, peer,
            config.hide_empty_root_containers),
      txn(group, LockKind::transaction, TxnSlot{}),
      diff_calculator(group, LockKind::diff_calculator, std::in_place,
                      DiffCalculator::RetainMode::reusable),
      env_(std::move(env)),
      peer_(std::move(peer)) {}

std::shared_ptr<DocInner> DocInner::create(DocEnvironment env) {
  auto group = std::make_shared<LockGroup>();
  SharedArena arena;
  auto peer = std::make_shared<std::atomic<PeerID>>(0);
  std::shared_ptr<DocInner> doc(
      new DocInner(std::move(env), std::move(group), std::move(arena), DocConfig{}, peer),
      &DocInner::release);
  return doc;
}

void DocInner::release(DocInner* doc) { delete doc; }

VimoResult<std::unique_ptr<Transaction>> DocInner::txn_with_origin(InternalString origin) {
  return Transaction::new_with_origin(*this, std::move(origin));
}
void DocInner::start_auto_commit() { auto_commit.store(true); }
void DocInner::renew_txn_if_auto_commit(std::optional<CommitOptions> /*options*/) {}
CommitOutcome DocInner::commit_internal(const CommitOptions& /*options*/,
                                        bool /*keep_empty_options*/) {
  return CommitOutcome{std::nullopt, txn.lock()};
}
CommitOutcome DocInner::commit_then_stop() {
  return commit_internal(CommitOptions::without_renewal(), true);
}
void DocInner::commit_then_renew() {
  CommitOutcome outcome = commit_then_stop();
  outcome.held.reset();
  renew_txn_if_auto_commit(std::move(outcome.carried));
}
bool DocInner::can_edit() const { return !detached.load() || config.detached_editing->load(); }
void DocInner::renew_peer_id() {}
VimoResult<void> DocInner::set_peer_id(PeerID peer) {
  peer_->store(peer);
  return {};
}
bool DocInner::has_container(const ContainerID& /*id*/) { return true; }
Frontiers DocInner::oplog_frontiers() { return oplog.lock()->dag().frontiers(); }
Frontiers DocInner::state_frontiers() { return state.lock()->frontiers(); }
VersionVector DocInner::oplog_vv() { return oplog.lock()->dag().vv(); }
void DocInner::subscribe_first_commit(FirstCommitSubscriber s) {
  subscribers_.lock()->first_commit.push_back(std::move(s));
}
void DocInner::subscribe_pre_commit(PreCommitSubscriber s) {
  subscribers_.lock()->pre_commit.push_back(std::move(s));
}
void DocInner::subscribe_peer_id_change(PeerIdChangeSubscriber s) {
  subscribers_.lock()->peer_id_change.push_back(std::move(s));
}
void DocInner::notify_first_commit(PeerID /*peer*/) {}
void DocInner::notify_pre_commit(const ChangeMeta& /*meta*/, const std::string& /*origin*/,
                                 ChangeModifier& /*modifier*/) {}
void DocInner::set_on_commit_factory(std::function<OnCommit()> factory) {
  subscribers_.lock()->on_commit_factory = std::move(factory);
}
void DocInner::install_peer(PeerID peer) { peer_->store(peer); }
std::uint64_t DocInner::draw_peer() { return 0; }

std::int64_t get_greatest_timestamp(OpLog& /*oplog*/, const Frontiers& /*frontiers*/) { return 0; }

}  // namespace vimo
