#pragma once

// MESSAGE-PRO PSE paths and token identity: the path of the n-th PSE on a
// token, the serial that names a token, and the library's key-algorithm
// names.

#include <cstdint>
#include <string>

#include "pki/algorithm.h"

namespace mespro {

// word + separator + index as four upper-case hexadecimal digits; the
// separator is "\" for a word beginning with "pkcs11", else ":\".
std::string makePsePath(const std::string& word, uint16_t index);

// The text naming the token of a PSE path: a Rutoken's serial as ten decimal
// digits, another token's information text, "iKey", or a pkcs11 path itself.
// KeyStoreNotSelected for an iKey or pkcs11 token that is not inserted; the
// library's error for a token it cannot describe.
std::string tokenSerial(const std::string& path);

// The pkcs11 library part of a PSE path ("pkcs11:\" and the library name).
std::string tokenPathPrefix(const std::string& path);

// The library's name of the key algorithm; Gost3410ECParamsUnsupported when
// no row has the pair.
std::string algorithmName(const Algorithm& signatureAlgorithm, const std::string& paramsOid);

// True when the path begins with one of the token libraries' words.
bool isTokenPath(const std::string& path);

// True for the root of the token library's folder, with or without the
// closing backslash.
bool isRootTokenPath(const std::string& path);

}  // namespace mespro
