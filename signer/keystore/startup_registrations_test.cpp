/*
 * Checks the append-only list that readers use without a lock: entries keep their order, the last
 * one added is the one given as latest, and a full list refuses more. The second test runs a
 * reader beside the writer, so an entry published before it was wholly written would show as a
 * wrong string.
 */
#include "signer/keystore/startup_registrations.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace startup_registrations_test {

namespace {

TEST(StartupRegistrations, KeepsTheOrderAndNamesTheLatest) {
    StartupRegistrations<std::string, 2> registrations;
    EXPECT_TRUE(registrations.entries().empty());
    EXPECT_EQ(registrations.latest(), nullptr);

    registrations.add("first");
    registrations.add("second");
    const std::vector<std::string> seen(registrations.entries().begin(),
                                        registrations.entries().end());
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
    ASSERT_NE(registrations.latest(), nullptr);
    EXPECT_EQ(*registrations.latest(), "second");

    // The capacity is tested before anything is stored, so the refused entry leaves the count at
    // 2.
    EXPECT_THROW(registrations.add("third"), std::logic_error);
    EXPECT_EQ(registrations.entries().size(), 2U);
}

// Readers see only whole entries while a writer publishes (run under TSan to
// see the ordering checked).
TEST(StartupRegistrations, ReadersSeeWholeEntriesWhileOneIsAdded) {
    constexpr size_t kCount = 64;
    StartupRegistrations<std::string, kCount> registrations;
    std::thread reader([&registrations] {
        while (registrations.entries().size() < kCount) {
            // Each pass takes a fresh span whose length comes from one load of the count, so a
            // slot still being filled lies beyond its end.
            for (const std::string& entry : registrations.entries()) {
                ASSERT_EQ(entry, std::string(40, 'x'));
            }
        }
    });
    for (size_t i = 0; i < kCount; ++i) {
        registrations.add(std::string(40, 'x'));
    }
    reader.join();
}

}  // namespace

}  // namespace startup_registrations_test
