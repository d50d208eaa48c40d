/*
 * Registers the CSP and PKCS#11 families once per process, whatever thread calls first, then
 * completes the engine registration.
 */
#include "signer/provider/device_families.h"

#include <mutex>

#include "signer/csp/csp_family.h"
#include "signer/keystore/engine_registry.h"
#include "signer/pkcs11/pkcs11_family.h"

void registerDeviceFamilies() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        registerCspFamily();
        registerPkcs11Family();
        completeEngineRegistration();
    });
}
