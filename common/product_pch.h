#pragma once

// The standard library headers that most files of our libraries include.
// CMake compiles this once per build and puts it in front of every file of
// the libraries named in the top-level CMakeLists.txt (QUOLT_PRODUCT_PCH), so
// each file parses only its own headers. Files still include what they use:
// a build with QUOLT_PRODUCT_PCH=OFF checks that.
//
// Only headers that no file configures with a macro of its own belong here,
// and only headers most files need: a file that needs none of them still
// loads the whole header, so rarely used ones cost more than they save.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>
