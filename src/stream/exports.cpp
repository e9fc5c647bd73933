// The streaming engine's exported entry points: one engine object per call.
#include "support/log.h"
#include "tessel.h"

// Wraps the streaming sign and verify calls in free functions, each making its own engine; the C
// entry point also turns away null pointers and stops exceptions.
int signUsbDeploy(const std::string& image, const std::string& key, SignType type, const std::string& output) {
    DigitalSign engine;
    return engine.signFromBuffer(image, output, key, type);
}

int verifyUsbDeploy(const std::string& package, const std::string& imageOut, const std::string& publicKey) {
    DigitalSign engine;
    // The last two arguments swap places; both are strings, so a mix-up would compile.
    return engine.verifyFromBuffer(package, publicKey, imageOut);
}

extern "C" void signUsbDeployC(const char* image, const char* key, SignType type, const char* output) {
    if (image == nullptr || key == nullptr || output == nullptr) {
        tessel::logError("tessel, signUsbDeployC, null argument.\n");
        return;
    }
    // Building the strings can throw too, and no exception may reach a C caller.
    try {
        (void)signUsbDeploy(image, key, type, output);
    } catch (...) {
        tessel::logError("tessel, signUsbDeployC, out of memory.\n");
    }
}
