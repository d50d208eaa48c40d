#include "signer/pkcs11/pkcs11_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "signer/pkcs11/pkcs11_result.h"
#include "signer/records/provider_errors.h"
#include "signer/testing/pkcs11_test_support.h"
#include "tests/support/softhsm.h"
#include "tests/support/test_support.h"

namespace pkcs11_module_test {

namespace {

using pkcs11test::slotOfLabel;
using testsupport::SoftHsm;

constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

SoftHsm* softHsm() {
    return pkcs11test::freshToken("binding");
}

std::string normalized(std::string field, size_t wanted) {
    CK_UTF8CHAR bytes[16];
    field.resize(sizeof bytes, ' ');
    std::memcpy(bytes, field.data(), sizeof bytes);
    return pkcs11::normalizedSerial(bytes, wanted);
}

TEST(Pkcs11Serial, TrimmedUpperCasedAndPaddedToTheAskedLength) {
    const struct Case {
        std::string field;
        size_t wanted;
        std::string normalized;
    } cases[] = {
        {"0012ab", 10, "00000012AB"},
        {"\t 0012ab\x01\x02", 6, "0012AB"},
        // Longer than asked: kept whole, so it never equals the asked serial.
        {"1234567890abcdef", 4, "1234567890ABCDEF"},
        // A zero byte is not a blank: it stays.
        {std::string("12\0\0", 4), 2, std::string("12\0\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.normalized);
        EXPECT_EQ(normalized(c.field, c.wanted), c.normalized);
    }
}

TEST(Pkcs11Result, KeyPairResultsOfAFullTokenAreCardIsFull) {
    const struct Case {
        CK_RV rv;
        bool cardIsFull;
    } cases[] = {
        {CKR_HOST_MEMORY, true},     {CKR_GENERAL_ERROR, true},
        {CKR_FUNCTION_FAILED, true}, {CKR_DEVICE_MEMORY, true},
        {0x80009108, true},          {CKR_ARGUMENTS_BAD, false},
        {CKR_DEVICE_ERROR, false},   {CKR_TEMPLATE_INCOMPLETE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rv);
        if (c.cardIsFull) {
            EXPECT_THROW(pkcs11::checkKeyPairResult(c.rv), CardIsFull);
        } else {
            EXPECT_THROW(pkcs11::checkKeyPairResult(c.rv), pkcs11::Exception);
        }
    }
    EXPECT_NO_THROW(pkcs11::checkKeyPairResult(CKR_OK));
}

TEST(Pkcs11ModuleIntegration, ReuseKeepsOneObjectAndAReloadLeavesEarlierHoldersWorking) {
    if (softHsm() == nullptr) {
        GTEST_SKIP() << "skip condition no-softhsm2: SoftHSM2 is not installed";
    }
    const auto first = Pkcs11::instance(SoftHsm::kModuleName, true);
    EXPECT_EQ(Pkcs11::instance(SoftHsm::kModuleName, true), first);
    // The second C_Initialize of the same file answers "already initialised".
    const auto reloaded = Pkcs11::instance(SoftHsm::kModuleName, false);
    EXPECT_NE(reloaded, first);
    EXPECT_EQ(Pkcs11::instance(SoftHsm::kModuleName, true), reloaded);
    const CK_SLOT_ID slot = slotOfLabel(*first, "binding");
    EXPECT_EQ(slotOfLabel(*reloaded, "binding"), slot);
    const CK_SESSION_HANDLE session = first->openSession(slot, kReadWrite);
    EXPECT_NO_THROW(first->closeSession(session));
}

TEST(Pkcs11ModuleIntegration, FindsTheSlotBySerialAsTheRulesCompareIt) {
    if (softHsm() == nullptr) {
        GTEST_SKIP() << "skip condition no-softhsm2: SoftHSM2 is not installed";
    }
    const auto module = Pkcs11::instance(SoftHsm::kModuleName, true);
    const CK_SLOT_ID slot = slotOfLabel(*module, "binding");
    const std::string serial = pkcs11test::serialOfLabel(*module, "binding");
    std::string upper = serial;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(module->findtSlot(upper), slot);
    EXPECT_EQ(module->findtSlot("00" + upper), slot);
    EXPECT_THROW(module->findtSlot(upper.substr(1)), DeviceNotFound);
    if (upper != serial) {
        // The asked serial is not upper-cased.
        EXPECT_THROW(module->findtSlot(serial), DeviceNotFound);
    }
    try {
        module->findtSlot("NOSUCHSERIAL");
        ADD_FAILURE() << "no error";
    } catch (const DeviceNotFound& e) {
        EXPECT_EQ(e.text(), "NOSUCHSERIAL");
    }
}

TEST(Pkcs11ModuleIntegration, PinOfAWrongLengthIsRefusedBeforeTheModuleSeesIt) {
    if (softHsm() == nullptr) {
        GTEST_SKIP() << "skip condition no-softhsm2: SoftHSM2 is not installed";
    }
    const auto module = Pkcs11::instance(SoftHsm::kModuleName, true);
    const CK_SLOT_ID slot = slotOfLabel(*module, "binding");
    const CK_SESSION_HANDLE session = module->openSession(slot, kReadWrite);
    EXPECT_THROW(module->loginUser(session, slot, testsupport::bytesOf("12")), PinLengthRange);
    EXPECT_THROW(module->loginUser(session, slot, Bytes(300, '1')), PinLengthRange);
    // The module itself answers a wrong PIN of a fitting length.
    try {
        module->loginUser(session, slot, testsupport::bytesOf("999999"));
        ADD_FAILURE() << "no error";
    } catch (const pkcs11::Exception& e) {
        EXPECT_EQ(e.rv(), CKR_PIN_INCORRECT);
    }
    module->loginUser(session, slot, testsupport::bytesOf(SoftHsm::kUserPin));
    module->logout(session);
    module->closeSession(session);
}

TEST(Pkcs11ModuleIntegration, FindObjectsReturnsEveryMatchBeyondOneBatch) {
    if (softHsm() == nullptr) {
        GTEST_SKIP() << "skip condition no-softhsm2: SoftHSM2 is not installed";
    }
    const auto module = Pkcs11::instance(SoftHsm::kModuleName, true);
    const CK_SESSION_HANDLE session =
        module->openSession(slotOfLabel(*module, "binding"), kReadWrite);
    std::set<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 300; ++i) {
        pkcs11::Template object;
        object.addNumber(CKA_CLASS, CKO_DATA)
            .addBool(CKA_TOKEN, false)
            .addBool(CKA_PRIVATE, false)
            .addText(CKA_LABEL, "many")
            .addBytes(CKA_VALUE, Bytes{static_cast<uint8_t>(i)});
        made.insert(module->createObject(session, object));
    }
    pkcs11::Template search;
    search.addNumber(CKA_CLASS, CKO_DATA).addText(CKA_LABEL, "many");
    const auto found = module->findObjects(session, search);
    EXPECT_EQ(found.size(), 300u);
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), made);
    EXPECT_EQ(module->getAttributeValue(session, found.front(), CKA_LABEL),
              testsupport::bytesOf("many"));
    module->closeSession(session);
}

}  // namespace

}  // namespace pkcs11_module_test
