// What an output may replace without --force.  Operands swapped by mistake
// (-o fw.bin fw.pkg, -o release.pub) would otherwise replace the image or
// the key the user holds with a package, and signing a package would wrap it
// in another.  Each check throws ToolError (exit status 1) with one sentence
// that names the path and --force, before anything is written; with `force`
// none refuses.
#ifndef TESSEL_TOOL_OVERWRITE_GUARD_H
#define TESSEL_TOOL_OVERWRITE_GUARD_H

#include "files.h"

#include <string>

namespace tool {

// An output that is to hold a package replaces a package or an empty file
// (as mktemp leaves one) only.
void refuseReplacingAllButPackage(const StagedOutput& output, bool force);
// The DigestInfo output replaces a SHA-1 DigestInfo or an empty file only.
void refuseReplacingAllButDigestInfo(const StagedOutput& output, bool force);
// An image that holds a package (the whole header, a layout that fits) is a
// package already.
void refuseImageThatIsPackage(const std::string& image, bool force);

}  // namespace tool

#endif
