// A PKCS #11 module in front of the one named by TESSEL_TEST_REAL_MODULE: it
// forwards every call and appends a line to the file named by
// TESSEL_TEST_LOGIN_LOG for each C_Login, and one to the file named by
// TESSEL_TEST_INIT_LOG for each C_Initialize and C_Finalize (with what the
// token answered), so that the tests count login attempts and
// initialisations as the token sees them.  The PIN goes on untouched and
// unrecorded.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/owned.h"

namespace {

inline void closeLibrary(void* handle) { ::dlclose(handle); }
std::unique_ptr<void, tessel::Deleter<closeLibrary>> real;
CK_FUNCTION_LIST forwarded;
CK_C_Login realLogin = nullptr;
CK_C_Initialize realInitialize = nullptr;
CK_C_Finalize realFinalize = nullptr;

void record(const char* variable, const char* line) {
    if (const char* log = std::getenv(variable)) {
        tessel::FilePtr f(std::fopen(log, "a"));
        if (f) std::fprintf(f.get(), "%s\n", line);
    }
}

// "C_Initialize" when the token started, "C_Initialize already" when it had
// been started before, "C_Initialize failed" otherwise.
void recordAnswer(const char* call, CK_RV rv) {
    char line[64];
    std::snprintf(line, sizeof line, "%s%s", call,
                  rv == CKR_OK ? "" : rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? " already" : " failed");
    record("TESSEL_TEST_INIT_LOG", line);
}

CK_RV countingLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    record("TESSEL_TEST_LOGIN_LOG", "C_Login");
    return realLogin(session, user, pin, length);
}

CK_RV countingInitialize(CK_VOID_PTR args) {
    const CK_RV rv = realInitialize(args);
    recordAnswer("C_Initialize", rv);
    return rv;
}

CK_RV countingFinalize(CK_VOID_PTR reserved) {
    const CK_RV rv = realFinalize(reserved);
    recordAnswer("C_Finalize", rv);
    return rv;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!real) {
        const char* path = std::getenv("TESSEL_TEST_REAL_MODULE");
        real.reset(path ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr);
        auto getFunctionList = real ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(real.get(), "C_GetFunctionList"))
                                    : nullptr;
        CK_FUNCTION_LIST* functions = nullptr;
        if (!getFunctionList || getFunctionList(&functions) != CKR_OK || !functions) {
            real.reset();
            return CKR_GENERAL_ERROR;
        }
        forwarded = *functions;
        realLogin = functions->C_Login;
        realInitialize = functions->C_Initialize;
        realFinalize = functions->C_Finalize;
        forwarded.C_Login = countingLogin;
        forwarded.C_Initialize = countingInitialize;
        forwarded.C_Finalize = countingFinalize;
    }
    *list = &forwarded;
    return CKR_OK;
}
