#pragma once

// GOST R 34.10 and GOST R 34.11 parameter sets: which set each GOST entry may
// be used with, their standard names and key sizes, and the parameter codes
// the key stores keep for them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pki/algorithm.h"

// The GOST R 34.11 parameter OID written beside a GOST key of this entry:
// the CryptoPro hash set for the 2001 entries, else the OID of the digest the
// entry pairs with (UnsupportedAlgorithm when it pairs with none).
std::string digestParamsOid(const Algorithm& algorithm);

// The GOST R 34.11-94 parameter set: the test set on request, else CryptoPro.
std::string gost3411ParamsOid(bool testParamSet);

bool isGost2001Algorithm(const Algorithm& algorithm);
bool isGost2001Family(const Algorithm& algorithm);
bool isGost2012_256Algorithm(const Algorithm& algorithm);
bool isGost2012_256Family(const Algorithm& algorithm);
bool isGost2012_512Algorithm(const Algorithm& algorithm);
bool isGost2012_512Family(const Algorithm& algorithm);

// The standard name of a parameter set within the entry's family, or the OID
// text itself when the family has no such set or the entry has no family.
std::string gost3410ParamsNameByOid(const Algorithm& algorithm, std::string_view paramsOid);

// 256 or 512; Gost3410ECParamsUnsupported (Gost3410ECParamsEmpty for an empty
// text) for a set that is not known.
unsigned gost3410KeySize(std::string_view paramsOid);

// Throws Gost3410ECParamsIncompatible when a GOST entry may not be used with
// the parameter set; entries that are not GOST always pass.
void checkGost3410ParamsCompatible(const Algorithm& algorithm, std::string_view paramsOid);

// The store's one-byte code of a parameter set, searched in ascending code
// order. The exchange sets share the curves of CryptoPro-A and -C, so they
// are retried under those; Gost3410ECParamsUnsupported when still not found.
uint8_t findGost3410ParamsCode(std::string_view paramsOid,
                               const std::map<uint8_t, std::string>& codes);
