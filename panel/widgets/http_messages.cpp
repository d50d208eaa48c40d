// The texts of the panel's HTTP client and of its callers ("HTTP-" codes).
// Two texts mix scripts on purpose, as the catalogue has always had them: the
// English HTTP-0015 begins with the Cyrillic "с", and the Russian HTTP-0023
// has the Latin "c" before its placeholder.

#include "panel/widgets/http_messages.h"

MessageCatalog httpMessages(
    {
        {"HTTP-0001", "Ошибка соединения с %1: %2"},
        {"HTTP-0002", "Неверный формат заголовка"},
        {"HTTP-0003", "запрос успешно выполнен"},
        {"HTTP-0004", "ошибка при обработке запроса"},
        {"HTTP-0005", "для доступа к запрашиваемому ресурсу требуется аутентификация"},
        {"HTTP-0006", "доступ к ресурсу запрещен"},
        {"HTTP-0007", "ресурс не найден по указанному URI"},
        {"HTTP-0008", "требуется аутентификация прокси-сервера"},
        {"HTTP-0009", "внутренняя ошибка сервера"},
        {"HTTP-0010", "сервер недоступен"},
        {"HTTP-0011", "истекло время ожидания шлюза"},
        {"HTTP-0012", "Статус HTTP запроса"},
        {"HTTP-0015", "Ошибка инициализации библиотеки cURL"},
        {"HTTP-0016", "Не удалось выполнить конвертацию сертификата SSL в формат DER"},
        {"HTTP-0017", "Не удалось создать новую структуру контекста SSL"},
        {"HTTP-0018", "Не удалось получить адрес сервера"},
        {"HTTP-0019", "Не удалось создать сокет TCP/IP"},
        {"HTTP-0020", "Ошибка инициализации библиотеки OpenSSL"},
        {"HTTP-0021", "Не удалось создать защищенный канал SSL/TLS (%1)"},
        {"HTTP-0022", "Не удалось получить сертификат от %1"},
        {"HTTP-0023", "Не удалось загрузить сертификат SSL c %1"},
    },
    {
        {"HTTP-0001", "Couldn't connect to %1: %2"},
        {"HTTP-0002", "Invalid Header"},
        {"HTTP-0003", "request completed"},
        {"HTTP-0004", "invalid syntax"},
        {"HTTP-0005", "access denied"},
        {"HTTP-0006", "request forbidden"},
        {"HTTP-0007", "object not found"},
        {"HTTP-0008", "proxy authentication required"},
        {"HTTP-0009", "internal server error"},
        {"HTTP-0010", "temporarily overloaded"},
        {"HTTP-0011", "timed out waiting for gateway"},
        {"HTTP-0012", "HTTP Response Status"},
        {"HTTP-0015", "\u0441URL initialization error"},
        {"HTTP-0016", "Failed to convert SSL Certificate to DER format"},
        {"HTTP-0017", "Failed to create a new SSL context structure"},
        {"HTTP-0018", "Failed to get server address"},
        {"HTTP-0019", "Couldn't create TCP/IP socket"},
        {"HTTP-0020", "OpenSSL initialization error"},
        {"HTTP-0021", "Couldn't create an SSL session (%1)"},
        {"HTTP-0022", "Couldn't get a certificate from %1"},
        {"HTTP-0023", "Failed to download SSL certificate from %1"},
    });
