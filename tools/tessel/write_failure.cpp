#include "write_failure.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tool {
namespace {

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string inSystemWords(int err) { return std::string(": ") + std::strerror(err); }

bool fileSizeLimitBelow(uint64_t needed) {
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed;
}

}  // namespace

std::string writeFailureReason(const std::string& path, uint64_t needed) {
    if (fileSizeLimitBelow(needed)) return inSystemWords(EFBIG);
    struct statvfs fs {};
    if (::statvfs(directoryOf(path).c_str(), &fs) != 0) return "";
    if ((fs.f_flag & ST_RDONLY) != 0) return inSystemWords(EROFS);
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (room < needed || fs.f_favail == 0) return inSystemWords(ENOSPC);
    return "";
}

}  // namespace tool
