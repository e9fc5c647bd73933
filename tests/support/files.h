// Scratch directories, whole-file reads and writes, and the committed fixtures.
#ifndef TESSEL_TESTS_FILES_H
#define TESSEL_TESTS_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<unsigned char>;

// A fresh private directory, removed with everything in it on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// Names of the entries in `dir`, sorted ("." and ".." left out).
std::vector<std::string> entriesOf(const std::string& dir);

// printf-style formatting into a string, for expected log lines.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Path of a committed fixture (tests/fixtures/NAME).
std::string fixture(const std::string& name);

bool exists(const std::string& path);
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
void writeFile(const std::string& path, const std::string& text);
Bytes randomBytes(size_t n, uint32_t seed);

uint32_t le32(const Bytes& b, size_t offset);
void putLe32(Bytes& b, size_t offset, uint32_t v);
// Recomputes the header CRC of a container image (zlib's CRC-32, not the library's).
void fixCrc(Bytes& container);

// A sparse file of `size` bytes at `path` (fails the current test when the
// file system cannot hold one).
void makeSparse(const std::string& path, uint64_t size);

// A file whose size by stat is more than a read yields (many /sys attributes
// report 4096 bytes and hold a few), or "" when this machine has none.
// /proc/self/status is the opposite: stat says 0 and a read yields more.
std::string shortSysFile();

// True when TESSEL_QUICK=1 is set: tests skip their large-image cases (the
// emulated cross-target runs set it).
bool quickMode();

// Runs a shell command (the host's programs); returns its exit status.
int run(const std::string& command);
// Standard output of a shell command; `ok` is false when it fails.
std::string commandOutput(const std::string& command, bool& ok);
// Quotes a string for the shell.
std::string shellQuote(const std::string& s);

}  // namespace testing_support

#endif
