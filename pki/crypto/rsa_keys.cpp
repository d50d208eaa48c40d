#include "pki/crypto/rsa_keys.h"

#include <mbedtls/bignum.h>

#include <optional>
#include <stdexcept>

#include "common/random.h"
#include "pki/crypto/mbed_integer.h"
#include "pki/crypto/montgomery.h"

namespace icrypto {

namespace {

constexpr unsigned kMinimumBits = 1024;
constexpr unsigned kMaximumBits = 4096;

int fillFromSystem(void*, unsigned char* out, size_t length) {
    try {
        qs::fillRandom(out, length);
        return 0;
    } catch (const std::exception&) {
        return MBEDTLS_ERR_MPI_ALLOC_FAILED;
    }
}

void check(int result) {
    if (result != 0) {
        throw std::runtime_error("RSA integer operation failed");
    }
}

std::vector<uint8_t> bytesOf(MbedInteger& value, size_t size) {
    std::vector<uint8_t> bytes(size);
    check(mbedtls_mpi_write_binary(value.get(), bytes.data(), bytes.size()));
    return bytes;
}

}  // namespace

RsaKeyPair generateRsaKeyPair(unsigned bits, uint32_t publicExponent) {
    if (bits < kMinimumBits || bits > kMaximumBits || bits % 16 != 0 || publicExponent < 3 ||
        publicExponent % 2 == 0) {
        throw std::invalid_argument("unsupported RSA key size");
    }
    MbedInteger e, p, q, n, p1, q1, phi, d;
    check(mbedtls_mpi_lset(e.get(), static_cast<mbedtls_mpi_sint>(publicExponent)));
    // Primes whose product falls short of the size, or that share a factor
    // with e - 1, are drawn again.
    for (;;) {
        check(mbedtls_mpi_gen_prime(p.get(), bits / 2, MBEDTLS_MPI_GEN_PRIME_FLAG_LOW_ERR,
                                    fillFromSystem, nullptr));
        check(mbedtls_mpi_gen_prime(q.get(), bits / 2, MBEDTLS_MPI_GEN_PRIME_FLAG_LOW_ERR,
                                    fillFromSystem, nullptr));
        if (mbedtls_mpi_cmp_mpi(p.get(), q.get()) == 0) {
            continue;
        }
        check(mbedtls_mpi_mul_mpi(n.get(), p.get(), q.get()));
        if (mbedtls_mpi_bitlen(n.get()) != bits) {
            continue;
        }
        check(mbedtls_mpi_sub_int(p1.get(), p.get(), 1));
        check(mbedtls_mpi_sub_int(q1.get(), q.get(), 1));
        check(mbedtls_mpi_mul_mpi(phi.get(), p1.get(), q1.get()));
        if (mbedtls_mpi_inv_mod(d.get(), e.get(), phi.get()) == 0) {
            break;
        }
    }
    RsaKeyPair key;
    key.modulus = bytesOf(n, bits / 8);
    key.privateExponent = bytesOf(d, bits / 8);
    key.publicExponent = bytesOf(e, mbedtls_mpi_size(e.get()));
    return key;
}

std::optional<std::vector<uint8_t>> pkcs1v15Sign(std::span<const uint8_t> modulus,
                                                 std::span<const uint8_t> privateExponent,
                                                 Pkcs1Digest kind,
                                                 std::span<const uint8_t> digest) {
    std::optional<MontgomeryModulus> modulusForm;
    try {
        modulusForm.emplace(modulus);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    const size_t k = modulusForm->byteLength();
    const auto block = pkcs1v15Block(k, kind, digest);
    if (!block) {
        return std::nullopt;
    }
    // The block starts 00 01 and the modulus's first byte is not zero: the
    // block is below it. The whole exponent as given sets the work done.
    std::vector<uint8_t> signature(k);
    modulusForm->powerSecret(*block, privateExponent, signature);
    return signature;
}

}  // namespace icrypto
