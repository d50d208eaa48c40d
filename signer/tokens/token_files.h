#pragma once

// The ISO 7816-4 file commands of tokens whose keys live in files, and the
// helpers that build file identifiers and read FCP templates (the answer of
// a SELECT with P2 04: 62 L, then simple TLVs). None of the commands opens a
// connection: the caller holds one.

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

#include "common/bytes.h"
#include "signer/tokens/apdu_channel.h"

// A file identifier that is not two bytes long.
class InvalidFileMetaName : public std::exception {
public:
    const char* what() const noexcept override;
};

namespace apdu {

// P1 of SELECT.
inline constexpr uint8_t kSelectById = 0x00;
inline constexpr uint8_t kSelectByName = 0x04;
inline constexpr uint8_t kSelectByPath = 0x08;

Bytes fileId(uint8_t high, uint8_t low);
// The four bytes of a path of two file identifiers; InvalidFileMetaName
// unless each part is exactly two bytes.
Bytes filePath(const Bytes& first, const Bytes& second);

bool fcpIsEmpty(const Bytes& fcp);
// Tag 80: two bytes big-endian, one byte as it is, 0 otherwise.
uint16_t fcpSize(const Bytes& fcp);
// Tag 82 when it is exactly one byte, else 0.
uint8_t fcpDescriptor(const Bytes& fcp);
// Tag 83.
Bytes fcpFileId(const Bytes& fcp);
// Tag A5, itself a chain of simple TLVs.
Bytes fcpProprietary(const Bytes& fcp);

}  // namespace apdu

class TokenFileCommands {
public:
    // Largest transfer of readBinaryData and writeBinaryData.
    static constexpr uint32_t kMaxTransfer = 0xFFFF;
    // Bytes per READ BINARY and UPDATE BINARY.
    static constexpr uint32_t kChunk = 240;

    explicit TokenFileCommands(apdu::Channel& channel) : channel_(channel) {}

    // SELECT with P2 0C. A missing file (6A82) gives false when tolerated and
    // apdu::FileNotFound otherwise.
    bool selectFile(const Bytes& idOrPath, bool tolerateMissing, uint8_t p1);
    bool selectFile(std::string_view dfName, bool tolerateMissing, uint8_t p1);
    // SELECT with P2 04: the FCP template, empty for a missing file.
    Bytes getFileMeta(const Bytes& fileId, uint8_t p1);
    // READ BINARY of the current file in chunks of 240 bytes.
    Bytes readBinaryData(uint16_t count);
    // UPDATE BINARY in chunks of 240 bytes; std::invalid_argument before any
    // command for more than 65535 bytes.
    void writeBinaryData(const Bytes& data);
    void createFile(const Bytes& fcp);
    void createFile(std::string_view fcpHex);
    bool deleteFile(const Bytes& fileId, bool tolerateMissing);
    // Without a file id: the current file.
    void activateFile(const Bytes& fileId = {});
    void changeReferenceData(uint8_t reference, const Bytes& newData);
    // SELECT first, then next, with FCP over the files of the current DF,
    // each FCP to visit (which may read the file it names). The answers are
    // not status-checked: a missing file or an empty FCP ends the walk, and
    // so does a card that answers more files than a directory holds.
    void walkCurrentDf(const std::function<void(const Bytes& fcp)>& visit);

private:
    apdu::Channel& channel_;
};
