// The package reader over a file already open, for a caller that goes on
// to read the same file.
#ifndef TESSEL_CONTAINER_INSPECT_H
#define TESSEL_CONTAINER_INSPECT_H

#include <cstdint>
#include <cstdio>

#include "tessel.h"

namespace tessel {

// inspectPackage over `file`, whose size was `size` when it was opened;
// its lines name `method`.
int inspectOpenPackage(FILE* file, uint64_t size, PackageInspection& out, const char* method);

}  // namespace tessel

#endif
