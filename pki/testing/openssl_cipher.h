#pragma once

// A whole message through one of OpenSSL's own ciphers (by its EVP name,
// "AES-128-CBC", "DES-EDE3-CFB" …), unpadded, for the tests that hold our
// modes against it.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/bytes.h"

namespace testopenssl {

inline Bytes cipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv,
                    const Bytes& data) {
    EVP_CIPHER* algorithm = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int written = 0;
    int tail = 0;
    const bool ok = algorithm != nullptr &&
                    EVP_CipherInit_ex(ctx, algorithm, nullptr, key.data(),
                                      iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &written, data.data(),
                                     static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + written, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(algorithm);
    EXPECT_TRUE(ok) << name;
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

}  // namespace testopenssl
