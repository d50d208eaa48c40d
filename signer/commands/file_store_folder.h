#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "platform/files/unique_fd.h"

// The folder a page keeps its files in, reached only from below: every file
// is opened relative to the folder's own handle, never through a link and
// never above it, so a link the folder holds (to a file or to a folder
// elsewhere) is no way out. Only regular files directly in the folder or in
// a first-level subfolder are listed, read or deleted; hidden names (any
// part beginning with ".") are never touched, and written files carry no
// execute bits.
class FileStoreFolder {
public:
    // One file the folder offers: its relative name ("name", or
    // "subfolder\name"), where it lies and its size.
    struct File {
        std::string name;
        std::string subfolder;  // empty for a file directly in the folder
        std::string fileName;
        uint64_t size = 0;
    };
    using Sink = std::function<void(std::span<const uint8_t>)>;
    using Producer = std::function<void(const Sink&)>;

    // Opens the folder (a link in the path the user chose is followed). A
    // folder that cannot be opened throws filesys::ReadFolderError.
    explicit FileStoreFolder(std::string path);

    // True when a page must not write a file of that relative name (parts
    // separated by "/" or "\"): an empty part, a part beginning with "."
    // (hidden names, "." and ".."), or a name that the desktop or a shell
    // would run (".desktop", shell and script endings).
    static bool isRefusedName(std::string_view relativeName);

    // The regular files directly in the folder in ascending byte order of
    // their names, then, when withFolders, those of each first-level
    // subfolder (in the listing's order) with relative names. Links, hidden
    // names and anything that is no regular file or folder are left out; an
    // unreadable subfolder counts as empty. An unreadable folder throws
    // filesys::ReadFolderError.
    std::vector<File> files(bool withFolders) const;

    // The file's content; filesys::ReadFileError when it is gone, was
    // replaced by something else than a regular file, or cannot be read.
    Bytes read(const File& file) const;

    // Writes the file of a relative name, whose content produce hands to its
    // sink: the folders on the way are made (0700), the content goes to a
    // temporary file that is renamed over the old file only once it is
    // whole. A new file is 0600, a replaced one keeps its mode without
    // execute bits. A refused name, a link or another kind of file on the
    // way or in the file's place throws filesys::WriteFileError and leaves
    // it as it was; an exception of produce leaves the old file too.
    void write(const std::string& relativeName, const Producer& produce) const;

    // Deletes the file; false when it cannot be deleted.
    bool remove(const File& file) const;
    // Removes each first-level subfolder that is empty.
    void removeEmptySubfolders() const;

private:
    std::string pathOf(const std::string& relativeName) const;
    UniqueFd openSubfolder(const std::string& name) const;

    std::string path_;
    UniqueFd fd_;
};
