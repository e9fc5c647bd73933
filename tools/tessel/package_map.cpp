#include "package_map.h"

#include "files.h"
#include "input_files.h"
#include "outcome.h"

#include <tessel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace tool {

// Read, not mapped: a mapping of a file that someone truncates meanwhile
// would end the process on the next access, and the bytes examined could
// change under the report.
FileBytes::FileBytes(const std::string& path, const InputRole& role, size_t cap) {
    InputFile file(role, path);
    try {
        bytes_ = file.readAll(cap);
    } catch (const std::bad_alloc&) {
        throw ToolError(path + " is too large to examine in memory");
    }
}

PackageInspection inspectFile(const std::string& path, const InputRole& role) {
    // The tool's own open says, in the role's words, why a file that is
    // not there or not a regular file cannot be read.
    InputFile file(role, path);
    PackageInspection p;
    const int rc = inspectPackage(path, p);
    if (rc == RC_NO_MEMORY) throw ToolError(path + " is too large to examine in memory", RC_NO_MEMORY);
    if (rc != RC_OK) throw ToolError("cannot read " + path, exitStatusFor(rc));
    return p;
}

PackageInspection inspectBytes(const unsigned char* data, uint64_t size) {
    PackageInspection p;
    if (inspectPackageBytes(data, static_cast<size_t>(size), p) != RC_OK)
        throw ToolError("the package cannot be examined in memory");
    return p;
}

bool unsignedLayout(const LayoutInspection& layout) {
    return layout.fit == LayoutFit::BROKEN && layout.problem == LayoutProblem::NO_SIGNATURE;
}

namespace {

bool layoutFits(const LayoutInspection& layout) { return layout.fit != LayoutFit::BROKEN || unsignedLayout(layout); }

}  // namespace

bool holdsPackage(const std::string& path, const std::vector<unsigned char>& start) {
    const PackageInspection header = inspectBytes(start.data(), start.size());
    if (!header.hasSignType || header.magic != PACKAGE_MAGIC) return false;
    PackageInspection whole;
    if (inspectPackage(path, whole) != RC_OK) return false;
    return layoutFits(whole.plain) || layoutFits(whole.certificate);
}

const PackageField* fieldNamed(const LayoutInspection& layout, const std::string& name) {
    for (const PackageField& f : layout.fields)
        if (f.name == name) return &f;
    return nullptr;
}

const char* layoutName(const LayoutInspection& layout) { return layout.withCertificate ? "certificate" : "plain"; }

const char* signTypeName(uint32_t type) {
    switch (type) {
    case SIGN_TYPE_DEV: return "SIGN_TYPE_DEV";
    case SIGN_TYPE_1: return "SIGN_TYPE_1";
    case SIGN_TYPE_2: return "SIGN_TYPE_2";
    default: return "unknown";
    }
}

const char* fitName(LayoutFit fit) {
    switch (fit) {
    case LayoutFit::EXACT: return "exact";
    case LayoutFit::TRAILING: return "trailing";
    default: return "broken";
    }
}

}  // namespace tool
