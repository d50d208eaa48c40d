#include "signer/provider/key_store_sources.h"

#include <algorithm>

#include "common/dynamic_library.h"
#include "common/shared_constants.h"

#include "signer/csp/capi_container.h"
#include "signer/csp/capi_stores.h"
#include "signer/csp/crypto_com.h"
#include "signer/csp/cryptopro_csp_container.h"
#include "signer/csp/mespro_binding.h"
#include "signer/csp/message_pro_container.h"
#include "signer/csp/signalcom_container.h"
#include "signer/csp/vipnet_container.h"
#include "signer/keystore/file_key_folder.h"
#include "signer/keystore/key_store.h"
#include "signer/provider/hardware_detection.h"
#include "signer/records/crypto_types.h"
#include "signer/records/key_descriptions.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/card_connection.h"
#include "signer/tokens/hardware_device.h"

namespace {

// The key-store file is always usable, Crypto-COM where its library is
// installed, the CSP (CryptoPro, Signal-COM or ViPNet) whose name our CryptoAPI
// stand-in is configured with, the tokens that detection recognises in the
// readers, and MESSAGE-PRO where its library loads.
// its not-installed error.
class MachineKeyStoreSources : public KeyStoreSources {
public:
    std::shared_ptr<KeyStore> openFileKeyStore(int32_t kind, const std::string& id,
                                               bool createNew) override {
        return getFileKeyStore(kind, id, createNew);
    }

    std::shared_ptr<KeyStore> openMessageProContainer(const std::string& id,
                                                      bool createNew) override {
        return std::make_shared<MessageProContainer>(id, createNew);
    }

    std::shared_ptr<KeyStore> openCapiContainer(int32_t kind, const std::string& name,
                                                bool createNew) override {
        return capi::getKeyStore(kind, name, createNew);
    }

    // pcscd starts on demand and may be absent where no reader was ever
    // plugged in: that machine has no readers rather than a failing service.
    std::vector<std::string> readers() override {
        const auto connection = makeCardConnection();
        try {
            auto names = connection->listReaders();
            connection->disconnect();
            return names;
        } catch (const ScardNoService&) {
            return {};
        }
    }

    std::shared_ptr<KeyStore> hardwareDevice(const std::string& readerName) override {
        return getHardwareDevice(readerName);
    }

    std::shared_ptr<KeyStore> zembraDevice(const std::string& readerName) override {
        return makeDevice(DeviceClass::ZembraCcom, readerName);
    }

    std::vector<std::string> containers(int32_t kind) override {
        switch (kind) {
            case keystore_kind::kCryptoPro:
                CryptoProContainer::checkCsp();
                return capi::enumContainers({capi::kGost2001Type}, capi::kFullyQualified);
            case keystore_kind::kSignalCom:
                SignalComContainer::checkCsp();
                return capi::enumContainers(
                    {capi::kGost2012_512Type, capi::kGost2012_256Type, capi::kGost2001Type},
                    capi::kFullyQualified);
            case keystore_kind::kVipNet:
                ViPNetContainer::checkCsp();
                return ViPNetContainer::containerNames();
            default:
                throw FunctionNotImplemented();
        }
    }

    std::vector<std::string> available(const std::vector<std::string>& filter) override {
        std::vector<std::string> types = deviceTypes();
        types.emplace_back(kSoftwareType);
        if (isCryptoComAvailable()) {
            try {
                types.push_back(CryptoCom::instance()->cryptoType());
            } catch (const std::exception&) {
                // A library that does not load or is not genuine offers nothing.
            }
        }
        try {
            mespro::ensureLoaded();
            types.emplace_back(cryptotype::kMessagePro);
        } catch (const std::exception&) {
            // No MESSAGE-PRO library here.
        }
        for (const char* csp : {"cryptopro", "signalcom", "vipnet"}) {
            try {
                capi::checkCspInstalled(csp);
                types.emplace_back(csp);
            } catch (const std::exception&) {
                // That CSP does not serve type 75 here.
            }
        }
        std::sort(types.begin(), types.end());
        types.erase(std::unique(types.begin(), types.end()), types.end());
        if (!filter.empty()) {
            std::erase_if(types, [&](const std::string& type) {
                return std::find(filter.begin(), filter.end(), type) == filter.end();
            });
        }
        return types;
    }

    std::string version(const std::string& cryptoType, const OpenStores& openStores) override {
        if (crypto::isHardwareKeyStoreType(cryptoType) || crypto::isZembraType(cryptoType)) {
            return std::to_string(findHwDeviceByCryptoType(cryptoType, openStores)->version());
        }
        if (crypto::isCryptoComType(cryptoType)) {
            return CryptoCom::instance()->version();
        }
        if (crypto::isSoftwareCryptoType(cryptoType)) {
            return "null";
        }
        if (cryptoType == cryptotype::kMessagePro) {
            try {
                mespro::ensureLoaded();
            } catch (const LoadLibraryError&) {
                throw mespro::LoadError();
            }
            return {};
        }
        if (cryptoType == "cryptopro" || cryptoType == "signalcom" || cryptoType == "vipnet") {
            capi::checkCspInstalled(cryptoType);
            return capi::version(capi::kGost2001Type);
        }
        return {};
    }

    std::vector<Bytes> cspEncrypt(const std::string& cryptoType,
                                  const std::vector<Bytes>& recipients,
                                  const std::vector<Bytes>& data,
                                  const std::string& algorithmOid) override {
        capi::checkCspInstalled(cryptoType);
        return capi::encrypt(recipients, data, algorithmOid);
    }

    std::vector<Bytes> cspDecrypt(const std::string& cryptoType,
                                  const std::vector<Bytes>& messages) override {
        capi::checkCspInstalled(cryptoType);
        return capi::decrypt(messages);
    }

    void installCertificateToSystemStore(KeyStore& store, const std::string& alias,
                                         const Bytes& certificate) override {
        auto* container = dynamic_cast<capi::Container*>(&store);
        if (container == nullptr) {
            throw FunctionNotImplemented();
        }
        capi::Container::installCertificateToSystemStore(
            container->providerType(), container->containerId(),
            capi::keySpec(container->keys().at(alias)), certificate);
    }

private:
    static constexpr std::string_view kSoftwareType = "std";

    // The type of every reader's device; a reader whose card nothing
    // recognises, or that cannot be reached, adds nothing and reports
    // nothing.
    std::vector<std::string> deviceTypes() {
        std::vector<std::string> types;
        std::vector<std::string> names;
        try {
            names = readers();
        } catch (...) {
            return types;
        }
        for (const auto& name : names) {
            try {
                types.push_back(hardwareDevice(name)->cryptoType());
            } catch (...) {
                try {
                    types.push_back(zembraDevice(name)->cryptoType());
                } catch (...) {
                    // Neither a token nor a Zembra device.
                }
            }
        }
        return types;
    }
};

}  // namespace

std::shared_ptr<KeyStoreSources> machineKeyStoreSources() {
    static const auto sources = std::make_shared<MachineKeyStoreSources>();
    return sources;
}
