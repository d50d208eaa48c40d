/*
 * Turns each attribute set into one SignedData while a single login and a single key environment
 * stay open. The key's password is presented and hashing is set up once, then the loop encodes,
 * sends and collects set by set. An exception in the loop discards the results gathered so far,
 * and the guards unwind in reverse order: environment first, login last. The font size setting
 * needs a login but no key.
 */
#include "signer/tokens/lumvex.h"

#include <algorithm>

#include "common/byte_halves.h"
#include "common/shared_constants.h"
#include "common/trace.h"
#include "signer/records/provider_errors.h"

namespace {

// Bytes per command of the streamed attributes.
constexpr size_t kChunk = 255;
constexpr int kLumvexVersion = 5;

}  // namespace

Lumvex::Lumvex(const std::string& readerName) : UMarv2Key(readerName) {
    setDeviceInfo({std::string(cryptotype::kLumvex1), "ST19", kLumvexVersion});
}

std::vector<SignedData> Lumvex::cmsSign(const Key& key,
                                        const std::vector<pkcs9::Attributes>& attributeSets,
                                        bool isUMarv) {
    TraceScope trace("Lumvex::cmsSign");
    TokenLoginGuard login(this);
    setKey(key, getKeyPassword(key->alias()));
    SecurityEnvironmentGuard environment(this, key->keyNumber(), false);
    setHashEnvironment(true);
    std::vector<SignedData> result;
    result.reserve(attributeSets.size());
    for (const auto& attributes : attributeSets) {
        const Bytes encoded = attributes.encode();
        auto at = encoded.begin();
        // The strict comparison keeps at least one byte for the closing command: 255 bytes go out
        // as that command alone, 256 as a chunk of 255 and a closing 1.
        while (encoded.end() - at > static_cast<std::ptrdiff_t>(kChunk)) {
            executeCommand(apdu::Command(0x00, 0x2A, 0x9E, 0xA0, Bytes(at, at + kChunk)), false);
            at += kChunk;
        }
        // The device shows the document now; the answer comes once the user
        // has decided.
        Bytes signature =
            executeCommand(apdu::Command(0x00, 0x2A, 0x9E, 0x80, Bytes(at, encoded.end())), false)
                .data();
        if (signature.empty()) {
            throw DeviceError(0);
        }
        // Each half is reversed in its own place, so 01020304 05060708 becomes 04030201 08070605.
        signature = utils::reverseHalves(std::move(signature));
        result.emplace_back(key->externalKeyId(), key->signAlgorithm(), key->certificate(),
                            signature, attributes, isUMarv, Algorithm());
    }
    return result;
}

std::vector<Bytes> Lumvex::sign(const Key&, const std::vector<Bytes>&, bool) {
    throw FunctionNotImplemented();
}

bool Lumvex::setLumvexSignFontSize(int size) {
    TraceScope trace("Lumvex::setLumvexSignFontSize");
    // Sits outside the try block, so a failed login throws instead of returning false.
    TokenLoginGuard login(this);
    try {
        executeCommand(apdu::Command(0xBF, 0xBF, 0x00, static_cast<uint8_t>(size)), false);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
