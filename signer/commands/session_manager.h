#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_stamp.h"
#include "signer/commands/clock.h"
#include "signer/commands/crypto_provider_access.h"
#include "signer/commands/session.h"

namespace testsupport {
class SessionManagerSeam;
}

// The one owner of the process's sessions. It also keeps the client id of
// this installation for this user, sets the language of the message
// catalogues, and consumes the commands that the control panel queues in the
// settings file.
//
// A request from a web page reaches only the sessions of its own site
// (Session::isReachableFrom); for it, any other session is unknown.
class SessionManager {
public:
    // Seconds of idleness after which a session is dropped.
    static constexpr int64_t kIdleLimit = 600;
    // The one queued command that is acted on: reset every session's provider.
    static constexpr int64_t kResetAllCommand = 17;
    // The host's registry value that sets how many sessions the table holds
    // (limits::kMaxSessions when it is not set, not a number, or 0).
    static constexpr const char* kSessionTableSizeValue = "SessionTableSize";

    // The process's manager, made on the first call.
    static SessionManager& instance();

    SessionManager(std::shared_ptr<CryptoProviderAccess> providers,
                   std::shared_ptr<const Clock> clock);
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Root and host longer than their bounds (limits::kMaxSessionRootBytes,
    // kMaxOriginBytes) throw InvalidParam. A site holding
    // limits::kMaxSessionsPerSite sessions loses the one idle longest, those
    // its user acted in (Session::userActed) last; with the table full
    // (tableSize), a session nobody acted in goes: of the server (serverOf)
    // holding most of those, the new session counted, the one idle longest.
    // When no session may go (each runs a request, or its user acted in it),
    // BasicException 100 "QS-001002".
    std::string openSession(std::string_view root, std::string_view host, bool isUMarv);
    // A session whose provider uses the current key password of the source
    // session; the source must be reachable from host. Always in uMarv mode.
    std::string openMulticlientSession(std::string_view root, std::string_view host,
                                       std::string_view sourceId);
    void closeSession(std::string_view id, std::string_view origin);
    void ping(std::string_view id, std::string_view origin);

    // BasicException 101 "QS-001001" for an id that is unknown, closed,
    // expired or not reachable from origin. Ids compare byte for byte.
    std::shared_ptr<Session> getSession(std::string_view id, std::string_view origin);
    // The sessions reachable from origin, in the order they were opened.
    std::vector<std::shared_ptr<Session>> listSessions(std::string_view origin);
    // Removes every expired session.
    void purgeExpired();
    // Resets the provider of every session, in list order.
    void resetAll();
    // Takes the language of the host settings into every message catalogue.
    void refreshLanguage();
    // Keeps the stored client id, stores the one held, or makes a new one.
    void loadClientId();
    // Runs the commands queued under "qs_commands" and empties the queue.
    // Every failure is ignored.
    void processPendingCommands();

    std::string clientId() const;
    std::shared_ptr<CryptoProviderAccess> providerAccess() const;

private:
    // Puts a clock and provider access of a test's own into the process's
    // manager.
    friend class testsupport::SessionManagerSeam;

    void addSession(std::shared_ptr<Session> session);
    // The sessions the table holds, read afresh.
    static size_t tableSize();
    // Under mutex_: the idle session to drop before newcomer opens into a
    // table of capacity, or nothing when no bound is reached. Throws when a
    // bound is reached and no session may go.
    std::shared_ptr<Session> sessionToDrop(const Session& newcomer, size_t capacity) const;
    // Under mutex_: of the sessions running no request that candidate
    // accepts, the one idle longest; nothing when there is none.
    std::shared_ptr<Session> idlestWhere(
        const std::function<bool(const Session&)>& candidate) const;
    std::shared_ptr<const Clock> clock() const;
    void resetProviders(const std::vector<std::shared_ptr<Session>>& sessions);
    bool pendingCommandsUnchanged(const std::string& path,
                                  const std::optional<platform::FileStamp>& stamp);
    void rememberPendingCommandsChecked(const std::string& path,
                                        const std::optional<platform::FileStamp>& stamp);

    // The settings file as the pending-command check last read it.
    struct CheckedSettings {
        std::string path;
        platform::FileStamp stamp;
    };

    mutable std::mutex clientIdMutex_;
    std::string clientId_;
    std::vector<std::shared_ptr<Session>> sessions_;
    mutable std::mutex mutex_;  // guards sessions_, clock_ and providers_
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<CryptoProviderAccess> providers_;
    std::optional<CheckedSettings> checkedSettings_;  // guarded by mutex_
};
