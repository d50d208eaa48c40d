#include "tests/cards/card_file_system.h"

#include <algorithm>
#include <stdexcept>

namespace cards {
namespace {

enum : uint16_t {
    kOk = 0x9000,
    kWrongLength = 0x6700,
    kNotAllowed = 0x6986,
    kWrongData = 0x6A80,
    kFileNotFound = 0x6A82,
    kWrongP1P2 = 0x6A86,
    kFileExists = 0x6A89,
    kOffsetOutside = 0x6B00,
};

constexpr uint16_t kMasterFid = 0x3F00;

uint16_t fidOf(const Bytes& data, size_t at = 0) {
    return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

Bytes masterFcp(const Bytes& proprietary) {
    Bytes body{0x82, 0x01, kDescriptorDf, 0x83, 0x02, 0x3F, 0x00};
    if (!proprietary.empty()) {
        body.push_back(0xA5);
        body.push_back(static_cast<uint8_t>(proprietary.size()));
        body.insert(body.end(), proprietary.begin(), proprietary.end());
    }
    Bytes fcp{0x62, static_cast<uint8_t>(body.size())};
    fcp.insert(fcp.end(), body.begin(), body.end());
    return fcp;
}

Bytes makeFcp(uint16_t fid, uint8_t descriptor, const Bytes& name, size_t size) {
    // Built in order, byte by byte: g++ 12 under ThreadSanitizer misreads a
    // list inserted behind an assigned one as reading past it.
    Bytes body;
    if (descriptor != kDescriptorDf) {
        for (const uint8_t part : {uint8_t{0x80}, uint8_t{0x02}, static_cast<uint8_t>(size >> 8),
                                   static_cast<uint8_t>(size)}) {
            body.push_back(part);
        }
    }
    for (const uint8_t part :
         {uint8_t{0x82}, uint8_t{0x01}, descriptor, uint8_t{0x83}, uint8_t{0x02},
          static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}) {
        body.push_back(part);
    }
    if (!name.empty()) {
        body.push_back(0x84);
        body.push_back(static_cast<uint8_t>(name.size()));
        body.insert(body.end(), name.begin(), name.end());
    }
    Bytes fcp{0x62, static_cast<uint8_t>(body.size())};
    fcp.insert(fcp.end(), body.begin(), body.end());
    return fcp;
}

}  // namespace

CardFile* CardFile::child(uint16_t id) const {
    for (const auto& c : children) {
        if (c->fid == id) {
            return c.get();
        }
    }
    return nullptr;
}

FcpFields parseFcp(const Bytes& fcp) {
    if (fcp.size() < 2 || fcp[0] != 0x62 || fcp[1] != fcp.size() - 2) {
        throw std::invalid_argument("not an FCP template");
    }
    FcpFields fields;
    size_t at = 2;
    while (at < fcp.size()) {
        if (at + 2 > fcp.size() || at + 2 + fcp[at + 1] > fcp.size()) {
            throw std::invalid_argument("FCP element runs past the template");
        }
        const uint8_t tag = fcp[at];
        const Bytes value(fcp.begin() + static_cast<long>(at) + 2,
                          fcp.begin() + static_cast<long>(at) + 2 + fcp[at + 1]);
        at += 2 + value.size();
        switch (tag) {
            case 0x80:
                if (value.size() == 1) {
                    fields.size = value[0];
                } else if (value.size() == 2) {
                    fields.size = fidOf(value);
                }
                break;
            case 0x82:
                if (!value.empty()) {
                    fields.descriptor = value[0];
                }
                break;
            case 0x83:
                if (value.size() == 2) {
                    fields.fid = fidOf(value);
                }
                break;
            case 0x84:
                fields.dfName = value;
                break;
            default:
                break;
        }
    }
    return fields;
}

CardFileSystem::CardFileSystem() : master_(std::make_unique<CardFile>()) {
    master_->fid = kMasterFid;
    master_->descriptor = kDescriptorDf;
    master_->fcp = masterFcp({});
    master_->activated = true;
    current_ = master_.get();
}

void CardFileSystem::setFreeMemory(uint16_t bytes) {
    master_->fcp =
        masterFcp({0x81, 0x02, static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes)});
}

void CardFileSystem::format() {
    master_->children.clear();
    current_ = master_.get();
}

CardFile& CardFileSystem::addDf(uint16_t fid, const std::string& name, CardFile* parent) {
    CardFile* owner = parent != nullptr ? parent : master_.get();
    auto file = std::make_unique<CardFile>();
    file->fid = fid;
    file->descriptor = kDescriptorDf;
    file->dfName.assign(name.begin(), name.end());
    file->fcp = makeFcp(fid, kDescriptorDf, file->dfName, 0);
    file->activated = true;
    file->parent = owner;
    owner->children.push_back(std::move(file));
    return *owner->children.back();
}

CardFile& CardFileSystem::addEf(uint16_t fid, Bytes content, CardFile* parent) {
    CardFile* owner = parent != nullptr ? parent : master_.get();
    auto file = std::make_unique<CardFile>();
    file->fid = fid;
    file->descriptor = kDescriptorTransparent;
    file->fcp = makeFcp(fid, kDescriptorTransparent, {}, content.size());
    file->maxSize = content.size();
    file->content = std::move(content);
    file->activated = true;
    file->parent = owner;
    owner->children.push_back(std::move(file));
    return *owner->children.back();
}

CardFile* CardFileSystem::find(const std::vector<uint16_t>& path) const {
    CardFile* at = master_.get();
    for (size_t i = 0; i < path.size(); ++i) {
        if (i == 0 && path[i] == kMasterFid) {
            continue;
        }
        at = at->child(path[i]);
        if (at == nullptr) {
            return nullptr;
        }
    }
    return at;
}

CardFile* CardFileSystem::findDfByName(const Bytes& name) const {
    std::vector<CardFile*> pending{master_.get()};
    while (!pending.empty()) {
        CardFile* file = pending.back();
        pending.pop_back();
        if (file->isDf() && file->dfName == name) {
            return file;
        }
        for (const auto& c : file->children) {
            pending.push_back(c.get());
        }
    }
    return nullptr;
}

CardFile* CardFileSystem::currentDf() const {
    return current_->isDf() ? current_ : current_->parent;
}

CardFile* CardFileSystem::selectById(uint16_t fid) const {
    if (fid == kMasterFid) {
        return master_.get();
    }
    CardFile* df = currentDf();
    if (CardFile* c = df->child(fid)) {
        return c;
    }
    if (df->fid == fid) {
        return df;
    }
    if (df->parent != nullptr) {
        if (df->parent->fid == fid) {
            return df->parent;
        }
        return df->parent->child(fid);
    }
    return nullptr;
}

std::optional<Bytes> CardFileSystem::handle(const CommandApdu& command) {
    switch (command.ins) {
        case 0xA4:
            return select(command);
        case 0xB0:
            return readBinary(command);
        case 0xD6:
        case 0xD0:
            return writeBinary(command);
        case 0xE0:
            return createFile(command);
        case 0xE4:
            return deleteFile(command);
        case 0x44:
            return activateFile(command);
        default:
            return std::nullopt;
    }
}

Bytes CardFileSystem::select(const CommandApdu& c) {
    CardFile* target = nullptr;
    switch (c.p1) {
        case 0x00:
            if (c.data.empty()) {
                target = master_.get();
            } else if (c.data.size() == 2) {
                target = selectById(fidOf(c.data));
            } else {
                return statusOnly(kWrongLength);
            }
            break;
        case 0x04:
            target = findDfByName(c.data);
            break;
        case 0x08:
        case 0x09: {
            if (c.data.empty() || c.data.size() % 2 != 0) {
                return statusOnly(kWrongLength);
            }
            target = c.p1 == 0x08 ? master_.get() : currentDf();
            for (size_t i = 0; i < c.data.size() && target != nullptr; i += 2) {
                const uint16_t id = fidOf(c.data, i);
                if (!(i == 0 && c.p1 == 0x08 && id == kMasterFid)) {
                    target = target->child(id);
                }
            }
            break;
        }
        default:
            return statusOnly(kWrongP1P2);
    }
    if (target == nullptr) {
        return statusOnly(kFileNotFound);
    }
    current_ = target;
    if ((c.p2 & 0x0C) == 0x0C) {
        return statusOnly(kOk);
    }
    return withStatus(target->fcp, kOk);
}

// P1 P2 is the whole 16-bit offset, as on the tokens (no short EF identifiers).
Bytes CardFileSystem::readBinary(const CommandApdu& c) {
    if (current_->isDf()) {
        return statusOnly(kNotAllowed);
    }
    const size_t offset = c.p1p2();
    const Bytes& content = current_->content;
    if (offset > content.size()) {
        return statusOnly(kOffsetOutside);
    }
    const size_t count = std::min<size_t>(c.expectedLength(), content.size() - offset);
    return withStatus(Bytes(content.begin() + static_cast<long>(offset),
                            content.begin() + static_cast<long>(offset + count)),
                      kOk);
}

Bytes CardFileSystem::writeBinary(const CommandApdu& c) {
    if (current_->isDf()) {
        return statusOnly(kNotAllowed);
    }
    const size_t offset = c.p1p2();
    Bytes& content = current_->content;
    if (current_->maxSize && offset + c.data.size() > *current_->maxSize) {
        return statusOnly(kOffsetOutside);
    }
    if (content.size() < offset + c.data.size()) {
        content.resize(offset + c.data.size());
    }
    std::copy(c.data.begin(), c.data.end(), content.begin() + static_cast<long>(offset));
    return statusOnly(kOk);
}

Bytes CardFileSystem::createFile(const CommandApdu& c) {
    FcpFields fields;
    try {
        fields = parseFcp(c.data);
    } catch (const std::invalid_argument&) {
        return statusOnly(kWrongData);
    }
    if (!fields.fid) {
        return statusOnly(kWrongData);
    }
    CardFile* df = currentDf();
    if (df->child(*fields.fid) != nullptr) {
        return statusOnly(kFileExists);
    }
    auto file = std::make_unique<CardFile>();
    file->fid = *fields.fid;
    file->descriptor = fields.descriptor.value_or(kDescriptorTransparent);
    file->dfName = fields.dfName;
    file->fcp = c.data;
    file->maxSize = fields.size;
    file->parent = df;
    df->children.push_back(std::move(file));
    current_ = df->children.back().get();
    return statusOnly(kOk);
}

Bytes CardFileSystem::deleteFile(const CommandApdu& c) {
    CardFile* target = c.data.empty() ? current_ : nullptr;
    if (c.data.size() == 2) {
        target = currentDf()->child(fidOf(c.data));
    } else if (!c.data.empty()) {
        return statusOnly(kWrongLength);
    }
    if (target == nullptr) {
        return statusOnly(kFileNotFound);
    }
    if (target == master_.get()) {
        return statusOnly(kNotAllowed);
    }
    CardFile* parent = target->parent;
    for (CardFile* at = current_; at != nullptr; at = at->parent) {
        if (at == target) {
            current_ = parent;  // the current file goes with the deleted one
            break;
        }
    }
    std::erase_if(parent->children, [target](const auto& f) { return f.get() == target; });
    return statusOnly(kOk);
}

Bytes CardFileSystem::selectInDf(bool first) {
    CardFile* df = currentDf();
    auto& files = df->children;
    size_t index = 0;
    if (!first) {
        const auto at = std::find_if(files.begin(), files.end(),
                                     [this](const auto& f) { return f.get() == current_; });
        index = at == files.end() ? 0 : static_cast<size_t>(at - files.begin()) + 1;
    }
    if (index >= files.size()) {
        return statusOnly(kFileNotFound);
    }
    current_ = files[index].get();
    return withStatus(current_->fcp, kOk);
}

Bytes CardFileSystem::activateFile(const CommandApdu& c) {
    CardFile* target = current_;
    if (c.data.size() == 2) {
        target = selectById(fidOf(c.data));
    } else if (!c.data.empty()) {
        return statusOnly(kWrongLength);
    }
    if (target == nullptr) {
        return statusOnly(kFileNotFound);
    }
    target->activated = true;
    current_ = target;
    return statusOnly(kOk);
}

}  // namespace cards
