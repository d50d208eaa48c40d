#include "signer/commands/detector_command.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/basic_exception.h"
#include "common/json_keys.h"
#include "common/shared_codes.h"

std::mutex detectorMutex;

namespace {

constexpr std::array<int32_t, 5> kAcceptedIds{1, 2, 3, 9, 12};

// A number as the module's 32-bit id: integers by their low 32 bits,
// fractions truncated toward zero. Anything else is the JSON library's type
// error.
int32_t idOf(const nlohmann::json& element) {
    if (element.is_number_unsigned()) {
        return static_cast<int32_t>(element.get<uint64_t>());
    }
    if (element.is_number_integer()) {
        return static_cast<int32_t>(element.get<int64_t>());
    }
    if (element.is_number_float()) {
        const double truncated = std::trunc(element.get<double>());
        // Outside 32 bits the conversion would be undefined; no such id is
        // accepted anyway.
        if (!std::isfinite(truncated) || truncated < std::numeric_limits<int32_t>::min() ||
            truncated > std::numeric_limits<int32_t>::max()) {
            throw UnknownCommand();
        }
        return static_cast<int32_t>(truncated);
    }
    throw nlohmann::json::type_error::create(
        302, std::string("type must be number, but is ") + element.type_name(), &element);
}

}  // namespace

DetectorCommand::DetectorCommand(uint32_t id, nlohmann::json params, std::string_view input,
                                 DetectorBridge& bridge)
    : AbstractCommand(id, std::move(params)), input_(input), bridge_(bridge) {}

void DetectorCommand::execute() {
    std::lock_guard lock(detectorMutex);
    try {
        if (id() != command_id::kEnvironment) {
            throw UnknownCommand();
        }
        const auto& parameters = params();
        if (!parameters.is_object()) {
            throw InvalidParam();
        }
        const auto commandIds = parameters.find(jsonkey::detector::kCommandIds);
        if (commandIds == parameters.end() || !commandIds->is_array()) {
            throw InvalidParam();
        }
        std::vector<int32_t> ids;
        ids.reserve(commandIds->size());
        for (const auto& element : *commandIds) {
            const int32_t commandId = idOf(element);
            if (std::find(kAcceptedIds.begin(), kAcceptedIds.end(), commandId) ==
                kAcceptedIds.end()) {
                throw UnknownCommand();
            }
            ids.push_back(commandId);
        }
        setResult(bridge_.runToJson(ids, input_));
    } catch (const BasicException& error) {
        setError(error);
    } catch (const std::exception& error) {
        setError(BasicException(status::kUnknownError, error.what()));
    } catch (...) {
        setError(UnknownError());
    }
}
