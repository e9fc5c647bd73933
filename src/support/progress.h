// Tells a request's progress callback how far its engine has read, no more
// often than a device's screen can show.
#ifndef TESSEL_SUPPORT_PROGRESS_H
#define TESSEL_SUPPORT_PROGRESS_H

#include <cstdint>

#include "tessel.h"

namespace tessel {

class ProgressMeter {
public:
    static constexpr uint64_t STEP = uint64_t(1) << 20;

    // `callback` may be null or empty: the meter then tells nobody.
    ProgressMeter(const ProgressCallback* callback, uint64_t total)
        : callback_(callback != nullptr && *callback ? callback : nullptr), total_(total) {}

    // `length` more bytes were read; the callback hears of it when a MiB
    // has passed since it last did.
    void advance(uint64_t length) {
        done_ += length;
        if (callback_ == nullptr || done_ - told_ < STEP) return;
        told_ = done_;
        (*callback_)(done_, total_);
    }

    // The last call: all the bytes that were read, once.
    void finish() {
        if (callback_ == nullptr || finished_) return;
        finished_ = true;
        (*callback_)(done_, total_);
    }

private:
    const ProgressCallback* callback_;
    uint64_t total_;
    uint64_t done_ = 0;
    uint64_t told_ = 0;
    bool finished_ = false;
};

}  // namespace tessel

#endif
