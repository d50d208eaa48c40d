#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

// A zip archive held in memory as a list of named entries. The file commands
// hand a set of files to the caller as one archive and write out the files
// of an archive the caller sends.
class ZipArchive {
public:
    struct Entry {
        // The path inside the archive as stored (bytes are not converted);
        // "/" separates folders.
        std::string name;
        // The uncompressed content; empty for a folder.
        Bytes data;
        // Set when the archive marks the entry as a folder.
        bool isFolder = false;
        // Set when the archive gives the file a Unix mode with an execute
        // bit; written as mode 0755 when packed.
        bool executable = false;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // what() gives the catalogue text in the language current at the call.
    class PackError : public std::exception {
    public:
        const char* what() const noexcept override;
    };
    class UnpackError : public std::exception {
    public:
        const char* what() const noexcept override;
    };

    // An archive read one entry at a time: the names and sizes the archive
    // records come first, each entry's content is then streamed in chunks, so
    // an entry never has to be held whole.
    class Reader {
    public:
        struct Header {
            std::string name;  // as stored
            bool isFolder = false;
            bool executable = false;  // a Unix mode with an execute bit
            uint64_t size = 0;        // the uncompressed size the archive records
        };
        using Sink = std::function<void(std::span<const uint8_t>)>;

        // archive must outlive the reader. Throws UnpackError as the
        // constructor of ZipArchive does.
        explicit Reader(const Bytes& archive);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        const std::vector<Header>& headers() const noexcept { return headers_; }
        // Hands the entry's content to sink chunk by chunk. Content longer or
        // shorter than recorded, or with another CRC, throws UnpackError
        // (after sink has seen some of it).
        void read(size_t index, const Sink& sink) const;

    private:
        struct Archive;
        std::unique_ptr<Archive> archive_;
        std::vector<Header> headers_;
    };

    ZipArchive() = default;
    // Reads every entry of archive, in archive order. Anything that is not a
    // readable zip archive (including empty bytes, encrypted entries and
    // entries whose content does not match their recorded size or CRC)
    // throws UnpackError.
    explicit ZipArchive(const Bytes& archive);

    // An archive of the folder's tree: for each sub-folder a folder entry
    // "<prefix><name>/" and then its own tree, then the folder's files (an
    // executable one marked so), so sub-folders come before their parent's
    // files. A folder or file that
    // cannot be read throws the filesys error.
    static ZipArchive fromFolder(const std::string& folder);

    // Appends a copy of entry.
    void addEntry(const Entry& entry);
    std::vector<Entry> entries() const { return entries_; }
    // The entries without a copy, for archives too large to copy.
    const std::vector<Entry>& entryList() const noexcept { return entries_; }

    // Writes the entries, in list order, at compression level 9. Every "\" in
    // a name is replaced by "/" first, and the list keeps the rewritten name.
    // A name that ends in "/" is a folder and must carry no data. Throws
    // PackError when an entry cannot be written (folder with data, a name
    // that is empty, absolute or given twice).
    Bytes pack();

private:
    std::vector<Entry> entries_;
};
