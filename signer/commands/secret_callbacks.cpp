#include "signer/commands/secret_callbacks.h"

#include <exception>

#include "common/error_log.h"
#include "signer/provider/crypto_provider.h"

namespace {

template <typename Operation>
void handOver(const char* logText, Operation operation) {
    writeErrorLog(logText);
    try {
        operation();
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        throw;
    }
}

}  // namespace

SecretAccept setPinCallback(ICryptoProvider& provider) {
    return [&provider](const std::u16string& pin) {
        handOver("set pin", [&] { provider.setPin(pin); });
    };
}

SecretAccept setKeyPasswordCallback(ICryptoProvider& provider) {
    return [&provider](const std::u16string& password) {
        handOver("set key password", [&] { provider.setKeyPassword(password); });
    };
}

ChangeAccept setCurrentKeyPasswordCallback(ICryptoProvider& provider) {
    return [accept = setKeyPasswordCallback(provider)](const std::u16string& current,
                                                       const std::u16string&,
                                                       const std::u16string&) { accept(current); };
}

ChangeAccept changePinCallback(ICryptoProvider& provider, bool userPinIsDefault) {
    return [&provider, userPinIsDefault](const std::u16string& current,
                                         const std::u16string& newPin, const std::u16string&) {
        if (userPinIsDefault) {
            handOver("set pin", [&] { provider.setPin(current); });
        }
        handOver("change pin", [&] { provider.changePin(newPin); });
    };
}
