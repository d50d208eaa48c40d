/*
 * Renders process entries, TCP rows and the host folder as plain text for the report. The first
 * two functions only format the rows they are given, asking the caller's predicate about
 * ownership, while the listing reads the disk itself. Tables use the panel's line break and end
 * each block with an empty line; the listing uses "\n" and has no final line break.
 */
#include "panel/diagnostics/report_files.h"

#include <algorithm>

#include "common/filesys.h"
#include "common/text_utils.h"
#include "panel/widgets/panel_constants.h"

namespace diagnostics {
namespace {

std::string addressText(uint32_t address, uint32_t port) {
    return (address == 0 ? std::string("0.0.0.0") : detector::ipv4ToText(address)) + ":" +
           std::to_string(port);
}

// The two flags choose files or folders. Sorting makes the result independent of the order in
// which the file system returns names; the comparison is by byte, so "B" comes before "a".
std::vector<std::string> sortedNames(const std::string& folder, bool files, bool folders) {
    std::vector<std::string> names = filesys::listFolder(folder, files, folders, false);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string processListText(const std::vector<detector::ProcessEntry>& processes,
                            const std::function<bool(uint32_t)>& isOfCurrentUser) {
    const std::string_view lineBreak = panel::kLineBreak;
    std::string text;
    for (const detector::ProcessEntry& process : processes) {
        text.append("Name:            ").append(process.name).append(lineBreak);
        text.append("ID:              ").append(std::to_string(process.pid)).append(lineBreak);
        text.append("Parent ID:       ")
            .append(std::to_string(process.parentPid))
            .append(lineBreak);
        // The predicate is asked once per entry while the text is built, so a process may already
        // have ended by then.
        text.append("Is current user: ")
            .append(utils::boolToString(isOfCurrentUser(process.pid)))
            .append(lineBreak);
        text.append(lineBreak);
    }
    return text;
}

std::string tcpConnectionsText(const std::vector<detector::TcpConnection>& rows) {
    const std::string_view lineBreak = panel::kLineBreak;
    std::string text;
    for (const detector::TcpConnection& row : rows) {
        text.append("Local address:  ")
            .append(addressText(row.localAddress, row.localPort))
            .append(lineBreak);
        text.append("Remote address: ")
            .append(addressText(row.remoteAddress, row.remotePort))
            .append(lineBreak);
        text.append("State:          ").append(row.stateName).append(lineBreak);
        text.append("Process ID:     ").append(std::to_string(row.ownerPid)).append(lineBreak);
        text.append(lineBreak);
    }
    return text;
}

std::string hostFolderListing(const std::string& hostFolder) {
    std::string text = hostFolder;
    for (const std::string& file : sortedNames(hostFolder, true, false)) {
        text.append("\n").append(file);
    }
    for (const std::string& folder : sortedNames(hostFolder, false, true)) {
        const std::vector<std::string> files =
            sortedNames(filesys::joinPath(hostFolder, folder), true, false);
        // Only files count here: a folder holding nothing but sub-folders is also written as
        // "folder/", and those sub-folders are not mentioned.
        if (files.empty()) {
            text.append("\n").append(folder).append("/");
        }
        for (const std::string& file : files) {
            text.append("\n").append(filesys::joinPath(folder, file));
        }
    }
    return text;
}

}  // namespace diagnostics
