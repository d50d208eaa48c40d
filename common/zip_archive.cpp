#include "common/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/filesys.h"
#include "common/message_catalog.h"

namespace {

// The DOS folder attribute in the low byte of an entry's external attributes.
constexpr zip_uint32_t kDosFolderAttribute = 0x10;
constexpr zip_uint32_t kAnyExecuteBit = 0111;
constexpr zip_uint32_t kExecutableFileMode = 0100755;
constexpr size_t kReadChunkSize = 64 * 1024;
constexpr int kCompressionLevel = 9;

// End-of-central-directory record of an archive without entries. The
// library does not write one (it removes an archive that ends up empty), but
// callers expect a valid archive.
constexpr uint8_t kEmptyArchive[22] = {'P', 'K', 5, 6};

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;
using FilePtr = std::unique_ptr<zip_file_t, FileClose>;
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

const char* catalogText(const char* code, const char* fallback) noexcept {
    try {
        return zipMessages.text(code);
    } catch (...) {
        return fallback;
    }
}

// Opens a read-only archive over bytes that the caller keeps alive.
ArchivePtr openForReading(const Bytes& archive) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_error_fini(&error);
    if (source == nullptr) {
        throw ZipArchive::UnpackError();
    }
    zip_error_init(&error);
    zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (opened == nullptr) {
        zip_source_free(source);
        throw ZipArchive::UnpackError();
    }
    return ArchivePtr(opened);
}

// Sets the entry's folder and execute flags from its name and its external
// attributes, whose high half is a Unix mode when the archive was made there.
void readKind(zip_t* archive, zip_uint64_t index, ZipArchive::Reader::Header& entry) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
        throw ZipArchive::UnpackError();
    }
    entry.isFolder = (!entry.name.empty() && entry.name.back() == '/') ||
                     (attributes & kDosFolderAttribute) != 0;
    entry.executable =
        !entry.isFolder && system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kAnyExecuteBit) != 0;
}

// Streams the entry's content and checks that it is exactly the recorded
// size (libzip checks the CRC at the end).
void streamEntry(zip_t* archive, zip_uint64_t index, zip_uint64_t recordedSize,
                 const ZipArchive::Reader::Sink& sink) {
    if (recordedSize > std::numeric_limits<uint32_t>::max()) {
        throw ZipArchive::UnpackError();
    }
    FilePtr file(zip_fopen_index(archive, index, 0));
    if (!file) {
        throw ZipArchive::UnpackError();
    }
    zip_uint64_t done = 0;
    uint8_t chunk[kReadChunkSize];
    for (;;) {
        const zip_int64_t read = zip_fread(file.get(), chunk, sizeof chunk);
        if (read < 0) {
            throw ZipArchive::UnpackError();
        }
        if (read == 0) {
            break;
        }
        if (static_cast<zip_uint64_t>(read) > recordedSize - done) {
            throw ZipArchive::UnpackError();
        }
        done += static_cast<zip_uint64_t>(read);
        sink(std::span<const uint8_t>(chunk, static_cast<size_t>(read)));
    }
    if (done != recordedSize) {
        throw ZipArchive::UnpackError();
    }
}

bool addToArchive(zip_t* archive, ZipArchive::Entry& entry) {
    const std::string& name = entry.name;
    if (name.empty() || name.front() == '/') {
        return false;
    }
    if (name.back() == '/') {
        return entry.data.empty() && zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_GUESS) >= 0;
    }
    // The source refers to the entry's bytes, which outlive zip_close.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    if (source == nullptr) {
        return false;
    }
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    if (entry.executable &&
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, kExecutableFileMode << 16) != 0) {
        return false;
    }
    return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                    kCompressionLevel) == 0;
}

Bytes readSource(zip_source_t* source) {
    if (zip_source_open(source) != 0) {
        throw ZipArchive::PackError();
    }
    Bytes result;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0) {
        result.reserve(stat.size);
    }
    uint8_t chunk[kReadChunkSize];
    zip_int64_t read = 0;
    while ((read = zip_source_read(source, chunk, sizeof chunk)) > 0) {
        result.insert(result.end(), chunk, chunk + read);
    }
    zip_source_close(source);
    if (read < 0) {
        throw ZipArchive::PackError();
    }
    return result;
}

}  // namespace

const char* ZipArchive::PackError::what() const noexcept {
    return catalogText("Z-0002", "Archive packing error");
}

const char* ZipArchive::UnpackError::what() const noexcept {
    return catalogText("Z-0001", "Archive unpacking error");
}

struct ZipArchive::Reader::Archive {
    ArchivePtr reader;
};

ZipArchive::Reader::Reader(const Bytes& archive) {
    // Empty bytes would open as an empty archive; they are not one.
    if (archive.empty()) {
        throw UnpackError();
    }
    archive_ = std::make_unique<Archive>(Archive{openForReading(archive)});
    zip_t* reader = archive_->reader.get();
    const zip_int64_t count = zip_get_num_entries(reader, 0);
    if (count < 0) {
        throw UnpackError();
    }
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(reader, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
            (stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
            throw UnpackError();
        }
        Header header;
        header.name = stat.name;
        readKind(reader, index, header);
        header.size = stat.size;
        headers_.push_back(std::move(header));
    }
}

ZipArchive::Reader::~Reader() = default;

void ZipArchive::Reader::read(size_t index, const Sink& sink) const {
    streamEntry(archive_->reader.get(), index, headers_.at(index).size, sink);
}

ZipArchive::ZipArchive(const Bytes& archive) {
    const Reader reader(archive);
    for (size_t index = 0; index < reader.headers().size(); ++index) {
        const Reader::Header& header = reader.headers()[index];
        Entry entry{header.name, {}, header.isFolder, header.executable};
        // The recorded size only caps the first allocation, so a forged size
        // cannot make us reserve more than the archive really holds.
        entry.data.reserve(std::min<uint64_t>(header.size, kReadChunkSize));
        reader.read(index, [&entry](std::span<const uint8_t> chunk) {
            entry.data.insert(entry.data.end(), chunk.begin(), chunk.end());
        });
        entries_.push_back(std::move(entry));
    }
}

void ZipArchive::addEntry(const Entry& entry) {
    entries_.push_back(entry);
}

Bytes ZipArchive::pack() {
    if (entries_.empty()) {
        return Bytes(std::begin(kEmptyArchive), std::end(kEmptyArchive));
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* created = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_error_fini(&error);
    if (created == nullptr) {
        throw PackError();
    }
    zip_error_init(&error);
    zip_t* opened = zip_open_from_source(created, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (opened == nullptr) {
        zip_source_free(created);
        throw PackError();
    }
    // The archive owns the source; keep a reference of our own so that the
    // written bytes can still be read after zip_close.
    zip_source_keep(created);
    SourcePtr source(created);
    ArchivePtr writer(opened);

    for (Entry& entry : entries_) {
        std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
        if (!addToArchive(writer.get(), entry)) {
            throw PackError();
        }
    }
    if (zip_close(writer.get()) != 0) {
        throw PackError();
    }
    writer.release();  // zip_close freed it
    return readSource(source.get());
}

namespace {

void addFolderTree(ZipArchive& archive, const std::string& folder, const std::string& prefix) {
    for (const std::string& name : filesys::listFolder(folder, false, true, false)) {
        const std::string entryName = prefix + name + "/";
        archive.addEntry({entryName, {}, true});
        addFolderTree(archive, filesys::joinPath(folder, name), entryName);
    }
    for (const std::string& name : filesys::listFolder(folder, true, false, false)) {
        const std::string path = filesys::joinPath(folder, name);
        struct stat status {};
        const bool executable = ::stat(path.c_str(), &status) == 0 && (status.st_mode & S_IXUSR);
        archive.addEntry({prefix + name, filesys::readFile(path), false, executable});
    }
}

}  // namespace

ZipArchive ZipArchive::fromFolder(const std::string& folder) {
    ZipArchive archive;
    addFolderTree(archive, folder, "");
    return archive;
}
