// Texts of the library's own codes: sessions, settings store, prompts, file
// store, generic command errors, host program and control panel.

#include "common/message_catalog.h"

MessageCatalog libraryMessages(
    {
        {"QS-006001", "Неизвестная команда"},
        {"QS-006002", "Внутренняя ошибка"},
        {"QS-006003", "Некорректные параметры"},
        {"QS-006004", "Пустые данные"},
        {"QS-006005", "Некорректный формат: %1"},
    },
    {
        {"QS-006001", "Unknown command"},
        {"QS-006002", "Internal error"},
        {"QS-006003", "Incorrect parameters"},
        {"QS-006004", "Empty data"},
        {"QS-006005", "Incorrect format: %1"},
    });
