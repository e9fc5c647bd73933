// The detector's C++ form for callers outside the library.

#include "sha1/sha1_detect.h"
#include "tessel.h"

bool sha1DetectCollision(const void* data, size_t size, unsigned char (&digest)[20], Sha1Collision* found) {
    tessel::Sha1Attack attack;
    const bool attacked = tessel::sha1Detect(static_cast<const unsigned char*>(data), data != nullptr ? size : 0,
                                             digest, &attack);
    if (found == nullptr) return attacked;
    found->found = attacked;
    found->offset = attacked ? attack.offset : 0;
    // A vector's name is a few characters, held without allocating; should a
    // library keep it on the heap and fail, the name is left empty rather
    // than letting an exception out.
    try {
        found->vector = attacked ? tessel::sha1VectorName(attack.vector) : "";
    } catch (...) {
        found->vector.clear();
    }
    return attacked;
}
