#include "signer/commands/session.h"

#include <utility>

#include "common/crypto_command_mutex.h"
#include "common/hex.h"
#include "common/host_settings.h"
#include "common/json_keys.h"
#include "common/message_catalog.h"
#include "common/random.h"
#include "common/routes.h"
#include "common/settings/user_settings.h"
#include "common/site.h"
#include "common/text_utils.h"
#include "signer/commands/abstract_command.h"
#include "signer/commands/command_factory.h"
#include "signer/commands/detector_bridge.h"
#include "signer/commands/owed_resets.h"
#include "signer/commands/process_detector.h"
#include "signer/commands/provider_turn.h"
#include "signer/commands/standing_requests.h"
#include "signer/pkcs11/token_modules.h"
#include "signer/pkcs11/zembra_ccom.h"
#include "signer/records/request_site.h"
#include "signer/ui/prompt_limits.h"

namespace {

constexpr size_t kSessionIdBytes = 16;

// Vendor token modules and the Kamvo module shipped with the host are looked
// for in the host folder before the system path. Without a host folder they
// come from the system path alone.
void pointTokenModulesAtHostFolder() {
    std::string folder;
    try {
        folder = getHostFolder();
    } catch (const std::exception&) {
        return;
    }
    setJacarta2Path(folder.data(), folder.size());
    setMsKeyKamvoPkcs11Path(folder.data(), folder.size());
    setZembraPkcs11Path(folder.data(), folder.size());
}

std::string newSessionId() {
    try {
        return utils::toHex(qs::getRandom(kSessionIdBytes));
    } catch (const qs::GetRandomError&) {
        return {};
    }
}

}  // namespace

Session::Session(std::string root, std::string host, bool isUMarv,
                 std::shared_ptr<ICryptoProvider> provider,
                 std::shared_ptr<CryptoProviderAccess> providers,
                 std::shared_ptr<const Clock> clock)
    : provider_(std::move(provider)),
      providers_(std::move(providers)),
      id_(newSessionId()),
      settings_(userSettingsStore(root, host)),
      host_(std::move(host)),
      site_(siteOf(host_)),
      server_(serverOf(host_)),
      root_(std::move(root)),
      isUMarv_(isUMarv),
      clock_(std::move(clock)) {
    if (id_.empty()) {
        throw BasicException(status::kSessionOpenFailed, libraryMessages.textString("QS-001002"));
    }
    pointTokenModulesAtHostFolder();
    lastActivity_ = clock_->now();
}

Session::~Session() {
    if (provider_) {
        OwedResets::instance().take(provider_.get());
    }
}

Session::RequestMark::RequestMark(Session& session) : session_(session) {
    std::unique_lock<std::mutex> lock(session_.resetMutex_);
    session_.resetDone_.wait(lock, [this] { return !session_.resetting_; });
    session_.lastActivity_ = session_.clock_->now();
    ++session_.busy_;
}

Session::RequestMark::~RequestMark() {
    std::function<void()> owed;
    {
        std::lock_guard<std::mutex> lock(session_.resetMutex_);
        if (--session_.busy_ != 0 || !session_.provider_) {
            return;
        }
        owed = OwedResets::instance().take(session_.provider_.get());
        if (!owed) {
            return;
        }
        session_.resetting_ = true;
    }
    // The secrets a reset owed go as soon as the session rests, not only
    // when its next command comes.
    session_.resetWhileIdle(owed);
}

void Session::resetProvider() {
    if (!provider_) {
        return;
    }
    std::function<void()> reset = [providers = providers_,
                                   weakProvider = std::weak_ptr<ICryptoProvider>(provider_)] {
        if (const auto provider = weakProvider.lock()) {
            providers->reset(*provider);
        }
    };
    {
        std::lock_guard<std::mutex> lock(resetMutex_);
        if (busy_.load() != 0) {
            OwedResets::instance().owe(provider_.get(), std::move(reset));
            return;
        }
        resetting_ = true;
    }
    OwedResets::instance().take(provider_.get());
    resetWhileIdle(reset);
}

void Session::resetWhileIdle(const std::function<void()>& reset) {
    {
        // No request of the session runs or starts meanwhile, so the turn is
        // free; the lane is held by another session's command for one
        // operation at most.
        const ProviderTurn turn(provider_.get());
        std::lock_guard commands(cryptoCommandMutex);
        reset();
    }
    {
        std::lock_guard<std::mutex> lock(resetMutex_);
        resetting_ = false;
    }
    resetDone_.notify_all();
}

TransmitResponse Session::process(const TransmitRequest& request) {
    return run(request, request.params);
}

TransmitResponse Session::process(TransmitRequest&& request) {
    // A document's parameters are big: the command takes them over.
    nlohmann::json params = std::move(request.params);
    return run(request, std::move(params));
}

TransmitResponse Session::run(const TransmitRequest& request, nlohmann::json params) {
    const RequestMark running(*this);
    const RequestSiteScope siteScope(site_,
                                     isPanelOrigin(request.origin) ? std::string() : request.origin,
                                     request.userWaitObserver);
    std::string input;
    if (!request.detectorCommandIds.empty() || request.commandId == command_id::kEnvironment) {
        input = detectorInput();
    }
    TransmitResponse response;
    response.detectorOutput = runDetector(request.detectorCommandIds, input);
    auto command = createCommand(request.commandId, std::move(params), settings_, isUMarv_.load(),
                                 provider_, input);
    command->lendTexts(request.lentTexts);
    command->execute();
    if (siteScope.userActed()) {
        userActed_ = true;
    }
    response.needsWindowWork = command->needsWindowWork();
    if (UniqueFd lasting = command->takeLastingWindow(); lasting.valid()) {
        response.lastingWindow = lasting.release();
    }
    if (command->standingDescriptor() >= 0) {
        // The command waits for its window without a thread; the session
        // stays busy until it is finished.
        response.standingWindow = command->standingDescriptor();
        response.standingFor = promptAnswerTime();
        response.standingToken = StandingRequests::instance().add(StandingRequest{
            std::move(command), shared_from_this(), std::make_unique<RequestMark>(*this), site_,
            isPanelOrigin(request.origin) ? std::string() : request.origin});
        return response;
    }
    response.result = command->result();
    response.error = command->error();
    response.warning = command->warning();
    return response;
}

TransmitResponse Session::finishStanding(uint64_t token, UserWaitObserver* observer) {
    std::optional<StandingRequest> standing = StandingRequests::instance().take(token);
    if (!standing) {
        throw std::logic_error("no request stands under this token");
    }
    TransmitResponse response;
    {
        const RequestSiteScope siteScope(standing->site, standing->origin, observer);
        standing->command->finishStanding();
        if (siteScope.userActed()) {
            standing->session->userActed_ = true;
        }
    }
    response.result = standing->command->result();
    response.error = standing->command->error();
    response.warning = standing->command->warning();
    return response;
}

std::string Session::detectorInput() const noexcept {
    return ::detectorInput([this] {
        if (!provider_) {
            throw std::logic_error("the session has no crypto provider");
        }
        return providers_->currentKeyStore(*provider_);
    });
}

bool Session::isExpired(int64_t seconds) const {
    if (busy_.load() != 0) {
        return false;
    }
    return clock_->now() - lastActivity_.load() > seconds;
}

void Session::touch() {
    lastActivity_ = clock_->now();
}

void Session::setUMarvMode(bool isUMarv) {
    isUMarv_ = isUMarv;
}

nlohmann::json Session::info(CryptoProviderAccess& providers, std::string_view origin) const {
    nlohmann::json info = nlohmann::json::object();
    info[std::string(jsonkey::session::kRoot)] = root_;
    info[std::string(jsonkey::session::kHost)] = host_;
    info[std::string(jsonkey::session::kTime)] = lastActivity_.load();
    if (provider_) {
        providers.describe(*provider_, info, KeyStoreAudience{host_, isPanelOrigin(origin)});
    }
    return info;
}

bool Session::isReachableFrom(std::string_view origin) const {
    return isPanelOrigin(origin) || siteOf(origin) == site_;
}
