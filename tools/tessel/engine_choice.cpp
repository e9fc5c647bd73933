/*
 * Maps the command's options to an engine and its printed name, and draws the progress line.
 * Whether a line may appear is settled at construction; the callback then redraws it in place, and
 * the destructor erases it if it was drawn.
 */
#include "engine_choice.h"

#include <unistd.h>

#include <cstdio>

#include "outcome.h"

namespace tool {

EngineKind engineOf(const ParsedOptions& opts) {
    if (opts.has("stream") && opts.has("memory"))
        throw UsageError("give at most one of --stream and --memory: each selects an engine");
    if (opts.has("stream")) return EngineKind::STREAM;
    if (opts.has("memory")) return EngineKind::MEMORY;
    return EngineKind::DIRECT;
}

const char* engineName(EngineKind engine) {
    switch (engine) {
        case EngineKind::STREAM: return "streaming";
        case EngineKind::MEMORY: return "in-memory";
        default: return "direct";
    }
}

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
// Below this a run is over before a line would tell anyone anything.
constexpr uint64_t kShownFrom = 64 * kMiB;

}  // namespace

ProgressLine::ProgressLine(const char* command, bool json)
    : command_(command), enabled_(!json && !quiet() && ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
    if (shown_) std::fputs("\r\033[K", stderr);
}

ProgressCallback ProgressLine::callback() {
    if (!enabled_) return ProgressCallback();
    // The callback holds a bare pointer to this object, which must outlive every call of it.
    return [this](uint64_t done, uint64_t total) { show(done, total); };
}

void ProgressLine::show(uint64_t done, uint64_t total) {
    // Exactly 64 MiB still shows nothing. This also keeps a zero total from the division below.
    if (total <= kShownFrom) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The average since construction, not the current speed.
    const double rate = seconds > 0 ? double(done) / kMiB / seconds : 0;
    std::fprintf(stderr, "\r\033[K%s: %3u %% (%llu of %llu MiB, %.1f MiB/s)", command_,
                 static_cast<unsigned>(done * 100 / total), static_cast<unsigned long long>(done / kMiB),
                 static_cast<unsigned long long>(total / kMiB), rate);
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace tool
