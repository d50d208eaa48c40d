#pragma once

#include <cstdint>
#include <string_view>

// The GOST R 34.10-94 groups of the public-key service's sets 9..17, as
// published: p, q and the generator a in big-endian hex.
namespace kamvo {

struct Gost94GroupHex {
    std::string_view p, q, a;
};

constexpr uint32_t kFirstGost94Set = 9;
constexpr uint32_t kGost94SetCount = 9;

// Null for a set outside 9..17.
const Gost94GroupHex* gost94GroupHexForSet(uint32_t set);

}  // namespace kamvo
