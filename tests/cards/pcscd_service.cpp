#include "tests/cards/pcscd_service.h"

#include <PCSC/winscard.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cards {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSocketPath = "/run/pcscd/pcscd.comm";
// Where vpcd's packaged reader configuration listens, for a daemon the tests
// did not start.
constexpr uint16_t kPackagedFirstPort = 35963;
// Below Linux's ephemeral port range (32768-60999 unless configured): a test
// running beside this one whose outgoing connection happened to take a vpcd
// port would keep that reader, and with it the whole set, from appearing.
constexpr uint16_t kOwnDaemonFirstPort = 29963;
constexpr const char* kDriverPath = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr const char* kMachineLockPath = "/tmp/quolt-card-tests.lock";
// Long enough for the card test process of another run to finish.
constexpr auto kMachineLockTimeout = std::chrono::seconds(120);

class Context {
public:
    Context() {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) !=
            SCARD_S_SUCCESS) {
            context_ = 0;
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (context_ != 0) {
            SCardReleaseContext(context_);
        }
    }
    bool valid() const { return context_ != 0; }
    SCARDCONTEXT get() const { return context_; }

private:
    SCARDCONTEXT context_ = 0;
};

std::string pcscdProgram() {
    for (const char* candidate : {"/usr/sbin/pcscd", "/sbin/pcscd"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "pcscd";
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

PcscdService& PcscdService::instance(const std::vector<std::string>& friendlyNames) {
    static std::unique_ptr<PcscdService> service(new PcscdService(friendlyNames));
    return *service;
}

PcscdService::PcscdService(const std::vector<std::string>& friendlyNames)
    : machineLock_(kMachineLockPath, kMachineLockTimeout, 0666) {
    const bool foreignDaemon = daemonAnswers();
    uint16_t port = foreignDaemon ? kPackagedFirstPort : kOwnDaemonFirstPort;
    for (const auto& name : friendlyNames) {
        readers_.push_back({name, port});
        port = static_cast<uint16_t>(port + 2);
    }
    if (!foreignDaemon) {
        start();
    }
    waitForReaders(kStartTimeout);
}

PcscdService::~PcscdService() {
    stop();
}

bool PcscdService::daemonAnswers() {
    return Context().valid();
}

std::vector<std::string> PcscdService::listReaders() {
    Context context;
    if (!context.valid()) {
        return {};
    }
    DWORD size = 0;
    if (SCardListReaders(context.get(), nullptr, nullptr, &size) != SCARD_S_SUCCESS) {
        return {};
    }
    std::string buffer(size, '\0');
    if (SCardListReaders(context.get(), nullptr, buffer.data(), &size) != SCARD_S_SUCCESS) {
        return {};
    }
    std::vector<std::string> names;
    for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
        names.emplace_back(buffer.c_str() + at);
        at += names.back().size() + 1;
    }
    return names;
}

std::string PcscdService::logPath() const {
    return folder_.empty() ? std::string() : folder_ + "/pcscd.log";
}

void PcscdService::start() {
    std::error_code ignored;
    if (fs::exists(kSocketPath, ignored)) {
        fs::remove(kSocketPath, ignored);  // no daemon answers on it: stale
    }
    char pattern[] = "/tmp/quolt-pcscd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    folder_ = pattern;
    const std::string configFolder = folder_ + "/reader.conf.d";
    fs::create_directories(configFolder);
    {
        std::ofstream config(configFolder + "/quolt-vpcd");
        for (const auto& reader : readers_) {
            // The driver keeps its slots in one table per loaded copy, indexed
            // by slot only: readers sharing one copy would all poll the last
            // reader's sockets. A copy per reader is loaded on its own.
            const std::string driver =
                folder_ + "/libifdvpcd-" + std::to_string(reader.port) + ".so";
            fs::copy_file(kDriverPath, driver);
            config << "FRIENDLYNAME \"" << reader.friendlyName << "\"\n"
                   << "DEVICENAME   /dev/null:" << reader.port << "\n"
                   << "LIBPATH      " << driver << "\n"
                   << "CHANNELID    " << reader.port << "\n\n";
        }
        if (!config) {
            throw std::runtime_error("cannot write the reader configuration in " + folder_);
        }
    }
    const std::string program = pcscdProgram();
    const std::string log = logPath();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // The daemon must not outlive a test program that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Once the tests crash the daemon takes a moment to go: the next test
        // process must wait for that, not find a dying daemon.
        machineLock_.keepAcrossExec();
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execl(program.c_str(), "pcscd", "--foreground", "--config", configFolder.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!daemonAnswers()) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("pcscd exited at start; see " + log);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            stop();
            throw std::runtime_error("pcscd did not answer in time; see " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool PcscdService::restart(const std::function<void()>& whileStopped) {
    if (!startedHere()) {
        return false;
    }
    stop();
    if (whileStopped) {
        whileStopped();
    }
    start();
    waitForReaders(kStartTimeout);
    return true;
}

void PcscdService::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            std::error_code ignored;
            fs::remove(kSocketPath, ignored);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

std::string PcscdService::findReader(const VirtualReader& reader, int slot) const {
    const std::string slotSuffix = slot == 0 ? " 00" : " 01";
    for (const auto& name : listReaders()) {
        if (name.rfind(reader.friendlyName + " ", 0) == 0 && endsWith(name, slotSuffix)) {
            return name;
        }
    }
    return {};
}

void PcscdService::waitForReaders(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (const auto& reader : readers_) {
            all = all && !findReader(reader, 0).empty();
        }
        if (all) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::ostringstream message;
            message << "pcscd does not list the vpcd readers";
            for (const auto& reader : readers_) {
                message << " \"" << reader.friendlyName << "\"";
            }
            message << (startedHere() ? "; see " + logPath()
                                      : "; a pcscd not started by the tests is running with "
                                        "another reader configuration: stop it");
            throw std::runtime_error(message.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string PcscdService::readerName(uint16_t port) const {
    for (const auto& reader : readers_) {
        if (port == reader.port || port == reader.port + 1) {
            const std::string name = findReader(reader, port - reader.port);
            if (!name.empty()) {
                return name;
            }
        }
    }
    throw std::runtime_error("no vpcd reader listens on port " + std::to_string(port));
}

bool PcscdService::waitForCard(const std::string& reader, bool present,
                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Context context;
    if (!context.valid()) {
        return false;
    }
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        const LONG rv = SCardGetStatusChange(context.get(), wait, &state, 1);
        if (rv == SCARD_S_SUCCESS) {
            const bool hasCard = (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                                 (state.dwEventState & SCARD_STATE_MUTE) == 0 && state.cbAtr > 0;
            if (hasCard == present) {
                return true;
            }
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        } else if (rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

}  // namespace cards
