#include "tests/cards/token_card_rules.h"

#include <algorithm>

namespace cards {

void answerDirectoryWalk(SimulatedCard& card) {
    card.on(
        [](const Bytes& command) {
            return command.size() >= 4 && command.size() <= 5 && command[0] == 0x00 &&
                   command[1] == 0xA4 && command[2] == 0x00 &&
                   (command[3] == 0x04 || command[3] == 0x06);
        },
        [&card](const CommandApdu& c) {
            Bytes answer;
            card.withFiles([&](CardFileSystem& files) { answer = files.selectInDf(c.p2 == 0x04); });
            return answer;
        });
}

std::optional<Bytes> simpleTlv(const Bytes& data, uint8_t tag, size_t from) {
    for (size_t at = from; at + 2 <= data.size();) {
        const size_t length = data[at + 1];
        if (at + 2 + length > data.size()) {
            return std::nullopt;
        }
        if (data[at] == tag) {
            return Bytes(data.begin() + static_cast<long>(at) + 2,
                         data.begin() + static_cast<long>(at + 2 + length));
        }
        at += 2 + length;
    }
    return std::nullopt;
}

Bytes reversedBytes(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

Bytes swappedHalves(const Bytes& bytes) {
    const auto half = static_cast<long>(bytes.size() / 2);
    Bytes out(bytes.begin() + half, bytes.end());
    out.insert(out.end(), bytes.begin(), bytes.begin() + half);
    return out;
}

uint16_t PasswordTries::check(uint8_t reference, const Bytes& expected, const Bytes& given) {
    int& left = left_.try_emplace(reference, kMaxTries).first->second;
    if (left == 0) {
        return 0x6983;
    }
    if (!expected.empty() && given == expected) {
        left = kMaxTries;
        verified_.insert(reference);
        return 0x9000;
    }
    verified_.erase(reference);
    --left;
    return left == 0 ? uint16_t{0x6983} : static_cast<uint16_t>(0x63C0 | left);
}

void PasswordTries::reset(uint8_t reference) {
    left_[reference] = kMaxTries;
    verified_.erase(reference);
}

int PasswordTries::left(uint8_t reference) const {
    const auto found = left_.find(reference);
    return found == left_.end() ? kMaxTries : found->second;
}

}  // namespace cards
