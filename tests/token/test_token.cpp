// The PKCS #11 token client against SoftHSM2, software tokens ("release",
// which holds the keys, and an empty "staging") made afresh in a scratch
// directory for each test process, with OpenSC's pkcs11-tool and the
// openssl tool as the independent judges:
//  - the key imported from tests/fixtures/dev.key signs, through the token,
//    the very containers that the key file signs, in both engines and both
//    layouts;
//  - the key generated inside the token (never extractable) signs
//    containers that openssl verifies with the public key pkcs11-tool
//    exports;
//  - the certificate object reads back as dev.pem;
//  - every failure names its cause, and C_Login, counted by a module placed
//    in front of the token, is called once at most;
//  - the module is initialised once and finalised once however many keys
//    and certificates use it, and one that someone else in the process
//    started stays started, with its sessions and login.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "error.h"
#include "support/files.h"
#include "support/owned.h"
#include "tessel.h"
#include "token.h"
#include "uri.h"

using namespace testing_support;
using namespace tessel::pkcs11;

namespace {

// The scratch tokens' PINs: test values for tokens that live as long as the
// test process.  The set-up hands them to softhsm2-util and pkcs11-tool on
// their command lines, which are never echoed.
const std::string PIN = "271828";
// Must differ from PIN, or the rows that expect a refused login would log in.
const std::string WRONG_PIN = "314159";
// Used for initialising the two tokens; no test logs in with it.
const std::string SO_PIN = "16180339";
// The URIs in the tests spell this label out as "token=release", so a change here has to be made
// there too.
const std::string LABEL = "release";

// A stream from popen must be closed with pclose, which also waits for the child process; fclose
// would not do. The wrapper drops the status that pclose returns.
inline void closePipe(FILE* f) { ::pclose(f); }
inline void closeLibrary(void* handle) { ::dlclose(handle); }

// Returns what the command wrote to its standard output. The exit status is not reported, and a
// command that could not be started looks like one that printed nothing.
std::string capture(const std::string& command) {
    std::unique_ptr<FILE, tessel::Deleter<closePipe>> pipe(::popen(command.c_str(), "r"));
    std::string out;
    char chunk[4096];
    size_t n;
    while (pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, n);
    return out;
}

// The name goes into the shell command unquoted, so it has to be a plain program name.
bool onPath(const std::string& program) { return run("command -v " + program + " >/dev/null 2>&1") == 0; }

// Where Debian put the module: the package's own file list first, then the
// places it has used.
std::string findSoftHsmModule() {
    // Without dpkg, or with neither package installed, this yields no usable line and the search
    // falls to the fixed places below.
    std::istringstream listed(capture("dpkg -L libsofthsm2 softhsm2 2>/dev/null"));
    std::vector<std::string> candidates;
    // "/libsofthsm2.so" is 15 characters long, so the last 15 of each listed path are compared.
    // The size is tested first because the subtraction is unsigned and would wrap on a shorter
    // line.
    for (std::string line; std::getline(listed, line);)
        if (line.size() > 15 && line.compare(line.size() - 15, 15, "/libsofthsm2.so") == 0) candidates.push_back(line);
    for (const char* known : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
                              "/usr/local/lib/softhsm/libsofthsm2.so"})
        candidates.push_back(known);
    // The first candidate that exists wins, so the package's own list goes before the fixed
    // places. The empty string means that no module was found, which makes the suite skip its
    // tests.
    for (const std::string& c : candidates)
        if (exists(c)) return c;
    return "";
}

// A file only the test user may read, as a PIN file should be.
bool writePrivateFile(const std::string& path, const std::string& text) {
    // The mode applies only when open creates the file. O_EXCL makes the call fail on an existing
    // file, whose looser permissions would otherwise be kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure. The close comes first in the expression below, so the
    // descriptor is released even when the write failed.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// Sets (or, with nothing, removes) an environment variable until it goes.
class ScopedVariable {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object. The old
    // value is copied before the change, because setenv and unsetenv may invalidate what getenv
    // returned.
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    // Puts the old value back, or removes the variable again if it was not set before.
    ~ScopedVariable() { set(old_); }

private:
    // A value that holds an empty string sets the variable to nothing, which is not the same as
    // removing it.
    void set(const std::optional<std::string>& value) {
        if (value) ::setenv(name_, value->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// pkcs11-tool and softhsm2-util give every RSA private key CKA_SIGN: the key
// that may not sign is made here, through the module itself.
class DirectSession {
public:
    // Goes as far as it can and records each stage in a flag; a failure ends the constructor
    // without an exception, and the destructor undoes just the stages that were reached. A module
    // that is already initialised counts as a failure here, so this object never finalises a
    // module that it did not start.
    explicit DirectSession(const std::string& module) : library_(::dlopen(module.c_str(), RTLD_NOW)) {
        auto get = library_ ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library_.get(), "C_GetFunctionList"))
                            : nullptr;
        if (!get || get(&f_) != CKR_OK || f_->C_Initialize(nullptr) != CKR_OK) return;
        initialized_ = true;
        // Asks for slots with a token present, eight at most: with more of them the call answers
        // CKR_BUFFER_TOO_SMALL and no session is opened.
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (f_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return;
        // Stops at the first matching token on which a session opens; a slot that fails either
        // call is passed over.
        for (CK_ULONG i = 0; i < count && !open_; ++i) {
            CK_TOKEN_INFO info;
            // The label in CK_TOKEN_INFO is a fixed field padded with blanks and has no
            // terminating zero, so exactly LABEL.size() bytes are taken from it. The session has
            // to be read-write, because generating a key pair on the token changes the token.
            if (f_->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
                std::string(reinterpret_cast<char*>(info.label), LABEL.size()) == LABEL &&
                f_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) == CKR_OK)
                open_ = true;
        }
        // The private key made later is a private object, which a token creates for a logged-in
        // user only. The cast is there because C_Login takes a pointer to non-const text.
        if (open_)
            loggedIn_ = f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(PIN.data())),
                                    PIN.size()) == CKR_OK;
    }
    // Undoes the constructor in reverse. The library is unloaded after this body has run, when the
    // member library_ is destroyed; the calls through f_ need it loaded until then.
    ~DirectSession() {
        if (loggedIn_) f_->C_Logout(session_);
        if (open_) f_->C_CloseSession(session_);
        if (initialized_) f_->C_Finalize(nullptr);
    }

    // The session is still open and still logged in.
    bool loggedIn() const {
        // Asks the module afresh and does not rely on the flag, which only says that the login
        // once worked. If another user finalised the module or closed the session the call fails,
        // and after a logout the state is no longer CKS_RW_USER_FUNCTIONS.
        CK_SESSION_INFO info{};
        return loggedIn_ && f_->C_GetSessionInfo(session_, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS;
    }

    // Makes an RSA pair whose private half has CKA_SIGN false, and returns false if the
    // constructor did not get as far as the login.
    bool generateRsaKeyThatMayNotSign(const std::string& label) {
        if (!loggedIn_) return false;
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ULONG bits = 1024;
        // The public exponent as a big-endian number: 1 * 65536 + 0 * 256 + 1 = 65537.
        CK_BYTE exponent[] = {1, 0, 1};
        // A template holds plain pointers to non-const data, so the label is copied into a string
        // that lives until the call returns.
        std::string text = label;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                         {CKA_LABEL, &text[0], text.size()}};
        // CKA_TOKEN keeps the key on the token after this session is closed, so that a test can
        // find it later. CKA_SIGN is set to false explicitly, and CKA_DECRYPT leaves the key one
        // permitted use.
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},     {CKA_PRIVATE, &yes, sizeof yes},
                                          {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_SIGN, &no, sizeof no},
                                          {CKA_DECRYPT, &yes, sizeof yes},   {CKA_LABEL, &text[0], text.size()}};
        CK_OBJECT_HANDLE publicKey, privateKey;
        // The 4 and the 6 are the lengths of the two templates and must follow any attribute that
        // is added or removed.
        return f_->C_GenerateKeyPair(session_, &mechanism, publicTemplate, 4, privateTemplate, 6, &publicKey,
                                     &privateKey) == CKR_OK;
    }

private:
    std::unique_ptr<void, tessel::Deleter<closeLibrary>> library_;
    // Points to a table inside the loaded library, so it is good only as long as library_ holds
    // that library.
    CK_FUNCTION_LIST* f_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    // One flag for each thing the destructor has to undo; session_ means something only while
    // open_ is true.
    bool initialized_ = false, open_ = false, loggedIn_ = false;
};

// The token and everything the tests compare with, in one scratch directory.
struct Scene {
    // Has to stay the first member: members are initialised in the order of declaration, and the
    // paths below are made with dir.file().
    ScratchDir dir;
    std::string module = findSoftHsmModule();
    // The counting module, which forwards to the one in `module` and writes the two logs. It
    // learns all three paths from the environment, so build() must have run before anything loads
    // it.
    std::string counter = TESSEL_LOGIN_COUNTER;
    std::string pinFile = dir.file("pin"), wrongPinFile = dir.file("wrong-pin"), emptyPinFile = dir.file("empty-pin");
    std::string loginLog = dir.file("logins"), initLog = dir.file("initialisations");
    std::string generatedPublicKey = dir.file("generated.pub.pem");
    std::string image = dir.file("image");
    std::string log = dir.file("setup.log");
    // Empty until a step fails; SetUp() prints it with the log.
    std::string failedStep;

    // Runs one step of the set-up; its output goes to the log, which shows
    // no PIN: the commands (which hold one) are not echoed.
    bool step(const char* what, const std::string& command) {
        // The log is appended to, so it holds the output of the steps in order. For a command with
        // a pipe the shell reports the status of the last program: the "never extractable" step
        // succeeds when grep finds the words.
        if (run(command + " >>" + shellQuote(log) + " 2>&1") == 0) return true;
        failedStep = what;
        return false;
    }

    // The common start of the pkcs11-tool commands that need a login. LABEL and PIN are put in
    // unquoted, so neither may hold characters that mean something to the shell.
    std::string tool() const {
        return "pkcs11-tool --module " + shellQuote(module) + " --token-label " + LABEL + " --login --pin " + PIN;
    }

    // The environment comes first: the tools started below inherit SOFTHSM2_CONF, and without it
    // they would work on the user's own tokens. The variables stay set for the rest of the
    // process, since the tests load the module here too. The PIN and module variables are removed
    // so that a test sees them only where it sets them itself.
    bool build() {
        std::ofstream(dir.file("softhsm2.conf")) << "directories.tokendir = " << dir.file("tokens") << "\n"
                                                 << "objectstore.backend = file\nlog.level = ERROR\n";
        ::mkdir(dir.file("tokens").c_str(), 0700);
        ::setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
        ::setenv("TESSEL_TEST_REAL_MODULE", module.c_str(), 1);
        ::setenv("TESSEL_TEST_LOGIN_LOG", loginLog.c_str(), 1);
        ::setenv("TESSEL_TEST_INIT_LOG", initLog.c_str(), 1);
        ::unsetenv(PIN_VARIABLE);
        ::unsetenv(MODULE_VARIABLE);
        // PIN and WRONG_PIN are each followed by a newline in their files, so the tests also show
        // that the newline is not taken as part of the PIN. The "empty" file holds a newline
        // alone, not zero bytes.
        if (!writePrivateFile(pinFile, PIN + "\n") || !writePrivateFile(wrongPinFile, WRONG_PIN + "\n") ||
            !writePrivateFile(emptyPinFile, "\n")) {
            failedStep = "write the PIN files";
            return false;
        }
        // Three whole chunks and 11 bytes more, so that the streaming engine meets full chunks as
        // well as a short last one.
        writeFile(image, randomBytes(3 * STREAM_CHUNK_SIZE + 11, 14));
        const std::string p8 = shellQuote(dir.file("dev.p8")), der = shellQuote(dir.file("dev.der"));
        const std::string pubDer = shellQuote(dir.file("generated.pub.der"));
        // The && chain stops at the first step that fails, and the order matters: the tokens exist
        // before anything is put on them, the conversions come before the import or write that
        // reads their output, and the public key is exported after its pair was generated. The
        // imported key and the certificate share the id 01, by which tests look up each of them.
        return step("init the token", "softhsm2-util --init-token --free --label " + LABEL + " --so-pin " + SO_PIN +
                                          " --pin " + PIN) &&
               step("init a second token", "softhsm2-util --init-token --free --label staging --so-pin " + SO_PIN +
                                               " --pin " + PIN) &&
               step("convert dev.key to PKCS #8", "openssl pkcs8 -topk8 -nocrypt -in " +
                                                      shellQuote(fixture("dev.key")) + " -out " + p8) &&
               step("import dev.key", "softhsm2-util --import " + p8 + " --token " + LABEL +
                                          " --label fw-imported --id 01 --pin " + PIN) &&
               step("generate the RSA key", tool() + " --keypairgen --key-type rsa:2048 --label fw-signing --id 02"
                                                     " --usage-sign") &&
               step("check that the generated key cannot leave the token",
                    tool() + " --list-objects --type privkey --label fw-signing | grep -q 'never extractable'") &&
               step("generate the EC key", tool() + " --keypairgen --key-type EC:prime256v1 --label ec-key --id 03"
                                                    " --usage-sign") &&
               generateKeyThatMayNotSign() &&
               step("convert dev.pem to DER", "openssl x509 -in " + shellQuote(fixture("dev.pem")) +
                                                  " -outform DER -out " + der) &&
               step("write the certificate", tool() + " --write-object " + der +
                                                  " --type cert --label dev-cert --id 01") &&
               step("export the generated public key",
                    "pkcs11-tool --module " + shellQuote(module) + " --token-label " + LABEL +
                        " --read-object --type pubkey --label fw-signing -o " + pubDer) &&
               step("convert the public key to PEM", "openssl pkey -pubin -inform DER -in " + pubDer + " -out " +
                                                         shellQuote(generatedPublicKey));
    }

    bool generateKeyThatMayNotSign() {
        // The temporary session lasts until the end of this condition, so it is logged out and the
        // module finalised before the next step. It uses the real module, not the counting one,
        // and leaves no line in the logs.
        if (DirectSession(module).generateRsaKeyThatMayNotSign("no-sign")) return true;
        failedStep = "generate the RSA key that may not sign";
        return false;
    }

    // pkcs11:PATH?module-path=MODULE&pin-source=file:PINFILE
    std::string uri(const std::string& path, const std::string& modulePath = "") const {
        // The paths go into the query as they are, without percent-encoding, so they must not hold
        // '&' or '%'. Without a second argument the URI names the real module, whose calls are not
        // logged; tests that count pass s().counter.
        return "pkcs11:" + path + "?module-path=" + (modulePath.empty() ? module : modulePath) +
               "&pin-source=file:" + pinFile;
    }

    // One line stands for one C_Login, refused ones included, because the counting module writes
    // the line before it forwards the call. It creates the file with the first line, so no file
    // means no login yet.
    int logins() const {
        if (!exists(loginLog)) return 0;
        const Bytes b = readFile(loginLog);
        return static_cast<int>(std::count(b.begin(), b.end(), '\n'));
    }

    // The C_Initialize and C_Finalize calls the counting module passed on,
    // one a line, with what the token answered.
    std::string initialisations() const { return exists(initLog) ? asText(readFile(initLog)) : std::string(); }

private:
    static std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }
};

// Plain goes with SIGN_TYPE_1 and takes no certificate; Cert goes with SIGN_TYPE_DEV and needs the
// path of one in PEM.
enum class Layout { Plain, Cert };
// Memory stands for DigitalSign::sign, Stream for DigitalSign::signFromBuffer.
enum class Engine { Memory, Stream };
// Looped over together with LAYOUTS, this gives four combinations.
const Engine ENGINES[] = {Engine::Memory, Engine::Stream};
const Layout LAYOUTS[] = {Layout::Plain, Layout::Cert};

std::string name(Engine e, Layout l) {
    return std::string(e == Engine::Memory ? "in-memory, " : "streaming, ") +
           (l == Layout::Plain ? "plain layout" : "certificate layout");
}

// Makes the container that the token's is compared with, from the key file and the certificate
// file in the fixtures. It has to choose the same calls and sign types as signWith(), or the
// comparison would be between different things.
int signWithKeyFile(const std::string& image, Engine e, Layout l, const std::string& out) {
    DigitalSign engine;
    const std::string key = fixture("dev.key"), cert = fixture("dev.pem");
    if (e == Engine::Memory)
        return l == Layout::Plain ? engine.sign(image, out, key, SIGN_TYPE_1)
                                  : engine.sign(image, out, key, cert, SIGN_TYPE_DEV);
    return l == Layout::Plain ? engine.signFromBuffer(image, out, key, SIGN_TYPE_1)
                              : engine.signFromBuffer(image, out, key, cert, SIGN_TYPE_DEV);
}

// The same choice of call with a Signer in place of the key file. The certificate is not used in
// the plain layout, where the tests pass an empty path. The signer works on the TokenKey it came
// from, so that key must still be alive.
int signWith(const Signer& signer, const std::string& image, Engine e, Layout l, const std::string& cert,
             const std::string& out) {
    DigitalSign engine;
    if (e == Engine::Memory)
        return l == Layout::Plain ? engine.sign(image, out, signer, SIGN_TYPE_1)
                                  : engine.sign(image, out, signer, cert, SIGN_TYPE_DEV);
    return l == Layout::Plain ? engine.signFromBuffer(image, out, signer, SIGN_TYPE_1)
                              : engine.signFromBuffer(image, out, signer, cert, SIGN_TYPE_DEV);
}

tessel::EvpPkeyPtr readPublicKey(const std::string& path) {
    tessel::FilePtr f(std::fopen(path.c_str(), "r"));
    // Gives null when the file cannot be opened or holds no PEM public key, so callers check the
    // result before they use it. The callback replaces OpenSSL's default one, which would ask for
    // a passphrase at the terminal.
    return tessel::EvpPkeyPtr(f ? PEM_read_PUBKEY(f.get(), nullptr, tessel::refusePassphrase, nullptr) : nullptr);
}

// openssl's verdict on a plain-layout container: the covered range (byte 8
// to the end of the image) and the signature cut out by the layout, checked
// with `openssl dgst -sha1 -verify`.
bool opensslVerifies(const ScratchDir& dir, const std::string& package, const std::string& publicKey) {
    // The image size is at byte 16 and the image starts at byte 20; the signature size follows the
    // image, then the signature. With an image of 100 bytes the image ends at 120, the signature
    // size is in bytes 120 to 123, the signature starts at 124, and the covered range is bytes 8
    // to 119.
    const Bytes b = readFile(package);
    const uint32_t imageSize = le32(b, 16);
    const size_t imageEnd = 20 + size_t(imageSize);
    const uint32_t signatureSize = le32(b, imageEnd);
    const std::string covered = dir.file("covered"), signature = dir.file("signature");
    writeFile(covered, Bytes(b.begin() + 8, b.begin() + imageEnd));
    writeFile(signature, Bytes(b.begin() + imageEnd + 4, b.begin() + imageEnd + 4 + signatureSize));
    // openssl exits with 0 only when the signature verifies. False therefore also covers a key or
    // file that it could not read, which is why the caller checks a good and a bad key.
    const bool good = run("openssl dgst -sha1 -verify " + shellQuote(publicKey) + " -signature " +
                          shellQuote(signature) + " " + shellQuote(covered) + " >/dev/null 2>&1") == 0;
    std::remove(covered.c_str());
    std::remove(signature.c_str());
    return good;
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One Scene serves the whole suite, since building it runs a dozen external commands. The tests
// therefore share the tokens and the scratch directory, and none may change or delete the objects
// on the tokens.
class Token : public ::testing::Test {
protected:
    // Runs once, before the first test, and only notes the outcome; SetUp() turns it into a skip
    // or a failure for each test. When a tool is absent no Scene is made and scene_ stays null.
    static void SetUpTestSuite() {
        if (!onPath("softhsm2-util") || !onPath("pkcs11-tool") || !onPath("openssl") || findSoftHsmModule().empty()) {
            absent_ = true;
            return;
        }
        scene_ = new Scene;
        built_ = scene_->build();
    }
    // Also right after a skipped suite, as deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        delete scene_;
        scene_ = nullptr;
    }
    // The skip has to come before the assertion, whose message reads scene_, null when the tools
    // are absent. Both macros return from SetUp(), and the test body is then not run.
    void SetUp() override {
        if (absent_)
            GTEST_SKIP() << "SoftHSM2 (softhsm2), OpenSC's pkcs11-tool (opensc) or openssl is not installed;"
                            " scripts/test installs them";
        ASSERT_TRUE(built_) << "token set-up failed at: " << scene_->failedStep << "; its output:\n"
                            << (exists(scene_->log) ? asText(readFile(scene_->log)) : std::string());
        // Each test counts its logins and initialisations from zero, whatever ran before it.
        std::remove(scene_->loginLog.c_str());
        std::remove(scene_->initLog.c_str());
    }
    // Good only once SetUp() has let the test through.
    Scene& s() { return *scene_; }

private:
    static inline Scene* scene_ = nullptr;
    static inline bool absent_ = false, built_ = false;
};

}  // namespace

// The containers can be compared byte for byte because this kind of RSA signature has no random
// part: the same key and digest give the same bytes, wherever the key is held.
TEST_F(Token, TheImportedKeySignsTheKeyFilesContainers) {
    TokenKey key(parseUri(s().uri("token=release;object=fw-imported;type=private")));
    const tessel::EvpPkeyPtr filePublicKey = readPublicKey(fixture("dev.pub"));
    ASSERT_TRUE(filePublicKey);
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative number when it
    // cannot compare them, so the result is compared with 1 and not taken as true or false.
    EXPECT_EQ(1, EVP_PKEY_eq(key.publicKey(), filePublicKey.get())) << "the public half is dev.key's";
    // The certificate layout embeds the certificate the token holds.
    const std::string tokenCert = s().dir.file("token-cert.pem");
    // The engines take a certificate by path, so the one read from the token is written to a file
    // first. The reference container is made with dev.pem, so equal containers also show that the
    // two certificates agree.
    writeFile(tokenCert, readCertificatePem(parseUri(s().uri("token=release;object=dev-cert;type=cert"))));
    for (Engine e : ENGINES)
        for (Layout l : LAYOUTS) {
            SCOPED_TRACE(name(e, l));
            const std::string byFile = s().dir.file("by-file"), byToken = s().dir.file("by-token");
            ASSERT_EQ(RC_OK, signWithKeyFile(s().image, e, l, byFile));
            ASSERT_EQ(RC_OK, signWith(key.signer(), s().image, e, l, tokenCert, byToken)) << key.lastError();
            EXPECT_EQ("", key.lastError());
            // Compared inside EXPECT_TRUE so that a difference does not print both containers in
            // full.
            EXPECT_TRUE(readFile(byFile) == readFile(byToken)) << "the containers differ";
        }
}

// This private key has no file to sign a reference container with, so openssl judges the signature
// instead. Only the plain layout is tried, because opensslVerifies() cuts a container by that
// layout.
TEST_F(Token, TheGeneratedKeySignsWhatItsExportedPublicKeyVerifies) {
    TokenKey key(parseUri(s().uri("token=release;object=fw-signing")));
    const tessel::EvpPkeyPtr exported = readPublicKey(s().generatedPublicKey);
    ASSERT_TRUE(exported);
    EXPECT_EQ(1, EVP_PKEY_eq(key.publicKey(), exported.get())) << "the public half is the one pkcs11-tool exports";
    for (Engine e : ENGINES) {
        SCOPED_TRACE(name(e, Layout::Plain));
        const std::string package = s().dir.file("package");
        ASSERT_EQ(RC_OK, signWith(key.signer(), s().image, e, Layout::Plain, "", package)) << key.lastError();
        EXPECT_TRUE(opensslVerifies(s().dir, package, s().generatedPublicKey));
        // The counter-check: a helper that said yes to everything would pass the line above but
        // fail here.
        EXPECT_FALSE(opensslVerifies(s().dir, package, fixture("dev.pub"))) << "the judge tells keys apart";
        DigitalSign engine;
        EXPECT_EQ(RC_OK, engine.verify(package, s().generatedPublicKey, s().dir.file("image-out")));
    }
}

TEST_F(Token, TheCertificateReadsBackAsDevPem) {
    // A public certificate object needs no login; with a PIN there is one.
    const struct {
        const char* what;
        std::string uri;
        // The number of C_Login calls the row must cause. The rows without a PIN depend on build()
        // having removed the PIN variable, which would otherwise supply one.
        int logins;
    } cases[] = {
        {"with a PIN", s().uri("token=release;object=dev-cert;type=cert", s().counter), 1},
        {"without a PIN", "pkcs11:token=release;object=dev-cert?module-path=" + s().counter, 0},
        {"by id", "pkcs11:token=release;id=%01;type=cert?module-path=" + s().counter, 0},
    };
    const Bytes devPem = readFile(fixture("dev.pem"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp() clears the log once for the test, and each row needs its own count.
        std::remove(s().loginLog.c_str());
        const std::string pem = readCertificatePem(parseUri(c.uri));
        EXPECT_TRUE(devPem == Bytes(pem.begin(), pem.end())) << pem;
        EXPECT_EQ(c.logins, s().logins());
    }
}

// The counting module named from the working directory, as a user types it.
std::string relativeToWorkingDirectory(const std::string& path) {
    // The dynamic loader looks for a name without a slash in its library directories and not in
    // the working directory. A module "x.so" right here therefore becomes "./x.so", while
    // "build/x.so" is kept.
    const std::string relative = std::filesystem::relative(path).string();
    return relative.find('/') == std::string::npos ? "./" + relative : relative;
}

// Each row opens the same key by another route. The row with both a module-path and the module
// variable gives the variable a file that does not exist, so it passes only if the URI wins.
TEST_F(Token, EachPinAndModuleSourceOpensTheKey) {
    const std::string counter = s().counter, pinFile = s().pinFile;
    const struct {
        const char* what;
        std::string uri;
        // A row that leaves these out has the variable removed while it runs, so it cannot pass on
        // a value from outside.
        std::optional<std::string> pinVariable, moduleVariable;
    } cases[] = {
        {"pin-source as a file: URI", "pkcs11:token=release;object=fw-imported?module-path=" + counter + "&pin-source=file:" + pinFile,
         {}, {}},
        {"pin-source as a file:// URI", "pkcs11:token=release;object=fw-imported?module-path=" + counter +
                                            "&pin-source=file://" + pinFile, {}, {}},
        {"pin-source as a plain path", "pkcs11:token=release;object=fw-imported?module-path=" + counter + "&pin-source=" + pinFile,
         {}, {}},
        {"pin-value", "pkcs11:token=release;object=fw-imported?module-path=" + counter + "&pin-value=" + PIN, {}, {}},
        {"the PIN variable", "pkcs11:token=release;object=fw-imported?module-path=" + counter, PIN, {}},
        {"the module variable", "pkcs11:token=release;object=fw-imported?pin-source=" + pinFile, {}, counter},
        {"a module-path relative to the working directory", "pkcs11:token=release;object=fw-imported?module-path=" +
                                                               relativeToWorkingDirectory(counter) + "&pin-source=" + pinFile,
         {}, {}},
        {"the module variable relative to the working directory", "pkcs11:token=release;object=fw-imported?pin-source=" +
                                                                      pinFile, {}, relativeToWorkingDirectory(counter)},
        {"module-path before the module variable", "pkcs11:token=release;object=fw-imported?module-path=" + counter +
                                                       "&pin-source=" + pinFile, {}, s().dir.file("missing.so")},
        {"by id and the token's manufacturer and model",
         "pkcs11:token=release;manufacturer=SoftHSM%20project;model=SoftHSM%20v2;id=%01;type=private?module-path=" + counter +
             "&pin-source=" + pinFile, {}, {}},
    };
    const tessel::EvpPkeyPtr filePublicKey = readPublicKey(fixture("dev.pub"));
    ASSERT_TRUE(filePublicKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(s().loginLog.c_str());
        // Both variables get their old values back at the end of each round, before the next row
        // sets its own.
        ScopedVariable pin(PIN_VARIABLE, c.pinVariable), module(MODULE_VARIABLE, c.moduleVariable);
        try {
            // The constructor loads the module, logs in and finds the key. The key is gone again
            // when the try block ends, so the next row starts the module anew and its login is
            // counted afresh.
            TokenKey key(parseUri(c.uri));
            EXPECT_EQ(1, EVP_PKEY_eq(key.publicKey(), filePublicKey.get()));
        } catch (const Error& e) {
            ADD_FAILURE() << e.what();
        }
        // Exactly one login also proves that the row reached the counting module: had another
        // module been loaded, the log would be missing and the count 0.
        EXPECT_EQ(1, s().logins());
    }
}

// The rows pin down the order of the checks as well as the sentences. A wrong type in the URI, a
// module that does not load, a token that does not match and a PIN that is missing or unreadable
// are all found before the login; a missing, ambiguous or unsuitable key is found after it.
TEST_F(Token, EachFailureNamesItsCause) {
    // Key rows construct a TokenKey and Certificate rows call readCertificate().
    enum Use { Key, Certificate };
    const Scene& t = s();
    // Both name the counting module, so that logins can be counted; viaPin also gives the right
    // PIN, for rows that must fail for another reason.
    const std::string via = "?module-path=" + t.counter, viaPin = via + "&pin-source=" + t.pinFile;
    const std::string inModule = " in the PKCS #11 module '" + t.counter + "'";
    const std::string missing = t.dir.file("missing.so");
    const struct {
        const char* what;
        Use use;
        std::string uri;
        std::optional<std::string> pinVariable, moduleVariable;
        Cause cause;
        std::string sentence;
        // 0 where the failure must come before C_Login, 1 where it comes from the login or after
        // it. For the refused PINs, 1 means that there was no second attempt, even in the row
        // where the variable holds the right PIN.
        int logins;
    } cases[] = {
        {"a wrong PIN", Key, "pkcs11:token=release;object=fw-imported" + via + "&pin-value=" + WRONG_PIN, {}, {},
         Cause::PinRejected,
         "the token 'release' refused the login: CKR_PIN_INCORRECT (not tried again, so that the token does not lock)",
         1},
        {"a wrong PIN in the URI, the right one in the variable", Key,
         "pkcs11:token=release;object=fw-imported" + via + "&pin-source=file:" + t.wrongPinFile, PIN, {}, Cause::PinRejected,
         "the token 'release' refused the login: CKR_PIN_INCORRECT (not tried again, so that the token does not lock)",
         1},
        {"no PIN", Key, "pkcs11:token=release;object=fw-imported" + via, {}, {}, Cause::PinMissing,
         "the token 'release' needs a PIN: give pin-source or pin-value in the URI, or set TESSEL_PKCS11_PIN", 0},
        {"a PIN file that is not there", Key, "pkcs11:token=release;object=fw-imported" + via + "&pin-source=" + t.dir.file("none"),
         {}, {}, Cause::PinUnreadable,
         "the PIN file '" + t.dir.file("none") + "' cannot be read: No such file or directory", 0},
        {"an empty PIN file", Key, "pkcs11:token=release;object=fw-imported" + via + "&pin-source=" + t.emptyPinFile, {}, {},
         Cause::PinUnreadable, "the PIN file '" + t.emptyPinFile + "' holds no PIN", 0},
        {"no such token", Key, "pkcs11:token=test;object=fw-imported" + viaPin, {}, {}, Cause::NoToken,
         "no token matches token=test" + inModule + " (it has 'release', 'staging')", 0},
        {"two tokens, none named", Key, "pkcs11:object=fw-imported" + viaPin, {}, {}, Cause::NoToken,
         "2 tokens match any token" + inModule + " ('release', 'staging'): name one with token=", 0},
        {"no such key", Key, "pkcs11:token=release;object=fw-missing" + viaPin, {}, {}, Cause::NoObject,
         "the token 'release' holds no private key with object=fw-missing", 1},
        {"no key with that label and id", Key, "pkcs11:token=release;object=fw-imported;id=%02" + viaPin, {}, {}, Cause::NoObject,
         "the token 'release' holds no private key with object=fw-imported;id=%02", 1},
        {"more than one key", Key, "pkcs11:token=release" + viaPin, {}, {}, Cause::NoObject,
         "the token 'release' holds more than one private key with any label or id: name one with object= or id=", 1},
        {"an EC key", Key, "pkcs11:token=release;object=ec-key" + viaPin, {}, {}, Cause::NotRsaSigningKey,
         "the private key object=ec-key in the token 'release' is of type CKK_EC, not an RSA signing key", 1},
        {"an RSA key that may not sign", Key, "pkcs11:token=release;object=no-sign" + viaPin, {}, {}, Cause::NotRsaSigningKey,
         "the RSA key object=no-sign in the token 'release' may not sign (its CKA_SIGN is not true)", 1},
        {"a certificate for a key", Key, "pkcs11:token=release;object=dev-cert;type=cert" + viaPin, {}, {}, Cause::MalformedUri,
         "the URI's type=cert names a certificate, where a private key is needed", 0},
        {"a module that is not there", Key, "pkcs11:token=release;object=fw-imported?module-path=" + missing, {}, {},
         Cause::ModuleNotLoaded,
         "the PKCS #11 module '" + missing + "' cannot be loaded: " + missing +
             ": cannot open shared object file: No such file or directory",
         0},
        {"a module that is no library", Key, "pkcs11:token=release;object=fw-imported?module-path=" + fixture("dev.pem"), {}, {},
         Cause::ModuleNotLoaded,
         "the PKCS #11 module '" + fixture("dev.pem") + "' cannot be loaded: " + fixture("dev.pem") +
             ": invalid ELF header",
         0},
        {"a library that is no PKCS #11 module", Key,
         "pkcs11:token=release;object=fw-imported?module-path=" + std::string(TESSEL_LIBRARY_FILE), {}, {}, Cause::ModuleNotLoaded,
         "'" + std::string(TESSEL_LIBRARY_FILE) + "' is no PKCS #11 module: it has no C_GetFunctionList", 0},
        {"a module variable naming no module", Key, "pkcs11:token=release;object=fw-imported", PIN, missing,
         Cause::ModuleNotLoaded,
         "the PKCS #11 module '" + missing + "' cannot be loaded: " + missing +
             ": cannot open shared object file: No such file or directory",
         0},
        {"no such certificate", Certificate, "pkcs11:token=release;object=fw-imported;type=cert" + via, {}, {}, Cause::NoObject,
         "the token 'release' holds no certificate with object=fw-imported", 0},
        {"a key for a certificate", Certificate, "pkcs11:token=release;object=fw-imported;type=private" + via, {}, {},
         Cause::MalformedUri, "the URI's type=private names a private key, where a certificate is needed", 0},
        {"a wrong PIN for a certificate", Certificate, "pkcs11:token=release;object=dev-cert" + via + "&pin-value=" + WRONG_PIN, {},
         {}, Cause::PinRejected,
         "the token 'release' refused the login: CKR_PIN_INCORRECT (not tried again, so that the token does not lock)",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(s().loginLog.c_str());
        ScopedVariable pin(PIN_VARIABLE, c.pinVariable), module(MODULE_VARIABLE, c.moduleVariable);
        try {
            const Uri uri = parseUri(c.uri);
            // A type that does not suit the use is refused here and not by parseUri(), which
            // accepts both type=cert and type=private.
            if (c.use == Key) {
                TokenKey key(uri);
            } else {
                (void)readCertificate(uri);
            }
            // Reached only when nothing was thrown. It does not end the test, so the remaining
            // rows still run.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(c.cause, e.cause());
            EXPECT_EQ(c.sentence, e.what());
        }
        // Checked after the catch, so that the count holds for the failed attempt as a whole, with
        // whatever cleaning up it did.
        EXPECT_EQ(c.logins, s().logins()) << "C_Login calls";
    }
}

// With no module named, the modules registered with p11-kit are asked, as
// its proxy module would ask them: SoftHSM's package registers its module.
TEST_F(Token, WithNoModuleNamedTheModulesRegisteredWithP11KitAreAsked) {
    // The URIs below hold no PIN, so it comes from the variable. The module variable is removed,
    // since a value there would be used before p11-kit is asked.
    ScopedVariable pin(PIN_VARIABLE, PIN), module(MODULE_VARIABLE, std::nullopt);
    try {
        // No token is called "absent", so this half gives the same sentence whether or not SoftHSM
        // is registered, and it runs on every machine. The cause is ModuleNotLoaded and not
        // NoToken, because no module was named.
        TokenKey key(parseUri("pkcs11:token=absent;object=fw-imported"));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(Cause::ModuleNotLoaded, e.cause());
        EXPECT_STREQ("no PKCS #11 module is named: give module-path in the URI or set TESSEL_PKCS11_MODULE (no module"
                     " registered with p11-kit has a token that matches token=absent)",
                     e.what());
    }
    // The second half needs the registration file of the package. Without it the test is reported
    // as skipped, after the first half has been checked.
    struct stat registered;
    if (::stat("/usr/share/p11-kit/modules/softhsm2.module", &registered) != 0)
        GTEST_SKIP() << "SoftHSM's module is not registered with p11-kit here";
    // SoftHSM loaded through p11-kit reads the same SOFTHSM2_CONF, so it finds the scratch token
    // here too.
    TokenKey key(parseUri("pkcs11:token=release;object=fw-imported"));
    const tessel::EvpPkeyPtr filePublicKey = readPublicKey(fixture("dev.pub"));
    EXPECT_EQ(1, EVP_PKEY_eq(key.publicKey(), filePublicKey.get()));
}

TEST_F(Token, AfterAWrongPinTheRightOneStillLogsIn) {
    const std::string base = "pkcs11:token=release;object=fw-imported?module-path=" + s().counter;
    // The constructor throws, so no key object exists afterwards; what it had opened must have
    // been given up by then, or the second key could not start cleanly.
    EXPECT_THROW(TokenKey(parseUri(base + "&pin-source=" + s().wrongPinFile)), Error);
    EXPECT_EQ(1, s().logins());
    TokenKey key(parseUri(base + "&pin-source=" + s().pinFile));
    // The log is not cleared in between, so 2 means one refused login and one that worked.
    EXPECT_EQ(2, s().logins());
    const std::string package = s().dir.file("package");
    EXPECT_EQ(RC_OK, signWith(key.signer(), s().image, Engine::Memory, Layout::Plain, "", package));
}

// Two keys and a certificate of one module at once share its one
// initialisation: each goes without ending the others.
TEST_F(Token, KeysAndCertificatesOfOneModuleLiveSideBySide) {
    // Held by a pointer so that this key can be ended in the middle of the test while the other
    // lives on.
    auto imported = std::make_unique<TokenKey>(parseUri(s().uri("token=release;object=fw-imported")));
    TokenKey generated(parseUri(s().uri("token=release;object=fw-signing")));
    // Reading the certificate takes up the module and lets it go again while both keys are in use;
    // the two signatures below show that they did not suffer from it.
    const std::string pem = readCertificatePem(parseUri(s().uri("token=release;object=dev-cert;type=cert")));
    EXPECT_TRUE(readFile(fixture("dev.pem")) == Bytes(pem.begin(), pem.end())) << pem;
    const std::string byFile = s().dir.file("by-file"), byToken = s().dir.file("by-token");
    ASSERT_EQ(RC_OK, signWithKeyFile(s().image, Engine::Memory, Layout::Plain, byFile));
    ASSERT_EQ(RC_OK, signWith(imported->signer(), s().image, Engine::Memory, Layout::Plain, "", byToken));
    EXPECT_TRUE(readFile(byFile) == readFile(byToken)) << "the containers differ";
    // Gone before the other key signs for the first time: if this finalised the module or logged
    // out, that signature would fail.
    imported.reset();
    const std::string package = s().dir.file("package");
    ASSERT_EQ(RC_OK, signWith(generated.signer(), s().image, Engine::Stream, Layout::Plain, "", package))
        << generated.lastError();
    EXPECT_TRUE(opensslVerifies(s().dir, package, s().generatedPublicKey));
}

// A login and an initialisation belong to the module as a whole: the
// module starts with the first user and ends with the last.
TEST_F(Token, OneModuleIsInitialisedOnceAndFinalisedOnce) {
    const std::string counted = "?module-path=" + s().counter + "&pin-source=" + s().pinFile;
    {
        // The inner block fixes the moment when the last user goes, so that the log can be read
        // before and after it.
        auto imported = std::make_unique<TokenKey>(parseUri("pkcs11:token=release;object=fw-imported" + counted));
        TokenKey generated(parseUri("pkcs11:token=release;object=fw-signing" + counted));
        const std::string pem = readCertificatePem(parseUri("pkcs11:token=release;object=dev-cert;type=cert" + counted));
        EXPECT_TRUE(readFile(fixture("dev.pem")) == Bytes(pem.begin(), pem.end())) << pem;
        imported.reset();
        // Read while `generated` is still alive: one start and no end, though a certificate has
        // been read and a key has gone.
        EXPECT_EQ("C_Initialize\n", s().initialisations()) << "the first key to go ends the module for the other";
        const std::string package = s().dir.file("package");
        ASSERT_EQ(RC_OK, signWith(generated.signer(), s().image, Engine::Memory, Layout::Plain, "", package))
            << generated.lastError();
        EXPECT_TRUE(opensslVerifies(s().dir, package, s().generatedPublicKey));
    }
    // Now the last key has gone too, and the one C_Finalize has been added. An "already" or
    // "failed" in the log would break the comparison as well.
    EXPECT_EQ("C_Initialize\nC_Finalize\n", s().initialisations());
    EXPECT_EQ(1, s().logins()) << "the keys and the certificate share one login";
    // A module that failed the login is finalised all the same.
    std::remove(s().initLog.c_str());
    EXPECT_THROW(TokenKey(parseUri("pkcs11:token=release;object=fw-imported?module-path=" + s().counter +
                                   "&pin-source=" + s().wrongPinFile)),
                 Error);
    // The constructor threw after the module had been started, so the C_Finalize here comes from
    // its own cleaning up; no destructor runs for an object that was never completed.
    EXPECT_EQ("C_Initialize\nC_Finalize\n", s().initialisations());
}

// Another part of the process (a library, a plug-in) that started the
// module and logged in keeps both: the key neither finalises what it did not
// initialise nor logs out what it did not log in.
TEST_F(Token, AModuleStartedBySomeoneElseIsLeftStarted) {
    // Opened through the counting module, as the key below is, so that both sides' calls reach one
    // log.
    DirectSession someoneElse(s().counter);
    ASSERT_TRUE(someoneElse.loggedIn());
    {
        TokenKey key(parseUri(s().uri("token=release;object=fw-imported", s().counter)));
        const std::string package = s().dir.file("package");
        ASSERT_EQ(RC_OK, signWith(key.signer(), s().image, Engine::Stream, Layout::Plain, "", package))
            << key.lastError();
        EXPECT_TRUE(opensslVerifies(s().dir, package, fixture("dev.pub")));
    }
    // The first line is someoneElse's start, the second the key's, answered with "already". No
    // C_Finalize follows although the key has gone; someoneElse makes that call itself when the
    // test ends, after this check.
    EXPECT_EQ("C_Initialize\nC_Initialize already\n", s().initialisations());
    EXPECT_TRUE(someoneElse.loggedIn()) << "the other user's session or login went with the key";
}

// Calls the signer directly, without an engine in between, to reach a digest length that the
// engines' SHA-1 signing does not produce.
TEST_F(Token, TheSignerRefusesAnythingButASha1Digest) {
    TokenKey key(parseUri(s().uri("token=release;object=fw-imported")));
    const Signer signer = key.signer();
    // The buffer is 32 bytes long so that the same array serves for the wrong length and, by its
    // first 20 bytes, for the right one.
    unsigned char digest[32] = {}, sig[SIGNATURE_MAX];
    EXPECT_EQ(-1, signer.sign(signer.context, digest, 32, sig, sizeof sig));
    EXPECT_EQ("the token signer was handed 32 bytes where a SHA-1 digest has 20", key.lastError());
    // The return value is the length of the signature: 256 bytes for a 2048-bit RSA key. The
    // refusal before it has left the key usable.
    EXPECT_EQ(256, signer.sign(signer.context, digest, 20, sig, sizeof sig));
    // A success clears the sentence of the earlier failure, so lastError() speaks of the latest
    // call.
    EXPECT_EQ("", key.lastError());
}
