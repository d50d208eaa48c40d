#pragma once

// Small lookup tables of three key-store layers: the MESSAGE-PRO container,
// the key meta-information block kept on tokens, and the built-in GOST file
// cryptography. They are filled before any entry point runs and never change.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/algorithm_entries.h"
#include "common/bytes.h"
#include "common/shared_constants.h"

// ---- MESSAGE-PRO container ------------------------------------------------

// The name under which the MESSAGE-PRO library is loaded.
inline constexpr std::string_view mesproLibraryName = "mespro";

// Prefixes that mark a MESSAGE-PRO PSE path as one on a token, tried in this
// order; a new container is made on the first.
inline constexpr std::array<std::string_view, 4> messageProTokenLibraries{"rutoken", "etoken",
                                                                          "iKey", "pkcs11"};

// The signature algorithm and GOST R 34.10 parameter set that a MESSAGE-PRO
// parameter-set name stands for.
struct MessageProParamSet {
    AlgorithmEntry signAlgorithm;
    std::string_view paramsOid;

    friend constexpr bool operator==(const MessageProParamSet&,
                                     const MessageProParamSet&) = default;
};

// MESSAGE-PRO parameter-set name → algorithm and parameter set. Names and
// (algorithm, OID) pairs are both unique, so the map is read in either
// direction. Note that the 2012-256 names map onto the CryptoPro OIDs.
extern const std::unordered_map<std::string, MessageProParamSet> messageProParamSets;

// Empty alias and empty PIN handed to the MESSAGE-PRO library.
inline const std::string emptyText;
inline const std::u16string emptyWideText;

// ---- Key meta-information block -------------------------------------------

// A block is accepted only when it is at least 64 bytes long and begins with
// these four bytes ("umvf").
extern const Bytes keyMetaMagic;

// Byte 38 of the block indexes this list.
inline constexpr std::array<std::string_view, 4> keyMetaCryptoTypes{
    cryptotype::kCcom33, cryptotype::kCcom34, cryptotype::kCcom341, cryptotype::kCcom35};

// ---- Built-in GOST file cryptography ---------------------------------------

// Parameter code (the index of the curve in the built-in GOST primitives) →
// GOST R 34.10 parameter-set OID.
extern const std::map<uint8_t, std::string> fileKeyParamSetOids;
