#pragma once

// The module in this process with its PC/SC behind FakePcsc: one reader
// with a simulated Kamvo token (mode 0 unless a test builds another card),
// initialised with the module's own locking and finalised after each test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkcs11-module/core/key_registry.h"
#include "pkcs11-module/kamvo_pkcs11.h"
#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/sessions/sessions.h"
#include "pkcs11-module/testing/fake_pcsc_test_support.h"
#include "tests/cards/kamvo_card.h"

namespace kamvo::testing {

inline constexpr char kTokenReader[] = "Kamvo Reader 00 00";
inline constexpr char kUserPin[] = "12345678";
inline constexpr char kSoPin[] = "87654321";

inline CK_UTF8CHAR_PTR pinBytes(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}

inline CK_ULONG pinLength(const char* pin) {
    return static_cast<CK_ULONG>(std::char_traits<char>::length(pin));
}

// Whether the core still holds a key of this handle.
inline bool keyRegistered(CryptoHandle handle) {
    return keyRegistry().copy(handle).has_value();
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        pcsc_.addReader(kTokenReader, &card_);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // The id of the token's slot after a refresh.
    CK_SLOT_ID tokenSlot() {
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
        EXPECT_GE(count, 1u);
        return ids[0];
    }
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(C_OpenSession(tokenSlot(), flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }
    CK_TOKEN_INFO tokenInfo() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(tokenSlot(), &info), CKR_OK);
        return info;
    }

    // A session object stored as the module's key functions store theirs
    // (C_CreateObject refuses secret keys).
    CK_OBJECT_HANDLE addSessionObject(CK_SESSION_HANDLE session, const CK_ATTRIBUTE* templ,
                                      CK_ULONG count) {
        SessionGuard guard(session);
        EXPECT_EQ(guard.status(), kStatusOk);
        ObjectPtr object = Object::create();
        EXPECT_EQ(object->loadTemplate(templ, count), kStatusOk);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(guard.session()->insertObject(guard.slot(), std::move(object), &handle, false),
                  kStatusOk);
        return handle;
    }

    cards::KamvoCard card_;
    FakePcsc pcsc_;
};

}  // namespace kamvo::testing
