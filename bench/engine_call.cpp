// One call of one engine from the command line, for bench/end-to-end: the
// library's own cost from file to file, without the tool's checks around it.
//   engine_call sign-memory|sign-stream|sign-direct IMAGE KEY OUTPUT
//   engine_call verify-memory|verify-stream|verify-direct PACKAGE PUBLIC_KEY IMAGE_OUT
// verify-direct with IMAGE_OUT "-" verifies only: the direct engine writes
// nothing when no output is named.
// Exits 0 when the call gives RC_OK; otherwise prints the result code.
#include <cstdio>
#include <string>

#include "tessel.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: engine_call sign-memory|sign-stream|sign-direct|verify-memory|verify-stream|"
                             "verify-direct IN KEY OUT\n");
        return 2;
    }
    const std::string call = argv[1], in = argv[2], key = argv[3], out = argv[4];
    DigitalSign engine;
    int rc;
    if (call == "sign-memory")
        rc = engine.sign(in, out, key, SIGN_TYPE_1);
    else if (call == "sign-stream")
        rc = engine.signFromBuffer(in, out, key, SIGN_TYPE_1);
    else if (call == "verify-memory")
        rc = engine.verify(in, key, out);
    else if (call == "verify-stream")
        rc = engine.verifyFromBuffer(in, key, out);
    else if (call == "sign-direct") {
        SigningRequest request;
        request.image = in;
        request.key = key;
        request.output = out;
        request.type = SIGN_TYPE_1;
        request.engine = EngineKind::DIRECT;
        rc = signPackage(request, nullptr);
    } else if (call == "verify-direct") {
        VerificationRequest request;
        request.package = in;
        request.trust = key;
        request.imageOut = out == "-" ? std::string() : out;
        request.engine = EngineKind::DIRECT;
        rc = verifyPackage(request, nullptr);
    }
    else {
        std::fprintf(stderr, "engine_call: unknown call %s\n", call.c_str());
        return 2;
    }
    if (rc != RC_OK) std::fprintf(stderr, "engine_call: %s gave %d\n", call.c_str(), rc);
    return rc == RC_OK ? 0 : 1;
}
