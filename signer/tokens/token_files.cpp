#include "signer/tokens/token_files.h"

#include <algorithm>
#include <stdexcept>

#include "common/hex.h"
#include "common/trace.h"
#include "pki/der.h"
#include "signer/records/apdu_errors.h"

const char* InvalidFileMetaName::what() const noexcept {
    return "Некорректное имя файла метаинформации";
}

namespace apdu {
namespace {

// The simple TLVs of a template start after its own tag and length.
constexpr uint8_t kFcpBody = 2;

}  // namespace

Bytes fileId(uint8_t high, uint8_t low) {
    return {high, low};
}

Bytes filePath(const Bytes& first, const Bytes& second) {
    if (first.size() != 2 || second.size() != 2) {
        throw InvalidFileMetaName();
    }
    return {first[0], first[1], second[0], second[1]};
}

bool fcpIsEmpty(const Bytes& fcp) {
    return fcp.empty();
}

uint16_t fcpSize(const Bytes& fcp) {
    const Bytes value = findSimpleTlv(0x80, fcp, kFcpBody);
    if (value.size() == 2) {
        return static_cast<uint16_t>(value[0] << 8 | value[1]);
    }
    return value.size() == 1 ? value[0] : 0;
}

uint8_t fcpDescriptor(const Bytes& fcp) {
    const Bytes value = findSimpleTlv(0x82, fcp, kFcpBody);
    return value.size() == 1 ? value[0] : 0;
}

Bytes fcpFileId(const Bytes& fcp) {
    return findSimpleTlv(0x83, fcp, kFcpBody);
}

Bytes fcpProprietary(const Bytes& fcp) {
    return findSimpleTlv(0xA5, fcp, kFcpBody);
}

}  // namespace apdu

bool TokenFileCommands::selectFile(const Bytes& idOrPath, bool tolerateMissing, uint8_t p1) {
    TraceScope trace("AbstractToken::selectFile");
    try {
        channel_.executeCommand(apdu::Command(0x00, 0xA4, p1, 0x0C, idOrPath), false);
    } catch (const apdu::FileNotFound&) {
        if (!tolerateMissing) {
            throw;
        }
        return false;
    }
    return true;
}

bool TokenFileCommands::selectFile(std::string_view dfName, bool tolerateMissing, uint8_t p1) {
    return selectFile(Bytes(dfName.begin(), dfName.end()), tolerateMissing, p1);
}

Bytes TokenFileCommands::getFileMeta(const Bytes& fileId, uint8_t p1) {
    TraceScope trace("AbstractToken::getFileMeta");
    const apdu::Response answer =
        channel_.executeCommand(apdu::Command(0x00, 0xA4, p1, 0x04, fileId), true);
    Bytes fcp = answer.data();
    try {
        answer.checkStatus();
    } catch (const apdu::FileNotFound&) {
        return {};
    }
    return fcp;
}

Bytes TokenFileCommands::readBinaryData(uint16_t count) {
    TraceScope trace("AbstractToken::readBinaryData");
    Bytes data;
    data.reserve(count);
    // The offset is counted past the last chunk, so it never wraps round.
    for (uint32_t offset = 0; offset < count; offset += kChunk) {
        const auto le = static_cast<int16_t>(std::min(kChunk, count - offset));
        const apdu::Response answer =
            channel_.executeCommand(apdu::Command(0x00, 0xB0, static_cast<uint8_t>(offset >> 8),
                                                  static_cast<uint8_t>(offset), le),
                                    false);
        const Bytes chunk = answer.data();
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    return data;
}

void TokenFileCommands::writeBinaryData(const Bytes& data) {
    TraceScope trace("AbstractToken::writeBinaryData");
    if (data.size() > kMaxTransfer) {
        throw std::invalid_argument("Размер данных для записи не должен превышать 65535 байт");
    }
    const auto size = static_cast<uint32_t>(data.size());
    for (uint32_t offset = 0; offset < size; offset += kChunk) {
        const uint32_t length = std::min(kChunk, size - offset);
        const auto begin = data.begin() + offset;
        channel_.executeCommand(
            apdu::Command(0x00, 0xD6, static_cast<uint8_t>(offset >> 8),
                          static_cast<uint8_t>(offset), Bytes(begin, begin + length)),
            false);
    }
}

void TokenFileCommands::createFile(const Bytes& fcp) {
    TraceScope trace("AbstractToken::createFile");
    channel_.executeCommand(apdu::Command(0x00, 0xE0, 0x00, 0x00, fcp), false);
}

void TokenFileCommands::createFile(std::string_view fcpHex) {
    createFile(utils::fromHex(fcpHex));
}

bool TokenFileCommands::deleteFile(const Bytes& fileId, bool tolerateMissing) {
    TraceScope trace("AbstractToken::deleteFile");
    try {
        channel_.executeCommand(apdu::Command(0x00, 0xE4, 0x00, 0x00, fileId), false);
    } catch (const apdu::FileNotFound&) {
        if (!tolerateMissing) {
            throw;
        }
        return false;
    }
    return true;
}

void TokenFileCommands::activateFile(const Bytes& fileId) {
    TraceScope trace("AbstractToken::activateFile");
    channel_.executeCommand(apdu::Command(0x00, 0x44, 0x00, 0x00, fileId), false);
}

void TokenFileCommands::walkCurrentDf(const std::function<void(const Bytes& fcp)>& visit) {
    TraceScope trace("AbstractToken::walkCurrentDf");
    constexpr int kMaxFiles = 256;
    constexpr uint16_t kFileNotFound = 0x6A82;
    uint8_t p2 = 0x04;
    for (int i = 0; i < kMaxFiles; ++i) {
        const apdu::Response answer =
            channel_.executeCommand(apdu::Command(0x00, 0xA4, 0x00, p2), true);
        const Bytes fcp = answer.data();
        if (answer.sw() == kFileNotFound || fcp.empty()) {
            return;
        }
        visit(fcp);
        p2 = 0x06;
    }
}

void TokenFileCommands::changeReferenceData(uint8_t reference, const Bytes& newData) {
    TraceScope trace("AbstractToken::changeReferenceData");
    channel_.executeCommand(apdu::Command(0x00, 0x24, 0x01, reference, newData), false);
}
