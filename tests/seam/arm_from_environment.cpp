// The seam tool (tests/tool): its covered pass is armed, before main runs,
// with the file that TESSEL_SEAM_ARMED names, so that the tool's tests reach
// the refusals of a SHA-1 collision attack through the real command line.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "seam/armed_covered_pass.h"

namespace {

std::vector<unsigned char> fileBytes(const char* path) {
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path, "rb")) {
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
    }
    return bytes;
}

struct ArmFromEnvironment {
    ArmFromEnvironment() {
        if (const char* path = std::getenv("TESSEL_SEAM_ARMED")) seam::arm(fileBytes(path));
    }
} arming;

}  // namespace
