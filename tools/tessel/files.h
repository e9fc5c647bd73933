// The tool's own files: outputs are staged under private names and reach
// the names the user gave only when the operation succeeded, and inputs are
// looked at before the library opens them.
#ifndef TESSEL_TOOL_FILES_H
#define TESSEL_TOOL_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// A file descriptor, closed on destruction.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    int get() const { return fd_; }
    // Hands the descriptor on; this owner then holds none.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Where an output goes: a directory held open and a name in it.  Links on
// the way are followed only where the kernel's fs.protected_symlinks rule
// would follow them: in a directory that is sticky and others can write,
// only a link of the caller's or of the directory's owner.
struct OutputPlace {
    Fd directory;
    std::string name;   // may be "", "." or ".." for a name of a directory
    std::string shown;  // the place as the links spell it, for messages
};

// The directory `path` names a file in, reached with descriptors, and the
// last component, which is not followed.  Throws ToolError, naming the
// output as `what` ("OUTPUT", "NAME", ...).
OutputPlace locateParent(const std::string& path, const std::string& what);
// The same, with a link at the last component followed (by the same rule)
// to where its chain ends; nothing need stand there yet.
OutputPlace locateOutput(const std::string& path, const std::string& what);

// A directory of mode 0700 that this process made under a unique name in a
// directory it holds open, and holds open itself.  Whoever may write the
// parent may rename it and put anything under its name, so nothing is ever
// done by that name: the library reaches the files through the descriptor
// (/proc/self/fd/N/NAME), and on destruction the files handed out are
// unlinked inside it and it is removed only while its name still is it.
// An interruption (interrupts.h) removes it the same way, with whatever
// else the tool or the library put in it.
class PrivateDirectory {
public:
    // `purpose` completes "cannot create ..." ("a private temporary
    // directory").  Throws ToolError.
    PrivateDirectory(Fd parent, const std::string& prefix, const std::string& purpose);
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    int fd() const { return self_.get(); }
    // The path of `name` inside, through the descriptor; the file is
    // removed with the directory unless it was moved out.
    std::string file(const std::string& name);

private:
    Fd parent_, self_;
    std::string name_;  // empty when nothing is to be removed
    struct stat made_ {};
    std::string reached_;  // /proc/self/fd/N
    std::vector<std::string> entries_;
    int interruptSlot_ = -1;  // where the interruption handler finds it
};

// The file an output would replace, as it stands before anything is written.
struct ReplacedFile {
    bool readable = false;  // false: it is there but cannot be read
    uint64_t size = 0;
    std::vector<unsigned char> prefix;  // its first bytes, up to the limit asked
};

// A name reserved next to where an output really goes (the place
// locateOutput finds, so that "-o link" updates what the link points at): a
// file not yet made, in a private directory made beside it, so that the
// final rename stays within one file system; the file and the directory go
// on destruction unless commit() moved the file into place.
class StagedOutput {
public:
    // Throws ToolError when the output exists and is not a regular file (a
    // device, FIFO, socket or directory), a link on the way is not to be
    // followed, or no name can be reserved.
    StagedOutput(std::string target, std::string what);
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    // Where the output is to be written; the writer creates the file.
    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    // "OUTPUT", "IMAGE_OUT", ...
    const std::string& what() const { return what_; }
    // What stands at the place now, read through the directory held open
    // (up to `limit` bytes of it); nothing when no file stands there.
    std::optional<ReplacedFile> replaced(size_t limit) const;
    // Gives the file the permission bits of a file of the user's that it
    // replaces (never set-user-ID, set-group-ID or sticky), or those a new
    // file of the user's would have (0666 less the umask), and renames it
    // onto the place.  Throws ToolError.
    void commit();

private:
    std::optional<mode_t> modeToKeep() const;

    std::string target_;  // as the user named it
    std::string what_;    // "OUTPUT", "IMAGE_OUT", ...
    OutputPlace place_;
    std::optional<mode_t> keptMode_;
    std::optional<PrivateDirectory> stage_;
    std::string path_;
};

// A private directory under $TMPDIR or /tmp for payloads that nobody asked
// to keep; it and the files handed out go on destruction.
class ScratchDirectory {
public:
    ScratchDirectory();  // throws ToolError
    std::string file(const std::string& name) { return directory_->file(name); }
    // Writes `bytes` to the new file `name` inside, with `mode`, and gives
    // its path.  Throws ToolError.
    std::string write(const std::string& name, const std::string& bytes, mode_t mode);

private:
    std::optional<PrivateDirectory> directory_;
};

// A file of the call, as messages name it: "OUTPUT", "the CA certificate".
struct NamedPath {
    std::string role;
    std::string path;
};
// Refuses, with UsageError and before anything is written, an output that
// names an input of the call or another output: the same name, or the same
// file (device and inode) through links.
void refuseOverlaps(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs);

// True when both names exist and are the same file.
bool sameFile(const std::string& a, const std::string& b);
// Writes `bytes` to the new file `name` in `directory` (refusing to replace
// anything, a link included) with `mode`; `shown` names it in messages.
// Throws ToolError.
void writeNewFile(int directory, const std::string& name, const std::string& shown, const std::string& bytes,
                  mode_t mode);

}  // namespace tool

#endif
