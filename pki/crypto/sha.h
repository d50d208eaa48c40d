#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/shared_constants.h"

// SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 in software, chosen by the
// digest algorithm's OID text.
namespace icrypto {

// The shared constants' texts, which are string literals and so end in NUL.
inline constexpr const char* kSha1Oid = oid::kSha1.data();
inline constexpr const char* kSha256Oid = oid::kSha256.data();
inline constexpr const char* kSha224Oid = oid::kSha224.data();
inline constexpr const char* kSha512Oid = oid::kSha512.data();
inline constexpr const char* kSha384Oid = oid::kSha384.data();

class UnsupportedShaAlgorithm : public std::exception {
public:
    const char* what() const noexcept override { return "Unsupported SHA algorithm"; }
};

class ShaEngine {
public:
    virtual ~ShaEngine() = default;
    // Starts a message.
    virtual void init() = 0;
    virtual void update(const uint8_t* data, size_t size) = 0;
    void update(const Bytes& data) { update(data.data(), data.size()); }
    // Pads and returns the digest.
    virtual Bytes final() = 0;
    // The same written to out (as many bytes as the digest has), as final
    // leaves the engine; the engines of SHA-384 and SHA-512 allocate
    // nothing for it.
    virtual void finalInto(uint8_t* out);
    // update(data, size) and then finalInto(out). SHA-384 and SHA-512 hash
    // a message given whole here (nothing buffered before it) and its
    // padding in one run of the block function.
    virtual void finishInto(const uint8_t* data, size_t size, uint8_t* out);

    // init, update and final in a row.
    Bytes digest(const Bytes& data);
};

class Sha1 : public ShaEngine {
public:
    using ShaEngine::update;
    void init() override;
    void update(const uint8_t* data, size_t size) override;
    // Also starts the next message.
    Bytes final() override;

private:
    uint32_t state_[5] = {};
    uint64_t bitCount_ = 0;
    uint8_t buffer_[64] = {};
    size_t buffered_ = 0;
};

class Sha256 : public ShaEngine {
public:
    using ShaEngine::update;
    void init() override;
    void update(const uint8_t* data, size_t size) override;
    // The engine stays finished until init.
    Bytes final() override;

protected:
    uint32_t state_[8] = {};

private:
    uint64_t bitCount_ = 0;
    uint8_t buffer_[64] = {};
    size_t buffered_ = 0;
};

class Sha224 : public Sha256 {
public:
    void init() override;
    Bytes final() override;
};

class Sha512 : public ShaEngine {
public:
    using ShaEngine::update;
    void init() override;
    void update(const uint8_t* data, size_t size) override;
    // The engine stays finished until init.
    Bytes final() override;
    void finalInto(uint8_t* out) override;
    void finishInto(const uint8_t* data, size_t size, uint8_t* out) override;

protected:
    // Pads and writes all eight words of the state to out.
    void finishWords(uint8_t out[64]);
    // The same after data, the end of the message.
    void finishWords(const uint8_t* data, size_t size, uint8_t out[64]);

    uint64_t state_[8] = {};

private:
    uint64_t bitCount_ = 0;
    uint8_t buffer_[128] = {};
    size_t buffered_ = 0;
};

class Sha384 : public Sha512 {
public:
    void init() override;
    Bytes final() override;
    void finalInto(uint8_t* out) override;
    void finishInto(const uint8_t* data, size_t size, uint8_t* out) override;
};

// The engine for an OID text, uninitialised; throws UnsupportedShaAlgorithm
// for any other text.
std::shared_ptr<ShaEngine> makeShaEngine(const std::string& oid);

// One-shot SHA-1.
Bytes sha1Digest(const Bytes& data);

// HMAC-SHA-256 (RFC 2104) of message under key; a key longer than a block
// is not hashed first, so callers keep to 64 bytes or fewer.
Bytes hmacSha256(const Bytes& key, const Bytes& message);

}  // namespace icrypto
