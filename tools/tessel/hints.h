// The fixes the tool adds to a library sentence when the refusal is about
// what an engine needs (memory, room for a temporary file) rather than about
// the package: the library names the cause, the tool knows the options.
#ifndef TESSEL_TOOL_HINTS_H
#define TESSEL_TOOL_HINTS_H

#include <tessel.h>

#include <string>

namespace tool {

// What ran out or could not be made, as the library's report tells it.
enum class EngineNeed {
    None,         // the refusal is about the inputs
    Memory,       // RC_NO_MEMORY
    StagingRoom,  // the streaming engine's temporary file beside its input
};

// "; ..." naming the options that do without `need` on `engine`, or "".
std::string engineRemedy(EngineNeed need, EngineKind engine);

// The need behind a verification the library refused, with `inputReadable`
// when the tool found the package a readable regular file before it asked.
EngineNeed needOf(const VerificationReport& report, EngineKind engine, bool inputReadable);
// The same for a signing.
EngineNeed needOf(const SigningReport& report);

}  // namespace tool

#endif
