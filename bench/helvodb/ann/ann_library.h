#pragma once
// One graph index under test, as a child process drives it: build on some threads, then answer
// the queries one after another on one thread at a given search width.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ann_data.h"

namespace ann {

class AnnLibrary {
 public:
  virtual ~AnnLibrary() = default;
  virtual void build(const Dataset& d, unsigned threads) = 0;
  // The k nearest of every query at width ef, query_count x k ids (missing ones: ~0).
  virtual void search_all(const Dataset& d, std::size_t k, std::size_t ef,
                          std::vector<std::uint64_t>& out) = 0;
  // Our default search setting, when the library has one: the width it chose and its answers.
  virtual std::optional<std::size_t> search_default(const Dataset&, std::size_t,
                                                    std::vector<std::uint64_t>&) {
    return std::nullopt;
  }
};

std::unique_ptr<AnnLibrary> make_helvodb_library();
std::unique_ptr<AnnLibrary> make_hnswlib_library();
std::unique_ptr<AnnLibrary> make_faiss_library();
// Our graph's algorithm alone in flat arrays (library_floor.cpp).
std::unique_ptr<AnnLibrary> make_floor_library();

}  // namespace ann
