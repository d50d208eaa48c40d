#include "standins/token-modules/module_flavour.h"

#include <stdexcept>
#include <vector>

#include "common/shared_constants.h"

namespace vendor {

namespace {

// The exchange sets share the curves of their signature sets.
const std::map<std::string, uint8_t> kCryptoProSets = {
    {std::string(oid::kGost3410_2001CryptoProAParamSet), 1},
    {std::string(oid::kGost3410_2001CryptoProBParamSet), 2},
    {std::string(oid::kGost3410_2001CryptoProCParamSet), 3},
    {std::string(oid::kGost3410_2001CryptoProXchAParamSet), 1},
    {std::string(oid::kGost3410_2001CryptoProXchBParamSet), 3},
};

// The Rutoken module also makes GOST R 34.10-2012-512 keys: the TC26 sets,
// coded with 0x10 added to the engine's letter number.
const std::map<std::string, uint8_t> kRutokenSets = [] {
    auto sets = kCryptoProSets;
    sets.insert({{std::string(oid::kGost3410_12_512ParamSetA), 0x11},
                 {std::string(oid::kGost3410_12_512ParamSetB), 0x12},
                 {std::string(oid::kGost3410_12_512ParamSetC), 0x13}});
    return sets;
}();

const std::vector<ModuleFlavour>& table() {
    static const std::vector<ModuleFlavour> flavours = {
        {"jacarta",
         "Aladdin R.D.",
         "JaCarta PKCS#11 (test stand-in)",
         "JaCarta GOST",
         {0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02},
         "JaCarta GOST",
         "JaCarta GOST 2.0",
         4,
         32,
         kCryptoProSets,
         8,
         false},
        // The Rutoken ECP module over the same object applet: a serial of
        // 8 hexadecimal digits and the extended token information.
        {"rutoken",
         "Aktiv Co.",
         "Rutoken ECP PKCS#11 (test stand-in)",
         "Rutoken ECP",
         {0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02},
         "Rutoken ECP",
         "Rutoken ECP 2.0",
         6,
         32,
         kRutokenSets,
         4,
         true},
        // The Zembra device's module: the object applet keeps the data and
        // certificate objects; the token serial is the device number.
        {"zembra",
         "QUOLT",
         "Zembra PKCS#11 (test stand-in)",
         "Zembra QUOLT",
         {0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02},
         "Zembra QUOLT",
         "Zembra QUOLT",
         6,
         32,
         kCryptoProSets,
         4,
         false,
         true},
    };
    return flavours;
}

}  // namespace

const ModuleFlavour& flavourNamed(const std::string& name) {
    for (const ModuleFlavour& flavour : table()) {
        if (flavour.name == name) {
            return flavour;
        }
    }
    throw std::invalid_argument("no module flavour " + name);
}

}  // namespace vendor
