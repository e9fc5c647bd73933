/*
 * tessel for C callers: signUsbDeployC, the streaming plain-layout signer.
 *
 * A C++ translation unit gets the declaration from tessel.h itself, so that
 * both headers can be included together and the two declarations cannot
 * drift apart there.  In C, SignType is the 32-bit word that the C++
 * enumeration is based on, passed the same way.
 */
#ifndef TESSEL_C_H
#define TESSEL_C_H

#ifdef __cplusplus
#include <tessel.h>
#else

#include <stdint.h>

typedef uint32_t SignType;

/* The signature types with a meaning; any other 32-bit value is stored
 * unchanged. */
enum {
    SIGN_TYPE_DEV = 0,
    SIGN_TYPE_1 = 1,
    SIGN_TYPE_2 = 2
};

/* Signs `image` with the PEM RSA private key at `key` into a plain-layout
 * package at `output`, holding one 128 KiB chunk in memory whatever the image
 * size.  The result is dropped: the outcome shows only in the system log and
 * the output file.  A null argument is logged and nothing is touched. */
void signUsbDeployC(const char* image, const char* key, SignType type, const char* output);

#endif /* __cplusplus */
#endif /* TESSEL_C_H */
