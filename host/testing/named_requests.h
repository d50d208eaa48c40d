#pragma once

// Requests named in a test's table, each an address handed out here: the
// scheduler's accounts only compare and return them, never look into them.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

#include "host/dispatcher/scheduled_request.h"

namespace schedulertest {

class NamedRequests {
public:
    ScheduledRequest* request(const std::string& name) {
        const auto entry = numbers_.emplace(name, numbers_.size()).first;
        if (entry->second >= sizeof addresses_) {
            throw std::length_error("more requests than there are addresses for");
        }
        return reinterpret_cast<ScheduledRequest*>(&addresses_[entry->second]);
    }
    std::string nameOf(const ScheduledRequest* request) const {
        const auto number =
            static_cast<size_t>(reinterpret_cast<const char*>(request) - addresses_);
        for (const auto& [name, at] : numbers_) {
            if (at == number) {
                return name;
            }
        }
        return "?";
    }

private:
    std::map<std::string, size_t> numbers_;
    char addresses_[256] = {};
};

}  // namespace schedulertest
