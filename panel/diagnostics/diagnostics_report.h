#pragma once

#include <functional>
#include <string>
#include <vector>

// The diagnostics archive "info.zip": report tasks leave files in the host's
// "logs" folder, and the archive takes every file of that folder and the
// host's "nginx.conf".
namespace diagnostics {

using ReportTask = std::function<void()>;
using TextTask = std::function<std::string()>;

// Starts every task at once, each on a thread of its own, and waits for them
// in list order. A task that throws is passed over with ignoreErrors;
// otherwise its exception leaves the call once every task has ended.
void runTasks(const std::vector<ReportTask>& tasks, bool ignoreErrors);
// The same for text tasks: the texts of the tasks that succeeded, in order.
std::vector<std::string> runTasks(const std::vector<TextTask>& tasks, bool ignoreErrors);

class DiagnosticsReport {
public:
    // The folders are taken from hostFolder once; informationText gives the
    // content of the "info" report.
    DiagnosticsReport(const std::string& hostFolder, TextTask informationText);

    // Runs the report tasks (the "info" task only with withInfo) and packs
    // the archive; its path, or the empty text when packing or writing
    // failed (the reason goes to the panel log). ReadFolderError when the
    // logs folder cannot be listed.
    std::string build(bool withInfo) const;
    // Packs the archive after running the given tasks.
    std::string buildWith(const std::vector<ReportTask>& tasks) const;

    // The tasks in their order: journal, ping, nslookup, ls, tcp-connections,
    // process-list and, with withInfo, info.
    std::vector<ReportTask> reportTasks(bool withInfo) const;
    // Every file of the logs folder, then "conf/nginx.conf".
    std::vector<std::string> reportFiles() const;
    // Writes content as "<name>.log" in the logs folder; WriteFileError.
    void writeReportLog(const std::string& name, const std::string& content) const;

    const std::string& logsFolder() const { return logsFolder_; }
    const std::string& archivePath() const { return archivePath_; }

    // The tasks.
    void journalTask() const;
    void pingTask() const;
    void nslookupTask() const;
    void lsTask() const;
    void tcpConnectionsTask() const;
    void processListTask() const;
    void infoTask() const;

private:
    // Runs the command and keeps its output under name; no output, no file.
    void runCommandToReport(const std::vector<std::string>& arguments, const std::string& name,
                            int limitSeconds) const;

    std::string hostFolder_;
    std::string logsFolder_;
    std::string archivePath_;
    std::string configPath_;
    TextTask informationText_;
};

}  // namespace diagnostics
