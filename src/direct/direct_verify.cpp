// Direct verification: the package is read once, in order, through one
// bounded buffer.
#include "operations/verify_steps.h"
#include "support/guard.h"


int tessel::verifyDirect(const VerifyRequest& request) {
    return withoutExceptions("DirectEngine::verify", [&] {
        (void)request;
        return RC_OPEN_FAILED;
    });
}
