#pragma once
// Switches for tests and measurements, read from the environment when the shell is made. They
// exist only in builds with TAVLO_E2E_HOOKS (the development and test build); elsewhere every
// hook below does nothing and the variables are not looked at.
//   TAVLO_TRACE_STARTUP=1|exit  print the times of the start-up phases and of the first paint
//                               to standard error (and exit after the first paint with "exit")
//   TAVLO_SCREENSHOT=FILE       save a PNG of the window after the first paint
//   TAVLO_E2E_SCRIPT=FILE       run FILE in the window "main" after its first paint
//   TAVLO_E2E_REPORT=FILE       where the end-to-end hooks and the shell's verdicts write lines
//   TAVLO_E2E_START_URL=URL     the address "main" opens instead of the configured page; only
//                               the application's own addresses are honoured

#include <string_view>

#include "app/shell/desktop_shell.h"

#ifndef TAVLO_E2E_HOOKS
#error "TAVLO_E2E_HOOKS must be defined (0 or 1) for the shell's sources"
#endif

namespace tavlo::app::e2e_hooks {

#if TAVLO_E2E_HOOKS

// Reads the environment; called once, when the shell is made.
void read_environment();
// With TAVLO_TRACE_STARTUP: "tavlo: {phase} {ms} ms after start".
void trace(const char* phase);
// With TAVLO_E2E_REPORT: one line of the report.
void report(std::string_view line);
// The address "main" opens instead of the configured one; empty for the configured one.
std::string_view start_url();
// True when the page's console messages go to standard output (an end-to-end run).
bool echo_console();
// After the context is built: the native listeners of the end-to-end events.
void install(DesktopShell::Impl& shell);
// A page load of "main" has finished; the first one waits for the first paint.
void load_finished(DesktopShell::Impl& shell);

#else

inline void read_environment() {}
inline void trace(const char*) {}
inline void report(std::string_view) {}
inline std::string_view start_url() { return {}; }
inline bool echo_console() { return false; }
inline void install(DesktopShell::Impl&) {}
inline void load_finished(DesktopShell::Impl&) {}

#endif

}  // namespace tavlo::app::e2e_hooks
