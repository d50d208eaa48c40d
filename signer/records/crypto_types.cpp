#include "signer/records/crypto_types.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "common/message_catalog.h"
#include "common/runtime_errors.h"
#include "common/shared_constants.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/algorithm_tables.h"

namespace {

namespace ct = cryptotype;

struct DisplayNames {
    std::string_view shortName;
    std::string_view fullName;
};

// The two dashes of the "kamvo" names are en dashes; the one in the
// second JaCarta name is a plain hyphen.
const std::map<std::string_view, DisplayNames> displayNames = {
    {ct::kCryptoPro, {"КриптоПро CSP", "СКЗИ \"КриптоПро CSP\""}},
    {ct::kSignalCom, {"Signal-COM CSP", "Криптопровайдер Signal-COM CSP"}},
    {ct::kMicrosoft, {"Microsoft CSP", "Microsoft Enhanced RSA and AES Cryptographic Provider"}},
    {ct::kViPNet, {"ViPNet CSP", "СКЗИ \"ViPNet CSP\""}},
    {ct::kMessagePro, {"Message-PRO", "СКЗИ \"Message-PRO\""}},
    {ct::kUMarv2Key,
     {"uMarv 2 Key", "USB-токен/смарт-карта \"uMarv 2 Key\" (СКЗИ \"Криптомодуль-С\")"}},
    {ct::kRuToken, {"Рутокен ЭЦП", "СКЗИ \"РУТОКЕН ЭЦП\""}},
    {ct::kRuToken2, {"Рутокен ЭЦП 2.0", "СКЗИ \"Рутокен ЭЦП 2.0\""}},
    {ct::kRuToken2100, {"Рутокен ЭЦП 2.0 2100", "СКЗИ \"Рутокен ЭЦП 2.0 2100\""}},
    {ct::kRuToken3000, {"Рутокен ЭЦП 2.0 3000", "СКЗИ \"Рутокен ЭЦП 2.0 3000\""}},
    {ct::kRuToken3, {"Рутокен ЭЦП 3.0", "СКЗИ \"Рутокен ЭЦП 3.0\""}},
    {ct::kRuToken3220, {"Рутокен ЭЦП 3.0 3220", "СКЗИ \"Рутокен ЭЦП 3.0\" (вариант исполнения 5)"}},
    {ct::kMSKeyK, {"MS_KEY K", "СКЗИ \"MS_KEY K\" Исп.5.1.1"}},
    {ct::kKamvo, {"MS_KEY K – КАМВО", "СКЗИ \"MS_KEY K\" – \"КАМВО\" Исп.8.1.1"}},
    {ct::kJaCarta, {"JaCarta ГОСТ", "СКЗИ \"Криптотокен\" в составе изделия JaCarta ГОСТ"}},
    {ct::kJaCarta2,
     {"JaCarta ГОСТ - Криптотокен 2", "СКЗИ \"Криптотокен 2\" в составе изделия JaCarta ГОСТ"}},
    {ct::kLumvex1, {"Люмвекс", "Люмвекс версии 1.0"}},
    {ct::kCryptoTokenEP,
     {"Криптотокен ЭП", "Персональное средство электронной подписи \"Криптотокен ЭП\""}},
    {ct::kCcom, {"Крипто-КОМ 3.2", "СКЗИ \"Крипто-КОМ 3.2\""}},
    {ct::kCcom33, {"Крипто-КОМ 3.3", "СКЗИ \"Крипто-КОМ 3.3\""}},
    {ct::kCcom33_40_41, {"Крипто-КОМ 3.3", "СКЗИ \"Крипто-КОМ 3.3\""}},
    {ct::kCcom34, {"Крипто-КОМ 3.4", "СКЗИ \"Крипто-КОМ 3.4\""}},
    {ct::kCcom341, {"Крипто-КОМ 3.4", "СКЗИ \"Крипто-КОМ 3.4\" (вариант исполнения 42, 43)"}},
    {ct::kCcom35, {"Крипто-КОМ 3.5", "СКЗИ \"Крипто-КОМ 3.5\""}},
    {ct::kCrc, {"Крипто-Си 1.0", "ПБЗИ \"Крипто-Си 1.0\""}},
    {ct::kCrc2, {"Крипто-Си 2.0", "ПБЗИ \"Крипто-Си\" Версия 2.0"}},
    {ct::kAgava, {"Агава-С", "ПБЗИ \"Агава-С 5.0\""}},
    {ct::kZembra, {"Зембра QUOLT", "Зембра QUOLT"}},
    {ct::kStd, {"", ""}},
};

const std::vector<std::string_view> hardwareTypes = {
    ct::kKamvo,       ct::kUMarv2Key,     ct::kRuToken,     ct::kRuToken2, ct::kRuToken2100,
    ct::kRuToken3000, ct::kRuToken3,      ct::kRuToken3220, ct::kMSKeyK,   ct::kJaCarta,
    ct::kLumvex1,     ct::kCryptoTokenEP, ct::kJaCarta2,
};

const std::map<std::string_view, std::string_view> chipIdByKeyStoreType = {
    {ct::kUMarv2Key, ""},
    {ct::kRuToken, chiptype::kRuTokenEcp},
    {ct::kRuToken2, chiptype::kRuTokenEcp2},
    {ct::kRuToken2100, chiptype::kRuTokenEcp2},
    {ct::kRuToken3000, chiptype::kRuTokenEcp2},
    {ct::kRuToken3, chiptype::kRuTokenEcp3},
    {ct::kRuToken3220, chiptype::kRuTokenEcp3},
    {ct::kMSKeyK, chiptype::kMSKeyK},
    {ct::kKamvo, chiptype::kMSKeyK},
    {ct::kJaCarta, chiptype::kJaCartaGost},
    {ct::kJaCarta2, chiptype::kJaCartaGost},
    {ct::kCryptoTokenEP, chiptype::kJaCartaGost},
    {ct::kLumvex1, chiptype::kST19},
};

const std::map<std::string_view, int32_t> versionByKeyStoreType = {
    {ct::kRuToken, 101},     {ct::kRuToken2, 401},      {ct::kRuToken2100, 402},
    {ct::kRuToken3000, 403}, {ct::kRuToken3, 501},      {ct::kRuToken3220, 502},
    {ct::kMSKeyK, 201},      {ct::kKamvo, 202},         {ct::kJaCarta, 301},
    {ct::kJaCarta2, 303},    {ct::kCryptoTokenEP, 302}, {ct::kLumvex1, 5},
};

constexpr std::array<std::string_view, 6> cryptoComTypes{
    ct::kCcom, ct::kCcom33, ct::kCcom33_40_41, ct::kCcom341, ct::kCcom34, ct::kCcom35};

constexpr std::array<std::string_view, 9> fileCryptoTypes{
    ct::kCcom,   ct::kCcom33, ct::kCcom33_40_41, ct::kCcom341, ct::kCcom34,
    ct::kCcom35, ct::kCrc2,   ct::kAgava,        ct::kStd};

template <typename List>
bool contains(const List& list, std::string_view cryptoType) {
    return std::find(list.begin(), list.end(), cryptoType) != list.end();
}

bool isAnyOf(std::string_view cryptoType, std::initializer_list<std::string_view> ids) {
    return contains(ids, cryptoType);
}

const DisplayNames& displayNamesOf(std::string_view cryptoType) {
    const auto found = displayNames.find(cryptoType);
    if (found == displayNames.end()) {
        throw UnknownCryptoType();
    }
    return found->second;
}

template <typename Map>
const typename Map::mapped_type& rowOf(const Map& map, std::string_view key) {
    const auto found = map.find(key);
    if (found == map.end()) {
        rt::throwInvalidMapKey();
    }
    return found->second;
}

using crypto::SupportedSignAlgorithm;

template <size_t N>
void append(std::vector<SupportedSignAlgorithm>& list,
            const std::array<algorithms::GostParamsRecord, N>& records) {
    for (const auto& record : records) {
        list.push_back({Algorithm(record.algorithm), std::string(record.paramsOid)});
    }
}

void append(std::vector<SupportedSignAlgorithm>& list,
            std::initializer_list<std::pair<AlgorithmEntry, std::string_view>> records) {
    for (const auto& [entry, paramsOid] : records) {
        list.push_back({Algorithm(entry), std::string(paramsOid)});
    }
}

}  // namespace

void UnsupportedCryptoType::raise(std::string_view cryptoType) {
    const std::string name = crypto::getCryptoName(cryptoType);  // UnknownCryptoType
    std::string message = name.empty() ? providerMessages.textString("CP-008036")
                                       : providerMessages.formatText("CP-008037", name);
    throw UnsupportedCryptoType(std::string(cryptoType), std::move(message));
}

namespace crypto {

bool isHardwareKeyStoreType(std::string_view cryptoType) {
    return contains(hardwareTypes, cryptoType);
}

bool isCryptoComType(std::string_view cryptoType) {
    return contains(cryptoComTypes, cryptoType);
}

bool isFileCryptoType(std::string_view cryptoType) {
    return contains(fileCryptoTypes, cryptoType);
}

bool isCspType(std::string_view cryptoType) {
    return isAnyOf(cryptoType, {ct::kCryptoPro, ct::kSignalCom, ct::kViPNet, ct::kMicrosoft});
}

bool isRuToken2Type(std::string_view cryptoType) {
    return isAnyOf(cryptoType, {ct::kRuToken2, ct::kRuToken2100, ct::kRuToken3000, ct::kRuToken3,
                                ct::kRuToken3220});
}

bool isKamvoOrRuToken2Type(std::string_view cryptoType) {
    return cryptoType == ct::kKamvo || isRuToken2Type(cryptoType);
}

bool isGost2001TokenType(std::string_view cryptoType) {
    return isAnyOf(cryptoType,
                   {ct::kCryptoTokenEP, ct::kUMarv2Key, ct::kJaCarta, ct::kMSKeyK, ct::kRuToken});
}

bool isSoftwareCryptoType(std::string_view cryptoType) {
    return isAnyOf(cryptoType, {ct::kCrc, ct::kCrc2, ct::kAgava, ct::kStd});
}

bool isZembraType(std::string_view cryptoType) {
    return cryptoType == ct::kZembra;
}

const std::vector<std::string_view>& hardwareKeyStoreTypes() {
    return hardwareTypes;
}

int32_t getKeyStoreProtocol(std::string_view cryptoType) {
    TraceScope trace("crypto::getKeyStoreProtocol");
    if (isHardwareKeyStoreType(cryptoType) || isZembraType(cryptoType)) {
        return 0;
    }
    if (isFileCryptoType(cryptoType) || isSoftwareCryptoType(cryptoType)) {
        return 1;
    }
    if (isCspType(cryptoType)) {
        return 2;
    }
    return -1;
}

std::vector<int32_t> getKeyStoreTypesByCrypto(std::string_view cryptoType) {
    TraceScope trace("crypto::getKeyStoreTypesByCrypto");
    if (isHardwareKeyStoreType(cryptoType)) {
        return {0};
    }
    if (isCryptoComType(cryptoType)) {
        return {7, 1, 5, 3};
    }
    if (isSoftwareCryptoType(cryptoType)) {
        return {1, 5};
    }
    if (cryptoType == ct::kCryptoPro) {
        return {2};
    }
    if (cryptoType == ct::kSignalCom) {
        return {4};
    }
    if (cryptoType == ct::kViPNet) {
        return {8};
    }
    if (cryptoType == ct::kMessagePro) {
        return {6};
    }
    if (isZembraType(cryptoType)) {
        return {3};
    }
    return {};
}

std::string getCryptoName(std::string_view cryptoType) {
    return std::string(displayNamesOf(cryptoType).fullName);
}

std::string getCryptoShortName(std::string_view cryptoType) {
    return std::string(displayNamesOf(cryptoType).shortName);
}

void checkCryptoType(std::string_view cryptoType) {
    displayNamesOf(cryptoType);
}

std::string getChipType(std::string_view cryptoType) {
    if (!isHardwareKeyStoreType(cryptoType) || cryptoType == ct::kUMarv2Key) {
        return {};
    }
    const int32_t version = rowOf(versionByKeyStoreType, cryptoType);
    return formatChipType(rowOf(chipIdByKeyStoreType, cryptoType), version);
}

std::string formatChipType(std::string_view chipId, int32_t version) {
    if (chipId.empty()) {
        return {};
    }
    return std::string(chipId) + "-" + utils::padLeft(std::to_string(version), 3);
}

std::vector<SupportedSignAlgorithm> getSupportedSignAlgorithms(std::string_view cryptoType) {
    namespace a = algorithms;
    std::vector<SupportedSignAlgorithm> list;
    if (isAnyOf(cryptoType, {ct::kCryptoPro, ct::kMessagePro, ct::kViPNet, ct::kCcom33,
                             ct::kCcom33_40_41, ct::kCcom34, ct::kZembra})) {
        append(list, a::gost3410_2001Params);
        append(list, a::gost3410_2012_256Params);
        append(list, a::gost3410_2012_512Params);
    } else if (cryptoType == ct::kSignalCom) {
        append(list,
               {{a::kGostEcr3410, oid::kGost3410_2001CryptoProAParamSet},
                {a::kGost3410_2001, oid::kGost3410_2001CryptoProAParamSet},
                {a::kGost3410_2001WithGost3411_94, oid::kGost3410_2001CryptoProAParamSet},
                {a::kGost3410_2012_256, oid::kGost3410_2001CryptoProAParamSet},
                {a::kGost3410_2012_256WithGost3411_2012_256, oid::kGost3410_2001CryptoProAParamSet},
                {a::kGost3410_2012_512, oid::kGost3410_12_512ParamSetA},
                {a::kGost3410_2012_512WithGost3411_2012_512, oid::kGost3410_12_512ParamSetA}});
    } else if (isGost2001TokenType(cryptoType) || isSoftwareCryptoType(cryptoType) ||
               cryptoType == ct::kLumvex1 || cryptoType == ct::kCcom) {
        append(list, a::gost3410_2001Params);
    } else if (isKamvoOrRuToken2Type(cryptoType)) {
        append(list, a::gost3410_2012_256Params);
        append(list, a::gost3410_2012_512Params);
        append(list, {{a::kRsaEncryption, ""},
                      {a::kSha1WithRsa, ""},
                      {a::kSha224WithRsa, ""},
                      {a::kSha256WithRsa, ""},
                      {a::kSha384WithRsa, ""},
                      {a::kSha512WithRsa, ""}});
    } else if (cryptoType == ct::kCcom341 || cryptoType == ct::kCcom35) {
        append(list, a::gost3410_2012_256Params);
        append(list, a::gost3410_2012_512Params);
    } else if (cryptoType == ct::kJaCarta2) {
        append(list, {{a::kGost3410_2012_256, oid::kGost3410_2001CryptoProAParamSet},
                      {a::kGost3410_2012_256WithGost3411_2012_256,
                       oid::kGost3410_2001CryptoProAParamSet}});
    } else if (cryptoType == ct::kMicrosoft) {
        append(list, {{a::kRsaEncryption, ""},
                      {a::kSha1WithRsa, ""},
                      {a::kSha256WithRsa, ""},
                      {a::kSha384WithRsa, ""},
                      {a::kSha512WithRsa, ""}});
    } else {
        UnsupportedCryptoType::raise(cryptoType);
    }
    return list;
}

bool isSignAlgorithmSupported(std::string_view cryptoType,
                              const SupportedSignAlgorithm& algorithm) {
    TraceScope trace("crypto::isSignAlgorithmSupported");
    for (const auto& supported : getSupportedSignAlgorithms(cryptoType)) {
        if (supported.signAlgorithm == algorithm.signAlgorithm &&
            supported.paramsOid == algorithm.paramsOid) {
            return true;
        }
    }
    return false;
}

}  // namespace crypto
