#include "helvodb/agent/agent_memory.h"

#include <limits>

#include "helvodb/database/database.h"

namespace helvodb::agent {

namespace {

AgentMemoryError snapshot_error(const MemorySnapshotError& e) {
  return amerr::Snapshot{e.message()};
}

}  // namespace

MemoryResult<std::shared_ptr<AgentMemory>> AgentMemory::create(std::shared_ptr<Database> database,
                                                               std::size_t dimension,
                                                               WallClock clock) {
  std::shared_ptr<AgentMemory> memory(new AgentMemory());
  memory->database_ = database;
  memory->ttl_ = std::make_shared<MemoryTtl>(std::move(clock));
  auto semantic = SemanticMemory::open(database, dimension, memory->ttl_);
  if (!semantic) return memory_fail(semantic.error());
  memory->semantic_ = std::move(*semantic);
  auto episodic = EpisodicMemory::open(database, dimension, memory->ttl_);
  if (!episodic) return memory_fail(episodic.error());
  memory->episodic_ = std::move(*episodic);
  auto procedural = ProceduralMemory::open(database, dimension, memory->ttl_);
  if (!procedural) return memory_fail(procedural.error());
  memory->procedural_ = std::move(*procedural);
  return memory;
}

void AgentMemory::attach_snapshots(std::filesystem::path directory, std::size_t keep) {
  auto manager = std::make_shared<SnapshotManager>(std::move(directory), keep);
  std::lock_guard guard(snapshots_lock_);
  snapshots_ = std::move(manager);
}

MemoryResult<std::shared_ptr<SnapshotManager>> AgentMemory::manager() const {
  std::lock_guard guard(snapshots_lock_);
  if (!snapshots_) return memory_fail(amerr::Snapshot{"Snapshot manager not configured"});
  return snapshots_;
}

MemoryResult<std::uint64_t> AgentMemory::evict_low_confidence(float threshold) {
  auto procedures = procedural_->list_all();
  if (!procedures) return memory_fail(procedures.error());
  std::uint64_t evicted = 0;
  for (const Procedure& p : *procedures) {
    if (!(p.confidence < threshold)) continue;
    if (auto r = procedural_->remove(p.id); !r) return memory_fail(r.error());
    ++evicted;
  }
  return evicted;
}

MemoryResult<std::uint64_t> AgentMemory::consolidate_episode(std::uint64_t id,
                                                             std::string_view description,
                                                             std::span<const float> embedding) {
  std::lock_guard guard(consolidation_lock_);
  std::uint64_t fact_id = id;
  if (semantic_->ids().contains(id)) {
    const std::uint64_t largest = semantic_->ids().max().value_or(id);
    if (largest == std::numeric_limits<std::uint64_t>::max()) {
      // One past the largest id does not exist; saturating would overwrite that fact.
      return memory_fail(amerr::Collection{"no free fact id for episode " + std::to_string(id) +
                                           ": fact id " + std::to_string(largest) +
                                           " is the largest possible"});
    }
    fact_id = largest + 1;
  }
  if (auto r = semantic_->store_path(fact_id, description, embedding, std::nullopt); !r) {
    return memory_fail(r.error());
  }
  return fact_id;
}

MemoryResult<AutoExpireReport> AgentMemory::auto_expire() {
  AutoExpireReport report;
  for (const TtlKey& key : ttl_->expired_entries()) {
    switch (key.kind) {
      case MemoryKind::semantic:
        if (auto r = semantic_->remove(key.id); !r) return memory_fail(r.error());
        ++report.semantic_expired;
        break;
      case MemoryKind::episodic:
        if (auto r = episodic_->remove(key.id); !r) return memory_fail(r.error());
        ++report.episodic_expired;
        break;
      case MemoryKind::procedural:
        if (auto r = procedural_->remove(key.id); !r) return memory_fail(r.error());
        ++report.procedural_expired;
        break;
    }
  }

  const std::uint64_t now = ttl_->now_seconds();
  const std::int64_t cutoff = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  now, std::numeric_limits<std::int64_t>::max())) -
                              static_cast<std::int64_t>(kConsolidationAgeSecs);
  auto old = episodic_->older_than(cutoff, kConsolidationBatchLimit + 1);
  if (!old) return memory_fail(old.error());
  const std::size_t batch = std::min<std::size_t>(old->size(), kConsolidationBatchLimit);
  for (std::size_t i = 0; i < batch; ++i) {
    const std::uint64_t id = (*old)[i].id;
    auto episode = episodic_->get(id);
    if (!episode) return memory_fail(episode.error());
    if (!*episode) continue;
    if (auto r = consolidate_episode(id, (*episode)->description, (*episode)->vector); !r) {
      return memory_fail(r.error());
    }
    if (auto r = episodic_->remove(id); !r) return memory_fail(r.error());
    ++report.episodic_consolidated;
  }
  report.consolidation_truncated = old->size() > kConsolidationBatchLimit;

  auto evicted = evict_low_confidence(kEvictionThreshold);
  if (!evicted) return memory_fail(evicted.error());
  report.procedural_evicted = *evicted;
  return report;
}

MemoryResult<std::vector<SearchResult>> AgentMemory::query_semantic(std::string_view text,
                                                                    const JsonObject& parameters) {
  return run_memory_query(semantic_->core(), semantic_queries_, text, parameters);
}

MemoryResult<std::vector<SearchResult>> AgentMemory::query_episodic(std::string_view text,
                                                                    const JsonObject& parameters) {
  return run_memory_query(episodic_->core(), episodic_queries_, text, parameters);
}

MemoryResult<std::vector<SearchResult>> AgentMemory::query_procedural(
    std::string_view text, const JsonObject& parameters) {
  return run_memory_query(procedural_->core(), procedural_queries_, text, parameters);
}

MemoryResult<std::uint64_t> AgentMemory::snapshot() {
  auto snapshots = manager();
  if (!snapshots) return memory_fail(snapshots.error());
  MemorySnapshotSections sections;
  {
    // A snapshot never sees a restore half done.
    std::lock_guard guard(restore_lock_);
    auto semantic = semantic_->serialize();
    if (!semantic) return memory_fail(semantic.error());
    auto episodic = episodic_->serialize();
    if (!episodic) return memory_fail(episodic.error());
    auto procedural = procedural_->serialize();
    if (!procedural) return memory_fail(procedural.error());
    sections = MemorySnapshotSections{std::move(*semantic), std::move(*episodic),
                                      std::move(*procedural), ttl_->encode()};
  }
  auto version = (*snapshots)->save(sections);
  if (!version) return memory_fail(snapshot_error(version.error()));
  return *version;
}

MemoryResult<void> AgentMemory::restore_snapshot(const MemorySnapshotSections& sections) {
  std::lock_guard guard(restore_lock_);
  auto semantic = lookup_memory_collection(*database_, kSemanticCollection);
  if (!semantic) return memory_fail(semantic.error());
  auto episodic = lookup_memory_collection(*database_, kEpisodicCollection);
  if (!episodic) return memory_fail(episodic.error());
  auto procedural = lookup_memory_collection(*database_, kProceduralCollection);
  if (!procedural) return memory_fail(procedural.error());

  // Everything is read and checked first: a section that would fail empties nothing.
  auto semantic_doc = prepare_memory_import(sections.semantic, *semantic);
  if (!semantic_doc) return memory_fail(semantic_doc.error());
  auto episodic_doc = prepare_memory_import(sections.episodic, *episodic);
  if (!episodic_doc) return memory_fail(episodic_doc.error());
  auto procedural_doc = prepare_memory_import(sections.procedural, *procedural);
  if (!procedural_doc) return memory_fail(procedural_doc.error());
  std::optional<TtlEntries> ttl_entries;
  if (!sections.ttl.empty()) {
    ttl_entries = MemoryTtl::decode(sections.ttl);
    if (!ttl_entries) {
      return memory_fail(
          amerr::Snapshot{"TTL state failed to deserialize (corrupt or incompatible snapshot)"});
    }
  }

  if (*semantic_doc) {
    const std::vector<std::uint64_t> ids = document_ids(**semantic_doc);
    if (auto r = apply_memory_import(*semantic, std::move(**semantic_doc)); !r) return r;
    semantic_->ids().replace(ids);
  }
  if (*episodic_doc) {
    if (auto r = episodic_->apply_import(*episodic, std::move(**episodic_doc)); !r) return r;
  }
  if (*procedural_doc) {
    const auto held = procedural_->lock_every_procedure();
    const std::vector<std::uint64_t> ids = document_ids(**procedural_doc);
    if (auto r = apply_memory_import(*procedural, std::move(**procedural_doc)); !r) return r;
    procedural_->ids().replace(ids);
  }
  if (ttl_entries) {
    ttl_->replace_with(std::move(*ttl_entries));
  } else {
    ttl_->clear();
  }
  return {};
}

MemoryResult<std::uint64_t> AgentMemory::load_latest_snapshot() {
  auto snapshots = manager();
  if (!snapshots) return memory_fail(snapshots.error());
  auto latest = (*snapshots)->load_latest();
  if (!latest) return memory_fail(snapshot_error(latest.error()));
  if (auto r = restore_snapshot(latest->second); !r) return memory_fail(r.error());
  return latest->first;
}

MemoryResult<void> AgentMemory::load_snapshot_version(std::uint64_t version) {
  auto snapshots = manager();
  if (!snapshots) return memory_fail(snapshots.error());
  auto sections = (*snapshots)->load(version);
  if (!sections) return memory_fail(snapshot_error(sections.error()));
  return restore_snapshot(*sections);
}

MemoryResult<std::vector<std::uint64_t>> AgentMemory::list_snapshot_versions() {
  auto snapshots = manager();
  if (!snapshots) return memory_fail(snapshots.error());
  auto versions = (*snapshots)->list_versions();
  if (!versions) return memory_fail(snapshot_error(versions.error()));
  return std::move(*versions);
}

}  // namespace helvodb::agent
