#pragma once
// Damaged copies of a valid input, for decoders that must answer a value or an error whatever
// the bytes: every cut of it (a write that stopped short), byte flips at chosen positions, and
// random edits drawn from a generator with a fixed seed, so that a failure repeats.
//
// Inputs are byte strings: std::string (text formats) or std::vector<std::uint8_t> (binary).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::testing {

// Which positions of an input a loop visits: every one by default; for long inputs every one
// within `ends` bytes of either end (where headers and trailers live) and every `stride`-th one
// in between.
struct Positions {
  std::size_t ends = std::numeric_limits<std::size_t>::max();
  std::size_t stride = 1;

  bool includes(std::size_t at, std::size_t size) const {
    return at <= ends || at + ends >= size || at % stride == 0;
  }
};

// Calls `visit(prefix)` with every proper prefix of `whole`, from 0 to whole.size() - 1 bytes
// (or those `which` includes).
template <class Visit>
void for_each_truncation(std::string_view whole, Visit&& visit, Positions which = {}) {
  for (std::size_t n = 0; n < whole.size(); ++n) {
    if (which.includes(n, whole.size())) visit(whole.substr(0, n));
  }
}
template <class Visit>
void for_each_truncation(std::span<const std::uint8_t> whole, Visit&& visit, Positions which = {}) {
  for (std::size_t n = 0; n < whole.size(); ++n) {
    if (which.includes(n, whole.size())) visit(whole.first(n));
  }
}

// Calls `visit(damaged, at)` with a copy of `whole` whose byte `at` is XORed with each of
// `masks`, at every position `which` includes.
template <class Visit>
void for_each_byte_flip(const std::string& whole, std::initializer_list<std::uint8_t> masks,
                        Visit&& visit, Positions which = {}) {
  for (std::size_t at = 0; at < whole.size(); ++at) {
    if (!which.includes(at, whole.size())) continue;
    for (std::uint8_t mask : masks) {
      std::string damaged = whole;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      visit(std::string_view(damaged), at);
    }
  }
}

// One random edit of a byte string.
enum class Edit {
  replace,   // a byte becomes another
  insert,    // a byte is added
  erase,     // a run of 1 to max_erase bytes is removed
  cut,       // the input ends early
  splice,    // a slice of the donor (or of the input itself) is inserted
  flip_bit,  // one bit of a byte changes
};

// How a Mutator damages an input.
struct Damage {
  std::vector<Edit> edits = {Edit::replace, Edit::insert, Edit::erase, Edit::cut};
  int min_edits = 1;  // edits per mutation, drawn uniformly from [min_edits, max_edits]
  int max_edits = 4;
  // The bytes replace and insert write, chosen to mean something to the format; empty: any byte.
  std::string_view alphabet = {};
  bool any_byte_too = false;    // with an alphabet: half of the bytes written are any byte
  std::size_t max_erase = 8;    // bytes
  std::size_t max_splice = 24;  // bytes
};

// The bytes of a character array, NUL bytes included (an array of characters, not a literal).
template <std::size_t N>
constexpr std::string_view alphabet_of(const char (&bytes)[N]) {
  return std::string_view(bytes, N);
}

// Makes damaged copies of inputs, one generator for all of them.
class Mutator {
 public:
  Mutator(Damage damage, std::uint32_t seed) : damage_(std::move(damage)), random_(seed) {}

  // A damaged copy of `input`; a splice takes its slice from `donor`, or from the input itself
  // when the donor is empty.
  template <class Bytes>
  Bytes operator()(Bytes input, const Bytes& donor = {}) {
    const int span = damage_.max_edits - damage_.min_edits + 1;
    const int edits = damage_.min_edits + static_cast<int>(random_() % span);
    for (int e = 0; e < edits; ++e) {
      if (donor.empty()) {
        const Bytes self = input;
        edit(input, self);
      } else {
        edit(input, donor);
      }
    }
    return input;
  }

  // The generator, for tests that also draw their own choices (a donor, noise).
  std::mt19937& random() { return random_; }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

  char byte() {
    const std::string_view alphabet = damage_.alphabet;
    if (alphabet.empty() || (damage_.any_byte_too && random_() % 2 == 0)) {
      return static_cast<char>(random_() & 0xff);
    }
    return alphabet[below(alphabet.size())];
  }

  template <class Bytes>
  void edit(Bytes& text, const Bytes& donor) {
    using Value = typename Bytes::value_type;
    const Edit kind = damage_.edits[below(damage_.edits.size())];
    const std::size_t size = text.size();
    const auto at = [&](std::size_t n) { return text.begin() + static_cast<std::ptrdiff_t>(n); };
    switch (kind) {
      case Edit::replace:
        if (size != 0) text[below(size)] = static_cast<Value>(byte());
        break;
      case Edit::insert:
        text.insert(at(below(size + 1)), static_cast<Value>(byte()));
        break;
      case Edit::erase:
        if (size != 0) {
          const std::size_t from = below(size);
          const std::size_t to = std::min(size, from + 1 + below(damage_.max_erase));
          text.erase(at(from), at(to));
        }
        break;
      case Edit::cut:
        if (size != 0) text.resize(below(size));
        break;
      case Edit::splice:
        if (!donor.empty()) {
          const std::size_t from = below(donor.size());
          const std::size_t length = std::min(donor.size() - from, 1 + below(damage_.max_splice));
          const auto first = donor.begin() + static_cast<std::ptrdiff_t>(from);
          text.insert(at(below(size + 1)), first, first + static_cast<std::ptrdiff_t>(length));
        }
        break;
      case Edit::flip_bit:
        if (size != 0) {
          const std::size_t i = below(size);
          text[i] = static_cast<Value>(text[i] ^ (1u << below(8)));
        }
        break;
    }
  }

  Damage damage_;
  std::mt19937 random_;
};

// Calls `visit(damaged)` with `rounds` damaged copies of `valid`, drawn with `seed`.
template <class Bytes, class Visit>
void for_each_mutation(const Bytes& valid, int rounds, const Damage& damage, std::uint32_t seed,
                       Visit&& visit) {
  Mutator mutate(damage, seed);
  for (int round = 0; round < rounds; ++round) visit(mutate(valid));
}

}  // namespace tavlo::testing
