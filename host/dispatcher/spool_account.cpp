#include "host/dispatcher/spool_account.h"

#include <sys/statvfs.h>

#include <memory>
#include <utility>

#include "common/host_settings.h"
#include "common/message_catalog.h"
#include "common/registry_values.h"
#include "common/shared_codes.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1024} * 1024;

// The host's registry values, in mebibytes: the bytes its files may take
// need more than a 32-bit number of bytes.
constexpr const char* kSpooledBodyValue = "SpooledBodyMiB";
constexpr const char* kFreeDiskFloorValue = "FreeDiskFloorMiB";

// The larger of 1 GiB and this share of the file system is kept free.
constexpr uint64_t kFloorPercent = 5;
constexpr uint64_t kLeastFloor = 1024 * kMiB;

const char* codeOf(SpoolRefusal why) {
    return why == SpoolRefusal::kFreeSpace ? "QS-006023" : "QS-006022";
}

struct FileSystem {
    uint64_t size = 0;
    uint64_t available = 0;
};

std::optional<FileSystem> fileSystemOf(const std::string& folder) {
    struct statvfs facts {};
    if (::statvfs(folder.c_str(), &facts) != 0) {
        return std::nullopt;
    }
    const uint64_t unit = facts.f_frsize != 0 ? facts.f_frsize : facts.f_bsize;
    return FileSystem{uint64_t{facts.f_blocks} * unit, uint64_t{facts.f_bavail} * unit};
}

SpoolAccount::FreeSpace freeSpaceOf(std::string folder) {
    return [folder = std::move(folder)]() -> std::optional<uint64_t> {
        const auto facts = fileSystemOf(folder);
        return facts ? std::optional<uint64_t>(facts->available) : std::nullopt;
    };
}

std::optional<uint64_t> configuredMiB(const char* valueName) {
    const auto configured =
        readRegistryUnsigned(RegistryRoot::CurrentUser, kHostSettingsKey, valueName);
    if (!configured || *configured == 0) {
        return std::nullopt;
    }
    return uint64_t{*configured} * kMiB;
}

std::unique_ptr<SpoolAccount>& workerAccount() {
    static std::unique_ptr<SpoolAccount> account;
    return account;
}

}  // namespace

SpoolRefused::SpoolRefused(SpoolRefusal why)
    : BasicException(status::kUnknownError, libraryMessages.text(codeOf(why))), why_(why) {}

int SpoolRefused::httpStatus() const {
    // 507 Insufficient Storage; 503 Service Unavailable, for a while.
    return why_ == SpoolRefusal::kFreeSpace ? 507 : 503;
}

SpoolAccount::SpoolAccount(SpoolLimits limits, FreeSpace freeSpace)
    : limits_(limits), freeSpace_(std::move(freeSpace)) {}

SpoolRefusal SpoolAccount::fits(uint64_t size, uint64_t more) const {
    // A large body leaves the reserve to small ones, below both bounds.
    const uint64_t reserve = size <= kSmallSpooledBytes ? 0 : limits_.smallReserve;
    if (freeSpace_) {
        if (const auto free = freeSpace_()) {
            // What the charges still to come will write is as good as gone.
            const uint64_t kept = limits_.freeFloor + reserve + ahead_;
            if (*free < kept || *free - kept < more) {
                return SpoolRefusal::kFreeSpace;
            }
        }
    }
    if (limits_.total < reserve || limits_.total - reserve < charged_ ||
        limits_.total - reserve - charged_ < more) {
        return SpoolRefusal::kTotal;
    }
    return SpoolRefusal::kNone;
}

SpoolAccount::Opened SpoolAccount::open(std::optional<uint64_t> declared) {
    const std::lock_guard lock(mutex_);
    if (declared && *declared > 0) {
        const SpoolRefusal refusal = fits(*declared, *declared);
        if (refusal != SpoolRefusal::kNone) {
            return {0, refusal};
        }
        charged_ += *declared;
        ahead_ += *declared;
    }
    const uint64_t body = next_++;
    bodies_.emplace(body, Body{declared, 0});
    return {body, SpoolRefusal::kNone};
}

SpoolRefusal SpoolAccount::took(uint64_t body, uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    const auto found = bodies_.find(body);
    if (found == bodies_.end()) {
        return SpoolRefusal::kNone;
    }
    Body& taking = found->second;
    const auto aheadOf = [](const Body& of) {
        return of.declared ? *of.declared - std::min(*of.declared, of.received) : 0;
    };
    Body grown = taking;
    grown.received += bytes;
    const uint64_t growth = grown.charge() - taking.charge();
    const uint64_t arrived = aheadOf(taking) - aheadOf(grown);
    ahead_ -= arrived;
    if (growth > 0) {
        const SpoolRefusal refusal = fits(grown.charge(), growth);
        if (refusal != SpoolRefusal::kNone) {
            // What came within the declared length is on disk all the same.
            taking.received += arrived;
            return refusal;
        }
        charged_ += growth;
    }
    taking = grown;
    return SpoolRefusal::kNone;
}

void SpoolAccount::close(uint64_t body) {
    const std::lock_guard lock(mutex_);
    const auto found = bodies_.find(body);
    if (found == bodies_.end()) {
        return;
    }
    const Body& closing = found->second;
    charged_ -= closing.charge();
    if (closing.declared) {
        ahead_ -= *closing.declared - std::min(*closing.declared, closing.received);
    }
    bodies_.erase(found);
}

uint64_t SpoolAccount::charged() const {
    const std::lock_guard lock(mutex_);
    return charged_;
}

SpoolAccount& spoolAccount() {
    auto& account = workerAccount();
    if (!account) {
        account = std::make_unique<SpoolAccount>(SpoolLimits{}, freeSpaceOf("."));
    }
    return *account;
}

void configureSpoolAccount(const std::string& folder, uint64_t places) {
    SpoolLimits limits;
    if (const auto total = configuredMiB(kSpooledBodyValue)) {
        limits.total = *total;
    }
    if (const auto floor = configuredMiB(kFreeDiskFloorValue)) {
        limits.freeFloor = *floor;
    } else if (const auto facts = fileSystemOf(folder)) {
        limits.freeFloor = std::max(kLeastFloor, facts->size / 100 * kFloorPercent);
    }
    // Each waiting place may hold a small body while large ones take the
    // rest.
    limits.smallReserve = places * kSmallSpooledBytes;
    workerAccount() = std::make_unique<SpoolAccount>(limits, freeSpaceOf(folder));
}

SpooledBytes::SpooledBytes(SpoolAccount& account)
    : account_(account), body_(account.open(std::nullopt).body) {}

SpooledBytes::~SpooledBytes() {
    account_.close(body_);
}

void SpooledBytes::charge(uint64_t bytes) {
    const SpoolRefusal refusal = account_.took(body_, bytes);
    if (refusal != SpoolRefusal::kNone) {
        throw SpoolRefused(refusal);
    }
    charged_ += bytes;
}
