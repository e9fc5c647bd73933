#include "token.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"
#include "names.h"

namespace tessel::pkcs11 {

namespace {

inline void closeLibrary(void* handle) { ::dlclose(handle); }
using LibraryPtr = std::unique_ptr<void, Deleter<closeLibrary>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ParamBuilderPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;

using Bytes = std::vector<unsigned char>;

constexpr uint32_t SHA1_LENGTH = 20;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A CK_TOKEN_INFO field: fixed width, blank-padded, not terminated.
std::string paddedField(const unsigned char* field, size_t width) {
    std::string s(reinterpret_cast<const char*>(field), width);
    const size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

struct LoginMark {};

inline void releaseModule(CK_FUNCTION_LIST* functions) { p11_kit_module_release(functions); }
using ModuleFunctionsPtr = std::unique_ptr<CK_FUNCTION_LIST, Deleter<releaseModule>>;
inline void freeText(char* text) { std::free(text); }
using TextPtr = std::unique_ptr<char, Deleter<freeText>>;

// Why p11-kit could not load the module, in the words the user gets for
// each cause: the loader's own reason, or the missing entry point, or the
// module's refusal.  Asked again here, on the failure path only, since
// p11-kit keeps the cause in a sentence of its own; a bare file name, which
// p11-kit looks for in its module directory, gets p11-kit's sentence.
std::string whyNotLoaded(const std::string& path) {
    const char* message = p11_kit_message();
    const std::string p11KitReason = message ? message : "p11-kit refused it";
    const std::string module = "the PKCS #11 module " + quoted(path);
    if (path.find('/') == std::string::npos) return module + " cannot be loaded: " + p11KitReason;
    LibraryPtr library(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        const char* why = ::dlerror();
        return module + " cannot be loaded: " + (why ? why : "unknown reason");
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library.get(), "C_GetFunctionList"));
    if (!getFunctionList) return quoted(path) + " is no PKCS #11 module: it has no C_GetFunctionList";
    CK_FUNCTION_LIST* functions = nullptr;
    const CK_RV rv = getFunctionList(&functions);
    if (rv != CKR_OK || !functions) return module + " gives no function list: " + returnValueName(rv);
    return module + " cannot be loaded: " + p11KitReason;
}

// p11-kit takes a relative module path as relative to its own module
// directory; the user means the working directory, as everywhere else.
std::string pathToLoad(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('/') == std::string::npos) return path;
    TextPtr workingDirectory(::getcwd(nullptr, 0));
    return workingDirectory ? std::string(workingDirectory.get()) + "/" + path : path;
}

// One user of a module, loaded and initialised through p11-kit.  p11-kit
// keeps one initialisation of the module per process and counts its users:
// C_Initialize reaches the module with the first, C_Finalize with the last,
// and not at all when someone else in the process initialised it: theirs to
// finalise.  So keys and certificates opened at once from the same module
// each hold a Module of their own.
class Module {
public:
    explicit Module(const std::string& path) : path_(path), functions_(load(path)), identity_(identify()) {
        const CK_RV rv = p11_kit_module_initialize(functions_.get());
        if (rv != CKR_OK)
            throw Error(Cause::ModuleNotLoaded, "the PKCS #11 module " + quoted(path_) +
                                                    " cannot start: C_Initialize returned " + returnValueName(rv));
    }
    ~Module() { p11_kit_module_finalize(functions_.get()); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    CK_FUNCTION_LIST* operator->() const { return functions_.get(); }
    const std::string& path() const { return path_; }

    // A login belongs to the token, not to the session that made it: every
    // session on that token shares it, whichever user of the module opened
    // it, and C_Logout ends it for all.  So the sessions share one mark of
    // it, and the last one logs out.
    std::shared_ptr<LoginMark> loginOn(CK_SLOT_ID slot) const {
        std::lock_guard<std::mutex> lock(loginsMutex());
        return logins()[{identity_, slot}].lock();
    }
    std::shared_ptr<LoginMark> markLogin(CK_SLOT_ID slot) const {
        auto mark = std::make_shared<LoginMark>();
        std::lock_guard<std::mutex> lock(loginsMutex());
        logins()[{identity_, slot}] = mark;
        return mark;
    }

    // Fails with a TokenFailure sentence naming the call and the token's code.
    void check(CK_RV rv, const char* call) const {
        if (rv != CKR_OK)
            throw Error(Cause::TokenFailure,
                        "the PKCS #11 module " + quoted(path_) + " failed " + call + ": " + returnValueName(rv));
    }

private:
    static ModuleFunctionsPtr load(const std::string& path) {
        ModuleFunctionsPtr functions(p11_kit_module_load(pathToLoad(path).c_str(), 0));
        if (!functions) throw Error(Cause::ModuleNotLoaded, whyNotLoaded(path));
        return functions;
    }

    // p11-kit loads a library once however many users and names it has, and
    // tells it by the file it was first loaded from.
    std::string identify() const {
        TextPtr file(p11_kit_module_get_filename(functions_.get()));
        return file ? std::string(file.get()) : path_;
    }

    using Logins = std::map<std::pair<std::string, CK_SLOT_ID>, std::weak_ptr<LoginMark>>;
    static Logins& logins() {
        static Logins marks;
        return marks;
    }
    static std::mutex& loginsMutex() {
        static std::mutex mutex;
        return mutex;
    }

    std::string path_;
    ModuleFunctionsPtr functions_;  // released last, after C_Finalize
    std::string identity_;
};


struct FoundToken {
    CK_SLOT_ID slot;
    std::string label;
    CK_FLAGS flags;
};

bool matches(const std::optional<std::string>& wanted, const unsigned char* field, size_t width) {
    return !wanted || *wanted == paddedField(field, width);
}

bool matches(const Uri& uri, const CK_TOKEN_INFO& info) {
    return matches(uri.token, info.label, sizeof info.label) &&
           matches(uri.manufacturer, info.manufacturerID, sizeof info.manufacturerID) &&
           matches(uri.serial, info.serialNumber, sizeof info.serialNumber) &&
           matches(uri.model, info.model, sizeof info.model);
}

// "'release', 'staging'": the labels in order, whatever the slot order.
std::string labelList(std::vector<std::string> labels) {
    std::sort(labels.begin(), labels.end());
    std::string list;
    for (const std::string& label : labels) list += (list.empty() ? "" : ", ") + quoted(label);
    return list;
}

// Calls `visit` with each slot that holds an initialised token; the answer
// of C_GetSlotList.
template <class Visit>
CK_RV eachToken(CK_FUNCTION_LIST* functions, Visit visit) {
    CK_ULONG count = 0;
    CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return rv;
    std::vector<CK_SLOT_ID> slots(count);
    rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) return rv;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (functions->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) visit(slot, info);
    }
    return CKR_OK;
}

inline void releaseModules(CK_FUNCTION_LIST** modules) { p11_kit_modules_release(modules); }
using ModuleListPtr = std::unique_ptr<CK_FUNCTION_LIST*, Deleter<releaseModules>>;

// The file of the one module registered with p11-kit (as its proxy module
// would reach them) whose tokens include one the URI picks: so that the
// tokens registered with p11-kit need no module-path.  Each is started only
// to be asked, and ended again.
std::optional<std::string> registeredModuleFor(const Uri& uri) {
    ModuleListPtr modules(p11_kit_modules_load(nullptr, 0));
    std::vector<std::string> holding;
    for (CK_FUNCTION_LIST** m = modules.get(); m != nullptr && *m != nullptr; ++m) {
        if (p11_kit_module_initialize(*m) != CKR_OK) continue;
        bool matched = false;
        eachToken(*m, [&](CK_SLOT_ID, const CK_TOKEN_INFO& info) { matched = matched || matches(uri, info); });
        p11_kit_module_finalize(*m);
        TextPtr file(p11_kit_module_get_filename(*m));
        if (matched && file) holding.push_back(file.get());
    }
    if (holding.size() > 1)
        throw Error(Cause::NoToken, std::to_string(holding.size()) +
                                        " modules registered with p11-kit have a token that matches " +
                                        uri.tokenSelector() + " (" + labelList(holding) +
                                        "): name one with module-path");
    if (holding.empty()) return std::nullopt;
    return holding.front();
}

std::string modulePath(const Uri& uri) {
    if (uri.modulePath) return *uri.modulePath;
    const char* fromEnvironment = std::getenv(MODULE_VARIABLE);
    if (fromEnvironment && *fromEnvironment) return fromEnvironment;
    if (const std::optional<std::string> registered = registeredModuleFor(uri)) return *registered;
    throw Error(Cause::ModuleNotLoaded,
                std::string("no PKCS #11 module is named: give module-path in the URI or set ") + MODULE_VARIABLE +
                    " (no module registered with p11-kit has a token that matches " + uri.tokenSelector() + ")");
}

// Among the slots with an initialised token, the one the URI's token
// attributes pick; the sentences list what is there, since a label typed
// wrong is the usual cause.
FoundToken findToken(const Module& module, const Uri& uri) {
    std::vector<FoundToken> found;
    std::vector<std::string> present;
    const CK_RV rv = eachToken(module.operator->(), [&](CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
        present.push_back(paddedField(info.label, sizeof info.label));
        if (matches(uri, info)) found.push_back({slot, present.back(), info.flags});
    });
    module.check(rv, "C_GetSlotList");
    const std::string where = " in the PKCS #11 module " + quoted(module.path());
    if (found.empty())
        throw Error(Cause::NoToken, "no token matches " + uri.tokenSelector() + where + " (" +
                                        (present.empty() ? "it has no token" : "it has " + labelList(present)) + ")");
    if (found.size() > 1)
        throw Error(Cause::NoToken, std::to_string(found.size()) + " tokens match " + uri.tokenSelector() + where +
                                        " (" + labelList(present) + "): name one with token=");
    return found.front();
}

// The PIN as the URI or the environment gives it, read only now, when the
// login needs it.
Pin readPinFile(const std::string& path) {
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) {
        const std::string why = std::strerror(errno);
        throw Error(Cause::PinUnreadable, "the PIN file " + quoted(path) + " cannot be read: " + why);
    }
    std::string text;
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
    OPENSSL_cleanse(chunk, sizeof chunk);
    const bool failed = std::ferror(file.get()) != 0;
    Pin pin = pinFromFileText(text);
    OPENSSL_cleanse(&text[0], text.size());
    if (failed) throw Error(Cause::PinUnreadable, "the PIN file " + quoted(path) + " cannot be read");
    if (pin.size() == 0) throw Error(Cause::PinUnreadable, "the PIN file " + quoted(path) + " holds no PIN");
    return pin;
}

std::optional<Pin> pinFor(const Uri& uri) {
    if (uri.pinSource) return readPinFile(*uri.pinSource);
    if (uri.pinValue) return Pin(std::string(uri.pinValue->data(), uri.pinValue->size()));
    const char* fromEnvironment = std::getenv(PIN_VARIABLE);
    if (fromEnvironment && *fromEnvironment) return Pin(fromEnvironment);
    return std::nullopt;
}

PinPrompt& pinPrompt() {
    static PinPrompt prompt = nullptr;
    return prompt;
}

}  // namespace

void setPinPrompt(PinPrompt prompt) { pinPrompt() = prompt; }

// A session on the token, with its share of the login, if it needs one.
class Session {
public:
    Session(std::unique_ptr<Module> module, const FoundToken& token) : module_(std::move(module)), token_(token) {
        module_->check((*module_)->C_OpenSession(token_.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_),
                       "C_OpenSession");
    }
    ~Session() {
        if (login_ && login_.use_count() == 1) (*module_)->C_Logout(handle_);
        login_.reset();
        (*module_)->C_CloseSession(handle_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_FUNCTION_LIST* operator->() const { return module_->operator->(); }
    CK_SESSION_HANDLE handle() const { return handle_; }
    bool loginRequired() const { return token_.flags & CKF_LOGIN_REQUIRED; }
    // "the token 'release'"
    std::string tokenName() const { return "the token " + quoted(token_.label); }

    // One C_Login, whatever it answers, unless another session of ours on
    // the token has logged in already.
    void logIn(const std::optional<Pin>& given) {
        if ((login_ = module_->loginOn(token_.slot))) return;
        const bool pinPad = token_.flags & CKF_PROTECTED_AUTHENTICATION_PATH;
        std::optional<Pin> asked;
        if (!given && !pinPad && pinPrompt() != nullptr) asked = pinPrompt()(tokenName());
        const std::optional<Pin>& pin = given ? given : asked;
        if (!pin && !pinPad)
            throw Error(Cause::PinMissing, tokenName() + " needs a PIN: give pin-source or pin-value in the URI, or set " +
                                               PIN_VARIABLE);
        CK_UTF8CHAR* text = pin ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())) : nullptr;
        const CK_RV rv = (*module_)->C_Login(handle_, CKU_USER, text, pin ? pin->size() : 0);
        if (rv == CKR_USER_ALREADY_LOGGED_IN) return;  // by someone else in this process: theirs to end
        if (rv != CKR_OK)
            throw Error(Cause::PinRejected, tokenName() + " refused the login: " + returnValueName(rv) +
                                                " (not tried again, so that the token does not lock)");
        login_ = module_->markLogin(token_.slot);
    }

    void check(CK_RV rv, const char* call) const {
        if (rv != CKR_OK)
            throw Error(Cause::TokenFailure, tokenName() + " failed " + call + ": " + returnValueName(rv));
    }

private:
    std::unique_ptr<Module> module_;  // closed after the session and the login
    FoundToken token_;
    CK_SESSION_HANDLE handle_ = 0;
    std::shared_ptr<LoginMark> login_;
};

namespace {

std::unique_ptr<Session> openSession(const Uri& uri) {
    auto module = std::make_unique<Module>(modulePath(uri));
    const FoundToken token = findToken(*module, uri);
    return std::make_unique<Session>(std::move(module), token);
}

// Ends the search a C_FindObjectsInit started, however the search ends.
class Search {
public:
    Search(const Session& session, std::vector<CK_ATTRIBUTE>& pattern) : session_(session) {
        session_.check(session_->C_FindObjectsInit(session_.handle(), pattern.data(), pattern.size()),
                       "C_FindObjectsInit");
    }
    ~Search() { session_->C_FindObjectsFinal(session_.handle()); }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // Up to two matches: enough to tell one from many.
    std::vector<CK_OBJECT_HANDLE> firstTwo() {
        CK_OBJECT_HANDLE objects[2];
        CK_ULONG count = 0;
        session_.check(session_->C_FindObjects(session_.handle(), objects, 2, &count), "C_FindObjects");
        return std::vector<CK_OBJECT_HANDLE>(objects, objects + count);
    }

private:
    const Session& session_;
};

const char* className(CK_OBJECT_CLASS objectClass) {
    switch (objectClass) {
        case CKO_PRIVATE_KEY: return "private key";
        case CKO_PUBLIC_KEY: return "public key";
        default: return "certificate";
    }
}

// The one object of `objectClass` that the URI's label and id pick.
CK_OBJECT_HANDLE findObject(const Session& session, const Uri& uri, CK_OBJECT_CLASS objectClass) {
    CK_OBJECT_CLASS wantedClass = objectClass;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    std::vector<CK_ATTRIBUTE> pattern{{CKA_CLASS, &wantedClass, sizeof wantedClass}};
    if (objectClass == CKO_CERTIFICATE) pattern.push_back({CKA_CERTIFICATE_TYPE, &x509, sizeof x509});
    std::string label = uri.object.value_or("");
    Bytes id = uri.id.value_or(Bytes());
    if (uri.object) pattern.push_back({CKA_LABEL, label.data(), label.size()});
    if (uri.id) pattern.push_back({CKA_ID, id.data(), id.size()});
    const std::vector<CK_OBJECT_HANDLE> found = Search(session, pattern).firstTwo();
    const std::string what = std::string(className(objectClass)) + " with " + uri.objectSelector();
    if (found.empty()) throw Error(Cause::NoObject, session.tokenName() + " holds no " + what);
    if (found.size() > 1)
        throw Error(Cause::NoObject, session.tokenName() + " holds more than one " + what + ": name one with object= or id=");
    return found.front();
}

// An attribute's bytes, or nothing when the object has none or keeps it secret.
std::optional<Bytes> attribute(const Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (session->C_GetAttributeValue(session.handle(), object, &query, 1) != CKR_OK ||
        query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return std::nullopt;
    Bytes value(query.ulValueLen);
    query.pValue = value.data();
    if (session->C_GetAttributeValue(session.handle(), object, &query, 1) != CKR_OK) return std::nullopt;
    value.resize(query.ulValueLen);
    return value;
}

template <class T>
std::optional<T> scalarAttribute(const Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    const std::optional<Bytes> bytes = attribute(session, object, type);
    if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes->data(), sizeof value);
    return value;
}

void checkWantedType(const Uri& uri, ObjectType wanted, const char* use) {
    if (uri.type == ObjectType::Any || uri.type == wanted) return;
    const char* given = uri.type == ObjectType::PrivateKey  ? "type=private names a private key"
                        : uri.type == ObjectType::PublicKey ? "type=public names a public key"
                                                            : "type=cert names a certificate";
    throw Error(Cause::MalformedUri, std::string("the URI's ") + given + ", where " + use + " is needed");
}

void checkRsaSigningKey(const Session& session, CK_OBJECT_HANDLE key, const std::string& name) {
    const auto keyType = scalarAttribute<CK_KEY_TYPE>(session, key, CKA_KEY_TYPE);
    if (keyType != CKK_RSA)
        throw Error(Cause::NotRsaSigningKey,
                    "the private key " + name + " is " +
                        (keyType ? "of type " + keyTypeName(*keyType) : std::string("of no stated type")) +
                        ", not an RSA signing key");
    const auto maySign = scalarAttribute<CK_BBOOL>(session, key, CKA_SIGN);
    if (maySign != CK_TRUE)
        throw Error(Cause::NotRsaSigningKey, "the RSA key " + name + " may not sign (its CKA_SIGN is not true)");
}

BignumPtr bignum(const Bytes& bigEndian) {
    return BignumPtr(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

EvpPkeyPtr rsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
    BignumPtr n = bignum(modulus), e = bignum(exponent);
    ParamBuilderPtr builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return EvpPkeyPtr(key);
}

// The public object that shares the private key's CKA_ID: some tokens do
// not show the modulus on the private key itself.
std::optional<CK_OBJECT_HANDLE> matchingPublicObject(const Session& session, CK_OBJECT_HANDLE key) {
    std::optional<Bytes> id = attribute(session, key, CKA_ID);
    if (!id || id->empty()) return std::nullopt;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    std::vector<CK_ATTRIBUTE> pattern{{CKA_CLASS, &publicClass, sizeof publicClass},
                                      {CKA_ID, id->data(), id->size()}};
    const std::vector<CK_OBJECT_HANDLE> found = Search(session, pattern).firstTwo();
    if (found.empty()) return std::nullopt;
    return found.front();
}

EvpPkeyPtr publicHalf(const Session& session, CK_OBJECT_HANDLE key, const std::string& name) {
    std::optional<Bytes> modulus = attribute(session, key, CKA_MODULUS);
    std::optional<Bytes> exponent = attribute(session, key, CKA_PUBLIC_EXPONENT);
    if (!modulus || !exponent) {
        if (const auto publicObject = matchingPublicObject(session, key)) {
            modulus = attribute(session, *publicObject, CKA_MODULUS);
            exponent = attribute(session, *publicObject, CKA_PUBLIC_EXPONENT);
        }
    }
    if (!modulus || !exponent || modulus->empty() || exponent->empty())
        throw Error(Cause::NotRsaSigningKey, "the public half of the RSA key " + name +
                                                 " cannot be read: neither the key nor a public key with its"
                                                 " CKA_ID shows CKA_MODULUS and CKA_PUBLIC_EXPONENT");
    EvpPkeyPtr publicKey = rsaPublicKey(*modulus, *exponent);
    if (!publicKey)
        throw Error(Cause::NotRsaSigningKey,
                    "the public half of the RSA key " + name + " is no valid RSA public key");
    return publicKey;
}

}  // namespace

TokenKey::TokenKey(const Uri& uri) {
    checkWantedType(uri, ObjectType::PrivateKey, "a private key");
    session_ = openSession(uri);
    if (session_->loginRequired()) session_->logIn(pinFor(uri));
    handle_ = findObject(*session_, uri, CKO_PRIVATE_KEY);
    name_ = uri.objectSelector() + " in " + session_->tokenName();
    checkRsaSigningKey(*session_, handle_, name_);
    publicKey_ = publicHalf(*session_, handle_, name_);
}

TokenKey::~TokenKey() = default;

Signer TokenKey::signer() { return Signer{&TokenKey::signDigest, this}; }

int TokenKey::signDigest(void* context, const unsigned char* digest, uint32_t digestLength, unsigned char* sig,
                         uint32_t capacity) {
    auto* self = static_cast<TokenKey*>(context);
    try {
        self->lastError_.clear();
        return self->sign(digest, digestLength, sig, capacity);
    } catch (const std::exception& e) {
        self->lastError_ = e.what();
    } catch (...) {
        self->lastError_ = "the token signer failed";
    }
    return -1;
}

int TokenKey::sign(const unsigned char* digest, uint32_t digestLength, unsigned char* sig, uint32_t capacity) {
    if (digestLength != SHA1_LENGTH)
        throw Error(Cause::TokenFailure, "the token signer was handed " + std::to_string(digestLength) +
                                             " bytes where a SHA-1 digest has 20");
    // CKM_RSA_PKCS pads what it is given: the token signs the whole DigestInfo.
    Bytes digestInfo = sha1DigestInfo(Bytes(digest, digest + digestLength));
    if (digestInfo.empty()) throw std::bad_alloc();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    session_->check((*session_)->C_SignInit(session_->handle(), &mechanism, handle_), "C_SignInit");
    CK_ULONG length = capacity;
    session_->check((*session_)->C_Sign(session_->handle(), digestInfo.data(), digestInfo.size(), sig, &length),
                    "C_Sign");
    if (length == 0 || length > capacity)
        throw Error(Cause::TokenFailure, session_->tokenName() + " returned a signature of " + std::to_string(length) +
                                             " bytes");
    return static_cast<int>(length);
}

X509Ptr readCertificate(const Uri& uri) {
    checkWantedType(uri, ObjectType::Certificate, "a certificate");
    std::unique_ptr<Session> session = openSession(uri);
    if (session->loginRequired()) {
        std::optional<Pin> pin = pinFor(uri);
        if (pin) session->logIn(pin);
    }
    const CK_OBJECT_HANDLE object = findObject(*session, uri, CKO_CERTIFICATE);
    const std::optional<Bytes> der = attribute(*session, object, CKA_VALUE);
    const unsigned char* p = der ? der->data() : nullptr;
    X509Ptr certificate(der ? d2i_X509(nullptr, &p, static_cast<long>(der->size())) : nullptr);
    if (!certificate || p != der->data() + der->size())
        throw Error(Cause::NotCertificate, "the certificate " + uri.objectSelector() + " in " + session->tokenName() +
                                               " holds no X.509 certificate in its CKA_VALUE");
    return certificate;
}

std::string readCertificatePem(const Uri& uri) {
    X509Ptr certificate = readCertificate(uri);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1)
        throw Error(Cause::NotCertificate, "the certificate from the token cannot be written as PEM");
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace tessel::pkcs11
