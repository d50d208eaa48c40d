#include "signer/tokens/cryptopro_token_container.h"

#include <stdexcept>

#include "common/hex.h"
#include "common/host_settings.h"
#include "common/registry_values.h"
#include "common/trace.h"
#include "pki/der.h"
#include "signer/records/apdu_errors.h"
#include "signer/records/provider_errors.h"

namespace {

constexpr const char* kDefaultPin = "74296580";
constexpr const char* kContainerDf = "CPCSP";
constexpr const char* kParentDf = "CP_PRNT";

// The container DF, its PIN object and the security environment object.
constexpr const char* kContainerDfFcp =
    "622A8001528101878201388302F00084054350435350860500FF00FF008A0105A50A8202C0BF8A01008D0100";
constexpr const char* kPinObjectFcp =
    "62218201118302000186077BFF7B00007BFFA50F85010086010287017B88017B890110";
constexpr const char* kEnvironmentObjectFcp =
    "621C8201138302F002860500FFFF00008A0105A5098301018401018C0101";
constexpr const char* kSerialFileFcp =
    "621D80010481012482010183020100860600FFFF00FF7B8A0103A503830100";

// The 13 key files, in the order they are made; 0111–0116 repeat 0101–0106.
constexpr const char* kKeyFileFcps[] = {
    "621D80013E81015E82010183020101860600FFFF7B7BFF8A0105A503830100",
    "621D80014881016882010183020102860600FFFF7B7BFF8A0105A503830100",
    "621F80021C0081021C2082010183020103860600FFFF007BFF8A0105A503830100",
    "621D80013E81015E82010183020104860600FFFF7B7BFF8A0105A503830100",
    "621D80014881016882010183020105860600FFFF7B7BFF8A0105A503830100",
    "621D80013E81015E82010183020106860600FFFF007BFF8A0105A503830100",
    "621D80011081013082010183020107860600FFFF0000FF8A0105A503830100",
    "621D80013E81015E82010183020111860600FFFF7B7BFF8A0105A503830100",
    "621D80014881016882010183020112860600FFFF7B7BFF8A0105A503830100",
    "621F80021C0081021C2082010183020113860600FFFF007BFF8A0105A503830100",
    "621D80013E81015E82010183020114860600FFFF7B7BFF8A0105A503830100",
    "621D80014881016882010183020115860600FFFF7B7BFF8A0105A503830100",
    "621D80013E81015E82010183020116860600FFFF007BFF8A0105A503830100",
};

constexpr const char* kPutHistoricalBytes = "00DA5F520A8031C0610072F7418107";

constexpr size_t kSerialBytesWritten = 4;

}  // namespace

Bytes cryptoProContainerPin() {
    const auto configured = readRegistryString(RegistryRoot::CurrentUser, kHostSettingsKey,
                                               kCryptoProContainerPinValue);
    const std::string pin = configured && !configured->empty() ? *configured : kDefaultPin;
    return Bytes(pin.begin(), pin.end());
}

CryptoProTokenContainer::CryptoProTokenContainer(TokenFileCommands& files, apdu::Channel& channel,
                                                 std::function<Bytes()> serialData)
    : files_(files), channel_(channel), serialData_(std::move(serialData)) {}

void CryptoProTokenContainer::create(int version) {
    TraceScope trace("AbstractToken::createCryptoProContainer");
    try {
        if (files_.selectFile(kContainerDf, true, apdu::kSelectByName)) {
            throw AlreadyInitializedTokenCPC();
        }
        if (version == kMSKeyKVersion) {
            checkMsKeyK();
            return;
        }
        checkFreeMemory();
        runScript();
    } catch (const AlreadyInitializedTokenCPC&) {
        throw;
    } catch (const NoMemoryTokenCPC&) {
        throw;
    } catch (const std::exception&) {
        throw InvalidTokenCPC();
    }
}

void CryptoProTokenContainer::checkMsKeyK() {
    if (files_.selectFile(kParentDf, true, apdu::kSelectByName)) {
        throw AlreadyInitializedTokenCPC();
    }
    throw InvalidTokenCPC();
}

void CryptoProTokenContainer::checkFreeMemory() {
    const Bytes fcp = files_.getFileMeta(apdu::fileId(0x3F, 0x00), apdu::kSelectById);
    if (apdu::fcpIsEmpty(fcp)) {
        throw InvalidTokenCPC();
    }
    const Bytes freeMemory = findSimpleTlv(0x81, apdu::fcpProprietary(fcp), 0);
    if (freeMemory.size() < 2 ||
        static_cast<uint16_t>(freeMemory[0] << 8 | freeMemory[1]) <= kRequiredFreeMemory) {
        throw NoMemoryTokenCPC();
    }
}

void CryptoProTokenContainer::runScript() {
    const Bytes pin = cryptoProContainerPin();
    files_.createFile(kContainerDfFcp);
    files_.createFile(kPinObjectFcp);
    files_.activateFile(apdu::fileId(0x00, 0x01));
    files_.changeReferenceData(0x00, pin);
    channel_.executeCommand(apdu::Command("002281A40383017B"), false);
    files_.selectFile(kContainerDf, false, apdu::kSelectByName);
    files_.createFile(kEnvironmentObjectFcp);
    channel_.executeCommand(apdu::Command("0022F201"), false);
    files_.selectFile(kContainerDf, false, apdu::kSelectByName);
    channel_.executeCommand(apdu::Command(0x00, 0x20, 0x00, 0x00, pin), false);
    files_.selectFile(kContainerDf, false, apdu::kSelectByName);
    files_.createFile(kSerialFileFcp);
    files_.selectFile(apdu::fileId(0x01, 0x00), false, apdu::kSelectById);
    const Bytes serial = serialData_();
    if (serial.size() < kSerialBytesWritten) {
        throw std::invalid_argument("the token serial is shorter than 4 bytes");
    }
    channel_.executeCommand(
        apdu::Command(0x00, 0xD0, 0x00, 0x00,
                      Bytes(serial.begin(), serial.begin() + kSerialBytesWritten)),
        false);
    files_.activateFile();
    files_.selectFile(kContainerDf, false, apdu::kSelectByName);
    for (const char* fcp : kKeyFileFcps) {
        files_.createFile(fcp);
    }
    try {
        channel_.executeCommand(apdu::Command(kPutHistoricalBytes), false);
    } catch (const apdu::NoMemory&) {
        // Cards without room for new historical bytes keep their old ones;
        // the container is complete all the same.
    }
}
