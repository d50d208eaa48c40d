/*
 * Starts, stops and watches the host process for the panel and carries out the panel's commands on
 * it. start, stop and changeLogLevel change the process through launch while they hold
 * launchMutex_, and raise busy_ so that status reports no running host meanwhile. attach finds the
 * address and port from the worker's socket and stores them under addressMutex_ for status, the
 * update check and the session query. status notes in wasRunning_ that a host was seen, and
 * pollRestart uses this to tell a crash after running, which it asks about, from a failed start.
 */
#include "panel/host/quolt_signer_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "common/error_log.h"
#include "common/filesys.h"
#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/settings/user_settings.h"
#include "common/wait_for.h"
#include "panel/host/host_api.h"
#include "panel/host/host_files.h"
#include "panel/host/installation_registry.h"
#include "panel/host/server_certificate.h"
#include "panel/host/update_client.h"
#include "panel/net/host_switches.h"
#include "panel/net/signer_library.h"
#include "panel/widgets/background_work.h"
#include "panel/widgets/desktop_open.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"
#include "panel/widgets/server_texts.h"
#include "platform/process/process_control.h"
#include "platform/process/process_list.h"
#include "platform/process/process_start.h"
#include "platform/process/tcp_connections.h"

namespace {

// The value startAttempts_ jumps to when the user declines a restart; the first sight of a running
// host sets it back to 0.
constexpr int32_t kAutomaticStartLimit = 10;
constexpr std::chrono::seconds kCrashRecency{3};
constexpr const char* kCrashPromptCaption = "QUOLTSigner";
constexpr int32_t kResetSessionsCommand = 17;

const std::string& hostName() {
    static const std::string name(panel::kHostExecutableName);
    return name;
}

std::string caption() {
    return std::string(panel::kMessageBoxCaption);
}

// Sets the flag for the life of the object.
class BusyScope {
public:
    // A flag, not a counter: with two overlapping scopes the first to end would clear it. The
    // users here take launchMutex_ first, which keeps their scopes apart.
    explicit BusyScope(std::atomic<bool>& busy) : busy_(busy) { busy_.store(true); }
    ~BusyScope() { busy_.store(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    std::atomic<bool>& busy_;
};

// "2023-07-28_105746_crash_host.log" → that local time.
std::optional<std::time_t> crashStamp(const std::string& name) {
    std::tm local{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The widths split the digits without separators: "105746" becomes 10, 57 and 46, where a
    // plain %d would take all six. Text after the seconds is not looked at.
    if (std::sscanf(name.c_str(), "%4d-%2d-%2d_%2d%2d%2d", &year, &month, &day, &hour, &minute,
                    &second) != 6) {
        return std::nullopt;
    }
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether summer time applied at that moment; a fixed 0 or 1 could shift
    // the stamp by an hour.
    local.tm_isdst = -1;
    const std::time_t stamp = std::mktime(&local);
    if (stamp == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return stamp;
}

// A process that serves this host folder: it was started there (the panel
// starts the host in its folder, and workers keep the master's folder, also
// once the master is gone) or its command line names the folder
// ("-p <folder>/"). Hosts of another folder, another staged installation of
// the same user, are left alone.
bool runsForFolder(const detector::ProcessEntry& process, const std::string& folder) {
    // With an error code, a folder that has vanished makes the comparison false instead of
    // throwing. equivalent compares the folders themselves, so a link or another spelling of the
    // path still matches.
    std::error_code error;
    const std::string working = detector::processWorkingFolder(process.pid);
    if (!working.empty() && std::filesystem::equivalent(working, folder, error)) {
        return true;
    }
    // The closing "/" is part of the search, so "/opt/a" does not match a host started with "-p
    // /opt/ab/".
    return detector::processCommandLine(process.pid).find(" -p " + folder + "/") !=
           std::string::npos;
}

// A host program of this user, not the caller, that serves this host folder.
bool servesHostFolder(const detector::ProcessEntry& process, const std::string& folder) {
    // The name is compared first, so the working folder and command line are looked up just for
    // processes that carry the host's name.
    return process.name == hostName() && detector::isProcessOfCurrentUser(process.pid) &&
           process.pid != static_cast<uint32_t>(::getpid()) && runsForFolder(process, folder);
}

// The host processes of this folder; an empty list when the process list
// cannot be read.
std::vector<uint32_t> hostProcessesOfFolder() {
    std::vector<uint32_t> pids;
    try {
        const std::string folder = getHostFolder();
        for (const detector::ProcessEntry& process : detector::processList()) {
            if (servesHostFolder(process, folder)) {
                pids.push_back(process.pid);
            }
        }
    } catch (const std::exception&) {
        // Nothing can be ended without the list.
    }
    return pids;
}

}  // namespace

// launch throws kind 0 for a start and kind 1 for a stop that could not be launched, and catches
// it itself to log and show the text.
ServerError::ServerError(uint8_t kind) : kind_(kind) {
    switch (kind) {
        case 0:
            message_ = panelText("QSCP-006014");
            break;
        case 1:
            message_ = panelText("QSCP-006015");
            break;
        default:
            message_ = libraryMessages.textString("QS-006002");
    }
}

QuoltSignerHost::QuoltSignerHost(std::shared_ptr<DesktopServices> desktop, LibraryAccess library,
                                 Clock clock, Limits limits,
                                 PortAutoselection::Snapshot tcpSnapshot)
    : desktop_(std::move(desktop)),
      library_(std::move(library)),
      clock_(std::move(clock)),
      limits_(limits),
      autoselection_(std::move(tcpSnapshot)) {}

// The restart question runs on another thread with a plain this pointer. Waiting here, before the
// members are destroyed, keeps desktop_ and startAttempts_ valid until the user has answered.
QuoltSignerHost::~QuoltSignerHost() {
    std::lock_guard<std::mutex> guard(promptMutex_);
    if (pendingPrompt_.valid()) {
        pendingPrompt_.wait();
    }
}

// The first call builds the controller, starts the host and checks the certificate before it
// returns; calls from other threads wait for that. The desktop passed by later calls is not used.
std::shared_ptr<QuoltSignerHost> QuoltSignerHost::instance(
    std::shared_ptr<DesktopServices> desktop) {
    static const std::shared_ptr<QuoltSignerHost> controller = [&desktop] {
        auto made = std::make_shared<QuoltSignerHost>(
            desktop, [desktop] { return SignerLibrary::instance(desktop); });
        made->start(true);
        saveDisplayVersion(libraryVersionNumbers(desktop), *desktop);
        if (checkServerCertificate(*desktop)) {
            writeErrorLog("check update");
            if (isUpdateCheckEnabled()) {
                // The check talks to the network and waits for the user: it
                // runs beside the GUI thread, which shows its dialogs.
                panel::startBackgroundWork([made] { made->checkForUpdate(); });
            }
        }
        return made;
    }();
    return controller;
}

// A pid file can outlast its host, and the system may give the number to another program. So the
// number counts only for a live process with the host's name and this user as owner; otherwise the
// result is 0.
uint32_t QuoltSignerHost::recordedHostPid() {
    try {
        const uint32_t pid = readNginxPid();
        if (pid != 0 && detector::isProcessAlive(pid) && detector::processName(pid) == hostName() &&
            detector::isProcessOfCurrentUser(pid)) {
            return pid;
        }
    } catch (const std::exception&) {
        // No readable pid file: no host.
    }
    return 0;
}

// Both values change under one lock, so a reader that copies the pair does not mix two hosts. An
// empty pair means that the address is not known.
void QuoltSignerHost::setAddress(std::string address, std::string port) {
    std::lock_guard<std::mutex> guard(addressMutex_);
    address_ = std::move(address);
    port_ = std::move(port);
}

void QuoltSignerHost::start(bool showErrors) {
    std::lock_guard<std::mutex> launching(launchMutex_);
    writeErrorLog("server start");
    BusyScope busy(busy_);
    bool running = false;
    try {
        const uint32_t pid = readNginxPid();
        // Set before attach, so that an attach that throws still ends the start below and no
        // second host is launched.
        running = pid != 0 && detector::isProcessRunning(hostName(), true, pid);
        if (running) {
            attach(pid);
        }
    } catch (const std::exception&) {
        // A host whose address is not known yet still runs.
    }
    if (running) {
        return;
    }
    // Counts starts while no host has been seen running; status sets the flag and pollRestart
    // clears it after a crash.
    if (!wasRunning_.load()) {
        ++startAttempts_;
    }
    // The order matters. killStrayHosts reads the pid file to know which processes to spare, so
    // the file is removed after it, and it is gone before launch so that an old number is not
    // taken for the new host. The port is chosen once strays have been dealt with and before the
    // host reads its configuration.
    killStrayHosts();
    removeNginxPid();
    autoselection_.runOnce();
    launch(false, showErrors);
}

void QuoltSignerHost::stop() {
    std::lock_guard<std::mutex> launching(launchMutex_);
    writeErrorLog("server stop");
    BusyScope busy(busy_);
    if (isHostRunning()) {
        launch(true, true);
    }
}

// Callers hold launchMutex_. A stop runs the same executable with "-s quit", which asks the
// running master to finish its work and exit. Failures are logged or shown here and not passed on,
// so a caller learns the outcome from isHostRunning or status.
void QuoltSignerHost::launch(bool quit, bool showErrors) {
    // Cleared first, for a stop as well as a start, so that the old address is not given out;
    // attach fills it in again.
    setAddress({}, {});
    if (!hostFilesPresent()) {
        if (showErrors) {
            desktop_->showMessage(caption(), panelText("QSCP-006018"), MessageKind::Error);
        }
        return;
    }
    // Applies to a stop too: without a readable level neither is tried. Reading may take the
    // configuration's full retry time.
    if (!NginxConfig().logLevel()) {
        if (showErrors) {
            desktop_->showMessage(caption(), libraryMessages.textString("QS-010002"),
                                  MessageKind::Error);
        }
        return;
    }
    try {
        // The master deletes its pid file before it has finished exiting, so a
        // stop is confirmed only once the master itself is gone.
        const uint32_t stoppingMaster = quit ? recordedHostPid() : 0;
        const std::vector<std::string> arguments =
            quit ? std::vector<std::string>{"-s", "quit"} : std::vector<std::string>{};
        if (!detector::startProcess(panel::hostExecutablePath(), arguments)) {
            throw ServerError(quit ? 1 : 0);
        }
        const auto limit = quit ? limits_.stop : limits_.start;
        const bool confirmed = waitFor(limit.count(), [&] {
            std::this_thread::sleep_for(limits_.tryPause);
            // One test for both directions: a stop (quit true) is not finished while the host
            // runs, and a start (quit false) is not finished while it does not.
            if (isHostRunning() == quit) {
                return false;
            }
            if (quit) {
                // 0 means that no master was recorded when the stop began, so there is none to
                // wait for.
                return stoppingMaster == 0 || !detector::isProcessAlive(stoppingMaster);
            }
            try {
                // A start is confirmed once the address is known too; an exception here means that
                // the host is not ready yet.
                attach(readNginxPid());
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        // A stop that ran out of time is forced: the pid file goes and this folder's host
        // processes are killed. A start that ran out of time is left alone, and status can still
        // attach to it later.
        if (quit && !confirmed) {
            removeNginxPid();
            detector::killProcesses(
                hostName(), [folder = getHostFolder()](const detector::ProcessEntry& process) {
                    return runsForFolder(process, folder);
                });
            writeErrorLog("kill host");
        }
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        if (showErrors) {
            desktop_->showMessage(caption(), error.what(), MessageKind::Error);
        }
    }
}

// Follows the master to its child process and takes the local end of that child's socket as the
// host's address. The pair is stored last, so an exception on the way leaves the stored one as it
// was.
void QuoltSignerHost::attach(uint32_t masterPid) {
    const uint32_t worker = detector::childProcessId(masterPid);
    const detector::TcpConnection connection = detector::findConnection(worker);
    const std::string address = detector::ipv4ToText(connection.localAddress);
    writeErrorLog("address: " + address);
    const std::string port = std::to_string(connection.localPort);
    writeErrorLog("port: " + port);
    setAddress(address, port);
}

HostStatus QuoltSignerHost::status() {
    HostStatus notRunning;
    // Returns before anything is touched, so a poll during a start or stop neither attaches nor
    // changes the start count.
    if (busy_.load()) {
        return notRunning;
    }
    try {
        const uint32_t pid = recordedHostPid();
        const uint64_t seconds = detector::processUptime(pid);
        // An uptime of 0 counts as no host, and the stored address is dropped so that the next
        // host is looked up afresh.
        if (seconds == 0) {
            setAddress({}, {});
            return notRunning;
        }
        // exchange gives the old value, so the count is reset at the first sight of a running host
        // and not at later polls.
        if (!wasRunning_.exchange(true)) {
            startAttempts_.store(0);
        }
        std::string address;
        std::string port;
        {
            // The lock ends with this block because attach below takes addressMutex_ itself
            // through setAddress; holding it across that call would deadlock.
            std::lock_guard<std::mutex> guard(addressMutex_);
            address = address_;
            port = port_;
        }
        if (address.empty() || port.empty()) {
            try {
                attach(pid);
            } catch (const std::exception& error) {
                writeErrorLog(error.what());
                return notRunning;
            }
            std::lock_guard<std::mutex> guard(addressMutex_);
            address = address_;
            port = port_;
        }
        return HostStatus{true, uptimeText(seconds), port, address};
    } catch (...) {
        setAddress({}, {});
        return notRunning;
    }
}

bool QuoltSignerHost::isHostRunning() {
    return recordedHostPid() != 0;
}

// Meant to be polled: it does not wait for the user. True tells the caller to start the host
// again; nothing is started here. A crash before a host was seen running gives true at once, while
// one after that opens the question and gives false until a later poll finds the answer.
bool QuoltSignerHost::pollRestart() {
    try {
        {
            std::lock_guard<std::mutex> guard(promptMutex_);
            if (pendingPrompt_.valid()) {
                if (pendingPrompt_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    return false;
                }
                // get empties the future, so an answer is delivered once and the next poll looks
                // for crashes again. An exception from the question comes out here and ends as
                // true below.
                return pendingPrompt_.get();
            }
        }
        if (!isRecentHostCrash()) {
            return false;
        }
        if (!wasRunning_.load()) {
            return true;
        }
        // Cleared before the question opens, so the starts that follow are counted again until
        // status sees a host.
        wasRunning_.store(false);
        std::lock_guard<std::mutex> guard(promptMutex_);
        pendingPrompt_ = std::async(std::launch::async, [this] { return askRestartAfterCrash(); });
        return false;
    } catch (...) {
        return true;
    }
}

bool QuoltSignerHost::isRecentHostCrash() {
    try {
        const std::string folder =
            filesys::joinPath(getHostFolder(), std::string(panel::kLogFolderName));
        std::vector<std::string> crashLogs;
        for (const std::string& name : filesys::listFolder(folder, true, false, false)) {
            if (name.find("crash_host") != std::string::npos && name.ends_with(".log")) {
                crashLogs.push_back(name);
            }
        }
        if (crashLogs.empty()) {
            return false;
        }
        // The names begin with year, month, day and time in fixed widths, so the greatest text is
        // the newest log: "2023-07-28_105746" sorts after "2023-07-28_095959".
        const std::string newest = *std::max_element(crashLogs.begin(), crashLogs.end());
        const auto stamp = crashStamp(newest);
        if (!stamp) {
            return false;
        }
        const auto age = clock_() - std::chrono::system_clock::from_time_t(*stamp);
        // Stamps are whole seconds, so the added second lets 3 s mean anything below 4. For a
        // stamp of 10:57:46, 10:57:49.9 is recent and 10:57:50 is not. A stamp in the future gives
        // a negative age and is not recent.
        return age >= std::chrono::seconds(0) && age < kCrashRecency + std::chrono::seconds(1);
    } catch (...) {
        return false;
    }
}

// Runs on the thread pollRestart starts and blocks it until the user answers.
bool QuoltSignerHost::askRestartAfterCrash() {
    const std::string text = libraryMessages.textString("QS-011001") + panelText("QSCP-006108");
    const bool yes = desktop_->askYesNo(kCrashPromptCaption, text, MessageKind::Error);
    if (!yes) {
        startAttempts_.store(kAutomaticStartLimit);
    }
    return yes;
}

void QuoltSignerHost::killStrayHosts() {
    try {
        uint32_t master = 0;
        uint32_t child = 0;
        try {
            master = readNginxPid();
            child = detector::childProcessId(master);
        } catch (const std::exception&) {
            // If just the child lookup failed, master keeps its number and that process is still
            // spared.
            child = 0;
        }
        for (const uint32_t pid : hostProcessesOfFolder()) {
            if ((master != 0 && pid == master) || (child != 0 && pid == child)) {
                continue;
            }
            detector::killProcess(pid);
            writeErrorLog("killed host with pid " + std::to_string(pid));
        }
    } catch (...) {
        // Strays are looked for again at the next start.
    }
}

void QuoltSignerHost::changeLogLevel() {
    // The file is written before the lock is taken. A host that is not running needs no more, as
    // its next start reads the new level.
    const NginxConfig::Result result = NginxConfig().setLogLevel(selectedLogLevel());
    if (result == NginxConfig::kRefused) {
        desktop_->showMessage(caption(), panelText("QSCP-006101"), MessageKind::Error);
        return;
    }
    if (result == NginxConfig::kUnchanged) {
        return;
    }
    writeErrorLog("change log level");
    std::lock_guard<std::mutex> launching(launchMutex_);
    BusyScope busy(busy_);
    if (isHostRunning()) {
        // Calls launch directly, since stop and start would lock launchMutex_ a second time.
        // Holding the lock across both calls keeps another start from slipping in between, and the
        // listen port stays as it is because autoselection is not run.
        launch(true, false);
        launch(false, false);
    }
}

void QuoltSignerHost::checkForUpdate() {
    std::string port;
    {
        // The port is copied so that the lock is not held during the check, which may wait for the
        // network and the user. It is empty while no address is known.
        std::lock_guard<std::mutex> guard(addressMutex_);
        port = port_;
    }
    runUpdateCheck(
        port, [this] { return libraryVersionNumbers(desktop_); }, desktopTransferUi(desktop_));
}

nlohmann::json QuoltSignerHost::sessionsInfo() {
    std::string port;
    {
        std::lock_guard<std::mutex> guard(addressMutex_);
        port = port_;
    }
    try {
        return callHostApi(port, "v1/sessions/info", nlohmann::json::object(),
                           TransferProgress{"", false, true}, 0, TransferUi{desktop_, nullptr});
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        // A failed call gives a JSON null, which callers can tell from an answer.
        return nullptr;
    }
}

void QuoltSignerHost::openLocalServerPage() {
    const HostStatus current = status();
    desktop_open::link(desktop_, caption(),
                       localServerUrl(current.running ? current.port : std::string()));
}

void QuoltSignerHost::clearSavedPasswords() {
    writeErrorLog("clear saved passwords");
    try {
        // The library comes first: if its reset throws, the property is not set, and the user gets
        // the same warning for either step.
        library_()->resetSessions();
        setUserProperties(nlohmann::json::array({{{"key", panel::settings::kCommands},
                                                  {"value", {kResetSessionsCommand}}}}),
                          true);
    } catch (...) {
        desktop_->showMessage(caption(), panelText("QSCP-006106"), MessageKind::Warning);
    }
}

// The commands hold a plain this pointer, so the controller has to outlive them. Starting needs a
// lambda because start takes an argument.
std::shared_ptr<Command> QuoltSignerHost::createCommand(int32_t id) {
    using HostCommand = SimpleCommand<QuoltSignerHost>;
    switch (id) {
        case kCommandStartHost:
            return std::make_shared<HostCommand>(id, this,
                                                 [](QuoltSignerHost& host) { host.start(true); });
        case kCommandStopHost:
            return std::make_shared<HostCommand>(id, this, &QuoltSignerHost::stop);
        case kCommandChangeLogLevel:
            return std::make_shared<HostCommand>(id, this, &QuoltSignerHost::changeLogLevel);
        case kCommandOpenLocalServerPage:
            return std::make_shared<HostCommand>(id, this, &QuoltSignerHost::openLocalServerPage);
        case kCommandDeleteSavedPasswords:
            return std::make_shared<HostCommand>(id, this, &QuoltSignerHost::clearSavedPasswords);
        default:
            throw std::logic_error("unknown server command id");
    }
}

std::string uptimeText(uint64_t seconds) {
    if (seconds == 0) {
        return {};
    }
    // 93784 seconds give 1 day, 2 hours, 3 minutes and 4 seconds, written as 01, 02, 03 and 04
    // with their units. Zero parts are kept, and a day count above 99 is printed in full, as %02
    // sets just the least width.
    const uint64_t parts[] = {seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60,
                              seconds % 60};
    const char* units[] = {"QSCP-000003", "QSCP-000004", "QSCP-000005", "QSCP-000006"};
    std::string text;
    char number[24];
    for (size_t i = 0; i < 4; ++i) {
        std::snprintf(number, sizeof number, "%02llu", static_cast<unsigned long long>(parts[i]));
        text += number;
        text += panelCatalog.textString(units[i]);
    }
    return text;
}
