#pragma once
// Internal faults: a broken invariant of the library itself (a length the library wrote, a
// counter that must be continuous). Such a fault does not end the process: it throws an
// InternalFault carrying the fault's text and where it was raised; the exception unwinds to the
// public operation, which answers it as the error `Unknown` (catch_internal_faults). Locks held
// while it unwinds are poisoned, so a half-changed document is never used again.
//
// Decoders never raise internal faults for bad input: bytes from outside give a VimoError.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace vimo {

class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// "{message} at {file}:{line}:{column}".
std::string message_with_location(std::string_view message,
                                  std::source_location where = std::source_location::current());

// Throws an InternalFault whose text is message_with_location(message, where).
[[noreturn]] void internal_fault(std::string_view message,
                                 std::source_location where = std::source_location::current());

// Throws the fault "assertion failed: {condition}".
[[noreturn]] void invariant_failed(std::string_view condition, std::source_location where);

// Raises the fault "assertion failed: {condition}" unless `holds`. The failure is out of line,
// so that a check on a hot path inlines to a test and a branch.
inline void check_invariant(bool holds, std::string_view condition,
                            std::source_location where = std::source_location::current()) {
  if (!holds) [[unlikely]]
    invariant_failed(condition, where);
}

}  // namespace vimo
