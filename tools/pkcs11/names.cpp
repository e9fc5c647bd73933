/*
 * Turns PKCS #11 return values and key types into the text that the error sentences in token.cpp
 * carry. Each of the two public functions is a switch from a constant to its own spelling, and
 * both fall back on hexName for a number they do not list. So any input gives a non-empty string
 * and an unlisted code keeps its number. Nothing is stored between calls.
 */
#include "names.h"

#include <cstdio>

namespace tessel::pkcs11 {

namespace {

// The longest result with the prefixes used here is "CKR 0x" and sixteen hex digits, 22 characters
// and the terminator, which fits the 32 bytes. A prefix of more than 12 characters could be cut
// short by snprintf, though it would not overrun the buffer.
std::string hexName(const char* prefix, unsigned long value) {
    char text[32];
    // %lx needs an unsigned long, which is what CK_RV and CK_KEY_TYPE are; 0x1234 with the prefix
    // "CKR" becomes "CKR 0x1234".
    std::snprintf(text, sizeof text, "%s 0x%lx", prefix, value);
    return text;
}

}  // namespace

// The strings are typed by hand, so the compiler does not notice when one differs from its case
// label; it does refuse two labels of equal value. A new code needs one more line here and nothing
// else.
std::string returnValueName(CK_RV rv) {
    switch (rv) {
        // Success is named too because whyNotLoaded can report it: a module may return CKR_OK and
        // still leave the function list null.
        case CKR_OK: return "CKR_OK";
        case CKR_CANCEL: return "CKR_CANCEL";
        case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
        case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
        case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
        case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
        case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
        case CKR_NO_EVENT: return "CKR_NO_EVENT";
        case CKR_NEED_TO_CREATE_THREADS: return "CKR_NEED_TO_CREATE_THREADS";
        case CKR_CANT_LOCK: return "CKR_CANT_LOCK";
        case CKR_ATTRIBUTE_READ_ONLY: return "CKR_ATTRIBUTE_READ_ONLY";
        case CKR_ATTRIBUTE_SENSITIVE: return "CKR_ATTRIBUTE_SENSITIVE";
        case CKR_ATTRIBUTE_TYPE_INVALID: return "CKR_ATTRIBUTE_TYPE_INVALID";
        case CKR_ATTRIBUTE_VALUE_INVALID: return "CKR_ATTRIBUTE_VALUE_INVALID";
        case CKR_DATA_INVALID: return "CKR_DATA_INVALID";
        case CKR_DATA_LEN_RANGE: return "CKR_DATA_LEN_RANGE";
        case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
        case CKR_DEVICE_MEMORY: return "CKR_DEVICE_MEMORY";
        case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
        case CKR_ENCRYPTED_DATA_INVALID: return "CKR_ENCRYPTED_DATA_INVALID";
        case CKR_ENCRYPTED_DATA_LEN_RANGE: return "CKR_ENCRYPTED_DATA_LEN_RANGE";
        case CKR_FUNCTION_CANCELED: return "CKR_FUNCTION_CANCELED";
        case CKR_FUNCTION_NOT_PARALLEL: return "CKR_FUNCTION_NOT_PARALLEL";
        case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
        case CKR_KEY_HANDLE_INVALID: return "CKR_KEY_HANDLE_INVALID";
        case CKR_KEY_SIZE_RANGE: return "CKR_KEY_SIZE_RANGE";
        case CKR_KEY_TYPE_INCONSISTENT: return "CKR_KEY_TYPE_INCONSISTENT";
        case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
        case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
        case CKR_MECHANISM_PARAM_INVALID: return "CKR_MECHANISM_PARAM_INVALID";
        case CKR_OBJECT_HANDLE_INVALID: return "CKR_OBJECT_HANDLE_INVALID";
        case CKR_OPERATION_ACTIVE: return "CKR_OPERATION_ACTIVE";
        case CKR_OPERATION_NOT_INITIALIZED: return "CKR_OPERATION_NOT_INITIALIZED";
        case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
        case CKR_PIN_INVALID: return "CKR_PIN_INVALID";
        case CKR_PIN_LEN_RANGE: return "CKR_PIN_LEN_RANGE";
        case CKR_PIN_EXPIRED: return "CKR_PIN_EXPIRED";
        case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
        case CKR_SESSION_CLOSED: return "CKR_SESSION_CLOSED";
        case CKR_SESSION_COUNT: return "CKR_SESSION_COUNT";
        case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
        case CKR_SESSION_PARALLEL_NOT_SUPPORTED: return "CKR_SESSION_PARALLEL_NOT_SUPPORTED";
        case CKR_SESSION_READ_ONLY: return "CKR_SESSION_READ_ONLY";
        case CKR_SESSION_EXISTS: return "CKR_SESSION_EXISTS";
        case CKR_SIGNATURE_INVALID: return "CKR_SIGNATURE_INVALID";
        case CKR_SIGNATURE_LEN_RANGE: return "CKR_SIGNATURE_LEN_RANGE";
        case CKR_TEMPLATE_INCOMPLETE: return "CKR_TEMPLATE_INCOMPLETE";
        case CKR_TEMPLATE_INCONSISTENT: return "CKR_TEMPLATE_INCONSISTENT";
        case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
        case CKR_TOKEN_NOT_RECOGNIZED: return "CKR_TOKEN_NOT_RECOGNIZED";
        case CKR_TOKEN_WRITE_PROTECTED: return "CKR_TOKEN_WRITE_PROTECTED";
        // Session::logIn returns on this code before it names any failure, so a login does not
        // produce this text; other calls that return it still do.
        case CKR_USER_ALREADY_LOGGED_IN: return "CKR_USER_ALREADY_LOGGED_IN";
        case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
        case CKR_USER_PIN_NOT_INITIALIZED: return "CKR_USER_PIN_NOT_INITIALIZED";
        case CKR_USER_TYPE_INVALID: return "CKR_USER_TYPE_INVALID";
        case CKR_USER_ANOTHER_ALREADY_LOGGED_IN: return "CKR_USER_ANOTHER_ALREADY_LOGGED_IN";
        case CKR_USER_TOO_MANY_TYPES: return "CKR_USER_TOO_MANY_TYPES";
        case CKR_BUFFER_TOO_SMALL: return "CKR_BUFFER_TOO_SMALL";
        case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
        case CKR_CRYPTOKI_ALREADY_INITIALIZED: return "CKR_CRYPTOKI_ALREADY_INITIALIZED";
        case CKR_FUNCTION_REJECTED: return "CKR_FUNCTION_REJECTED";
        // Reached by vendor-defined codes and by standard ones absent from the list, so the number
        // in the message is what to look up.
        default: return hexName("CKR", rv);
    }
}

// checkRsaSigningKey asks for this name once it knows the key is not RSA, as in "of type CKK_EC".
// A key that shows no type is handled there and must not be passed as 0, since CKK_RSA is itself
// 0.
std::string keyTypeName(CK_KEY_TYPE type) {
    switch (type) {
        case CKK_RSA: return "CKK_RSA";
        case CKK_DSA: return "CKK_DSA";
        case CKK_DH: return "CKK_DH";
        // CKK_ECDSA is an older name for the same number, so a case of its own would not compile;
        // such keys are reported as CKK_EC.
        case CKK_EC: return "CKK_EC";
        case CKK_X9_42_DH: return "CKK_X9_42_DH";
        case CKK_KEA: return "CKK_KEA";
        case CKK_GENERIC_SECRET: return "CKK_GENERIC_SECRET";
        case CKK_AES: return "CKK_AES";
        case CKK_DES3: return "CKK_DES3";
        case CKK_EC_EDWARDS: return "CKK_EC_EDWARDS";
        // The prefix is needed to tell the two kinds of number apart: 3 is CKK_EC as a key type
        // but CKR_SLOT_ID_INVALID as a return value.
        default: return hexName("CKK", type);
    }
}

}  // namespace tessel::pkcs11
