#include "signer/commands/session_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "common/hex.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/registry_values.h"
#include "common/request_limits.h"
#include "common/settings/user_settings.h"
#include "common/site.h"

namespace {

constexpr size_t kClientIdBytes = 32;
constexpr size_t kClientIdLength = 2 * kClientIdBytes;

BasicException unknownSession() {
    return BasicException(status::kSessionUnknown, libraryMessages.textString("QS-001001"));
}

// Queued values are numbers; floating ones count by their integer part.
bool isResetAllCommand(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>() == SessionManager::kResetAllCommand;
    }
    if (value.is_number_integer()) {
        return value.get<int64_t>() == SessionManager::kResetAllCommand;
    }
    return std::trunc(value.get<double>()) == static_cast<double>(SessionManager::kResetAllCommand);
}

// The caller of a request, as Session::isReachableFrom judges it, with its
// site looked up once for a walk over every session.
class Caller {
public:
    explicit Caller(std::string_view origin)
        : isPanel_(isPanelOrigin(origin)), site_(isPanel_ ? std::string() : siteOf(origin)) {}
    bool reaches(const Session& session) const { return isPanel_ || session.site() == site_; }

private:
    bool isPanel_;
    std::string site_;
};

// A page chooses its root, and any caller its origin; the session keeps both.
void checkSessionTexts(std::string_view root, std::string_view host) {
    if (root.size() > limits::kMaxSessionRootBytes || host.size() > limits::kMaxOriginBytes) {
        throw InvalidParam();
    }
}

}  // namespace

SessionManager& SessionManager::instance() {
    static SessionManager manager(defaultCryptoProviderAccess(), std::make_shared<SystemClock>());
    return manager;
}

SessionManager::SessionManager(std::shared_ptr<CryptoProviderAccess> providers,
                               std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), providers_(std::move(providers)) {
    refreshLanguage();
    loadClientId();
}

void SessionManager::refreshLanguage() {
    setCatalogLanguage(getUiLanguage());
}

void SessionManager::loadClientId() {
    std::string stored;
    try {
        stored = getSignerId();
    } catch (...) {
        stored.clear();
    }
    std::lock_guard<std::mutex> guard(clientIdMutex_);
    if (clientId_.size() != kClientIdLength) {
        clientId_ = stored;
    }
    if (clientId_.size() == kClientIdLength) {
        if (clientId_ != stored) {
            setSignerId(clientId_);
        }
        return;
    }
    try {
        clientId_ = utils::toHex(qs::getRandom(kClientIdBytes));
    } catch (const qs::GetRandomError&) {
        clientId_.clear();
        throw;
    }
    setSignerId(clientId_);
}

std::string SessionManager::clientId() const {
    std::lock_guard<std::mutex> guard(clientIdMutex_);
    return clientId_;
}

std::shared_ptr<const Clock> SessionManager::clock() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clock_;
}

std::shared_ptr<CryptoProviderAccess> SessionManager::providerAccess() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return providers_;
}

std::shared_ptr<Session> SessionManager::idlestWhere(
    const std::function<bool(const Session&)>& candidate) const {
    std::shared_ptr<Session> idlest;
    for (const auto& session : sessions_) {
        if (session->isBusy() || !candidate(*session)) {
            continue;
        }
        if (!idlest || session->lastActivity() < idlest->lastActivity()) {
            idlest = session;
        }
    }
    return idlest;
}

size_t SessionManager::tableSize() {
    const auto configured =
        readRegistryUnsigned(RegistryRoot::CurrentUser, kHostSettingsKey, kSessionTableSizeValue);
    return configured && *configured > 0 ? *configured : limits::kMaxSessions;
}

std::shared_ptr<Session> SessionManager::sessionToDrop(const Session& newcomer,
                                                       size_t capacity) const {
    const auto sameSite = [&newcomer](const Session& session) {
        return session.site() == newcomer.site();
    };
    const auto nobodyActed = [](const Session& session) { return !session.userActed(); };
    std::shared_ptr<Session> dropped;
    if (static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) {
            return sameSite(*s);
        })) >= limits::kMaxSessionsPerSite) {
        // The site's own: those its user worked in go last.
        dropped = idlestWhere([&](const Session& s) { return sameSite(s) && nobodyActed(s); });
        if (!dropped) {
            dropped = idlestWhere(sameSite);
        }
    } else if (sessions_.size() >= capacity) {
        // Any share per server can be outnumbered by a crowd of servers, so
        // a session the user worked in is never pushed out by one nobody
        // acted in, as every newcomer is. Among the others, slots are counted
        // per server, the newcomer included, so that one server spreading its
        // sessions over many origins loses its own first; with every server
        // holding alike, the session used least recently goes.
        std::map<std::string_view, size_t> perServer;
        for (const auto& session : sessions_) {
            if (nobodyActed(*session)) {
                ++perServer[session->server()];
            }
        }
        ++perServer[newcomer.server()];
        size_t most = 0;
        for (const auto& [server, count] : perServer) {
            most = std::max(most, count);
        }
        if (perServer[newcomer.server()] == most) {
            dropped = idlestWhere([&](const Session& session) {
                return nobodyActed(session) && session.server() == newcomer.server();
            });
        }
        if (!dropped) {
            dropped = idlestWhere([&](const Session& session) {
                return nobodyActed(session) && perServer.at(session.server()) == most;
            });
        }
    } else {
        return nullptr;
    }
    if (!dropped) {
        throw BasicException(status::kSessionOpenFailed, libraryMessages.textString("QS-001002"));
    }
    return dropped;
}

void SessionManager::addSession(std::shared_ptr<Session> session) {
    const size_t capacity = tableSize();
    std::shared_ptr<Session> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        dropped = sessionToDrop(*session, capacity);
        if (dropped) {
            std::erase(sessions_, dropped);
        }
        sessions_.push_back(std::move(session));
    }
    if (dropped) {
        dropped->resetProvider();
    }
}

std::string SessionManager::openSession(std::string_view root, std::string_view host,
                                        bool isUMarv) {
    checkSessionTexts(root, host);
    refreshLanguage();
    const auto providers = providerAccess();
    auto provider = providers->create();
    auto session = std::make_shared<Session>(std::string(root), std::string(host), isUMarv,
                                             std::move(provider), providers, clock());
    std::string id = session->id();
    addSession(std::move(session));
    return id;
}

std::string SessionManager::openMulticlientSession(std::string_view root, std::string_view host,
                                                   std::string_view sourceId) {
    checkSessionTexts(root, host);
    const auto source = getSession(sourceId, host);
    const auto providers = providerAccess();
    auto provider = providers->createMulticlient(source->provider());
    auto session = std::make_shared<Session>(std::string(root), std::string(host), true,
                                             std::move(provider), providers, clock());
    std::string id = session->id();
    addSession(std::move(session));
    return id;
}

void SessionManager::resetProviders(const std::vector<std::shared_ptr<Session>>& sessions) {
    // A session whose request stands at a prompt is owed its reset: the
    // others' are not held up until the user answers.
    for (const auto& session : sessions) {
        session->resetProvider();
    }
}

void SessionManager::closeSession(std::string_view id, std::string_view origin) {
    const auto session = getSession(id, origin);
    session->resetProvider();
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase(sessions_, session);
}

void SessionManager::ping(std::string_view id, std::string_view origin) {
    loadClientId();
    getSession(id, origin)->touch();
}

std::shared_ptr<Session> SessionManager::getSession(std::string_view id, std::string_view origin) {
    const Caller caller(origin);
    purgeExpired();
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& session) {
        return session->id() == id && caller.reaches(*session);
    });
    if (found == sessions_.end()) {
        throw unknownSession();
    }
    return *found;
}

std::vector<std::shared_ptr<Session>> SessionManager::listSessions(std::string_view origin) {
    const Caller caller(origin);
    purgeExpired();
    std::vector<std::shared_ptr<Session>> reachable;
    std::lock_guard<std::mutex> guard(mutex_);
    std::copy_if(sessions_.begin(), sessions_.end(), std::back_inserter(reachable),
                 [&](const auto& session) { return caller.reaches(*session); });
    return reachable;
}

void SessionManager::purgeExpired() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(sessions_, [](const auto& session) { return session->isExpired(kIdleLimit); });
}

void SessionManager::resetAll() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        sessions = sessions_;
    }
    resetProviders(sessions);
}

bool SessionManager::pendingCommandsUnchanged(const std::string& path,
                                              const std::optional<platform::FileStamp>& stamp) {
    std::lock_guard<std::mutex> guard(mutex_);
    return stamp && checkedSettings_ && checkedSettings_->path == path &&
           checkedSettings_->stamp == *stamp;
}

void SessionManager::rememberPendingCommandsChecked(
    const std::string& path, const std::optional<platform::FileStamp>& stamp) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stamps of a file written just now may repeat for the next write.
    if (stamp && platform::isSettled(*stamp)) {
        checkedSettings_ = CheckedSettings{path, *stamp};
    } else {
        checkedSettings_.reset();
    }
}

void SessionManager::processPendingCommands() {
    try {
        // Every call from a page comes here: an unchanged file, already
        // found holding nothing to run, is not read and deciphered again,
        // and no store is made for it.
        const std::string path = settingsFilePath();
        std::optional<platform::FileStamp> stamp;
        if (struct stat status{}; ::stat(path.c_str(), &status) == 0) {
            stamp.emplace(status);
        }
        if (pendingCommandsUnchanged(path, stamp)) {
            return;
        }
        const SettingsStore store = processSettingsStore();
        const nlohmann::json queued = store.takeArrayProperty(kPendingCommandsKey);
        // Stamped before the read: a taken queue rewrote the file, so the
        // stamp matches nothing any more.
        rememberPendingCommandsChecked(store.filePath(), stamp);
        if (!queued.is_array()) {
            return;
        }
        for (const auto& command : queued) {
            if (!command.is_number()) {
                return;
            }
            if (isResetAllCommand(command)) {
                resetAll();
            }
        }
    } catch (...) {
        // The queue is best effort: a failure leaves the rest unapplied.
    }
}
