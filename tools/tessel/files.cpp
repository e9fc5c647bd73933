#include "files.h"

#include "input_files.h"
#include "interrupts.h"
#include "command_line.h"
#include "outcome.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

constexpr int kMaxLinkHops = 40;

// `name` in the directory shown as `directory` ("" for the working one).
std::string joined(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string ownerName(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry, *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

Fd duplicate(const Fd& fd) {
    Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) throw ToolError("cannot duplicate a descriptor: " + systemError(errno));
    return copy;
}

// One walk along an output's path, for its messages and its count of links.
struct Walk {
    const std::string& path;  // as the user gave it
    const std::string& what;
    int hops = 0;
};

OutputPlace walkAlong(Walk& w, Fd directory, std::string shown, const std::string& text, bool follow);

// The kernel's fs.protected_symlinks rule, applied by the tool itself so
// that it holds whatever the machine's setting.
void requireFollowable(const Walk& w, int directory, const struct stat& link, const std::string& linkShown) {
    struct stat dir;
    if (::fstat(directory, &dir) != 0)
        throw ToolError(w.what + " " + w.path + " cannot be followed: " + systemError(errno));
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    if (!shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid) return;
    const std::string where = linkShown == w.path ? " is" : " leads through " + linkShown + ", which is";
    throw ToolError(w.what + " " + w.path + where + " a symbolic link owned by " + ownerName(link.st_uid) +
                    " in a sticky directory others can write; it is not followed and nothing was written");
}

// The text of the link `name` in `directory`, once the rule allows it.
std::string followableLinkText(Walk& w, int directory, const std::string& name, const struct stat& link,
                               const std::string& linkShown) {
    requireFollowable(w, directory, link, linkShown);
    if (++w.hops > kMaxLinkHops) throw ToolError(w.what + " " + w.path + " is a chain of too many symbolic links");
    std::string text(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(directory, name.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) == text.size())
        throw ToolError(w.what + " " + w.path + " cannot be followed: " + systemError(n < 0 ? errno : ENAMETOOLONG));
    text.resize(static_cast<size_t>(n));
    return text;
}

bool isLink(int directory, const std::string& name, struct stat& st) {
    return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Only search permission is needed to hold a directory this way, as to pass
// through it by name.
Fd openDirectory(const Walk& w, int directory, const std::string& name, const std::string& shown) {
    Fd fd(::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        throw ToolError(w.what + " " + w.path + " cannot be reached: " + shown + ": " + systemError(errno));
    return fd;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process's root directory, found by climbing from the working one, where
// ".." at last leads back to itself.  Natively that is "/"; an emulator that
// maps absolute names into a target's tree (qemu -L) would make "/" that
// tree's root, where the user's files are not.
Fd openRoot(const Walk& w) {
    Fd directory = openDirectory(w, AT_FDCWD, ".", ".");
    for (;;) {
        Fd up(::openat(directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat here, above;
        if (up.get() < 0 || ::fstat(directory.get(), &here) != 0 || ::fstat(up.get(), &above) != 0)
            return openDirectory(w, AT_FDCWD, "/", "/");
        if (sameInode(here, above)) return directory;
        directory = std::move(up);
    }
}

// The directory `name` in `directory` leads to, following links by the rule.
Fd enterDirectory(Walk& w, Fd directory, const std::string& shown, const std::string& name) {
    if (name.empty() || name == ".") return directory;
    struct stat st;
    if (!isLink(directory.get(), name, st)) return openDirectory(w, directory.get(), name, joined(shown, name));
    const std::string text = followableLinkText(w, directory.get(), name, st, joined(shown, name));
    OutputPlace end = walkAlong(w, std::move(directory), shown, text, true);
    if (end.name.empty()) return std::move(end.directory);
    return openDirectory(w, end.directory.get(), end.name, end.shown);
}

// A magic link (/proc/self/fd/1) leads to a pipe or terminal that its text
// does not name; what it leads to is refused when that is no regular file.
void refuseMagicLink(const Walk& w, int directory, const std::string& name, const OutputPlace& end) {
    struct stat there, behind;
    if (::fstatat(end.directory.get(), end.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 ||
        ::fstatat(directory, name.c_str(), &behind, 0) != 0)
        return;
    throw ToolError(w.what + " " + w.path + " is " +
                    (S_ISREG(behind.st_mode) ? std::string("a file that has no name to follow")
                                             : std::string(kindOf(behind.st_mode)) + ", not a regular file") +
                    "; nothing was written");
}

// Where the chain of links that starts at `name` in `directory` ends.
OutputPlace followLast(Walk& w, Fd directory, const std::string& shown, const std::string& name) {
    struct stat st;
    if (name.empty() || !isLink(directory.get(), name, st)) return {std::move(directory), name, joined(shown, name)};
    const std::string text = followableLinkText(w, directory.get(), name, st, joined(shown, name));
    OutputPlace end = walkAlong(w, duplicate(directory), shown, text, true);
    refuseMagicLink(w, directory.get(), name, end);
    return end;
}

// Walks `text` from `directory` (shown as `shown`), one component at a time.
OutputPlace walkAlong(Walk& w, Fd directory, std::string shown, const std::string& text, bool follow) {
    if (!text.empty() && text[0] == '/') {
        directory = openRoot(w);
        shown = "/";
    }
    size_t start = text.find_first_not_of('/');
    if (start == std::string::npos) start = text.size();
    for (size_t slash; (slash = text.find('/', start)) != std::string::npos;) {
        const std::string component = text.substr(start, slash - start);
        directory = enterDirectory(w, std::move(directory), shown, component);
        shown = joined(shown, component);
        start = slash + 1;
    }
    const std::string last = text.substr(start);
    if (follow) return followLast(w, std::move(directory), shown, last);
    return {std::move(directory), last, joined(shown, last)};
}

OutputPlace locate(const std::string& path, const std::string& what, bool follow) {
    Walk w{path, what};
    Fd here = openDirectory(w, AT_FDCWD, ".", ".");
    return walkAlong(w, std::move(here), "", path, follow);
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

constexpr int kNameAttempts = 100;

// Six letters or digits, as mkdtemp would choose them.
std::string randomSuffix() {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        throw ToolError("cannot choose a unique name: " + systemError(errno));
    std::string suffix;
    for (unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
    return suffix;
}

// The name of a new directory of mode 0700 made in `parent`.
std::string makeUniqueDirectory(int parent, const std::string& prefix, const std::string& purpose) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = prefix + randomSuffix();
        if (::mkdirat(parent, name.c_str(), 0700) == 0) return name;
        if (errno != EEXIST) break;
    }
    throw ToolError("cannot create " + purpose + ": " + systemError(errno));
}

// rmdir takes an empty directory only, and never a link: what it could meet
// under the name, if no longer the one made, is no worse than an empty one.
void removeIfStillThere(int parent, const std::string& name, const struct stat& made) {
    struct stat named;
    if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
        sameInode(named, made))
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

PrivateDirectory::PrivateDirectory(Fd parent, const std::string& prefix, const std::string& purpose)
    : parent_(std::move(parent)) {
    // Until the table holds it, an interruption would leave it behind.
    InterruptsHeld interruptsHeld;
    name_ = makeUniqueDirectory(parent_.get(), prefix, purpose);
    self_ = Fd(::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat named, held;
    // What was made may have been swapped already: only a directory of ours,
    // private and the one still under the name, is used.
    if (self_.get() < 0 || ::fstat(self_.get(), &held) != 0 ||
        ::fstatat(parent_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(held.st_mode) ||
        held.st_uid != ::geteuid() || (held.st_mode & 077) != 0 || !sameInode(held, named)) {
        self_ = Fd();
        name_.clear();  // whatever stands there now is not ours to remove
        throw ToolError("cannot create " + purpose + ": the directory made was replaced; nothing was written");
    }
    made_ = held;
    // The library takes paths: this one reaches the directory through the
    // descriptor, whatever has become of its name.
    reached_ = "/proc/self/fd/" + std::to_string(self_.get());
    struct stat reached;
    if (::stat(reached_.c_str(), &reached) != 0 || !sameInode(reached, held)) {
        removeIfStillThere(parent_.get(), name_, made_);
        name_.clear();
        throw ToolError("cannot reach " + purpose + " through /proc/self/fd (is /proc mounted?); nothing was written");
    }
    interruptSlot_ = removeOnInterrupt(parent_.get(), self_.get(), name_, made_);
    if (interruptSlot_ < 0) {
        removeIfStillThere(parent_.get(), name_, made_);
        name_.clear();
        throw ToolError("cannot create " + purpose + ": too many private directories at once");
    }
}

PrivateDirectory::~PrivateDirectory() {
    if (name_.empty()) return;
    for (const std::string& entry : entries_) ::unlinkat(self_.get(), entry.c_str(), 0);
    removeIfStillThere(parent_.get(), name_, made_);
    // Only now: an interruption meanwhile finishes the removal.
    forgetOnInterrupt(interruptSlot_);
}

std::string PrivateDirectory::file(const std::string& name) {
    if (std::find(entries_.begin(), entries_.end(), name) == entries_.end()) entries_.push_back(name);
    return reached_ + "/" + name;
}

OutputPlace locateParent(const std::string& path, const std::string& what) { return locate(path, what, false); }

OutputPlace locateOutput(const std::string& path, const std::string& what) { return locate(path, what, true); }

StagedOutput::StagedOutput(std::string target, std::string what)
    : target_(std::move(target)), what_(std::move(what)), place_(locateOutput(target_, what_)) {
    keptMode_ = modeToKeep();
    if (place_.name.empty()) throw ToolError(what_ + " " + target_ + " names a directory, not a file");
    // Hidden, and named after the target, so that a left-over (after a
    // crash) says where it came from.  The file is not made yet: whoever
    // writes it creates it, so no file system takes the write for the
    // rewrite of an old file and forces it out to the disk when it is closed.
    stage_.emplace(duplicate(place_.directory), "." + place_.name + ".tessel-",
                   "a directory in " + directoryOf(place_.shown) + " for " + what_ + " " + target_);
    path_ = stage_->file(place_.name);
}

// The bits of what stands at the place now, as the result is to have them:
// nothing when nothing stands there.  Refuses anything but a regular file.
std::optional<mode_t> StagedOutput::modeToKeep() const {
    struct stat st;
    if (::fstatat(place_.directory.get(), place_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        const std::string where = place_.shown == target_ ? "" : " leads to " + place_.shown + ", which";
        throw ToolError(what_ + " " + target_ + where + " is " + kindOf(st.st_mode) +
                        ", not a regular file; nothing was written");
    }
    // Another user's file lends nothing: its bits are that user's choice,
    // and would stay with a file that is now the caller's.
    if (st.st_uid != ::geteuid()) return 0666 & ~currentUmask();
    return st.st_mode & 0777;
}

std::optional<ReplacedFile> StagedOutput::replaced(size_t limit) const {
    struct stat st;
    if (::fstatat(place_.directory.get(), place_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    ReplacedFile file;
    std::optional<InputFile> in = InputFile::tryOpenAt(place_.directory.get(), place_.name, target_);
    if (!in) return file;
    try {
        file.prefix = in->readPrefix(limit);
    } catch (const ToolError&) {
        return file;
    }
    file.readable = true;
    file.size = in->size();
    return file;
}

void StagedOutput::commit() {
    // Looked at again: something else may have been put there meanwhile,
    // and a rename would replace a device node as readily as a file.
    const mode_t mode = modeToKeep().value_or(keptMode_.value_or(0666 & ~currentUmask()));
    if (::fchmodat(stage_->fd(), place_.name.c_str(), mode, 0) != 0 ||
        ::renameat(stage_->fd(), place_.name.c_str(), place_.directory.get(), place_.name.c_str()) != 0)
        throw ToolError("cannot move the result to " + target_ + ": " + systemError(errno));
}

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    const std::string parent = base != nullptr && *base != '\0' ? base : "/tmp";
    OutputPlace place = locateParent(joined(parent, "tessel-"), "the temporary directory");
    directory_.emplace(std::move(place.directory), place.name, "a private temporary directory");
}

std::string ScratchDirectory::write(const std::string& name, const std::string& bytes, mode_t mode) {
    const std::string path = file(name);
    writeNewFile(directory_->fd(), name, path, bytes, mode);
    return path;
}

void refuseOverlaps(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs) {
    auto same = [](const NamedPath& a, const NamedPath& b) { return a.path == b.path || sameFile(a.path, b.path); };
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const NamedPath& input : inputs)
            if (same(outputs[i], input))
                throw UsageError(outputs[i].role + " " + outputs[i].path + " would overwrite " + input.role + " " +
                                 input.path);
        for (size_t j = i + 1; j < outputs.size(); ++j)
            if (same(outputs[i], outputs[j]))
                throw UsageError(outputs[i].role + " " + outputs[i].path + " and " + outputs[j].role + " " +
                                 outputs[j].path + " name the same file");
    }
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void writeNewFile(int directory, const std::string& name, const std::string& shown, const std::string& bytes,
                  mode_t mode) {
    Fd fd(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) throw ToolError("cannot create " + shown + ": " + systemError(errno));
    auto fail = [&](const std::string& doing) {
        int err = errno;
        ::unlinkat(directory, name.c_str(), 0);
        return ToolError("cannot " + doing + " " + shown + ": " + systemError(err));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw fail("write");
        done += static_cast<size_t>(n);
    }
    // The mode given to open is reduced by the umask; a key file must end
    // up exactly as private as asked.
    if (::fchmod(fd.get(), mode) != 0) throw fail("set the mode of");
}

}  // namespace tool
