// The one writer of every output the request calls make: each output is
// written into a file without a name in the output's directory and takes
// the output's name only when the whole call has succeeded.
#ifndef TESSEL_PUBLISH_PUBLISHER_H
#define TESSEL_PUBLISH_PUBLISHER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel {

// Why an output cannot be had or published.
enum class OutputRefusal {
    NONE,
    NOT_A_FILE,     // a directory, device, FIFO or socket stands at the name
    LINK_REFUSED,   // a link the kernel's protected_symlinks would not follow
    CLOSED,         // a file there that the caller may not write
    NAMES_AN_INPUT, // the file there is one the call reads
    NO_ROOM,        // the directory cannot be opened or written
    WRITE,          // a write failed (a full file system, a file-size limit)
    PUBLISH,        // the file could not be given the name
};

// One output.  The file is created unnamed (O_TMPFILE) in the directory of
// the output, so that a crash, SIGKILL or SIGXFSZ leaves nothing: the kernel
// gives it 0666 under the umask.  Where the file system has no O_TMPFILE it
// is created exclusively under a private name beside the output
// (".NAME.tessel-" and twelve random hex digits), mode 0600 until it is
// published, and removed on every way out the process lives through.  An
// unnamed file that cannot be linked (no /proc, no CAP_DAC_READ_SEARCH) is
// copied into such a file as it is published.
//
// The output's name is resolved once, at open(): a link there is followed
// only where protected_symlinks would follow it (outside a sticky directory
// that others may write, or a link that the caller or the directory's owner
// owns), and its target then is the output.
class PublishedOutput {
public:
    PublishedOutput() = default;
    ~PublishedOutput();
    PublishedOutput(const PublishedOutput&) = delete;
    PublishedOutput& operator=(const PublishedOutput&) = delete;

    // Resolves `path` and creates the file that stands in for it.  False,
    // with refusal() and errno telling why, when it cannot be had.
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    OutputRefusal refusal() const { return refusal_; }
    // The file's descriptor, for a check that reads it back.
    int descriptor() const { return fd_; }

    // Appends `length` bytes; false once any write failed, and from then on.
    bool write(const void* data, size_t length);
    // Writes `length` bytes at `offset`, leaving the end where it is.
    bool writeAt(uint64_t offset, const void* data, size_t length);
    bool failed() const { return failed_; }
    // Reads back up to `length` bytes written at `offset`; the count.
    size_t readAt(uint64_t offset, void* data, size_t length) const;

    // Gives the file the output's name.  What stood there is kept under a
    // private name until settle() or withdraw(), when `keepReplaced`.
    bool publish(bool keepReplaced);
    // Puts back what the name held before publish(): the file it replaced,
    // or no file.
    void withdraw();
    // Drops what publish() kept.
    void settle();
    // Removes the file now, unpublished.
    void discard();

private:
    bool resolve(const std::string& path);
    bool stand(const struct stat& at);
    bool createUnnamed();
    bool createNamed();
    bool nameUnnamed(const std::string& name);
    bool copyToNamed();
    bool permissionBits();

    std::string path_;    // as the caller gave it
    int dirFd_ = -1;      // the directory the output's name lies in, after links
    std::string leaf_;    // the output's name in it
    int fd_ = -1;
    std::string named_;   // the private name of a named file; empty while unnamed
    std::string replaced_;  // the private name of the file publish() replaced
    bool published_ = false;
    bool failed_ = false;
    OutputRefusal refusal_ = OutputRefusal::NONE;
    ino_t publishedIno_ = 0;
};

// Every output of one call, published in the order they were added, only
// when the call's result is RC_OK.  A failure to publish one withdraws the
// ones published before it: the call's outputs are all new or all as they
// were.  The calling thread's signals are held back while they are
// published, so no handler sees them half published.  Outputs not
// published go with the object.
class Publisher {
public:
    static constexpr unsigned MAX_OUTPUTS = 2;

    // The output for `path`, opened; null (refusal and errno in `failed`)
    // when it cannot be had.  An empty path has no output.
    PublishedOutput* add(const std::string& path, PublishedOutput*& failed);
    // The output added for `path`, or null.
    PublishedOutput* find(const std::string& path);
    // Publishes every output, in order; false, with every one withdrawn,
    // when one cannot be: `failed` is that one.
    bool publishAll(PublishedOutput*& failed);
    void discardAll();

private:
    PublishedOutput outputs_[MAX_OUTPUTS];
    unsigned count_ = 0;
};

// The words for a refusal, as a log line's tail ("a directory, device, FIFO
// or socket", ...).
const char* refusalWords(OutputRefusal refusal);

}  // namespace tessel

#endif
