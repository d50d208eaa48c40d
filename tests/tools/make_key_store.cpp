// make-key-store: writes a key-store file with one "std" GOST R 34.10-2001
// key made elsewhere (for the test fixtures):
//
//   make-key-store FILE ALIAS PASSWORD PRIVATE-KEY-HEX PARAMS-OID [EXTERNAL-ID]
//
// The private key is the 32-byte big-endian number as `openssl pkey -text`
// prints it; the password is UTF-8.

#include <cstdio>
#include <exception>
#include <string>

#include "common/code_pages.h"
#include "common/hex.h"
#include "signer/provider/device_families.h"
#include "signer/testing/key_store_test_support.h"

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: make-key-store FILE ALIAS PASSWORD PRIVATE-KEY-HEX PARAMS-OID "
                     "[EXTERNAL-ID]\n");
        return 2;
    }
    registerDeviceFamilies();
    try {
        keystoretest::StdKey key;
        key.alias = argv[2];
        key.password = utils::utf8ToUtf16(argv[3]);
        key.rawKey = utils::fromHex(argv[4]);
        key.paramsOid = argv[5];
        key.externalKeyId = argc == 7 ? std::stoull(argv[6]) : 0;
        if (key.rawKey.size() != 32) {
            std::fprintf(stderr, "make-key-store: the private key must be 32 bytes\n");
            return 2;
        }
        keystoretest::writeStdKeyStore(argv[1], {key});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-key-store: %s\n", error.what());
        return 1;
    }
    return 0;
}
