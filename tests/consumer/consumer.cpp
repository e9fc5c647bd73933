// A program that uses an installed tessel the way a device program would:
// signs an image, verifies it with both engines, and checks the CRC routine.
// Usage: consumer PRIVATE_KEY PUBLIC_KEY SCRATCH_DIR
#include <tessel.h>
// Both headers in one C++ translation unit: tessel_c.h must not clash.
#include <tessel_c.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: consumer PRIVATE_KEY PUBLIC_KEY SCRATCH_DIR\n");
        return 1;
    }
    const std::string key = argv[1], pub = argv[2], dir = argv[3];
    char digits[] = "123456789";
    if (crc32Buf(digits, 9) != 0xCBF43926u) {
        std::fprintf(stderr, "consumer: crc32Buf gives the wrong check value\n");
        return 1;
    }
    const std::string image = dir + "/image", package = dir + "/image.pkg", out = dir + "/image.out";
    if (FILE* f = std::fopen(image.c_str(), "w")) {
        std::fputs("firmware", f);
        std::fclose(f);
    }
    int rc = signUsbDeploy(image, key, SIGN_TYPE_1, package);
    if (rc != RC_OK) return std::fprintf(stderr, "consumer: signUsbDeploy gave %d\n", rc), 1;
    if ((rc = verifyUsbDeploy(package, out, pub)) != RC_OK)
        return std::fprintf(stderr, "consumer: verifyUsbDeploy gave %d\n", rc), 1;
    DigitalSign engine;
    if ((rc = engine.verify(package, pub, out)) != RC_OK)
        return std::fprintf(stderr, "consumer: DigitalSign::verify gave %d\n", rc), 1;
    if (getSignType(package) != SIGN_TYPE_1) return std::fprintf(stderr, "consumer: wrong type\n"), 1;
    std::printf("consumer: tessel %s works\n", TESSEL_VERSION);
    return 0;
}
