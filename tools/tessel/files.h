// The tool's own files: payloads are staged under private names and reach
// the names the user gave only when the operation succeeded.
#ifndef TESSEL_TOOL_FILES_H
#define TESSEL_TOOL_FILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// A name reserved next to `target` (same directory, so that the final rename
// stays within one file system): created empty with mode 0600 under a unique
// name, removed on destruction unless commit() moved it to `target`.
class StagedOutput {
public:
    // Throws ToolError when the target is a directory or no name can be
    // reserved in its directory.
    explicit StagedOutput(std::string target);
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    // Gives the file the mode a new file of the user's would have (0666 less
    // the umask) and renames it to the target.  Throws ToolError.
    void commit();

private:
    std::string target_;
    std::string path_;
    bool committed_ = false;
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
// The size of a regular file, or nothing when it cannot be found.
std::optional<uint64_t> regularFileSize(const std::string& path);
// Up to `limit` bytes from the start of the file; nothing when it cannot be read.
std::optional<std::vector<unsigned char>> readPrefix(const std::string& path, size_t limit);

}  // namespace tool

#endif
