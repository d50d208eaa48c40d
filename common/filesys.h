#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

// File and folder operations shared by the commands, the key stores and the
// settings store. Paths are UTF-8. Failures of reads and writes throw the
// FileIOError family, whose messages come from baseMessages; folder creation,
// removal and file deletion answer with a boolean instead.
namespace filesys {

// A failed file or folder operation: the path as the caller gave it and the
// finished message, looked up when the error is made.
class FileIOError : public std::exception {
public:
    // The message is the text of code with "%1" = path and "%2" = the detail
    // text of errno as it is at this moment (errorText).
    FileIOError(std::string path, const char* code, bool isFolder);
    // The same with the detail text given.
    FileIOError(std::string path, const char* code, const std::string& detail);

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& path() const noexcept { return path_; }
    // The message's code ("QS-0006" …).
    const std::string& code() const noexcept { return code_; }
    // The errno the failure left; 0 when the detail was given instead.
    int errorNumber() const noexcept { return errorNumber_; }

private:
    FileIOError(std::string path, const char* code, int errorNumber, bool isFolder);

    std::string path_;
    std::string code_;
    std::string message_;
    int errorNumber_ = 0;
};

// "Error reading file" (QS-0006).
class ReadFileError : public FileIOError {
public:
    explicit ReadFileError(std::string path);
    ReadFileError(std::string path, const std::string& detail);
};

// "Error writing file" (QS-0007).
class WriteFileError : public FileIOError {
public:
    explicit WriteFileError(std::string path);
};

// "Error reading folder" (QS-0008).
class ReadFolderError : public FileIOError {
public:
    explicit ReadFolderError(std::string path);
};

// The folders that callers ask for; the numbers are the system's folder ids.
enum class KnownFolder : int {
    LocalAppData = 28,  // the user's application data ($XDG_DATA_HOME)
    Profile = 40,       // the user's home folder
};

// The detail text for a C error number; for ENOENT the folder flag chooses
// between "check that the folder exists" and "no such file". 0 gives an empty
// text, a number without a catalogue text the C library's own text.
std::string errorText(int errorNumber, bool isFolder);

// Creates one folder, open to its owner only whatever the umask; false when
// it cannot be made, also when it exists.
bool createDirectory(const std::string& path);

// Creates under base the folders leading to the relative file path
// relativePath (split at "/" and "\"; empty and blank parts are dropped);
// the last part is the file's name and is not created.
// Never throws for file-system errors.
void createDirectories(const std::string& relativePath, const std::string& base);

// Removes a folder, with all its content when recursive. A folder that is
// already gone counts as removed. Links inside the folder are removed, never
// followed. Never throws for file-system errors.
bool removeAll(const std::string& path, bool recursive = true);

// Deletes the regular files whose names match, in the folder and in every
// folder below it. Links are neither followed nor deleted: a link to a
// folder elsewhere is no way into it. ReadFolderError when a folder of the
// tree cannot be read.
void deleteFilesInTree(const std::string& folder,
                       const std::function<bool(const std::string& name)>& matches);

// The text before the last "/" or "\"; the whole path when it has neither;
// empty when the only separator is the first character.
std::string parentPath(const std::string& path);

// base + "/" + name, without looking for a separator already there.
std::string joinPath(const std::string& base, const std::string& name);

// The path of a known folder; std::runtime_error with the QS-0004 text when it
// cannot be found.
std::string knownFolderPath(KnownFolder folder);
std::string localAppDataPath();
std::string userProfilePath();

// The names (not paths) of the folder's files and/or sub-folders, "." and
// ".." left out, in the order the file system gives them; a link counts as
// what it points to. A missing folder gives an empty list when ignoreMissing
// is set; every other failure throws ReadFolderError.
std::vector<std::string> listFolder(const std::string& path, bool wantFiles, bool wantFolders,
                                    bool ignoreMissing);

// The whole file. Bounds are inclusive and 0 means no bound. A file that
// cannot be opened or read, or that is no regular file (a pipe, a device: its
// open does not wait), throws ReadFileError; a file outside the bounds
// throws FileIOError with "size less than allowed" (QS-0010) or "size larger
// than allowed" (QS-0011), which is deliberately not a ReadFileError: callers
// that create a missing file on ReadFileError must not replace a file that
// exists.
Bytes readFile(const std::string& path, uint64_t minSize = 0, uint64_t maxSize = 0);

// Bounds what one read of a whole file (readFile, readUnlinkedFile) may hold:
// a larger file fails as when memory runs out (ReadFileError, ENOMEM). 0, as
// at start, leaves memory alone to bound it. For tests that show a caller
// does not read a file whole; nothing else sets it.
void setWholeReadBound(uint64_t bytes);

// readFile for a file that others may have planted links to or at: a
// symbolic link at the name, or a file with a second (hard) link, throws
// ReadFileError instead of giving what the link leads to.
Bytes readUnlinkedFile(const std::string& path, uint64_t minSize = 0, uint64_t maxSize = 0);

// Every file of the folder read with readFile and the same bounds, by name. An
// unreadable folder gives an empty map; an unreadable file is left out. It
// reads whatever the folder holds, links included, so it is for folders of
// our own: the file store opens pages' folders through its own folder class
// (signer/commands/file_store_folder.h), which reads only the files a page
// names, below the folder's handle and never through a link.
std::map<std::string, Bytes> readFolderFiles(const std::string& path, uint64_t minSize = 0,
                                             uint64_t maxSize = 0);

// The size of a regular file (a link counts as what it points to), learnt
// without reading it; none when it is no regular file or cannot be opened
// for reading.
std::optional<uint64_t> regularFileSize(const std::string& path);

// true when the file was deleted or did not exist in an existing folder;
// false otherwise (a missing folder, a folder in place of the file, no right).
bool deleteFile(const std::string& path);

// The file path names: a symbolic link followed to the file it points to;
// the path itself when it is no link or the link leads nowhere.
std::string resolvedPath(const std::string& path);

// Replaces the file's whole content. The bytes go to a temporary file in the
// same folder, which is flushed to disk and renamed over the target, so a
// reader sees the old content or the new one and never a part; a new file is
// its owner's alone (0600 whatever the umask), a replaced file keeps its
// permissions (and its owner, where the writer may give it), and a link
// keeps pointing at the file it names.
// The temporary file is unnamed (O_TMPFILE) until just before the rename
// where the file system allows it, so a writer that is killed leaves nothing
// behind; elsewhere it is ".<name>.<pid>.<n>.tmp". A device or pipe in place
// of the file is written directly. Any failure throws WriteFileError and
// leaves the old file and no temporary file behind.
void writeFile(const std::string& path, std::span<const uint8_t> data);
// Adds data after the file's content: the content is copied on disk, never
// read into memory, into a new file that replaces the file as writeFile
// replaces it (its owner kept where the writer may). A file that does not
// exist gets just the data. One that exists but cannot be read throws
// ReadFileError and is left as it was; a failure to write the new file (a
// disk that fills meanwhile) throws WriteFileError and leaves the old file.
void appendToFile(const std::string& path, std::span<const uint8_t> data);
// Removes the temporary files of path that writers killed in the middle of
// writeFile left behind (copies of older content). Only for callers holding
// the lock that every writer of path takes: a temporary file is then never
// one still being written.
void removeTemporaryLeftovers(const std::string& path);
// writeFile for a file that holds a key, a container, a secret, settings or
// a log: a replaced file also loses every right of its group and others.
void writePrivateFile(const std::string& path, std::span<const uint8_t> data);
// writeFile for a file at a name that others may have planted a link at:
// whatever is at the name (a link, a pipe, a file) is replaced by the new
// file, never written through, and the new file is its owner's alone.
void replaceWithPrivateFile(const std::string& path, std::span<const uint8_t> data);
// replaceWithPrivateFile for a file in one of the host folder's own working
// folders ("<host>/tmp/info.zip", "<host>/conf/nginx.conf") that others may
// read or run: the new file gets the permission bits of mode, whatever the
// umask. A link at the folder's name is never written through either, but
// throws WriteFileError, as a missing folder does; the folders above it are
// taken as they are named.
void replaceInOwnFolder(const std::string& path, std::span<const uint8_t> data, uint32_t mode);
// replaceInOwnFolder for the file named name in folder.
void writeFileIn(const std::string& folder, const std::string& name, std::span<const uint8_t> data,
                 uint32_t mode);
// replaceWithPrivateFile, with the permission bits of mode, for the file at
// relativePath ("/" or "\" between folders)
// below the folder base, which is taken as it is named: the folders on the
// way are made where missing (their owner's alone), and one that is a link
// or no folder throws WriteFileError with nothing written, so nothing lands
// outside base. A relativePath that climbs ("..") is refused the same way.
void replaceBelow(const std::string& base, const std::string& relativePath,
                  std::span<const uint8_t> data, uint32_t mode);

}  // namespace filesys
