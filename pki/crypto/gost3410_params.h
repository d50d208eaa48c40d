#pragma once

#include <optional>
#include <string_view>

#include <cstddef>
#include <cstdint>

namespace icrypto {

// A curve-parameter record: p, a, b, q and the base point (x, y), each as
// Words 32-bit words, most significant first.
template <std::size_t Words>
struct BasicGost3410ParamsRecord {
    uint32_t p[Words] = {};
    uint32_t a[Words] = {};
    uint32_t b[Words] = {};
    uint32_t q[Words] = {};
    uint32_t x[Words] = {};
    uint32_t y[Words] = {};
    uint32_t ready = 0;
};

using Gost3410ECParamsRecord = BasicGost3410ParamsRecord<8>;
// The 512-bit curves: sixteen words each.
using Gost3410EC512ParamsRecord = BasicGost3410ParamsRecord<16>;

inline constexpr unsigned kBuiltInCurveCount = 6;

// Frees a record; 2 (kWrongTag) for a null one.
int ecParamsFree(Gost3410ECParamsRecord* record);

// Owns a copy of one built-in record, chosen by index (only its low 8 bits
// count): 0 test set, 1 CryptoPro-A, 2 CryptoPro-B, 3 CryptoPro-C, 4 P-256,
// 5 tc26-256-A.
class Gost3410ECParams;

inline constexpr unsigned kBuiltIn512CurveCount = 4;

class Gost3410ECParams {
public:
    explicit Gost3410ECParams(unsigned index);
    ~Gost3410ECParams();

    Gost3410ECParams(const Gost3410ECParams&) = delete;
    Gost3410ECParams& operator=(const Gost3410ECParams&) = delete;

    const Gost3410ECParamsRecord* record() const { return record_; }

private:
    Gost3410ECParamsRecord* record_;
};

// The built-in 256-bit record of a parameter-set OID (the CryptoPro
// signature and exchange sets and the tc26 256-bit sets); nothing for any
// other.
std::optional<unsigned> gost3410CurveIndexByOid(std::string_view paramSetOid);

// A built-in 512-bit record by index: 0 the test set of GOST R 34.10-2012,
// 1 tc26-512-A, 2 tc26-512-B, 3 tc26-512-C.
class Gost3410EC512Params {
public:
    explicit Gost3410EC512Params(unsigned index);

    const Gost3410EC512ParamsRecord* record() const { return &record_; }

private:
    Gost3410EC512ParamsRecord record_{};
};

// The built-in 512-bit record of a parameter-set OID (the test set and the
// tc26 512-bit sets); nothing for any other.
std::optional<unsigned> gost3410Curve512IndexByOid(std::string_view paramSetOid);

}  // namespace icrypto
