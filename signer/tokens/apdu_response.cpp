#include "signer/tokens/apdu_response.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/message_catalog.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"

namespace apdu {
namespace {

struct StatusText {
    uint16_t sw;
    const char* text;
};

// Status words that become a DeviceError with their own text; sorted.
constexpr StatusText kStatusTexts[] = {
    {0x0005, "Общий сбой"},
    {0x0006, "Выполнение команды привело к сбою"},
    {0x0010, "Атрибут доступен только для чтения"},
    {0x0012, "Передан некорректный тип атрибута"},
    {0x0013, "Передано некорректное значение атрибута"},
    {0x0030, "Устройство неисправно"},
    {0x0031, "Недостаточно памяти устройства"},
    {0x0060, "Нет ключа с заданным идентификатором"},
    {0x0062, "Заданный размер ключа выходит за пределы допустимого диапазона"},
    {0x0063, "Тип ключа не соответствует заданному"},
    {0x0082, "Нет объекта с заданным идентификатором"},
    {0x0101, "Устройство в настоящий момент не работает в нужном для выполнения команды режиме"},
    {0x0102, "Первоначальное значение ПИН-кода пользователя не установлено"},
    {0x0103, "Задан некорректный режим работы устройства"},
    {0x0104, "Устройство не находится в гостевом режиме"},
    {0x0121, "Ошибка датчика случайных чисел"},
    {0x0170, "Попытка доступа к закрытой информации"},
    {0x6581, "Ошибка целостности EEPROM"},
    {0x6700, "Неверная длина данных"},
    {0x6701, "Запрошено слишком много данных"},
    {0x6702, "Слишком много данных для проведения SM"},
    {0x6710, "Значение Le превышает размер коммуникационного буфера"},
    {0x6711, "Значение Lc превышает размер коммуникационного буфера"},
    {0x6900, "Выполнение команды запрещено"},
    {0x6910, "Директория не пуста (при попытке удалить)"},
    {0x6911, "Нельзя удалять MF"},
    {0x6985, "Не выполнены предварительные условия"},
    {0x6986, "Команда не применима к данному типу файла"},
    {0x6987, "Отсутствуют данные, необходимые для проведения SM"},
    {0x6988, "Некорректный объект SM"},
    {0x6989, "Команда недопустима на данной фазе жизни файла или карты"},
    {0x6990, "Ошибочная имитовставка при SM"},
    {0x6991, "Поврежден файл"},
    {0x6992, "Правило доступа с указанным номером уже определено"},
    {0x6993, "Требуется генерация производного ключа"},
    {0x6994, "Ключ не предназначен для выполнения указанной операции"},
    {0x6995, "Криптографическая операция не может быть продолжена"},
    {0x6997, "Необходимо использовать SM"},
    {0x6998, "Запрещено менять настройки SM при активном SM"},
    {0x6999, "Ключ не найден"},
    {0x699A, "Не найден указанный CRT"},
    {0x699B, "Недопустимый криптографический алгоритм ключа"},
    {0x699C, "Неверное выравнивание данных при SM"},
    {0x699D, "Ключ не загружен"},
    {0x699E, "Некорректное правило разграничения доступа"},
    {0x69A1, "Раздел уже занят"},
    {0x69A2, "Пересечение разделов"},
    {0x69A3, "Вектор расширения занят или блокирован"},
    {0x69A4, "Список команд-расширений уже полон"},
    {0x69A5, "Адрес обработчика вне заполненной части текущего раздела"},
    {0x6A00, "Неверные параметры команды"},
    {0x6A80, "Неверные данные команды"},
    {0x6A83, "Запись не найдена"},
    {0x6A86, "Неверные параметры P1-P2"},
    {0x6A89, "Файл с заданным идентификатором уже существует"},
    {0x6A91, "Неверные параметры криптографического алгоритма"},
    {0x6A92, "Неправильные параметры операции"},
    {0x6A93, "Недопустимая длина СЧ"},
    {0x6A94, "Недопустимый номер санкции"},
    {0x6A95, "Несовместимость алгоритма и назначения ключа или битов назначения ключа"},
    {0x6B00, "Указано смещение за границами файла"},
    {0x6E00, "Не найдена команда с данным CLA"},
    {0x9100, "Аппаратная ошибка"},
    {0x9101, "Таймаут ожидания данных"},
    {0x9102, "Обращение по несуществующему адресу в EEPROM"},
    {0x9103, "Переполнение буфера транзакций"},
    {0x9104, "Недостаточно оперативной памяти"},
    {0x9105, "Ошибочное освобождение памяти"},
    {0x9106, "Commit без открытия транзакции"},
    {0x9107, "Ошибка в транзакционном буфере"},
    {0x9109, "Повреждены служебные области EEPROM"},
    {0x910A, "Поврежден EEPROM"},
    {0x910B, "Недопустимые условия окружающей среды"},
    {0x9110, "Переполнение при выполнении арифметической операции"},
    {0x9120, "Алгоритм не определен"},
    {0x9121, "Неверный параметр алгоритма"},
    {0x9122, "Операция неприменима к данному типу алгоритма"},
    {0x9123, "Режим не определен"},
    {0x9124, "Неверный размер входных данных"},
    {0x9125, "Недостаточный размер буфера для выходных данных"},
    {0x9126, "Ошибка при выполнении криптографического преобразования"},
    {0x9127, "Тэг не определен"},
    {0x9128, "Контекст не инициализирован или поврежден"},
    {0x9129, "Переполнение буфера контекстов"},
    {0x912A, "Переполнение буфера данных"},
    {0x912B, "Неверное направление криптооперации (зашифровать/расшифровать)"},
    {0x912C, "Совпадение случайных чисел при выработке сессионного ключа (reflection attack)"},
    {0x912D, "Неверное значение индекса параметра по умолчанию"},
    {0x912E, "Ошибка ДСЧ"},
    {0x912F, "Ошибка выравнивания"},
    {0x9300, "Ошибка в ОС"},
};

constexpr bool sortedBySw() {
    for (size_t i = 1; i < std::size(kStatusTexts); ++i) {
        if (kStatusTexts[i - 1].sw >= kStatusTexts[i].sw) {
            return false;
        }
    }
    return true;
}
static_assert(sortedBySw(), "the status-word table is searched by bisection");

const char* statusText(uint16_t sw) {
    const auto* end = std::end(kStatusTexts);
    const auto* found = std::lower_bound(std::begin(kStatusTexts), end, sw,
                                         [](const StatusText& e, uint16_t v) { return e.sw < v; });
    return found != end && found->sw == sw ? found->text : nullptr;
}

// Tries left that a plain 6300 stands for: enough to be reported without a
// number.
constexpr int kUncountedTries = 16;

}  // namespace

Response::Response(Bytes answer, bool noCheck) : answer_(std::move(answer)) {
    if (answer_.size() < 2) {
        throw std::invalid_argument("Ответ APDU должен быть не менее 2 байт");
    }
    if (!noCheck) {
        checkStatus();
    }
}

Bytes Response::data() const {
    return Bytes(answer_.begin(), answer_.end() - 2);
}

void Response::checkStatus() const {
    const uint16_t status = sw();
    const uint8_t first = sw1();
    if (status == 0x9000 || status == 0x0000 || status == 0x6200 || first == 0x3C ||
        first == 0x61 || first == 0x6C) {
        return;
    }
    handleError(status);
}

void Response::handleError(uint16_t sw) {
    if (sw >= 0x63C0 && sw <= 0x63CF) {
        InvalidPassword::raise(sw - 0x63C0);
    }
    switch (sw) {
        case 0x00A0:
            throw jacarta::IncorrectPin();
        case 0x00A2:
            throw PinLengthRange();
        case 0x00A4:
            throw PinBlocked();
        case 0x00C0:
            throw jacarta::WrongSign();
        case 0x6300:
            InvalidPassword::raise(kUncountedTries);
        case 0x6400:
            throw DeviceError(sw, providerMessages.textString("CP-000001"));
        case 0x6982:
            throw AccessDenied();
        case 0x6983:
            throw KeyBlocked();
        case 0x6996:
            throw rutoken::WrongSign();
        case 0x69A6:
            throw CardNotFormatted();
        case 0x69F0:
            throw FunctionCanceled();
        case 0x6A82:
            throw FileNotFound();
        case 0x6A84:
            throw NoMemory();
        case 0x6A88:
            throw rutoken::DataNotFound();
        case 0x6D00:
            throw UnknownCommand();
        case 0x6F00:
        case 0x9108:
            throw CardIsFull();
        case 0x6F87:
            throw rutoken::CheckSumFailed();
        case 0x9500:
            throw FunctionNotImplemented();
        default:
            break;
    }
    if (const char* text = statusText(sw)) {
        throw DeviceError(sw, text);
    }
    throw DeviceError(sw);
}

}  // namespace apdu
