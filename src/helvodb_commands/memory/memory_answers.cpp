/*
 * Writes the results of agent-memory operations as compact JSON by appending straight to a string.
 * Text goes through the JSON writer's string function, while keys and punctuation are literals, so
 * key order is fixed by the code. The list writers put a comma before every element but the first,
 * which leaves an empty list as "[]" with no special case.
 */
#include "helvodb_commands/memory/memory_answers.h"

#include "records/json/writer.h"

namespace tavlo::helvodb_commands::memory {

namespace json = records::json;

std::string bytes_to_json(std::string_view bytes) {
  std::string out;
  // A byte takes at most three digits and a comma, and the brackets take two more: for two bytes
  // of 255 this reserves 10 characters and "[255,255]" uses 9, so the text never outgrows the
  // reservation.
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    // Plain char may be signed; without the cast a byte of 0xFF could widen from -1 to a huge
    // unsigned number instead of 255.
    json::append_unsigned(out, static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

std::string facts_json(std::span<const helvodb::agent::Fact> facts) {
  std::string out = "[";
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"id\":";
    json::append_unsigned(out, facts[i].id);
    out += ",\"score\":";
    json::append_f32(out, facts[i].score);
    out += ",\"content\":";
    json::append_string(out, facts[i].content);
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

// Writes the fields that plain and scored episodes have in common, and leaves the object open: the
// caller either closes it at once or adds the score first. The episode's description goes out
// under the key "content".
template <class E>
void append_episode(std::string& out, const E& e) {
  out += "{\"id\":";
  json::append_unsigned(out, e.id);
  out += ",\"content\":";
  json::append_string(out, e.description);
  out += ",\"timestamp\":";
  // Written as a signed number, so a negative timestamp keeps its sign.
  json::append_signed(out, e.timestamp);
}

}  // namespace

std::string episodes_json(std::span<const helvodb::agent::Episode> episodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (i != 0) out += ',';
    append_episode(out, episodes[i]);
    out += '}';
  }
  out += ']';
  return out;
}

std::string scored_episodes_json(std::span<const helvodb::agent::ScoredEpisode> episodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (i != 0) out += ',';
    append_episode(out, episodes[i]);
    out += ",\"score\":";
    json::append_f32(out, episodes[i].score);
    out += '}';
  }
  out += ']';
  return out;
}

std::string procedures_json(std::span<const helvodb::agent::Procedure> procedures) {
  std::string out = "[";
  for (std::size_t i = 0; i < procedures.size(); ++i) {
    const helvodb::agent::Procedure& p = procedures[i];
    if (i != 0) out += ',';
    out += "{\"id\":";
    json::append_unsigned(out, p.id);
    out += ",\"name\":";
    json::append_string(out, p.name);
    out += ",\"steps\":[";
    // The steps form a nested array with its own comma rule; a procedure without steps gives
    // "steps":[].
    for (std::size_t s = 0; s < p.steps.size(); ++s) {
      if (s != 0) out += ',';
      json::append_string(out, p.steps[s]);
    }
    out += "],\"confidence\":";
    json::append_f32(out, p.confidence);
    out += ",\"score\":";
    json::append_f32(out, p.score);
    out += '}';
  }
  out += ']';
  return out;
}

// The five counters are written even when they are zero, so a run that expired nothing still
// answers with the full set of keys.
std::string auto_expire_json(const helvodb::agent::AutoExpireReport& r) {
  std::string out = "{\"semanticExpired\":";
  json::append_unsigned(out, r.semantic_expired);
  out += ",\"episodicExpired\":";
  json::append_unsigned(out, r.episodic_expired);
  out += ",\"proceduralExpired\":";
  json::append_unsigned(out, r.procedural_expired);
  out += ",\"episodicConsolidated\":";
  json::append_unsigned(out, r.episodic_consolidated);
  out += ",\"proceduralEvicted\":";
  json::append_unsigned(out, r.procedural_evicted);
  out += ",\"consolidationTruncated\":";
  out += r.consolidation_truncated ? "true" : "false";
  out += '}';
  return out;
}

// Versions are written in the order given, without sorting or removing duplicates.
std::string versions_json(std::span<const std::uint64_t> versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i != 0) out += ',';
    json::append_unsigned(out, versions[i]);
  }
  out += ']';
  return out;
}

}  // namespace tavlo::helvodb_commands::memory
