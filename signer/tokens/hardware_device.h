#pragma once

// What every device key store carries beside its KeyStore interface: the
// key-store type id, the chip id, the version and the PIN-locked states.
// Device classes fill it once, in their constructor.

#include <string>

struct DeviceInfo {
    std::string typeId;
    std::string chipType;
    int version = 0;
};

class HardwareDevice {
public:
    virtual ~HardwareDevice() = default;

    void setDeviceInfo(const DeviceInfo& info) { info_ = info; }
    const std::string& typeId() const { return info_.typeId; }
    const std::string& chipType() const { return info_.chipType; }
    // The registry's short name of the type; UnknownCryptoType for a type it
    // does not know.
    std::string shortName() const;
    int version() const { return info_.version; }

    bool isUserPinLocked() const { return userPinLocked_; }
    void setUserPinLocked(bool locked) { userPinLocked_ = locked; }
    bool isAdminPinLocked() const { return adminPinLocked_; }
    void setAdminPinLocked(bool locked) { adminPinLocked_ = locked; }

    // Lays out the CryptoPro key container of the Kvaris document system;
    // InvalidTokenCPC for a device that cannot hold one.
    virtual void createCryptoProContainer();

private:
    DeviceInfo info_;
    bool userPinLocked_ = false;
    bool adminPinLocked_ = false;
};
