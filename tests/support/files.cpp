/*
 * Gives the tests scratch directories, whole-file input and output, little-endian edits of
 * container images, and shell commands. readFile throws when a file cannot be opened, so a missing
 * input stops a test instead of passing as empty data. fixCrc stores its result through putLe32
 * and must run after the last change to the bytes it covers. Commands go through a shell, so paths
 * placed in them need shellQuote first.
 */
#include "support/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#ifndef TESSEL_FIXTURES_DIR
#error "TESSEL_FIXTURES_DIR must name tests/fixtures"
#endif

namespace testing_support {

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tessel-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;  // a destructor must not throw; leftovers show in later checks
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const { return entriesOf(path_); }

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, just like an empty one.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting lets tests compare lists directly.
    std::sort(names.begin(), names.end());
    return names;
}

std::string fmt(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 characters is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string fixture(const std::string& name) { return std::string(TESSEL_FIXTURES_DIR) + "/" + name; }

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string& path, const std::string& text) { writeFile(path, Bytes(text.begin(), text.end())); }

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    // The standard fixes mt19937's sequence, so a seed gives the same bytes on every platform.
    for (auto& x : b) x = static_cast<unsigned char>(gen());
    return b;
}

uint32_t le32(const Bytes& b, size_t o) {
    // Bytes 78 56 34 12 (hex) read as 0x12345678; at() throws when the four bytes run past the
    // end.
    return uint32_t(b.at(o)) | uint32_t(b.at(o + 1)) << 8 | uint32_t(b.at(o + 2)) << 16 | uint32_t(b.at(o + 3)) << 24;
}

void putLe32(Bytes& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(o + i) = static_cast<unsigned char>(v >> (8 * i));
}

void fixCrc(Bytes& c) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // The sum starts at byte 8, leaving out the CRC's own field at bytes 4 to 7. The container
    // must hold at least 8 bytes, or the length wraps around.
    crc = ::crc32(crc, c.data() + 8, static_cast<uInt>(c.size() - 8));
    putLe32(c, 4, static_cast<uint32_t>(crc));
}

void makeSparse(const std::string& path, uint64_t size) {
    writeFile(path, std::string());
    // A failed ASSERT returns from this function only; the caller carries on.
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(size))) << path;
}

std::string shortSysFile() {
    for (const char* p : {"/sys/kernel/profiling", "/sys/kernel/mm/transparent_hugepage/enabled",
                          "/sys/power/state", "/sys/kernel/kexec_loaded"}) {
        struct stat st;
        if (::stat(p, &st) != 0) continue;
        std::ifstream in(p, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file reporting 4096 bytes and yielding 2 qualifies; an empty or fully read one does
        // not.
        if (in.bad() || content.empty() || static_cast<off_t>(content.size()) >= st.st_size) continue;
        return p;
    }
    return "";
}

bool quickMode() {
    const char* v = std::getenv("TESSEL_QUICK");
    return v != nullptr && std::string(v) == "1";
}

int run(const std::string& command) {
    int status = std::system(command.c_str());
    // A command ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace testing_support

namespace testing_support {

std::string commandOutput(const std::string& command, bool& ok) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ok = false;
        return out;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    // Output read before a failure is still returned, so callers must check ok.
    ok = ::pclose(pipe) == 0;
    return out;
}

}  // namespace testing_support
