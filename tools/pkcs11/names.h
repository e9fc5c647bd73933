// The names of PKCS #11 codes, for sentences that tell what a token said.
#ifndef TESSEL_PKCS11_NAMES_H
#define TESSEL_PKCS11_NAMES_H

#include <p11-kit/pkcs11.h>

#include <string>

namespace tessel::pkcs11 {

// "CKR_PIN_INCORRECT" for 0xa0; "CKR 0x80000001" for a code without a name.
std::string returnValueName(CK_RV rv);
// "CKK_EC" for 3; "CKK 0x..." for a key type without a name.
std::string keyTypeName(CK_KEY_TYPE type);

}  // namespace tessel::pkcs11

#endif
