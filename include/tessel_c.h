/*
 * tessel for C callers: verification in both layouts and both engines, with
 * or without a policy; the stored signature type; the CRC-32; inspection of a
 * package; and signUsbDeployC, the streaming plain-layout signer.
 *
 * Every function here is safe to call from C99 and catches everything: no
 * C++ exception crosses into C.  A null argument where a path is needed is
 * logged ("tessel, FUNCTION, null argument.") and nothing is touched.  The
 * results and log lines of verification are those of the C++ entry points
 * named beside each function (see tessel.h for their meaning); RC_* below
 * are the same values.
 *
 * A C++ translation unit gets SignType, the RC_* codes and signUsbDeployC
 * from tessel.h itself, so that both headers can be included together and
 * the declarations cannot drift apart there.  In C, SignType is the 32-bit
 * word that the C++ enumeration is based on, passed the same way.
 */
#ifndef TESSEL_C_H
#define TESSEL_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <tessel.h>
#define TESSEL_C_API TESSEL_API
extern "C" {
#else
#define TESSEL_C_API

typedef uint32_t SignType;

/* The signature types with a meaning; any other 32-bit value is stored
 * unchanged. */
enum {
    SIGN_TYPE_DEV = 0,
    SIGN_TYPE_1 = 1,
    SIGN_TYPE_2 = 2,
    SIGN_TYPE_INVALID = 100 /* tessel_get_sign_type's answer for anything else */
};

/* Results, as in tessel.h. */
enum {
    RC_OK = 0,
    RC_OPEN_FAILED = 2,
    RC_READ_FAILED = 3,
    RC_WRITE_FAILED = 4,
    RC_NO_MEMORY = 5,
    RC_BAD_MAGIC = 6,
    RC_VERSION_TOO_NEW = 7,
    RC_OUT_OF_BOUNDS = 8,
    RC_BAD_CHECKSUM = 9,
    RC_SIGN_FAILED = 10,
    RC_DEV_CERT_INVALID = 11,
    RC_SIGNATURE_INVALID = 12
};

/* Signs `image` with the PEM RSA private key at `key` into a plain-layout
 * package at `output`, holding one 128 KiB chunk in memory whatever the image
 * size.  The result is dropped: the outcome shows only in the system log and
 * the output file.  A null argument is logged and nothing is touched. */
void signUsbDeployC(const char* image, const char* key, SignType type, const char* output);

#endif /* __cplusplus */

/* ------------------------------------------------------------ verification */

/* Which engine verifies (the `engine` argument, an int so that any value a C
 * caller passes is well defined): the in-memory one (DigitalSign::verify and
 * verifyWithPolicy) or the streaming one (DigitalSign::verifyFromBuffer and
 * verifyFromBufferWithPolicy). */
enum {
    TESSEL_ENGINE_MEMORY = 0,
    TESSEL_ENGINE_STREAM = 1
};

/* PolicyTime of tessel.h. */
enum {
    TESSEL_POLICY_TIME_CLOCK = 0,
    TESSEL_POLICY_TIME_FIXED = 1,
    TESSEL_POLICY_TIME_FLOOR = 2,
    TESSEL_POLICY_TIME_NONE = 3
};

/* VerifyPolicy of tessel.h, field for field (see there for what each one
 * demands): each list of paths is an array of `..._count` strings, which may
 * be null when the count is 0.  An all-zero record demands nothing more than
 * a call without a policy.  The caller owns the record and its strings; they
 * are read during the call only. */
typedef struct tessel_verify_policy {
    const char* const* anchors;
    size_t anchor_count;
    const char* const* intermediates;
    size_t intermediate_count;
    int chain_from_package;
    const char* const* crls;
    size_t crl_count;
    int code_signing;
    uint32_t min_rsa_bits;
    uint32_t time_check; /* TESSEL_POLICY_TIME_* */
    int64_t time;        /* seconds since the epoch, UTC */
} tessel_verify_policy;

/* Verifies the plain-layout package at `package` with the PEM public key file
 * `public_key`, writing the image to `image_out` (trustworthy only on RC_OK),
 * with `engine`, under `policy` when it is not null.  A null path, a path in
 * the policy that is null, an engine or time check outside the values above
 * is logged and refused with RC_OPEN_FAILED before anything is read. */
TESSEL_C_API int tessel_verify_plain(const char* package, const char* public_key, const char* image_out,
                                     int engine, const tessel_verify_policy* policy);

/* The same for the certificate layout: the CA certificate file `ca_cert`,
 * the image to `image_out`, the embedded certificate to `cert_out`. */
TESSEL_C_API int tessel_verify_certificate(const char* package, const char* ca_cert, const char* image_out,
                                           const char* cert_out, int engine,
                                           const tessel_verify_policy* policy);

/* ------------------------------------------------------ header and CRC-32 */

/* getSignType: the signature type stored in the header of `package` (0, 1 or
 * 2), or SIGN_TYPE_INVALID (100) for any other value, for a file that cannot
 * be read or is shorter than 16 bytes, and for a null path. */
TESSEL_C_API int tessel_get_sign_type(const char* package);

/* crc32Buf: the CRC-32 (as zlib computes it) of `length` bytes at `data`; 0
 * for no bytes, and for null data (logged when `length` is not 0). */
TESSEL_C_API unsigned int tessel_crc32_buf(const void* data, unsigned int length);

/* -------------------------------------------------------------- inspection */

/* What inspectPackage (tessel.h) found, in C form.  Every string is
 * NUL-terminated text owned by the inspection (the certificates' text comes
 * from the package: escape it before showing it); every array holds
 * `..._count` elements.  All of it stays valid until tessel_inspection_free. */

/* LayoutFit of tessel.h. */
enum {
    TESSEL_FIT_EXACT = 0,
    TESSEL_FIT_TRAILING = 1,
    TESSEL_FIT_BROKEN = 2
};

/* LayoutProblem of tessel.h. */
enum {
    TESSEL_PROBLEM_NONE = 0,
    TESSEL_PROBLEM_HEADER_CUT = 1,
    TESSEL_PROBLEM_WORD_CUT = 2,
    TESSEL_PROBLEM_PAYLOAD_PAST_END = 3,
    TESSEL_PROBLEM_NO_SIGNATURE = 4,
    TESSEL_PROBLEM_SIGNATURE_TOO_LONG = 5
};

typedef struct tessel_field {
    uint64_t offset;
    uint64_t size;
    const char* name;
    int has_value;
    uint32_t value;
} tessel_field;

typedef struct tessel_layout {
    int with_certificate;
    uint32_t fit;     /* TESSEL_FIT_* */
    uint32_t problem; /* TESSEL_PROBLEM_* */
    const char* sentence;
    const char* word;
    uint32_t word_value;
    uint64_t bytes_after_word;
    int cut_short;
    uint64_t cut_at;
    uint64_t needed_size;
    uint64_t trailing_bytes;
    const tessel_field* fields;
    size_t field_count;
    int has_certificate_size, has_image_size, has_signature_size;
    uint32_t certificate_size, image_size, signature_size;
    int has_certificate_offset, has_image_offset, has_signature_offset;
    uint64_t certificate_offset, image_offset, signature_offset;
} tessel_layout;

typedef struct tessel_certificate {
    const char* encoding;
    const char* subject;
    const char* issuer;
    const char* serial;
    const char* not_before;
    const char* not_after;
    int valid_now_known;
    int valid_now;
    const char* key_type;
    int key_bits;
    const char* key_sha256;
    const char* sha256;
    const unsigned char* der;
    size_t der_length;
} tessel_certificate;

typedef struct tessel_inspection {
    uint64_t file_size;
    int within_size_limit;
    unsigned char magic_bytes[4];
    size_t magic_length;
    int has_magic, has_crc, has_version, has_sign_type;
    uint32_t magic, crc, version, sign_type;
    int crc_computed;
    uint32_t computed_crc;
    int crc_matches;
    tessel_layout plain;
    tessel_layout certificate;
    const tessel_certificate* certificates;
    size_t certificate_count;
    void* owner; /* the library's: what the strings and arrays live in */
} tessel_inspection;

/* inspectPackage: inspects the package file at `package` and, on RC_OK, sets
 * `*out` to the result, which the caller releases with
 * tessel_inspection_free.  On any other result `*out` is null; the results
 * are inspectPackage's, and RC_OPEN_FAILED for a null argument. */
TESSEL_C_API int tessel_inspect(const char* package, tessel_inspection** out);

/* Releases an inspection and everything it holds; null is ignored. */
TESSEL_C_API void tessel_inspection_free(tessel_inspection* inspection);

#ifdef __cplusplus
}
#endif

#endif /* TESSEL_C_H */
