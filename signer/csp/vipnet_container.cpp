#include "signer/csp/vipnet_container.h"

#include <map>
#include <stdexcept>

#include "common/code_pages.h"
#include "common/dynamic_library.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "pki/gost_params.h"
#include "pki/x509_errors.h"
#include "signer/csp/cryptopro_csp_container.h"
#include "signer/csp/digest_cryptoapi.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr uint8_t kViPNetType = 2;
constexpr uint8_t kViPNet2012_256Type = 77;
constexpr uint8_t kViPNet2012_512Type = 78;
constexpr uint32_t kMachineKeySet = 0x20;
constexpr uint32_t kListingFlags = 25;  // CRYPT_FIRST | CRYPT_UNIQUE | CRYPT_FQCN
constexpr uint32_t kParamSetParameter = 105;
constexpr std::string_view kMediaPrefix = "1|2\\5|";
constexpr std::string_view kMediumMark = "\\17|";
constexpr std::string_view kContainerMark = "\\8|";
constexpr std::string_view kPagePrefix = "\\\\!\\";

// Media codes and the token names the page sees, compared as texts.
const std::map<std::string, std::string>& mediaCodes() {
    static const std::map<std::string, std::string> codes{
        {"300", "SafeNet eToken (eToken Aladdin)"},
        {"1200", "Rutoken/Rutoken S"},
        {"1250", "Rutoken ECP/Rutoken Lite"},
        {"1400", "eToken GOST/JaCarta GOST"},
        {"2300", "JCDS"},
        {"2350", "JaCarta"},
        {"2500", "ViPNet HSM"},
        {"2700", "A-Key"},
        {"3000", "Infotecs Software Token"},
        {"4000", "ESMART Token"},
        {"5000", "UEC"}};
    return codes;
}

// Every "%1", "%2" and "%3" replaced by the three texts.
std::string fill(std::string pattern, const std::string& first, const std::string& second,
                 const std::string& third) {
    const std::pair<const char*, const std::string*> marks[] = {
        {"%1", &first}, {"%2", &second}, {"%3", &third}};
    for (const auto& [mark, text] : marks) {
        for (size_t at = pattern.find(mark); at != std::string::npos;
             at = pattern.find(mark, at + text->size())) {
            pattern.replace(at, 2, *text);
        }
    }
    return pattern;
}

void replaceFirst(std::string& text, std::string_view what, std::string_view with) {
    const size_t at = text.find(what);
    if (at != std::string::npos) {
        text.replace(at, what.size(), with);
    }
}

// The parts between backslashes that hold more than blanks.
std::vector<std::string> partsOf(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\\', start);
        const std::string part = text.substr(start, end - start);
        if (part.find_first_not_of(" \t") != std::string::npos) {
            parts.push_back(part);
        }
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// A context of type 2; a missing CSP or library is ViPNet's missing-CSP
// error.
capi::Provider openProvider(uint32_t flags) {
    try {
        return capi::Provider({}, kViPNetType, flags);
    } catch (const LoadLibraryError&) {
        throw ViPNetCSPLoadError();
    } catch (const capi::ProvTypeNotDef&) {
        throw ViPNetCSPLoadError();
    }
}

}  // namespace

ViPNetContainer::ViPNetContainer() : capi::Container(kViPNetType) {
    checkCsp();
    setId(newContainerPlaceholder());
}

ViPNetContainer::ViPNetContainer(const std::string& containerId)
    : capi::Container(std::string(), kViPNetType) {
    checkCsp();
    setId(nativeName(containerId));
}

void ViPNetContainer::checkCsp() {
    if (openProvider(capi::kVerifyContext | kMachineKeySet).nameFirstWord() != "Infotecs") {
        throw ViPNetCSPLoadError();
    }
}

std::vector<std::string> ViPNetContainer::containerNames() {
    std::vector<std::string> ids;
    try {
        const capi::Provider provider = openProvider(capi::kVerifyContext);
        // One buffer of the largest name's size serves every call.
        const size_t largest = provider.getParam(capi::kEnumContainers, kListingFlags).size();
        for (uint32_t flags = kListingFlags;; flags = 0) {
            const Bytes name = provider.getParamInto(capi::kEnumContainers, largest, flags);
            const auto end = std::find(name.begin(), name.end(), 0);
            ids.push_back(utils::cp1251ToUtf8(displayName(std::string(name.begin(), end))));
        }
    } catch (const std::exception&) {
        // The CSP ends its list with an error; a malformed name ends it too.
    }
    return ids;
}

std::string ViPNetContainer::displayName(const std::string& nativeName) {
    if (nativeName.size() <= 5 || nativeName.find(kMediaPrefix) == std::string::npos) {
        return nativeName;
    }
    std::string name = nativeName;
    replaceFirst(name, kMediaPrefix, "");
    replaceFirst(name, kMediumMark, "\\");
    replaceFirst(name, kContainerMark, "\\");
    const std::vector<std::string> parts = partsOf(name);
    if (parts.size() < 3) {
        throw std::out_of_range("invalid ViPNet container name");
    }
    const auto code = mediaCodes().find(parts[0]);
    if (code == mediaCodes().end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return fill("\\\\!\\%1\\%2\\%3", code->second, parts[1], parts[2]);
}

std::string ViPNetContainer::nativeName(const std::string& id) {
    if (id.find(kPagePrefix) == std::string::npos) {
        return id;
    }
    const std::vector<std::string> parts = partsOf(id);
    if (parts.size() < 4) {
        throw std::out_of_range("invalid ViPNet container id");
    }
    for (const auto& [code, token] : mediaCodes()) {
        if (token == parts[1]) {
            return fill("1|2\\5|%1\\17|%2\\8|%3", code, parts[2], parts[3]);
        }
    }
    throw UnknownDevice();
}

std::string ViPNetContainer::cryptoType() {
    return std::string(cryptotype::kViPNet);
}

int32_t ViPNetContainer::keyStoreType() {
    return keystore_kind::kVipNet;
}

std::shared_ptr<DigestEngine> ViPNetContainer::digestEngine() {
    return std::make_shared<DigestCryptoApi>();
}

uint8_t ViPNetContainer::providerTypeFor(const Algorithm& algorithm) {
    if (isGost2001Family(algorithm)) {
        return kViPNetType;
    }
    if (isGost2012_256Family(algorithm)) {
        return kViPNet2012_256Type;
    }
    if (isGost2012_512Family(algorithm)) {
        return kViPNet2012_512Type;
    }
    throw UnsupportedAlgorithm(algorithm.name());
}

bool ViPNetContainer::isParamSetSupported(const Algorithm&, const std::string&) {
    return true;
}

uint32_t ViPNetContainer::paramSetParameter() {
    return kParamSetParameter;
}

uint32_t ViPNetContainer::aliasParameter() {
    return capi::kContainerName;
}
