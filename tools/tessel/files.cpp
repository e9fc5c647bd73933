#include "files.h"

#include "input_files.h"
#include "outcome.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Follows a chain of symbolic links to the name it ends at, which need not
// exist yet.
std::string finalTarget(const std::string& path, const std::string& what) {
    std::string name = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(name.c_str(), link.data(), link.size());
        if (n < 0) throw ToolError(what + " " + path + " cannot be followed: " + systemError(errno));
        link.resize(static_cast<size_t>(n));
        name = link[0] == '/' ? link : directoryOf(name) + "/" + link;
    }
    throw ToolError(what + " " + path + " is a chain of too many symbolic links");
}

// The output's current permission bits when it is a regular file; refuses
// anything else that stands there.
std::optional<mode_t> existingRegularMode(const std::string& target, const std::string& resolved,
                                          const std::string& what) {
    // stat, not lstat of the resolved name: a magic link such as
    // /proc/self/fd/1 leads to a pipe or terminal that has no name.
    struct stat st, named;
    if (::stat(target.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) return st.st_mode & 07777;
    const bool resolvedExists = ::lstat(resolved.c_str(), &named) == 0;
    std::string where = resolved == target || !resolvedExists ? "" : " leads to " + resolved + ", which";
    throw ToolError(what + " " + target + where + " is " + kindOf(st.st_mode) +
                    ", not a regular file; nothing was written");
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

namespace {

// Removes a directory this process made private (mode 0700) and all in it:
// whatever is in it is ours.
void removeDirectory(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((path + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

}  // namespace

StagedOutput::StagedOutput(std::string target, std::string what)
    : target_(std::move(target)), what_(std::move(what)) {
    resolved_ = finalTarget(target_, what_);
    keptMode_ = existingRegularMode(target_, resolved_, what_);
    if (baseOf(resolved_).empty()) throw ToolError(what_ + " " + target_ + " names a directory, not a file");
    // Hidden, and named after the target, so that a left-over (after a
    // crash) says where it came from.  A directory only this process may
    // enter, and the file not made yet: whoever writes it creates it, so no
    // file system takes the write for the rewrite of an old file and forces
    // it out to the disk when it is closed.
    std::string name = directoryOf(resolved_) + "/." + baseOf(resolved_) + ".tessel-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        throw ToolError("cannot create a directory in " + directoryOf(resolved_) + " for " + what_ + " " + target_ +
                        ": " + systemError(errno));
    directory_ = name;
    path_ = directory_ + "/" + baseOf(resolved_);
}

// Whatever commit() did not move away goes with the directory.
StagedOutput::~StagedOutput() {
    removeDirectory(directory_);
}

void StagedOutput::commit() {
    // Looked at again: something else may have been put there meanwhile,
    // and a rename would replace a device node as readily as a file.
    std::optional<mode_t> mode = existingRegularMode(target_, resolved_, what_);
    if (!mode) mode = keptMode_ ? *keptMode_ : (0666 & ~currentUmask());
    if (::chmod(path_.c_str(), *mode) != 0 || ::rename(path_.c_str(), resolved_.c_str()) != 0)
        throw ToolError("cannot move the result to " + target_ + ": " + systemError(errno));
}

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessel-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        throw ToolError("cannot create a private temporary directory: " + systemError(errno));
    path_ = name;
}

ScratchDirectory::~ScratchDirectory() {
    removeDirectory(path_);
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) throw ToolError("cannot create " + path + ": " + systemError(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::unlink(path.c_str());
            throw ToolError("cannot write " + path + ": " + systemError(err));
        }
        done += static_cast<size_t>(n);
    }
    // The mode given to open is reduced by the umask; a key file must end
    // up exactly as private as asked.
    if (::fchmod(fd.get(), mode) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throw ToolError("cannot set the mode of " + path + ": " + systemError(err));
    }
}

}  // namespace tool
