#include "sim/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace simlog {

namespace {

bool verboseOn = false;
const auto startTime = std::chrono::steady_clock::now();

void vprint(const char *format, va_list args)
{
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime;
    // Built in one buffer and written with one call, so that lines stay whole
    // when a test merges stderr with other output.
    char line[1024];
    int length = std::snprintf(line, sizeof line, "tavo-sim %9.3f ", elapsed.count());
    if (length < 0)
        return;
    std::vsnprintf(line + length, sizeof line - size_t(length), format, args);
    std::fprintf(stderr, "%s\n", line);
}

} // namespace

void setVerbose(bool on)
{
    verboseOn = on;
}

bool verbose()
{
    return verboseOn;
}

void trace(const char *format, ...)
{
    if (!verboseOn)
        return;
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

void warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

} // namespace simlog
