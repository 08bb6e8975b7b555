#pragma once

// Diagnostics of the simulator go to stderr; stdout carries only the device
// path, so a test can read it without filtering.
namespace simlog {

void setVerbose(bool on);
bool verbose();

// One line, prefixed with the seconds since start; printed only with --verbose.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// One line, always printed.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace simlog
