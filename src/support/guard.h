// No exception leaves the library: the few steps that allocate through the
// standard library run inside this guard.
#ifndef TESSEL_SUPPORT_GUARD_H
#define TESSEL_SUPPORT_GUARD_H

#include "support/log.h"
#include "tessel.h"

namespace tessel {

template <class Body>
int withoutExceptions(const char* where, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        logError("tessel, %s, out of memory.\n", where);
        return RC_NO_MEMORY;
    }
}

}  // namespace tessel

#endif
