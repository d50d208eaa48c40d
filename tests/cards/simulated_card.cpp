#include "tests/cards/simulated_card.h"

#include <algorithm>
#include <stdexcept>

#include "common/hex.h"

namespace cards {
namespace {

constexpr uint16_t kUnknownInstruction = 0x6D00;
constexpr uint16_t kWrongLength = 0x6700;

}  // namespace

CommandMatcher anyCommand() {
    return [](const Bytes&) { return true; };
}

CommandMatcher startsWithHex(std::string_view hexPrefix) {
    const Bytes prefix = utils::fromHex(hexPrefix);
    return [prefix](const Bytes& command) {
        return command.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), command.begin());
    };
}

CommandMatcher instruction(uint8_t cla, uint8_t ins) {
    return [cla, ins](const Bytes& command) {
        return command.size() >= 2 && command[0] == cla && command[1] == ins;
    };
}

Bytes defaultAtr() {
    return utils::fromHex("3B88800151554F4C5453494D0D");
}

SimulatedCard::SimulatedCard(Bytes atr) : atr_(std::move(atr)) {}

Bytes SimulatedCard::atr() const {
    std::lock_guard lock(mutex_);
    return atr_;
}

void SimulatedCard::setAtr(Bytes atr) {
    std::lock_guard lock(mutex_);
    atr_ = std::move(atr);
}

void SimulatedCard::powerOn() {}

void SimulatedCard::powerOff() {}

std::optional<Bytes> SimulatedCard::transmit(const Bytes& command) {
    std::lock_guard lock(mutex_);
    transcript_.push_back(command);
    for (const auto& removal : removals_) {
        if (removal(command)) {
            return std::nullopt;
        }
    }
    for (auto& injection : injections_) {
        if (injection.remaining > 0 && injection.matcher(command)) {
            --injection.remaining;
            return statusOnly(injection.sw);
        }
    }
    CommandApdu parsed;
    try {
        parsed = CommandApdu::parse(command);
    } catch (const std::invalid_argument&) {
        return statusOnly(kWrongLength);
    }
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        if (rule->matcher(command)) {
            return rule->handler(parsed);
        }
    }
    if (auto answer = files_.handle(parsed)) {
        return answer;
    }
    return statusOnly(kUnknownInstruction);
}

void SimulatedCard::on(CommandMatcher matcher, CommandHandler handler) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(matcher), std::move(handler)});
}

void SimulatedCard::answer(std::string_view hexPrefix, std::string_view responseHex) {
    const Bytes response = utils::fromHex(responseHex);
    if (response.size() < 2) {
        throw std::invalid_argument("a response needs its status word");
    }
    on(startsWithHex(hexPrefix), [response](const CommandApdu&) { return response; });
}

void SimulatedCard::injectStatusWord(uint16_t sw, CommandMatcher matcher, int times) {
    std::lock_guard lock(mutex_);
    injections_.push_back({std::move(matcher), sw, times});
}

void SimulatedCard::removeOn(CommandMatcher matcher) {
    std::lock_guard lock(mutex_);
    removals_.push_back(std::move(matcher));
}

void SimulatedCard::withFiles(const std::function<void(CardFileSystem&)>& fn) {
    std::lock_guard lock(mutex_);
    fn(files_);
}

std::vector<Bytes> SimulatedCard::transcript() const {
    std::lock_guard lock(mutex_);
    return transcript_;
}

std::vector<std::string> SimulatedCard::transcriptHex() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(transcript_.size());
    for (const auto& c : transcript_) {
        texts.push_back(utils::toHex(c));
    }
    return texts;
}

void SimulatedCard::clearTranscript() {
    std::lock_guard lock(mutex_);
    transcript_.clear();
}

}  // namespace cards
