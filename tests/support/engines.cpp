#include "support/engines.h"

namespace testing_support {

const char* name(Engine e) { return e == Engine::Memory ? "in-memory" : "streaming"; }

const char* name(Layout l) { return l == Layout::Plain ? "plain layout" : "certificate layout"; }

std::string name(Engine e, Layout l) { return std::string(name(e)) + ", " + name(l); }

const char* signMethod(Engine e) { return e == Engine::Memory ? "DigitalSign::sign" : "DigitalSign::signFromBuffer"; }

const char* verifyMethod(Engine e) {
    return e == Engine::Memory ? "DigitalSign::verify" : "DigitalSign::verifyFromBuffer";
}

const char* primitiveClass(Engine e) { return e == Engine::Memory ? "DigitalSign" : "Buffer"; }

int signWith(Engine e, Layout l, const std::string& image, const std::string& output, const std::string& key,
             const std::string& cert, SignType type) {
    DigitalSign engine;
    if (e == Engine::Memory)
        return l == Layout::Plain ? engine.sign(image, output, key, type) : engine.sign(image, output, key, cert, type);
    return l == Layout::Plain ? engine.signFromBuffer(image, output, key, type)
                              : engine.signFromBuffer(image, output, key, cert, type);
}

int verifyWith(Engine e, Layout l, const std::string& package, const std::string& trust,
               const std::string& imageOut, const std::string& certOut) {
    DigitalSign engine;
    if (e == Engine::Memory)
        return l == Layout::Plain ? engine.verify(package, trust, imageOut)
                                  : engine.verify(package, trust, imageOut, certOut);
    return l == Layout::Plain ? engine.verifyFromBuffer(package, trust, imageOut)
                              : engine.verifyFromBuffer(package, trust, imageOut, certOut);
}

}  // namespace testing_support
