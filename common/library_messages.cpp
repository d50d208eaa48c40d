// Texts of the library's own codes: sessions, settings store, prompts, file
// store, generic command errors, host program and control panel.

#include "common/message_catalog.h"

MessageCatalog libraryMessages(
    {
        {"QS-001001", "Сессия не распознана или уже закрыта"},
        {"QS-001002", "Не удалось открыть сессию"},
        {"QS-002001", "Размер данных больше допустимого"},
        {"QS-002002", "Ошибка записи свойства клиента"},
        {"QS-002003", "Свойство клиента не задано"},
        {"QS-003001", "Ошибка инициализации графического интерфейса"},
        {"QS-003002", "PIN-код"},
        {"QS-003003", "PIN-коды"},
        {"QS-003004", "PIN-кода"},
        {"QS-003005", "Пароль"},
        {"QS-003006", "пароли"},
        {"QS-003007", "пароля"},
        {"QS-003008", "должен содержать хотя бы одну букву в верхнем регистре"},
        {"QS-003009", "должен содержать хотя бы одну букву в нижнем регистре"},
        {"QS-003010", "должен содержать хотя бы один цифровой символ"},
        {"QS-003011", "должен содержать хотя бы один cпециальный символ"},
        {"QS-003012", "Необходимо заполнить поле ввода \"%1\""},
        {"QS-003013", "Допустимая длина %1 от %2 до %3 символов"},
        {"QS-003014", "Введенные %1 не совпадают"},
        {"QS-003015", "Новый PIN-код"},
        {"QS-003016", "Подтвердите PIN-код"},
        {"QS-003017", "Новый пароль"},
        {"QS-003018", "Подтвердите пароль"},
        {"QS-003019", "%1 совпадает с текущим"},
        {"QS-003020", "не должен содержать многократно повторяющиеся символы"},
        {"QS-003021", "не должен содержать символьные последовательности из словаря"},
        {"QS-003022", "не должен содержать повторные или отраженные последовательности символов"},
        {"QS-003023", "должен соответствовать требованиям банка"},
        {"QS-003024",
         "Окно не может быть показано: нет рабочего стола (не заданы ни DISPLAY, ни "
         "WAYLAND_DISPLAY)"},
        {"QS-003025", "Окно не может быть показано: дисплей \"%1\" не открывается"},
        {"QS-003026", "Окно на дисплее \"%1\" завершилось, не дав ответа"},
        {"QS-003027",
         "Окно закрыто: служба подписи завершает работу; повторите, когда она снова запустится"},
        {"QS-004001", "записи файлов"},
        {"QS-004002", "чтения файлов"},
        {"QS-004003", "поиска файлов"},
        {"QS-004004", "удаления файлов"},
        {"QS-004005", "Разрешить использовать \"%1\" для %2?"},
        {"QS-004006", "Доступ к операции"},
        {"QS-004007", "Не получено разрешение на выполнение файловой операции"},
        {"QS-004008", "Превышен максимальный общий размер файлов"},
        // The file store's own refusals: a folder of the service or the
        // system, and an archive of more files than one request may write.
        {"QS-004009", "Эту папку нельзя использовать для файлов веб-страницы"},
        {"QS-004010", "Слишком много файлов в архиве"},
        {"QS-006001", "Неизвестная команда"},
        {"QS-006002", "Внутренняя ошибка"},
        {"QS-006003", "Некорректные параметры"},
        {"QS-006004", "Пустые данные"},
        {"QS-006005", "Некорректный формат: %1"},
        {"QS-006006", "Некорректный серийный номер"},
        // The panel's text for a request the library refused to read.
        {"QS-006016", "Библиотека подписи отклонила запрос"},
        {"QS-006017",
         "У ключа нет сертификата: подпись называет подписанта только номером ключа, и проверить "
         "её по сертификату нельзя. Импортируйте сертификат ключа"},
        // A page asked for a window while its previous one still stands.
        {"QS-006018",
         "Окно, открытое по запросу этой страницы, ещё не закрыто. Закройте его и повторите "
         "попытку"},
        // A server sent more requests than may wait for an answer at once.
        {"QS-006019",
         "Слишком много запросов этого сайта ждут ответа. Повторите попытку, когда на прежние "
         "будет дан ответ"},
        // A window that would outlive its request while other sites' such
        // windows fill their share of the desktop.
        {"QS-006020",
         "Окно не показано: рабочий стол заняли окна других сайтов; закройте одно из них и "
         "повторите попытку"},
        // A window request whose data is larger than all that saves may keep at
        // windows: it would never fit.
        {"QS-006021",
         "Данные больше, чем могут хранить окна сайтов (значение узла \"WindowBytes\"); "
         "окно не может быть показано"},
        // A body the host would keep on disk while the bodies kept there
        // already come to their bound, and while the disk is nearly full.
        {"QS-006022",
         "Слишком много данных запросов сайтов ждут ответа на диске. Повторите попытку, когда "
         "на прежние запросы будет дан ответ"},
        {"QS-006023",
         "На диске осталось слишком мало места, чтобы принять данные запроса. Освободите место "
         "на диске и повторите попытку"},
        {"QS-007001", "Пользователь отменил ввод PIN-кода"},
        {"QS-007002", "Пользователь отменил ввод пароля"},
        {"QS-007004",
         "Для \"%1\" смена пароля осуществляется в панели управления, которая была установлена "
         "вместе с \"%1\""},
        // A prompt nobody answered, and a page refused prompts for a while
        // after the user turned its prompts down again and again.
        {"QS-007005", "Никто не ответил на запрос PIN-кода в течение %1 с"},
        {"QS-007006", "Никто не ответил на запрос пароля в течение %1 с"},
        {"QS-007007",
         "Пользователь несколько раз подряд отклонил запросы этой страницы; она может повторить "
         "запрос через %1 с"},
        // A prompt that found the desktop full of other sites' prompts.
        // A prompt whose page left before anyone answered it.
        {"QS-007009", "Страница ушла, не дождавшись ответа на запрос PIN-кода"},
        {"QS-007010", "Страница ушла, не дождавшись ответа на запрос пароля"},
        {"QS-007008",
         "Запрос не показан: рабочий стол заняли запросы других сайтов. Ответьте на них или "
         "закройте их и повторите попытку"},
        {"QS-008001",
         "\"QUOLT Signer\" запущен от имени пользователя, отличного от того, который запустил "
         "браузер.\nПожалуйста, переустановите \"QUOLT Signer\" от имени пользователя, "
         "запускающего браузер"},
        {"QS-008002", "\"QUOLT Signer\" находится в процессе остановки"},
        {"QS-008003", "Хост \"%1\" запрещен"},
        {"QS-008004", "Доменное имя \"%1\" запрещено"},
        {"QS-008005", "Аппаратное устройство с серийным номером \"%1\" не подключено"},
        {"QS-008006", "Устройство не найдено"},
        {"QS-008007",
         "Электронные подписи, выпущенные по старому стандарту ГОСТ Р 34.10-2001, допускаются "
         "только до 31.12.2019"},
        {"QS-008009", "Настройки для данного браузера выполнены корректно"},
        // A key-store file's failures as a page is told them: in words, with
        // no path, and what the user can do.
        {"QS-008010",
         "На диске не осталось места для файла хранилища ключей. Освободите место на диске и "
         "повторите"},
        {"QS-008011",
         "Папка файла хранилища ключей доступна только для чтения. Разрешите запись в неё или "
         "выберите другую папку"},
        {"QS-008012",
         "Файл хранилища ключей не найден: он удалён, переименован или перенесён. Выберите "
         "файл хранилища ключей заново"},
        {"QS-008013",
         "Выбранный файл не является хранилищем ключей. Выберите файл хранилища ключей"},
        // The library's own settings file, which cannot be written.
        {"QS-008014",
         "QUOLT Signer не может сохранить свои настройки: в домашнюю папку нельзя записывать. "
         "Разрешите запись в неё и повторите"},
        {"QS-008015",
         "QUOLT Signer не может сохранить свои настройки: на диске не осталось места. "
         "Освободите место на диске и повторите"},
        {"QS-009001", "ОК"},
        {"QS-009002", "Отмена"},
        {"QS-009003", "PIN-код:"},
        {"QS-009004", "Новый PIN-код:"},
        {"QS-009005", "Введите PIN-код для хранилища ключей:"},
        {"QS-009006", "Смените PIN-код для хранилища ключей:"},
        {"QS-009007", "Подтвердите PIN-код:"},
        {"QS-009008", "Название ключевого носителя"},
        {"QS-009009", "Пароль:"},
        {"QS-009010", "Новый пароль:"},
        {"QS-009011", "Подтвердите пароль:"},
        {"QS-009012", "Введите пароль для доступа к ключу:"},
        {"QS-009013", "Смените пароль для ключа:"},
        {"QS-009014", "Имя ключа ЭП"},
        {"QS-009015", "QUOLT Signer"},
        {"QS-009016", "Показать пароль"},
        {"QS-009017", "Запрос от %1"},
        {"QS-009018", "Все файлы"},
        {"QS-009019", "Хранилище ключей (*.dat)"},
        {"QS-009020", "Укажите файл для сохранения"},
        {"QS-009021", "Укажите папку для обмена"},
        {"QS-009022", "Выбор хранилища ключей"},
        {"QS-009023", "Выберите файл"},
        {"QS-010001", "Превышено время ожидания закрытия процесса"},
        {"QS-010002", "Некорректный конфиг nginx"},
        {"QS-010003", "Ошибка при проверке подписи обновления"},
        {"QS-010004", "Превышено время ожидания файла"},
        {"QS-010005", "Ошибка обновления сервера"},
        {"QS-010006", "Ошибка при получении прав на файл \"%1\""},
        {"QS-010007", "Ошибка запуска панели управления"},
        {"QS-010009", "Ошибка получения переменной окружения"},
        {"QS-010010", "Ошибка запуска %1"},
        {"QS-010012",
         "Ошибка при загрузке \"QUOLT Signer\". Повторите попытку или переустановите \"QUOLT "
         "Signer\""},
        {"QS-010013",
         "Нет ни одного свободного сетевого порта в диапазоне %1 - %2. Для работы необходим хотя "
         "бы один свободный порт в этом диапазоне"},
        {"QS-010014", "Ошибка разрешения доменного имени %1"},
        {"QS-010015",
         "Срок действия SSL-сертификата %1 истек. Установите \"QUOLT Signer\" с сайта %2"},
        {"QS-010016",
         "Срок действия SSL-сертификата\n%1 истекает %2.\nУстановите \"QUOLT Signer\" с сайта %3"},
        {"QS-010017",
         "Обновление подписано позже, чем показывают часы этого компьютера. Проверьте дату и "
         "время компьютера и установите обновление снова"},
        {"QS-011001",
         "\"QUOLT Signer\" аварийно завершил свою работу. Напишите письмо на support@quolt.ru, "
         "приложив диагностические журналы, которые можно получить, нажав кнопку \"Собрать "
         "информацию\" в Панели управления QUOLT Signer"},
    },
    {
        {"QS-001001", "Session is not recognized or already closed"},
        {"QS-001002", "Failed to open session"},
        {"QS-002001", "Data size more than allowed"},
        {"QS-002002", "Write client property error"},
        {"QS-002003", "Client property is not set"},
        {"QS-003001", "GUI initialization error"},
        {"QS-003002", "PIN-code"},
        {"QS-003003", "PIN-codes"},
        {"QS-003004", "of PIN-code"},
        {"QS-003005", "Password"},
        {"QS-003006", "passwords"},
        {"QS-003007", "of password"},
        {"QS-003008", "must contain at least one letter in upper case"},
        {"QS-003009", "must contain at least one letter in lower case"},
        {"QS-003010", "must contain at least one digital charachter"},
        {"QS-003011", "must contain at least one special charachter"},
        {"QS-003012", "Fill input fields \"%1\""},
        {"QS-003013", "Allowed length of %1 from %2 to %3 charachters"},
        {"QS-003014", "Entered %1 are not match"},
        {"QS-003015", "New PIN-code"},
        {"QS-003016", "Confirm PIN-code"},
        {"QS-003017", "New password"},
        {"QS-003018", "Confirm password"},
        {"QS-003019", "%1 match with current"},
        {"QS-003020", "must not contain multiple repeated characters"},
        {"QS-003021", "must not contain character sequences from the dictionary"},
        {"QS-003022", "must not contain repeated or reflected sequences of symbols"},
        {"QS-003023", "must meet the bank's requirements"},
        {"QS-003024",
         "The window cannot be shown: there is no desktop (neither DISPLAY nor WAYLAND_DISPLAY is "
         "set)"},
        {"QS-003025", "The window cannot be shown: the display \"%1\" cannot be opened"},
        {"QS-003026", "The window on the display \"%1\" ended without an answer"},
        {"QS-003027",
         "The window was closed: the signing service is stopping; try again once it runs again"},
        {"QS-004001", "writing files"},
        {"QS-004002", "reading files"},
        {"QS-004003", "searching files"},
        {"QS-004004", "removing files"},
        {"QS-004005", "Allow to use \"%1\" for %2?"},
        {"QS-004006", "Operation access"},
        {"QS-004007", "Not received permission to perform file operation"},
        {"QS-004008", "Maximum total files size exceeded"},
        {"QS-004009", "This folder cannot be used for the files of a web page"},
        {"QS-004010", "Too many files in the archive"},
        {"QS-006001", "Unknown command"},
        {"QS-006002", "Internal error"},
        {"QS-006003", "Incorrect parameters"},
        {"QS-006004", "Empty data"},
        {"QS-006005", "Incorrect format: %1"},
        {"QS-006006", "Incorrect serial number"},
        {"QS-006016", "The signing library refused the request"},
        {"QS-006017",
         "The key has no certificate: the signature names its signer only by the key's number "
         "and cannot be checked against a certificate. Import the key's certificate"},
        {"QS-006018", "A window opened for this page is still open. Close it and try again"},
        {"QS-006019",
         "Too many requests of this site are waiting for an answer. Try again once the earlier "
         "ones are answered"},
        {"QS-006020",
         "The window was not shown: other sites' windows fill the desktop; close one and try "
         "again"},
        {"QS-006021",
         "The data is larger than sites' windows may keep (the host value \"WindowBytes\"); "
         "the window cannot be shown"},
        {"QS-006022",
         "Too much data of sites' requests waits for an answer on the disk. Try again once the "
         "earlier requests are answered"},
        {"QS-006023",
         "Too little space is left on the disk to take the request's data. Free space on the "
         "disk and try again"},
        {"QS-007001", "User canceled PIN-code enter"},
        {"QS-007002", "User canceled password enter"},
        {"QS-007004",
         "Password change for \"%1\" is performing in control panel which was installed with "
         "\"%1\""},
        {"QS-007005", "Nobody answered the PIN-code prompt within %1 s"},
        {"QS-007006", "Nobody answered the password prompt within %1 s"},
        {"QS-007007",
         "The user declined this page's requests several times in a row; the page may ask again "
         "in %1 s"},
        {"QS-007009", "The page left before the PIN-code prompt was answered"},
        {"QS-007010", "The page left before the password prompt was answered"},
        {"QS-007008",
         "The prompt was not shown: other sites' prompts fill the desktop. Answer or close them "
         "and try again"},
        {"QS-008001",
         "\"QUOLT Signer\" is launched on behalf of a different user than the one who launched the "
         "browser.\nPlease reinstall \"QUOLT Signer\" on behalf of the user launching the browser"},
        {"QS-008002", "\"QUOLT Signer\" is in shutdowning progress"},
        {"QS-008003", "Host \"%1\" is forbidden"},
        {"QS-008004", "Domain name \"%1\" is forbidden"},
        {"QS-008005", "Hardware device with serial number \"%1\" is not present"},
        {"QS-008006", "Device not found"},
        {"QS-008007",
         "Electronic signatures issued according to the old standarts of GOST R 34.10-2001 are "
         "allowed only until 12/31/2019"},
        {"QS-008009", "The settings for this browser are correct"},
        {"QS-008010",
         "There is no space left on the disk for the key store file. Free some disk space and "
         "try again"},
        {"QS-008011",
         "The key store file's folder is read-only. Allow writing to it or choose another "
         "folder"},
        {"QS-008012",
         "The key store file is gone: it was deleted, renamed or moved. Choose the key store "
         "file again"},
        {"QS-008013", "The chosen file is not a key store. Choose a key store file"},
        {"QS-008014",
         "QUOLT Signer cannot save its settings: the home folder cannot be written to. Allow "
         "writing to it and try again"},
        {"QS-008015",
         "QUOLT Signer cannot save its settings: there is no space left on the disk. Free some "
         "disk space and try again"},
        {"QS-009001", "OK"},
        {"QS-009002", "Cancel"},
        {"QS-009003", "PIN-code:"},
        {"QS-009004", "New PIN-code:"},
        {"QS-009005", "Enter PIN-code for keystore:"},
        {"QS-009006", "Change PIN-code for keystore:"},
        {"QS-009007", "Confirm PIN-code:"},
        {"QS-009008", "Keystore name"},
        {"QS-009009", "Password:"},
        {"QS-009010", "New password:"},
        {"QS-009011", "Confirm password:"},
        {"QS-009012", "Enter password to access key:"},
        {"QS-009013", "Change key password:"},
        {"QS-009014", "DS key name"},
        {"QS-009015", "QUOLT Signer"},
        {"QS-009016", "Show password"},
        {"QS-009017", "Requested by %1"},
        {"QS-009018", "All files"},
        {"QS-009019", "Keystore (*.dat)"},
        {"QS-009020", "Specify the file to save"},
        {"QS-009021", "Specify the folder for data exchange"},
        {"QS-009022", "Select keystore"},
        {"QS-009023", "Select a file"},
        {"QS-010001", "Timeout of closing process exceeded"},
        {"QS-010002", "Incorrect nginx config"},
        {"QS-010003", "Error verifying digital signature for update"},
        {"QS-010004", "File timeout exceeded"},
        {"QS-010005", "Server update error"},
        {"QS-010006", "Error getting rights for file \"%1\""},
        {"QS-010007", "Error running control panel"},
        {"QS-010009", "Error getting environment variable value"},
        {"QS-010010", "Error starting %1"},
        {"QS-010012", "Error loading \"QUOLT Signer\". Try again or reinstall \"QUOLT Signer\""},
        {"QS-010013",
         "There is no one free port in range Network port %1 - %2. At least one free port in this "
         "range is required for correct work"},
        {"QS-010014", "Error resolving domain name %1"},
        {"QS-010015", "SSL certificate for %1 has expired. Download \"QUOLT Signer\" from %2"},
        {"QS-010016", "SSL certificate for\n%1 expire %2.\nDownload \"QUOLT Signer\" from %3"},
        {"QS-010017",
         "The update is signed at a time ahead of this computer's clock. Check the computer's "
         "date and time and install the update again"},
        {"QS-011001",
         "\"QUOLT Signer\" has crashed. Write a letter to support@quolt.ru by attaching diagnostic "
         "logs, which can be obtained by clicking \"Get information\" button in the QUOLT Signer "
         "Control Panel"},
    });
