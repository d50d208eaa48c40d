/*
 * Drives the PKCS#11 C functions against a test card and checks both sides of each exchange. A
 * test opens its sessions, calls the API through small search, read and key-generation helpers,
 * and compares return codes and attribute bytes; where the card matters, it also looks at the
 * card's files, keys and command transcript. Handles tie the two sides together, since a card
 * object's handle is a range constant combined with its number on the card. Order matters within a
 * test: login state decides what can be created, seen and deleted, and the transcript has to be
 * cleared before the calls whose commands are checked.
 */
#include "pkcs11-module/sessions/object_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hex.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/testing/module_fixture_test_support.h"

namespace kamvo {
namespace object_functions_test {

namespace {

using testing::kUserPin;
using testing::ModuleTest;
using testing::pinBytes;
using testing::pinLength;

// A session is read-only when CKF_RW_SESSION is left out; PKCS#11 wants CKF_SERIAL_SESSION in
// either case.
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;

// The entry keeps the pointer, not the bytes, so the value has to outlive the template.
// CK_ATTRIBUTE has a single non-const pointer for input and output, hence the cast; the same
// helper also wraps buffers that the module writes to. The length is in bytes, and strings are
// given without their closing zero.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    return {type, const_cast<void*>(value), length};
}

// These are objects, not plain macros, because a template entry needs an address to point to.
const CK_ULONG kData = CKO_DATA;
const CK_ULONG kDomain = CKO_DOMAIN_PARAMETERS;
const CK_ULONG kPrivateClass = CKO_PRIVATE_KEY;
// CK_BBOOL is one byte wide, which is why the templates pass a length of 1 with these.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;
// Parameter sets travel as whole DER object identifiers, tag and length bytes included: 06 07 and
// seven more bytes make 9 here, 06 09 and nine more make 11 for the 512-bit sets. The tests rely
// on these two sizes.
const std::vector<uint8_t> kCryptoProA = utils::fromHex("06072A850302022301");
const std::vector<uint8_t> kCryptoProB = utils::fromHex("06072A850302022302");
const std::vector<uint8_t> kTc26_512A = utils::fromHex("06092A8503070102010201");
const std::vector<uint8_t> kTc26_512C = utils::fromHex("06092A8503070102010203");

class ObjectFunctions : public ModuleTest {
protected:
    // ASSERT_EQ returns from this helper, not from the calling test, and needs a void function to
    // do so. After a failed login the test goes on with the failure recorded.
    void login(CK_SESSION_HANDLE session) {
        ASSERT_EQ(C_Login(session, CKU_USER, pinBytes(kUserPin), pinLength(kUserPin)), CKR_OK);
    }
    // Runs one complete search and returns its handles in the order found. The step is the most
    // handles asked for per call; a step of 1 makes the module keep its place between calls. The
    // search is closed at the end, so the same session can start another one.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ,
                                       CK_ULONG step = 64) {
        // An empty template goes in as null with a count of 0, which matches all visible objects.
        // Null with a count above 0 is an error, checked in a later test.
        EXPECT_EQ(C_FindObjectsInit(session, templ.empty() ? nullptr : templ.data(), templ.size()),
                  CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        // A batch smaller than the step does not end the loop, a count of zero does. With 21
        // matches and a step of 64, the first call gives 21 and the second gives 0. Since count is
        // reset each round, a failing call that leaves it alone ends the loop too.
        for (;;) {
            std::vector<CK_OBJECT_HANDLE> some(step);
            CK_ULONG count = 0;
            EXPECT_EQ(C_FindObjects(session, some.data(), step, &count), CKR_OK);
            if (count == 0) {
                break;
            }
            all.insert(all.end(), some.begin(), some.begin() + static_cast<long>(count));
        }
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return all;
    }
    // Reads an attribute of unknown length in two calls: a null buffer asks for the length, then a
    // buffer of that size takes the bytes. If the first call fails, the result is empty and no
    // test failure is recorded, so callers must compare the result with what they expect.
    std::vector<uint8_t> value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE query{type, nullptr, 0};
        if (C_GetAttributeValue(session, object, &query, 1) != CKR_OK) {
            return {};
        }
        std::vector<uint8_t> bytes(query.ulValueLen);
        query.pValue = bytes.data();
        EXPECT_EQ(C_GetAttributeValue(session, object, &query, 1), CKR_OK);
        return bytes;
    }
    // Reads an attribute that is one CK_ULONG. A failed read returns 0, which is also the value of
    // CKO_DATA and CKK_RSA, so the expectation inside is what tells a failure from a real zero.
    CK_ULONG number(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ULONG result = 0;
        CK_ATTRIBUTE query{type, &result, sizeof result};
        EXPECT_EQ(C_GetAttributeValue(session, object, &query, 1), CKR_OK);
        return result;
    }
    // Hands back the return code unchecked, so that refusals can be compared as well as successes.
    // The templates are taken by value because the API wants non-const arrays; the values they
    // point to still belong to the caller.
    CK_RV generate(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                   std::vector<CK_ATTRIBUTE> publicTemplate,
                   std::vector<CK_ATTRIBUTE> privateTemplate, CK_OBJECT_HANDLE* publicKey,
                   CK_OBJECT_HANDLE* privateKey) {
        CK_MECHANISM m{mechanism, nullptr, 0};
        return C_GenerateKeyPair(session, &m, publicTemplate.data(), publicTemplate.size(),
                                 privateTemplate.data(), privateTemplate.size(), publicKey,
                                 privateKey);
    }
};

TEST_F(ObjectFunctions, EverySessionHoldsTheDomainParameters) {
    const CK_SESSION_HANDLE session = open();
    const auto found = find(session, {attribute(CKA_CLASS, &kDomain, sizeof kDomain)});
    ASSERT_EQ(found.size(), 21u);
    std::vector<std::string> exponents;
    int gost2001 = 0;
    // The two counts leave a remainder: of 21 objects, 3 are RSA and 4 are CKK_GOSTR3410, so 14
    // have other key types.
    for (const CK_OBJECT_HANDLE handle : found) {
        if (number(session, handle, CKA_KEY_TYPE) == CKK_RSA) {
            exponents.push_back(utils::toHex(value(session, handle, CKA_PUBLIC_EXPONENT)));
        } else if (number(session, handle, CKA_KEY_TYPE) == CKK_GOSTR3410) {
            ++gost2001;
        }
    }
    // Sorting the hex text makes the check independent of search order. As text, 010001 comes
    // before 03 and 03 before 2711; as numbers they are 65537, 3 and 10001.
    std::sort(exponents.begin(), exponents.end());
    EXPECT_EQ(exponents, (std::vector<std::string>{"010001", "03", "2711"}));
    EXPECT_EQ(gost2001, 4);
    const CK_SESSION_HANDLE other = open();
    // The second session sees 21 objects, not 42: the sets belong to the session that holds them
    // and are not shared through the slot.
    EXPECT_EQ(find(other, {attribute(CKA_CLASS, &kDomain, sizeof kDomain)}).size(), 21u);
    ASSERT_EQ(C_CloseSession(session), CKR_OK);
    CK_ULONG size = 0;
    // The handle came from the closed session, so it means nothing in this one, although this
    // session has parameter objects of its own.
    EXPECT_EQ(C_GetObjectSize(other, found.front(), &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectFunctions, CreatesFindsChangesAndDestroysSessionObjects) {
    const CK_SESSION_HANDLE session = open();
    const char label[] = "note";
    const uint8_t content[] = {1, 2, 3};
    std::vector<CK_ATTRIBUTE> templ = {attribute(CKA_CLASS, &kData, sizeof kData),
                                       attribute(CKA_LABEL, label, 4),
                                       attribute(CKA_VALUE, content, 3)};
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(C_CreateObject(session, templ.data(), templ.size(), &handle), CKR_OK);
    // Token data objects carry kDataObjectRange in their handles, so a handle below it marks an
    // object that lives in the session.
    EXPECT_LT(handle, kDataObjectRange);
    // Neither attribute was in the template. Creation fills in defaults: CKA_TOKEN is false, and
    // CKA_APPLICATION is a single zero byte, not an empty value.
    EXPECT_EQ(value(session, handle, CKA_TOKEN), std::vector<uint8_t>{0});
    EXPECT_EQ(value(session, handle, CKA_APPLICATION), std::vector<uint8_t>{0});

    // A short buffer fails its entry alone.
    char shortLabel[3];
    uint8_t wholeValue[3];
    CK_ATTRIBUTE query[] = {attribute(CKA_LABEL, shortLabel, 3),
                            attribute(CKA_VALUE, wholeValue, 3)};
    // The label has four bytes and its buffer three, while the value fits exactly. The call
    // reports an error although the second entry was answered, so a caller has to look at each
    // length, not just at the return code.
    EXPECT_EQ(C_GetAttributeValue(session, handle, query, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(query[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(query[1].ulValueLen, 3u);

    const CK_ULONG otherClass = CKO_PRIVATE_KEY;
    // The class cannot be changed, yet asking for it is no error: the call succeeds, the label
    // becomes x and the class stays CKO_DATA.
    CK_ATTRIBUTE change[] = {attribute(CKA_LABEL, "x", 1),
                             attribute(CKA_CLASS, &otherClass, sizeof otherClass)};
    ASSERT_EQ(C_SetAttributeValue(session, handle, change, 2), CKR_OK);
    EXPECT_EQ(value(session, handle, CKA_LABEL), std::vector<uint8_t>{'x'});
    EXPECT_EQ(number(session, handle, CKA_CLASS), CKO_DATA);

    // One by one, then none.
    const auto data = find(session, {attribute(CKA_CLASS, &kData, sizeof kData)}, 1);
    EXPECT_EQ(data, std::vector<CK_OBJECT_HANDLE>{handle});

    CK_OBJECT_HANDLE copy = 0;
    // A null template with a count of 0 asks for a plain copy, with no attribute replaced.
    ASSERT_EQ(C_CopyObject(session, handle, nullptr, 0, &copy), CKR_OK);
    EXPECT_EQ(value(session, copy, CKA_VALUE), std::vector<uint8_t>(content, content + 3));

    // Destroying ends the searches of the slot's other sessions.
    const CK_SESSION_HANDLE other = open();
    // The search is started before the object is destroyed and in a different session, so the
    // error that follows shows that the destroy reached beyond its own session.
    ASSERT_EQ(C_FindObjectsInit(other, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_DestroyObject(session, handle), CKR_OK);
    CK_OBJECT_HANDLE out[4];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(other, out, 4, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_DestroyObject(session, handle), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_FindObjectsInit(session, nullptr, 2), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjectFunctions, RefusesWhatASessionMayNotCreate) {
    const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    const CK_ULONG gost = CKK_GOSTR3410;
    const CK_ULONG rsa = CKK_RSA;
    const CK_ULONG hardware = CKO_HW_FEATURE;
    const uint8_t point[64] = {};
    // Each row is one template tried in a fresh session. Two rows succeed and mark where the
    // checks end: an RSA public key passes without any key material, while a GOST key needs its
    // parameter set, and a hardware feature can be created even in a read-only session. The
    // entries point to the constants above, which live as long as the table.
    const struct {
        const char* name;
        std::vector<CK_ATTRIBUTE> templ;
        CK_FLAGS flags;
        CK_RV expected;
    } cases[] = {
        {"token object without login",
         {attribute(CKA_CLASS, &kData, sizeof kData), attribute(CKA_TOKEN, &kTrue, 1)},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_USER_NOT_LOGGED_IN},
        {"GOST key without its parameters",
         {attribute(CKA_CLASS, &publicClass, sizeof publicClass),
          attribute(CKA_KEY_TYPE, &gost, sizeof gost), attribute(CKA_VALUE, point, 64)},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_TEMPLATE_INCOMPLETE},
        {"RSA key",
         {attribute(CKA_CLASS, &publicClass, sizeof publicClass),
          attribute(CKA_KEY_TYPE, &rsa, sizeof rsa)},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_OK},
        {"private key",
         {attribute(CKA_CLASS, &kPrivateClass, sizeof kPrivateClass)},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_FUNCTION_REJECTED},
        {"hardware feature", {attribute(CKA_CLASS, &hardware, sizeof hardware)}, kReadOnly, CKR_OK},
        {"local object",
         {attribute(CKA_CLASS, &kData, sizeof kData), attribute(CKA_LOCAL, &kTrue, 1)},
         kReadOnly,
         CKR_TEMPLATE_INCONSISTENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE session = open(c.flags);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(session, const_cast<CK_ATTRIBUTE*>(c.templ.data()), c.templ.size(),
                                 &handle),
                  c.expected);
        C_CloseSession(session);
    }
}

TEST_F(ObjectFunctions, TokenObjectsLiveOnTheCard) {
    const CK_SESSION_HANDLE session = open();
    login(session);
    const char label[] = "on card";
    const uint8_t content[] = {9, 8, 7};
    std::vector<CK_ATTRIBUTE> templ = {
        attribute(CKA_CLASS, &kData, sizeof kData), attribute(CKA_TOKEN, &kTrue, 1),
        attribute(CKA_PRIVATE, &kFalse, 1), attribute(CKA_LABEL, label, 7),
        attribute(CKA_VALUE, content, 3)};
    // Opened while the user is logged in, so the refusal below comes from the session being
    // read-only and not from a missing login.
    const CK_SESSION_HANDLE readOnly = open(kReadOnly);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(C_CreateObject(readOnly, templ.data(), templ.size(), &handle), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(C_CreateObject(session, templ.data(), templ.size(), &handle), CKR_OK);
    // The refused attempt used up no number. The first stored object gets number 1, which shows
    // both in the handle and in the file id 0xD101.
    EXPECT_EQ(handle, kDataObjectRange | 1);
    const std::vector<uint8_t> stored = card_.objectFileContent(0xD101);
    // The file begins with a four-byte count of attributes, low byte first, so four bytes are the
    // least that can be there.
    ASSERT_GE(stored.size(), 4u);
    // The five given and seven defaults; the card number comes once the
    // card has assigned it.
    EXPECT_EQ(stored[0], 12u);
    // The object's number on the card, 1, as four bytes with the low byte first.
    EXPECT_EQ(value(session, handle, CKA_OBJECT_ID), utils::fromHex("01000000"));

    // After a logout the token objects are read from the card again.
    ASSERT_EQ(C_Logout(session), CKR_OK);
    const CK_SESSION_HANDLE again = session;
    // This search runs without a login. It finds the object because CKA_PRIVATE was given as
    // false.
    const auto found = find(again, {attribute(CKA_CLASS, &kData, sizeof kData)});
    ASSERT_EQ(found, std::vector<CK_OBJECT_HANDLE>{kDataObjectRange | 1});
    EXPECT_EQ(value(again, found[0], CKA_LABEL), std::vector<uint8_t>(label, label + 7));
    EXPECT_EQ(value(again, found[0], CKA_VALUE), std::vector<uint8_t>(content, content + 3));
    CK_ULONG size = 0;
    EXPECT_EQ(C_GetObjectSize(again, found[0], &size), CKR_OK);
    // For a token object the reported size is the length of its file on the card.
    EXPECT_EQ(size, stored.size());
    // The card deletes only for the user.
    EXPECT_EQ(C_DestroyObject(again, found[0]), CKR_USER_NOT_LOGGED_IN);
    login(again);
    EXPECT_EQ(C_DestroyObject(again, found[0]), CKR_OK);
    EXPECT_FALSE(card_.hasObjectFile(0xD101));
}

TEST_F(ObjectFunctions, UnreadableFilesBecomePlaceholders) {
    // The file has 13 bytes, and its number 5 leads to the handle kDataObjectRange | 5. The
    // object's attributes cannot be read from it, yet it still shows up in a search, with
    // CKO_HW_FEATURE as its class and the file's length as its size.
    card_.addObjectFile(0xD105, utils::fromHex("0100000003000000FF00000061"));
    const CK_SESSION_HANDLE session = open();
    const auto found = find(session, {});
    // An empty template also returns the session's domain parameters, so the test looks for one
    // handle instead of comparing the whole list.
    ASSERT_NE(std::find(found.begin(), found.end(), kDataObjectRange | 5), found.end());
    EXPECT_EQ(number(session, kDataObjectRange | 5, CKA_CLASS), CKO_HW_FEATURE);
    CK_ULONG size = 0;
    EXPECT_EQ(C_GetObjectSize(session, kDataObjectRange | 5, &size), CKR_OK);
    EXPECT_EQ(size, 13u);
}

TEST_F(ObjectFunctions, GeneratesKeyPairsOnTheCard) {
    const CK_SESSION_HANDLE session = open();
    login(session);
    const char label[] = "signing";
    const uint8_t id[] = {0x42};
    // A null parameter pointer means that template names no set. The algorithm is the number the
    // card is expected to hold for the key, and the point length counts both halves of the public
    // key in bytes.
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        const std::vector<uint8_t>* publicParams;
        const std::vector<uint8_t>* privateParams;
        int algorithm;
        size_t pointLength;
    };
    // The rows cover a set named nowhere, in one template and in both. A set in the public
    // template alone is enough for the pair, and without any set both keys still report a
    // nine-byte one.
    const Case cases[] = {
        {"256 without parameters", CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, nullptr, 0, 64},
        {"256 set A in the public template", CKM_GOSTR3410_KEY_PAIR_GEN, &kCryptoProA, nullptr, 2,
         64},
        {"512 set C in both", CKM_GOSTR3410_512_KEY_PAIR_GEN, &kTc26_512C, &kTc26_512C, 11, 128},
    };
    // The card numbers its keys from 0 in the order they are made, so each row has to succeed for
    // the next one's handles to match.
    uint32_t expectedNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> publicTemplate = {attribute(CKA_LABEL, label, 7),
                                                    attribute(CKA_ID, id, 1)};
        std::vector<CK_ATTRIBUTE> privateTemplate = {attribute(CKA_LABEL, label, 7),
                                                     attribute(CKA_ID, id, 1),
                                                     attribute(CKA_SIGN, &kTrue, 1)};
        if (c.publicParams != nullptr) {
            publicTemplate.push_back(
                attribute(CKA_GOSTR3410_PARAMS, c.publicParams->data(), c.publicParams->size()));
        }
        if (c.privateParams != nullptr) {
            privateTemplate.push_back(
                attribute(CKA_GOSTR3410_PARAMS, c.privateParams->data(), c.privateParams->size()));
        }
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        ASSERT_EQ(generate(session, c.mechanism, publicTemplate, privateTemplate, &publicKey,
                           &privateKey),
                  CKR_OK);
        EXPECT_EQ(privateKey, kPrivateKeyRange | expectedNumber);
        EXPECT_EQ(publicKey, kPublicKeyRange | expectedNumber);
        EXPECT_EQ(card_.keyAlgorithm(static_cast<int>(expectedNumber)), c.algorithm);
        std::vector<uint8_t> expected = card_.publicKey(static_cast<int>(expectedNumber));
        ASSERT_EQ(expected.size(), c.pointLength);
        const auto half = static_cast<long>(c.pointLength / 2);
        // The card's bytes and CKA_VALUE differ in byte order within each half, not in the order
        // of the halves. For a 64-byte key, bytes 0 to 31 are reversed among themselves, then
        // bytes 32 to 63.
        std::reverse(expected.begin(), expected.begin() + half);
        std::reverse(expected.begin() + half, expected.end());
        EXPECT_EQ(value(session, publicKey, CKA_VALUE), expected);
        EXPECT_EQ(value(session, privateKey, CKA_LABEL), std::vector<uint8_t>(label, label + 7));
        // The key's number as four bytes, low byte first: number 2 gives 02000000. Building the
        // text this way works for numbers of one digit.
        EXPECT_EQ(value(session, privateKey, CKA_OBJECT_ID),
                  utils::fromHex("0" + std::to_string(expectedNumber) + "000000"));
        EXPECT_EQ(value(session, privateKey, CKA_SIGN), std::vector<uint8_t>{1});
        // What standard callers look for: the curve under its standard type
        // also for 512-bit keys, and the hash the key signs with.
        const std::vector<uint8_t> hashOid =
            utils::fromHex(c.pointLength == 128 ? "06082A85030701010203" : "06082A85030701010202");
        // No template names the hash, and some name no curve, so these values are supplied by the
        // module, and equally for both keys of the pair.
        for (const CK_OBJECT_HANDLE key : {publicKey, privateKey}) {
            EXPECT_EQ(value(session, key, CKA_GOSTR3411_PARAMS), hashOid);
            EXPECT_EQ(value(session, key, CKA_GOSTR3410_PARAMS).size(),
                      c.pointLength == 128 ? 11u : 9u);
        }
        // A value given to a sensitive key is not handed out again.
        const uint8_t secretBytes[] = {1, 2, 3};
        CK_ATTRIBUTE secret = attribute(CKA_VALUE, secretBytes, 3);
        ASSERT_EQ(C_SetAttributeValue(session, privateKey, &secret, 1), CKR_OK);
        // Even the length is refused, with a null buffer. The query is written out because value()
        // would turn this error into an empty result and hide the code.
        secret = {CKA_VALUE, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(session, privateKey, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        ++expectedNumber;
    }
    // The attribute file holds what the key file does not imply.
    // Label, id and parameter set: the rest the key file implies.
    EXPECT_EQ(utils::toHex(card_.objectFileContent(0xC008)).substr(0, 8), "03000000");

    // Each row breaks one rule, so its code points to one check. A known set of the wrong size
    // gives a different code from an unknown one, which is made here by cutting an 11-byte
    // identifier to 5 bytes.
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> publicTemplate;
        std::vector<CK_ATTRIBUTE> privateTemplate;
        CK_FLAGS flags;
        CK_RV expected;
    } refusals[] = {
        {"neither sign nor derive",
         CKM_GOSTR3410_KEY_PAIR_GEN,
         {},
         {attribute(CKA_SIGN, &kFalse, 1), attribute(CKA_DERIVE, &kFalse, 1)},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a 256-bit set for a 512-bit key",
         CKM_GOSTR3410_512_KEY_PAIR_GEN,
         {attribute(CKA_GOSTR3410_PARAMS, kCryptoProA.data(), kCryptoProA.size())},
         {},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_KEY_TYPE_INCONSISTENT},
        {"an unknown set",
         CKM_GOSTR3410_KEY_PAIR_GEN,
         {},
         {attribute(CKA_GOSTR3410_PARAMS, kTc26_512A.data(), 5)},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_DOMAIN_PARAMS_INVALID},
        {"two different sets",
         CKM_GOSTR3410_KEY_PAIR_GEN,
         {attribute(CKA_GOSTR3410_PARAMS, kCryptoProA.data(), kCryptoProA.size())},
         {attribute(CKA_GOSTR3410_PARAMS, kCryptoProB.data(), kCryptoProB.size())},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_TEMPLATE_INCONSISTENT},
        {"class changed",
         CKM_GOSTR3410_KEY_PAIR_GEN,
         {attribute(CKA_CLASS, &kPrivateClass, sizeof kPrivateClass)},
         {},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_TEMPLATE_INCONSISTENT},
        {"read-only session", CKM_GOSTR3410_KEY_PAIR_GEN, {}, {}, kReadOnly, CKR_SESSION_READ_ONLY},
        {"not a key-pair mechanism",
         CKM_GOSTR3410,
         {},
         {},
         CKF_SERIAL_SESSION | CKF_RW_SESSION,
         CKR_MECHANISM_INVALID},
    };
    // The successful generations above are in the transcript too; without clearing it, the check
    // after the loop would also see their commands.
    card_.clearTranscript();
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        // PKCS#11 shares the login between an application's sessions on a token. The first session
        // is still open and logged in, so these new ones need no login of their own.
        const CK_SESSION_HANDLE other = open(c.flags);
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        // The row is const, so the templates are copied before a label is added. With the label,
        // even rows with empty templates pass a real array.
        auto publicTemplate = c.publicTemplate;
        auto privateTemplate = c.privateTemplate;
        publicTemplate.push_back(attribute(CKA_LABEL, "r", 1));
        privateTemplate.push_back(attribute(CKA_LABEL, "r", 1));
        EXPECT_EQ(
            generate(other, c.mechanism, publicTemplate, privateTemplate, &publicKey, &privateKey),
            c.expected);
        C_CloseSession(other);
    }
    const auto commands = card_.transcriptHex();
    // Calling rfind with position 0 tests for a prefix. No command starting with 8076 may appear,
    // so the refusals must come before one is sent.
    EXPECT_TRUE(std::none_of(commands.begin(), commands.end(),
                             [](const std::string& c) { return c.rfind("8076", 0) == 0; }));
}

TEST_F(ObjectFunctions, ListsCardKeysByLoginStateAndReadsThemOnce) {
    {
        const CK_SESSION_HANDLE session = open();
        login(session);
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        const char label[] = "k";
        // Marking the public key as not private lets the search without a login find it later.
        std::vector<CK_ATTRIBUTE> publicTemplate = {attribute(CKA_PRIVATE, &kFalse, 1)};
        std::vector<CK_ATTRIBUTE> privateTemplate = {attribute(CKA_LABEL, label, 1)};
        ASSERT_EQ(generate(session, CKM_GOSTR3410_KEY_PAIR_GEN, publicTemplate, privateTemplate,
                           &publicKey, &privateKey),
                  CKR_OK);
        // Closing the application's last session also ends its login, so the next session starts
        // without one and has to learn of the keys from the card.
        ASSERT_EQ(C_CloseSession(session), CKR_OK);
    }
    const CK_SESSION_HANDLE session = open();
    const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    const std::vector<CK_ATTRIBUTE> keys = {attribute(CKA_CLASS, &publicClass, sizeof publicClass)};
    const std::vector<CK_ATTRIBUTE> privateKeys = {
        attribute(CKA_CLASS, &kPrivateClass, sizeof kPrivateClass)};
    // The first key has number 0, so its handle is the bare range constant.
    EXPECT_EQ(find(session, keys), std::vector<CK_OBJECT_HANDLE>{kPublicKeyRange});
    EXPECT_TRUE(find(session, privateKeys).empty());

    // A second listing asks the card for nothing.
    card_.clearTranscript();
    EXPECT_EQ(find(session, keys).size(), 1u);
    EXPECT_TRUE(card_.transcriptHex().empty());

    login(session);
    // The private key appears in the same session once the user is logged in, and goes again after
    // the logout: what a search lists follows the login state at that time.
    EXPECT_EQ(find(session, privateKeys), std::vector<CK_OBJECT_HANDLE>{kPrivateKeyRange});
    EXPECT_EQ(value(session, kPrivateKeyRange, CKA_LABEL), std::vector<uint8_t>{'k'});
    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_TRUE(find(session, privateKeys).empty());

    // Destroying the private key deactivates its key file.
    login(session);
    // The result is not needed. The search lists the objects again after the new login, before the
    // private key's handle is used.
    find(session, {});
    ASSERT_EQ(C_DestroyObject(session, kPrivateKeyRange), CKR_OK);
    EXPECT_FALSE(card_.keyFileActive(0));
    // Destroying the private key takes its attribute file off the card as well, not just the use
    // of the key file.
    EXPECT_FALSE(card_.hasObjectFile(0xC008));
}

TEST_F(ObjectFunctions, RandomBytesComeFromTheCard) {
    const CK_SESSION_HANDLE session = open();
    card_.clearTranscript();
    std::vector<uint8_t> random(300);
    ASSERT_EQ(C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
    const auto commands = card_.transcriptHex();
    // A short card response holds at most 256 bytes, so 300 bytes cannot come in one; the request
    // has to be split into two commands.
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.rfind("0084", 0) == 0; }),
              2);
    EXPECT_NE(std::count(random.begin(), random.end(), 0), 300);
    // The card now reports success, status 9000, but sends no data. The module has to compare the
    // length received with the length asked for, since the status alone would let an unfilled
    // buffer pass as random bytes.
    card_.answer("0084", "9000");
    EXPECT_EQ(C_GenerateRandom(session, random.data(), 16), CKR_DEVICE_ERROR);
    EXPECT_EQ(C_GenerateRandom(session, nullptr, 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GenerateRandom(999, random.data(), 16), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace

}  // namespace object_functions_test
}  // namespace kamvo
