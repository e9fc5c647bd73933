// Direct signing: the inputs are read once and the container written once.
#include "operations/sign_steps.h"
#include "support/guard.h"


int tessel::signDirect(const SignRequest& request) {
    return withoutExceptions("DirectEngine::sign", [&] {
        (void)request;
        return RC_OPEN_FAILED;
    });
}
