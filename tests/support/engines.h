// The three engines and the two layouts, as every test names and calls them.
#ifndef TESSEL_TESTS_SUPPORT_ENGINES_H
#define TESSEL_TESTS_SUPPORT_ENGINES_H

#include <string>
#include <vector>

#include "tessel.h"

namespace testing_support {

enum class Engine { Memory, Stream, Direct };
enum class Layout { Plain, Cert };

// The engines the format describes, and every engine that verifies: the
// direct one is reached through the request (verifyPackage) only.
constexpr Engine ENGINES[] = {Engine::Memory, Engine::Stream};
constexpr Engine VERIFIERS[] = {Engine::Memory, Engine::Stream, Engine::Direct};
constexpr Layout LAYOUTS[] = {Layout::Plain, Layout::Cert};

const char* name(Engine e);  // "in-memory", "streaming", "direct"
EngineKind kindOf(Engine e);
const char* name(Layout l);  // "plain layout", "certificate layout"
std::string name(Engine e, Layout l);

// The operation each engine's lines name, and its primitives' class.
const char* signMethod(Engine e);    // "DigitalSign::sign", "DigitalSign::signFromBuffer"
const char* verifyMethod(Engine e);  // "DigitalSign::verify", "DigitalSign::verifyFromBuffer", "DirectEngine::verify"
const char* primitiveClass(Engine e);  // "DigitalSign", "Buffer", "DirectEngine"

inline const char* DIRECT_SIGN = "DirectEngine::sign";

// One call of the engine's signer for the layout; `cert` is read by the
// certificate layout only.  The direct engine's call is signPackage's.
int signWith(Engine e, Layout l, const std::string& image, const std::string& output, const std::string& key,
             const std::string& cert, SignType type);

// The request signWith's call makes, on `engine`; `signer` in place of the
// key file when set.
SigningRequest signingRequest(EngineKind engine, Layout l, const std::string& image, const std::string& output,
                              const std::string& key, const std::string& cert, SignType type,
                              const Signer* signer = nullptr);

// One direct signing, key file or `signer`.
int signDirectly(Layout l, const std::string& image, const std::string& output, const std::string& key,
                 const std::string& cert, SignType type, const Signer* signer = nullptr);
// One call of the engine's verifier for the layout: `trust` is the public key
// (plain) or the CA certificate (certificate layout); `certOut` is written by
// the certificate layout only.  The direct engine's call is verifyPackage's.
int verifyWith(Engine e, Layout l, const std::string& package, const std::string& trust,
               const std::string& imageOut, const std::string& certOut);

// The same under `policy` (the WithPolicy forms; the direct engine's request
// with the policy).
int verifyWithPolicy(Engine e, Layout l, const std::string& package, const std::string& trust,
                     const std::string& imageOut, const std::string& certOut, const VerifyPolicy& policy);

// The in-memory engine's verification lines as the direct engine logs them:
// under its own names, and a payload that could not be written told by the
// step's line alone.
std::vector<std::string> directLines(const std::vector<std::string>& memoryLines);

// Files a direct verification stages beside `path` (".LEAF.tessel-..."),
// left there.
std::vector<std::string> stagedBeside(const std::string& path);

}  // namespace testing_support

#endif
