/*
 * Stores procedures as points and adjusts their confidence as outcomes are reported. learn writes
 * a fresh payload, reinforce reads it back, asks the rule for a new confidence and rewrites the
 * whole point, while recall and list_all turn points into Procedure values through read_procedure.
 * The id set records which points list_all asks for. Writers of one procedure serialize on its
 * stripe lock, and deserialize holds every stripe while the content is replaced.
 */
#include "helvodb/agent/procedural_memory.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace helvodb::agent {

namespace {

// A counter that is missing, negative or of another type reads as 0, so reinforcement can count on
// from it.
std::uint64_t payload_u64(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v != nullptr && v->type() == JsonValue::Type::unsigned_integer ? v->as_unsigned() : 0;
}

// Accepts both integer types, since a non-negative time may be held as either. An unsigned value
// above the int64 maximum reads as 0 instead of turning negative.
std::int64_t payload_signed(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (v == nullptr) return 0;
  if (v->type() == JsonValue::Type::signed_integer) return v->as_signed();
  if (v->type() == JsonValue::Type::unsigned_integer &&
      v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_unsigned());
  }
  return 0;
}

// Elements that are not strings are skipped and the rest keep their order; a missing or non-array
// value gives no steps.
std::vector<std::string> payload_steps(const JsonObject& o) {
  std::vector<std::string> steps;
  const JsonValue* v = o.find("steps");
  if (v == nullptr || !v->is_array()) return steps;
  for (const JsonValue& step : v->as_array()) {
    if (step.is_string()) steps.push_back(step.as_string());
  }
  return steps;
}

JsonValue steps_value(const std::vector<std::string>& steps) {
  JsonArray out;
  out.reserve(steps.size());
  for (const std::string& s : steps) out.emplace_back(s);
  return JsonValue(std::move(out));
}

// The confidence as stored: the f32 widened, or null when it is not finite.
JsonValue confidence_value(float confidence) {
  if (!std::isfinite(confidence)) return JsonValue(nullptr);
  return JsonValue(static_cast<double>(confidence));
}

}  // namespace

float FixedRate::update_confidence(float current, bool success,
                                   const ReinforcementContext& /*context*/) const {
  // With the default deltas, 0.95 after a success moves to 1.05 and is clamped to 1, and 0.03
  // after a failure moves to -0.02 and is clamped to 0.
  const float moved = success ? current + success_delta_ : current - failure_delta_;
  if (std::isnan(moved)) return moved;
  return std::clamp(moved, 0.0f, 1.0f);
}

std::optional<Procedure> read_procedure(const Point& point, float score) {
  if (!point.payload || !point.payload->is_object()) return std::nullopt;
  const JsonObject& o = point.payload->as_object();
  const JsonValue* name = o.find("name");
  const JsonValue* confidence = o.find("confidence");
  // The null that confidence_value writes for a non-finite number fails this test, so recall and
  // list_all leave such a point out.
  if (name == nullptr || !name->is_string() || confidence == nullptr || !confidence->is_number()) {
    return std::nullopt;
  }
  return Procedure{point.id, name->as_string(), payload_steps(o),
                   static_cast<float>(confidence->number_as_double()), score};
}

MemoryResult<std::unique_ptr<ProceduralMemory>> ProceduralMemory::open(
    std::shared_ptr<Database> database, std::size_t dimension, std::shared_ptr<MemoryTtl> ttl) {
  // The constructor is private, so std::make_unique cannot reach it. An early return below
  // destroys the partly opened memory through this pointer.
  std::unique_ptr<ProceduralMemory> memory(
      new ProceduralMemory(MemoryCore{std::string(kProceduralCollection), std::move(database),
                                      std::move(ttl), dimension, MemoryKind::procedural}));
  // The database and ttl arguments have been moved from by now, so the remaining steps must go
  // through the core.
  const MemoryCore& core = memory->core_;
  if (auto r = open_memory_collection(*core.database, core.collection, dimension, memory->ids_);
      !r) {
    return memory_fail(r.error());
  }
  if (auto r = restore_ttl_from_payloads(*core.database, core.collection, *core.ttl, core.kind);
      !r) {
    return memory_fail(r.error());
  }
  // The collection itself is not kept; the lookup only confirms that it can be reached before the
  // memory is handed out. Later calls look it up again.
  if (auto r = lookup_memory_collection(*core.database, core.collection); !r) {
    return memory_fail(r.error());
  }
  return memory;
}

std::mutex& ProceduralMemory::procedure_lock(std::uint64_t id) const {
  // The shifts bring high bits into the index: id 131072 lands on stripe 1 instead of 0. Unrelated
  // ids can share a stripe, as 5 and 69 do, so a thread that holds one procedure's lock must not
  // take a second, because std::mutex is not recursive.
  return stripes_[(id ^ (id >> 17) ^ (id >> 41)) % kStripes];
}

std::vector<std::unique_lock<std::mutex>> ProceduralMemory::lock_every_procedure() const {
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(kStripes);
  // The fixed ascending order keeps two callers from each waiting for a stripe the other holds.
  // The caller must hold no stripe already and must keep the returned vector alive for as long as
  // it needs the locks.
  for (std::mutex& stripe : stripes_) held.emplace_back(stripe);
  return held;
}

MemoryResult<void> ProceduralMemory::learn(std::uint64_t id, std::string_view name,
                                           const std::vector<std::string>& steps,
                                           std::optional<std::span<const float>> embedding,
                                           float confidence) {
  auto vector = check_embedding(core_.dimension, embedding);
  if (!vector) return memory_fail(vector.error());
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  const std::uint64_t now = core_.ttl->now_seconds();
  // A time above the int64 maximum would become negative in the cast, so it is capped first.
  const std::int64_t now_signed = static_cast<std::int64_t>(
      std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
  // Nothing is read from an earlier procedure with this id, so learning it again resets its
  // counters and both timestamps.
  JsonObject payload;
  payload.set("name", JsonValue(std::string(name)));
  payload.set("steps", steps_value(steps));
  payload.set("confidence", confidence_value(confidence));
  payload.set("usage_count", JsonValue(std::uint64_t{0}));
  payload.set("created_at", JsonValue(now_signed));
  payload.set("last_used_at", JsonValue(now_signed));
  payload.set("success_count", JsonValue(std::uint64_t{0}));
  payload.set("failure_count", JsonValue(std::uint64_t{0}));
  std::vector<Point> points(1);
  points[0].id = id;
  points[0].vector = std::move(*vector);
  points[0].payload = JsonValue(std::move(payload));
  std::lock_guard guard(procedure_lock(id));
  if (auto r = collection->upsert(std::move(points)); !r) {
    return memory_fail(AgentMemoryError::collection(r.error()));
  }
  // The id joins the set only after the upsert succeeds, so a failed write adds no id. The stripe
  // is still held, so a remove of the same id cannot slip in between.
  ids_.insert(id);
  return {};
}

MemoryResult<std::vector<Procedure>> ProceduralMemory::recall(std::span<const float> embedding,
                                                              std::size_t top_k,
                                                              float min_confidence) {
  auto hits = search_memory(core_, embedding, top_k);
  if (!hits) return memory_fail(hits.error());
  std::vector<Procedure> out;
  // The confidence filter runs after the search, so fewer than top_k can come back: 5 hits with 2
  // below the threshold give 3.
  for (const SearchResult& hit : *hits) {
    std::optional<Procedure> p = read_procedure(hit.point, hit.score);
    if (!p) continue;
    if (p->confidence < min_confidence) continue;  // a NaN on either side keeps the procedure
    out.push_back(std::move(*p));
  }
  return out;
}

MemoryResult<void> ProceduralMemory::reinforce(std::uint64_t id, bool success) {
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  // Held from the read to the upsert, so the counters written back are based on the latest ones.
  std::lock_guard guard(procedure_lock(id));
  const std::uint64_t one[] = {id};
  std::vector<std::optional<Point>> points = collection->get_points_unexpired(one);
  if (points.empty() || !points.front()) {
    return memory_fail(amerr::NotFound{"Procedure " + std::to_string(id)});
  }
  Point& point = *points.front();
  if (!point.payload) return memory_fail(amerr::Collection{"Missing payload"});
  static const JsonObject kEmpty;
  // A payload that is not an object is treated as an empty one: the name becomes empty, the
  // confidence starts at 0.5 and the counters at 0.
  const JsonObject& old = point.payload->is_object() ? point.payload->as_object() : kEmpty;
  const JsonValue* name = old.find("name");
  const JsonValue* stored_confidence = old.find("confidence");
  const float confidence = stored_confidence != nullptr && stored_confidence->is_number()
                               ? static_cast<float>(stored_confidence->number_as_double())
                               : 0.5f;
  const std::uint64_t usage = payload_u64(old, "usage_count");
  const std::uint64_t successes = payload_u64(old, "success_count");
  const std::uint64_t failures = payload_u64(old, "failure_count");
  const std::int64_t created = payload_signed(old, "created_at");
  const std::int64_t last_used = payload_signed(old, "last_used_at");
  const std::uint64_t now = core_.ttl->now_seconds();

  ReinforcementContext context;
  const float s = static_cast<float>(successes);
  const float f = static_cast<float>(failures);
  // Covers the outcomes before this one: 3 successes and 1 failure give 0.75. With no outcomes the
  // division would be 0 / 0, so the neutral 0.5 is used.
  context.success_rate = successes == 0 && failures == 0 ? 0.5f : s / (s + f);
  context.metrics = {{"success_count", static_cast<double>(successes)},
                     {"failure_count", static_cast<double>(failures)}};
  context.usage_count = usage;
  context.last_used_at = last_used;
  context.created_at = created;
  context.now = now;
  const float updated = rule_->update_confidence(confidence, success, context);

  // Built anew from the known keys; of the other stored keys, only the expiry is carried over
  // below.
  JsonObject payload;
  payload.set("name",
              JsonValue(name != nullptr && name->is_string() ? name->as_string() : std::string()));
  payload.set("steps", steps_value(payload_steps(old)));
  payload.set("confidence", confidence_value(updated));
  payload.set("usage_count", JsonValue(usage + 1));
  payload.set("created_at", JsonValue(created));
  payload.set("last_used_at", JsonValue(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  now, std::numeric_limits<std::int64_t>::max()))));
  payload.set("success_count", JsonValue(success ? successes + 1 : successes));
  payload.set("failure_count", JsonValue(success ? failures : failures + 1));
  // The registry is rebuilt from payloads at open, so dropping this key would make the procedure
  // lose its expiry after a reopen.
  if (const JsonValue* expires = old.find(kExpiresAtKey);
      expires != nullptr && expires->type() == JsonValue::Type::unsigned_integer) {
    payload.set(std::string(kExpiresAtKey), *expires);
  }
  std::vector<Point> write(1);
  write[0].id = id;
  // Only the payload changes, so the embedding that was read goes back as it was.
  write[0].vector = std::move(point.vector);
  write[0].payload = JsonValue(std::move(payload));
  if (auto r = collection->upsert(std::move(write)); !r) {
    return memory_fail(AgentMemoryError::collection(r.error()));
  }
  return {};
}

MemoryResult<std::vector<Procedure>> ProceduralMemory::list_all() {
  auto collection = lookup_memory_collection(*core_.database, core_.collection);
  if (!collection) return memory_fail(collection.error());
  // Works on a copy of the ids, so learning or removing procedures meanwhile does not disturb the
  // loop.
  const std::vector<std::uint64_t> ids = ids_.copy();
  const std::vector<std::optional<Point>> points = collection->get_points_unexpired(ids);
  std::vector<Procedure> out;
  for (const std::optional<Point>& p : points) {
    if (!p) continue;
    // The registry is asked as well because MemoryTtl::set records an expiry there without writing
    // it to the payload.
    if (core_.ttl->is_expired(core_.kind, p->id)) continue;
    if (auto procedure = read_procedure(*p, 0.0f)) out.push_back(std::move(*procedure));
  }
  return out;
}

MemoryResult<void> ProceduralMemory::remove(std::uint64_t id) {
  // Without the lock, a reinforcement that had already read the point could write it back after
  // the delete.
  std::lock_guard guard(procedure_lock(id));
  return delete_memory_entry(core_, id, &ids_);
}

MemoryResult<std::string> ProceduralMemory::serialize() const {
  return serialize_memory_collection(*core_.database, core_.collection, ids_);
}

MemoryResult<void> ProceduralMemory::deserialize(std::string_view bytes) {
  // The named variable keeps all stripes locked until the import has returned; an unnamed result
  // would release them at once.
  const auto held = lock_every_procedure();
  return deserialize_memory_collection(*core_.database, core_.collection, bytes, ids_);
}

}  // namespace helvodb::agent
