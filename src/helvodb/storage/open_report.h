#pragma once
// What the opening of a collection accepted and could not keep: a damaged record skipped, a log
// tail cut off, a derived file rebuilt. The stores report each such loss here as they find it;
// the collection's open collects them and keeps them on the collection, whose answers carry
// them (a "warnings" field), so that no loss is told only to the process log.
//
// A report is installed for the opening thread (and any thread the open starts) with
// ScopedOpenReport; without one a loss is only logged.
//
// An open may also be read-only: when the writable open found no room to checkpoint (a full
// disk, a read-only folder), the collection opens again with its report marked read-only, and
// every store then reads its checkpoint and replays its log into memory, writing nothing: no
// log is emptied, cut or rewritten, no file set aside, no temporary removed.

#include <mutex>
#include <string>
#include <vector>

namespace helvodb {

class OpenReport {
 public:
  void add(std::string text);
  std::vector<std::string> take();
  // Marks the open read-only.
  void set_read_only() { read_only_ = true; }
  bool read_only() const { return read_only_; }

 private:
  bool read_only_ = false;
  std::mutex lock_;
  std::vector<std::string> losses_;
};

// Makes `report` the current thread's report until the scope ends (the previous one restored).
class ScopedOpenReport {
 public:
  explicit ScopedOpenReport(OpenReport* report);
  ~ScopedOpenReport();
  ScopedOpenReport(const ScopedOpenReport&) = delete;
  ScopedOpenReport& operator=(const ScopedOpenReport&) = delete;

 private:
  OpenReport* previous_;
};

// The current thread's report, or null.
OpenReport* current_open_report();

// Whether the current thread's open writes nothing (a report marked read-only is installed).
bool open_is_read_only();

// Logs `text` as a warning and adds it to the current report. The text names the file first:
// "payloads.log: 1 damaged record skipped at offset 120 (17 bytes)".
void report_open_loss(std::string text);

}  // namespace helvodb
