// tessel keygen: a new RSA signing key pair, NAME.key and NAME.pub.
#include "command_line.h"
#include "commands.h"
#include "files.h"
#include "keys.h"
#include "outcome.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tool {

const char* const kKeygenSynopsis = "tessel keygen [--bits N] -o NAME\n";

const char* const kKeygenDescription =
    "Makes an RSA key pair for signing: the private key NAME.key (PEM, not\n"
    "encrypted, mode 0600) and its public key NAME.pub (PEM), which verify -p\n"
    "takes.  Neither file may exist already.\n";

const std::vector<OptionDefinition> kKeygenOptions = {
    {0, "bits", "N", "the key size, 2048 to 16384 bits; default 3072"},
    {'o', "output", "NAME", "the name of both files, without .key or .pub"},
};

namespace {

constexpr unsigned kDefaultBits = 3072;

unsigned parseBits(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--bits '" + text + "' is not a number of bits");
    const unsigned bits = static_cast<unsigned>(std::stoul(text));
    if (bits < 2048 || bits > 16384) throw UsageError("--bits " + text + " is outside 2048 to 16384");
    return bits;
}

void refuseExisting(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) throw ToolError(path + " exists already; nothing was written");
}

PkeyPtr generateRsaKey(unsigned bits) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
        ERR_clear_error();
        throw ToolError("the RSA key could not be generated");
    }
    return PkeyPtr(key);
}

std::string privateKeyPem(const EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw ToolError("the private key could not be encoded");
    char* text = nullptr;
    long len = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(len));
}

}  // namespace

int runKeygen(const ParsedOptions& opts) {
    if (!opts.operands().empty()) throw UsageError("keygen takes no operand; name the files with -o NAME");
    if (!opts.has("output")) throw UsageError("no output given (-o NAME)");
    const std::string name = opts.value("output");
    requireFileName("NAME", name);
    const unsigned bits = opts.has("bits") ? parseBits(opts.value("bits")) : kDefaultBits;
    const std::string keyPath = name + ".key", pubPath = name + ".pub";
    refuseExisting(keyPath);
    refuseExisting(pubPath);
    const OutputPlace keyPlace = locateParent(keyPath, "NAME"), pubPlace = locateParent(pubPath, "NAME");
    PkeyPtr key = generateRsaKey(bits);
    writeNewFile(keyPlace.directory.get(), keyPlace.name, keyPath, privateKeyPem(key.get()), 0600);
    try {
        writeNewFile(pubPlace.directory.get(), pubPlace.name, pubPath, publicKeyPem(key.get()), 0644);
    } catch (const ToolError&) {
        ::unlinkat(keyPlace.directory.get(), keyPlace.name.c_str(), 0);  // a pair or nothing
        throw;
    }
    printResult("keygen: wrote " + keyPath + " (RSA, " + std::to_string(bits) + " bits, mode 0600) and " + pubPath +
                "; key sha256 " + keyFingerprint(key.get()));
    return EXIT_OK;
}

}  // namespace tool
