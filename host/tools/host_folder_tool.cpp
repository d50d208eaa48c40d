// qs-host-folder: the host folder of the current user, for set-up scripts.
//
//   qs-host-folder             prints the folder the host uses
//   qs-host-folder --set PATH  makes PATH the host folder (the registry's
//                              "Path" value) and prints it
#include <exception>
#include <iostream>
#include <string_view>

#include "common/host_settings.h"
#include "platform/registry/registry_file.h"

int main(int argc, char* argv[]) {
    try {
        if (argc == 3 && std::string_view(argv[1]) == "--set") {
            platform::registry::writeString(kHostSettingsKey, kHostPathValue, argv[2]);
        } else if (argc != 1) {
            std::cerr << "usage: qs-host-folder [--set PATH]\n";
            return 2;
        }
        std::cout << getHostFolder() << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "qs-host-folder: " << error.what() << '\n';
        return 1;
    }
}
