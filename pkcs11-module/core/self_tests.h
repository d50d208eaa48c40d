#pragma once

#include <cstddef>
#include <cstdint>

// The crypto core's known-answer tests, one per algorithm family, run
// before the module accepts work. Each answers 0 when its algorithm
// reproduces the stored answer: tests 1..9 a non-zero failure value
// otherwise, tests 10..12 the status of their signature verification.
namespace kamvo {

uint32_t selfTestGost28147();
uint32_t selfTestKuznyechik();
uint32_t selfTestAes();
uint32_t selfTestDes3();
uint32_t selfTestGost3411_94();
uint32_t selfTestGost3411_2012();
uint32_t selfTestSha1();
uint32_t selfTestSha2();
uint32_t selfTestSha3();
uint32_t selfTestEcdsa();
uint32_t selfTestGost3410_256();
uint32_t selfTestGost3410_512();

using SelfTest = uint32_t (*)();

// The twelve in the order initialisation runs them.
inline constexpr size_t kSelfTestCount = 12;
extern const SelfTest kSelfTests[kSelfTestCount];

struct SelfTestOutcome {
    uint32_t status;    // 0 when every test passed, else the failing test's answer
    size_t failedTest;  // 1-based number of the failing test; 0 when none failed
};

// Runs the tests in order and stops at the first that fails.
SelfTestOutcome runSelfTests();

}  // namespace kamvo
