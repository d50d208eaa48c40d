#pragma once

// What nearly every test program parses: GoogleTest, nlohmann/json and the
// standard library. CMake compiles this once and puts it in front of every
// test file (tests/CMakeLists.txt), so each file parses only its own part.
//
// Only headers that no test configures with a macro of its own belong here:
// OpenSSL (OPENSSL_SUPPRESS_DEPRECATED) and GLib (G_SETTINGS_ENABLE_BACKEND)
// stay out. Project headers stay out too, so that a change to one rebuilds
// only the tests that use it.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
