#include "helvodb/text/bm25_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helvodb/text/tokenizer.h"

namespace helvodb {

void Bm25PostingList::insert(std::uint32_t doc, std::uint32_t count) {
  const auto [it, fresh] = position_.try_emplace(doc, static_cast<std::uint32_t>(entries_.size()));
  if (!fresh) {
    entries_[it->second].count = count;
    return;
  }
  entries_.push_back({doc, count});
  if (bitmap_) {
    bitmap_->add(doc);
  } else if (entries_.size() >= kBitmapFrom) {
    bitmap_ = std::make_unique<Bitmap>();
    for (const Entry& e : entries_) bitmap_->add(e.doc);
  }
}

void Bm25PostingList::erase(std::uint32_t doc) {
  const auto it = position_.find(doc);
  if (it == position_.end()) return;
  const std::uint32_t at = it->second;
  position_.erase(it);
  if (at + 1 != entries_.size()) {
    entries_[at] = entries_.back();
    position_[entries_[at].doc] = at;
  }
  entries_.pop_back();
  if (bitmap_) bitmap_->remove(doc);
}

void Bm25Index::set_number(std::uint32_t number, std::uint64_t point, std::uint32_t length) {
  if (number >= number_point_.size()) {
    number_point_.resize(static_cast<std::size_t>(number) + 1, 0);
    number_length_.resize(static_cast<std::size_t>(number) + 1, 0);
  }
  number_point_[number] = point;
  number_length_[number] = length;
}

Bm25Index::Bm25Index(float k1, float b) {
  state_.k1 = k1;
  state_.b = b;
}

Bm25Index::Bm25Index(Bm25State state) : state_(std::move(state)) { rebuild_postings(); }

void Bm25Index::rebuild_postings() {
  postings_.clear();
  number_point_.clear();
  number_length_.clear();
  for (const auto& [point, doc] : state_.documents) {
    auto number = state_.point_to_doc.find(point);
    if (number == state_.point_to_doc.end()) continue;
    for (const auto& entry : doc.term_counts)
      postings_[entry.first].insert(number->second, entry.second);
    set_number(number->second, point, doc.length);
  }
}

void Bm25Index::remove_locked(std::uint64_t point_id) {
  auto doc = state_.documents.find(point_id);
  auto number = state_.point_to_doc.find(point_id);
  if (doc != state_.documents.end()) {
    if (number != state_.point_to_doc.end()) {
      for (const auto& entry : doc->second.term_counts) {
        auto list = postings_.find(entry.first);
        if (list == postings_.end()) continue;
        list->second.erase(number->second);
        if (list->second.empty()) postings_.erase(list);
      }
    }
    state_.doc_count = state_.doc_count > 0 ? state_.doc_count - 1 : 0;
    state_.total_length -= std::min<std::uint64_t>(state_.total_length, doc->second.length);
    state_.documents.erase(doc);
  }
  if (number != state_.point_to_doc.end()) {
    set_number(number->second, 0, 0);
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
  } else if (state_.next_doc_id == std::numeric_limits<std::uint32_t>::max()) {
    return;  // every internal number is taken
  } else {
    number = state_.next_doc_id++;
  }
  Bm25Document doc;
  for (const auto& term : terms) doc.term_counts[term] += 1;
  doc.length = static_cast<std::uint32_t>(terms.size());
  for (const auto& entry : doc.term_counts) postings_[entry.first].insert(number, entry.second);
  set_number(number, point_id, doc.length);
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

bool Bm25Index::term_uses_bitmap(std::string_view term) const {
  std::shared_lock guard(lock_);
  const auto it = postings_.find(std::string(term));
  return it != postings_.end() && it->second.is_bitmap();
}

std::vector<Bm25Hit> Bm25Index::search(std::string_view query, std::size_t k) const {
  const std::vector<std::string> terms = tokenize_text(query);
  if (terms.empty() || k == 0) return {};
  std::shared_lock guard(lock_);
  if (state_.doc_count == 0) return {};
  const float n = static_cast<float>(state_.doc_count);
  const float avgdl = static_cast<float>(state_.total_length) / n;
  const float k1 = state_.k1;
  const float b = state_.b;

  // The candidates are the documents of the union of the terms' lists. Each document's score is
  // the sum, in query order (a repeated term again), of its terms' contributions from -0.0: the
  // lists are walked term by term in that order into one accumulator per document number, which
  // adds the same terms in the same order as scoring each document on its own would.
  std::vector<float> score(number_point_.size(), 0.0f);
  std::vector<std::uint8_t> seen(number_point_.size(), 0);
  std::vector<std::uint32_t> candidates;
  for (const std::string& term : terms) {
    const auto it = postings_.find(term);
    if (it == postings_.end() || it->second.empty()) continue;
    const float df = static_cast<float>(it->second.size());
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const auto& [number, count] : it->second.entries()) {
      if (number >= number_length_.size() || number_length_[number] == 0 || count == 0) continue;
      if (!seen[number]) {
        seen[number] = 1;
        score[number] = -0.0f;
        candidates.push_back(number);
      }
      const float dl = static_cast<float>(number_length_[number]);
      const float norm = k1 * (dl * b / avgdl + (1.0f - b));
      const float tf = static_cast<float>(count);
      score[number] += (k1 + 1.0f) * tf * idf / (tf + norm);
    }
  }

  std::vector<Bm25Hit> hits;
  hits.reserve(candidates.size());
  for (std::uint32_t number : candidates) {
    if (score[number] > 0.0f) hits.push_back({number_point_[number], score[number]});
  }
  // Scores above 0 are never NaN, so the plain order is total here.
  auto better = [](const Bm25Hit& a, const Bm25Hit& c) {
    return a.score != c.score ? a.score > c.score : a.point_id < c.point_id;
  };
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k - 1), hits.end(),
                     better);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), better);
  return hits;
}

}  // namespace helvodb
