#pragma once

// A folder of the process's own for files that must exist only briefly (a
// request the library writes, a certificate it copies): made 0700 with a
// unique name under the temporary folder, and removed with everything in it
// when the object goes, on every exit.

#include <string>

class PrivateTempFolder {
public:
    // std::system_error when the folder cannot be made.
    PrivateTempFolder();
    ~PrivateTempFolder();
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
