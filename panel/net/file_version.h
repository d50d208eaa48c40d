#pragma once

#include <string>

// The version a program carries (its version marker, common/product_version.h)
// as "minor.patch.build"; "-" for 0.0.0.0; empty when the file cannot be read
// or carries none.
std::string fileVersion(const std::string& path);
