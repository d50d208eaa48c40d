#pragma once

// Lays out on a token the directory tree that the CryptoPro CSP expects (DF
// "CPCSP" with its objects and 13 key files), so that the bank's document
// system can later create CryptoPro keys on it. Only UMarv2Key tokens with the
// ST19 chip (version 3) get the tree; MSKeyK tokens (version 201) are only
// checked for one that is already there.

#include <functional>
#include <string>

#include "common/bytes.h"
#include "signer/tokens/apdu_channel.h"
#include "signer/tokens/token_files.h"

// The registry value (under the host settings key) that replaces the
// container's initial PIN "74296580".
inline constexpr const char* kCryptoProContainerPinValue = "CryptoProContainerPin";

// The initial PIN of new containers as the bytes sent to the card: the
// setting when it is set and not empty, else "74296580". Read afresh on every
// call.
Bytes cryptoProContainerPin();

class CryptoProTokenContainer {
public:
    static constexpr int kUMarv2KeySt19Version = 3;
    static constexpr int kMSKeyKVersion = 201;
    // More than this must be free on the card.
    static constexpr uint16_t kRequiredFreeMemory = 0x4000;

    // serialData gives the token's serial as stored on the card; its first
    // four bytes go into EF 0100.
    CryptoProTokenContainer(TokenFileCommands& files, apdu::Channel& channel,
                            std::function<Bytes()> serialData);

    // Everything after connecting, for a token of the given version: the
    // checks, then the script. AlreadyInitializedTokenCPC and NoMemoryTokenCPC
    // pass as they are; any other failure becomes InvalidTokenCPC, except 6A84
    // to the closing PUT DATA, which counts as success. Nothing built before a
    // failure is removed.
    void create(int version);

private:
    void checkMsKeyK();
    void checkFreeMemory();
    void runScript();

    TokenFileCommands& files_;
    apdu::Channel& channel_;
    std::function<Bytes()> serialData_;
};
