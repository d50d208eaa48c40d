#include "signer/tokens/apdu_command.h"

#include <stdexcept>

#include "common/hex.h"
#include "common/text_utils.h"

namespace apdu {

Command::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2)
    : cla_(cla), ins_(ins), p1_(p1), p2_(p2) {}

Command::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Bytes data)
    : cla_(cla), ins_(ins), p1_(p1), p2_(p2), data_(std::move(data)) {}

Command::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Bytes data, int16_t le)
    : cla_(cla), ins_(ins), p1_(p1), p2_(p2), data_(std::move(data)), le_(le) {}

Command::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int16_t le)
    : cla_(cla), ins_(ins), p1_(p1), p2_(p2), le_(le) {}

Command::Command(std::string_view hexText) {
    const Bytes bytes = utils::fromHex(utils::toUpper(std::string(hexText)));
    if (bytes.size() < 4) {
        throw std::invalid_argument("Команда APDU должна быть не менее 4 байт");
    }
    cla_ = bytes[0];
    ins_ = bytes[1];
    p1_ = bytes[2];
    p2_ = bytes[3];
    if (bytes.size() == 4) {
        return;
    }
    const size_t lc = bytes[4];
    if (bytes.size() != lc + 5 && bytes.size() != lc + 6) {
        throw std::invalid_argument("Некорректный размер данных APDU команды");
    }
    data_.assign(bytes.begin() + 5, bytes.begin() + 5 + static_cast<long>(lc));
    if (bytes.size() == lc + 6) {
        le_ = bytes.back();
    }
}

Bytes Command::getRequest() const {
    if (data_.size() > 0xFFFF) {
        // Lc has no form for it; cutting the length would send other data.
        throw std::invalid_argument("APDU command data longer than 65535 bytes");
    }
    Bytes request{cla_, ins_, p1_, p2_};
    const bool longData = data_.size() > 255;
    if (!data_.empty()) {
        if (longData) {
            request.push_back(0x00);
            request.push_back(static_cast<uint8_t>(data_.size() >> 8));
        }
        request.push_back(static_cast<uint8_t>(data_.size()));
        request.insert(request.end(), data_.begin(), data_.end());
    }
    if (le_ >= 0) {
        if (longData) {
            request.push_back(0x00);
        }
        request.push_back(static_cast<uint8_t>(le_));
    }
    return request;
}

}  // namespace apdu
