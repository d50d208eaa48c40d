#include "pki/crypto/icrypto_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/message_catalog.h"

namespace icrypto_errors_test {

namespace {

struct ErrorText {
    std::function<std::string()> what;
    const char* russian;
    const char* english;
};

template <typename Error>
std::function<std::string()> whatOf() {
    return [] { return std::string(Error().what()); };
}

class IcryptoErrorsTest : public ::testing::Test {
protected:
    void TearDown() override { icryptoMessages.setLanguage(kLanguageRussian); }
};

TEST_F(IcryptoErrorsTest, TextFollowsTheCurrentLanguage) {
    const ErrorText cases[] = {
        {whatOf<icrypto::Gost3411Error>(), "Ошибка при вычислении хеш-вектора",
         "Error calculating hash-vector"},
        {whatOf<icrypto::Gost28147CTRError>(), "Ошибка шифрования в режиме гаммирования",
         "Error encrypting in gamma mode"},
        {whatOf<icrypto::Gost28147MACError>(), "Ошибка при выработке имитовставки",
         "Error producing MAC"},
        {whatOf<icrypto::PrngError>(), "Ошибка при генерации псевдослучайных чисел",
         "Error generating pseudorandom numbers"},
        {whatOf<icrypto::Gost3410ECParamsUnknown>(), "Неизвестные параметры алгоритма",
         "Unknown algorithm params"},
        {whatOf<icrypto::InvalidPassword>(), "Пароль введен неверно", "Incorrect password"},
        {whatOf<icrypto::Gost3410Error>(), "Ошибка при подписи данных", "Error signing data"},
        {whatOf<icrypto::Gost3410VerifyError>(), "Ошибка при проверке подписи",
         "Error verifying signature"},
    };
    for (const auto& c : cases) {
        icryptoMessages.setLanguage(kLanguageEnglish);
        EXPECT_EQ(c.what(), c.english);
        icryptoMessages.setLanguage(kLanguageRussian);
        EXPECT_EQ(c.what(), c.russian);
    }
}

TEST_F(IcryptoErrorsTest, WhatNeverThrowsForAnUnknownLanguage) {
    // A language the catalogue lacks falls back to Russian; a code the
    // catalogue lacks answers with the code itself. Neither may throw.
    icryptoMessages.setLanguage(7);
    const std::string text = icrypto::Gost3411Error().what();
    EXPECT_FALSE(text.empty());
}

}  // namespace

}  // namespace icrypto_errors_test
