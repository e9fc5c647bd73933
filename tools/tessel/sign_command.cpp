// tessel sign: an image (and a developer certificate) into a package.
#include "command_line.h"
#include "commands.h"
#include "files.h"
#include "outcome.h"
#include "package_map.h"

#include <tessel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tool {

const char* const kSignHelp =
    "Usage: tessel sign -k KEY [-c DEVCERT] [-t TYPE] [--stream] -o OUTPUT IMAGE\n"
    "\n"
    "Signs IMAGE with the PEM RSA private key KEY into the package OUTPUT.\n"
    "With -c the package has the certificate layout and embeds DEVCERT;\n"
    "without it, the plain layout.  OUTPUT appears only when signing succeeded.\n"
    "\n"
    "Options:\n"
    "  -k, --key KEY        PEM RSA private key (not encrypted)\n"
    "  -c, --cert DEVCERT   developer certificate (PEM) to embed: certificate layout\n"
    "  -t, --type TYPE      signature type: dev (0), 1, 2, or any number below 2^32\n"
    "                       (stored unchanged); default 1, or dev with -c\n"
    "      --stream         use the streaming engine (constant memory; it stages\n"
    "                       the package in OUTPUT's directory)\n"
    "  -o, --output OUTPUT  the package to write\n"
    "  -v, --verbose        copy the library's log lines to standard error\n"
    "  -h, --help           show this help\n";

namespace {

const std::vector<OptionSpec> kOptions = {
    {'k', "key", true},       {'c', "cert", true},    {'t', "type", true}, {0, "stream", false},
    {'o', "output", true},    {'v', "verbose", false}, {'h', "help", false},
};

uint32_t parseType(const std::string& text) {
    if (text == "dev") return SIGN_TYPE_DEV;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
        throw UsageError("type '" + text + "' is not dev, 1, 2 or a number");
    errno = 0;
    unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || value > 0xffffffffULL) throw UsageError("type '" + text + "' does not fit in 32 bits");
    return static_cast<uint32_t>(value);
}

void refuseOverwriting(const std::string& output, const std::string& input, const char* what) {
    if (output == input || sameFile(output, input))
        throw UsageError(std::string("the output would overwrite the ") + what);
}

}  // namespace

int runSign(const std::vector<std::string>& args) {
    ParsedOptions opts = parseOptions(kOptions, args);
    if (opts.has("help")) {
        std::fputs(kSignHelp, stdout);
        return EXIT_OK;
    }
    if (opts.has("verbose")) copyLibraryLogToStderr();
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no IMAGE given" : "more than one IMAGE given");
    if (!opts.has("key")) throw UsageError("no private key given (-k KEY)");
    if (!opts.has("output")) throw UsageError("no output given (-o OUTPUT)");
    const std::string image = opts.operands()[0];
    const std::string key = opts.value("key");
    const std::string output = opts.value("output");
    const bool withCert = opts.has("cert");
    const std::string cert = opts.value("cert");
    const bool stream = opts.has("stream");
    requireFileName("IMAGE", image);
    requireFileName("KEY", key);
    requireFileName("OUTPUT", output);
    if (withCert) requireFileName("DEVCERT", cert);
    const uint32_t type = parseType(opts.value("type", withCert ? "dev" : "1"));
    refuseOverwriting(output, image, "image");
    refuseOverwriting(output, key, "key");
    if (withCert) refuseOverwriting(output, cert, "certificate");

    StagedOutput staged(output);
    const SignType signType = static_cast<SignType>(type);
    DigitalSign engine;
    int rc;
    if (withCert)
        rc = stream ? engine.signFromBuffer(image, staged.path(), key, cert, signType)
                    : signPackage(image, cert, key, signType, staged.path());
    else
        rc = stream ? signUsbDeploy(image, key, signType, staged.path())
                    : engine.sign(image, staged.path(), key, signType);
    if (rc != RC_OK) {
        reportResult("sign", rc);
        return exitStatusFor(rc);
    }
    const uint64_t size = regularFileSize(staged.path()).value_or(0);
    staged.commit();
    std::printf("sign: wrote %s (%s layout, %s engine, type %u %s, %llu bytes)\n", output.c_str(),
                withCert ? "certificate" : "plain", stream ? "streaming" : "in-memory", type, signTypeName(type),
                static_cast<unsigned long long>(size));
    return EXIT_OK;
}

}  // namespace tool
