/* A C program that uses tessel through the installed tessel_c.h, the way a C
 * program on the device would: signs an image, inspects the package,
 * verifies it with both engines and prints the report's sentence, then
 * verifies a copy whose image was changed (its CRC-32 made good again),
 * which must be refused, and prints why, the library's lines of that
 * refusal reaching the program through its log hook.  The script that runs
 * this checks the package with openssl.
 * Usage: c-consumer PRIVATE_KEY PUBLIC_KEY IMAGE OUTPUT */
#include <tessel_c.h>

#include <stdio.h>
#include <string.h>

static long readAll(const char* path, unsigned char* into, long capacity) {
    FILE* f = fopen(path, "rb");
    long n;
    if (f == NULL) return -1;
    n = (long)fread(into, 1, (size_t)capacity, f);
    fclose(f);
    return n;
}

static int writeAll(const char* path, const unsigned char* bytes, long size) {
    FILE* f = fopen(path, "wb");
    int ok;
    if (f == NULL) return 0;
    ok = fwrite(bytes, 1, (size_t)size, f) == (size_t)size;
    return fclose(f) == 0 && ok;
}

/* Prints what the inspection says of the package; 0 when it is not the plain
 * layout of an image of `imageSize` bytes. */
static int inspect(const char* package, long imageSize) {
    tessel_inspection* info = NULL;
    int rc = tessel_inspect(package, &info), good;
    if (rc != RC_OK) {
        fprintf(stderr, "c-consumer: tessel_inspect gave %d\n", rc);
        return 0;
    }
    printf("c-consumer: inspect: %lu bytes, type %lu, plain layout %s, image %lu bytes at %lu, crc %s\n",
           (unsigned long)info->file_size, (unsigned long)info->sign_type,
           info->plain.fit == TESSEL_FIT_EXACT ? "fits" : info->plain.sentence, (unsigned long)info->plain.image_size,
           (unsigned long)info->plain.image_offset, info->crc_matches ? "matches" : "does not match");
    good = info->plain.fit == TESSEL_FIT_EXACT && info->crc_matches && info->plain.image_size == (uint32_t)imageSize &&
           info->sign_type == SIGN_TYPE_2 && tessel_get_sign_type(package) == SIGN_TYPE_2;
    tessel_inspection_free(info);
    return good;
}

/* Verifies with both engines, through the report and through
 * tessel_verify_plain, and prints what the report says; 0 when either result
 * is not `expected` or the report does not say what the signature check
 * found of an image of `imageSize` bytes. */
static int verify(const char* what, const char* package, const char* publicKey, const char* out, int expected,
                  long imageSize) {
    tessel_verification_request request = {0};
    tessel_verification_report* report = NULL;
    int ok = 1, rc, engine;
    request.package = package;
    request.layout = TESSEL_LAYOUT_PLAIN;
    request.trust = publicKey;
    request.image_out = out;
    for (engine = TESSEL_ENGINE_MEMORY; engine <= TESSEL_ENGINE_STREAM; ++engine) {
        request.engine = engine;
        rc = tessel_verify(&request, &report);
        if (report == NULL) {
            fprintf(stderr, "c-consumer: tessel_verify gave %d and no report\n", rc);
            return 0;
        }
        printf("c-consumer: %s package, %s engine: result %d: %s\n", what,
               engine == TESSEL_ENGINE_MEMORY ? "in-memory" : "streaming", rc, report->sentence);
        printf("c-consumer: image %lu bytes at %lu, key %s\n", (unsigned long)report->image.size,
               (unsigned long)report->image.offset, report->key_sha256);
        if (rc != expected || report->result != rc || report->decided_by != TESSEL_DECIDED_BY_SIGNATURE ||
            report->layout != TESSEL_LAYOUT_PLAIN || !report->header_read || report->sign_type != SIGN_TYPE_2 ||
            !report->image.known || report->image.size != (uint32_t)imageSize || report->chain_count != 0 ||
            report->sentence[0] == '\0')
            ok = 0;
        tessel_verification_report_free(report);
        if (tessel_verify_plain(package, publicKey, out, engine, NULL) != expected) ok = 0;
    }
    return ok;
}

/* The library's lines, handed to the program instead of the system log. */
static int hookedLines = 0;
static void countLine(void* context, const char* line) {
    (void)context;
    if (strncmp(line, "tessel, ", 8) == 0 && strchr(line, '\n') == NULL) ++hookedLines;
}

int main(int argc, char** argv) {
    static unsigned char bytes[1 << 16];
    char tampered[4096], out[4096];
    long size, imageSize;
    uint32_t crc;
    if (argc != 5) {
        fprintf(stderr, "usage: c-consumer PRIVATE_KEY PUBLIC_KEY IMAGE OUTPUT\n");
        return 1;
    }
    signUsbDeployC(argv[3], argv[1], SIGN_TYPE_2, argv[4]);
    /* The function reports nothing: the output file is the outcome. */
    size = readAll(argv[4], bytes, (long)sizeof bytes);
    imageSize = readAll(argv[3], bytes + sizeof bytes / 2, (long)sizeof bytes / 2);
    if (size <= 0 || imageSize <= 0 || size >= (long)sizeof bytes / 2) {
        fprintf(stderr, "c-consumer: signUsbDeployC wrote no package\n");
        return 1;
    }
    printf("c-consumer: signed %s\n", argv[4]);
    if (!inspect(argv[4], imageSize)) return 1;

    sprintf(out, "%.4000s.out", argv[4]);
    if (!verify("genuine", argv[4], argv[2], out, RC_OK, imageSize)) return 1;

    /* The first image byte changed and the CRC-32 of byte 8 to the end made
     * good again: only the signature shows the change. */
    bytes[20] ^= 0x01;
    crc = tessel_crc32_buf(bytes + 8, (unsigned int)(size - 8));
    bytes[4] = (unsigned char)crc, bytes[5] = (unsigned char)(crc >> 8);
    bytes[6] = (unsigned char)(crc >> 16), bytes[7] = (unsigned char)(crc >> 24);
    sprintf(tampered, "%.4000s.tampered", argv[4]);
    if (!writeAll(tampered, bytes, size)) return 1;
    tessel_set_log_hook(countLine, NULL, 0);
    if (!verify("tampered", tampered, argv[2], out, RC_SIGNATURE_INVALID, imageSize)) return 1;
    tessel_set_log_hook(NULL, NULL, 0);
    if (hookedLines == 0 || strcmp(tessel_result_name(RC_SIGNATURE_INVALID), "RC_SIGNATURE_INVALID") != 0) {
        fprintf(stderr, "c-consumer: the log hook saw %d lines; RC_SIGNATURE_INVALID is called %s\n", hookedLines,
                tessel_result_name(RC_SIGNATURE_INVALID));
        return 1;
    }
    printf("c-consumer: the log hook saw %d lines of the refusals\n", hookedLines);
    return 0;
}
