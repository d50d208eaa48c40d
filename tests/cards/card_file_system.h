#pragma once

// An ISO 7816-4 file system on the card side: a master file 3F00, dedicated
// files (with an optional DF name) and elementary files, each kept with the
// FCP template it was created with. It answers SELECT (by file identifier,
// DF name or path), READ BINARY, UPDATE BINARY, WRITE BINARY, CREATE FILE,
// DELETE FILE and ACTIVATE FILE like a card with a file system would. SELECT
// with P1 09 takes a path that starts in the current DF.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "tests/cards/command_apdu.h"

namespace cards {

inline constexpr uint8_t kDescriptorDf = 0x38;
inline constexpr uint8_t kDescriptorTransparent = 0x01;

struct CardFile {
    uint16_t fid = 0;
    uint8_t descriptor = kDescriptorTransparent;
    Bytes dfName;
    Bytes fcp;  // the template SELECT answers with
    Bytes content;
    std::optional<size_t> maxSize;  // tag 80 of the template
    bool activated = false;
    CardFile* parent = nullptr;
    std::vector<std::unique_ptr<CardFile>> children;

    bool isDf() const { return descriptor == kDescriptorDf; }
    CardFile* child(uint16_t id) const;
};

class CardFileSystem {
public:
    CardFileSystem();

    // The master file's template with tag 81 (free memory, two bytes) inside
    // its proprietary template A5.
    void setFreeMemory(uint16_t bytes);
    // Removes every file below the master file, which becomes current.
    void format();

    // Builders for test set-up; the parent defaults to the master file.
    CardFile& addDf(uint16_t fid, const std::string& name = {}, CardFile* parent = nullptr);
    CardFile& addEf(uint16_t fid, Bytes content, CardFile* parent = nullptr);

    // Finds a file by path of file identifiers from the master file (the
    // master file's own 3F00 may lead the path).
    CardFile* find(const std::vector<uint16_t>& path) const;
    CardFile* findDfByName(const Bytes& name) const;
    CardFile* current() const { return current_; }

    // The answer to a file command; no value for any other instruction.
    std::optional<Bytes> handle(const CommandApdu& command);
    // SELECT of the first (or the next) file of the current DF, as the
    // tokens walk a directory: the file's FCP, or 6A82 past the last one.
    Bytes selectInDf(bool first);

private:
    Bytes select(const CommandApdu& c);
    Bytes readBinary(const CommandApdu& c);
    Bytes writeBinary(const CommandApdu& c);
    Bytes createFile(const CommandApdu& c);
    Bytes deleteFile(const CommandApdu& c);
    Bytes activateFile(const CommandApdu& c);
    CardFile* currentDf() const;
    CardFile* selectById(uint16_t fid) const;

    std::unique_ptr<CardFile> master_;
    CardFile* current_ = nullptr;
};

// The simple TLVs of an FCP template 62 L …; the template's own header is
// skipped. Throws std::invalid_argument for a malformed template.
struct FcpFields {
    std::optional<uint16_t> fid;
    std::optional<uint8_t> descriptor;
    Bytes dfName;
    std::optional<size_t> size;
};
FcpFields parseFcp(const Bytes& fcp);

}  // namespace cards
