#pragma once

// Local servers for the panel's network tests: the Python peer of
// testdata/http_peer.py on a free loopback port, and the test certificates of
// testdata/make_test_pki.sh.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/null_standard_streams.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace nettest {

class HttpPeer {
public:
    // Plain HTTP unless a certificate is given; files are served from
    // filesFolder when not empty. Returns once the peer listens, however long
    // its start takes on a loaded machine; a peer that dies first fails with
    // what it wrote to its standard error.
    explicit HttpPeer(const std::string& workFolder, const std::string& certificate = {},
                      const std::string& key = {}, const std::string& filesFolder = {}) {
        static int serial = 0;
        const std::string errors = workFolder + "/peer" + std::to_string(++serial) + ".stderr";
        std::vector<std::string> args = {"python3", QUOLT_HTTP_PEER};
        if (!certificate.empty()) {
            args.insert(args.end(), {"--cert", certificate, "--key", key});
        }
        if (!filesFolder.empty()) {
            args.insert(args.end(), {"--files", filesFolder});
        }
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // The peer writes its port on its standard output once it listens; its
        // end of the pipe closes when it dies. Its standard error goes to a
        // file, never to the test runner's pipes, which a peer that outlived a
        // killed test would hold open.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make a pipe for the HTTP peer");
        }
        posix_spawn_file_actions_t streams;
        posix_spawn_file_actions_init(&streams);
        posix_spawn_file_actions_addopen(&streams, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&streams, ready[1], 1);
        posix_spawn_file_actions_addopen(&streams, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int spawned = posix_spawnp(&pid_, "python3", &streams, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&streams);
        ::close(ready[1]);
        ready_ = ready[0];
        if (spawned != 0) {
            pid_ = 0;
            stop();
            throw std::runtime_error("cannot start the HTTP peer");
        }
        std::string line;
        bool ended = false;
        for (char c = 0; !ended;) {
            const ssize_t got = ::read(ready_, &c, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got != 1) {
                break;
            }
            ended = c == '\n';
            line += c;
        }
        port_ = ended ? std::atoi(line.c_str()) : 0;
        if (port_ <= 0) {
            stop();
            std::ifstream file(errors);
            const std::string said{std::istreambuf_iterator<char>(file), {}};
            throw std::runtime_error("the HTTP peer did not start: " + said);
        }
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;
    ~HttpPeer() { stop(); }

    int32_t port() const { return port_; }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        if (ready_ >= 0) {
            ::close(ready_);
            ready_ = -1;
        }
    }

    pid_t pid_ = 0;
    int ready_ = -1;
    int32_t port_ = 0;
};

// A loopback port nobody listens on at the moment of asking.
inline int32_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// tinyproxy in the foreground on a free loopback port, asking for Basic
// authentication with user and password.
class TinyProxy {
public:
    TinyProxy(const std::string& workFolder, const std::string& user, const std::string& password)
        : port_(freeLoopbackPort()) {
        const std::string config = workFolder + "/tinyproxy.conf";
        std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                              << "MaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
                              << "LogFile \"" << workFolder << "/tinyproxy.log\"\n"
                              << "BasicAuth " << user << " " << password << "\n";
        std::string binary = "/usr/bin/tinyproxy";
        std::vector<std::string> args = {binary, "-d", "-c", config};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const testsupport::NullStandardStreams streams;
        if (posix_spawn(&pid_, binary.c_str(), streams.get(), nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start tinyproxy");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!listening()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("tinyproxy did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;
    ~TinyProxy() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int32_t port() const { return port_; }

private:
    bool listening() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    int32_t port_;
    pid_t pid_ = 0;
};

// Makes the test certificates in folder; their caIssuers URIs name
// http://127.0.0.1:<issuerPort>/.
inline void makeTestPki(const std::string& folder, int32_t issuerPort) {
    const auto result = testsupport::runCommand(
        "bash " + testsupport::shellQuoted(QUOLT_TEST_PKI_SCRIPT) + " " +
        testsupport::shellQuoted(folder) + " " + std::to_string(issuerPort) + " 2>&1");
    if (result.exitCode != 0) {
        throw std::runtime_error("make_test_pki.sh failed: " + result.output);
    }
}

}  // namespace nettest
