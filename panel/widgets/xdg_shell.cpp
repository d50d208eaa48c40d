#include "panel/widgets/xdg_shell.h"

#include <sys/wait.h>

#include <cerrno>

#include "common/text_utils.h"
#include "platform/process/process_start.h"
#include "platform/process/program_output.h"

namespace xdg {

bool run(const std::vector<std::string>& argv) {
    const pid_t pid = detector::spawnTool(argv, -1);
    return pid > 0 && detector::exitedWithSuccess(pid);
}

std::string output(const std::vector<std::string>& argv) {
    return detector::programOutput(argv);
}

namespace {

// False only when the opener says it failed (it cannot start, or it ends
// with a status other than 0). An opener that stays with the program it
// opened and is then ended by a signal (the user logging out, say) did open
// it: that is no failure to tell the user of.
bool opened(const std::vector<std::string>& argv) {
    const pid_t pid = detector::spawnTool(argv, -1);
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return !WIFEXITED(status) || WEXITSTATUS(status) == 0;
}

}  // namespace

bool open(const std::string& target) {
    return opened({"xdg-open", target});
}

bool email(const std::string& mailtoLink) {
    return opened({"xdg-email", mailtoLink});
}

std::string defaultMailClient() {
    return utils::trim(output({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}));
}

}  // namespace xdg
