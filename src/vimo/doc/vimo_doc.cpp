#include "vimo/doc/vimo_doc.h"

namespace vimo {

VimoDoc::VimoDoc() : inner_(DocInner::create()) {}
VimoDoc::VimoDoc(DocEnvironment env) : inner_(DocInner::create(std::move(env))) {}

VimoResult<VimoDoc> VimoDoc::from_snapshot(std::span<const std::uint8_t> /*blob*/) {
  return std::unexpected(VimoError(err::NotImplemented{"from_snapshot"}));
}
std::optional<CommitOptions> VimoDoc::commit() { return commit_with(CommitOptions{}); }
std::optional<CommitOptions> VimoDoc::commit_with(const CommitOptions& options) {
  return inner_->commit_internal(options, false).carried;
}
VimoResult<ImportStatus> VimoDoc::import_with(std::span<const std::uint8_t> /*blob*/,
                                              InternalString /*origin*/) {
  return std::unexpected(VimoError(err::NotImplemented{"import"}));
}
VimoResult<void> VimoDoc::checkout(const Frontiers& /*frontiers*/) {
  return std::unexpected(VimoError(err::NotImplemented{"checkout"}));
}
VimoResult<void> VimoDoc::checkout_to_latest() {
  return std::unexpected(VimoError(err::NotImplemented{"checkout"}));
}
void VimoDoc::ensure_container_state(const ContainerID& /*id*/) {}
VimoValue VimoDoc::container_value(const ContainerID& /*id*/) { return VimoValue(); }
VimoValue VimoDoc::get_deep_value() { return VimoValue(); }

VimoDoc vimo_doc_new() { return VimoDoc(); }
void start_auto_commit(VimoDoc& doc) { doc.start_auto_commit(); }
VimoResult<VimoDoc> vimo_from_snapshot(std::span<const std::uint8_t> blob) {
  auto doc = VimoDoc::from_snapshot(blob);
  if (doc) doc->start_auto_commit();
  return doc;
}
VersionVector oplog_vv(VimoDoc& doc) { return doc.oplog_vv(); }
std::optional<CommitOptions> commit(VimoDoc& doc) { return doc.commit(); }
void vimo_doc_drop(VimoDoc doc) { (void)doc; }

}  // namespace vimo
