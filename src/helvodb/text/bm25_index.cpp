#include "helvodb/text/bm25_index.h"

#include <algorithm>
#include <cmath>

#include "helvodb/text/tokenizer.h"

namespace helvodb {

Bm25Index::Bm25Index(float k1, float b) {
  state_.k1 = k1;
  state_.b = b;
}

Bm25Index::Bm25Index(Bm25State state) : state_(std::move(state)) { rebuild_postings(); }

void Bm25Index::rebuild_postings() {
  postings_.clear();
  for (const auto& [point, doc] : state_.documents) {
    auto number = state_.point_to_doc.find(point);
    if (number == state_.point_to_doc.end()) continue;
    for (const auto& [term, count] : doc.term_counts) postings_[term][number->second] = count;
  }
}

void Bm25Index::remove_locked(std::uint64_t point_id) {
  auto doc = state_.documents.find(point_id);
  auto number = state_.point_to_doc.find(point_id);
  if (doc != state_.documents.end()) {
    if (number != state_.point_to_doc.end()) {
      for (const auto& [term, count] : doc->second.term_counts) {
        auto list = postings_.find(term);
        if (list == postings_.end()) continue;
        list->second.erase(number->second);
        if (list->second.empty()) postings_.erase(list);
      }
      state_.doc_count -= 1;
      state_.total_length -= doc->second.length;
    }
    state_.documents.erase(doc);
  }
  if (number != state_.point_to_doc.end()) {
    state_.doc_to_point.erase(number->second);
    state_.free_doc_ids.push_back(number->second);
    state_.point_to_doc.erase(number);
  }
}

void Bm25Index::add_locked(std::uint64_t point_id, const std::vector<std::string>& terms) {
  remove_locked(point_id);
  if (terms.empty()) return;
  std::uint32_t number = 0;
  if (!state_.free_doc_ids.empty()) {
    number = state_.free_doc_ids.back();
    state_.free_doc_ids.pop_back();
  } else {
    number = state_.next_doc_id++;
  }
  Bm25Document doc;
  for (const auto& term : terms) doc.term_counts[term] += 1;
  doc.length = static_cast<std::uint32_t>(terms.size());
  for (const auto& [term, count] : doc.term_counts) postings_[term][number] = count;
  state_.doc_count += 1;
  state_.total_length += doc.length;
  state_.point_to_doc[point_id] = number;
  state_.doc_to_point[number] = point_id;
  state_.documents[point_id] = std::move(doc);
}

void Bm25Index::add_document(std::uint64_t point_id, std::string_view text) {
  auto terms = tokenize_text(text);
  std::unique_lock guard(lock_);
  add_locked(point_id, terms);
}

void Bm25Index::remove_document(std::uint64_t point_id) {
  std::unique_lock guard(lock_);
  remove_locked(point_id);
}

std::uint64_t Bm25Index::document_count() const {
  std::shared_lock guard(lock_);
  return state_.doc_count;
}

bool Bm25Index::contains(std::uint64_t point_id) const {
  std::shared_lock guard(lock_);
  return state_.documents.contains(point_id);
}

Bm25State Bm25Index::copy_state() const {
  std::shared_lock guard(lock_);
  return state_;
}

std::vector<Bm25Hit> Bm25Index::search(std::string_view query, std::size_t k) const {
  auto terms = tokenize_text(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::shared_lock guard(lock_);
  if (k == 0 || state_.doc_count == 0) return {};
  const double n = static_cast<double>(state_.doc_count);
  const double avg_len = static_cast<double>(state_.total_length) / n;
  const double k1 = state_.k1;
  const double b = state_.b;
  std::unordered_map<std::uint32_t, double> scores;
  for (const auto& term : terms) {
    auto list = postings_.find(term);
    if (list == postings_.end()) continue;
    const double df = static_cast<double>(list->second.size());
    const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    for (const auto& [number, tf] : list->second) {
      auto point = state_.doc_to_point.find(number);
      if (point == state_.doc_to_point.end()) continue;
      const auto doc = state_.documents.find(point->second);
      const double len = doc == state_.documents.end() ? 0.0 : doc->second.length;
      const double f = tf;
      scores[number] += idf * f * (k1 + 1.0) / (f + k1 * (1.0 - b + b * len / avg_len));
    }
  }
  std::vector<Bm25Hit> hits;
  hits.reserve(scores.size());
  for (const auto& [number, score] : scores) {
    hits.push_back({state_.doc_to_point.at(number), static_cast<float>(score)});
  }
  auto better = [](const Bm25Hit& a, const Bm25Hit& c) {
    return a.score != c.score ? a.score > c.score : a.point_id < c.point_id;
  };
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(),
                      better);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

}  // namespace helvodb
