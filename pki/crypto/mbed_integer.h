#pragma once

#include <mbedtls/bignum.h>

#include <cstdint>
#include <span>

namespace icrypto {

// An mbed TLS integer whose limbs are wiped when it goes.
class MbedInteger {
public:
    MbedInteger() { mbedtls_mpi_init(&value_); }
    ~MbedInteger() { mbedtls_mpi_free(&value_); }
    MbedInteger(const MbedInteger&) = delete;
    MbedInteger& operator=(const MbedInteger&) = delete;

    mbedtls_mpi* get() { return &value_; }
    // Big-endian bytes; false when the library cannot hold them.
    bool read(std::span<const uint8_t> bytes) {
        return mbedtls_mpi_read_binary(&value_, bytes.data(), bytes.size()) == 0;
    }

private:
    mbedtls_mpi value_;
};

}  // namespace icrypto
