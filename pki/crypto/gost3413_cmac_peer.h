#pragma once

// OpenSSL's CMAC (EVP_MAC "CMAC") over the Kuznyechik and Magma CBC ciphers
// of the GOST provider: the MAC of GOST R 34.13-2015 from an independent
// implementation, for the tests. The provider is loaded into a library
// context of its own, apart from the GOST engine that other tests load into
// the default one.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <stdexcept>
#include <string>

#include "common/bytes.h"

namespace gostpeer {

// Null when the GOST provider cannot be loaded.
inline OSSL_LIB_CTX* cmacLibrary() {
    static OSSL_LIB_CTX* const library = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made != nullptr && (OSSL_PROVIDER_load(made, "gostprov") == nullptr ||
                                OSSL_PROVIDER_load(made, "default") == nullptr)) {
            OSSL_LIB_CTX_free(made);
            made = nullptr;
        }
        return made;
    }();
    return library;
}

// The whole last block; cipher is "kuznyechik-cbc" or "magma-cbc".
inline Bytes cmac(const char* cipher, const Bytes& key, const Bytes& data) {
    EVP_MAC* mac = EVP_MAC_fetch(cmacLibrary(), "CMAC", nullptr);
    EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
        OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t length = 0;
    const bool ok = context != nullptr &&
                    EVP_MAC_init(context, key.data(), key.size(), parameters) == 1 &&
                    EVP_MAC_update(context, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(context, out.data(), &length, out.size()) == 1;
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL CMAC over ") + cipher);
    }
    out.resize(length);
    return out;
}

}  // namespace gostpeer
