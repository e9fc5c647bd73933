// A container signed by the in-memory signer in a scratch directory, with the
// payloads it carries and the paths a verification of it uses: what the
// verification tables of both engines start from.
#ifndef TESSEL_TESTS_SUPPORT_SIGNED_SCENE_H
#define TESSEL_TESTS_SUPPORT_SIGNED_SCENE_H

#include <cstdint>
#include <string>

#include "support/engines.h"
#include "support/files.h"
#include "tessel.h"

namespace testing_support {

constexpr uint32_t SCENE_IMAGE_SIZE = 1000;

// How the container of a scene is signed.
struct Signing {
    std::string key, cert;  // cert: a fixture name, or "" for an empty certificate file
    SignType type;
    uint32_t imageSize = SCENE_IMAGE_SIZE;
};

extern const Signing PLAIN_SIGNING;  // rsa2048.key, type 1
extern const Signing CERT_SIGNING;   // dev.key with dev.pem, type dev

struct Paths {
    std::string package, trust, imageOut, certOut;
};

struct Scene {
    ScratchDir dir;
    Layout layout;
    Bytes image, cert, container;
    Paths paths;  // the trust is rsa2048.pub (plain) or ca.pem

    Scene(Layout l, const Signing& s);
    uint32_t certOffset() const { return 20; }
    uint32_t imageOffset() const { return layout == Layout::Plain ? 20 : 24 + static_cast<uint32_t>(cert.size()); }
    uint32_t signLenOffset() const { return imageOffset() + static_cast<uint32_t>(image.size()); }
    uint32_t packageSizeOffset() const { return imageOffset() - 4; }
};

}  // namespace testing_support

#endif
