// The streaming engine as the tests see it: the isAvailable lines, the
// temporary name of a call, and what may be planted under that name.
#ifndef TESSEL_TESTS_SUPPORT_STREAMING_H
#define TESSEL_TESTS_SUPPORT_STREAMING_H

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "support/files.h"

namespace testing_support {


inline const std::string AVAILABLE = "tessel, Buffer::isAvailable, tmpFile_: 1, buf_: 1\n";
inline const std::string NO_TMP_FILE = "tessel, Buffer::isAvailable, tmpFile_: 0, buf_: 1\n";

// The name under which a streaming call made from this thread stages `path`.
inline std::string tmpNameFor(const std::string& path) {
    return path + "." + std::to_string(static_cast<unsigned long>(pthread_self()));
}

// Plants something at a temporary name before a call: "file" a regular file
// holding "planted", "link" a link to `target` (which holds "precious"), and
// "dangling link" a link to the missing `target`.  False when it cannot.
inline bool plantAt(const std::string& kind, const std::string& tmp, const std::string& target) {
    if (kind == "file") {
        writeFile(tmp, std::string("planted"));
        return true;
    }
    if (kind == "link") writeFile(target, std::string("precious"));
    return ::symlink(target.c_str(), tmp.c_str()) == 0;
}

// True when what plantAt put there is as it was: the file's content, the
// link target's content, or no target created through a dangling link.
inline bool plantUntouched(const std::string& kind, const std::string& tmp, const std::string& target) {
    if (kind == "file") return readFile(tmp) == Bytes({'p', 'l', 'a', 'n', 't', 'e', 'd'});
    if (kind == "link") return readFile(target) == Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
    return !exists(target);
}

}  // namespace testing_support

#endif
