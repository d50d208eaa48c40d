// Writes the C++ source that holds the digest of the shipped configuration
// file, which the host compares with at every start.
//
//   host-config-digest CONFIG_FILE OUTPUT_CPP
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "host/startup/nginx_config.h"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::cerr << "usage: host-config-digest CONFIG_FILE OUTPUT_CPP\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::cerr << "cannot read " << argv[1] << '\n';
        return 1;
    }
    std::string bytes;
    try {
        for (uint8_t b : configDigest(text)) {
            char item[8];
            std::snprintf(item, sizeof item, "0x%02x, ", b);
            bytes += item;
        }
    } catch (const std::exception& error) {
        std::cerr << argv[1] << ": " << error.what() << '\n';
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << "// Generated from the shipped nginx.conf by host-config-digest.\n"
        << "#include \"host/startup/nginx_config.h\"\n\n"
        << "const ConfigDigest& shippedConfigDigest() {\n"
        << "    static const ConfigDigest digest{" << bytes << "};\n"
        << "    return digest;\n"
        << "}\n";
    return out ? 0 : 1;
}
