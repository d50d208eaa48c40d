#include "signer/csp/signalcom_container.h"

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "common/dynamic_library.h"
#include "common/shared_constants.h"
#include "pki/gost_params.h"
#include "signer/csp/cryptopro_csp_container.h"
#include "signer/csp/digest_cryptoapi.h"
#include "signer/keystore/digest_std.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr uint32_t kParamSetParameter = 106;

capi::Provider openProvider(const std::string& name, uint8_t type, uint32_t flags) {
    try {
        return capi::Provider(name, type, flags);
    } catch (const LoadLibraryError&) {
        throw SignalComCSPLoadError();
    } catch (const capi::ProvTypeNotDef&) {
        throw SignalComCSPLoadError();
    }
}

// The container's name as the type knows it: silent first, then again
// allowing the CSP its window.
std::string containerName(const std::string& id, uint8_t type) {
    try {
        return openProvider(id, type, capi::kSilent).getParamString(capi::kContainerName, 0);
    } catch (const capi::SilentContext&) {
    } catch (const AccessDenied&) {
    }
    return openProvider(id, type, 0).getParamString(capi::kContainerName, 0);
}

}  // namespace

SignalComContainer::SignalComContainer() : capi::Container(capi::kGost2001Type) {
    checkCsp();
    setId(newContainerPlaceholder());
}

SignalComContainer::SignalComContainer(const std::string& containerId)
    : capi::Container(std::string(), capi::kGost2001Type) {
    checkCsp();
    std::string name;
    try {
        for (const uint8_t type :
             {capi::kGost2012_512Type, capi::kGost2012_256Type, capi::kGost2001Type}) {
            setProviderType(type);
            try {
                name = containerName(containerId, type);
                break;
            } catch (const capi::NoContainer&) {
            }
        }
    } catch (const FunctionCanceled&) {
        throw KeyStoreNotSelected();
    }
    if (name.empty()) {
        throw KeyStoreNotSelected();
    }
    setId(utils::cp1251ToUtf8(name));
}

void SignalComContainer::checkCsp() {
    if (openProvider({}, capi::kGost2001Type, capi::kVerifyContext).nameFirstWord() !=
        "Signal-COM") {
        throw SignalComCSPLoadError();
    }
}

std::string SignalComContainer::cryptoType() {
    return std::string(cryptotype::kSignalCom);
}

int32_t SignalComContainer::keyStoreType() {
    return keystore_kind::kSignalCom;
}

std::shared_ptr<DigestEngine> SignalComContainer::digestEngine() {
    if (providerType() == capi::kGost2001Type) {
        return std::make_shared<DigestStd>();
    }
    return std::make_shared<DigestCryptoApi>();
}

bool SignalComContainer::isParamSetSupported(const Algorithm& algorithm,
                                             const std::string& paramSetOid) {
    using namespace algorithms;
    for (const auto& entry : {kGost3410_2001WithGost3411_94, kGost3410_2001, kGostEcr3410,
                              kGost3410_2012_256, kGost3410_2012_256WithGost3411_2012_256}) {
        if (algorithm == Algorithm(entry)) {
            return paramSetOid == oid::kGost3410_2001CryptoProAParamSet;
        }
    }
    for (const auto& entry : {kGost3410_2012_512, kGost3410_2012_512WithGost3411_2012_512}) {
        if (algorithm == Algorithm(entry)) {
            return paramSetOid == oid::kGost3410_12_512ParamSetA;
        }
    }
    return false;
}

uint32_t SignalComContainer::paramSetParameter() {
    return kParamSetParameter;
}

uint32_t SignalComContainer::aliasParameter() {
    return capi::kContainerName;
}
