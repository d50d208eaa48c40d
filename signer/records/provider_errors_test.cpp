/*
 * Checks which text, type and value each provider error gives, and when its language is decided.
 * The catalogue language is global state, so the fixture sets Russian before and after every test,
 * and the tests switch it as they go. Errors that look their text up must change with a switch
 * made after they were built, while errors that carry a formatted text must keep the language of
 * their making. Tables of cases hold functions that build an error, not errors already built, so a
 * test can choose the language first. The last tests cover the mapping of attempt counts, PKCS#11
 * values and MESSAGE-PRO numbers.
 */
#include "signer/records/provider_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/message_catalog.h"

namespace {

// Every test starts in Russian, and several rely on that without setting it. The reset in TearDown
// keeps a test that ends in English from affecting tests outside this fixture.
class ProviderErrors : public ::testing::Test {
protected:
    void SetUp() override { setCatalogLanguage(kLanguageRussian); }
    void TearDown() override { setCatalogLanguage(kLanguageRussian); }
};

// Leaves the catalogue in the language it was asked for: the switch is a lasting side effect that
// later lines in a test will see.
std::string textIn(int language, const char* code) {
    setCatalogLanguage(language);
    return providerMessages.textString(code);
}

// One row ties a code to a class, so a class declared with the wrong code shows up as a wrong
// text.
struct CatalogCase {
    const char* code;
    // Returns the base type so that unrelated classes fit one table; std::exception has a virtual
    // destructor, so deleting through it works.
    std::function<std::unique_ptr<std::exception>()> make;
    const char* english;
};

// Needs a T that can be built without arguments. PasswordRequired and DeviceNotFound qualify
// through their default empty string.
template <typename T>
std::function<std::unique_ptr<std::exception>()> maker() {
    return [] { return std::make_unique<T>(); };
}

// Every class without a value, with the English text the page shows.
const std::vector<CatalogCase>& catalogCases() {
    // Built once, at the first call. It holds makers and literals but no error objects, so the
    // language current at that moment does not matter.
    static const std::vector<CatalogCase> cases = {
        {"CP-008001", maker<AccessDenied>(), "Access denied"},
        {"CP-008004", maker<ScardNoService>(),
         "Drivers not installed or 'Smart Card' service is not running"},
        {"CP-008005", maker<KeyStoreNotSelected>(), "Keystore not selected"},
        {"CP-008006", maker<KeyBlocked>(), "Password attempts have expired. Key is blocked"},
        {"CP-008012", maker<PinLengthRange>(), "Invalid PIN-code length"},
        {"CP-008013", maker<PinRequired>(), "PIN-code required"},
        {"CP-008014", maker<PasswordRequired>(), "Password required"},
        {"CP-008016", maker<KeyNotSelected>(), "DS key not selected"},
        {"CP-008017", maker<KeyNotFound>(), "DS key not found"},
        {"CP-008018", maker<CertificateNotFound>(), "Key certificate not found"},
        {"CP-008019", maker<EmptyKeyAlias>(), "Name of DS key is empty"},
        {"CP-008023", maker<EmptyExtKeyId>(), "ID of DS key is empty"},
        {"CP-008025", maker<KeyIdAlreadySet>(), "ID of DS key already setted"},
        {"CP-008026", maker<PublicKeyEmpty>(), "Data of public key is empty"},
        {"CP-008028", maker<DeviceNotFound>(), "Device not found"},
        {"CP-008029", maker<InvalidDevice>(), "Device is out of order"},
        {"CP-008030", maker<PinBlocked>(), "PIN-code attempts have expired"},
        {"CP-008031", maker<CardIsFull>(),
         "Not enough free space to create a new key on the hardware device"},
        {"CP-008032", maker<NotFileKeyStoreError>(), "File is not DS keystore"},
        {"CP-008033", maker<OldVersionFileKeyStoreError>(),
         "Old keystore version is not supported"},
        {"CP-008034", maker<OldVersionKeyError>(), "Old DS key version"},
        {"CP-008035", maker<CryptoComLoadError>(), "\"Крипто-КОМ 3.5\" not installed"},
        {"CP-008048", maker<CryptoProCSPLoadError>(), "\"CryptoPro CSP\" not installed"},
        {"CP-008049", maker<SignalComCSPLoadError>(), "\"SignalCom CSP\" not installed"},
        {"CP-008050", maker<ViPNetCSPLoadError>(), "\"ViPNet CSP\" not installed"},
        {"CP-008051", maker<mespro::LoadError>(), "\"Message-PRO\" not installed"},
        {"CP-008052", maker<DigestContextNotInitialized>(),
         "Hash-function context is not initialized"},
        {"CP-008053", maker<FunctionNotImplemented>(), "Function is not implemented"},
        {"CP-008054", maker<XMLParseError>(), "Error parsing XML"},
        {"CP-008055", maker<ZembraCryptoComPackageError>(),
         "Unable to work with keys on Zembra QUOLT with \"Крипто-КОМ 3.3\" Исполнение 1, 2. "
         "Install \"Крипто-КОМ 3.5\""},
        {"CP-008056", maker<NeedReconnectZembra>(),
         "Zembra QUOLT is activated. Reconnect the device"},
        {"CP-008059", maker<InvalidKeyForCertificate>(),
         "Private key does not matches the certificate public key"},
        {"CP-008062", maker<InvalidKeyForPkcs10>(),
         "Private key does not matches the certificate request public key"},
        {"CP-008063", maker<InvalidPkcs10Sign>(), "Invalid certificate request signature"},
        {"CP-010001", maker<UnknownDevice>(), "Unknown type of hardware device"},
        {"CP-010002", maker<DeviceNotInitialized>(), "Device is not initialized"},
    };
    return cases;
}

// Reads one object three times, in Russian, in English and in Russian again. A class that stored
// its text when made would fail at the English read.
TEST_F(ProviderErrors, ClassesWithoutValueLookTheirTextUpWhenAsked) {
    for (const auto& c : catalogCases()) {
        SCOPED_TRACE(c.code);
        // Also makes Russian current, which the construction below depends on.
        const std::string russian = textIn(kLanguageRussian, c.code);
        // Made while Russian is current, read after the switch: the new language.
        auto error = c.make();
        // One side is a std::string, so the characters are compared; two const char* values need
        // EXPECT_STREQ, since EXPECT_EQ would compare the pointers.
        EXPECT_EQ(error->what(), russian);
        setCatalogLanguage(kLanguageEnglish);
        EXPECT_STREQ(error->what(), c.english);
        setCatalogLanguage(kLanguageRussian);
        EXPECT_EQ(error->what(), russian);
        // Without this, a catalogue with the same text in both languages would pass the checks
        // above and prove nothing about the lookup.
        EXPECT_NE(russian, c.english);
    }
}

// The value and the text are separate: the alias or serial is read through its accessor and does
// not appear in what().
TEST_F(ProviderErrors, ValueKeepingClassesKeepTheirValueAndCatalogueText) {
    const PasswordRequired password("ключ 1");
    EXPECT_EQ(password.alias(), "ключ 1");
    const DeviceNotFound device("rutoken_2");
    EXPECT_EQ(device.text(), "rutoken_2");
    setCatalogLanguage(kLanguageEnglish);
    EXPECT_STREQ(password.what(), "Password required");
    EXPECT_STREQ(device.what(), "Device not found");
}

// English is set first, so a text that came from the catalogue would differ from the Russian
// literal expected here.
TEST_F(ProviderErrors, FixedRussianTextsStayInEveryLanguage) {
    setCatalogLanguage(kLanguageEnglish);
    EXPECT_STREQ(InvalidTokenCPC().what(),
                 "На данном типе токена нельзя создать контейнер для ключей системы "
                 "Кварис.<p>Вам необходимо обратиться в банк для замены токена");
    EXPECT_STREQ(AlreadyInitializedTokenCPC().what(),
                 "Токен уже содержит контейнеры для ключей системы Кварис");
    EXPECT_STREQ(NoMemoryTokenCPC().what(),
                 "Для создания контейнера для ключей системы Кварис недостаточно места");
    EXPECT_STREQ(mespro::InitCspError().what(), "Ошибка инициализации СКЗИ");
    EXPECT_STREQ(mespro::KeyAlreadyExist().what(),
                 "В заданном каталоге уже существуют ключевые объекты СКЗИ");
    EXPECT_STREQ(mespro::KeyStoreGenError().what(), "Ошибка при создании ключевого носителя СКЗИ");
}

// Covers the opposite rule to the classes without a value: here the language at construction
// counts, not the one at the time of reading.
TEST_F(ProviderErrors, ClassesWithValueFormatOnceInTheLanguageOfTheirMaking) {
    struct Case {
        // Returns a std::string, not a pointer, because the error is a temporary whose message
        // ends with it; the text must be copied out before that.
        std::function<std::string()> make;  // the text of an error made now
        const char* english;
    };
    // The rows include the less usual inputs: an empty alias, which takes a message without
    // quotes, and the largest 64-bit id, which would print as -1 if it were treated as signed.
    const std::vector<Case> cases = {
        {[] { return std::string(InvalidKeyAlias("/").what()); },
         "Name of DS key has invalid symbol \"/\""},
        {[] { return std::string(KeyAliasAlreadyExist("").what()); },
         "DS key with the same name already exist"},
        {[] { return std::string(KeyAliasAlreadyExist("Ключ").what()); },
         "DS key with the same name already exist: \"Ключ\""},
        {[] { return std::string(KeyIdAlreadyExist(18446744073709551615ULL).what()); },
         "DS key with the same ID \"18446744073709551615\" already exist"},
        {[] { return std::string(Pkcs11LoadError("rtpkcs11ecp").what()); },
         "Loading PKCS #11 library error: rtpkcs11ecp"},
        {[] { return std::string(FunctionCanceled().what()); }, "User canceled operation"},
        {[] { return std::string(DeviceError(0x6A82).what()); },
         "Error during working with Hardware device"},
        {[] { return std::string(VerifyCertDecodeError(0).what()); }, "Certificate decoding error"},
        {[] { return std::string(VerifyCertValidityError(0).what()); },
         "The certificate has expired or is not yet valid"},
        {[] { return std::string(VerifyCertSignatureError(0).what()); },
         "The certificate sign is not valid"},
        {[] { return std::string(VerifyCertCrlDecodeError(0).what()); }, "CRL decoding error"},
        {[] { return std::string(VerifyCertRevokedError(0).what()); },
         "The certificate is revoled"},
        {[] { return std::string(VerifyCertMissedError(0).what()); },
         "Missing required publisher in trusted certificates list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        setCatalogLanguage(kLanguageEnglish);
        // Each call of make builds a new error, so the same row gives English here and Russian a
        // few lines below.
        EXPECT_EQ(c.make(), c.english);
        setCatalogLanguage(kLanguageRussian);
        const std::string russian = c.make();
        EXPECT_NE(russian, c.english);
    }

    // A text made in Russian stays Russian after the switch.
    const KeyAliasAlreadyExist kept("Ключ");
    // Copied before the switch, so the comparisons below are with the text as it was then and not
    // with the object's own buffer.
    const std::string russian = kept.what();
    EXPECT_EQ(russian, "Уже существует ключ ЭП с таким именем \"Ключ\"");
    setCatalogLanguage(kLanguageEnglish);
    // what() and text() read the same stored string, so both must still show the Russian text.
    EXPECT_EQ(kept.what(), russian);
    EXPECT_EQ(kept.text(), russian);
}

// Texts passed in by the caller must come back unchanged, with no catalogue text in their place.
TEST_F(ProviderErrors, NumbersAndGivenTextsAreKept) {
    const FunctionCanceled canceled("Отменено на устройстве");
    EXPECT_STREQ(canceled.what(), "Отменено на устройстве");
    const DeviceError device(0x6982, "Условия не выполнены");
    // The code is kept although a text was given; the two arguments do not affect each other.
    EXPECT_EQ(device.statusWord(), 0x6982);
    EXPECT_STREQ(device.what(), "Условия не выполнены");
    // The code is wider than a signed 32-bit value allows. In the int64_t it stays positive,
    // 2148532329, where a 32-bit int would make it negative.
    const ScardException scard(0x80100069, "The smart card has been removed");
    // Read through the base, as a handler that catches SystemError would see a ScardException.
    const SystemError& system = scard;
    EXPECT_EQ(system.code(), 0x80100069);
    EXPECT_STREQ(system.what(), "The smart card has been removed");
    const CryptoComError ccom(103, "library error");
    EXPECT_EQ(ccom.code(), 103);
    // The index is the only argument, since the class brings its own code; it is read through
    // VerifyCertError, where it is stored.
    const VerifyCertRevokedError revoked(2);
    const VerifyCertError& base = revoked;
    EXPECT_EQ(base.index(), 2);
}

// The rows stand at the edges of the ranges: 1 alone, 2 to 4, 5 to 15, then 16 and more, where the
// number is no longer named.
TEST_F(ProviderErrors, InvalidPasswordNamesTheAttemptsLeftInTheRightPluralForm) {
    struct Case {
        int attempts;
        const char* russian;
        const char* english;
    };
    const Case cases[] = {
        {1, "Пароль введен неверно. Осталась 1 попытка ввода",
         "Incorrect password. You have 1 attempt to enter"},
        {2, "Пароль введен неверно. Осталось 2 попытки ввода",
         "Incorrect password. You have 2 attempts to enter"},
        {3, "Пароль введен неверно. Осталось 3 попытки ввода",
         "Incorrect password. You have 3 attempts to enter"},
        {4, "Пароль введен неверно. Осталось 4 попытки ввода",
         "Incorrect password. You have 4 attempts to enter"},
        {5, "Пароль введен неверно. Осталось 5 попыток ввода",
         "Incorrect password. You have 5 attempts to enter"},
        {7, "Пароль введен неверно. Осталось 7 попыток ввода",
         "Incorrect password. You have 7 attempts to enter"},
        {15, "Пароль введен неверно. Осталось 15 попыток ввода",
         "Incorrect password. You have 15 attempts to enter"},
        {16, "Пароль введен неверно", "Incorrect password"},
        {1000, "Пароль введен неверно", "Incorrect password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        for (int language : {kLanguageRussian, kLanguageEnglish}) {
            // Must come before raise, because the text is formatted while the error is being made.
            setCatalogLanguage(language);
            try {
                InvalidPassword::raise(c.attempts);
            } catch (const InvalidPassword& e) {
                // Holds for 16 and 1000 too: the text leaves the count out, the object does not.
                EXPECT_EQ(e.attemptsLeft(), c.attempts);
                EXPECT_STREQ(e.what(), language == kLanguageRussian ? c.russian : c.english);
            }
        }
    }
}

// Negative counts are treated as zero. The call with 1 at the end marks the other side of the
// limit.
TEST_F(ProviderErrors, InvalidPasswordWithNoAttemptsLeftIsKeyBlocked) {
    for (int attempts : {0, -1, -100}) {
        EXPECT_THROW(InvalidPassword::raise(attempts), KeyBlocked);
    }
    EXPECT_THROW(InvalidPassword::raise(1), InvalidPassword);
}

// Checks the code and the name separately, because they come from two tables that do not cover the
// same values.
TEST_F(ProviderErrors, Pkcs11ExceptionTextFollowsTheReturnValue) {
    struct Case {
        unsigned long rv;
        const char* code;
        const char* name;
    };
    // Rows with CP-017055 are of two kinds. 0x005 and 0x0F0 have a standard name but no text of
    // their own, while 0x01B and 0x80000001 have neither. 0xA3A00008 is the vendor value that does
    // have a name.
    const Case cases[] = {
        {0x002, "CP-017001", "CKR_HOST_MEMORY"},
        {0x003, "CP-017002", "CKR_SLOT_ID_INVALID"},
        {0x005, "CP-017055", "CKR_GENERAL_ERROR"},
        {0x021, "CP-017055", "CKR_DATA_LEN_RANGE"},
        {0x0A0, "CP-017026", "CKR_PIN_INCORRECT"},
        {0x0A2, "CP-017028", "CKR_PIN_LEN_RANGE"},
        {0x0A4, "CP-008030", "CKR_PIN_LOCKED"},
        {0x0B0, "CP-017030", "CKR_SESSION_CLOSED"},
        {0x0B3, "CP-017032", "CKR_SESSION_HANDLE_INVALID"},
        {0x191, "CP-017052", "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x200, "CP-017053", "CKR_FUNCTION_REJECTED"},
        {0x0F0, "CP-017055", "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
        {0x1B0, "CP-017055", "CKR_NEW_PIN_MODE"},
        {0x1B1, "CP-017055", "CKR_NEXT_OTP"},
        {0xA3A00008, "CP-017055", "CKR_MAX_HDL_NUMBER_REACHED"},
        // Values newer than v2.20 and vendor values have no name.
        {0x01B, "CP-017055", "UNKNOWN"},
        {0x1B6, "CP-017055", "UNKNOWN"},
        {0x1C1, "CP-017055", "UNKNOWN"},
        {0x80000001, "CP-017055", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pkcs11::Exception error(c.rv);
        EXPECT_STREQ(pkcs11::messageCode(c.rv), c.code);
        EXPECT_EQ(error.rv(), c.rv);
        EXPECT_EQ(error.name(), c.name);
        EXPECT_EQ(error.what(), textIn(kLanguageRussian, c.code));
        // Looked up when asked, like the classes without a value.
        EXPECT_EQ(error.what(), textIn(kLanguageEnglish, c.code));
    }
    setCatalogLanguage(kLanguageEnglish);
    // Compares with literal texts, so this does not depend on messageCode and the catalogue
    // agreeing with each other: 0x200 has its own text, 0x005 takes the general one.
    EXPECT_STREQ(pkcs11::Exception(0x200).what(), "DS request is canceled by user");
    EXPECT_STREQ(pkcs11::Exception(0x005).what(), "Error operating with PKCS #11 library");
}

// The first group checks numbers that turn into other types, the second the texts of numbers that
// stay a mespro::Exception.
TEST_F(ProviderErrors, MessageProNumbersBecomeTheirConditions) {
    EXPECT_THROW(mespro::Exception::raise(17), std::bad_alloc);
    EXPECT_THROW(mespro::Exception::raise(103), std::bad_alloc);
    EXPECT_THROW(mespro::Exception::raise(106), KeyNotSelected);
    EXPECT_THROW(mespro::Exception::raise(169), mespro::InitCspError);
    EXPECT_THROW(mespro::Exception::raise(179), mespro::KeyStoreGenError);
    EXPECT_THROW(mespro::Exception::raise(180), mespro::KeyAlreadyExist);

    // Fit only for numbers that stay a mespro::Exception. One with a type of its own, such as 106,
    // would throw past this handler and end the test.
    const auto textOf = [](int number) {
        try {
            mespro::Exception::raise(number);
        } catch (const mespro::Exception& e) {
            EXPECT_EQ(e.number(), number);
            return std::string(e.what());
        }
        // raise never returns, so this line only gives the lambda a result on every path.
        return std::string();
    };
    // 2 and 216 are the first and last rows of the library's table.
    EXPECT_EQ(textOf(2), "Невозможно получить сертификат Удостоверяющего центра (УЦ)");
    EXPECT_EQ(textOf(216), "Ошибка при записи объектов ключевого носителя СКЗИ");
    // 20 and 1 have no row there, so they reach the catalogue; 20 has its own code and 1 takes the
    // general one.
    EXPECT_EQ(textOf(20), textIn(kLanguageRussian, "CP-012004"));
    EXPECT_EQ(textOf(1), textIn(kLanguageRussian, "CP-012001"));
    setCatalogLanguage(kLanguageEnglish);
    // The same numbers as above, now in English, which shows that their texts are not fixed.
    EXPECT_EQ(textOf(20), "CA certificate not found");
    EXPECT_EQ(textOf(1), "Error during working with \"Message-PRO\"");
    // The library's own texts exist in Russian only.
    EXPECT_EQ(textOf(23), "Сертификат отменен");
}

}  // namespace
