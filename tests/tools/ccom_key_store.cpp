// ccom-key-store: makes a Crypto-COM GOST R 34.10-2001 key in a key-store
// file (created when missing), or with --folder in a Crypto-COM key folder,
// for tests of the releases that accept such keys:
//
//   ccom-key-store [--folder] FILE-OR-FOLDER ALIAS PASSWORD PARAMS-OID
//                  [SIGN-ALGORITHM-OID]
//
// The Crypto-COM library is found as the signing library finds it: beside
// this program first, so tests copy the program next to the release they
// stage. The generator's character requests are answered with the
// characters asked for. The password is UTF-8.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "common/algorithm_entries.h"
#include "common/code_pages.h"
#include "pki/algorithm.h"
#include "signer/csp/crypto_com_store.h"
#include "signer/keystore/file_key_store.h"
#include "signer/keystore/random_input_source.h"
#include "signer/provider/device_families.h"

namespace {

class TypedAsAsked : public RandomInputSource {
public:
    int32_t requestCharacter(int32_t request, int32_t, int32_t, int32_t) override {
        return request;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool folder = argc > 1 && std::strcmp(argv[1], "--folder") == 0;
    if (folder) {
        --argc;
        ++argv;
    }
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: ccom-key-store [--folder] FILE-OR-FOLDER ALIAS PASSWORD "
                     "PARAMS-OID [SIGN-ALGORITHM-OID]\n");
        return 2;
    }
    registerDeviceFamilies();
    try {
        std::unique_ptr<KeyStore> store;
        if (folder) {
            store = std::make_unique<CryptoComStore>(argv[1], true);
        } else {
            store = std::make_unique<FileKeyStore>(argv[1], true);
        }
        if (store->needInitRND()) {
            store->initRND(std::make_shared<TypedAsAsked>());
        }
        const Algorithm algorithm = argc == 6
                                        ? findSignAlgorithmByOid(argv[5])
                                        : Algorithm(algorithms::kGost3410_2001WithGost3411_94);
        store->createNewKey(argv[2], 0, algorithm, argv[4], "", utils::utf8ToUtf16(argv[3]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ccom-key-store: %s\n", error.what());
        return 1;
    }
    return 0;
}
