// The PKCS #11 interface, from p11-kit's header: only types, constants and
// the function list; the module itself is loaded at run time.
#ifndef TESSEL_PKCS11_CRYPTOKI_H
#define TESSEL_PKCS11_CRYPTOKI_H

#include <p11-kit/pkcs11.h>

#endif
