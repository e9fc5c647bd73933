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

// `isWhatItHolds` judges a readable, non-empty file by its path and its first bytes.
void refuseReplacingAllBut(const StagedOutput& output, bool force, const char* kind,
                           const std::function<bool(const std::string&, const std::vector<unsigned char>&)>& isWhatItHolds) {
    if (force) return;
    const std::optional<ReplacedFile> old = output.replaced(kBytesToJudge);
    if (!old || (old->readable && (old->size == 0 || isWhatItHolds(output.target(), old->prefix)))) return;
    const std::string named = output.what() + " " + output.target();
    if (!old->readable)
        throw ToolError(named + " exists and cannot be read to tell whether it is " + kind +
                        "; nothing was written: give --force to replace it");
    throw ToolError(named + " exists and is not " + kind + "; nothing was written: give --force to replace it");
}

}  // namespace

void refuseReplacingAllButPackage(const StagedOutput& output, bool force) {
    refuseReplacingAllBut(output, force, "a package", holdsPackage);
}

void refuseReplacingAllButDigestInfo(const StagedOutput& output, bool force) {
    refuseReplacingAllBut(output, force, "a SHA-1 DigestInfo",
                          [](const std::string&, const std::vector<unsigned char>& start) { return isSha1DigestInfo(start); });
}

void refuseImageThatIsPackage(const std::string& image, bool force) {
    if (force) return;
    const std::optional<std::vector<unsigned char>> start = readPrefix(image, kBytesToJudge);
    if (start && holdsPackage(image, *start))
        throw ToolError("the image " + image + " is a package already (a tessel header and a layout that fits it); "
                        "nothing was written: give --force to sign it as an image");
}

}  // namespace tool
