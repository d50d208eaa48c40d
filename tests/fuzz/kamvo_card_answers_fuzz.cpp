// Feeds card answers to the Kamvo module's parsers: the whole input goes to
// findTlv, the FCP checks and the token-data, memory and key-file readers;
// then a card whose answers are cut from the input (each a length byte and
// its bytes, the card leaving the reader when they run out) goes through the
// applet selection, the token information and the PIN counters. Nothing may
// read outside the answers, whatever the card says.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "pkcs11-module/card/apdu_commands.h"
#include "pkcs11-module/card/kamvo_applet.h"
#include "pkcs11-module/testing/fake_pcsc_test_support.h"
#include "tests/cards/kamvo_card.h"
#include "tests/cards/virtual_card.h"

namespace {

class CutCard : public cards::VirtualCard {
public:
    std::deque<Bytes> answers;

    Bytes atr() const override { return cards::kamvoAtr(); }
    std::optional<Bytes> transmit(const Bytes&) override {
        if (answers.empty()) {
            return std::nullopt;
        }
        Bytes answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

void parseWhole(const uint8_t* data, uint32_t size) {
    using namespace kamvo;
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    for (const uint8_t tag : {0x62, 0x80, 0x83, 0x84, 0xA5}) {
        findTlv(data, size, tag, &value, &valueLength);
    }
    uint32_t fileSize = 0;
    fcpFileSize(data, size, &fileSize);
    const uint8_t expected[] = {0x38};
    expectFcpValue(data, size, 0x82, expected, 1);
    expectProprietaryValue(data, size, 0x8A, expected, 1);
    TokenData tokenData{};
    parseTokenData(data, size, &tokenData);
    parseMemoryInfo(data, size, &tokenData.totalMemory, &tokenData.freeMemory);
    bool isPrivate = false;
    KeyInfo keyInfo{};
    parseKeyFileFcp(data, size, 0, &isPrivate, &keyInfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kamvo;
    parseWhole(data, static_cast<uint32_t>(size));

    CutCard card;
    for (size_t at = 0; at < size;) {
        const size_t length = data[at++];
        const size_t taken = length < size - at ? length : size - at;
        card.answers.emplace_back(data + at, data + at + taken);
        at += taken;
    }
    testing::FakePcsc pcsc;
    pcsc.addReader("Fuzzed Reader", &card);
    KamvoApplet applet("Fuzzed Reader");
    if (applet.connect() == kStatusOk) {
        applet.select();
        TokenData tokenData{};
        applet.readInfo(&tokenData);
        uint32_t user = 0;
        uint32_t so = 0;
        applet.readPinCounters(&user, &so);
    }
    return 0;
}
