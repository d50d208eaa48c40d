#include "signer/commands/transmit.h"

#include <string>
#include <utility>

#include "common/basic_exception.h"
#include "common/json_keys.h"
#include "common/routes.h"
#include "common/settings/user_settings.h"
#include "common/site.h"
#include "signer/commands/library_info.h"
#include "signer/commands/session_manager.h"
#include "signer/provider/device_families.h"

namespace {

using nlohmann::json;

// Parameters of the built-in commands.
const std::string kRootParam(jsonkey::session::kRoot);
const std::string kIsUMarvParam(jsonkey::session::kIsUMarv);
const std::string kSourceSessionParam(jsonkey::session::kCfcSessionId);
constexpr const char* kKeysParam = "keys";
constexpr const char* kPropertiesParam = "properties";
constexpr const char* kPropertyKey = "key";

// A web page may not write the keys the library keeps for itself: a queued
// command would reach every other site's sessions, and the ids identify
// this installation.
void refuseLibraryKeys(const json& properties) {
    for (const auto& element : properties) {
        if (!element.is_object()) {
            continue;
        }
        const auto key = element.find(kPropertyKey);
        if (key != element.end() && key->is_string() &&
            isLibraryKey(key->get_ref<const std::string&>())) {
            throw InvalidParam();
        }
    }
}

// Pages keep their properties apart, site by site, with the rule that joins
// sessions; the control panel keeps the one process-wide set.
std::string propertySite(const TransmitRequest& request) {
    return isPanelOrigin(request.origin) ? std::string() : siteOf(request.origin);
}

void runOnSession(TransmitRequest& request, TransmitResponse& response) {
    auto& manager = SessionManager::instance();
    if (request.origin != kPanelOrigin) {
        manager.processPendingCommands();
    }
    const auto session = manager.getSession(request.sessionId, request.origin);
    TransmitResponse answer = session->process(std::move(request));
    response.result = std::move(answer.result);
    response.error = std::move(answer.error);
    response.detectorOutput = std::move(answer.detectorOutput);
    response.warning = std::move(answer.warning);
    response.standingWindow = answer.standingWindow;
    response.standingToken = answer.standingToken;
    response.standingFor = answer.standingFor;
    response.lastingWindow = answer.lastingWindow;
    response.needsWindowWork = answer.needsWindowWork;
}

void dispatch(TransmitRequest& request, TransmitResponse& response) {
    const json& params = request.params;
    switch (request.commandId) {
        case command_id::kPing:
            SessionManager::instance().ping(request.sessionId, request.origin);
            break;
        case command_id::kRefreshLanguage:
            SessionManager::instance().refreshLanguage();
            break;
        case command_id::kInfo:
            response.result = libraryInfo(SessionManager::instance().clientId());
            break;
        case command_id::kOpenSession: {
            const auto root = params.value(kRootParam, std::string());
            const bool isUMarv = params.value(kIsUMarvParam, true);
            response.result = SessionManager::instance().openSession(root, request.origin, isUMarv);
            break;
        }
        case command_id::kCloseSession:
            SessionManager::instance().closeSession(request.sessionId, request.origin);
            break;
        case command_id::kGetProperties: {
            json keyed = params;  // null becomes an empty object, as keyed access does
            response.result = getUserProperties(keyed[kKeysParam], false, propertySite(request));
            break;
        }
        case command_id::kSetProperties: {
            json keyed = params;
            const json properties = keyed[kPropertiesParam];
            if (!isPanelOrigin(request.origin)) {
                refuseLibraryKeys(properties);
            }
            setUserProperties(properties, false, propertySite(request));
            break;
        }
        case command_id::kOpenMulticlientSession: {
            const auto root = params.value(kRootParam, std::string());
            const auto source = params.value(kSourceSessionParam, std::string());
            response.result =
                SessionManager::instance().openMulticlientSession(root, request.origin, source);
            break;
        }
        case command_id::kSetUMarvMode: {
            const bool isUMarv = params.value(kIsUMarvParam, true);
            SessionManager::instance()
                .getSession(request.sessionId, request.origin)
                ->setUMarvMode(isUMarv);
            break;
        }
        case command_id::kResetAll:
            SessionManager::instance().resetAll();
            break;
        case command_id::kCrashInfo:
            response.result = crashInfo();
            break;
        case command_id::kSessionsInfo: {
            auto& manager = SessionManager::instance();
            const auto providers = manager.providerAccess();
            response.result = json::array();
            for (const auto& session : manager.listSessions(request.origin)) {
                response.result.push_back(session->info(*providers, request.origin));
            }
            break;
        }
        default:
            runOnSession(request, response);
            break;
    }
}

}  // namespace

extern "C" LibraryVersion QS_getVersion() {
    return kLibraryVersion;
}

extern "C" int32_t transmit(TransmitRequest* request, TransmitResponse* response) {
    if (request == nullptr || response == nullptr) {
        return status::kInvalidParam;
    }
    try {
        if (request->windowToFinish != 0) {
            *response = Session::finishStanding(request->windowToFinish, request->userWaitObserver);
            return 0;
        }
        registerDeviceFamilies();
        if (request->commandId == command_id::kFromRoute) {
            request->resolveCommandId();
        }
        response->result = json::object();
        dispatch(*request, *response);
    } catch (const BasicException& e) {
        response->error = e;
    } catch (const std::exception& e) {
        response->error = BasicException(status::kUnknownError, e.what());
    } catch (...) {
        response->error = UnknownError();
    }
    return 0;
}
