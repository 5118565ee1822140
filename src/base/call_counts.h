#pragma once
// A seam for tests of how often one operation repeats the same work: the note layer counts each
// parse of a note file and each check of a note id, and a test reads how many one editor save
// (or sync apply, restore, trash) made. Counting costs one relaxed atomic add.

#include <cstdint>

namespace tavlo {

enum class CountedCall : std::uint8_t {
  note_file_parse,  // a note file's text parsed into a note
  note_id_check,    // a note id checked as a file-name component
};

void count_call(CountedCall call);

// The calls counted since the process started, of one kind.
std::uint64_t counted_calls(CountedCall call);

// How many calls of one kind were made while it lived.
class CallCounter {
 public:
  explicit CallCounter(CountedCall call) : call_(call), start_(counted_calls(call)) {}
  std::uint64_t count() const { return counted_calls(call_) - start_; }

 private:
  CountedCall call_;
  std::uint64_t start_;
};

}  // namespace tavlo
