#include "panel/widgets/xdg_shell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/text_utils.h"
#include "platform/process/process_start.h"
#include "platform/process/program_output.h"

namespace xdg {
namespace {

// How long a start looks for a quick failure (no handler, a bad path)
// before it leaves the program running on its own.
constexpr auto kQuickAnswer = std::chrono::milliseconds(400);
constexpr auto kLookAgain = std::chrono::milliseconds(10);

}  // namespace

bool start(const std::vector<std::string>& argv) {
    const pid_t pid = detector::spawnTool(argv, -1);
    if (pid <= 0) {
        return false;
    }
    const auto giveUp = std::chrono::steady_clock::now() + kQuickAnswer;
    do {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (ended < 0 && errno != EINTR) {
            return false;
        }
        std::this_thread::sleep_for(kLookAgain);
    } while (std::chrono::steady_clock::now() < giveUp);
    detector::reapWhenEnded(pid);
    return true;
}

bool run(const std::vector<std::string>& argv) {
    const pid_t pid = detector::spawnTool(argv, -1);
    return pid > 0 && detector::exitedWithSuccess(pid);
}

std::string output(const std::vector<std::string>& argv) {
    return detector::programOutput(argv);
}

bool open(const std::string& target) {
    return start({"xdg-open", target});
}

bool email(const std::string& mailtoLink) {
    return start({"xdg-email", mailtoLink});
}

std::string defaultMailClient() {
    return utils::trim(output({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}));
}

}  // namespace xdg
