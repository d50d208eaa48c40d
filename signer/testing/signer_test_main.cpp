// The main of the signing library's test programs: the device families
// register their makers as the library's start-up does, so that the layers
// below them find them in the tests as well.

#include <gtest/gtest.h>

#include "signer/provider/device_families.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    registerDeviceFamilies();
    return RUN_ALL_TESTS();
}
