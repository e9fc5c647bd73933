// Every file the tool reads, opened one way: without waiting (a FIFO with
// no writer would block an open for ever), refused at once unless it is a
// regular file (a device such as /dev/zero would be read without end), and
// read with a cap wherever the kind of file implies a size.
#ifndef TESSEL_TOOL_INPUT_FILES_H
#define TESSEL_TOOL_INPUT_FILES_H

#include "files.h"

#include <sys/stat.h>
#include <tessel.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// The most the tool reads of a file whose kind implies a size.  A PEM key,
// certificate or chain of a few certificates is a few KiB.
constexpr size_t kLargestPinFile = 4 << 10;
constexpr size_t kLargestKeyFile = 1 << 20;          // keys, certificates, CA files, anchors
// The container's limit: no package of 2 GiB or more verifies.
constexpr size_t kLargestPackage = size_t{1} << 31;

// Whatever option or operand names an input, the same trouble with the file
// exits with the same status, so that a script can tell a file that is not
// there from a file that holds the wrong thing:
//   cannot be opened (not there, or not readable)   RC_OPEN_FAILED (2)
//   there but not a regular file, or a read fails   RC_READ_FAILED (3)
// Only what a file holds is judged in its role's terms.
constexpr int kInputMissingStatus = RC_OPEN_FAILED;
constexpr int kInputUnreadableStatus = RC_READ_FAILED;

// How an input is named in messages, and the exit status for a file larger
// than any its role takes (which cannot hold what the role needs).
struct InputRole {
    const char* name;  // "the image", "the private key", ...
    int contentStatus;
};

// "a FIFO", "a character device", ...: what stands at a path instead of a
// regular file.
const char* kindOf(mode_t mode);

// A regular file opened for reading.  The check is made on the descriptor
// that is then read, so nothing can be swapped in between.
class InputFile {
public:
    // Throws ToolError when the file does not exist, cannot be opened, or is
    // not a regular file.
    InputFile(const InputRole& role, std::string path);
    // Nothing when the path names no regular file that can be opened: for
    // reports, which show what they can and never refuse.
    static std::optional<InputFile> tryOpen(const std::string& path);
    // The same for `name` in the directory held open as `directory`, where
    // a link is not followed; `shown` names it in messages.
    static std::optional<InputFile> tryOpenAt(int directory, const std::string& name, const std::string& shown);

    const std::string& path() const { return path_; }
    // The size fstat found when the file was opened.
    uint64_t size() const { return size_; }
    // False when the file's size, modification or change time differs from
    // what fstat found when it was opened: it was written meanwhile.
    bool unchangedSinceOpened() const;
    // Every byte, when there are at most `cap`; throws ToolError naming the
    // cap and the path when there are more.
    std::vector<unsigned char> readAll(size_t cap);
    // Up to `limit` bytes from the current position.
    std::vector<unsigned char> readPrefix(size_t limit);
    // Hands the bytes to `piece` in pieces of at most 64 KiB until the end;
    // false when a read fails or `piece` returns false.
    bool readPieces(const std::function<bool(const unsigned char*, size_t)>& piece);

private:
    InputFile(InputRole role, std::string path, Fd fd, const struct stat& opened);
    // Reads into `bytes` at [from, limit) until it is full or the file ends;
    // the number read.
    size_t readInto(std::vector<unsigned char>& bytes, size_t from, size_t limit);
    std::vector<unsigned char> readUpTo(size_t most);

    InputRole role_;
    std::string path_;
    Fd fd_;
    uint64_t size_;
    struct timespec modified_ {}, changed_ {};
};

// Refuses, with ToolError, an input that does not exist or is not a regular
// file (a FIFO would block the library, a device would be read without end).
void requireRegularInput(const InputRole& role, const std::string& path);
// The size of a regular file, or nothing when it cannot be found.
std::optional<uint64_t> regularFileSize(const std::string& path);
// Up to `limit` bytes from the start of a regular file; nothing when it
// cannot be read.  Never blocks on a FIFO.
std::optional<std::vector<unsigned char>> readPrefix(const std::string& path, size_t limit);

}  // namespace tool

#endif
