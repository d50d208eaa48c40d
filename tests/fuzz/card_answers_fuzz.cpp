// Feeds card answers cut from the input to device detection: the reader is
// chosen by the first byte, the ATR comes next (a length byte and the bytes),
// and every further length-prefixed piece answers one command; when the
// pieces run out the card leaves the reader. Detection may only fail with the
// signer's exceptions, and it sends a reader at most one command (and one
// follow-up that the card asks for with 61xx or 6Cxx).
//
// A first byte from F0 on drives an APDU token instead (UMarv2Key, Lumvex or
// MSKeyK by the byte's remainder of 3): construction, the key list with its records and old
// XML lists, a public key, signatures and a verification, all answered from
// the input. Only the signer's exceptions may come out. A first byte from E0
// to EF drives a JaCarta token the same way (state, object lists, attribute
// answers, a key made and a check on the card), and its first piece is read
// as the chip data of a second-generation token. A first byte from D0 to DF
// drives a first-generation Rutoken (state, serial, the directory walks of
// its key objects and records, a key made, signatures and a check); the
// chip data that picks the Rutoken class is fuzzed through detection on the
// Rutoken reader. A first byte from C0 to CF drives the Zembra device
// (construction with its ATR state and activation, the PIN set and changed,
// a confirmation code and the serial), with the PIN session's CLOSE answered
// from the input too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <string>

#include "common/algorithm_entries.h"
#include "common/shared_constants.h"
#include "signer/pkcs11/cryptotokenep2.h"
#include "signer/provider/device_families.h"
#include "signer/provider/hardware_detection.h"
#include "signer/testing/detection_test_support.h"
#include "signer/tokens/jacarta.h"
#include "signer/tokens/lumvex.h"
#include "signer/tokens/mskeyk.h"
#include "signer/tokens/rutoken.h"
#include "signer/tokens/umarv2key.h"
#include "signer/tokens/zembra.h"
#include "tests/cards/in_process_cards.h"
#include "tests/cards/virtual_card.h"

namespace {

const std::array<std::string, 4> kReaders = {"Aktiv Rutoken ECP 00 00", "Virtual PCD 00 00",
                                             "QUOLT Lumvex 00 00", "OMNIKEY CardMan 3121 00 00"};

class CutCard : public cards::VirtualCard {
public:
    Bytes atrBytes;
    std::deque<Bytes> answers;

    Bytes atr() const override { return atrBytes; }
    std::optional<Bytes> transmit(const Bytes&) override {
        if (answers.empty()) {
            return std::nullopt;
        }
        Bytes answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

Bytes takePiece(const uint8_t*& data, size_t& size) {
    if (size == 0) {
        return {};
    }
    const size_t length = std::min<size_t>(data[0], size - 1);
    Bytes piece(data + 1, data + 1 + length);
    data += 1 + length;
    size -= 1 + length;
    return piece;
}

constexpr uint8_t kTokenInputs = 0xF0;
constexpr uint8_t kJaCartaInputs = 0xE0;
constexpr uint8_t kRuTokenInputs = 0xD0;
constexpr uint8_t kZembraInputs = 0xC0;
constexpr int kRuTokenKind = 4;

template <typename Step>
void attempt(Step step) {
    try {
        step();
    } catch (const std::exception&) {
    }
}

std::shared_ptr<AbstractToken> makeToken(int kind, const std::string& reader) {
    switch (kind) {
        case 3:
            return std::make_shared<JaCarta>(reader);
        case kRuTokenKind:
            return std::make_shared<RuToken>(reader);
        case 0:
            return std::make_shared<UMarv2Key>(reader);
        case 1:
            return std::make_shared<Lumvex>(reader);
        default:
            return std::make_shared<MSKeyK>(reader);
    }
}

void driveToken(int kind, CutCard& card) {
    const std::array<std::string, 5> readerNames = {
        "UMARV2KEY Dorvel 00 00", "QUOLT Lumvex 00 00", "Vetrakson MS_KEY K 00 00",
        "Aladdin R.D. JaCartaGOST 00 00", "Aktiv Rutoken ECP 00 00"};
    const std::string& reader = readerNames.at(static_cast<size_t>(kind));
    const cards::InProcessCards readers({{reader, &card}});
    std::shared_ptr<AbstractToken> token;
    try {
        token = makeToken(kind, reader);
    } catch (const std::exception&) {
        return;
    }
    token->cachePin(u"1234");
    attempt([&] { token->updateKeysInfo(); });
    attempt([&] { token->certificateList(kUserCertificateList); });
    const Bytes data = {'f', 'u', 'z', 'z'};
    for (const auto& entry : token->keys()) {
        // Lambdas of C++20 as clang 14 reads it take no structured bindings.
        const KeyStore::Key key = entry.second;
        token->cacheKeyPassword(entry.first, u"password");
        attempt([&] { token->getPublicKey(key); });
        attempt([&] { token->sign(key, {data}, false); });
        pkcs9::Attributes attributes;
        attributes.addValue("1.2.840.113549.1.9.4", Bytes{0x04, 0x01, 0x00});
        attempt([&] { token->cmsSign(key, {attributes}, false); });
        break;
    }
    if (kind == 3 || kind == kRuTokenKind) {
        attempt([&] {
            token->createNewKey("fuzz", 1, Algorithm(algorithms::kGost3410_2001),
                                std::string(oid::kGost3410_2001CryptoProAParamSet), "", u"pw");
        });
    }
    attempt([&] {
        token->verifySign(data, Bytes(64, 1), Bytes(64, 2), Algorithm(algorithms::kGost3410_2001),
                          std::string(oid::kGost3410_2001CryptoProAParamSet), false);
    });
}

void driveZembra(CutCard& card) {
    const std::string reader = "QUOLT Zembra 00 00";
    const cards::InProcessCards readers({{reader, &card}});
    std::shared_ptr<Zembra> device;
    try {
        device = std::make_shared<Zembra>(reader);
    } catch (const std::exception&) {
        return;
    }
    attempt([&] { device->setPin(u"351806"); });
    attempt([&] { device->changePin(u"123456"); });
    pkcs9::Attributes attributes;
    attributes.addValue("1.2.840.113549.1.9.4", Bytes(300, 0x04));
    attempt([&] { device->confirm(attributes); });
    attempt([&] { device->serialNumberBytes(false); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    registerDeviceFamilies();
    if (size == 0) {
        return 0;
    }
    static testsupport::RecordingConstructors constructors;
    constructors.calls.clear();
    // The quiet failure of the general readers' first choice is part of what
    // is fuzzed.
    constructors.failing = {DeviceClass::UMarv2Key};

    const uint8_t choice = data[0];
    const std::string& reader = kReaders[choice % kReaders.size()];
    ++data;
    --size;
    CutCard card;
    card.atrBytes = takePiece(data, size);
    while (size > 0) {
        card.answers.push_back(takePiece(data, size));
    }
    if (choice >= kJaCartaInputs && choice < kTokenInputs) {
        if (!card.answers.empty()) {
            attempt([&] { jacarta2::parseChipData(card.answers.front()); });
        }
        driveToken(3, card);
        return 0;
    }
    if (choice >= kZembraInputs && choice < kRuTokenInputs) {
        driveZembra(card);
        return 0;
    }
    if (choice >= kRuTokenInputs && choice < kJaCartaInputs) {
        driveToken(kRuTokenKind, card);
        return 0;
    }
    if (choice >= kTokenInputs) {
        driveToken(choice % 3, card);
        return 0;
    }
    cards::InProcessCards readers({{reader, &card}});
    try {
        getHardwareDevice(reader);
    } catch (const std::exception&) {
    }
    if (readers.takeCommandCount() > 2) {
        std::abort();
    }
    return 0;
}
