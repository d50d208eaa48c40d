#include "panel/diagnostics/diagnostics_report.h"

#include <exception>
#include <future>

#include "common/error_log.h"
#include "common/filesys.h"
#include "common/zip_archive.h"
#include "panel/diagnostics/command_runner.h"
#include "panel/diagnostics/report_files.h"
#include "panel/widgets/panel_constants.h"
#include "platform/files/own_folder.h"
#include "platform/files/unique_fd.h"
#include "platform/process/process_list.h"
#include "platform/process/tcp_connections.h"

namespace diagnostics {
namespace {

constexpr int kPingSeconds = 5;
constexpr int kNslookupSeconds = 2;
// What stands in for the system's event log: this boot's journal as far as
// the user may read it, within the same bound.
constexpr int kJournalSeconds = 5;
constexpr const char* kJournalReportName = "journal";
constexpr const char* kArchiveName = "info.zip";
// The archive and the reports are their user's alone, and written as new
// files in the host's own "tmp" and "logs", never through a link there.
constexpr uint32_t kReportMode = 0600;

std::string fileNamePart(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

template <typename Task>
auto startAll(const std::vector<Task>& tasks) {
    std::vector<std::future<std::invoke_result_t<Task>>> futures;
    futures.reserve(tasks.size());
    for (const Task& task : tasks) {
        futures.push_back(std::async(std::launch::async, task));
    }
    return futures;
}

// Waits for every future in order; the first failure is kept for the end so
// that no task still runs when the call leaves.
template <typename Future, typename Take>
void collect(std::vector<Future>& futures, bool ignoreErrors, Take take) {
    std::exception_ptr failure;
    for (Future& future : futures) {
        try {
            take(future);
        } catch (...) {
            if (!ignoreErrors && !failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

void runTasks(const std::vector<ReportTask>& tasks, bool ignoreErrors) {
    auto futures = startAll(tasks);
    collect(futures, ignoreErrors, [](std::future<void>& future) { future.get(); });
}

std::vector<std::string> runTasks(const std::vector<TextTask>& tasks, bool ignoreErrors) {
    auto futures = startAll(tasks);
    std::vector<std::string> texts;
    collect(futures, ignoreErrors,
            [&texts](std::future<std::string>& future) { texts.push_back(future.get()); });
    return texts;
}

DiagnosticsReport::DiagnosticsReport(const std::string& hostFolder, TextTask informationText)
    : hostFolder_(hostFolder),
      logsFolder_(filesys::joinPath(hostFolder, std::string(panel::kLogFolderName))),
      archivePath_(filesys::joinPath(
          filesys::joinPath(hostFolder, std::string(panel::kTemporaryFolderName)), kArchiveName)),
      configPath_(
          filesys::joinPath(filesys::joinPath(hostFolder, std::string(panel::kConfigFolderName)),
                            std::string(panel::kConfigFileName))),
      informationText_(std::move(informationText)) {}

std::vector<ReportTask> DiagnosticsReport::reportTasks(bool withInfo) const {
    std::vector<ReportTask> tasks{
        [this] { journalTask(); }, [this] { pingTask(); },           [this] { nslookupTask(); },
        [this] { lsTask(); },      [this] { tcpConnectionsTask(); }, [this] { processListTask(); },
    };
    if (withInfo) {
        tasks.emplace_back([this] { infoTask(); });
    }
    return tasks;
}

std::string DiagnosticsReport::build(bool withInfo) const {
    return buildWith(reportTasks(withInfo));
}

std::string DiagnosticsReport::buildWith(const std::vector<ReportTask>& tasks) const {
    runTasks(tasks, true);
    // An archive of an earlier run is not handed out when this one fails;
    // in a "tmp" that is a link, nothing is ours to remove.
    if (UniqueFd(platform::openOwnFolder(filesys::parentPath(archivePath_).c_str())).valid()) {
        filesys::deleteFile(archivePath_);
    }
    ZipArchive archive;
    for (const std::string& path : reportFiles()) {
        try {
            // A link is left out: what it leads to is no report of ours.
            archive.addEntry({fileNamePart(path), filesys::readUnlinkedFile(path), false});
        } catch (const std::exception&) {
            // An unreadable file is left out of the archive.
        }
    }
    try {
        filesys::replaceInOwnFolder(archivePath_, archive.pack(), kReportMode);
    } catch (const std::exception& error) {
        writeErrorLog(std::string("info.zip: ") + error.what());
        return {};
    }
    return archivePath_;
}

std::vector<std::string> DiagnosticsReport::reportFiles() const {
    // The files of a folder linked in place of "logs" are no reports of ours.
    if (!UniqueFd(platform::openOwnFolder(logsFolder_.c_str())).valid()) {
        throw filesys::ReadFolderError(logsFolder_);
    }
    std::vector<std::string> paths;
    for (const std::string& name : filesys::listFolder(logsFolder_, true, false, false)) {
        paths.push_back(filesys::joinPath(logsFolder_, name));
    }
    paths.push_back(configPath_);
    return paths;
}

void DiagnosticsReport::writeReportLog(const std::string& name, const std::string& content) const {
    filesys::writeFileIn(logsFolder_, name + ".log",
                         {reinterpret_cast<const uint8_t*>(content.data()), content.size()},
                         kReportMode);
}

void DiagnosticsReport::runCommandToReport(const std::vector<std::string>& arguments,
                                           const std::string& name, int limitSeconds) const {
    const std::optional<std::string> output = runCommand(arguments, limitSeconds);
    if (!output) {
        return;
    }
    try {
        writeReportLog(name, *output);
    } catch (const std::exception&) {
        // A report that cannot be written is left out like one without output.
    }
}

void DiagnosticsReport::journalTask() const {
    // A journal of an earlier run must not pass for this one's.
    filesys::deleteFile(filesys::joinPath(logsFolder_, std::string(kJournalReportName) + ".log"));
    runCommandToReport({"journalctl", "-b", "--no-pager", "-q"}, kJournalReportName,
                       kJournalSeconds);
}

void DiagnosticsReport::pingTask() const {
    runCommandToReport({"ping", "-c", "1", std::string(panel::kLocalServerHost)}, "ping",
                       kPingSeconds);
}

void DiagnosticsReport::nslookupTask() const {
    runCommandToReport({"nslookup", std::string(panel::kLocalServerHost)}, "nslookup",
                       kNslookupSeconds);
}

void DiagnosticsReport::lsTask() const {
    const std::string listing = hostFolderListing(hostFolder_);
    try {
        writeReportLog("ls", listing);
    } catch (const std::exception&) {
    }
}

void DiagnosticsReport::tcpConnectionsTask() const {
    writeReportLog("tcp-connections", tcpConnectionsText(detector::tcpConnections()));
}

void DiagnosticsReport::processListTask() const {
    writeReportLog("process-list",
                   processListText(detector::processList(), detector::isProcessOfCurrentUser));
}

void DiagnosticsReport::infoTask() const {
    writeReportLog("info", informationText_());
}

}  // namespace diagnostics
