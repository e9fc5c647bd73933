#include "files.h"

#include "outcome.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tool {
namespace {

std::string directoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

StagedOutput::StagedOutput(std::string target) : target_(std::move(target)) {
    if (baseOf(target_).empty() || isDirectory(target_))
        throw ToolError("'" + target_ + "' is a directory, not a file name");
    // Hidden, and named after the target, so that a left-over file (after a
    // crash) says where it came from.
    std::string name = directoryOf(target_) + "/." + baseOf(target_) + ".tessel-XXXXXX";
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw ToolError("cannot create a file in '" + directoryOf(target_) + "': " + systemError(errno));
    ::close(fd);
    path_ = name;
}

StagedOutput::~StagedOutput() {
    if (!committed_) ::unlink(path_.c_str());
}

void StagedOutput::commit() {
    if (::chmod(path_.c_str(), 0666 & ~currentUmask()) != 0 || ::rename(path_.c_str(), target_.c_str()) != 0)
        throw ToolError("cannot move the result to '" + target_ + "': " + systemError(errno));
    committed_ = true;
}

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessel-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        throw ToolError("cannot create a private temporary directory: " + systemError(errno));
    path_ = name;
}

ScratchDirectory::~ScratchDirectory() {
    // The directory is private to this process: whatever is in it is ours.
    if (DIR* dir = ::opendir(path_.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink(file(name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path_.c_str());
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::optional<uint64_t> regularFileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<std::vector<unsigned char>> readPrefix(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<unsigned char> bytes(limit);
    size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

}  // namespace tool
