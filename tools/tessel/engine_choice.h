// Which of the library's engines a command runs on, and the progress line
// a long run shows on a terminal.
#ifndef TESSEL_TOOL_ENGINE_CHOICE_H
#define TESSEL_TOOL_ENGINE_CHOICE_H

#include <tessel.h>

#include <chrono>
#include <string>

#include "command_line.h"

namespace tool {

// --stream or --memory, else the direct engine.  Throws UsageError when both options are given.
EngineKind engineOf(const ParsedOptions& opts);
// "direct", "streaming" or "in-memory", as the output names engines.
const char* engineName(EngineKind engine);

// One self-updating line on standard error, "verify: 42 % (108 of 256 MiB,
// 95.1 MiB/s)", for an input over 64 MiB, and only when standard error is a
// terminal and the command prints no JSON and is not quiet.  The line is
// erased when the object goes, so that the result follows on a clean line.
class ProgressLine {
public:
    ProgressLine(const char* command, bool json);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // What the library calls; empty when no line is shown.
    ProgressCallback callback();

private:
    void show(uint64_t done, uint64_t total);

    const char* command_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tool

#endif
