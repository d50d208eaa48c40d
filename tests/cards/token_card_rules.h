#pragma once

// What the simulated token cards share: the directory walk the tokens list
// their files with, reference passwords with try counters, and TLV and byte
// order helpers.

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "common/bytes.h"
#include "tests/cards/simulated_card.h"

namespace cards {

// Status words of the token cards.
enum TokenStatus : uint16_t {
    kOk = 0x9000,
    kSecurityNotSatisfied = 0x6982,
    kConditionsNotSatisfied = 0x6985,
    kCanceled = 0x69F0,
    kWrongData = 0x6A80,
    kFileNotFound = 0x6A82,
    kWrongP1P2 = 0x6A86,
    kDataNotFound = 0x6A88,
};

// SELECT 00 A4 00 04 / 00 A4 00 06 without data: the first / next file of
// the current DF, with its FCP.
void answerDirectoryWalk(SimulatedCard& card);

// The value of a simple TLV in data from offset on; nothing when absent or
// cut short.
std::optional<Bytes> simpleTlv(const Bytes& data, uint8_t tag, size_t from = 0);

Bytes reversedBytes(Bytes bytes);
Bytes swappedHalves(const Bytes& bytes);

// Password references: three wrong tries (63C2, 63C1), then blocked (6983)
// until the reference is set again. A right value marks it verified.
class PasswordTries {
public:
    static constexpr int kMaxTries = 3;

    uint16_t check(uint8_t reference, const Bytes& expected, const Bytes& given);
    // A new value: tries back to the maximum, no longer verified.
    void reset(uint8_t reference);
    bool verified(uint8_t reference) const { return verified_.count(reference) != 0; }
    void forget(uint8_t reference) { verified_.erase(reference); }
    int left(uint8_t reference) const;

private:
    std::map<uint8_t, int> left_;
    std::set<uint8_t> verified_;
};

}  // namespace cards
