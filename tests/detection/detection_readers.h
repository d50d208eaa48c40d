#pragma once

// The vpcd readers of the detection tests, named like real ones. One list for
// the whole test program: the pcscd fixture takes its readers at first use.

#include <string>
#include <vector>

namespace detection {

// Reader names as PC/SC gives them begin with these.
enum Reader { kRutoken, kOmnikey, kFeitian, kLumvex, kVetrakson, kCapitals, kPlain };
inline const std::vector<std::string> kFriendlyNames = {
    "Aktiv Rutoken ECP",  "OMNIKEY CardMan 3121", "Feitian SCR301", "QUOLT Lumvex",
    "Vetrakson MS_KEY K", "Smart Card READER",    "Virtual PCD"};

}  // namespace detection
