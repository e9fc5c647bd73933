/*
 * Computes SHA-256 over memory or over an open file piece by piece, and renders it as hex. The
 * path overload opens the file and hands it to the InputFile overload, which the unchanged-file
 * check also uses. File functions report failure as an empty optional, while the in-memory one
 * returns an empty string.
 */
#include "digest.h"

#include "input_files.h"
#include "ossl.h"

namespace tool {

std::string hexOf(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: 0xa7 becomes "a7".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

std::string sha256Of(const unsigned char* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr) != 1) return "";
    return hexOf(md, len);
}

std::optional<std::string> sha256OfFile(const std::string& path) {
    std::optional<InputFile> file = InputFile::tryOpen(path);
    if (!file) return std::nullopt;
    return sha256OfFile(*file);
}

std::optional<std::string> sha256OfFile(InputFile& file) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    const bool hashed = file.readPieces([&](const unsigned char* data, size_t size) {
        return EVP_DigestUpdate(ctx.get(), data, size) == 1;
    });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed pass gives nothing, not the hash of a part.
    if (!hashed || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    return hexOf(md, len);
}

std::optional<std::string> sha256OfUnchangedFile(InputFile& file) {
    std::optional<std::string> sha256 = sha256OfFile(file);
    // Asked after hashing, so that a change made during the read counts too.
    return file.unchangedSinceOpened() ? sha256 : std::nullopt;
}

}  // namespace tool
