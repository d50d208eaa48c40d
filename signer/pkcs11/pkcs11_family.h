#pragma once

// What the PKCS#11 layer lends to the layers below it, which may not call up
// to it: the Kamvo module's and the vendor modules' digest engines, the Kamvo
// verification engine, and the PKCS#11 view of an APDU Rutoken. Registered
// once at the library's start-up (registerDeviceFamilies).

void registerPkcs11Family();
