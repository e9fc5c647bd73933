// PKCS #11 URIs as -k and -c take them: what each attribute becomes, and the
// sentence for each malformed form, none of which quotes a value back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "uri.h"

using namespace tessel::pkcs11;

namespace {

using Text = std::optional<std::string>;
using Id = std::optional<std::vector<unsigned char>>;

// Copies the PIN by pointer and length so that it compares with the plain text in a table row. An
// absent PIN stays std::nullopt while "pin-value=" gives an empty string, so the two cases are
// told apart.
std::optional<std::string> pinText(const Uri& uri) {
    if (!uri.pinValue) return std::nullopt;
    return std::string(uri.pinValue->data(), uri.pinValue->size());
}

}  // namespace

// Every row states the whole expected result, so a value that lands in the wrong field fails as
// surely as one that is lost. Percent-decoding happens once: in "12%2534" the "%25" becomes '%'
// and the "34" after it stays as it is, giving "12%34"; a second pass would give "124".
TEST(Pkcs11Uri, EachAttributeDecoded) {
    const struct {
        const char* text;
        // An empty initialiser here means that the attribute must be absent, while "" means
        // present with no value, as "token=" gives. In the object "a%3Bb%3Fc=d" the encoded ';'
        // and '?' do not split the URI, and the second '=' belongs to the value.
        Text token, manufacturer, serial, model, object;
        Id id;
        // The type is no optional: a URI without a type attribute is expected to give
        // ObjectType::Any.
        ObjectType type;
        Text modulePath, pinSource, pinValue;
    } cases[] = {
        {"pkcs11:", {}, {}, {}, {}, {}, {}, ObjectType::Any, {}, {}, {}},
        {"pkcs11:token=release;object=fw-signing;type=private", "release", {}, {}, {}, "fw-signing", {},
         ObjectType::PrivateKey, {}, {}, {}},
        {"PKCS11:token=My%20Token;id=%01%02%fF;type=cert", "My Token", {}, {}, {}, {},
         std::vector<unsigned char>{1, 2, 255}, ObjectType::Certificate, {}, {}, {}},
        {"pkcs11:manufacturer=SoftHSM%20project;serial=42;model=SoftHSM%20v2;type=public"
         "?module-path=/usr/lib/m.so&pin-source=file:/run/pin",
         {}, "SoftHSM project", "42", "SoftHSM v2", {}, {}, ObjectType::PublicKey, "/usr/lib/m.so", "/run/pin", {}},
        {"pkcs11:object=a%3Bb%3Fc=d?pin-source=file:///run/pin", {}, {}, {}, {}, "a;b?c=d", {}, ObjectType::Any, {},
         "/run/pin", {}},
        {"pkcs11:?pin-source=file://localhost/run/pin", {}, {}, {}, {}, {}, {}, ObjectType::Any, {}, "/run/pin", {}},
        {"pkcs11:?pin-source=pins/release.txt", {}, {}, {}, {}, {}, {}, ObjectType::Any, {}, "pins/release.txt", {}},
        {"pkcs11:id=A?pin-value=12%2534&module-path=m.so", {}, {}, {}, {}, {}, std::vector<unsigned char>{'A'},
         ObjectType::Any, "m.so", {}, "12%34"},
        {"pkcs11:token=?pin-value=", "", {}, {}, {}, {}, {}, ObjectType::Any, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Uri uri = parseUri(c.text);
        // Comparing optionals also checks absence: an empty one equals an empty one, and never an
        // optional that holds "".
        EXPECT_EQ(c.token, uri.token);
        EXPECT_EQ(c.manufacturer, uri.manufacturer);
        EXPECT_EQ(c.serial, uri.serial);
        EXPECT_EQ(c.model, uri.model);
        EXPECT_EQ(c.object, uri.object);
        EXPECT_EQ(c.id, uri.id);
        EXPECT_EQ(c.type, uri.type);
        EXPECT_EQ(c.modulePath, uri.modulePath);
        EXPECT_EQ(c.pinSource, uri.pinSource);
        EXPECT_EQ(c.pinValue, pinText(uri));
    }
}

// Attributes are counted from 1, separately in the path and in the query, and a separator at the
// end opens one more, empty attribute: "token=a;" fails at path attribute 2. An unknown query name
// is reported before its value is decoded and before repeats are looked for, as the rows with
// "%zz" and with the same unknown name twice show.
TEST(Pkcs11Uri, MalformedOnesAreRefusedWithTheirFault) {
    const struct {
        const char* text;
        const char* fault;
    } cases[] = {
        {"file:/keys/dev.key", "it does not start with \"pkcs11:\""},
        {"pkcs11", "it does not start with \"pkcs11:\""},
        {"pkcs11:token", "path attribute 1 has no '=' (attributes are NAME=VALUE)"},
        {"pkcs11:token=a;;object=b", "path attribute 2 is empty"},
        {"pkcs11:token=a;", "path attribute 2 is empty"},
        {"pkcs11:=a", "path attribute 1 has no name"},
        {"pkcs11:?pin-value=4711&", "query attribute 2 is empty"},
        {"pkcs11:?4711", "query attribute 1 has no '=' (attributes are NAME=VALUE)"},
        {"pkcs11:object=%4", "the value of 'object' has a '%' without two hexadecimal digits after it"},
        {"pkcs11:object=%zz", "the value of 'object' has a '%' without two hexadecimal digits after it"},
        {"pkcs11:?pin-value=47%1", "the value of 'pin-value' has a '%' without two hexadecimal digits after it"},
        {"pkcs11:slot-id=1", "the path attribute 'slot-id' is not one of token, manufacturer, serial, model, object, id, type"},
        // A name in the query is never quoted: it may be the PIN, typed in
        // the wrong place.
        {"pkcs11:?module-name=softhsm2",
         "the token URI has an unknown query attribute (attribute 1 of the query is not one of module-path, pin-source, "
         "pin-value)"},
        {"pkcs11:?pin-value=12&4711=1",
         "the token URI has an unknown query attribute (attribute 2 of the query is not one of module-path, pin-source, "
         "pin-value)"},
        {"pkcs11:?4711=1&4711=1",
         "the token URI has an unknown query attribute (attribute 1 of the query is not one of module-path, pin-source, "
         "pin-value)"},
        {"pkcs11:?4711=%zz",
         "the token URI has an unknown query attribute (attribute 1 of the query is not one of module-path, pin-source, "
         "pin-value)"},
        {"pkcs11:token=a;token=b", "the attribute 'token' appears twice"},
        {"pkcs11:?pin-value=1&pin-value=2", "the attribute 'pin-value' appears twice"},
        {"pkcs11:type=secret-key", "type=secret-key is not one of private, public, cert"},
        {"pkcs11:?pin-source=/run/pin&pin-value=4711", "it gives both pin-source and pin-value; give one"},
        {"pkcs11:?pin-source=%7C/usr/bin/ask-pin", "pin-source names a program, and tessel reads the PIN from a file only"},
        {"pkcs11:?pin-source=file://vault/run/pin", "pin-source names a file on another host"},
        {"pkcs11:?pin-source=file://", "pin-source names no file"},
        {"pkcs11:?pin-source=", "pin-source is empty"},
        {"pkcs11:?module-path=", "module-path is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)parseUri(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(Cause::MalformedUri, e.cause());
            // The whole sentence is compared, with the common prefix added here, so that any extra
            // text, such as a value quoted back, fails the row.
            EXPECT_EQ(std::string("malformed PKCS #11 URI: ") + c.fault, e.what());
        }
    }
}

// The selectors are rebuilt from the decoded fields and do not echo the input. The second row
// gives its attributes out of order and gets them back as token, serial, model and as object, id.
// Label text is encoded where it must be (' ' as "%20", ';' as "%3B"), but an id byte by byte:
// "%01A" returns as "%01%41".
TEST(Pkcs11Uri, SelectorsForSentencesLeaveTheQueryOut) {
    const struct {
        const char* text;
        const char* token;
        const char* object;
    } cases[] = {
        {"pkcs11:?pin-value=4711", "any token", "any label or id"},
        {"pkcs11:model=v2;token=My%20Token;serial=42;id=%01A;object=fw%3Bkey?pin-value=4711",
         "token=My%20Token;serial=42;model=v2", "object=fw%3Bkey;id=%01%41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Uri uri = parseUri(c.text);
        EXPECT_EQ(c.token, uri.tokenSelector());
        EXPECT_EQ(c.object, uri.objectSelector());
    }
}

// The colon belongs to the scheme, so a file called "pkcs11" is still a file name, and the scheme
// counts at the very start only, so a path with "pkcs11:" further in is one too.
TEST(Pkcs11Uri, TheSchemeIsRecognisedInAnyCase) {
    EXPECT_TRUE(isPkcs11Uri("pkcs11:"));
    EXPECT_TRUE(isPkcs11Uri("PkCs11:token=a"));
    EXPECT_FALSE(isPkcs11Uri("pkcs11"));
    EXPECT_FALSE(isPkcs11Uri("keys/pkcs11:dev.key"));
    EXPECT_FALSE(isPkcs11Uri("dev.key"));
}

// Reading the moved-from Pin is deliberate: its size must be 0 after the move, which a plain
// std::string would not promise.
TEST(Pkcs11Uri, APinMovedAwayIsGoneFromItsOldPlace) {
    Pin first(std::string("4711"));
    Pin second(std::move(first));
    EXPECT_EQ(0u, first.size());
    EXPECT_EQ("4711", std::string(second.data(), second.size()));
}
