#include "signer/tokens/apdu_response.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <typeindex>

#include "common/hex.h"
#include "common/message_catalog.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"

namespace apdu_response_test {

namespace {

apdu::Response answer(const std::string& hex, bool noCheck = false) {
    return apdu::Response(utils::fromHex(hex), noCheck);
}

TEST(ApduResponse, SplitsDataAndStatusWord) {
    const apdu::Response r = answer("0102039000");
    EXPECT_EQ(r.data(), (Bytes{1, 2, 3}));
    EXPECT_EQ(r.sw1(), 0x90);
    EXPECT_EQ(r.sw2(), 0x00);
    EXPECT_EQ(r.sw(), 0x9000);
    EXPECT_TRUE(answer("9000").data().empty());
}

TEST(ApduResponse, ShortAnswerIsRefusedEvenWithoutCheck) {
    for (bool noCheck : {false, true}) {
        try {
            answer("90", noCheck);
            ADD_FAILURE() << "one byte was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Ответ APDU должен быть не менее 2 байт");
        }
    }
    EXPECT_THROW(answer(""), std::invalid_argument);
}

TEST(ApduResponse, AcceptedStatusWordsPassAndNoCheckDefersTheJudgement) {
    for (const char* sw : {"9000", "0000", "6200", "6110", "6C08", "3C01"}) {
        EXPECT_NO_THROW(answer(sw)) << sw;
    }
    const apdu::Response deferred = answer("6A82", true);
    EXPECT_EQ(deferred.sw(), 0x6A82);
    EXPECT_THROW(deferred.checkStatus(), apdu::FileNotFound);
}

// The exception the table gives for a status word, checked by exact type,
// status word (for device errors) and text.
struct TableCase {
    uint16_t sw;
    std::type_index type;
    std::string text;  // empty: not checked
};

void expectThrows(const TableCase& c) {
    try {
        apdu::Response::handleError(c.sw);
    } catch (const std::exception& e) {
        EXPECT_EQ(std::type_index(typeid(e)), c.type)
            << std::hex << c.sw << ": " << typeid(e).name();
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(e.what()), c.text) << std::hex << c.sw;
        }
        if (const auto* device = dynamic_cast<const DeviceError*>(&e)) {
            EXPECT_EQ(device->statusWord(), c.sw) << std::hex << c.sw;
        }
    }
}

TEST(ApduStatusWordTable, MapsStatusWordsToTheirClassesAndTexts) {
    const std::string generalDeviceText = providerMessages.textString("CP-008027");
    const std::type_index device = typeid(DeviceError);
    const TableCase cases[] = {
        {0x0005, device, "Общий сбой"},
        {0x0170, device, "Попытка доступа к закрытой информации"},
        {0x00A0, typeid(apdu::jacarta::IncorrectPin), "Неверный ПИН-код"},
        {0x00A2, typeid(PinLengthRange), providerMessages.textString("CP-008012")},
        {0x00A4, typeid(PinBlocked), providerMessages.textString("CP-008030")},
        {0x00C0, typeid(apdu::jacarta::WrongSign), ""},
        {0x6300, typeid(InvalidPassword), providerMessages.textString("CP-008010")},
        {0x63C2, typeid(InvalidPassword), providerMessages.formatText("CP-008008", "2")},
        {0x63C0, typeid(KeyBlocked), ""},
        {0x6400, device, providerMessages.textString("CP-000001")},
        {0x6581, device, "Ошибка целостности EEPROM"},
        {0x6982, typeid(AccessDenied), ""},
        {0x6983, typeid(KeyBlocked), ""},
        {0x6996, typeid(apdu::rutoken::WrongSign), "Неверная ЭЦП"},
        {0x69A6, typeid(apdu::CardNotFormatted), "Карта еще не отформатирована"},
        {0x69F0, typeid(FunctionCanceled), providerMessages.textString("CP-008011")},
        {0x6A82, typeid(apdu::FileNotFound), "Файл не найден или ошибка создания файла"},
        {0x6A84, typeid(apdu::NoMemory), "Не хватает места"},
        {0x6A88, typeid(apdu::rutoken::DataNotFound), ""},
        {0x6A89, device, "Файл с заданным идентификатором уже существует"},
        {0x6D00, typeid(apdu::UnknownCommand), ""},
        {0x6F00, typeid(CardIsFull), ""},
        {0x9108, typeid(CardIsFull), ""},
        {0x6F87, typeid(apdu::rutoken::CheckSumFailed), ""},
        {0x912C, device,
         "Совпадение случайных чисел при выработке сессионного ключа (reflection attack)"},
        {0x9300, device, "Ошибка в ОС"},
        {0x9500, typeid(FunctionNotImplemented), ""},
        {0x1234, device, generalDeviceText},
        {0x6A81, device, generalDeviceText},
    };
    for (const auto& c : cases) {
        expectThrows(c);
    }
    // The constructor judges the same way.
    try {
        answer("63C2");
        ADD_FAILURE();
    } catch (const InvalidPassword& e) {
        EXPECT_EQ(e.attemptsLeft(), 2);
    }
}

}  // namespace

}  // namespace apdu_response_test
