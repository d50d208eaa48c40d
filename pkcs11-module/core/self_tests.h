#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11-module/core/status.h"

// The crypto core's known-answer tests, one per algorithm family, run
// before the module accepts work. Each answers kStatusOk when its algorithm
// reproduces the stored answer: tests 1..9 kCoreSelfTestMismatch
// otherwise, tests 10..12 the status of their signature verification.
namespace kamvo {

Status selfTestGost28147();
Status selfTestKuznyechik();
Status selfTestAes();
Status selfTestDes3();
Status selfTestGost3411_94();
Status selfTestGost3411_2012();
Status selfTestSha1();
Status selfTestSha2();
Status selfTestSha3();
Status selfTestEcdsa();
Status selfTestGost3410_256();
Status selfTestGost3410_512();

using SelfTest = Status (*)();

// The twelve in the order initialisation runs them.
inline constexpr size_t kSelfTestCount = 12;
extern const SelfTest kSelfTests[kSelfTestCount];

struct SelfTestOutcome {
    Status status;      // kStatusOk when every test passed, else the failing test's answer
    size_t failedTest;  // 1-based number of the failing test; 0 when none failed
};

// Runs the tests in order and stops at the first that fails.
SelfTestOutcome runSelfTests();

}  // namespace kamvo
