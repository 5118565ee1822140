#include "helvodb/text/bm25_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helvodb/text/tokenizer.h"

namespace helvodb {

void Bm25PostingList::insert(std::uint32_t doc) {
  if (bitmap_) {
    bitmap_->add(doc);
    return;
  }
  set_.insert(doc);
  if (set_.size() >= kBitmapFrom) {
    bitmap_ = std::make_unique<Bitmap>();
    for (std::uint32_t d : set_) bitmap_->add(d);
    set_ = {};
  }
}

void Bm25PostingList::erase(std::uint32_t doc) {
  if (bitmap_) {
    bitmap_->remove(doc);
  } else {
    set_.erase(doc);
  }
}

std::size_t Bm25PostingList::size() const {
  return bitmap_ ? static_cast<std::size_t>(bitmap_->cardinality()) : set_.size();
}

float bm25_document_score(const Bm25Document& doc, const std::vector<std::string>& terms,
                          const std::vector<float>& idf, float k1, float b, float avgdl) {
  const float dl = static_cast<float>(doc.length);
  const float norm = k1 * (dl * b / avgdl + (1.0f - b));
  float score = -0.0f;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto it = doc.term_counts.find(terms[i]);
    if (it == doc.term_counts.end() || it->second == 0) continue;
    const float tf = static_cast<float>(it->second);
    score += (k1 + 1.0f) * tf * idf[i] / (tf + norm);
  }
  return score;
}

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
    for (const auto& entry : doc.term_counts) postings_[entry.first].insert(number->second);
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
  for (const auto& entry : doc.term_counts) postings_[entry.first].insert(number);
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

  // Per query term its list and idf; the candidates are the union of the lists, a hash set while
  // it stays under 1,000 documents and every list added is one, else a bitmap.
  std::vector<float> idf(terms.size(), 0.0f);
  std::vector<const Bm25PostingList*> lists(terms.size(), nullptr);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto it = postings_.find(terms[i]);
    if (it == postings_.end() || it->second.empty()) continue;
    lists[i] = &it->second;
    const float df = static_cast<float>(it->second.size());
    idf[i] = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
  }
  std::unordered_set<std::uint32_t> small;
  Bitmap large;
  bool use_bitmap = false;
  for (const Bm25PostingList* list : lists) {
    if (list == nullptr) continue;
    if (!use_bitmap && (list->is_bitmap() || small.size() + list->size() > 999)) {
      use_bitmap = true;
      for (std::uint32_t d : small) large.add(d);
      small = {};
    }
    if (!use_bitmap) {
      small.insert(list->set().begin(), list->set().end());
    } else if (list->is_bitmap()) {
      large.unite_with(*list->bitmap());
    } else {
      for (std::uint32_t d : list->set()) large.add(d);
    }
  }

  std::vector<Bm25Hit> hits;
  auto score = [&](std::uint32_t number) {
    const auto point = state_.doc_to_point.find(number);
    if (point == state_.doc_to_point.end()) return;
    const auto doc = state_.documents.find(point->second);
    if (doc == state_.documents.end() || doc->second.term_counts.empty()) return;
    const float s = bm25_document_score(doc->second, terms, idf, state_.k1, state_.b, avgdl);
    if (s > 0.0f) hits.push_back({point->second, s});
  };
  if (use_bitmap) {
    const std::vector<std::uint32_t> numbers = large.values();
    hits.reserve(numbers.size());
    for (std::uint32_t d : numbers) score(d);
  } else {
    hits.reserve(small.size());
    for (std::uint32_t d : small) score(d);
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
