#include "hints.h"

namespace tool {

std::string engineRemedy(EngineNeed need, EngineKind engine) {
    switch (need) {
        case EngineNeed::Memory:
            // The other engines hold one chunk, whatever the package's size.
            if (engine != EngineKind::MEMORY) return "";
            return "; the default engine and --stream work in constant memory: drop --memory, or add --stream";
        case EngineNeed::StagingRoom:
            return "; drop --stream to use the default one-pass engine, which needs no temporary file, or copy the"
                   " package to a writable directory";
        default: return "";
    }
}

EngineNeed needOf(const VerificationReport& report, EngineKind engine, bool inputReadable) {
    if (report.result == RC_NO_MEMORY) return EngineNeed::Memory;
    // The package opened for the tool: what the engine could not open is its copy.
    if (report.result == RC_OPEN_FAILED && report.decidedBy == DecidedBy::PACKAGE_READ && engine == EngineKind::STREAM &&
        inputReadable)
        return EngineNeed::StagingRoom;
    return EngineNeed::None;
}

EngineNeed needOf(const SigningReport& report) {
    return report.result == RC_NO_MEMORY ? EngineNeed::Memory : EngineNeed::None;
}

}  // namespace tool
