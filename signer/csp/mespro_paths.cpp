#include "signer/csp/mespro_paths.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/hex.h"
#include "common/keystore_tables.h"
#include "common/text_utils.h"
#include "pki/x509_errors.h"
#include "signer/csp/mespro_binding.h"
#include "signer/records/provider_errors.h"

namespace mespro {

namespace {

constexpr std::string_view kRootTokenPath = "pkcs11:\\rtpkcs11ecp";
constexpr size_t kTokenInfoSize = 1024;

}  // namespace

std::string makePsePath(const std::string& word, uint16_t index) {
    const char* separator = utils::startsWith(word, "pkcs11") ? "\\" : ":\\";
    return word + separator + utils::numberToHex(index, 2, true);
}

std::string tokenSerial(const std::string& path) {
    if (!utils::startsWith(path, "iKey") && !utils::startsWith(path, "pkcs11")) {
        char buffer[kTokenInfoSize] = {};
        int size = static_cast<int>(kTokenInfoSize);
        checkResponse(api().GetTokenInfo(path.c_str(), 2, buffer, &size));
        const std::string info(buffer, strnlen(buffer, kTokenInfoSize));
        if (!utils::startsWith(path, "rutoken")) {
            return info;
        }
        // The Rutoken's serial is a big-endian number in hexadecimal; fewer
        // than four bytes are read as the number they spell.
        const Bytes bytes = utils::fromHex(info);
        uint32_t serial = 0;
        for (size_t i = 0; i < std::min<size_t>(bytes.size(), 4); ++i) {
            serial = (serial << 8) | bytes[i];
        }
        return utils::padLeft(std::to_string(serial), 10);
    }
    if (api().TokenInserted(path.c_str()) == 0) {
        throw KeyStoreNotSelected();
    }
    return utils::startsWith(path, "iKey") ? std::string("iKey") : path;
}

std::string tokenPathPrefix(const std::string& path) {
    if (isRootTokenPath(path)) {
        return path;
    }
    constexpr size_t kLibraryStart = 8;  // after "pkcs11:\"
    if (path.size() < kLibraryStart) {
        throw std::out_of_range("The PSE path is too short for a pkcs11 path");
    }
    const size_t end = path.find('\\', kLibraryStart);
    return "pkcs11:\\" + path.substr(kLibraryStart, end == std::string::npos ? std::string::npos
                                                                             : end - kLibraryStart);
}

std::string algorithmName(const Algorithm& signatureAlgorithm, const std::string& paramsOid) {
    for (const auto& [name, row] : messageProParamSets) {
        if (Algorithm(row.signAlgorithm) == signatureAlgorithm && row.paramsOid == paramsOid) {
            return name;
        }
    }
    throw Gost3410ECParamsUnsupported(paramsOid);
}

bool isTokenPath(const std::string& path) {
    return std::any_of(messageProTokenLibraries.begin(), messageProTokenLibraries.end(),
                       [&](std::string_view word) { return utils::startsWith(path, word); });
}

bool isRootTokenPath(const std::string& path) {
    std::string_view rest(path);
    if (!rest.starts_with(kRootTokenPath)) {
        return false;
    }
    rest.remove_prefix(kRootTokenPath.size());
    return rest.empty() || rest == "\\";
}

}  // namespace mespro
