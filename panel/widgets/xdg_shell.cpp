#include "panel/widgets/xdg_shell.h"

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

bool open(const std::string& target) {
    return run({"xdg-open", target});
}

bool email(const std::string& mailtoLink) {
    return run({"xdg-email", mailtoLink});
}

std::string defaultMailClient() {
    return utils::trim(output({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}));
}

}  // namespace xdg
