// The one file compiled for each vendor library on its own: everything else
// is shared, and this names which maker's module the library is.

#include "standins/token-modules/module_flavour.h"

namespace vendor {

const char* const kBuiltFlavour = QUOLT_VENDOR_FLAVOUR;

}  // namespace vendor
