/*
 * Renames, keeps or deletes the files in the host's logs folder by name and age. rotateLogs checks
 * the folder, lists it and hands each name to rotateLogFile, which picks the rule and compares the
 * file's creation date with today. Actions are noted in the error log, which is itself one of the
 * files being rotated. A failure on one file is logged and the rest are still handled.
 */
#include "panel/host/log_rotation.h"

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/error_log.h"
#include "common/filesys.h"
#include "common/host_settings.h"
#include "panel/widgets/panel_constants.h"
#include "platform/files/own_folder.h"
#include "platform/files/unique_fd.h"

namespace {

constexpr int64_t kCrashFileDays = 30;
constexpr int64_t kRotatedLogDays = 10;
constexpr size_t kLogDateLength = 10;  // "%Y/%m/%d" at the start of a log line

// Deletes the file when its age is past the limit, or negative (a creation
// date after today cannot be trusted).
void removeWhenOlder(const Date& today, const Date& created, int64_t limitDays,
                     const std::string& path) {
    const int64_t age = today.dayNumber() - created.dayNumber();
    // The limit itself is still allowed: with 10 days, a file aged 10 stays and one aged 11 goes.
    // The line is logged only if the deletion succeeded.
    if ((age > limitDays || age < 0) && filesys::deleteFile(path)) {
        writeErrorLog("remove " + path);
    }
}

}  // namespace

std::string rotatedLogName(const std::string& name, std::chrono::system_clock::time_point now) {
    // The stem ends at the first dot, and a name without one is used whole.
    const std::string stem = name.substr(0, name.find('.'));
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
    return stem + "." + stamp + ".log";
}

void rotateLogFile(const Date& today, const std::string& folder, const std::string& name,
                   std::chrono::system_clock::time_point now) {
    const std::string path = filesys::joinPath(folder, name);
    Date created = Date::fileCreationDate(path);
    // The crash rule comes first, so a name holding both "crash" and "error" gets 30 days and not
    // 10.
    if (name.find("crash") != std::string::npos) {
        removeWhenOlder(today, created, kCrashFileDays, path);
        return;
    }
    if (name == "access.log" || name == "error.log") {
        // The file may have been made today by truncating yesterday's: its
        // first line tells the day its entries began.
        if (name == "error.log" && created == today) {
            const Bytes text = filesys::readFile(path);
            // A shorter file has no full date to read and keeps its creation date.
            if (text.size() >= kLogDateLength) {
                created = Date::parse(std::string(text.begin(), text.begin() + kLogDateLength));
            }
        }
        if (created == today) {
            return;
        }
        const std::string target = filesys::joinPath(folder, rotatedLogName(name, now));
        if (std::rename(path.c_str(), target.c_str()) != 0) {
            throw filesys::FileIOError(path, "QS-0012", false);
        }
        // For error.log this comes after the rename, so the line begins the new file and is not
        // added to the rotated one.
        writeErrorLog("rename " + path);
        return;
    }
    // The current logs have returned above, so these wider matches meet only other names, such as
    // "error.2023-07-28_105746.log".
    if (name.find("access") != std::string::npos || name.find("error") != std::string::npos) {
        removeWhenOlder(today, created, kRotatedLogDays, path);
        return;
    }
    if (filesys::deleteFile(path)) {
        writeErrorLog("remove " + path);
    }
}

void rotateLogs(const Date& today, std::chrono::system_clock::time_point now) {
    try {
        const std::string folder =
            filesys::joinPath(getHostFolder(), std::string(panel::kLogFolderName));
        // What a link in place of "logs" leads to is not ours to rename or
        // remove.
        if (!UniqueFd(platform::openOwnFolder(folder.c_str())).valid()) {
            return;
        }
        // The names are collected before the first rename, so a file renamed in this run is not
        // visited again under its new name.
        for (const std::string& name : filesys::listFolder(folder, true, false, false)) {
            try {
                rotateLogFile(today, folder, name, now);
            } catch (const std::exception& error) {
                writeErrorLog(error.what());
            }
        }
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    } catch (...) {
        writeErrorLog("Error making log rotation");
    }
}
