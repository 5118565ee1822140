/*
 * Finds WITH options by a linear scan and returns each as an optional, empty when the name is
 * absent or its value is of the wrong kind. The typed getters share one lookup. search_params_of
 * combines three of them into the parameters of a search and leaves the timeout to its own getter.
 */
#include "helvodb/helvoql/ast/with_options.h"

#include <string_view>

namespace helvodb::helvoql {
namespace {

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z by hand, independent of locale; other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const WithValue* first_named(const WithClause& with, std::string_view key) {
  for (const WithOption& o : with.options) {
    // The pointer leads into the clause, so it is good only while that clause lives unchanged.
    if (same_key(o.key, key)) return &o.value;
  }
  return nullptr;
}

std::optional<std::uint64_t> non_negative_integer(const WithClause& with, std::string_view key) {
  const WithValue* v = first_named(with, key);
  const auto* i = v ? v->get_if<WithValue::Integer>() : nullptr;
  if (i == nullptr || i->value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i->value);
}

}  // namespace

std::optional<bool> with_rerank(const WithClause& with) {
  const WithValue* v = first_named(with, "rerank");
  const auto* b = v ? v->get_if<WithValue::Boolean>() : nullptr;
  return b ? std::optional(b->value) : std::nullopt;
}

std::optional<std::uint64_t> with_ef_search(const WithClause& with) {
  return non_negative_integer(with, "ef_search");
}

std::optional<std::uint64_t> with_timeout_ms(const WithClause& with) {
  return non_negative_integer(with, "timeout_ms");
}

std::optional<std::string> with_mode(const WithClause& with) {
  const WithValue* v = first_named(with, "mode");
  // The fallback hangs on the name alone: mode = 5 next to quality = fast gives nothing, since
  // mode is found and its integer refused.
  if (v == nullptr) v = first_named(with, "quality");
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->get_if<WithValue::String>()) return s->value;
  if (const auto* id = v->get_if<WithValue::Identifier>()) return id->value;
  return std::nullopt;
}

SearchParams search_params_of(const WithClause& with) {
  SearchParams p;
  p.ef_search = with_ef_search(with);
  p.rerank = with_rerank(with);
  // Trimming and lowering come first, so case and outer blanks do not matter; without a mode,
  // quality keeps its default.
  if (auto mode = with_mode(with)) p.quality = parse_search_quality(trim_and_lower(*mode));
  return p;
}

}  // namespace helvodb::helvoql
