// File facts that both engines need before they size anything.
#ifndef TESSEL_CONTAINER_FILES_H
#define TESSEL_CONTAINER_FILES_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tessel {

// The full size of the file at `path`, without opening it.
inline bool querySize(const std::string& path, uint64_t& size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace tessel

#endif
