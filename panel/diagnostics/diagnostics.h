#pragma once

#include <string>
#include <vector>

// The diagnostics subsystem as the panel's commands use it.
class Diagnostics {
public:
    virtual ~Diagnostics() = default;

    // Builds the diagnostics archive in the host folder's "tmp" and answers
    // its path; throws on failure.
    virtual std::string buildReport(bool withInformation) = 0;
    // The text of the report's information entry: the support mail's body.
    virtual std::string informationText() = 0;
    // The maker's support addresses.
    virtual std::vector<std::string> supportRecipients() = 0;
};
