#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/settings_store.h"
#include "common/transmit_types.h"
#include "signer/commands/clock.h"
#include "signer/commands/crypto_provider_access.h"

// What survives between the requests of one web page: its crypto provider, a
// settings store scoped to the page's root and host, and the time of its
// last activity. Shared between the manager's list and every request that
// runs on it; it ends when the last of them lets go.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Throws InvalidParam for a root or host the settings file cannot hold
    // and BasicException 100 "QS-001002" when no session id can be made.
    Session(std::string root, std::string host, bool isUMarv,
            std::shared_ptr<ICryptoProvider> provider,
            std::shared_ptr<CryptoProviderAccess> providers, std::shared_ptr<const Clock> clock);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Marks a request as running from now until the mark goes: the session
    // counts as active from the start of its last request and never expires
    // while one runs.
    class RequestMark {
    public:
        explicit RequestMark(Session& session);
        RequestMark(const RequestMark&) = delete;
        RequestMark& operator=(const RequestMark&) = delete;
        ~RequestMark();

    private:
        Session& session_;
    };

    // Forgets the provider's key and cached secrets: at once when no request
    // runs on the session; otherwise the reset is owed (OwedResets) and this
    // returns without waiting, for a request may stand at a prompt for
    // minutes.
    void resetProvider();

    // Runs the request's command on this session and returns its result and
    // error, after the detector pre-run when the request names detector
    // commands (its answer in detectorOutput). An id that no command class serves throws
    // UnknownCommand.
    TransmitResponse process(const TransmitRequest& request);
    // The same; the request's params move into the command.
    TransmitResponse process(TransmitRequest&& request);
    // Finishes the request that left its window standing under token
    // (TransmitResponse::standingToken), telling observer of its prompts.
    // std::logic_error for a token that names no standing request.
    static TransmitResponse finishStanding(uint64_t token, UserWaitObserver* observer);

    // False while a request runs; otherwise true when the session has been
    // idle for more than the given seconds.
    bool isExpired(int64_t seconds) const;
    void touch();
    // True while a request runs on the session.
    bool isBusy() const { return busy_.load() != 0; }
    // True once the user answered a prompt or window of one of the session's
    // requests, or its key signed: what a crowd of pages cannot fake, by
    // which the table keeps the sessions people work in.
    bool userActed() const { return userActed_.load(); }
    void setUMarvMode(bool isUMarv);
    bool isUMarv() const { return isUMarv_.load(); }

    // "root", "host", "time", and what the provider tells of its selected key
    // store and key, as the caller of the origin may see them.
    nlohmann::json info(CryptoProviderAccess& providers, std::string_view origin) const;

    // True when a request from origin may use this session: the control
    // panel reaches every session, any other caller only those of its own
    // site (isSameSite).
    bool isReachableFrom(std::string_view origin) const;

    const std::string& id() const { return id_; }
    const std::string& root() const { return root_; }
    const std::string& host() const { return host_; }
    // The site (siteOf) of the origin the session was opened for.
    const std::string& site() const { return site_; }
    // The server (serverOf) of that origin, by which table slots are counted.
    const std::string& server() const { return server_; }
    int64_t lastActivity() const { return lastActivity_.load(); }
    const std::shared_ptr<ICryptoProvider>& provider() const { return provider_; }
    const SettingsStore& settings() const { return settings_; }

private:
    TransmitResponse run(const TransmitRequest& request, nlohmann::json params);
    // Runs reset with the provider's turn and the lane held, while no request
    // may start on the session (resetting_).
    void resetWhileIdle(const std::function<void()>& reset);
    std::string detectorInput() const noexcept;

    std::shared_ptr<ICryptoProvider> provider_;
    std::shared_ptr<CryptoProviderAccess> providers_;
    std::string id_;
    SettingsStore settings_;
    std::atomic<int64_t> lastActivity_{0};
    std::string host_;
    std::string site_;
    std::string server_;
    std::string root_;
    std::atomic<bool> isUMarv_;
    std::atomic<int32_t> busy_{0};
    std::atomic<bool> userActed_{false};
    // Guards the start and end of requests against a reset of the provider.
    std::mutex resetMutex_;
    std::condition_variable resetDone_;
    bool resetting_ = false;  // guarded by resetMutex_
    std::shared_ptr<const Clock> clock_;
};
