/*
 * tessel: signed firmware package containers.
 *
 * A container wraps one firmware image, and optionally one developer X.509
 * certificate, behind a 16-byte header (magic "RUNE", CRC-32, version, signature
 * type) and ends with an RSA PKCS #1 v1.5 signature over SHA-1:
 *
 *   header (16) | [cert_size (4) | certificate] | package_size (4) | image |
 *   sign_len (4) | signature
 *
 * Every integer is an unsigned 32-bit little-endian word at any byte offset.
 * Verification parses no more of the certificate slot than its first 1 MiB
 * and its first 16 certificates, however long the slot: a certificate that
 * lies beyond either is not seen, and a developer certificate there gives
 * RC_DEV_CERT_INVALID with the chain step's line.  The direct engine keeps
 * that first MiB and no more: it refuses a type-0
 * package whose slot is longer with RC_DEV_CERT_INVALID, a report sentence
 * that says so, and its own line, where the other engines judge the slot's
 * first MiB.
 * The signature covers byte 8 up to the end of the image; the CRC-32 covers
 * byte 8 up to the end of the file.  The certificate layout carries the
 * bracketed part, the plain layout does not; the file does not record which
 * one it is, the caller picks it by the function it calls.
 *
 * Three engines write and read the same bytes: DigitalSign::sign/verify hold
 * the whole container in memory; DigitalSign::signFromBuffer/verifyFromBuffer
 * stage it in an unlinked temporary file through a 128 KiB chunk; the direct
 * engine (EngineKind::DIRECT, through the requests, and the tool's default)
 * reads its input once through a 512 KiB buffer and needs no temporary file.
 *
 * Results: every operation that can fail returns one of the RC_* codes below,
 * and logs its failures to syslog at LOG_ERR, each line starting "tessel, ",
 * or to the caller's log hook (setLogHook); resultName gives a code's name.
 *
 * Thread safety: the library keeps no state of its own between calls but the
 * log route that setLogHook sets, which one lock guards while it is read or
 * changed.  Its one process-wide object, its OpenSSL library context, is made
 * by the first call that needs it (safely when several threads make it at
 * once) and kept until the process ends.  Calls on different objects may run in different threads at once;
 * one object (DigitalSign, Buffer, VerifyDCChain) is used by one thread at a
 * time.  Two calls that name the same output path race on that file.
 *
 * Security: payloads that the format's own verification functions write out
 * are trustworthy only when the call returns RC_OK: they are written before
 * the signature check.  The requests (verifyPackage(request, report) and the
 * signing requests) publish their outputs only on RC_OK.  Output
 * paths (and, for the streaming engine, the directory of the output or
 * package) should lie in a directory that only the caller may write.  What the
 * library guarantees beyond that:
 *  - every trust input (the public key or CA certificate file, and a
 *    policy's anchors, intermediates and CRLs) is read before any output is
 *    written, and only what was read then is judged: no file is read again
 *    later in the call;
 *  - an output path that names an input of the call (the package, the key
 *    or CA file, a policy's files; signing's image, certificate and key), by
 *    the same name or through a link (same device and inode of the files
 *    the call opened, compared where the output is opened or published, so
 *    a link swapped meanwhile cannot steer it), is refused before anything
 *    is written:
 *    RC_OPEN_FAILED, with a line that names the path;
 *  - the developer certificate that passes the chain check is the one whose
 *    key verifies the signature: it is parsed once from the package's own
 *    bytes; no output file is ever read back;
 *  - only RSA keys verify, whether from a public key file (SubjectPublicKeyInfo
 *    PEM only) or from a certificate; a key whose public exponent is below 3
 *    or even verifies nothing (RC_SIGNATURE_INVALID), since anyone can forge
 *    signatures under it, and a CA certificate (of the CA file or of a
 *    policy's path) with such an RSA key vouches for no developer
 *    certificate (RC_DEV_CERT_INVALID);
 *  - inputs are used only when they are regular files: a FIFO or device is
 *    never opened and reads as a file without data (RC_READ_FAILED for data,
 *    the PEM step's failure for keys and certificates), so no call blocks on
 *    one;
 *  - certificate-layout signing refuses a certificate file holding private key
 *    material in any form OpenSSL's PEM or DER readers recover: a begin line
 *    naming a private key in any case or spacing, base64 under any label that
 *    decodes to a key, a DER key (PKCS #8, encrypted or not, or traditional)
 *    anywhere in the file (RC_SIGN_FAILED), so no package publishes a key;
 *  - OpenSSL configuration: none is read.  The library works in an OpenSSL
 *    library context of its own with the default provider, so neither
 *    openssl.cnf nor OPENSSL_CONF, nor providers the program loads into the
 *    default context, change a result.
 *
 * Size limits: containers stay below 2 GiB.  Signing refuses an image (and
 * certificate) whose sizes plus the 4 KiB signature overhead reach 2^31 bytes;
 * verification refuses a package of 2^31 bytes or more.  Both report
 * RC_OUT_OF_BOUNDS.
 */
#ifndef TESSEL_H
#define TESSEL_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

/* TESSEL_VERSION_MAJOR, _MINOR, _PATCH and TESSEL_VERSION ("1.0.0"). */
#include "tessel_version.h"

#if defined(TESSEL_BUILDING_LIBRARY)
#define TESSEL_API __attribute__((visibility("default")))
#else
#define TESSEL_API
#endif

/* Results of this kind must be looked at: they are the only failure report. */
#define TESSEL_MUST_USE [[nodiscard]]

/* OpenSSL types, declared here so that callers need no OpenSSL headers. */
struct x509_st;
typedef struct x509_st X509;
struct stack_st_X509;

/* ---------------------------------------------------------------- results */

/* Success. */
constexpr int RC_OK = 0;
/* A file cannot be opened, an input's size cannot be found, or the streaming
 * engine's temporary file cannot be created. */
constexpr int RC_OPEN_FAILED = 2;
/* A file was not read to its end, fewer bytes arrived than asked for, or an
 * input changed size while it was being read. */
constexpr int RC_READ_FAILED = 3;
/* A write or flush failed. */
constexpr int RC_WRITE_FAILED = 4;
/* A heap allocation failed. */
constexpr int RC_NO_MEMORY = 5;
/* The magic is not PACKAGE_MAGIC, or the file is shorter than the header
 * (in-memory engine). */
constexpr int RC_BAD_MAGIC = 6;
/* The version is 2 or more. */
constexpr int RC_VERSION_TOO_NEW = 7;
/* A length word or payload does not fit the data, or an input lies beyond the
 * 2 GiB container limit. */
constexpr int RC_OUT_OF_BOUNDS = 8;
/* The CRC-32 of bytes 8 to the end differs from the header's. */
constexpr int RC_BAD_CHECKSUM = 9;
/* The signature could not be made (key file, key, or an OpenSSL step). */
constexpr int RC_SIGN_FAILED = 10;
/* The developer certificate does not chain to the trusted CA certificate, or
 * a verification policy refuses the certificate layout (see VerifyPolicy). */
constexpr int RC_DEV_CERT_INVALID = 11;
/* The signature does not verify over the covered range, or a verification
 * policy refuses the plain layout's public key as too short. */
constexpr int RC_SIGNATURE_INVALID = 12;

/* "RC_SIGNATURE_INVALID" for RC_SIGNATURE_INVALID, "RC_OK" for RC_OK, and so
 * for every code above; "unknown result" for any other value.  The text is
 * the library's and lives as long as the process. */
TESSEL_MUST_USE TESSEL_API const char* resultName(int rc);
/* What the code means, in one phrase without a full stop ("the signature
 * does not match the image"); for any other value, "the library returned a
 * result it does not document". */
TESSEL_MUST_USE TESSEL_API const char* resultDescription(int rc);

/* ------------------------------------------------------------------- log */
/* Every log line, file names and certificate names in it included, is
 * escaped once, by the library, before it leaves: a newline becomes "\n",
 * ESC "\x1b", a tab "\t", a carriage return "\r", another C0 control or
 * DEL "\xNN", a byte that is not well-formed UTF-8 "\xNN", a C1 control or
 * a bidirectional formatting character "\u{NNNN}".  Printable UTF-8 and the
 * backslash stay, so a line without control bytes is exactly the line the
 * tables of the documentation give.  Report sentences, and the file names
 * and certificate names in them, are escaped the same way; the records of
 * CertificateFacts keep a certificate's names as it holds them. */

/* Receives one log line: NUL-terminated, escaped as above, without the line
 * end ("tessel, DigitalSign::verify, Invalid image block.").  Called on the
 * thread that logs, while the library's call runs; `line` is valid during the
 * call only.  The hook must not throw; it may call the library, whose lines
 * then reach it too. */
using LogHook = void (*)(void* context, const char* line);

/* Sends every later log line of the process to `hook` with `context`, and to
 * the system log as well when `systemLogToo` is true.  A null `hook` restores
 * the default: the system log alone.  Safe to call from any thread at any
 * time; a line already on its way when the route changes may still reach the
 * hook it had. */
TESSEL_API void setLogHook(LogHook hook, void* context, bool systemLogToo);

/* `text` escaped as the log lines are: for a caller that shows a file name or
 * other text it took from a file beside the library's words. */
TESSEL_API std::string escapeText(const std::string& text);

/* -------------------------------------------------------------- constants */

/* The bytes "RUNE" read as a little-endian word. */
constexpr uint32_t PACKAGE_MAGIC = 0x454E5552u;
/* The version every writer stores; readers accept any value below 2. */
constexpr uint32_t PACKAGE_VERSION = 1;
/* The largest signature, in bytes, that writers and readers handle. */
constexpr uint32_t SIGNATURE_MAX = 4096;
/* The chunk through which the streaming engine moves every bulk transfer. */
constexpr uint32_t STREAM_CHUNK_SIZE = 131072;

/* Default locations for callers; the library itself never reads them. */
constexpr const char* DEFAULT_PUBLIC_KEY_PATH = "/usr/share/kestrel/public.pem";
constexpr const char* DEFAULT_CA_CERT_PATH = "/usr/share/kestrel/ca.pem";

/* The signature type stored in the header.  Writers store any 32-bit value
 * unchanged; only 0, 1 and 2 have a meaning.  In the certificate layout,
 * SIGN_TYPE_DEV makes verification check the embedded developer certificate
 * against the CA certificate and then use its key; any other type verifies
 * with the caller's certificate directly. */
enum SignType : uint32_t {
    SIGN_TYPE_DEV = 0,
    SIGN_TYPE_1 = 1,
    SIGN_TYPE_2 = 2,
    SIGN_TYPE_INVALID = 100, /* getSignType's answer for anything else */
};

/* The 16-byte header, field for field.  In a file every field is little-endian. */
struct PackageHeader {
    uint32_t magic;
    uint32_t crc;
    uint32_t version;
    SignType signType;
};

/* ------------------------------------------------------ exported functions */
/* The free functions below keep the argument orders of the functions they
 * stand in for, which are NOT those of the DigitalSign methods that do the
 * same work.  A call written in the method's order still compiles (every
 * path is a std::string) and writes the image, unverified, over a key or
 * trust anchor, so compare before calling:
 *
 *   free function                            DigitalSign method
 *   signPackage(image, cert, key, type,      sign(image, output, key, cert,
 *               output)                           type)
 *   verifyPackage(package, imageOut,         verify(package, caCert,
 *                 certOut, caCert)                  imageOut, certOut)
 *   signUsbDeploy(image, key, type, output)  signFromBuffer(image, output,
 *                                                           key, type)
 *   signUsbDeployC(image, key, type, output) (as signUsbDeploy)
 *   verifyUsbDeploy(package, imageOut,       verifyFromBuffer(package,
 *                   publicKey)                 publicKey, imageOut)
 *   getSignType(package)                     getSignType(package)
 *   crc32Buf(data, length)                   (none)
 *
 * The free functions put the output last when signing and the trust file
 * last when verifying; the methods put the output second when signing and
 * the trust file second when verifying.  New code is safer with the request
 * structures (signPackage(SigningRequest), verifyPackage(VerificationRequest)),
 * whose fields have names. */

/* CRC-32 (IEEE 802.3, as zlib computes it) of `length` bytes at `data`.
 * Zero bytes give 0.  Reads nothing else, keeps no state. */
TESSEL_MUST_USE TESSEL_API unsigned int crc32Buf(char* data, unsigned int length);

/* Signs `image` with the PEM RSA private key at `key` into a certificate-layout
 * container at `output`, embedding the PEM certificate file `certificate`.
 * `type` is stored unchanged.  A certificate file that holds private key
 * material (see "Security" above) is refused (RC_SIGN_FAILED) before anything
 * is written.  The output is
 * created or truncated only in the last step.  Same as DigitalSign().sign(image, output, key, certificate, type):
 * note the different argument order (image, certificate, key, type, output
 * here). */
TESSEL_MUST_USE TESSEL_API int signPackage(const std::string& image, const std::string& certificate,
                                           const std::string& key, SignType type,
                                           const std::string& output);

/* Verifies a certificate-layout container at `package` against the CA
 * certificate file `caCert`, writing the image to `imageOut` and the embedded
 * certificate to `certOut` (those files are trustworthy only on RC_OK).
 * Same as DigitalSign().verify(package, caCert, imageOut, certOut): note the
 * different argument order (the CA certificate last here). */
TESSEL_MUST_USE TESSEL_API int verifyPackage(const std::string& package, const std::string& imageOut,
                                             const std::string& certOut, const std::string& caCert);

/* The signature type stored in the header of `package` (0, 1 or 2), or
 * SIGN_TYPE_INVALID for any other value and for a file that cannot be read or
 * is shorter than 16 bytes.  Nothing else of the file is examined. */
TESSEL_MUST_USE TESSEL_API int getSignType(const std::string& package);

/* Streaming signer, plain layout: signs `image` with `key` into `output`,
 * holding one 128 KiB chunk in memory whatever the image size.  Byte for byte
 * the in-memory plain-layout container.  Same as
 * DigitalSign().signFromBuffer(image, output, key, type): note the different
 * argument order (image, key, type, output here). */
TESSEL_MUST_USE TESSEL_API int signUsbDeploy(const std::string& image, const std::string& key,
                                             SignType type, const std::string& output);

/* Streaming verifier, plain layout: verifies `package` with the PEM public key
 * file `publicKey` and writes the image to `imageOut` (trustworthy only on
 * RC_OK).  Same as DigitalSign().verifyFromBuffer(package, publicKey, imageOut):
 * note the different argument order (package, imageOut, publicKey here). */
TESSEL_MUST_USE TESSEL_API int verifyUsbDeploy(const std::string& package, const std::string& imageOut,
                                               const std::string& publicKey);

/* signUsbDeploy for C callers.  The result is dropped: the outcome shows only in
 * the system log and the output file.  A null argument is logged and nothing is
 * touched. */
extern "C" TESSEL_API void signUsbDeployC(const char* image, const char* key, SignType type,
                                          const char* output);

/* ------------------------------------------------------ certificate facts */

/* Where a certificate was taken from. */
enum class CertificateSource : uint32_t {
    PACKAGE = 0,           /* the package's certificate slot */
    ANCHOR_FILE = 1,       /* the CA certificate file or VerifyPolicy::anchors */
    INTERMEDIATE_FILE = 2, /* VerifyPolicy::intermediates */
};

/* What the library tells of one certificate, wherever it met it: in a
 * package's slot (PackageInspection::certificates) or in a chain it built
 * (VerificationReport::chain).  Times are UTC, "YYYY-MM-DDTHH:MM:SSZ";
 * digests lower-case hex.  The names are the certificate's own, control
 * characters and all: escape them (escapeText) before showing them. */
struct TESSEL_API CertificateFacts {
    std::string subject, issuer;     /* RFC 2253, "CN=tessel developer" */
    std::string serial;              /* upper-case hex, as openssl x509 -serial */
    std::string notBefore, notAfter; /* "unreadable" when a time cannot be read */
    /* Whether the system clock lies inside the validity period, when both
     * times can be compared with it. */
    bool validNowKnown = false;
    bool validNow = false;
    std::string keyType;   /* OpenSSL's name ("RSA", "EC", ...), "unreadable" */
    int keyBits = 0;
    std::string keySha256; /* of the DER SubjectPublicKeyInfo; "unknown" */
    std::string sha256;    /* of the DER certificate; "unknown" */
    std::vector<unsigned char> der; /* the certificate, DER-encoded */
    /* How the slot holds it: "PEM" or "DER" (inspection only). */
    std::string encoding;
    /* Its place in a chain (reports only): 0 is the developer (or the
     * verifying CA) certificate; the file it came from, empty for PACKAGE. */
    int depth = 0;
    CertificateSource source = CertificateSource::PACKAGE;
    std::string file;
};

/* The facts of `cert` (the caller's, read during the call only) as the
 * reports give them; the fields of a place (encoding, depth, source, file)
 * stay at their defaults.  RC_OK, RC_OPEN_FAILED for a null `cert` (logged
 * as "tessel, certificateFactsOf, null argument."), or RC_NO_MEMORY. */
TESSEL_MUST_USE TESSEL_API int certificateFactsOf(X509* cert, CertificateFacts& out);

/* ---------------------------------------------- key and certificate files */

/* What a key or certificate file is, by its PEM blocks as the library's own
 * reader of trust files takes them: the first block of one of these kinds,
 * unless a private key block (encrypted or not) follows, which outweighs
 * anything else in the file. */
enum class KeyFileKind : uint32_t {
    EMPTY = 0,
    PRIVATE_KEY = 1,           /* a "... PRIVATE KEY" block, not encrypted */
    ENCRYPTED_PRIVATE_KEY = 2, /* "ENCRYPTED PRIVATE KEY", or one whose
                                * headers say ENCRYPTED */
    PUBLIC_KEY = 3,            /* "PUBLIC KEY" (SubjectPublicKeyInfo) */
    PKCS1_PUBLIC_KEY = 4,      /* "RSA PUBLIC KEY" */
    CERTIFICATE = 5,           /* "CERTIFICATE", "X509 CERTIFICATE" or
                                * "TRUSTED CERTIFICATE" */
    DER = 6,                   /* no such block, and binary, as DER starts */
    NO_PEM = 7,                /* text without a block of any of these kinds */
};

/* What describeKeyFileBytes found.  The key is the one the file yields: the
 * private key (never decrypted: no passphrase is ever asked for), else the
 * public key, else the first certificate's. */
struct TESSEL_API KeyFileDescription {
    KeyFileKind kind = KeyFileKind::EMPTY;
    /* The kinds of block the file holds, whichever decides `kind`. */
    bool privateKey = false, encryptedKey = false, publicKey = false, pkcs1PublicKey = false;
    int certificates = 0; /* certificate blocks */
    /* A private key block whose key was read. */
    bool privateKeyRead = false;
    /* The key the file yields: its type ("RSA", "EC", ...; empty for none),
     * size, DER SubjectPublicKeyInfo and that DER's SHA-256 (lower-case hex). */
    std::string keyType;
    int keyBits = 0;
    std::vector<unsigned char> publicKeyDer;
    std::string keySha256;
    /* The first certificate, DER-encoded; empty for none. */
    std::vector<unsigned char> firstCertificateDer;
    /* What follows the file's name in a sentence: "is a private key",
     * "holds an EC key", "is DER (binary), not PEM", ... */
    std::string phrase;
    /* For a file of certificates, whose bytes a package embeds as they are:
     * what it holds besides PEM certificate blocks (at column 0, each one
     * X.509 certificate) and the plain text openssl writes around them
     * (`openssl x509 -text`, "subject=", "Bag Attributes"), as the object of
     * "FILE holds ..." ("bare base64 outside any certificate block on line
     * 7"); empty when it holds nothing else or no certificate block. */
    std::string foreignText;
};

/* Describes the `size` bytes at `data` (the caller's, read during the call
 * only) as a key or certificate file.  RC_OK, or RC_NO_MEMORY.  Logs
 * nothing. */
TESSEL_MUST_USE TESSEL_API int describeKeyFileBytes(const unsigned char* data, size_t size, KeyFileDescription& out);

/* "an RSA key", "a DSA key": a key type's name (OpenSSL's) with its
 * article, as the library's sentences write it. */
TESSEL_API std::string keyPhrase(const std::string& keyType);

/* ------------------------------------------------------------- inspection */
/* What a package file holds, read without verifying anything: the header, both
 * layouts' fields as the length words place them, the certificates of the
 * certificate layout's slot, and whether the CRC-32 holds.  The reader is the
 * one the tool's `info` and diagnoses use.  It places every field in 64-bit
 * arithmetic, only after the words before it have been checked against the
 * file's size, so no length word can wrap an offset, size a buffer or make it
 * read past the end; it holds the 16-byte header, one 128 KiB chunk and at
 * most the first 1 MiB of the slot, whatever the file's size. */

/* How a layout's length words fit the file. */
enum class LayoutFit : uint32_t {
    EXACT = 0,    /* the fields end where the file ends */
    TRAILING = 1, /* consistent, with bytes after the signature (verification
                   * accepts them, writers never make them) */
    BROKEN = 2,   /* see LayoutInspection::problem */
};

/* Why a layout is BROKEN. */
enum class LayoutProblem : uint32_t {
    NONE = 0,
    HEADER_CUT = 1,         /* the file ends inside the 16-byte header */
    WORD_CUT = 2,           /* the file ends inside the length word `word` */
    PAYLOAD_PAST_END = 3,   /* the length word `word` measures more bytes than
                             * follow it */
    NO_SIGNATURE = 4,       /* sign_len is 0 */
    SIGNATURE_TOO_LONG = 5, /* sign_len is above SIGNATURE_MAX */
};

/* One field of a layout that lies inside the file. */
struct PackageField {
    uint64_t offset;
    uint64_t size;
    /* "magic", "crc", "version", "signType", "cert_size", "certificate",
     * "package_size", "image", "sign_len" or "signature". */
    std::string name;
    bool hasValue;  /* true for the header words and the length words */
    uint32_t value;
};

/* One layout read over the file.  Fields are placed in file order up to the
 * first one that does not fit; the ones placed are in `fields`. */
struct LayoutInspection {
    bool withCertificate = false;
    LayoutFit fit = LayoutFit::BROKEN;
    LayoutProblem problem = LayoutProblem::HEADER_CUT;
    /* For a broken layout, what is wrong in one phrase with its sizes, e.g.
     * "cert_size is 5000 but only 300 bytes follow it", "the file ends inside
     * package_size at offset 16", "sign_len is 0: there is no signature";
     * empty when the layout fits. */
    std::string sentence;
    /* The length word that does not fit ("cert_size", "package_size",
     * "sign_len"; empty for HEADER_CUT), its value (PAYLOAD_PAST_END and the
     * signature problems) and, for PAYLOAD_PAST_END, the bytes that follow it. */
    std::string word;
    uint32_t wordValue = 0;
    uint64_t bytesAfterWord = 0;
    /* True when the file ends before a field this layout needs (HEADER_CUT,
     * WORD_CUT, PAYLOAD_PAST_END): it ends at `cutAt` (its size), and reading
     * that field would need a file of at least `neededSize` bytes. */
    bool cutShort = false;
    uint64_t cutAt = 0;
    uint64_t neededSize = 0;
    /* Bytes after the signature, for a layout that fits. */
    uint64_t trailingBytes = 0;
    std::vector<PackageField> fields;
    /* The length words read, and the offsets of the payloads that lie wholly
     * inside the file (certificate: certificate layout only). */
    bool hasCertificateSize = false, hasImageSize = false, hasSignatureSize = false;
    uint32_t certificateSize = 0, imageSize = 0, signatureSize = 0;
    bool hasCertificateOffset = false, hasImageOffset = false, hasSignatureOffset = false;
    uint64_t certificateOffset = 0, imageOffset = 0, signatureOffset = 0;
};

/* Everything inspectPackage found. */
struct PackageInspection {
    uint64_t fileSize = 0;
    /* False for a file of 2^31 bytes or more, which verification refuses
     * (RC_OUT_OF_BOUNDS) whatever it holds. */
    bool withinSizeLimit = true;
    /* The first up to 4 bytes of the file, raw. */
    std::string magicBytes;
    /* The header words the file reaches. */
    bool hasMagic = false, hasCrc = false, hasVersion = false, hasSignType = false;
    uint32_t magic = 0, crc = 0, version = 0, signType = 0;
    /* The CRC-32 of byte 8 to the end, computed for a file that reaches byte 8
     * and lies within the container limit (a larger one is refused before
     * its CRC matters, and is not read past its header and slot). */
    bool crcComputed = false;
    uint32_t computedCrc = 0;
    bool crcMatches = false; /* stored and computed are both there and agree */
    LayoutInspection plain, certificate;
    /* The certificates of the certificate layout's slot, when the slot lies
     * wholly inside the file: its PEM certificates in order, as verification
     * reads them (within the first 1 MiB, at most the first 16), or failing
     * any, one DER certificate at its start.  Empty when there is none
     * there. */
    std::vector<CertificateFacts> certificates;
};

/* Inspects the package file at `path` into `out` (replaced whole).  RC_OK, or
 * RC_OPEN_FAILED when the file cannot be opened or is not a regular file,
 * RC_READ_FAILED when it cannot be read to the size it had when opened (it
 * shrank), RC_NO_MEMORY; each with its log line.  Any content, however
 * damaged, gives RC_OK: what is wrong with it is in `out`. */
TESSEL_MUST_USE TESSEL_API int inspectPackage(const std::string& path, PackageInspection& out);
/* The same over `size` bytes at `data`, the caller's (read during the call
 * only). */
TESSEL_MUST_USE TESSEL_API int inspectPackageBytes(const unsigned char* data, size_t size, PackageInspection& out);

/* ---------------------------------------------------------------- signers */
/* A signer whose key the library never sees: a hardware token, a signing
 * service, another machine.  The signing entry points that take one digest
 * the covered range as they do for a key file and then call `sign` exactly
 * once, synchronously on the calling thread, before anything is written:
 *   `digest`   the 20-byte SHA-1 digest of the covered range (`digestLength`
 *              is 20), valid during the call only;
 *   `sig`      where the signature goes, `capacity` (SIGNATURE_MAX) bytes,
 *              valid during the call only.
 * It returns the length of the RSA PKCS #1 v1.5 signature it wrote (over the
 * SHA-1 DigestInfo of `digest`, as EVP_SignFinal makes it), or 0 or less when
 * it failed.  A result below 1 or above `capacity` fails the call with
 * RC_SIGN_FAILED and nothing is written.  `context` is passed through
 * unchanged; the library neither copies nor frees it, so it must outlive the
 * call.  The signer must not throw (an exception counts as a failure), must
 * not write beyond `capacity` bytes, and must not use the engine object or
 * files of the call it serves. */
struct Signer {
    int (*sign)(void* context, const unsigned char* digest, uint32_t digestLength, unsigned char* sig,
                uint32_t capacity);
    void* context;
};

/* ---------------------------------------------------- verification policy */

/* How a verification policy judges the validity periods of the certificates
 * (and CRLs) of the path. */
enum class PolicyTime : uint32_t {
    CLOCK = 0, /* the system clock at the moment of the call (the default) */
    FIXED = 1, /* VerifyPolicy::time exactly, whatever the clock says */
    FLOOR = 2, /* the later of the clock and VerifyPolicy::time: a device that
                * knows its firmware's build date is never "before" it */
    NONE = 3,  /* no validity check at all, of certificates or CRLs */
};

/* What the verification entry points that take a policy
 * (DigitalSign::verifyWithPolicy, DigitalSign::verifyFromBufferWithPolicy)
 * demand beyond the default check (one anchor, the CA file's first
 * certificate).  A default-constructed policy demands nothing more: those
 * entry points then behave exactly as DigitalSign::verify and
 * DigitalSign::verifyFromBuffer, result, log lines and files alike.  Any other
 * policy is "in force", and then:
 *  - the trust anchors are the first certificate of the CA certificate file
 *    passed to the call, as without a policy, and every certificate of each
 *    file in `anchors`: a tightening option never trusts more than the
 *    default does;
 *  - no certificate of the path may be signed with MD5 (or MD2, MD4);
 *  - each field below applies as described.
 * The certificate layout with type SIGN_TYPE_DEV applies all of it to the
 * embedded developer certificate and the path built for it, and there an
 * anchor, intermediate or CRL file that cannot be read, or holds nothing of
 * its kind, refuses verification.  Any other type of the certificate layout
 * is verified by the CA certificate's own key (first certificate of the
 * file): the files' checks, the time, the CRLs and `minRsaBits` apply to that
 * certificate, which is its own path.  The plain layout applies `minRsaBits`
 * to its key only.  Every
 * refusal is RC_DEV_CERT_INVALID in the certificate layout and
 * RC_SIGNATURE_INVALID in the plain layout, with one log line naming the
 * reason, OpenSSL's own words for a chain failure among them.  The caller owns
 * the record; the library reads it during the call only. */
struct TESSEL_API VerifyPolicy {
    /* More CA certificate files (PEM), every certificate of each trusted: a
     * vendor rotating its root ships the old and the new one.  The path must
     * still end at a self-signed anchor: an intermediate given here does not
     * stand in for its root. */
    std::vector<std::string> anchors;
    /* Files of untrusted intermediate CA certificates (PEM, several per file)
     * from which the path to an anchor may be built. */
    std::vector<std::string> intermediates;
    /* When true, the certificates that follow the first one in the package's
     * certificate slot are untrusted intermediates too: those within the
     * slot's first 1 MiB and its first 16 certificates (the developer
     * certificate included), no more. */
    bool chainFromPackage = false;
    /* CRL files (PEM, several per file).  When any is given, every certificate
     * of the path, the anchor included, must be covered by a CRL of its issuer
     * that is valid at the verification time; one that any such CRL lists is
     * refused. */
    std::vector<std::string> crls;
    /* When true, the developer certificate must be fit for signing code: not
     * a CA certificate, a keyUsage extension (when present) must include
     * digitalSignature; and every certificate of the path that carries an
     * extendedKeyUsage extension must include codeSigning in it. */
    bool codeSigning = false;
    /* When not 0, the least RSA modulus size in bits of the key that verifies
     * the signature and of every key of the path; a key of the path that is
     * not RSA is refused then. */
    uint32_t minRsaBits = 0;
    /* How validity periods are judged; see PolicyTime. */
    PolicyTime timeCheck = PolicyTime::CLOCK;
    /* Seconds since 1970-01-01T00:00:00Z, for PolicyTime::FIXED and FLOOR.  A
     * time the system's time_t cannot hold refuses verification. */
    int64_t time = 0;
};

/* The rules of a verification policy, as a report names the one that
 * refused (VerificationReport::rule) and as a caller may word them in its
 * sentence (VerificationRequest::ruleWords). */
enum class PolicyRule : uint32_t {
    NONE = 0,               /* no rule of the policy decided the outcome */
    ANCHORS = 1,            /* the trust anchors: the CA certificate file and
                             * VerifyPolicy::anchors */
    INTERMEDIATES = 2,      /* VerifyPolicy::intermediates */
    CHAIN_FROM_PACKAGE = 3, /* VerifyPolicy::chainFromPackage */
    CRLS = 4,               /* VerifyPolicy::crls: a file, or a CRL the path
                             * lacks, or one that revokes */
    CODE_SIGNING = 5,       /* VerifyPolicy::codeSigning */
    MIN_RSA_BITS = 6,       /* VerifyPolicy::minRsaBits */
    TIME = 7,               /* VerifyPolicy::timeCheck with VerifyPolicy::time */
    DIGEST = 8,             /* no certificate of the path signed with MD5 */
    ISSUER_KEY = 9,         /* no CA key of the path whose public exponent
                             * verifies forged signatures */
};

/* ------------------------------------------- verification request, report */

/* Which engine a request runs on: DigitalSign::verify's (the package read
 * whole into memory), DigitalSign::verifyFromBuffer's (staged through one
 * chunk in a temporary file), or the direct engine, which only the requests
 * reach: one pass in order through one 512 KiB buffer, no temporary file,
 * and outputs that appear under their names only when the result is RC_OK
 * (see docs/device.md).  Both requests default to the direct engine, so a
 * refused request leaves nothing unverified at its outputs.
 *
 * Verifying, the direct engine gives the in-memory engine's result code for
 * every package, with lines of its own under "DirectEngine::verify".  It
 * holds the buffer and at most the first 1 MiB of the
 * certificate slot, whatever the package's size; a type-0 package whose slot
 * is longer is refused (RC_DEV_CERT_INVALID) where the other engines judge
 * the slot's first MiB.
 *
 * Every engine of the requests writes its outputs through one publisher
 * (docs/library.md, "How the requests write their outputs"): each output is
 * written into a file without a name in its directory (O_TMPFILE; where the
 * file system has none, a private file beside it) and takes the output's
 * name only when the whole call gives RC_OK, the certificate before the
 * image, a pair never half new; on any other result a file already at an
 * output path is left as it was.  A link at the output is followed only
 * where protected_symlinks would follow it; permission bits come only from
 * a replaced file the caller owns (never setuid, setgid or sticky), else
 * 0666 under the umask; an output at a directory, device or FIFO, at a
 * file the caller may not write, or at an input of the call (compared by
 * device and inode of the files the call opened) is refused
 * (RC_OPEN_FAILED).  An empty output path writes that payload nowhere. */
enum class EngineKind : uint32_t {
    MEMORY = 0,
    STREAM = 1,
    DIRECT = 2,
};

/* Told how far a request has gone: `done` of `total` bytes of its input
 * (the package, or the image and certificate).  Called on the calling
 * thread, at most once per MiB and once at the end, by every engine. */
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

/* The layout a caller verifies a package as (the file does not record it). */
enum class PackageLayout : uint32_t {
    PLAIN = 0,       /* no certificate segment; trusted by a public key file */
    CERTIFICATE = 1, /* a certificate slot; trusted by a CA certificate file */
};

/* One verification: what the existing verification functions take, as one
 * record.  verifyPackage(request, report) gives the result and log lines
 * of the function it stands for, and its payloads' bytes:
 *   PLAIN:       DigitalSign::verify(package, trust, imageOut), or
 *                verifyFromBuffer with EngineKind::STREAM, or the WithPolicy
 *                form when `policy` is in force;
 *   CERTIFICATE: DigitalSign::verify(package, trust, imageOut, certOut) and
 *                its streaming and policy forms alike.
 * Its outputs are the publisher's (see EngineKind): they appear only on
 * RC_OK, and an empty output path writes that payload nowhere, in every
 * engine. */
struct TESSEL_API VerificationRequest {
    std::string package;
    PackageLayout layout = PackageLayout::PLAIN;
    /* The PEM public key file (PLAIN) or the CA certificate file (CERTIFICATE). */
    std::string trust;
    /* An empty output path writes that payload nowhere, in every engine. */
    std::string imageOut;
    std::string certOut; /* CERTIFICATE only */
    VerifyPolicy policy;
    EngineKind engine = EngineKind::DIRECT; /* see EngineKind */
    ProgressCallback progress; /* optional */
    /* The report also gives the image's and certificate's SHA-256
     * (PayloadPlace::sha256): the direct engine takes them on its one pass,
     * the others read the payloads once more.  Off by default: a digest
     * nobody reads costs the device time. */
    bool payloadDigests = false;
    /* Optional: how the report's sentence words a rule of the policy.  The
     * library's own words are "a trust anchor" (ANCHORS), "an intermediate of
     * the policy" ("... or of the package" with chainFromPackage;
     * INTERMEDIATES), "the policy's chain-from-package", "the policy's CRLs",
     * "the policy's code-signing purpose", "the policy's minimum" (of bits),
     * and "the policy's fixed time" or "the policy's floor time" (TIME); a
     * caller that took the policy as options (a command line's) names them
     * as its user gave them.  An empty answer keeps the library's words.
     * Called on the calling thread, only when a report is asked for. */
    std::function<std::string(PolicyRule rule)> ruleWords;
};

/* The check that decided a verification's outcome. */
enum class DecidedBy : uint32_t {
    SIGNATURE = 0,             /* the signature check: the one that accepts */
    OUTPUT_PATH = 1,           /* an output names an input of the call */
    PACKAGE_READ = 2,          /* the package (or the streaming engine's
                                * temporary file) could not be had whole, or
                                * lies beyond the 2 GiB container limit */
    MAGIC = 3,
    VERSION = 4,
    CRC32 = 5,
    LENGTH_WORD = 6,           /* cert_size, package_size or sign_len does not
                                * fit the file: the sentence names which */
    PAYLOAD_WRITE = 7,         /* an output could not be written */
    TRUST_FILE = 8,            /* the public key or CA certificate file holds
                                * no key or certificate of the kind needed */
    DEVELOPER_CERTIFICATE = 9, /* the slot holds no readable certificate */
    CHAIN = 10,                /* no path to a trust anchor within validity,
                                * or a certificate of it revoked */
    POLICY_RULE = 11,          /* a rule of the policy: purpose, digest, an
                                * issuer's key, a file the policy names */
    KEY_STRENGTH = 12,         /* VerifyPolicy::minRsaBits */
    LIBRARY = 13,              /* memory ran out, or the call failed inside */
};

/* Where a payload lies in the package. */
struct TESSEL_API PayloadPlace {
    bool known = false; /* false until the steps came to its length word */
    uint32_t offset = 0;
    uint32_t size = 0;
    /* The payload's SHA-256 (lower-case hex) for an accepted package, when
     * VerificationRequest::payloadDigests asked for it; else empty. */
    std::string sha256;
};

/* What verifyPackage found, for every outcome.  The facts are those of the
 * bytes the call verified, learnt by its own steps: a fact the steps did not
 * reach stays at its default. */
struct TESSEL_API VerificationReport {
    int result = RC_OK;
    DecidedBy decidedBy = DecidedBy::SIGNATURE;
    /* One sentence naming the cause with its specifics ("the developer
     * certificate (CN=...) expired on 2001-01-01T00:00:00Z"), or what was
     * verified on RC_OK.  No trailing full stop or line end. */
    std::string sentence;

    PackageLayout layout = PackageLayout::PLAIN;
    bool headerRead = false;     /* the fields below the header's are set */
    uint32_t packageSize = 0;    /* bytes of the package as read */
    uint32_t version = 0;
    uint32_t signType = 0;       /* as stored */
    PayloadPlace certificate;    /* CERTIFICATE layout only */
    PayloadPlace image;
    PayloadPlace signature;
    /* SHA-256 of the DER SubjectPublicKeyInfo of the key that verified on
     * RC_OK; on RC_SIGNATURE_INVALID, of the key that was tried.  Empty when
     * no key was reached. */
    std::string keySha256;
    /* The chain that was built for the developer certificate (or for the CA
     * certificate under a policy), from depth 0; on a chain failure, as far
     * as it was built.  Empty when no chain was built. */
    std::vector<CertificateFacts> chain;
    /* Which rule of the policy refused: set with POLICY_RULE and
     * KEY_STRENGTH, and with CHAIN when a CRL decided; NONE otherwise. */
    PolicyRule rule = PolicyRule::NONE;
};

/* Verifies as the request says and, when `report` is not null, fills it in
 * (overwriting what it held).  Returns the result code, which the report's
 * `result` repeats.  A null report costs nothing: no sentence, fact or
 * fingerprint is made.  A report adds no pass over the image and nothing
 * that grows with it. */
TESSEL_MUST_USE TESSEL_API int verifyPackage(const VerificationRequest& request, VerificationReport* report);

/* ------------------------------------------------ signing request, report */

/* One signing: what the existing signing functions take, as one record.
 * signPackage(request, report) gives the result, log lines and bytes of the
 * function it stands for: DigitalSign::sign, or signFromBuffer with
 * EngineKind::STREAM, by the key file or by `signer`, in `layout`.  Every
 * engine writes the package through the publisher (see EngineKind): it
 * takes the name `output` only when every step passed, the check after
 * signing included; every refusal leaves `output` as it was and nothing
 * beside it.  With EngineKind::DIRECT the bytes are written in one pass
 * (docs/device.md, "Direct engine: signing").  When `verifyAfterSigning` is
 * set, the package made is verified with the same engine before it is
 * published (see below).  An output that names the image, certificate, key
 * or a file of the check is refused (RC_OPEN_FAILED). */
struct TESSEL_API SigningRequest {
    std::string image;
    PackageLayout layout = PackageLayout::PLAIN;
    std::string certificate; /* the PEM certificate file to embed: CERTIFICATE only */
    std::string key;         /* the PEM RSA private key file, unless `signer` is set */
    const Signer* signer = nullptr; /* signs the digest in place of the key file */
    std::string output;
    SignType type = SIGN_TYPE_DEV; /* stored unchanged */
    EngineKind engine = EngineKind::DIRECT; /* see EngineKind */
    ProgressCallback progress; /* optional */
    /* The check after signing: the package written to `output` is verified,
     * payload copies going nowhere, by the engine that signed it:
     *  - CERTIFICATE with SIGN_TYPE_DEV: with the key of the certificate the
     *    package embeds, as a device does, and, when `caCert` names a file,
     *    after the default chain check of that certificate against it, the
     *    slot's further certificates (those VerifyPolicy::chainFromPackage
     *    would take) serving as untrusted intermediates;
     *  - CERTIFICATE with any other type and `caCert` naming a file: with
     *    the key of that CA certificate, as every verifier checks these types
     *    (a package signed with another key never verifies; the sentence
     *    then says so and what to do);
     *  - otherwise (PLAIN, or another type without `caCert`): with
     *    `publicKey` when it names a file, else with the public half of the
     *    key file.
     * Every file of the check is read before the package is written.  A
     * package that does not verify gives the verification's result code,
     * SigningStep::CHECK_AFTER_SIGNING and the line
     * "tessel, METHOD, package written does not verify, file : OUTPUT"; the
     * package is then not published and `output` is as it was. */
    bool verifyAfterSigning = false;
    std::string caCert;    /* PEM CA certificate file; CERTIFICATE only */
    std::string publicKey; /* PEM RSA public key file (BEGIN PUBLIC KEY): how
                            * a package that `signer` signed is checked */
    /* makeUnsignedPackage only: where the 35-byte SHA-1 DigestInfo of the
     * covered digest goes (what a signer that signs its input unhashed is
     * given); empty: nowhere.  Published with the unsigned package, after
     * it: both, or neither. */
    std::string digestInfoOut;
};

/* The step that decided a signing's outcome. */
enum class SigningStep : uint32_t {
    WRITTEN = 0,             /* every step passed: the package is written
                              * (and verified, when the request asked) */
    IMAGE_READ = 1,          /* the image or certificate file cannot be
                              * opened, read whole, or changed while read */
    SIZE_LIMIT = 2,          /* the package would reach the 2 GiB limit */
    CERTIFICATE_FILE = 3,    /* the certificate file holds private key material */
    KEY_FILE = 4,            /* the key file holds no usable key: the
                              * sentence names what it holds instead */
    SIGNER = 5,              /* the Signer failed */
    WRITE = 6,               /* the block, the staging file or the output
                              * could not be made or written */
    CHECK_AFTER_SIGNING = 7, /* the written package does not verify */
    LIBRARY = 8,             /* memory ran out, or an OpenSSL step failed */
};

/* What signPackage(request, report) found, for every outcome.  A fact the
 * steps did not reach stays at its default. */
struct TESSEL_API SigningReport {
    int result = RC_OK;
    SigningStep decidedBy = SigningStep::WRITTEN;
    /* One sentence naming the cause with its specifics ("the key file K is an
     * encrypted private key; ..."), or what was written on RC_OK.  No
     * trailing full stop or line end. */
    std::string sentence;

    PackageLayout layout = PackageLayout::PLAIN;
    uint32_t signType = 0;
    PayloadPlace certificate; /* CERTIFICATE layout only */
    PayloadPlace image;
    PayloadPlace signature;
    uint32_t packageSize = 0; /* the total, once the container is complete */
    /* SHA-256 of the DER SubjectPublicKeyInfo of the signing key: the key
     * file's; for a signer, the key the check after signing verified with
     * (empty without the check). */
    std::string keySha256;
    /* SHA-256 of the DER certificate embedded (the first of the file, as a
     * verifier reads it); empty when it holds none or for PLAIN. */
    std::string certificateSha256;
    /* The check after signing, when it ran: its verification report. */
    bool checked = false;
    VerificationReport check;
};

/* Signs as the request says and, when `report` is not null, fills it in
 * (overwriting what it held).  Returns the result code, which the report's
 * `result` repeats.  A null report costs nothing; a report adds no pass over
 * the image. */
TESSEL_MUST_USE TESSEL_API int signPackage(const SigningRequest& request, SigningReport* report);

/* ------------------------------------------------------- detached signing */
/* Signing on another machine, in two calls.  The unsigned package is the
 * container as signPackage writes it up to and including its sign_len word,
 * which holds 0; no signature follows, and the header's CRC-32 covers byte 8
 * to the end of these bytes.  No verifier accepts it (a sign_len of 0 is no
 * signature), and its layout follows from its length words. */

/* Writes the unsigned package of `request` (image, layout, certificate,
 * output, type, engine; the key, signer and check after signing are not
 * used) to `request.output` through the signing steps, and hands back in
 * `sha1Digest` the 20-byte SHA-1 digest of its covered range: what the
 * signer elsewhere signs (as the SHA-1 DigestInfo, PKCS #1 v1.5).  Results,
 * log lines and report are signPackage's (SigningStep::WRITTEN on success,
 * with `signature` of size 0). */
TESSEL_MUST_USE TESSEL_API int makeUnsignedPackage(const SigningRequest& request, std::vector<unsigned char>& sha1Digest,
                                                   SigningReport* report);

/* The DER DigestInfo of a 20-byte SHA-1 digest (35 bytes): what a PKCS #1
 * v1.5 signer pads and signs as it is, and what a detached signer elsewhere
 * is handed.  Empty for a digest of any other length, or when memory ran
 * out. */
TESSEL_API std::vector<unsigned char> sha1DigestInfo(const std::vector<unsigned char>& sha1Digest);
/* True when `bytes` are a SHA-1 DigestInfo as sha1DigestInfo makes them. */
TESSEL_MUST_USE TESSEL_API bool isSha1DigestInfo(const std::vector<unsigned char>& bytes);

/* The second call: an unsigned package and the signature made over its
 * covered digest. */
struct TESSEL_API AttachRequest {
    std::string unsignedPackage;
    std::string signature; /* the raw RSA PKCS #1 v1.5 signature, 1 to SIGNATURE_MAX bytes */
    /* The PEM RSA public key file (SubjectPublicKeyInfo), or with
     * `trustIsCertificate` the PEM certificate file, that the signature must
     * verify with. */
    std::string trust;
    bool trustIsCertificate = false;
    std::string output;
};

/* Checks, in this order and before anything is written: the unsigned
 * package's shape (the magic, a version below 2, a layout whose sign_len is 0
 * and ends the file, the certificate layout preferred when both fit, then the
 * CRC-32); the signature and trust files (read once, here); the signature
 * over the covered range with the trust's key; and, for the
 * certificate layout with SIGN_TYPE_DEV, that the embedded certificate
 * certifies that key (a package signed by another key never verifies).  Then
 * writes the final package (sign_len, the signature, the CRC-32) to `output`:
 * byte for byte what signPackage writes for the same key, through the
 * publisher (see EngineKind): `output` takes the package only once it is
 * whole and its copy verified.  The package is read in bounded pieces; the
 * covered range is read again while it is copied, and a package that
 * changed meanwhile (grew, shrank or was rewritten) is refused
 * (RC_READ_FAILED), `output` then being left as it was.  An output that
 * names an input is refused (RC_OPEN_FAILED, OUTPUT_PATH).  The report (null costs nothing) gives the result, the
 * check that decided (MAGIC, VERSION, LENGTH_WORD, CRC32, PACKAGE_READ,
 * TRUST_FILE, SIGNATURE, DEVELOPER_CERTIFICATE, OUTPUT_PATH, PAYLOAD_WRITE,
 * LIBRARY), one
 * sentence, and the package's layout, type and places; `signature.size` is
 * the stored sign_len when LENGTH_WORD refuses a package that holds a
 * signature already; `keySha256` is the trust key's; `packageSize` is the
 * final package's on RC_OK. */
TESSEL_MUST_USE TESSEL_API int attachSignature(const AttachRequest& request, VerificationReport* report);

/* ------------------------------------------------------------ DigitalSign */

/* The engine object behind every exported function.  It has no state: every
 * call is independent.  Paths are plain file names; nothing is read from any
 * other place. */
class TESSEL_API DigitalSign {
public:
    /* Construction and destruction touch no process-wide state.  Having no
     * members, an engine object may be copied and passed by value. */
    DigitalSign();
    ~DigitalSign();

    /* --- whole-file helpers (in-memory engine) ------------------------------ */

    /* Stores the size of the file at `path` in `size` without opening it.
     * False when the file cannot be queried or is 4 GiB or larger. Logs nothing. */
    TESSEL_MUST_USE bool getFileSize(const std::string& path, uint32_t& size);

    /* Allocates (malloc) the buffer for a certificate-layout container of the
     * image and certificate: image size + certificate size + 4124 bytes.  On
     * RC_OK `*buf` is owned by the caller (free); on failure it is null.
     * RC_OPEN_FAILED (size unknown), RC_OUT_OF_BOUNDS (beyond 2 GiB),
     * RC_NO_MEMORY. */
    TESSEL_MUST_USE int signPrepare(const std::string& image, const std::string& cert, unsigned char** buf,
                                    uint32_t& bufSize, uint32_t& imageSize, uint32_t& certSize);
    /* The plain-layout buffer: image size + 4120 bytes.  As above. */
    TESSEL_MUST_USE int signPrepare(const std::string& image, unsigned char** buf, uint32_t& bufSize,
                                    uint32_t& imageSize);
    /* Allocates container size + 1 bytes for reading `package` whole. */
    TESSEL_MUST_USE int verifyPrepare(const std::string& package, unsigned char** buf, uint32_t& bufSize);
    /* Allocates 17 bytes and sets `readSize` to 16.  `package` is not used. */
    TESSEL_MUST_USE int getSignTypePrepare(const std::string& package, unsigned char** buf, uint32_t& bufSize,
                                           uint32_t& readSize);

    /* Reads the whole file at `path` into `pos`, at most `space` bytes; the
     * count goes to `readBytes`.  RC_OK only when the end of the file was met,
     * so a file of `space` bytes or more gives RC_READ_FAILED. */
    TESSEL_MUST_USE int readFileToBuf(unsigned char* pos, uint32_t space, const std::string& path,
                                      uint32_t& readBytes);
    /* Reads exactly `amount` bytes from the start of `path` into `pos`;
     * RC_READ_FAILED when `space` < `amount` or fewer bytes arrive. */
    TESSEL_MUST_USE int readDataToBuf(unsigned char* pos, uint32_t space, const std::string& path,
                                      uint32_t amount);
    /* Stores `value` little-endian at `pos`; RC_OUT_OF_BOUNDS (nothing written)
     * unless at least 5 bytes are available. */
    TESSEL_MUST_USE int writeUint32ToBuf(unsigned char* pos, uint32_t available, uint32_t value);
    /* Reads a little-endian word at `pos`; RC_OUT_OF_BOUNDS (value untouched)
     * unless at least 5 bytes are available. */
    TESSEL_MUST_USE int readUint32FromBuf(unsigned char* pos, uint32_t available, uint32_t& value);
    /* Writes `length` bytes at `pos` to `path` (created or truncated) and
     * flushes.  RC_OUT_OF_BOUNDS, without touching the file, when `length`
     * exceeds `available`.  A length of 0 leaves an empty file and gives RC_OK. */
    TESSEL_MUST_USE int writeBufToFile(unsigned char* pos, uint32_t length, uint32_t available,
                                       const std::string& path);

    /* --- in-memory signing ------------------------------------------------- */

    /* RSA PKCS #1 v1.5 signature over SHA-1 of `len` bytes at `data`, with the
     * PEM RSA private key at `keyPath`, into `sig` (SIGNATURE_MAX bytes).
     * Returns the signature length, or -1 on any failure (encrypted keys are
     * refused, never prompted for). */
    TESSEL_MUST_USE int signImg(unsigned char* data, int len, unsigned char* sig, const char* keyPath);
    /* Certificate layout: image, output, private key, certificate, type. */
    TESSEL_MUST_USE int sign(const std::string& image, const std::string& output, const std::string& key,
                             const std::string& cert, SignType type);
    /* Plain layout: image, output, private key, type. */
    TESSEL_MUST_USE int sign(const std::string& image, const std::string& output, const std::string& key,
                             SignType type);
    /* The same two layouts signed by `signer` (see Signer) instead of a key
     * file: for the same RSA key the containers are byte for byte those
     * signed from the key file. */
    TESSEL_MUST_USE int sign(const std::string& image, const std::string& output, const Signer& signer,
                             const std::string& cert, SignType type);
    TESSEL_MUST_USE int sign(const std::string& image, const std::string& output, const Signer& signer,
                             SignType type);

    /* --- in-memory verification --------------------------------------------- */

    /* 0 when `sig` (`sigLen` bytes) is a valid signature of `len` bytes at
     * `data` under the PEM RSA public key at `keyPath`; -1 otherwise. */
    TESSEL_MUST_USE int verifyImg(char* data, int len, char* sig, int sigLen, const char* keyPath);
    /* 1 when the signature is valid under the RSA key of the PEM certificate
     * at `certPath`; 0 otherwise (also for a key of another type).  The
     * certificate itself is not examined. */
    TESSEL_MUST_USE int verifyImgFromCert(char* data, int len, char* sig, int sigLen, const char* certPath);
    /* Plain layout: package, public key, image output. */
    TESSEL_MUST_USE int verify(const std::string& package, const std::string& publicKey,
                               const std::string& imageOut);
    /* Certificate layout: package, CA certificate, image output, certificate output. */
    TESSEL_MUST_USE int verify(const std::string& package, const std::string& caCert,
                               const std::string& imageOut, const std::string& certOut);
    /* verify under `policy` (see VerifyPolicy), plain layout: package, public
     * key, image output, policy. */
    TESSEL_MUST_USE int verifyWithPolicy(const std::string& package, const std::string& publicKey,
                                         const std::string& imageOut, const VerifyPolicy& policy);
    /* verify under `policy`, certificate layout: package, CA certificate,
     * image output, certificate output, policy. */
    TESSEL_MUST_USE int verifyWithPolicy(const std::string& package, const std::string& caCert,
                                         const std::string& imageOut, const std::string& certOut,
                                         const VerifyPolicy& policy);
    /* See the free function getSignType. */
    TESSEL_MUST_USE int getSignType(const std::string& package);

    /* --- streaming engine -------------------------------------------------- */

    /* `path` followed by a dot and the calling thread's identifier in decimal:
     * the name of the streaming engine's temporary file for that path. */
    std::string getBufferTmpFilePath(const std::string& path);
    /* Plain layout: image, output, private key, type. */
    TESSEL_MUST_USE int signFromBuffer(const std::string& image, const std::string& output,
                                       const std::string& key, SignType type);
    /* Certificate layout: image, output, private key, certificate, type. */
    TESSEL_MUST_USE int signFromBuffer(const std::string& image, const std::string& output,
                                       const std::string& key, const std::string& cert, SignType type);
    /* Both layouts signed by `signer` (see Signer) instead of a key file. */
    TESSEL_MUST_USE int signFromBuffer(const std::string& image, const std::string& output, const Signer& signer,
                                       SignType type);
    TESSEL_MUST_USE int signFromBuffer(const std::string& image, const std::string& output, const Signer& signer,
                                       const std::string& cert, SignType type);
    /* Plain layout: package, public key, image output. */
    TESSEL_MUST_USE int verifyFromBuffer(const std::string& package, const std::string& publicKey,
                                         const std::string& imageOut);
    /* Certificate layout: package, CA certificate, image output, certificate output. */
    TESSEL_MUST_USE int verifyFromBuffer(const std::string& package, const std::string& caCert,
                                         const std::string& imageOut, const std::string& certOut);
    /* verifyFromBuffer under `policy` (see VerifyPolicy), plain layout:
     * package, public key, image output, policy. */
    TESSEL_MUST_USE int verifyFromBufferWithPolicy(const std::string& package, const std::string& publicKey,
                                                   const std::string& imageOut, const VerifyPolicy& policy);
    /* verifyFromBuffer under `policy`, certificate layout: package, CA
     * certificate, image output, certificate output, policy. */
    TESSEL_MUST_USE int verifyFromBufferWithPolicy(const std::string& package, const std::string& caCert,
                                                   const std::string& imageOut, const std::string& certOut,
                                                   const VerifyPolicy& policy);
};

/* ----------------------------------------------------------------- Buffer */

/* The streaming engine's scratch store: an unlinked temporary file, created
 * exclusively with mode 0600 under the given path, and one heap chunk through
 * which every bulk transfer passes.  Offsets are absolute positions in the
 * temporary file, below 2^31.  Every operation other than isAvailable needs an
 * available object.  Not copyable; one thread at a time. */
class TESSEL_API Buffer {
public:
    /* Allocates a chunk of `bufSize` bytes (at least 16) and creates the file
     * at `path` (which must not exist), then removes its name.  Never fails:
     * a missing chunk or file shows through isAvailable. */
    Buffer(const std::string& path, uint32_t bufSize);
    /* Closes (and so releases) the temporary file and frees the chunk. */
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    /* True when the file and a chunk of at least 16 bytes both exist.  Logs
     * its line on every call; a smaller chunk shows there as none. */
    TESSEL_MUST_USE bool isAvailable();
    /* Positions the file at `offset`; false when that fails (which also
     * reports a buffered write that could not be stored). */
    bool seek(uint32_t offset);

    /* Copies the whole file at `path` in at `offset`; `copied` counts the bytes
     * written (left alone when the file cannot be opened).  RC_OK,
     * RC_OPEN_FAILED, RC_READ_FAILED, RC_WRITE_FAILED, or RC_OUT_OF_BOUNDS
     * when the copy would reach 2^31 bytes. */
    TESSEL_MUST_USE int readFileToBuf(uint32_t offset, const std::string& path, uint32_t& copied);
    /* Copies `length` bytes at `offset` out to `path` (created or truncated),
     * flushes and closes it.  RC_OK, RC_OPEN_FAILED, RC_WRITE_FAILED, or
     * RC_READ_FAILED when the range runs past the end (the bytes that exist
     * are written).  A length of 0 leaves an empty file and gives RC_OK. */
    TESSEL_MUST_USE int writeBufToFile(uint32_t offset, uint32_t length, const std::string& path);
    /* Stores `value` little-endian at `offset`: RC_OK or RC_WRITE_FAILED. */
    TESSEL_MUST_USE int writeUint32ToBuf(uint32_t offset, uint32_t value);
    /* Reads the little-endian word at `offset` into `value`: RC_OK, or
     * RC_READ_FAILED (value untouched) when fewer than 4 bytes are there. */
    TESSEL_MUST_USE int readUint32FromBuf(uint32_t offset, uint32_t& value);
    /* Reads the 16-byte header at `offset` into `header`: RC_OK, or
     * RC_READ_FAILED (header untouched) when fewer than 16 bytes are there. */
    TESSEL_MUST_USE int readPackageHeaderFromBuf(uint32_t offset, PackageHeader& header);
    /* Stores `header` as four little-endian words at `offset`: RC_OK or
     * RC_WRITE_FAILED. */
    TESSEL_MUST_USE int writePackageHeaderToBuf(uint32_t offset, const PackageHeader& header);
    /* CRC-32 of `length` bytes at `offset`, or of the bytes that exist when the
     * file ends first. */
    TESSEL_MUST_USE uint32_t crc32Buf(uint32_t offset, uint32_t length);
    /* Copies `length` bytes at `offset` to `dest`, which must hold them and is
     * the caller's: RC_OK, or RC_READ_FAILED when the range runs past the end. */
    TESSEL_MUST_USE int readStreamFromBuf(unsigned char* dest, uint32_t offset, uint32_t length);
    /* Writes `length` bytes from `src` (the caller's) at `offset`: RC_OK or
     * RC_WRITE_FAILED; a length of 0 is RC_WRITE_FAILED. */
    TESSEL_MUST_USE int wirteStreamToBuf(const unsigned char* src, uint32_t offset, uint32_t length);

    /* The signature primitives over `length` bytes of the file at `offset`,
     * read through the chunk (a length of 0 or less digests nothing).
     * signImg writes into the caller's `sig` (SIGNATURE_MAX bytes) and returns
     * the signature length, or -1. */
    TESSEL_MUST_USE int signImg(uint32_t offset, int length, unsigned char* sig, const char* keyPath);
    /* 0 when `sig` (`sigLen` bytes) verifies under the PEM RSA public key at
     * `keyPath`; -1 otherwise. */
    TESSEL_MUST_USE int verifyImg(uint32_t offset, int length, const unsigned char* sig, int sigLen,
                                  const char* keyPath);
    /* 1 when `sig` verifies under the RSA key of the PEM certificate at
     * `certPath`; 0 otherwise (also for a key of another type).  The
     * certificate itself is not examined. */
    TESSEL_MUST_USE int verifyImgFromCert(uint32_t offset, int length, const unsigned char* sig, int sigLen,
                                          const char* certPath);

private:
    /* The library's own steps over the file and chunk; nothing outside it. */
    friend struct BufferAccess;

    unsigned char* buf_;
    uint32_t bufSize_;
    FILE* tmpFile_;
    std::string tmpPath_;
};

/* Why the developer certificate `cert` would not pass the default chain check
 * against `caCert` (the first certificate of the CA file `caPath`), for a
 * signer that checks before it signs: in `problem`, one sentence without a
 * full stop that names `cert` as `label` ("the developer certificate
 * dev.pem"): the validity of either certificate now, the issuer's name, a key
 * that is not RSA, then the chain check of VerifyDCChain; empty when it
 * passes.  Both certificates are the caller's, read during the call only.
 * RC_OK, RC_OPEN_FAILED for a null certificate (logged as "tessel,
 * developerCertificateProblem, null argument."), or RC_NO_MEMORY. */
TESSEL_MUST_USE TESSEL_API int developerCertificateProblem(X509* cert, const std::string& label, X509* caCert,
                                                           const std::string& caPath, std::string& problem);

/* ---------------------------------------------------------- VerifyDCChain */

/* Checks that a developer certificate chains to trusted CA certificates.  The
 * certificates given to init are the only trust anchors: no system location,
 * no revocation list.  Construct, init once, verify any number of times.  Not
 * copyable; one thread at a time. */
class TESSEL_API VerifyDCChain {
public:
    /* An empty verifier: no trusted list until init. */
    VerifyDCChain();
    /* Releases the trusted certificates. */
    ~VerifyDCChain();
    VerifyDCChain(const VerifyDCChain&) = delete;
    VerifyDCChain& operator=(const VerifyDCChain&) = delete;

    /* The first PEM certificate in `path`, owned by the caller (X509_free), or
     * null when the file cannot be opened or holds none. */
    TESSEL_MUST_USE X509* loadCertfile(const std::string& path);
    /* Loads the first certificate of each file as a trust anchor; files that
     * hold none are logged and skipped.  A second call replaces the list. */
    void init(const std::vector<std::string>& certPaths);
    /* True when the first certificate in `certPath` chains to the trusted list
     * within its validity period. */
    TESSEL_MUST_USE bool verify(const std::string& certPath);
    /* The same for a certificate in hand: true when `cert` (the caller's,
     * read during the call only) chains to the trusted list within its
     * validity period.  A null `cert` is logged as a certificate that could
     * not be loaded, and false. */
    TESSEL_MUST_USE bool verifyCertificate(X509* cert);

private:
    stack_st_X509* stack_;
};

#endif /* TESSEL_H */
