#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "platform/files/unique_fd.h"
#include "signer/commands/service_folders.h"

// The folder a page keeps its files in, reached only from below: every file
// is opened relative to the folder's own handle, never through a link and
// never above it, so a link the folder holds (to a file or to a folder
// elsewhere) is no way out. Only regular files directly in the folder or in
// a first-level subfolder are listed, read or deleted; hidden names (any
// part beginning with ".") are never touched, and written files carry no
// execute bits. No folder of the service or the kernel is ever used or
// entered (ServiceFolders).
class FileStoreFolder {
public:
    // One file the folder offers: its relative name ("name", or
    // "subfolder\name"), where it lies and its size.
    struct File {
        std::string name;       // as the page sees it (shownName)
        std::string subfolder;  // on disk; empty for a file directly in the folder
        std::string fileName;   // on disk
        uint64_t size = 0;
    };
    using Sink = std::function<void(std::span<const uint8_t>)>;
    using Producer = std::function<void(const Sink&)>;

    enum class Opening { kExisting, kCreatingIt };

    // Opens the folder as it was allowed: its path is a resolved one, so a
    // link anywhere on it means the folder was swapped since. With
    // kCreatingIt a missing folder is made (one level, 0700) in its parent,
    // which must exist. A folder that cannot be opened throws
    // filesys::ReadFolderError; one reached through a link, hidden at any
    // depth, of the service or on a pseudo file system throws FolderRefused.
    explicit FileStoreFolder(std::string path, Opening opening = Opening::kExisting);

    // What tells a folder from one put in its place later: its device and
    // inode as text; empty when the folder cannot be opened without
    // following a link.
    static std::string identityOf(const std::string& path);
    std::string identity() const;

    // True when a resolved folder path must not be used: a part of it reads
    // as hidden (file_store_names::readsAsHidden), at any depth.
    static bool hasRefusedPart(const std::string& realPath);

    // The folder a page proposes as the system resolves it: the longest part
    // that exists, links resolved, followed by the rest as given. A path
    // through a magic link of /proc, or through something other than a
    // folder, throws FolderRefused. path is absolute, without "." or "..".
    static std::string resolve(const std::string& path);

    // A name of the disk as the page knows it. A page's names are UTF-8 and
    // use "\" between folders, so a name that is UTF-8 without "\" is
    // itself; any other is spelled in one pass with each byte outside
    // well-formed UTF-8, each "\" and each "%" as "%XX" (upper-case hex),
    // so that no two such names share a spelling.
    static std::string shownName(std::string_view name);
    // A relative name ("/" or "\" between its parts) as errors name it:
    // each part as shownName shows it, "/" between them; UTF-8, as an
    // error's text is JSON.
    static std::string shownPath(std::string_view relativeName);

    // True when a page must not write a file of that relative name (parts
    // separated by "/" or "\"): a part file_store_names::isRefusedPart
    // refuses (empty, hidden, ending in a dot or a blank, holding a character
    // nobody sees), or a file's name that makes it run
    // (file_store_names::isRunnableName), both judged as the user reads them.
    static bool isRefusedName(std::string_view relativeName);

    // The regular files directly in the folder in ascending byte order of
    // their names, then, when withFolders, those of each first-level
    // subfolder (in the listing's order) with relative names, as shownName
    // shows them. Links, hidden names and anything that is no regular file
    // or folder are left out; an unreadable subfolder counts as empty. A file
    // or subfolder whose escaped spelling is the name of another of its kind
    // beside it stays out while that one is there, so each relative name
    // listed names exactly one file. An unreadable folder throws
    // filesys::ReadFolderError.
    std::vector<File> files(bool withFolders) const;

    // The file's content; filesys::ReadFileError when it is gone, was
    // replaced by something else than a regular file, or cannot be read.
    Bytes read(const File& file) const;

    // Files written as one: each goes to a temporary file beside its place
    // as it is added; commit() syncs them all to disk at once and then puts
    // each in place. What was not put in place is removed when the writing
    // ends, so an archive refused midway leaves the old files as they were.
    class Writing {
    public:
        explicit Writing(const FileStoreFolder& folder) : folder_(folder) {}
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

        // Writes the file of a relative name (as a page gives it, "/" or "\"
        // between folders), whose content produce hands to its sink: the
        // folders on the way are made (0700). A new file is 0600, a replaced
        // one keeps its mode without execute bits. A refused name, a link or
        // another kind of file on the way or in the file's place, or a
        // folder of the service on the way throws filesys::WriteFileError;
        // an exception of produce goes through.
        void add(const std::string& relativeName, const Producer& produce);
        // Puts the files in place, in the order added; the first that cannot
        // be throws filesys::WriteFileError, and those before it stay.
        void commit();

    private:
        struct Staged {
            std::string relativeName;
            std::string temporary;
            bool placed = false;
        };
        UniqueFd folderOf(const std::string& relativeName, bool creating) const;

        const FileStoreFolder& folder_;
        std::vector<Staged> staged_;
    };

    // Deletes the file; false when it cannot be deleted.
    bool remove(const File& file) const;
    // Removes each first-level subfolder that is empty.
    void removeEmptySubfolders() const;

    // The full path of a relative name as errors name it (shownPath).
    std::string pathOf(const std::string& relativeName) const;

private:
    // The subfolder of an open folder, never a link nor a service folder;
    // invalid when it cannot be opened (errno tells why).
    UniqueFd openSubfolder(int parent, const std::string& name) const;
    UniqueFd openSubfolder(const std::string& name) const;

    std::string path_;
    ServiceFolders serviceFolders_;
    UniqueFd fd_;
};
