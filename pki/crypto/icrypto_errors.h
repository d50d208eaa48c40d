#pragma once

#include <exception>

// Failures of the GOST library. The flat functions return the numeric codes
// below; the owner classes turn a failing code into one of the exception
// classes, whose text comes from the "IC-" catalogue in the language current
// when what() is called.
namespace icrypto {

inline constexpr int kOk = 0;
inline constexpr int kNoMemory = 1;
// A missing (null) record where one is needed; the records' types keep
// one kind from standing for another.
inline constexpr int kWrongTag = 2;
// Not initialised, or a generator that gave up.
inline constexpr int kNotReady = 3;
// A substitution-box set index above 7.
inline constexpr int kUnknownSboxSet = 4;
inline constexpr int kSignatureInvalid = 8;
// Counter-mode input and output overlap without being the same buffer.
inline constexpr int kBuffersOverlap = 17;
// Private key 0 or not below the group order q.
inline constexpr int kPrivateKeyOutOfRange = 61;
// Public-key X not below p.
inline constexpr int kPublicKeyXOutOfRange = 62;
// Public-key Y 0 or not below p.
inline constexpr int kPublicKeyYOutOfRange = 63;
inline constexpr int kPointNotOnCurve = 64;
// Random blocks failed the generator's self-test.
inline constexpr int kSelfTestFailed = 129;

class Gost3411Error : public std::exception {
public:
    const char* what() const noexcept override;
};

class Gost28147CTRError : public std::exception {
public:
    const char* what() const noexcept override;
};

class Gost28147MACError : public std::exception {
public:
    const char* what() const noexcept override;
};

class PrngError : public std::exception {
public:
    const char* what() const noexcept override;
};

class Gost3410ECParamsUnknown : public std::exception {
public:
    const char* what() const noexcept override;
};

class InvalidPassword : public std::exception {
public:
    const char* what() const noexcept override;
};

class Gost3410Error : public std::exception {
public:
    const char* what() const noexcept override;
};

class Gost3410VerifyError : public std::exception {
public:
    const char* what() const noexcept override;
};

}  // namespace icrypto
