// The tool's own files: outputs are staged under private names and reach
// the names the user gave only when the operation succeeded, and inputs are
// looked at before the library opens them.
#ifndef TESSEL_TOOL_FILES_H
#define TESSEL_TOOL_FILES_H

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

// A name reserved next to where an output really goes (the final target of
// a chain of symbolic links, so that "-o link" updates what the link points
// at): a file not yet made, in a directory of mode 0700 made under a unique
// name beside the target, so that the final rename stays within one file
// system; the file and the directory are removed on destruction unless
// commit() moved the file into place.
class StagedOutput {
public:
    // Throws ToolError when the output exists and is not a regular file (a
    // device, FIFO, socket or directory), or no name can be reserved.
    StagedOutput(std::string target, std::string what);
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    // Where the output is to be written; the writer creates the file.
    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    // Gives the file the permission bits of the file it replaces, or those a
    // new file of the user's would have (0666 less the umask), and renames
    // it onto the final target.  Throws ToolError.
    void commit();

private:
    std::string target_;    // as the user named it
    std::string what_;      // "OUTPUT", "IMAGE_OUT", ...
    std::string resolved_;  // where the rename goes
    std::optional<mode_t> keptMode_;
    std::string directory_;
    std::string path_;
};

// A private directory (mode 0700) under $TMPDIR or /tmp for payloads that
// nobody asked to keep; it and everything in it go on destruction.
class ScratchDirectory {
public:
    ScratchDirectory();  // throws ToolError
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// True when both names exist and are the same file.
bool sameFile(const std::string& a, const std::string& b);
// Writes `bytes` to a new file (refusing to replace one) with `mode`.
// Throws ToolError.
void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode);

}  // namespace tool

#endif
