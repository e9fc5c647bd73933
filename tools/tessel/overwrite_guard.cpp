#include "overwrite_guard.h"

#include "detached.h"
#include "input_files.h"
#include "outcome.h"
#include "package_map.h"

#include <tessel.h>

#include <functional>
#include <optional>

namespace tool {
namespace {

// The header is enough to tell a package; a DigestInfo is shorter still.
constexpr size_t kBytesToJudge = 64;

// `isWhatItHolds` judges the first bytes of a readable, non-empty file.
void refuseReplacingAllBut(const StagedOutput& output, bool force, const char* kind,
                           const std::function<bool(const std::vector<unsigned char>&)>& isWhatItHolds) {
    if (force) return;
    const std::optional<ReplacedFile> old = output.replaced(kBytesToJudge);
    if (!old || (old->readable && (old->size == 0 || isWhatItHolds(old->prefix)))) return;
    const std::string named = output.what() + " " + output.target();
    if (!old->readable)
        throw ToolError(named + " exists and cannot be read to tell whether it is " + kind +
                        "; nothing was written: give --force to replace it");
    throw ToolError(named + " exists and is not " + kind + "; nothing was written: give --force to replace it");
}

}  // namespace

void refuseReplacingAllButPackage(const StagedOutput& output, bool force) {
    refuseReplacingAllBut(output, force, "a package", startsAsPackage);
}

void refuseReplacingAllButDigestInfo(const StagedOutput& output, bool force) {
    refuseReplacingAllBut(output, force, "a SHA-1 DigestInfo", isSha1DigestInfo);
}

void refuseImageThatIsPackage(const std::string& image, bool force) {
    if (force) return;
    const std::optional<std::vector<unsigned char>> start = readPrefix(image, kBytesToJudge);
    if (start && startsAsPackage(*start))
        throw ToolError("the image " + image + " is a package already (it starts with the package magic RUNE); "
                        "nothing was written: give --force to sign it as an image");
}

}  // namespace tool
