#pragma once
// A seam for tests of how often one operation repeats the same work: the note layer counts each
// parse of a note file and each check of a note id, and a test reads how many one editor save
// (or sync apply, restore, trash) made; the database counts its vector searches, so a test sees
// how many engine searches one command asked for; the command surfaces count the request texts
// they parse, so a test sees a refused request never parsed. Counting costs one relaxed atomic add.

#include <cstdint>

namespace tavlo {

enum class CountedCall : std::uint8_t {
  note_file_parse,             // a note file's text parsed into a note
  note_id_check,               // a note id checked as a file-name component
  command_request_parse,       // a command's request text parsed as JSON (bridge, tavlo-invoke)
  vector_search,               // one query vector searched on its own (with or without a filter)
  vector_batch_search,         // one batch of query vectors searched together
  vector_batch_results_asked,  // the results per query a batch asked for, summed over batches
};

// Adds `amount` (1 for a call) to the kind's count.
void count_call(CountedCall call, std::uint64_t amount = 1);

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
