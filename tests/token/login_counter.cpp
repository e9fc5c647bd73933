// A PKCS #11 module in front of the one named by TESSEL_TEST_REAL_MODULE: it
// forwards every call and appends a line to the file named by
// TESSEL_TEST_LOGIN_LOG for each C_Login, so that the tests count login
// attempts as the token sees them.  The PIN goes on untouched and unrecorded.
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

CK_RV countingLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    if (const char* log = std::getenv("TESSEL_TEST_LOGIN_LOG")) {
        tessel::FilePtr f(std::fopen(log, "a"));
        if (f) std::fputs("C_Login\n", f.get());
    }
    return realLogin(session, user, pin, length);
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
        forwarded.C_Login = countingLogin;
    }
    *list = &forwarded;
    return CKR_OK;
}
