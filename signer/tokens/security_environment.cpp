#include "signer/tokens/security_environment.h"

namespace apdu {

void restoreSecurityEnvironment(Channel& channel) {
    channel.executeCommand(Command(0x00, 0x22, 0xF3, 0x00), true);
}

void setKeyEnvironment(Channel& channel, uint8_t reference, bool publicKey) {
    const uint8_t tag = publicKey ? 0x83 : 0x84;
    channel.executeCommand(Command(0x00, 0x22, 0xC1, 0xB6, Bytes{tag, 0x01, reference}), false);
}

void setHashEnvironment(Channel& channel, uint8_t cardHashing) {
    Bytes data = {0x80, 0x01, 0x11};
    if (cardHashing != 0) {
        data.insert(data.end(), {0x8B, 0x01, cardHashing});
    }
    channel.executeCommand(Command(0x00, 0x22, 0xC1, 0xAA, data), false);
}

Bytes verificationData(const Bytes& hash, const Bytes& signature) {
    constexpr size_t kMaxValue = 0xFF;
    if (hash.size() > kMaxValue || signature.size() > kMaxValue) {
        return {};
    }
    Bytes data = {0x9A, static_cast<uint8_t>(hash.size())};
    data.insert(data.end(), hash.begin(), hash.end());
    data.push_back(0x9E);
    data.push_back(static_cast<uint8_t>(signature.size()));
    data.insert(data.end(), signature.begin(), signature.end());
    return data;
}

}  // namespace apdu
