// attachSignature: the second half of signing on another machine.  The
// unsigned package is judged by the one package reader, the signature by the
// one signature core over the covered range read through one chunk, and the
// final package is copied out through the same chunk, with the covered range
// digested again on the way so that a package changed after the check never
// goes out under the signature.
#include <openssl/x509.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chain/chain_outcome.h"
#include "container/byte_order.h"
#include "container/inspect.h"
#include "container/layout.h"
#include "crc32/crc32.h"
#include "crypto/library_context.h"
#include "crypto/signature_core.h"
#include "operations/report_entry.h"
#include "publish/publisher.h"
#include "stream/chunk_loop.h"
#include "support/file_access.h"
#include "support/guard.h"
#include "support/log.h"

namespace tessel {
namespace {

constexpr const char* METHOD = "attachSignature";

class Attachment {
public:
    Attachment(const AttachRequest& request, VerificationReport* report) : request_(request), report_(report) {}

    int run() {
        // Every file opened here is an input the output may not land on.
        const OpenedInputs inputs;
        if (report_ != nullptr) *report_ = VerificationReport{};
        int rc = openPackage();
        if (rc == RC_OK) rc = checkShape();
        if (rc == RC_OK) rc = readSignature();
        if (rc == RC_OK) rc = readTrust();
        if (rc == RC_OK) rc = checkSignature();
        if (rc == RC_OK) rc = checkDeveloperCertificate();
        if (rc == RC_OK) rc = writeOut();
        if (rc == RC_OK) accepted();
        return rc;
    }

private:
    template <class Words>
    int refuse(int rc, DecidedBy by, Words words) {
        return recordRefusal(report_, rc, by, words);
    }

    int notUnsigned(int rc, DecidedBy by, const std::string& phrase) {
        logError("tessel, attachSignature, not an unsigned package (%s), file : %s\n", phrase.c_str(),
                 request_.unsignedPackage.c_str());
        return refuse(rc, by, [&] { return request_.unsignedPackage + " is not an unsigned package: " + phrase; });
    }

    int readSignature() {
        FilePtr file;
        size_t got = 0;
        if (openInput(request_.signature, file) == Opened::Ready)
            got = std::fread(sig_, 1, sizeof sig_, file.get());
        if (got > 0 && got <= SIGNATURE_MAX && std::fgetc(file.get()) == EOF && !std::ferror(file.get())) {
            sigLen_ = static_cast<uint32_t>(got);
            return RC_OK;
        }
        logError("tessel, attachSignature, signature unreadable, empty or above SIGNATURE_MAX, file : %s\n",
                 request_.signature.c_str());
        return refuse(RC_SIGNATURE_INVALID, DecidedBy::SIGNATURE, [&] {
            return "the signature file " + request_.signature + " cannot be read, is empty or holds more than " +
                   std::to_string(SIGNATURE_MAX) + " bytes";
        });
    }

    // Read once, before anything is written.
    int readTrust() {
        if (request_.trustIsCertificate) {
            cert_ = certificateInHand(request_.trust.c_str());
            key_ = cert_.cert ? X509_get0_pubkey(cert_.cert.get()) : nullptr;
        } else {
            publicKey_ = publicKeyInHand(request_.trust.c_str());
            key_ = publicKey_.key.get();
        }
        if (report_ != nullptr && key_ != nullptr) report_->keySha256 = keySha256(key_);
        return RC_OK;
    }

    int openPackage() {
        uint64_t size = 0;
        if (openInput(request_.unsignedPackage, package_) != Opened::Ready || !openedSize(package_.get(), size)) {
            logError("tessel, attachSignature, error fopen package %s\n", request_.unsignedPackage.c_str());
            return refuse(RC_OPEN_FAILED, DecidedBy::PACKAGE_READ,
                          [&] { return request_.unsignedPackage + " cannot be opened as a regular file"; });
        }
        if (size > CONTAINER_LIMIT)
            return notUnsigned(RC_OUT_OF_BOUNDS, DecidedBy::PACKAGE_READ,
                               "it holds " + std::to_string(size) + " bytes, beyond the 2 GiB container limit");
        const int rc = inspectOpenPackage(package_.get(), size, found_, METHOD);
        if (rc != RC_OK)
            return refuse(rc, rc == RC_NO_MEMORY ? DecidedBy::LIBRARY : DecidedBy::PACKAGE_READ,
                          [&] { return request_.unsignedPackage + " could not be read to its end"; });
        return RC_OK;
    }

    static const PackageField* field(const LayoutInspection& layout, const char* name) {
        for (const PackageField& f : layout.fields)
            if (f.name == name) return &f;
        return nullptr;
    }

    // A layout walk stops at a sign_len of 0 having placed every field before
    // it: the unsigned form fits a layout when that word ends the file.
    bool fitsUnsigned(const LayoutInspection& layout) const {
        const PackageField* signLen = field(layout, "sign_len");
        return layout.problem == LayoutProblem::NO_SIGNATURE && signLen != nullptr &&
               signLen->offset + WORD_SIZE == found_.fileSize;
    }

    static bool holdsSignature(const LayoutInspection& layout) { return layout.fit != LayoutFit::BROKEN; }

    void noteHeader() {
        if (report_ == nullptr || !found_.hasSignType) return;
        report_->headerRead = true;
        report_->version = found_.version;
        report_->signType = found_.signType;
    }

    int checkShape() {
        noteHeader();
        if (!found_.hasSignType)
            return notUnsigned(RC_BAD_MAGIC, DecidedBy::MAGIC, "it ends inside the 16-byte header");
        if (found_.magic != PACKAGE_MAGIC) return notUnsigned(RC_BAD_MAGIC, DecidedBy::MAGIC, "it does not start with RUNE");
        if (found_.version >= 2)
            return notUnsigned(RC_VERSION_TOO_NEW, DecidedBy::VERSION, "its version is " + std::to_string(found_.version));
        const bool certificate = fitsUnsigned(found_.certificate);
        if (!certificate && !fitsUnsigned(found_.plain)) return refuseLayouts();
        layout_ = certificate ? &found_.certificate : &found_.plain;
        signLenAt_ = static_cast<uint32_t>(field(*layout_, "sign_len")->offset);
        notePlaces();
        if (!found_.crcMatches)
            return notUnsigned(RC_BAD_CHECKSUM, DecidedBy::CRC32, "its CRC-32 does not match its contents");
        return RC_OK;
    }

    int refuseLayouts() {
        const LayoutInspection* signedOne = holdsSignature(found_.certificate) ? &found_.certificate
                                            : holdsSignature(found_.plain)     ? &found_.plain
                                                                               : nullptr;
        if (signedOne == nullptr)
            return notUnsigned(RC_OUT_OF_BOUNDS, DecidedBy::LENGTH_WORD,
                               "its length words do not end in a sign_len of 0 at the end of the file");
        if (report_ != nullptr) {
            report_->layout = signedOne->withCertificate ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
            report_->signature = PayloadPlace{true, static_cast<uint32_t>(signedOne->signatureOffset),
                                              signedOne->signatureSize, {}};
        }
        return notUnsigned(RC_OUT_OF_BOUNDS, DecidedBy::LENGTH_WORD, "it holds a signature already");
    }

    void notePlaces() {
        if (report_ == nullptr) return;
        report_->layout = layout_->withCertificate ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
        if (layout_->withCertificate)
            report_->certificate = PayloadPlace{true, static_cast<uint32_t>(layout_->certificateOffset),
                                                layout_->certificateSize, {}};
        report_->image = PayloadPlace{true, static_cast<uint32_t>(layout_->imageOffset), layout_->imageSize, {}};
    }

    uint32_t coveredLength() const { return signLenAt_ - COVERED_START; }

    // The covered range, through the chunk, from the package's own descriptor.
    Feed feedCovered(DigestSink sink) {
        if (::fseeko(package_.get(), COVERED_START, SEEK_SET) != 0) return Feed::ReadFailed;
        switch (pumpChunks(package_.get(), chunk_.data(), STREAM_CHUNK_SIZE, coveredLength(), sink)) {
        case Pump::Complete: return Feed::Complete;
        case Pump::SinkFailed: return Feed::DigestFailed;
        default: return Feed::ReadFailed;
        }
    }

    template <class Digest>
    bool verifies(Digest&& digest) {
        const int len = static_cast<int>(sigLen_);
        return request_.trustIsCertificate ? verifyRangeWithCertificate(METHOD, digest, sig_, len, cert_)
                                           : verifyRangeWithPublicKey(METHOD, digest, sig_, len, publicKey_);
    }

    int checkSignature() {
        chunk_.resize(STREAM_CHUNK_SIZE);
        auto range = [this](DigestSink sink) { return feedCovered(sink); };
        if (verifies(RangeSource(range))) return RC_OK;
        if (key_ == nullptr)
            return refuse(RC_SIGNATURE_INVALID, DecidedBy::TRUST_FILE, [&] {
                return request_.trust + (request_.trustIsCertificate ? " holds no PEM X.509 certificate"
                                                                     : " holds no PEM RSA public key");
            });
        return refuse(RC_SIGNATURE_INVALID, DecidedBy::SIGNATURE, [&] {
            const std::string misuse = howMisused();
            return "the signature " + request_.signature + " does not verify with " + request_.trust + " (key " +
                   keySha256(key_) + ") over the digest of " + request_.unsignedPackage +
                   (misuse.empty() ? "" : ": " + misuse);
        });
    }

    // What became of a signature that does not verify, when its bytes tell:
    // the usual slips of a signer elsewhere.  For the words of a refusal only.
    std::string howMisused() {
        const int modulus = EVP_PKEY_get_size(key_);
        std::vector<unsigned char> decoded;
        if (base64Text(decoded))
            return "it is base64 text (" + std::to_string(decoded.size()) +
                   " bytes once decoded); attach takes the raw signature: base64 -d " + request_.signature + " > " +
                   request_.signature + ".bin";
        if (modulus > 0 && sigLen_ < static_cast<uint32_t>(modulus))
            return "it is truncated: " + std::to_string(sigLen_) + " bytes, shorter than the " +
                   std::to_string(modulus) + " of the key's modulus (or it was made by a smaller key)";
        if (madeOverDigestOfDigestInfo())
            return "it was made over the SHA-1 of the DigestInfo, not over the DigestInfo itself (as openssl dgst"
                   " -sha1 -sign or pkcs11-tool -m SHA1-RSA-PKCS sign a file): sign the DigestInfo as it is, with"
                   " openssl pkeyutl -sign or pkcs11-tool -m RSA-PKCS";
        return "";
    }

    // True when the whole signature file is base64 text (line breaks and
    // padding allowed) that decodes to something.
    bool base64Text(std::vector<unsigned char>& decoded) const {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;
        for (uint32_t i = 0; i < sigLen_; ++i) {
            const char c = static_cast<char>(sig_[i]);
            if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
            if (c != '=' && (c == '\0' || std::strchr(alphabet, c) == nullptr)) return false;
            text += c;
        }
        // Padding only at the end, and at most two of it.
        const size_t padding = text.size() - std::min(text.find('='), text.size());
        const bool padded = padding <= 2 && text.find_first_not_of('=', text.size() - padding) == std::string::npos;
        if (text.empty() || text.size() % 4 != 0 || !padded) return false;
        decoded.resize(text.size() / 4 * 3);
        const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
        if (n <= 0) return false;
        decoded.resize(static_cast<size_t>(n) - padding);
        return true;
    }

    // A signer that hashes its input, handed the DigestInfo file, signs the
    // SHA-1 of the DigestInfo: the covered range read once more to tell.
    bool madeOverDigestOfDigestInfo() {
        unsigned char digest[SHA1_LENGTH];
        auto range = [this](DigestSink sink) { return feedCovered(sink); };
        if (!sha1OfRange(RangeSource(range), digest)) return false;
        unsigned char info[SHA1_DIGEST_INFO_LENGTH];
        std::memcpy(info, SHA1_DIGEST_INFO_PREFIX, sizeof SHA1_DIGEST_INFO_PREFIX);
        std::memcpy(info + sizeof SHA1_DIGEST_INFO_PREFIX, digest, SHA1_LENGTH);
        return verifiesOverBytes(key_, info, sizeof info, sig_, sigLen_);
    }

    // Type dev is checked with the embedded certificate's key: a signature
    // by another key would make a package that never verifies.
    int checkDeveloperCertificate() {
        if (!layout_->withCertificate || found_.signType != SIGN_TYPE_DEV) return RC_OK;
        X509Ptr embedded;
        if (!found_.certificates.empty())
            embedded = derCertificate(found_.certificates.front().der.data(), found_.certificates.front().der.size());
        const EVP_PKEY* certified = embedded ? X509_get0_pubkey(embedded.get()) : nullptr;
        if (certified != nullptr && EVP_PKEY_eq(certified, key_) == 1) return RC_OK;
        logError("tessel, attachSignature, embedded certificate does not certify the signing key, file : %s\n",
                 request_.unsignedPackage.c_str());
        return refuse(RC_SIGNATURE_INVALID, DecidedBy::DEVELOPER_CERTIFICATE, [&] {
            return "the certificate embedded in " + request_.unsignedPackage + " does not certify the key " +
                   keySha256(key_) + " that made " + request_.signature;
        });
    }

    // The final package goes into the publisher's unnamed file and takes the
    // output's name only once its copy verified: a package that changed
    // while it was copied leaves the output as it was.
    int writeOut() {
        Publisher publisher;
        PublishedOutput* failed = nullptr;
        PublishedOutput* out = publisher.add(request_.output, failed);
        if (out == nullptr) return outputRefused(failed);
        RunningSha1 again;
        const Pump copied = copyCovered(*out, again);
        if (copied == Pump::SinkFailed || (copied == Pump::Complete && !appendSignature(*out))) {
            logError("tessel, attachSignature, write failed, file : %s\n", request_.output.c_str());
            return refuse(RC_WRITE_FAILED, DecidedBy::PAYLOAD_WRITE,
                          [&] { return request_.output + " could not be written whole"; });
        }
        if (copied != Pump::Complete || !verifies(again)) {
            logError("tessel, attachSignature, package changed while it was copied, file : %s\n",
                     request_.unsignedPackage.c_str());
            return refuse(RC_READ_FAILED, DecidedBy::PACKAGE_READ, [&] {
                return request_.unsignedPackage + " changed while it was copied; " + request_.output +
                       " is as it was";
            });
        }
        if (publisher.publishAll(failed)) return RC_OK;
        if (failed->refusal() == OutputRefusal::NAMES_AN_INPUT) return outputRefused(failed);
        logError("tessel, attachSignature, rename onto the output failed, path : %s\n", request_.output.c_str());
        return refuse(RC_WRITE_FAILED, DecidedBy::PAYLOAD_WRITE,
                      [&] { return "the signed package could not be given the name " + request_.output; });
    }

    int outputRefused(const PublishedOutput* failed) {
        if (failed != nullptr && failed->refusal() == OutputRefusal::NAMES_AN_INPUT) {
            logError("tessel, attachSignature, output names an input of the call, path : %s\n",
                     request_.output.c_str());
            return refuse(RC_OPEN_FAILED, DecidedBy::OUTPUT_PATH, [&] {
                return "the output " + request_.output + " names an input of the call (by name or through a link)";
            });
        }
        logError("tessel, attachSignature, error fopen output %s\n", request_.output.c_str());
        return refuse(RC_OPEN_FAILED, DecidedBy::PAYLOAD_WRITE,
                      [&] { return request_.output + " cannot be created or opened for writing"; });
    }

    // Copies the header and the covered range, digesting and checksumming the
    // covered bytes as they pass.  Stopped when the package ends early.
    Pump copyCovered(PublishedOutput& out, RunningSha1& digest) {
        uint64_t at = 0;
        auto piece = [&](const unsigned char* data, size_t length) {
            const size_t skip = at < COVERED_START ? static_cast<size_t>(std::min<uint64_t>(COVERED_START - at, length)) : 0;
            digest.update(data + skip, length - skip);
            crc_ = crc32Extend(crc_, data + skip, length - skip);
            at += length;
            return out.write(data, length);
        };
        if (::fseeko(package_.get(), 0, SEEK_SET) != 0) return Pump::Stopped;
        return pumpChunks(package_.get(), chunk_.data(), STREAM_CHUNK_SIZE, signLenAt_, piece);
    }

    bool appendSignature(PublishedOutput& out) {
        unsigned char word[WORD_SIZE];
        storeLe32(word, sigLen_);
        crc_ = crc32Extend(crc32Extend(crc_, word, WORD_SIZE), sig_, sigLen_);
        if (!out.write(word, WORD_SIZE) || !out.write(sig_, sigLen_)) return false;
        storeLe32(word, crc_);
        return out.writeAt(CRC_AT, word, WORD_SIZE);
    }

    void accepted() {
        if (report_ == nullptr) return;
        report_->signature = PayloadPlace{true, signLenAt_ + WORD_SIZE, sigLen_, {}};
        report_->packageSize = signLenAt_ + WORD_SIZE + sigLen_;
        report_->sentence = "wrote " + request_.output + " (" +
                            (layout_->withCertificate ? "certificate" : "plain") + " layout, type " +
                            std::to_string(found_.signType) + ", " + std::to_string(report_->packageSize) +
                            " bytes) from " + request_.unsignedPackage + ", its signature verified with key " +
                            report_->keySha256;
    }

    const AttachRequest& request_;
    VerificationReport* report_;
    unsigned char sig_[SIGNATURE_MAX + 1] = {};
    uint32_t sigLen_ = 0;
    PublicKeyInHand publicKey_;
    CertificateInHand cert_;
    EVP_PKEY* key_ = nullptr;
    FilePtr package_;
    PackageInspection found_;
    const LayoutInspection* layout_ = nullptr;
    uint32_t signLenAt_ = 0;
    uint32_t crc_ = 0;
    std::vector<unsigned char> chunk_;
};

}  // namespace
}  // namespace tessel

int attachSignature(const AttachRequest& request, VerificationReport* report) {
    using namespace tessel;
    return guardedWithReport(METHOD, report, DecidedBy::LIBRARY, [&] { return Attachment(request, report).run(); });
}
