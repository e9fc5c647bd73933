// The in-memory engine's exported entry points: one engine object per call.
#include "tessel.h"

// These free functions each build a fresh DigitalSign on the stack, reorder the arguments to suit
// one of its members and return that member's result unchanged, so no two calls share an engine.
int signPackage(const std::string& image, const std::string& certificate, const std::string& key, SignType type,
                const std::string& output) {
    DigitalSign engine;
    return engine.sign(image, output, key, certificate, type);
}

int verifyPackage(const std::string& package, const std::string& imageOut, const std::string& certOut,
                  const std::string& caCert) {
    DigitalSign engine;
    return engine.verify(package, caCert, imageOut, certOut);
}

int getSignType(const std::string& package) {
    DigitalSign engine;
    return engine.getSignType(package);
}
