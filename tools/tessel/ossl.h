// The tool's names for the library's OpenSSL owners (one deleter per type,
// shared through the tessel_internal target).
#ifndef TESSEL_TOOL_OSSL_H
#define TESSEL_TOOL_OSSL_H

#include "support/owned.h"

namespace tool {

using tessel::BioPtr;
using tessel::CertStackPtr;
using tessel::CrlStackPtr;
using tessel::OpenSslBytes;
using tessel::OpenSslText;
using tessel::refusePassphrase;
using tessel::X509CrlPtr;
using tessel::X509Ptr;
using tessel::X509StoreCtxPtr;
using tessel::X509StorePtr;
using MdCtxPtr = tessel::EvpMdCtxPtr;
using PkeyPtr = tessel::EvpPkeyPtr;
using PkeyCtxPtr = tessel::EvpPkeyCtxPtr;

}  // namespace tool

#endif
