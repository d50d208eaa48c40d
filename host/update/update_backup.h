#pragma once

#include <string>

#include "common/zip_archive.h"
#include "platform/files/unique_fd.h"

// The folder "backup" of the host folder, where an update keeps the
// installed copies of the files it replaces. Whatever is found at that name
// (a link to a folder elsewhere, the tree of an update cut short) is
// removed, never used: the copies go into a folder just made, through
// descriptors opened without following links, so no file outside it is
// written or read back as a backup.
class UpdateBackup {
public:
    explicit UpdateBackup(const std::string& hostFolder);

    // Starts an empty backup. Throws filesys::WriteFileError when the folder
    // cannot be made anew.
    void renew();

    // Copies the installed file of that name (relative to the host folder,
    // "/" or "\" between folders) into the backup under the same name,
    // keeping its mode; false when there is nothing to copy (the file is not
    // installed yet, it or a folder on its way is a link, or it cannot be
    // read) or the copy cannot be made.
    bool keep(const std::string& name) const;

    // The backed-up files as an archive. filesys::ReadFolderError when there
    // is no backup folder, or a link stands in its place.
    ZipArchive contents() const;

    // Removes the backup, or a link at its name.
    void discard() const;

    const std::string& path() const { return path_; }

private:
    std::string hostFolder_;
    std::string path_;
    UniqueFd folder_;
};
