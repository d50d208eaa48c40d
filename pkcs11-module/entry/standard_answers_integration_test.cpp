// The same standard calls on the built module (the simulated token through
// pcscd) and on SoftHSM2, compared answer by answer: sizes and short
// buffers, Final with and without a buffer, sensitive values, calls out of
// order and the mechanism list. Where the module keeps an answer of its own,
// the difference is named here.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkcs11-module/kamvo_pkcs11.h"
#include "tests/cards/kamvo_card.h"
#include "tests/cards/pcscd_service.h"
#include "tests/cards/vpcd_client.h"
#include "tests/support/softhsm.h"

namespace standard_answers_integration_test {

namespace {

constexpr char kKamvoPin[] = "12345678";
constexpr char kProbeLabel[] = "probe";

// One loaded module with a logged-in read-write session on its token.
class LoadedModule {
public:
    LoadedModule(const std::string& path, const std::string& pin) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            return;
        }
        const auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        if (getList == nullptr || getList(&p11_) != CKR_OK ||
            p11_->C_Initialize(nullptr) != CKR_OK) {
            p11_ = nullptr;
            return;
        }
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (p11_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) {
            return;
        }
        slot_ = slots[0];
        auto* pinBytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.c_str()));
        ready_ = p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &session_) == CKR_OK &&
                 p11_->C_Login(session_, CKU_USER, pinBytes, pin.size()) == CKR_OK;
    }
    ~LoadedModule() {
        if (p11_ != nullptr) {
            p11_->C_Finalize(nullptr);
        }
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool ready() const { return ready_; }
    CK_FUNCTION_LIST_PTR p11() const { return p11_; }
    CK_SLOT_ID slot() const { return slot_; }
    CK_SESSION_HANDLE session() const { return session_; }

private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    bool ready_ = false;
};

// The answers of one module, step by step; a step's answer is its return
// code and, where the standard fixes it, a length.
using Answers = std::map<std::string, std::string>;

std::string hex(CK_ULONG value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    return {type, const_cast<void*>(value), length};
}

Answers probe(const LoadedModule& module) {
    Answers answers;
    CK_FUNCTION_LIST_PTR p = module.p11();
    const CK_SESSION_HANDLE s = module.session();
    const auto note = [&](const std::string& step, CK_RV rv, std::string extra = {}) {
        answers[step] = hex(rv) + (extra.empty() ? "" : " " + extra);
    };
    // A call whose answer includes what it wrote back: the call runs first.
    CK_RV rv = CKR_OK;
    CK_BYTE out[64];
    CK_BYTE data[32] = {};
    CK_ULONG length = 0;

    // The mechanism list: a size, a short buffer, each type once.
    CK_ULONG count = 0;
    note("mechanisms: size", p->C_GetMechanismList(module.slot(), nullptr, &count));
    std::vector<CK_MECHANISM_TYPE> types(count);
    CK_ULONG shortCount = count - 1;
    rv = p->C_GetMechanismList(module.slot(), types.data(), &shortCount);
    note("mechanisms: short buffer", rv,
         shortCount == count ? "count given back" : "count " + std::to_string(shortCount));
    note("mechanisms: list", p->C_GetMechanismList(module.slot(), types.data(), &count));
    std::sort(types.begin(), types.end());
    note("mechanisms: each once", CKR_OK,
         std::adjacent_find(types.begin(), types.end()) == types.end() ? "yes" : "no");

    // Calls out of order.
    length = 4;
    note("encrypt update without init", p->C_EncryptUpdate(s, data, 16, out, &length));
    length = sizeof out;
    note("encrypt final without init", p->C_EncryptFinal(s, out, &length));
    length = 4;
    note("decrypt update without init", p->C_DecryptUpdate(s, data, 16, out, &length));
    length = sizeof out;
    note("decrypt final without init", p->C_DecryptFinal(s, out, &length));
    note("digest update without init", p->C_DigestUpdate(s, data, 16));
    length = sizeof out;
    note("digest final without init", p->C_DigestFinal(s, out, &length));
    note("sign update without init", p->C_SignUpdate(s, data, 16));
    CK_OBJECT_HANDLE found[4];
    note("find without init", p->C_FindObjects(s, found, 4, &count));
    note("find final without init", p->C_FindObjectsFinal(s));

    // Attribute values of a data object: sizes, short buffers, absent types.
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_BBOOL no = CK_FALSE;
    const CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> dataTemplate = {
        attribute(CKA_CLASS, &dataClass, sizeof dataClass), attribute(CKA_TOKEN, &no, 1),
        attribute(CKA_LABEL, "label", 5), attribute(CKA_VALUE, "abc", 3)};
    CK_OBJECT_HANDLE object = 0;
    note("data object", p->C_CreateObject(s, dataTemplate.data(), dataTemplate.size(), &object));
    CK_ATTRIBUTE label = attribute(CKA_LABEL, nullptr, 0);
    rv = p->C_GetAttributeValue(s, object, &label, 1);
    note("attribute size", rv, std::to_string(label.ulValueLen));
    char shortLabel[2];
    label = attribute(CKA_LABEL, shortLabel, sizeof shortLabel);
    const CK_RV shortRv = p->C_GetAttributeValue(s, object, &label, 1);
    note("attribute short buffer", shortRv,
         label.ulValueLen == CK_UNAVAILABLE_INFORMATION ? "unavailable" : "length given");
    CK_ATTRIBUTE absent = attribute(CKA_MODULUS, nullptr, 0);
    rv = p->C_GetAttributeValue(s, object, &absent, 1);
    note("attribute of another kind of object", rv,
         absent.ulValueLen == CK_UNAVAILABLE_INFORMATION ? "unavailable" : "length given");
    const CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_ATTRIBUTE forgedClass = attribute(CKA_CLASS, &secretClass, sizeof secretClass);
    CK_OBJECT_HANDLE copy = 0;
    note("copy changing the class", p->C_CopyObject(s, object, &forgedClass, 1, &copy));
    note("set changing the class", p->C_SetAttributeValue(s, object, &forgedClass, 1));

    // A sensitive, unextractable AES key and its attributes.
    const CK_ULONG valueLength = 32;
    std::vector<CK_ATTRIBUTE> keyTemplate = {
        attribute(CKA_TOKEN, &no, 1),
        attribute(CKA_VALUE_LEN, &valueLength, sizeof valueLength),
        attribute(CKA_ENCRYPT, &yes, 1),
        attribute(CKA_DECRYPT, &yes, 1),
        attribute(CKA_SENSITIVE, &yes, 1),
        attribute(CKA_EXTRACTABLE, &no, 1)};
    CK_MECHANISM keyGen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    note("AES key", p->C_GenerateKey(s, &keyGen, keyTemplate.data(), keyTemplate.size(), &key));
    CK_ATTRIBUTE value = attribute(CKA_VALUE, nullptr, 0);
    rv = p->C_GetAttributeValue(s, key, &value, 1);
    note("sensitive value", rv,
         value.ulValueLen == CK_UNAVAILABLE_INFORMATION ? "unavailable" : "length given");
    for (const CK_ATTRIBUTE_TYPE type :
         {CKA_VALUE_LEN, CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE, CKA_SENSITIVE, CKA_KEY_TYPE}) {
        CK_ATTRIBUTE present = attribute(type, nullptr, 0);
        note("key attribute " + hex(type), p->C_GetAttributeValue(s, key, &present, 1));
    }

    // Multi-part encryption and decryption with every form of Final.
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    for (const bool encrypt : {true, false}) {
        const std::string name = encrypt ? "encrypt" : "decrypt";
        const auto init = encrypt ? p->C_EncryptInit : p->C_DecryptInit;
        const auto update = encrypt ? p->C_EncryptUpdate : p->C_DecryptUpdate;
        const auto final = encrypt ? p->C_EncryptFinal : p->C_DecryptFinal;
        note(name + " init", init(s, &ecb, key));
        note(name + " init again", init(s, &ecb, key));
        length = 0;
        rv = update(s, data, 16, nullptr, &length);
        note(name + " update size", rv, std::to_string(length));
        length = 4;
        rv = update(s, data, 16, out, &length);
        note(name + " update short", rv, std::to_string(length));
        length = sizeof out;
        rv = update(s, data, 16, out, &length);
        note(name + " update", rv, std::to_string(length));
        length = 7;
        rv = final(s, nullptr, &length);
        note(name + " final size", rv, std::to_string(length));
        note(name + " still active", init(s, &ecb, key));
        length = sizeof out;
        rv = final(s, out, &length);
        note(name + " final", rv, std::to_string(length));
        length = sizeof out;
        note(name + " final after final", final(s, out, &length));
    }

    // A digest: its size, a short buffer, and the end of the operation.
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    note("digest init", p->C_DigestInit(s, &sha256));
    length = 0;
    rv = p->C_Digest(s, data, sizeof data, nullptr, &length);
    note("digest size", rv, std::to_string(length));
    length = 8;
    rv = p->C_Digest(s, data, sizeof data, out, &length);
    note("digest short", rv, std::to_string(length));
    length = sizeof out;
    rv = p->C_Digest(s, data, sizeof data, out, &length);
    note("digest", rv, std::to_string(length));
    length = sizeof out;
    note("digest after its end", p->C_Digest(s, data, sizeof data, out, &length));
    return answers;
}

class StandardAnswersIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        hsm_ = testsupport::SoftHsm::instance({kProbeLabel});
        if (hsm_ == nullptr) {
            GTEST_SKIP() << "skip condition no-softhsm2: SoftHSM2 is not installed";
        }
        cards::PcscdService& service = cards::PcscdService::instance();
        reader_ = service.readerName(client_.port());
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        card_.setUserPin(kKamvoPin);
        client_.insert();
        ASSERT_TRUE(cards::PcscdService::waitForCard(reader_, true));
    }
    void TearDown() override {
        if (client_.inserted()) {
            client_.remove();
            EXPECT_TRUE(cards::PcscdService::waitForCard(reader_, false));
        }
    }

    testsupport::SoftHsm* hsm_ = nullptr;
    cards::KamvoCard card_;
    cards::VpcdClient client_{card_, cards::PcscdService::instance().firstPort()};
    std::string reader_;
};

TEST_F(StandardAnswersIntegration, TheModuleAnswersAsSoftHsmDoes) {
    Answers kamvo;
    Answers softHsm;
    {
        const LoadedModule module(KAMVO_MODULE_PATH, kKamvoPin);
        ASSERT_TRUE(module.ready());
        kamvo = probe(module);
    }
    {
        const LoadedModule module(testsupport::SoftHsm::kModuleFile,
                                  testsupport::SoftHsm::kUserPin);
        ASSERT_TRUE(module.ready());
        softHsm = probe(module);
    }
    // A read-only attribute in C_SetAttributeValue: the module leaves it as
    // it is and answers CKR_OK, as its own callers expect; SoftHSM2 refuses
    // the call.
    const std::map<std::string, std::string> kept = {{"set changing the class", hex(CKR_OK)}};
    ASSERT_EQ(kamvo.size(), softHsm.size());
    std::string differences;
    for (const auto& [step, answer] : softHsm) {
        const auto own = kept.find(step);
        const std::string& expected = own != kept.end() ? own->second : answer;
        if (kamvo[step] != expected) {
            differences += step + ": " + kamvo[step] + " where SoftHSM2 gives " + answer + "\n";
        }
    }
    EXPECT_EQ(differences, "");
}

}  // namespace

}  // namespace standard_answers_integration_test
