#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/process_list.h"
#include "platform/process/tcp_connections.h"

// The texts of the report files about the machine: its processes, its TCP
// connections and the listing of the host folder.
namespace diagnostics {

// Four lines per process ("Name:", "ID:", "Parent ID:", "Is current user:",
// labels padded to 17 characters) and an empty line, CR LF after each.
std::string processListText(const std::vector<detector::ProcessEntry>& processes,
                            const std::function<bool(uint32_t)>& isOfCurrentUser);

// Four lines per row ("Local address:", "Remote address:", "State:",
// "Process ID:", labels padded to 16 characters) and an empty line; an
// address of 0 reads "0.0.0.0".
std::string tcpConnectionsText(const std::vector<detector::TcpConnection>& rows);

// The host folder's path, its files, then per sub-folder its files as
// "folder/file" or, for one without files, "folder/"; one level deep, names
// in byte order, lines joined with "\n". ReadFolderError when the host
// folder cannot be listed.
std::string hostFolderListing(const std::string& hostFolder);

}  // namespace diagnostics
