#include "signer/records/apdu_errors.h"

namespace apdu {

CardNotFormatted::CardNotFormatted() : DeviceError(kStatusWord, "Карта еще не отформатирована") {}
FileNotFound::FileNotFound()
    : DeviceError(kStatusWord, "Файл не найден или ошибка создания файла") {}
NoMemory::NoMemory() : DeviceError(kStatusWord, "Не хватает места") {}
UnknownCommand::UnknownCommand() : DeviceError(kStatusWord, "Не найдена команда с данным INS") {}

namespace rutoken {
CheckSumFailed::CheckSumFailed() : DeviceError(kStatusWord, "Контрольная сумма не совпадает") {}
DataNotFound::DataNotFound() : DeviceError(kStatusWord, "Отсутствуют необходимые данные") {}
WrongSign::WrongSign() : DeviceError(kStatusWord, "Неверная ЭЦП") {}
}  // namespace rutoken

namespace jacarta {
IncorrectPin::IncorrectPin() : DeviceError(kStatusWord, "Неверный ПИН-код") {}
WrongSign::WrongSign()
    : DeviceError(kStatusWord, "Не удаётся проверить ЭП или ЭП является недействительной") {}
}  // namespace jacarta

}  // namespace apdu
