/*
 * Finds out which token is in a card reader and builds the key store object for it.
 * getHardwareDevice goes by the reader name first, then by the card's ATR, and by the name again
 * for Lumvex, and hands the class it settles on to makeDevice. makeDevice prefers a constructor
 * registered for that class over the built-in one; the registered ones sit in a process-wide table
 * guarded by a mutex. findHwDeviceByCryptoType instead searches stores that already exist.
 */
#include "signer/provider/hardware_detection.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/hex.h"
#include "common/text_utils.h"
#include "common/trace.h"
#include "pki/der.h"
#include "signer/keystore/key_store.h"
#include "signer/pkcs11/cryptotokenep.h"
#include "signer/pkcs11/cryptotokenep2.h"
#include "signer/pkcs11/mskeyk_kamvo.h"
#include "signer/pkcs11/rutoken_ecp.h"
#include "signer/pkcs11/zembra_ccom.h"
#include "signer/records/provider_errors.h"
#include "signer/tokens/abstract_token.h"
#include "signer/tokens/card_connection.h"
#include "signer/tokens/hardware_device.h"
#include "signer/tokens/jacarta.h"
#include "signer/tokens/lumvex.h"
#include "signer/tokens/mskeyk.h"
#include "signer/tokens/rutoken.h"
#include "signer/tokens/umarv2key.h"
#include "signer/tokens/zembra.h"

namespace {

// Readers whose tokens are always UMarv2Key: its failure is the reader's.
constexpr std::array<std::string_view, 5> kUMarvReaderWords = {
    "umarv2key", "ft scr2000", "rutoken magistra", "feitian scr301", "quolt dorvel"};
// General-purpose readers: UMarv2Key is tried first and may fail quietly.
constexpr std::array<std::string_view, 3> kGeneralReaderWords = {"castles", "omnikey", "reader"};
// Reader names are put in lower case before matching, so these words and those in the tables above
// must be lower case too.
constexpr std::string_view kMSKeyKWord = "vetrakson";
constexpr std::string_view kRutokenWord = "aktiv rutoken ecp";
constexpr std::string_view kLumvexWord = "quolt lumvex";

// Compared as text with the output of toHex, so the letters must keep the same case as that
// function writes.
constexpr std::string_view kJaCartaAtrHex = "3BDC18FF8191FE1FC38073C821136601061159000128";
constexpr std::array<uint8_t, 18> kKamvoAtr = {0x3B, 0x9E, 0x96, 0x00, 0x80, 0x31,
                                               0xC0, 0x65, 0x4D, 0x53, 0x00, 0x00,
                                               0x00, 0x72, 0xF7, 0x41, 0x81, 0x07};

// Model bytes of the Rutoken ECP 2.0/3.0 chips that are classes of their own.
constexpr uint8_t kRutoken2100 = 0x36;
constexpr uint8_t kRutoken3000 = 0x3B;
constexpr uint8_t kRutoken3 = 0x3C;
constexpr uint8_t kRutoken3220 = 0x41;
constexpr std::array<uint8_t, 4> kRutoken2Platforms = {0x17, 0x18, 0x1B, 0x1E};
constexpr uint8_t kRutoken2Generation = 0x02;

constexpr uint8_t kOsVersionTag = 0x83;
const Bytes kKamvoOsVersion = {0x02, 0x00};

// A word counts wherever it occurs in the name: "quolt umarv2key 00 00" matches "umarv2key". The
// text must already be in lower case.
template <size_t N>
bool containsAny(const std::string& text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

bool contains(const std::string& text, std::string_view word) {
    return text.find(word) != std::string::npos;
}

std::mutex& tableMutex() {
    static std::mutex mutex;
    return mutex;
}

// Whoever uses the table must hold tableMutex. As function-local statics, both are created on
// first use, so a constructor can be registered even during static initialisation.
std::map<DeviceClass, DeviceConstructor>& constructorTable() {
    static std::map<DeviceClass, DeviceConstructor> table;
    return table;
}

// The card object is destroyed on return, before makeDevice is given the same reader.
Bytes chipData(const std::string& readerName) {
    const ConnectedCard card(readerName);
    const apdu::Command getChipData(0x00, 0xCA, 0x01, 0x89, 0x0C);
    return card->executeCommand(getChipData, true).data();
}

// An answer shorter than six bytes gives plain RuToken, which also keeps the reads of bytes 1, 4
// and 5 in range. For example, 0x3B in byte 1, 0x18 in byte 4 and 0x02 in byte 5 give RuToken3000;
// with any other value in byte 5 the result is RuToken, whatever the model byte says.
DeviceClass rutokenClass(const Bytes& chip) {
    const bool secondGeneration = chip.size() >= 6 &&
                                  std::find(kRutoken2Platforms.begin(), kRutoken2Platforms.end(),
                                            chip[4]) != kRutoken2Platforms.end() &&
                                  chip[5] == kRutoken2Generation;
    if (!secondGeneration) {
        return DeviceClass::RuToken;
    }
    switch (chip[1]) {
        case kRutoken2100:
            return DeviceClass::RuToken2100;
        case kRutoken3000:
            return DeviceClass::RuToken3000;
        case kRutoken3:
            return DeviceClass::RuToken3;
        case kRutoken3220:
            return DeviceClass::RuToken3220;
        default:
            return DeviceClass::RuToken2;
    }
}

Bytes readAtr(const std::string& readerName) {
    const ConnectedCard card(readerName);
    return card->getATR();
}

}  // namespace

// Replaces the constructor of a class and returns the previous one, empty if there was none, so
// that a caller can put it back later. Passing an empty constructor removes the entry, and
// makeDevice falls back to the built-in class.
DeviceConstructor registerDeviceConstructor(DeviceClass deviceClass,
                                            DeviceConstructor constructor) {
    const std::lock_guard<std::mutex> lock(tableMutex());
    auto& table = constructorTable();
    DeviceConstructor previous;
    if (const auto found = table.find(deviceClass); found != table.end()) {
        previous = std::move(found->second);
        // The old entry must go first, because emplace leaves an existing key unchanged.
        table.erase(found);
    }
    if (constructor) {
        table.emplace(deviceClass, std::move(constructor));
    }
    return previous;
}

std::shared_ptr<KeyStore> makeDevice(DeviceClass deviceClass, const std::string& readerName) {
    DeviceConstructor constructor;
    {
        // The constructor is copied under the lock and called after it is released. A constructor
        // that itself uses the table would otherwise deadlock, as std::mutex is not recursive, and
        // slow card access would block other threads.
        const std::lock_guard<std::mutex> lock(tableMutex());
        const auto& table = constructorTable();
        if (const auto found = table.find(deviceClass); found != table.end()) {
            constructor = found->second;
        }
    }
    if (constructor) {
        return constructor(readerName);
    }
    switch (deviceClass) {
        case DeviceClass::UMarv2Key:
            return std::make_shared<UMarv2Key>(readerName);
        case DeviceClass::Lumvex:
            return std::make_shared<Lumvex>(readerName);
        case DeviceClass::MSKeyK:
            return std::make_shared<MSKeyK>(readerName);
        case DeviceClass::CryptoTokenEP2:
            return std::make_shared<CryptoTokenEP2>(readerName);
        case DeviceClass::CryptoTokenEP:
            return std::make_shared<CryptoTokenEP>(readerName);
        case DeviceClass::JaCarta:
            return std::make_shared<JaCarta>(readerName);
        case DeviceClass::RuToken:
            return std::make_shared<RuToken>(readerName);
        case DeviceClass::RuToken2:
            return std::make_shared<RuToken2>(readerName);
        case DeviceClass::RuToken2100:
            return std::make_shared<RuToken2100>(readerName);
        case DeviceClass::RuToken3000:
            return std::make_shared<RuToken3000>(readerName);
        case DeviceClass::RuToken3:
            return std::make_shared<RuToken3>(readerName);
        case DeviceClass::RuToken3220:
            return std::make_shared<RuToken3220>(readerName);
        case DeviceClass::MSKeyKKamvo:
            return std::make_shared<MSKeyKKamvo>(readerName);
        case DeviceClass::ZembraCcom:
            return std::make_shared<ZembraCcom>(readerName);
        // A class with neither a registered constructor nor a case above ends here.
        default:
            throw FunctionNotImplemented();
    }
}

std::shared_ptr<KeyStore> getHardwareDevice(const std::string& readerName) {
    TraceScope trace("getHardwareDevice");
    const std::string name = utils::toLower(readerName);
    const bool umarvReader = containsAny(name, kUMarvReaderWords);
    const bool generalReader = containsAny(name, kGeneralReaderWords);

    if (umarvReader || generalReader) {
        try {
            // In a general-purpose reader a failure only means that the card is something else, so
            // control falls through to the ATR checks. A name that matches both lists counts as a
            // UMarv2Key reader, and its error is passed on.
            return makeDevice(DeviceClass::UMarv2Key, readerName);
        } catch (...) {
            if (umarvReader) {
                throw;
            }
        }
    } else if (contains(name, kMSKeyKWord)) {
        return makeDevice(DeviceClass::MSKeyK, readerName);
    } else if (contains(name, kRutokenWord)) {
        // The chip data goes to the trace only, which writes nothing.
        return makeDevice(rutokenClass(chipData(readerName)), readerName);
    }

    // Reached by general-purpose readers after the quiet failure and by names that matched no word
    // so far, Lumvex readers among them.
    const Bytes atr = readAtr(readerName);
    if (utils::toHex(atr) == kJaCartaAtrHex) {
        return getJaCarata(readerName);
    }
    if (isMSKeyKKamvo(readerName, atr)) {
        return makeDevice(DeviceClass::MSKeyKKamvo, readerName);
    }
    // A Zembra device is recognised but not built here; the caller gets DeviceNotFound, distinct
    // from the UnknownDevice of an unrecognised card.
    if (Zembra::isZembraAtr(atr)) {
        throw DeviceNotFound();
    }
    // The Lumvex name is looked at last, so a JaCarta or Kamvo card in such a reader is still
    // recognised by its ATR.
    if (!contains(name, kLumvexWord)) {
        throw UnknownDevice();
    }
    return makeDevice(DeviceClass::Lumvex, readerName);
}

// Tries the three classes in a fixed order and returns the first that can be constructed. Standard
// exceptions from the first two are dropped; one from JaCarta reaches the caller, as no choice is
// left.
std::shared_ptr<KeyStore> getJaCarata(const std::string& readerName) {
    TraceScope trace("getJaCarata");
    try {
        return makeDevice(DeviceClass::CryptoTokenEP2, readerName);
    } catch (const std::exception&) {
    }
    try {
        return makeDevice(DeviceClass::CryptoTokenEP, readerName);
    } catch (const std::exception&) {
    }
    return makeDevice(DeviceClass::JaCarta, readerName);
}

bool isMSKeyKKamvo(const std::string& readerName, const Bytes& atr) {
    TraceScope trace("isMSKeyKKamvo");
    // The form with four iterators compares the lengths as well, so a longer ATR that merely
    // starts with these 18 bytes does not match, nor does an empty one.
    if (!std::equal(atr.begin(), atr.end(), kKamvoAtr.begin(), kKamvoAtr.end())) {
        return false;
    }
    Bytes version;
    try {
        const ConnectedCard card(readerName);
        const apdu::Command osInformation(0x80, 0xFE, 0x00, 0x00);
        Bytes answer = card->executeCommand(osInformation, true).data();
        // An answer longer than four bytes that fails the device info check is cut to its last
        // four, just enough for tag, length and a two-byte version. A ten-byte answer loses its
        // first six bytes; if 83 02 02 00 remains, the version is 02 00 and the card matches.
        if (answer.size() > 4 && !AbstractToken::checkDeviceInfo(answer)) {
            answer.erase(answer.begin(), answer.end() - 4);
        }
        // A TLV that declares more than the answer holds yields nothing, so
        // such a card is not taken for a Kamvo token.
        version = findSimpleTlv(kOsVersionTag, answer, 0);
    } catch (...) {
        // A failure to connect or to read the answer means only that this is not a Kamvo token, so
        // getHardwareDevice can go on to its next check.
        return false;
    }
    return version == kKamvoOsVersion;
}

std::shared_ptr<HardwareDevice> findHwDeviceByCryptoType(
    const std::string& cryptoType, const std::map<std::string, std::shared_ptr<KeyStore>>& stores) {
    TraceScope trace("findHwDeviceByCryptoType");
    // The map is walked in the order of the ids, so among several devices of one type the one with
    // the smallest id is returned. Null entries are skipped, and a store of the right type that is
    // not a HardwareDevice does not end the search.
    for (const auto& [id, store] : stores) {
        if (!store || store->cryptoType() != cryptoType) {
            continue;
        }
        if (auto device = std::dynamic_pointer_cast<HardwareDevice>(store)) {
            return device;
        }
    }
    throw DeviceNotFound();
}
