// An output that appears under its name only when the call succeeds.
#ifndef TESSEL_DIRECT_STAGED_OUTPUT_H
#define TESSEL_DIRECT_STAGED_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel {

// A file created exclusively in the directory of `path`, under a private
// name, written as the bytes pass and renamed onto `path` by commit().
// Until then a file already at `path` is left exactly as it was; a staged
// file that is not committed is unlinked when the object goes.  Every name
// is resolved against the directory's descriptor, held from open() on, so
// that a directory renamed or swapped meanwhile cannot redirect the rename.
class StagedOutput {
public:
    StagedOutput() = default;
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    // Creates the private file beside `path`; false (errno set) when the
    // directory cannot be opened or the file cannot be created there.
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }

    // Appends `length` bytes; false once any write failed (a full file
    // system), and from then on.
    bool write(const void* data, size_t length);
    // Writes `length` bytes at `offset`, leaving the end where it is.
    bool writeAt(uint64_t offset, const void* data, size_t length);
    bool failed() const { return failed_; }
    // Reads back up to `length` bytes written at `offset`; the count.
    size_t readAt(uint64_t offset, void* data, size_t length) const;

    // Gives the file the permission bits of the file it
    // replaces (or a new file's, under the umask), and renames it onto the
    // output's name.  False, with the staged file removed, when any step fails.
    bool commit();
    // Removes the staged file now.
    void discard();

private:
    int dirFd_ = -1;
    int fd_ = -1;
    std::string leaf_;     // the output's name in its directory
    std::string staged_;   // the private name beside it
    unsigned newMode_ = 0600;  // what a new file would get under the umask
    bool failed_ = false;
};

}  // namespace tessel

#endif
