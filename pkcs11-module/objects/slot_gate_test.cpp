#include "pkcs11-module/objects/slot_gate.h"

#include <gtest/gtest.h>

#include <new>

#include "pkcs11-module/core/status_table.h"

namespace kamvo {
namespace {

// A refresh that throws (out of memory) opens the gate again: calls enter,
// and the next refresh runs rather than waiting for the one that threw.
TEST(SlotGate, ARebuildThatThrowsOpensTheGateAgain) {
    SlotGate gate;
    EXPECT_THROW(gate.refresh([]() -> Status { throw std::bad_alloc(); }), std::bad_alloc);
    gate.enter();
    gate.leave();
    int rebuilds = 0;
    EXPECT_EQ(gate.refresh([&] {
        ++rebuilds;
        return kStatusOk;
    }),
              kStatusOk);
    EXPECT_EQ(rebuilds, 1);
}

// A refresh asked after another has ended reads the readers afresh: a
// finished refresh is no answer to a later question.
TEST(SlotGate, EachRefreshAskedAloneRebuilds) {
    SlotGate gate;
    int rebuilds = 0;
    const auto rebuild = [&] {
        ++rebuilds;
        return rebuilds == 1 ? kCkr<CKR_HOST_MEMORY> : kStatusOk;
    };
    EXPECT_EQ(gate.refresh(rebuild), kCkr<CKR_HOST_MEMORY>);
    EXPECT_EQ(gate.refresh(rebuild), kStatusOk);
    EXPECT_EQ(rebuilds, 2);
}

}  // namespace
}  // namespace kamvo
