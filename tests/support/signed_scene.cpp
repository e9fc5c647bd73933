/*
 * Signs a random image with the in-memory signer and keeps the container in memory. The input and
 * signed files are then deleted, so a test must write the container to paths.package before
 * verifying it.
 */
#include "support/signed_scene.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_support {

const Signing PLAIN_SIGNING{"rsa2048.key", "dev.pem", SIGN_TYPE_1};
const Signing CERT_SIGNING{"dev.key", "dev.pem", SIGN_TYPE_DEV};

// The fixed seed gives scenes of equal size the same image.
Scene::Scene(Layout l, const Signing& s) : layout(l), image(randomBytes(s.imageSize, 21)) {
    writeFile(dir.file("image"), image);
    const std::string certPath = dir.file("signing-cert");
    writeFile(certPath, s.cert.empty() ? Bytes{} : readFile(fixture(s.cert)));
    cert = readFile(certPath);
    EXPECT_EQ(RC_OK, signWith(Engine::Memory, l, dir.file("image"), dir.file("signed"), fixture(s.key), certPath,
                              s.type));
    container = readFile(dir.file("signed"));
    ::unlink(dir.file("image").c_str());
    ::unlink(dir.file("signed").c_str());
    ::unlink(certPath.c_str());
    paths = Paths{dir.file("package"), fixture(l == Layout::Plain ? "rsa2048.pub" : "ca.pem"), dir.file("image.out"),
                  dir.file("cert.out")};
}

}  // namespace testing_support
