#include "operations/pass_behind.h"

#include <signal.h>

namespace tessel {
namespace {

// A thread costs more than hashing this much on the caller's.
constexpr uint64_t WORTH_A_THREAD = uint64_t(1) << 20;

bool secondProcessor() {
    return std::thread::hardware_concurrency() > 1;
}

}  // namespace

PassBehind::PassBehind(CoveredPass& pass) : pass_(pass), concurrent_(secondProcessor()) {}

PassBehind::~PassBehind() {
    settle();
}

void PassBehind::hand(uint64_t offset, const unsigned char* data, size_t length) {
    if (!worker_.joinable()) {
        handed_ += length;
        if (!concurrent_ || handed_ <= WORTH_A_THREAD || !start()) {
            pass_.feed(offset, data, length);
            return;
        }
    }
    await([this] { return !pending_.load(std::memory_order_acquire); }, callerAsleep_);
    piece_ = Piece{offset, data, length};
    pending_.store(true, std::memory_order_release);
    wake(workerAsleep_);
}

void PassBehind::settle() {
    if (!worker_.joinable()) return;
    await([this] { return !pending_.load(std::memory_order_acquire); }, callerAsleep_);
    stopping_.store(true, std::memory_order_release);
    wake(workerAsleep_);
    worker_.join();
    stopping_.store(false, std::memory_order_relaxed);
}

template <class Ready>
void PassBehind::await(Ready ready, bool& asleep) {
    // A piece of the streaming copy is hashed in some tens of microseconds:
    // sleeping and waking for each would cost as much again.
    for (int spin = 0; spin < 4096; ++spin) {
        if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::unique_lock<std::mutex> lock(mutex_);
    asleep = true;
    changed_.wait(lock, ready);
    asleep = false;
}

// Taking the lock orders this with the other side's last look at the flag
// before it slept, so no wake-up is lost.
void PassBehind::wake(const bool& asleep) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (asleep) changed_.notify_all();
}

// The worker takes no signals: a handler the program installs runs on the
// program's own threads, as it would without this one.  A thread that cannot
// be made leaves the pass on the caller's thread.
bool PassBehind::start() {
    sigset_t all, previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return false;
    bool started = true;
    try {
        worker_ = std::thread([this] { work(); });
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) concurrent_ = false;
    return started;
}

void PassBehind::work() {
    for (;;) {
        await([this] { return pending_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire); },
              workerAsleep_);
        if (!pending_.load(std::memory_order_acquire)) return;
        pass_.feed(piece_.offset, piece_.data, piece_.length);
        pending_.store(false, std::memory_order_release);
        wake(callerAsleep_);
    }
}

}  // namespace tessel
