#pragma once

// What tells one vendor's token module from another when the card behind it
// speaks the same object applet: the names the module reports, the applet it
// selects, the model texts and the parameter sets it knows. A new flavour is
// one more entry of the table in module_flavour.cpp; the build picks it by
// name.

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/bytes.h"

namespace vendor {

struct ModuleFlavour {
    std::string name;
    std::string manufacturer;
    std::string libraryDescription;
    std::string tokenLabel;
    Bytes appletId;
    // The model of a token that does not answer the chip-data command, and
    // of one that does.
    std::string model;
    std::string chipDataModel;
    CK_ULONG minPinLength;
    CK_ULONG maxPinLength;
    // Parameter-set OID (dotted) to the applet's code.
    std::map<std::string, uint8_t> paramSetCodes;
    // How many of the applet's serial bytes (the last ones) the token
    // information shows.
    size_t serialBytes;
    // Whether the vendor's extended token information is offered.
    bool extendedInfo;
    // The token serial is the device number of the last four serial bytes
    // (little-endian) as "NN-NN-NN-NN", not hexadecimal.
    bool deviceNumberSerial = false;
};

// std::invalid_argument for a name the table does not hold.
const ModuleFlavour& flavourNamed(const std::string& name);

// The name of the flavour a module library was built as.
extern const char* const kBuiltFlavour;

}  // namespace vendor
