#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/shared_codes.h"

// The HTTP routes of the signing service and the command ids they stand for.
// The host program, the control panel and the signing library all read this
// one table, so a route means the same command everywhere.
namespace routes {

// The host program serves every route under this prefix; the table's keys
// are the paths without it.
inline constexpr std::string_view kVersionPrefix = "/v1";

struct Route {
    std::string_view path;
    int32_t commandId;
};

// Every route, in the order of the service's documentation.
std::span<const Route> allRoutes();

// The command id of a route. Keys compare byte for byte: case, a trailing
// slash or the version prefix make a different key.
std::optional<int32_t> findCommandId(std::string_view path);

// The same, throwing UnknownCommand for a route the table does not hold.
int32_t commandIdForRoute(std::string_view path);

// The route of a path the host program received ("/v1/keys/list" gives
// "/keys/list"); nothing when the path does not start with the prefix
// followed by "/".
std::optional<std::string_view> withoutVersionPrefix(std::string_view path);

// True when a route of the table leads to the id. Ids without one (the
// language refresh, the reset of every session, and the library's own) are
// for the control panel only.
bool hasRoute(int32_t id);

// The ids of the commands that work with key stores, keys and signatures.
// The signing library runs them one at a time across the whole process.
bool isCryptoProviderCommand(int32_t id);

// The ids of the desktop-window commands (200 to 203) and of the file store's
// (301 to 305).
bool isGuiCommand(int32_t id);
bool isFileStoreCommand(int32_t id);

// The ids of the other commands that wait for the user at a window: the
// choosers and the certificate window. Each may take as long as the user
// does.
bool isWindowCommand(int32_t id);

// The ids of the file store's commands that wait for the user only when the
// page proposes a folder ("propertyValue"): they ask whether it may be used.
// Without a proposal they ask nothing.
bool asksOnlyForAProposedFolder(int32_t id);

}  // namespace routes
