// The figures the host measures as it starts: positive and within sane
// bounds, and a slice cut by them hashes within its time.

#include "host/dispatcher/work_costs_calibration.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/bytes.h"
#include "pki/crypto/gost3411.h"

namespace work_costs_calibration_test {

namespace {

TEST(WorkCostsCalibration, MeasuresSaneFiguresAndASliceWithinItsTime) {
    WorkCosts bounds;
    bounds.sliceTime = 10 * WorkCosts::kMillisecond;
    const WorkCosts costs = WorkCostsCalibration::measure(bounds);
    EXPECT_EQ(costs.sliceTime, bounds.sliceTime);
    EXPECT_EQ(costs.chunkTime, bounds.chunkTime);
    for (const double speed : {costs.laneBytesPerSecond, costs.loopBytesPerSecond}) {
        EXPECT_GE(speed, WorkCostsCalibration::kSlowest);
        EXPECT_LE(speed, WorkCostsCalibration::kFastest);
    }
    // At the measured speed, a whole slice and a whole chunk take no more
    // than their times, and are whole pages.
    EXPECT_LE(costs.laneTimeOf(costs.sliceBytes()) - costs.requestTime, costs.sliceTime);
    EXPECT_LE(costs.loopTimeOf(costs.chunkBytes()), costs.chunkTime);
    EXPECT_EQ(costs.sliceBytes() % 4096, 0u);
    EXPECT_EQ(costs.chunkBytes() % 4096, 0u);

    // Hashing one slice: no assertion of speed, only a net far above any
    // load, which a figure from a clock that failed (a slice of hundreds of
    // mebibytes) does not pass.
    const Bytes slice(costs.sliceBytes(), 0x5a);
    const icrypto::Gost28147 cipher(icrypto::kGost3411CryptoProSboxSet);
    icrypto::Gost3411 hash(cipher, Bytes(icrypto::kGost3411DigestSize, 0));
    const auto start = std::chrono::steady_clock::now();
    hash.update(slice.data(), slice.size());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::nanoseconds(100 * costs.sliceTime));

    const std::string line = WorkCostsCalibration::describe(costs);
    EXPECT_NE(line.find("the lane hashes"), std::string::npos) << line;
    EXPECT_NE(line.find("the event loop reads"), std::string::npos) << line;
}

}  // namespace

}  // namespace work_costs_calibration_test
