// Runs a CoveredPass on a second processor while the caller moves the next
// piece of a copy, so that the checksum and the digest take no time of their
// own on a machine with more than one.
#ifndef TESSEL_OPERATIONS_PASS_BEHIND_H
#define TESSEL_OPERATIONS_PASS_BEHIND_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "operations/covered_pass.h"

namespace tessel {

// Lives for one copy.  Between construction and settle() (or destruction)
// the pass belongs to this object: the caller hands it pieces and touches it
// in no other way.  With one processor, for the first megabyte of a copy, or
// when no thread can be started, each piece is fed at once on the caller's
// thread; the pass ends in the same state either way.
class PassBehind {
public:
    explicit PassBehind(CoveredPass& pass);
    ~PassBehind();
    PassBehind(const PassBehind&) = delete;
    PassBehind& operator=(const PassBehind&) = delete;

    // Whether pieces may be read on another thread: a copy through one chunk
    // then alternates between its two halves (see hand()).
    bool concurrent() const { return concurrent_; }

    // Feeds the pass the `length` bytes at container offset `offset`.  They
    // must stay unchanged until the next hand() returns or settle() is
    // called; the piece before them may be reused as soon as this returns.
    void hand(uint64_t offset, const unsigned char* data, size_t length);

    // Returns once every piece handed over is in the pass.
    void settle();

private:
    struct Piece {
        uint64_t offset;
        const unsigned char* data;
        size_t length;
    };

    bool start();
    void work();
    // Waits until `ready()`, first spinning for about as long as a piece
    // takes, then asleep with `asleep` set so that the other side wakes it.
    template <class Ready>
    void await(Ready ready, bool& asleep);
    void wake(const bool& asleep);

    CoveredPass& pass_;
    bool concurrent_;
    uint64_t handed_ = 0;
    Piece piece_{};
    // Set by the caller once piece_ is handed over, cleared by the worker
    // once it is fed; each side spins on it before it sleeps.
    std::atomic<bool> pending_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool callerAsleep_ = false;  // guarded by mutex_
    bool workerAsleep_ = false;  // guarded by mutex_
    std::thread worker_;
};

}  // namespace tessel

#endif
