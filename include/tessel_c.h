/*
 * tessel for C callers: verification in both layouts and all three engines,
 * with or without a policy, and with a report of what it found when asked; the
 * stored signature type; the CRC-32; inspection of a package; and
 * signUsbDeployC, the streaming plain-layout signer.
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
 * verifyWithPolicy), the streaming one (DigitalSign::verifyFromBuffer and
 * verifyFromBufferWithPolicy), or the direct one (EngineKind::DIRECT of
 * tessel.h: one pass, no temporary file, outputs only on RC_OK). */
enum {
    TESSEL_ENGINE_MEMORY = 0,
    TESSEL_ENGINE_STREAM = 1,
    TESSEL_ENGINE_DIRECT = 2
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
 * with `engine`, under `policy` when it is not null.  A null or empty
 * `image_out` (and `cert_out` below) writes that payload nowhere, in every
 * engine.  A null package or trust path, a path in the policy that is null,
 * an engine or time check outside the values above is logged and refused
 * with RC_OPEN_FAILED before anything is read. */
TESSEL_C_API int tessel_verify_plain(const char* package, const char* public_key, const char* image_out,
                                     int engine, const tessel_verify_policy* policy);

/* The same for the certificate layout: the CA certificate file `ca_cert`,
 * the image to `image_out`, the embedded certificate to `cert_out`. */
TESSEL_C_API int tessel_verify_certificate(const char* package, const char* ca_cert, const char* image_out,
                                           const char* cert_out, int engine,
                                           const tessel_verify_policy* policy);

/* ------------------------------------------------- request and report */

/* PackageLayout of tessel.h: the layout a caller verifies a package as. */
enum {
    TESSEL_LAYOUT_PLAIN = 0,      /* trusted by a PEM public key file */
    TESSEL_LAYOUT_CERTIFICATE = 1 /* trusted by a CA certificate file */
};

/* VerificationRequest of tessel.h: one verification as one record.  The
 * caller owns the record and its strings; they are read during the call
 * only. */
typedef struct tessel_verification_request {
    const char* package;
    int layout;        /* TESSEL_LAYOUT_* */
    const char* trust; /* the public key file (plain) or CA certificate file */
    const char* image_out;              /* null or "": nowhere */
    const char* cert_out;               /* the certificate layout only; null or "": nowhere */
    const tessel_verify_policy* policy; /* null: no policy */
    int engine;                         /* TESSEL_ENGINE_* */
    /* Null, or told how far the package has been read: `done` of `total`
     * bytes, with `progress_context` as given.  Called on the calling
     * thread, at most once per MiB read and once at the end (then `done` is
     * all that was read), by every engine. */
    void (*progress)(uint64_t done, uint64_t total, void* context);
    void* progress_context;
} tessel_verification_request;

/* DecidedBy of tessel.h: the check that decided the outcome. */
enum {
    TESSEL_DECIDED_BY_SIGNATURE = 0, /* the signature check: the one that accepts */
    TESSEL_DECIDED_BY_OUTPUT_PATH = 1,
    TESSEL_DECIDED_BY_PACKAGE_READ = 2,
    TESSEL_DECIDED_BY_MAGIC = 3,
    TESSEL_DECIDED_BY_VERSION = 4,
    TESSEL_DECIDED_BY_CRC32 = 5,
    TESSEL_DECIDED_BY_LENGTH_WORD = 6,
    TESSEL_DECIDED_BY_PAYLOAD_WRITE = 7,
    TESSEL_DECIDED_BY_TRUST_FILE = 8,
    TESSEL_DECIDED_BY_DEVELOPER_CERTIFICATE = 9,
    TESSEL_DECIDED_BY_CHAIN = 10,
    TESSEL_DECIDED_BY_POLICY_RULE = 11,
    TESSEL_DECIDED_BY_KEY_STRENGTH = 12,
    TESSEL_DECIDED_BY_LIBRARY = 13
};

/* PolicyRule of tessel.h: the rule of the policy that refused. */
enum {
    TESSEL_POLICY_RULE_NONE = 0,
    TESSEL_POLICY_RULE_ANCHORS = 1,
    TESSEL_POLICY_RULE_INTERMEDIATES = 2,
    TESSEL_POLICY_RULE_CHAIN_FROM_PACKAGE = 3,
    TESSEL_POLICY_RULE_CRLS = 4,
    TESSEL_POLICY_RULE_CODE_SIGNING = 5,
    TESSEL_POLICY_RULE_MIN_RSA_BITS = 6,
    TESSEL_POLICY_RULE_TIME = 7,
    TESSEL_POLICY_RULE_DIGEST = 8,
    TESSEL_POLICY_RULE_ISSUER_KEY = 9
};

/* CertificateSource of tessel.h: where a certificate of the chain came from. */
enum {
    TESSEL_SOURCE_PACKAGE = 0,
    TESSEL_SOURCE_ANCHOR_FILE = 1,
    TESSEL_SOURCE_INTERMEDIATE_FILE = 2
};

/* PayloadPlace of tessel.h: `offset` and `size` hold only when `known`. */
typedef struct tessel_payload_place {
    int known;
    uint32_t offset;
    uint32_t size;
} tessel_payload_place;

/* CertificateFacts of tessel.h.  Times are UTC "YYYY-MM-DDTHH:MM:SSZ",
 * digests lower-case hex, the serial upper-case hex. */
typedef struct tessel_chain_certificate {
    int depth; /* 0 is the developer (or the verifying CA) certificate */
    const char* subject;
    const char* issuer;
    const char* serial;
    const char* not_before;
    const char* not_after;
    const char* key_type;
    int key_bits;
    const char* sha256;     /* of the DER certificate */
    const char* key_sha256; /* of its DER SubjectPublicKeyInfo */
    uint32_t source;        /* TESSEL_SOURCE_* */
    const char* file;       /* "" for TESSEL_SOURCE_PACKAGE */
} tessel_chain_certificate;

/* VerificationReport of tessel.h, field for field.  Every string is
 * NUL-terminated text owned by the report (an empty string where the C++
 * report's is empty; the certificates' names come from the package: escape
 * them before showing them); `chain` holds `chain_count` records from depth
 * 0.  All of it stays valid until tessel_verification_report_free. */
typedef struct tessel_verification_report {
    int result;          /* the result code, which tessel_verify returns */
    uint32_t decided_by; /* TESSEL_DECIDED_BY_* */
    const char* sentence;
    uint32_t layout;  /* TESSEL_LAYOUT_* */
    int header_read;  /* the four fields below are set */
    uint32_t package_size;
    uint32_t version;
    uint32_t sign_type;
    tessel_payload_place certificate; /* the certificate layout only */
    tessel_payload_place image;
    tessel_payload_place signature;
    const char* key_sha256; /* of the key that verified (or was tried); "" when none was reached */
    const tessel_chain_certificate* chain;
    size_t chain_count;
    void* owner; /* the library's: what the strings and the chain live in */
    uint32_t rule; /* TESSEL_POLICY_RULE_* */
} tessel_verification_report;

/* verifyPackage(request, report) of tessel.h: verifies as `request` says and
 * returns the result, with the verification's log lines and files of
 * tessel_verify_plain or tessel_verify_certificate for the same arguments.  When `report` is not
 * null, `*report` is set to the report of the verification, for every
 * outcome of it, which the caller releases with
 * tessel_verification_report_free; a null `report` asks for none and costs
 * nothing.  A null or empty `image_out` or `cert_out` writes that payload
 * nowhere.  A null request, an unknown layout, a null package or trust
 * path, an engine or a policy refused as by
 * tessel_verify_plain is logged and refused with RC_OPEN_FAILED before
 * anything is read, and `*report` is then null; so it is when memory ran
 * out (RC_NO_MEMORY) before the report was whole. */
TESSEL_C_API int tessel_verify(const tessel_verification_request* request, tessel_verification_report** report);

/* Releases a report and everything it holds; null is ignored. */
TESSEL_C_API void tessel_verification_report_free(tessel_verification_report* report);

/* ------------------------------------------------------ header and CRC-32 */

/* getSignType: the signature type stored in the header of `package` (0, 1 or
 * 2), or SIGN_TYPE_INVALID (100) for any other value, for a file that cannot
 * be read or is shorter than 16 bytes, and for a null path. */
TESSEL_C_API int tessel_get_sign_type(const char* package);

/* crc32Buf: the CRC-32 (as zlib computes it) of `length` bytes at `data`; 0
 * for no bytes, and for null data (logged when `length` is not 0). */
TESSEL_C_API unsigned int tessel_crc32_buf(const void* data, unsigned int length);

/* ------------------------------------------------- result names and log */

/* resultName and resultDescription of tessel.h: "RC_SIGNATURE_INVALID" and
 * "the signature does not match the image" for RC_SIGNATURE_INVALID; static
 * text, never null, also for a value that is no result code. */
TESSEL_C_API const char* tessel_result_name(int rc);
TESSEL_C_API const char* tessel_result_description(int rc);

/* setLogHook of tessel.h: every later log line of the process goes to `hook`
 * (escaped, NUL-terminated, without the line end, valid during the call
 * only) with `context`, and to the system log as well when
 * `system_log_too` is not 0; a null `hook` restores the system log alone. */
typedef void (*tessel_log_hook)(void* context, const char* line);
TESSEL_C_API void tessel_set_log_hook(tessel_log_hook hook, void* context, int system_log_too);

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
