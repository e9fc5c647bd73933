#include "interrupts.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tool {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Enough for every output and scratch directory of one command.
constexpr int kSlots = 16;
// A file the library is still creating on another thread can appear after a
// pass; the rounds end the race without letting the handler spin for ever.
constexpr int kRemovalRounds = 64;

static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the table through lock-free atomics");

// One directory to remove.  `armed` is set last and cleared first, so the
// handler reads only slots whose fields are complete.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    int parent = -1;
    int self = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char name[NAME_MAX + 1] = {};
};

Slot table[kSlots];

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Unlinks every entry of the directory through its descriptor.  A
// directory inside stays (unlinkat without AT_REMOVEDIR takes none): neither
// the tool nor the library makes one there, and nothing is removed
// recursively.  Entries removed during a pass may hide others from it, which
// the next round finds.
void unlinkEntries(int directory) {
    alignas(struct dirent64) char entries[4096];
    if (::lseek(directory, 0, SEEK_SET) != 0) return;
    for (;;) {
        const ssize_t n = ::getdents64(directory, entries, sizeof entries);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            if (!isDotOrDotDot(entry->d_name)) ::unlinkat(directory, entry->d_name, 0);
        }
    }
}

// Whoever may write the parent may have put something else under the name:
// only the directory that was made goes.
bool nameIsStillTheDirectory(const Slot& slot) {
    struct stat named;
    return ::fstatat(slot.parent, slot.name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == slot.device && named.st_ino == slot.inode;
}

void removeSlot(const Slot& slot) {
    for (int round = 0; round < kRemovalRounds; ++round) {
        unlinkEntries(slot.self);
        if (!nameIsStillTheDirectory(slot)) return;
        if (::unlinkat(slot.parent, slot.name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
    }
}

extern "C" void removeAndExit(int signal) {
    for (const Slot& slot : table)
        if (slot.armed.load(std::memory_order_acquire)) removeSlot(slot);
    ::_exit(128 + signal);
}

sigset_t interruptSet() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int s : kInterrupts) ::sigaddset(&set, s);
    return set;
}

}  // namespace

void cleanUpOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = removeAndExit;
    // One handler at a time: a second signal waits for the first to end
    // the process.
    action.sa_mask = interruptSet();
    for (int s : kInterrupts) {
        struct sigaction before {};
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

InterruptsHeld::InterruptsHeld() {
    const sigset_t set = interruptSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

InterruptsHeld::~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

int removeOnInterrupt(int parent, int self, const std::string& name, const struct stat& made) {
    if (name.size() > NAME_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = table[i];
        if (slot.taken.exchange(true)) continue;
        slot.parent = parent;
        slot.self = self;
        slot.device = made.st_dev;
        slot.inode = made.st_ino;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.armed.store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void forgetOnInterrupt(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    table[slot].armed.store(false, std::memory_order_release);
    table[slot].taken.store(false);
}

}  // namespace tool
