#pragma once

#include <cstdint>
#include <vector>

// Binary data: keys, digests, certificates, file contents.
using Bytes = std::vector<uint8_t>;
