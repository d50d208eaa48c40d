/*
 * Supplies the texts behind the error classes and chooses the type thrown for password attempts
 * and MESSAGE-PRO numbers. Classes that keep only a code or number find their text inside what(),
 * mostly through catalogText, while the MessageError classes build a string in the constructor and
 * so fix its language there. PKCS#11 return values go through two separate tables, one for text
 * codes and one for standard names, and a value can have a name without a text of its own.
 * mespro::Exception reads its own Russian table first and turns to the catalogue only for a number
 * not found in it.
 */
#include "signer/records/provider_errors.h"

#include <array>
#include <cstdio>
#include <new>
#include <utility>

#include "common/message_catalog.h"
#include "common/shared_codes.h"

namespace {

// what() must not throw: a code missing from the catalogue shows as itself.
const char* catalogText(const char* code) noexcept {
    // The lookup runs inside noexcept functions, where an escaping exception would end the process
    // through std::terminate.
    try {
        return providerMessages.text(code);
    } catch (...) {
        // Hands back the argument itself, not a copy, so a code must outlive the pointer that
        // what() returns. The codes used here are string literals, which live as long as the
        // program.
        return code;
    }
}

}  // namespace

// Nothing is cached: each call looks code_ up again, so two calls on one object can give different
// texts if the language changed between them.
const char* ProviderCatalogError::what() const noexcept {
    return catalogText(code_);
}

// FixedTextError keeps only the pointer, so the text must be a literal or live as long as one.
// Nothing is allocated, which lets these constructors be noexcept.
InvalidTokenCPC::InvalidTokenCPC() noexcept
    : FixedTextError(
          "На данном типе токена нельзя создать контейнер для ключей системы Кварис.<p>Вам "
          "необходимо обратиться в банк для замены токена") {}

AlreadyInitializedTokenCPC::AlreadyInitializedTokenCPC() noexcept
    : FixedTextError("Токен уже содержит контейнеры для ключей системы Кварис") {}

NoMemoryTokenCPC::NoMemoryTokenCPC() noexcept
    : FixedTextError("Для создания контейнера для ключей системы Кварис недостаточно места") {}

// Formatting happens while the base is being built, so the language current at the throw decides
// the text. Making the string can allocate, which is why the constructors that carry a value are
// not noexcept.
InvalidKeyAlias::InvalidKeyAlias(std::string_view character)
    : MessageError(providerMessages.formatText("CP-008020", std::string(character))) {}

// Texts are UTF-8 throughout, so the alias goes into the text as it is.
KeyAliasAlreadyExist::KeyAliasAlreadyExist(std::string_view alias)
    : MessageError(alias.empty() ? providerMessages.textString("CP-008021")
                                 : providerMessages.formatText("CP-008022", std::string(alias))) {}

// The id is printed as unsigned decimal over its whole range: the largest uint64_t shows as
// 18446744073709551615, not as -1.
KeyIdAlreadyExist::KeyIdAlreadyExist(uint64_t id)
    : MessageError(providerMessages.formatText("CP-008024", std::to_string(id))) {}

Pkcs11LoadError::Pkcs11LoadError(std::string_view moduleName)
    : MessageError(providerMessages.formatText("CP-008043", std::string(moduleName))) {}

// An empty view counts as no text given. betweenSlices throws this class with the default argument
// and so gets the catalogue text, while a text from the caller is kept word for word and ignores
// the language.
FunctionCanceled::FunctionCanceled(std::string_view text)
    : MessageError(text.empty() ? providerMessages.textString("CP-008011") : std::string(text)) {}

// The status word is kept beside the text and is not written into it. DeviceError(0x6A82) shows
// just the general text of CP-008027, so code that needs the status must read statusWord().
DeviceError::DeviceError(uint16_t statusWord, std::string_view text)
    : MessageError(text.empty() ? providerMessages.textString("CP-008027") : std::string(text)),
      statusWord_(statusWord) {}

namespace {

// The Russian plural form of "attempts left" that fits the number; 16 and
// more are not counted out.
std::string invalidPasswordText(int attemptsLeft) {
    // Expects a count of at least 1, which raise ensures before it makes the error. A zero or
    // negative count would fall through to the branch for 2 to 4 and be printed there.
    if (attemptsLeft == 1) {
        return providerMessages.textString("CP-008009");
    }
    const std::string count = std::to_string(attemptsLeft);
    // Only 2, 3 and 4 arrive here, the numbers that take "попытки" in Russian; 1 took "попытка"
    // above.
    if (attemptsLeft <= 4) {
        return providerMessages.formatText("CP-008008", count);
    }
    // From 5 to 15 every number takes "попыток", 11 to 14 included. Raising the limit past 20
    // would need more cases, because 21 takes the singular form again.
    if (attemptsLeft <= 15) {
        return providerMessages.formatText("CP-008007", count);
    }
    // This text names no number, but the object still keeps it: with 1000 attempts left,
    // attemptsLeft() answers 1000.
    return providerMessages.textString("CP-008010");
}

}  // namespace

InvalidPassword::InvalidPassword(int attemptsLeft)
    : MessageError(invalidPasswordText(attemptsLeft)), attemptsLeft_(attemptsLeft) {}

// The constructor is private, so this is the way for other code to throw the class. Zero and
// negative counts both become KeyBlocked, which is not an InvalidPassword: a handler for wrong
// passwords alone will not catch it.
void InvalidPassword::raise(int attemptsLeft) {
    if (attemptsLeft <= 0) {
        throw KeyBlocked();
    }
    throw InvalidPassword(attemptsLeft);
}

// Takes a catalogue code, not a finished text. When a derived class passes a literal, this
// overload is chosen over the std::string one, since a const char* needs no conversion to a class
// type.
VerifyCertError::VerifyCertError(int32_t index, const char* code)
    : MessageError(providerMessages.textString(code)), index_(index) {}

namespace pkcs11 {

namespace {

// One row pairs a return value with the catalogue code of its text. The codes mostly run in
// sequence, but 0x0A4 takes CP-008030, the code that PinBlocked uses too, so a code cannot be
// worked out from its row's position.
struct ReturnValueText {
    unsigned long rv;
    const char* code;
};

// Numbered in the order of the return values, not by them; 029 and 054 do
// not exist.
constexpr std::array<ReturnValueText, 52> returnValueTexts{{
    {0x002, "CP-017001"}, {0x003, "CP-017002"}, {0x006, "CP-017003"}, {0x007, "CP-017004"},
    {0x008, "CP-017005"}, {0x00A, "CP-017006"}, {0x010, "CP-017007"}, {0x011, "CP-017008"},
    {0x012, "CP-017009"}, {0x013, "CP-017010"}, {0x030, "CP-017011"}, {0x031, "CP-017012"},
    {0x032, "CP-017013"}, {0x041, "CP-017014"}, {0x054, "CP-017015"}, {0x060, "CP-017016"},
    {0x062, "CP-017017"}, {0x063, "CP-017018"}, {0x068, "CP-017019"}, {0x069, "CP-017020"},
    {0x070, "CP-017021"}, {0x071, "CP-017022"}, {0x082, "CP-017023"}, {0x090, "CP-017024"},
    {0x091, "CP-017025"}, {0x0A0, "CP-017026"}, {0x0A1, "CP-017027"}, {0x0A2, "CP-017028"},
    {0x0A4, "CP-008030"}, {0x0B0, "CP-017030"}, {0x0B1, "CP-017031"}, {0x0B3, "CP-017032"},
    {0x0B4, "CP-017033"}, {0x0B6, "CP-017034"}, {0x0B7, "CP-017035"}, {0x0B8, "CP-017036"},
    {0x0C0, "CP-017037"}, {0x0C1, "CP-017038"}, {0x0D0, "CP-017039"}, {0x0D1, "CP-017040"},
    {0x0E0, "CP-017041"}, {0x0E1, "CP-017042"}, {0x0E2, "CP-017043"}, {0x100, "CP-017044"},
    {0x101, "CP-017045"}, {0x102, "CP-017046"}, {0x103, "CP-017047"}, {0x104, "CP-017048"},
    {0x150, "CP-017049"}, {0x170, "CP-017050"}, {0x190, "CP-017051"}, {0x191, "CP-017052"},
}};

// Stands outside the table, so messageCode tests it separately before the search.
constexpr ReturnValueText rejectedText{0x200, "CP-017053"};

// Kept apart from the text table because it covers more values: 0x005 has a name here but no row
// there, so its text is the general one.
struct ReturnValueName {
    unsigned long rv;
    const char* name;
};

// The names of the return values of Cryptoki v2.20 and its OTP amendment
// (0x1B0, 0x1B1); newer values are "UNKNOWN", as in the modules we talk to.
constexpr ReturnValueName returnValueNames[] = {
    {0, "CKR_OK"},
    {1, "CKR_CANCEL"},
    {2, "CKR_HOST_MEMORY"},
    {3, "CKR_SLOT_ID_INVALID"},
    {5, "CKR_GENERAL_ERROR"},
    {6, "CKR_FUNCTION_FAILED"},
    {7, "CKR_ARGUMENTS_BAD"},
    {8, "CKR_NO_EVENT"},
    {9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xa, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6a, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xa0, "CKR_PIN_INCORRECT"},
    {0xa1, "CKR_PIN_INVALID"},
    {0xa2, "CKR_PIN_LEN_RANGE"},
    {0xa3, "CKR_PIN_EXPIRED"},
    {0xa4, "CKR_PIN_LOCKED"},
    {0xb0, "CKR_SESSION_CLOSED"},
    {0xb1, "CKR_SESSION_COUNT"},
    {0xb3, "CKR_SESSION_HANDLE_INVALID"},
    {0xb4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xb5, "CKR_SESSION_READ_ONLY"},
    {0xb6, "CKR_SESSION_EXISTS"},
    {0xb7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xb8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xc0, "CKR_SIGNATURE_INVALID"},
    {0xc1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xd0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xd1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xe0, "CKR_TOKEN_NOT_PRESENT"},
    {0xe1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xe2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xf0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xf1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xf2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1a0, "CKR_MUTEX_BAD"},
    {0x1a1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1b0, "CKR_NEW_PIN_MODE"},
    {0x1b1, "CKR_NEXT_OTP"},
    {0x200, "CKR_FUNCTION_REJECTED"},
    {vendor_result::kMaxHandleNumberReached, "CKR_MAX_HDL_NUMBER_REACHED"},
};

}  // namespace

// Never fails: a value that is not listed gets the general code. The result points to a literal,
// so the caller may keep it and does not free it.
const char* messageCode(unsigned long rv) noexcept {
    if (rv == rejectedText.rv) {
        return rejectedText.code;
    }
    // A plain search from the start, so the rows need no sorting. If a value were entered twice,
    // the first row would win.
    for (const auto& entry : returnValueTexts) {
        if (entry.rv == rv) {
            return entry.code;
        }
    }
    // Shared by named values without a text, such as 0x005, and by values in neither table, such
    // as 0x01B. The code alone does not tell them apart; rv() does.
    return "CP-017055";
}

// Two steps: the return value gives a code, then the code gives a text in the current language.
// For 0x0A4 that is CP-008030 and then its catalogue entry. Neither step lets an exception out.
const char* Exception::what() const noexcept {
    return catalogText(messageCode(rv_));
}

// Independent of the language and of messageCode. It returns a std::string, whose allocation may
// throw, so unlike what() it is not noexcept.
std::string Exception::name() const {
    for (const auto& entry : returnValueNames) {
        if (entry.rv == rv_) {
            return entry.name;
        }
    }
    // The number itself is lost here, so a log that must identify an unknown value also needs
    // rv().
    return "UNKNOWN";
}

}  // namespace pkcs11

namespace mespro {

// These texts are literals held by pointer, so they stay Russian whatever the catalogue language
// is.
InitCspError::InitCspError() noexcept : FixedTextError("Ошибка инициализации СКЗИ") {}

KeyAlreadyExist::KeyAlreadyExist() noexcept
    : FixedTextError("В заданном каталоге уже существуют ключевые объекты СКЗИ") {}

KeyStoreGenError::KeyStoreGenError() noexcept
    : FixedTextError("Ошибка при создании ключевого носителя СКЗИ") {}

// Turns a library number into the type that handlers catch. The numbers given a type of their own
// here have no row in numberTexts, because they never become an Exception; moving one to the
// default branch would show the general text unless a row is added.
void Exception::raise(int number) {
    switch (number) {
        case 17:
        case 103:
            throw std::bad_alloc();
        case 106:
            // A class from outside this namespace, the same one the rest of the provider throws,
            // so one handler serves both sources.
            throw KeyNotSelected();
        case 169:
            throw InitCspError();
        case 179:
            throw KeyStoreGenError();
        case 180:
            throw KeyAlreadyExist();
        default:
            // Numbers that no table describes come here as well; they are thrown with the number
            // kept, not dropped.
            throw Exception(number);
    }
}

namespace {

// Holds a finished text where ReturnValueText holds a code, so what() returns it directly, with no
// lookup.
struct NumberText {
    int number;
    const char* text;
};

// The library's own descriptions, in Russian only.
constexpr NumberText numberTexts[] = {
    {2, "Невозможно получить сертификат Удостоверяющего центра (УЦ)"},
    {4, "Невозможно расшифровать подпись сертификата"},
    {7, "Плохая подпись сертификата"},
    {9, "Срок действия сертификата еще не настал"},
    {10, "Срок действия сертификата уже истек"},
    {23, "Сертификат отменен"},
    {104, "Ошибка при чтении сертификата автора подписи"},
    {107, "Ошибка при чтении закрытого ключа"},
    {108, "Ошибка при задании алгоритма хэш-функции"},
    {127, "Подписи не обнаружены"},
    {135, "Ошибка при чтении вектора инициализации генератора случайных чисел"},
    {136, "Файл вектора инициализации генератора случайных чисел не задан"},
    {143, "Ошибка при записи ключа"},
    {145, "Ошибка в формате составного имени"},
    {147, "Ошибка при подписи запроса"},
    {148, "Файл запроса не задан"},
    {149, "Ошибка при записи в файл запроса"},
    {150, "Ошибка при задании номера версии запроса"},
    {153, "Ошибка при чтении списка отозванных сертификатов"},
    {154, "Ошибка при задании списка отозванных сертификатов"},
    {158, "Ошибка инициализации процедуры проверки подписи"},
    {159, "В параметре задан нулевой указатель"},
    {161, "Библиотека не инициализирована"},
    {162, "Данные не подписаны"},
    {164, "Ошибка при чтении сертификата УЦ"},
    {165, "Ошибка при записи вектора инициализации генератора случайных чисел"},
    {166, "Ошибка при чтении сертификата"},
    {168, "Ошибка при считывании закрытого ключа СКЗИ"},
    {170, "Ошибка при копировании закрытого ключа СКЗИ"},
    {171, "Файл ключа для формирования запроса не задан"},
    {172, "Ошибка при чтении файла ключа для формирования запроса"},
    {173, "Ошибка при чтении файла ключа для подписи запроса"},
    {174, "Файл ключа для подписи запроса не задан"},
    {175, "Ошибка при чтении ключевого носителя СКЗИ с ключом для формирования запроса"},
    {176, "Ошибка при чтении ключевого носителя СКЗИ с ключом для подписи запроса"},
    {184, "Процесс был прерван"},
    {191, "Ошибка при декодировании закрытого ключа"},
    {192, "Ошибка при кодировании закрытого ключа"},
    {193, "Ошибка при удалении файла"},
    {194, "Ошибка при копировании файла"},
    {195, "Файл с заданным именем уже существует"},
    {196, "Файл с сертификатом УЦ не найден"},
    {208, "Ошибка при открытии ключевого контейнера CSP"},
    {209, "Ошибка при экспорте ключа в контейнер CSP"},
    {210, "Ошибка при импорте ключа в контейнер CSP"},
    {215, "Требуемый закрытый ключ не загружен"},
    {216, "Ошибка при записи объектов ключевого носителя СКЗИ"},
};

}  // namespace

// The table is searched first and its text ignores the language: 23 gives "Сертификат отменен"
// even when English is current.
const char* Exception::what() const noexcept {
    for (const auto& entry : numberTexts) {
        if (entry.number == number_) {
            return entry.text;
        }
    }
    // Reached only by numbers without a row. 20 has a catalogue text of its own, while 1, for
    // example, takes the general CP-012001; both follow the current language.
    return catalogText(number_ == 20 ? "CP-012004" : "CP-012001");
}

}  // namespace mespro
