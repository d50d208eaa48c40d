/*
 * Checks how attribute templates become objects, how objects turn into flat attribute data and
 * back, how key objects are built from a card's algorithm number, and how mechanisms and
 * parameter-set OIDs are looked up. The table-driven object tests give each case an object of its
 * own from fresh(), because loading, parsing and filling in defaults change the object they work
 * on. Statuses are mostly compared with one exact value, so a refusal that changes its code fails
 * here even though the input is still refused. No session or card takes part.
 */
#include "pkcs11-module/objects/objects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/hex.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/mechanisms/mechanism_handling.h"
#include "pkcs11-module/objects/token_objects.h"

namespace kamvo {
namespace {

ObjectPtr fresh() {
    return Object::create();
}

// PKCS #11 declares the value pointer of an attribute as non-const, hence the cast. The entry only
// points at the value, so the variable passed in has to outlive every use of the entry.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    return {type, const_cast<void*>(value), length};
}

TEST(ObjectModel, TemplatesAreStoredByTheirRules) {
    const CK_ULONG vendorClass = CKO_VENDOR_DEFINED;
    const CK_ULONG dataClass = CKO_DATA;
    // The same number as CKO_VENDOR_DEFINED, but in 4 bytes. Where CK_ULONG has 8 bytes this is
    // not the length of a class value, and the table below expects the entry to be accepted while
    // the full-length one is refused.
    const uint32_t shortVendorClass = 0x80000000;
    const char first[] = "first";
    const char second[] = "second";
    {
        ObjectPtr object = fresh();
        // The label comes twice, with 5 and then 6 bytes. A stored size of 6 shows that the later
        // entry replaced the earlier one and that the duplicate was no error.
        const CK_ATTRIBUTE labels[] = {attribute(CKA_LABEL, first, 5),
                                       attribute(CKA_LABEL, second, 6),
                                       attribute(CKA_EC_PARAMS, first, 5)};
        ASSERT_EQ(object->loadTemplate(labels, 3), kStatusOk);
        EXPECT_EQ(object->attribute(kIndexLabel)->bytes.size(), 6u);
        EXPECT_NE(object->attribute(kIndexEcParams), nullptr);
        EXPECT_EQ(object->attribute(61), nullptr);
    }
    const struct {
        const char* name;
        CK_ATTRIBUTE entry;
        Status expected;
    } cases[] = {
        {"vendor class", attribute(CKA_CLASS, &vendorClass, sizeof vendorClass),
         kCkr<CKR_ATTRIBUTE_VALUE_INVALID>},
        {"class without a value", attribute(CKA_CLASS, nullptr, sizeof(CK_ULONG)),
         kCkr<CKR_ATTRIBUTE_VALUE_INVALID>},
        {"vendor class in another length", attribute(CKA_CLASS, &shortVendorClass, 4), kStatusOk},
        {"unknown type", attribute(0x12345, first, 1), kCkr<CKR_ATTRIBUTE_TYPE_INVALID>},
        {"data class", attribute(CKA_CLASS, &dataClass, sizeof dataClass), kStatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectPtr object = fresh();
        EXPECT_EQ(object->loadTemplate(&c.entry, 1), c.expected);
    }
}

TEST(ObjectModel, EmptyValuesArePresentAndMatchOnlyEmptyValues) {
    ObjectPtr object = fresh();
    // A null pointer is accepted here because the length is 0. The class entry with a null pointer
    // and a nonzero length, in the test above, is refused.
    const CK_ATTRIBUTE empty = attribute(CKA_ID, nullptr, 0);
    ASSERT_EQ(object->loadTemplate(&empty, 1), kStatusOk);
    EXPECT_EQ(object->getAttribute(kIndexId, nullptr, nullptr), kCkr<CKR_ATTRIBUTE_VALUE_INVALID>);

    ObjectPtr withId = fresh();
    const uint8_t id[] = {1};
    const CK_ATTRIBUTE given = attribute(CKA_ID, id, 1);
    withId->loadTemplate(&given, 1);
    ObjectPtr withEmptyId = fresh();
    withEmptyId->loadTemplate(&empty, 1);
    // The argument of matches is the search template and the object it is called on is the
    // candidate. An ID of one byte does not satisfy a template that asks for an empty ID, so an
    // empty value is a condition and not a wildcard.
    EXPECT_FALSE(withId->matches(*object));
    EXPECT_TRUE(withEmptyId->matches(*object));
    // A template without attributes sets no condition, so an object that has an ID still matches
    // it.
    EXPECT_TRUE(withId->matches(*fresh()));
}

TEST(ObjectModel, CertificateTemplatesNeedTheirParts) {
    const CK_ULONG x509 = CKC_X_509;
    const CK_ULONG otherType = 7;
    const uint8_t der[] = {0x30, 0x00};
    const struct {
        const char* name;
        std::vector<CK_ATTRIBUTE> entries;
        Status expected;
    } cases[] = {
        {"no type", {}, kCkr<CKR_ATTRIBUTE_TYPE_INVALID>},
        {"X.509 without subject",
         {attribute(CKA_CERTIFICATE_TYPE, &x509, sizeof x509), attribute(CKA_VALUE, der, 2)},
         kCkr<CKR_TEMPLATE_INCOMPLETE>},
        {"X.509 whole",
         {attribute(CKA_CERTIFICATE_TYPE, &x509, sizeof x509), attribute(CKA_VALUE, der, 2),
          attribute(CKA_SUBJECT, der, 2)},
         kStatusOk},
        {"another type",
         {attribute(CKA_CERTIFICATE_TYPE, &otherType, sizeof otherType)},
         kStatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectPtr object = fresh();
        object->loadTemplate(c.entries.data(), c.entries.size());
        EXPECT_EQ(object->checkCertificateTemplate(), c.expected);
        // No template in the table supplies CKA_TRUSTED or CKA_ISSUER, so finding them afterwards
        // shows that they were filled in on the way. The issuer is expected for the whole X.509
        // certificate and has to stay absent for the other type, which was accepted without a
        // subject or value.
        if (c.expected == kStatusOk) {
            EXPECT_NE(object->attribute(13), nullptr);  // CKA_TRUSTED
            EXPECT_EQ(object->attribute(8) != nullptr,
                      std::string(c.name) == "X.509 whole");  // CKA_ISSUER
        }
    }
}

TEST(AttributeData, ReadsCardsOfEitherWordSize) {
    const struct {
        const char* name;
        std::string data;
        Status expected;
        CK_ULONG cls;
    } cases[] = {
        {"class in 4 bytes",
         "010000000000000004000000"
         "01000000",
         kStatusOk, 1},
        {"class in 8 bytes",
         "010000000000000008000000"
         "0100000000000000",
         kStatusOk, 1},
        {"class in 1 byte",
         "010000000000000001000000"
         "03",
         kStatusOk, 3},
        {"no records", "", kStatusOk, CK_ULONG(-1)},
        {"record past the end",
         "0100000003000000FF000000"
         "6162",
         kModuleMissing, 0},
        {"count past the end", "02000000030000000100000061", kModuleMissing, 0},
        {"unknown type", "0100000045230100010000000A", kCkr<CKR_ATTRIBUTE_TYPE_INVALID>, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectPtr object = fresh();
        const std::vector<uint8_t> data = utils::fromHex(c.data);
        // Data that ends before its records do gives kModuleMissing, while a well-formed record of
        // an unknown type gives the attribute error. Callers can therefore tell damaged data from
        // an attribute that is not supported.
        EXPECT_EQ(parseAttributeData(data.data(), data.size(), object.get()), c.expected);
        // CK_ULONG(-1) marks a case that is accepted but leaves no class to read back.
        if (c.expected == kStatusOk && c.cls != CK_ULONG(-1)) {
            // 99 is none of the expected classes, so an output that readUlong left untouched would
            // show up in the comparison.
            CK_ULONG cls = 99;
            ASSERT_EQ(object->readUlong(kIndexClass, &cls), kStatusOk);
            EXPECT_EQ(cls, c.cls);
            // Whether the class arrived in 1, 4 or 8 bytes, it is stored at the width of CK_ULONG,
            // so a caller sees one size for it.
            EXPECT_EQ(object->attribute(kIndexClass)->bytes.size(), sizeof(CK_ULONG));
        }
    }
}

TEST(AttributeData, KeyFilesKeepOnlyWhatTheKeyDoesNotImply) {
    ObjectPtr object = fresh();
    const char label[] = "abc";
    const uint8_t id[] = {0x01};
    const CK_ULONG cls = CKO_PRIVATE_KEY;
    const CK_BBOOL yes = CK_TRUE;
    const CK_ATTRIBUTE entries[] = {attribute(CKA_CLASS, &cls, sizeof cls),
                                    attribute(CKA_LABEL, label, 3), attribute(CKA_ID, id, 1),
                                    attribute(CKA_SIGN, &yes, 1)};
    object->loadTemplate(entries, 4);
    // With true, the class and the signing right are left out and the label and ID remain.
    // setPrivateKeyAttributes can supply what the key itself implies when the object is built
    // again.
    EXPECT_EQ(utils::toHex(serializeObjectAttributes(object.get(), true)),
              "02000000030000000300000061626302010000010000000"
              "1");
    ObjectPtr back = fresh();
    // With false nothing is left out, which the comparison after parsing relies on.
    const std::vector<uint8_t> all = serializeObjectAttributes(object.get(), false);
    ASSERT_EQ(parseAttributeData(all.data(), all.size(), back.get()), kStatusOk);
    // The original serves as the template, so each of its attributes has to be found in the parsed
    // object. An extra attribute in the parsed object would not be noticed by this check.
    EXPECT_TRUE(back->matches(*object));
}

TEST(CardKeys, BuildTheirObjectsFromTheAlgorithmByte) {
    const struct {
        uint32_t algorithm;
        const char* oid;
        CK_KEY_TYPE keyType;
        uint32_t paramsIndex;
    } cases[] = {
        {0, "06072A850302022302", CKK_GOSTR3410, kIndexGostR3410Params},
        {1, "06072A850302022302", CKK_GOSTR3410, kIndexGostR3410Params},
        {2, "06072A850302022301", CKK_GOSTR3410, kIndexGostR3410Params},
        {5, "06092A8503070102010101", CKK_GOSTR3410, kIndexGostR3410Params},
        {11, "06092A8503070102010203", CKK_GOSTR3410_512, kIndexGost512Params},
    };
    // Algorithms 0 and 1 share one OID. Algorithm 11 belongs to the 512-bit key type, whose
    // parameters are stored under an index of their own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        ObjectPtr key = fresh();
        ASSERT_EQ(setPrivateKeyAttributes(key.get(), {3, c.algorithm}, true, false, true),
                  kStatusOk);
        CK_ULONG keyType = 0;
        key->readUlong(kIndexKeyType, &keyType);
        EXPECT_EQ(keyType, c.keyType);
        EXPECT_EQ(utils::toHex(key->attribute(c.paramsIndex)->bytes), c.oid);
        // The 3 from the key description comes back as the object ID, in four bytes with the
        // lowest first.
        EXPECT_EQ(utils::toHex(key->attribute(kIndexObjectId)->bytes), "03000000");
        // A public point takes 64 bytes for the 256-bit key type and 128 bytes for the 512-bit
        // one.
        const std::vector<uint8_t> point(keyType == CKK_GOSTR3410 ? 64 : 128, 5);
        ObjectPtr publicKey = fresh();
        EXPECT_EQ(setPublicKeyAttributes(publicKey.get(), {3, c.algorithm}, point.data(),
                                         static_cast<uint32_t>(point.size()), true, false),
                  kStatusOk);
        // 32 bytes are too short for either key type, so the same buffer is refused once its
        // stated length is wrong.
        EXPECT_EQ(
            setPublicKeyAttributes(fresh().get(), {3, c.algorithm}, point.data(), 32, true, false),
            kCkr<CKR_KEY_TYPE_INCONSISTENT>);
    }
    // Algorithm 4 is not among the accepted numbers above and is refused instead of being given a
    // default parameter set.
    EXPECT_EQ(setPrivateKeyAttributes(fresh().get(), {3, 4}, true, false, true),
              kCkr<CKR_KEY_TYPE_INCONSISTENT>);
    // A stored value that contradicts the key file.
    ObjectPtr contradicting = fresh();
    // Algorithm 0 was accepted above with the same flags, so the refusal comes from the stored
    // value alone.
    contradicting->setBool(kIndexSign, false);
    EXPECT_EQ(setPrivateKeyAttributes(contradicting.get(), {3, 0}, true, false, true),
              kCkr<CKR_TEMPLATE_INCONSISTENT>);
}

TEST(MechanismHandling, LooksUpParameterSets) {
    const auto der = [](const char* hex) { return utils::fromHex(hex); };
    // The third CNT entry extends the OID of the second by one byte and gives 0 instead of 7, so a
    // known OID is not matched as a prefix.
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const char* oid;
        uint32_t set;
    } sboxes[] = {
        {CKM_KAMVO_GOST28147_CNT, "", 8},
        {CKM_KAMVO_GOST28147_CNT,
         "06072A85030202"
         "1E01",
         7},
        {CKM_GOST28147_MAC, "06092A8503070102050101", 8},
        {CKM_KAMVO_GOST28147_CNT,
         "06082A85030202"
         "1E0101",
         0},
        {CKM_GOSTR3411_12_512_HMAC, "", 39},
        {CKM_AES_CBC, "", 0},
    };
    for (const auto& c : sboxes) {
        const auto oid = der(c.oid);
        // The data pointer of an empty vector may or may not be null, so the null is passed
        // explicitly.
        EXPECT_EQ(mechanismParamSet(c.mechanism, oid.empty() ? nullptr : oid.data(), oid.size()),
                  c.set)
            << c.oid;
    }
    // The bytes 010001 give 46, but the same bytes behind a leading zero give 0: the comparison is
    // on exact bytes, not on the number they form.
    const struct {
        const char* bytes;
        uint32_t id;
    } publicSets[] = {{"06072A850302022301", 19},
                      {"06092A8503070102010203", 31},
                      {"06092A8503070102010102", 19},
                      {"06092A8503070102010103", 20},
                      {"06092A8503070102010104", 21},
                      {"06052B81040023", 37},
                      {"010001", 46},
                      {"00010001", 0},
                      {"06072A850302022401", 0}};
    for (const auto& c : publicSets) {
        const auto bytes = der(c.bytes);
        EXPECT_EQ(publicKeyParamSetId(bytes.data(), bytes.size()), c.id) << c.bytes;
    }
    // The length 9 covers the whole encoding: tag, length byte and seven content bytes. Algorithms
    // 0 and 1 share this OID, and the reverse lookup settles on 1.
    EXPECT_EQ(paramSetToCardKeyAlgorithm(der("06072A850302022302").data(), 9), 1);
    // An unknown OID gives -1, since 0 is itself a card algorithm number.
    EXPECT_EQ(paramSetToCardKeyAlgorithm(der("06072A850302022400").data(), 9), -1);
    // The flag counts as well as the mechanism: key pair generation passes, while signing with the
    // same mechanism is refused.
    EXPECT_EQ(mechanismSupports(CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR), kStatusOk);
    EXPECT_EQ(mechanismSupports(CKM_GOSTR3410_KEY_PAIR_GEN, CKF_SIGN), kCkr<CKR_MECHANISM_INVALID>);
    EXPECT_EQ(mechanismSupports(CKM_GOST28147_ECB, CKF_ENCRYPT), kCkr<CKR_MECHANISM_INVALID>);
    EXPECT_EQ(keyTypeToCoreKeyType(CKK_AES, 16), 6);
    EXPECT_EQ(keyTypeToCoreKeyType(CKK_GOSTR3410_512, 0), 4);
}

}  // namespace
}  // namespace kamvo
