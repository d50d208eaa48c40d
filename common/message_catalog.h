#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Language indexes of every catalogue.
enum CatalogLanguage : int { kLanguageRussian = 0, kLanguageEnglish = 1 };

// A bilingual table from message code ("QS-001001") to message text. Texts are
// UTF-8 and may carry the placeholders "%1", "%2" and "%3".
class MessageCatalog {
public:
    using Texts = std::map<std::string, std::string, std::less<>>;
    using Languages = std::map<int, Texts>;
    using Entry = std::pair<const char*, const char*>;

    explicit MessageCatalog(Languages languages);
    // Russian texts under index 0, English under index 1.
    MessageCatalog(std::initializer_list<Entry> russian, std::initializer_list<Entry> english);

    MessageCatalog(const MessageCatalog&) = delete;
    MessageCatalog& operator=(const MessageCatalog&) = delete;

    // The text of code in the current language. The pointer lives as long as
    // the catalogue. An unknown code throws std::out_of_range
    // "invalid map<K, T> key". A current language that the catalogue does not
    // hold answers in Russian: a lookup must not fail inside what().
    const char* text(const char* code) const;
    std::string textString(const char* code) const;
    // The text of code in the given language, as text answers it in the
    // current one.
    std::string textIn(const char* code, int language) const;
    std::string formatText(const char* code, const char* arg1, const char* arg2 = nullptr,
                           const char* arg3 = nullptr) const;
    std::string formatText(const char* code, const std::string& arg1) const;

    void setLanguage(int language) { current_.store(language, std::memory_order_relaxed); }
    int language() const { return current_.load(std::memory_order_relaxed); }

    // The codes held under a language, in byte order; empty for a language
    // the catalogue does not hold.
    std::vector<std::string> codes(int language) const;

private:
    const Texts& textsOf(int language) const;
    const char* textOf(const char* code, int language) const;

    Languages languages_;
    std::atomic<int> current_{kLanguageRussian};
};

// The nine catalogues of the system, made when the program is loaded.
extern MessageCatalog baseMessages;      // QS-0001 … QS-0111
extern MessageCatalog libraryMessages;   // QS-001001 … QS-011001
extern MessageCatalog providerMessages;  // CP-…
extern MessageCatalog pkcsMessages;      // PKCS-…
extern MessageCatalog x509Messages;      // X509-…, x509-004001
extern MessageCatalog asn1Messages;      // ASN1-…
extern MessageCatalog icryptoMessages;   // IC-…
extern MessageCatalog capiMessages;      // CAPI-…
extern MessageCatalog zipMessages;       // Z-…

// All nine, in the order above.
const std::vector<MessageCatalog*>& allMessageCatalogs();

// Sets the language of every catalogue, one after another.
void setCatalogLanguage(int language);
