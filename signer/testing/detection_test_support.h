#pragma once

// Devices held in memory and a constructor table that records which device
// class detection asked for, for the tests of detection and of the provider.
// Header-only; not part of the library.

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "signer/provider/hardware_detection.h"
#include "signer/testing/fake_key_store.h"
#include "signer/tokens/hardware_device.h"

namespace testsupport {

class FakeDevice : public FakeKeyStore, public HardwareDevice {
public:
    FakeDevice(const std::string& id, const DeviceInfo& info, int32_t kind = keystore_kind::kToken)
        : FakeKeyStore(kind) {
        setId(id);
        setDeviceInfo(info);
    }
    bool lumvexSign = false;

    std::string cryptoType() override { return typeId(); }
    bool isLumvexSignSupported() override { return lumvexSign; }
};

// What each class reports once made.
inline DeviceInfo deviceInfoOf(DeviceClass deviceClass) {
    static const std::map<DeviceClass, DeviceInfo> infos = {
        {DeviceClass::UMarv2Key, {"umarv2key", "ST19", 3}},
        {DeviceClass::MSKeyK, {"mskey5", "MSKEY_K", 201}},
        {DeviceClass::RuToken, {"rutoken", "RUTOKEN_ECP", 101}},
        {DeviceClass::RuToken2, {"rutoken_2", "RUTOKEN_ECP_2", 401}},
        {DeviceClass::RuToken2100, {"rutoken_2100", "RUTOKEN_ECP_2", 402}},
        {DeviceClass::RuToken3000, {"rutoken_3000", "RUTOKEN_ECP_2", 403}},
        {DeviceClass::RuToken3, {"rutoken_3", "RUTOKEN_ECP_3", 501}},
        {DeviceClass::RuToken3220, {"rutoken_3220", "RUTOKEN_ECP_3", 502}},
        {DeviceClass::CryptoTokenEP2, {"jacarta_2", "JACARTA_GOST", 303}},
        {DeviceClass::CryptoTokenEP, {"cryptokenep", "JACARTA_GOST", 302}},
        {DeviceClass::JaCarta, {"jacarta", "JACARTA_GOST", 301}},
        {DeviceClass::MSKeyKKamvo, {"kamvo", "MSKEY_K", 202}},
        {DeviceClass::Lumvex, {"lumvex_1", "ST19", 5}},
        {DeviceClass::ZembraCcom, {"qzm", "ZEMBRA", 6}},
    };
    return infos.at(deviceClass);
}

// The failure a constructor was told to raise.
class ConstructorFailure : public std::runtime_error {
public:
    ConstructorFailure() : std::runtime_error("constructor told to fail") {}
};

// While alive, every device class is made by a recorder: it notes the class
// and the reader name, then fails when the class is in `failing`, else makes
// a FakeDevice with the class's device information, filed under the reader
// name. The previous table comes back on destruction.
class RecordingConstructors {
public:
    struct Call {
        DeviceClass deviceClass;
        std::string readerName;
    };

    RecordingConstructors() {
        for (int i = 0; i <= static_cast<int>(DeviceClass::ZembraCcom); ++i) {
            const auto deviceClass = static_cast<DeviceClass>(i);
            previous_.emplace(deviceClass,
                              registerDeviceConstructor(
                                  deviceClass, [this, deviceClass](const std::string& reader) {
                                      return make(deviceClass, reader);
                                  }));
        }
    }
    RecordingConstructors(const RecordingConstructors&) = delete;
    RecordingConstructors& operator=(const RecordingConstructors&) = delete;
    ~RecordingConstructors() {
        for (auto& [deviceClass, constructor] : previous_) {
            registerDeviceConstructor(deviceClass, std::move(constructor));
        }
    }

    std::set<DeviceClass> failing;
    std::vector<Call> calls;

private:
    std::shared_ptr<KeyStore> make(DeviceClass deviceClass, const std::string& reader) {
        calls.push_back({deviceClass, reader});
        if (failing.count(deviceClass) != 0) {
            throw ConstructorFailure();
        }
        return std::make_shared<FakeDevice>(reader, deviceInfoOf(deviceClass));
    }

    std::map<DeviceClass, DeviceConstructor> previous_;
};

}  // namespace testsupport
