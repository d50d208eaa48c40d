#pragma once

// The account of request bodies the host keeps on disk ("spooled" bytes):
// the bodies nginx writes to the host folder's "tmp/client_body" once they
// pass its in-memory buffer, and any file the dispatcher writes for a
// request as it reads it (a save's data unescaped into a file of its own).
// One account per worker, shared by the event loop and the scheduler's
// threads.
//
// Each body is charged before its bytes reach the disk: its declared length
// when its headers arrive, or, for a body of no known length (chunks, a file
// the dispatcher writes), its bytes as they come. A charge is refused when it
// would pass either bound:
// - the free space of the file system under the host folder, which never
//   falls below a floor ("FreeDiskFloorMiB"; the larger of 1 GiB and 5 % of
//   the file system by default): the user's other programs, and the host's
//   own settings and stores, keep room to write;
// - the total of all charges ("SpooledBodyMiB", 4 GiB by default).
// Small bodies (kSmallSpooledBytes at most) have a reserve of their own
// above both bounds, sized from the waiting places, that large bodies never
// take: a crowd of large bodies stops at the floor plus the reserve, and a
// page's small requests still get in.
//
// Charges are given back when the body's file goes: at the end of its
// request, or when the SpooledBytes that holds them ends.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/basic_exception.h"

// A body up to this size is small: it may take the small bodies' reserve.
inline constexpr uint64_t kSmallSpooledBytes = uint64_t{1024} * 1024;

// Why a charge was refused: the free space at its floor (HTTP 507) or the
// total (HTTP 503).
enum class SpoolRefusal { kNone, kFreeSpace, kTotal };

// A refusal as the dispatcher's code throws it: the page is told
// "QS-006023" (free space) or "QS-006022" (total), with the HTTP status
// httpStatus().
class SpoolRefused : public BasicException {
public:
    explicit SpoolRefused(SpoolRefusal why);
    SpoolRefusal why() const { return why_; }
    int httpStatus() const;

private:
    SpoolRefusal why_;
};

struct SpoolLimits {
    // The most all charges may come to together.
    uint64_t total = uint64_t{4096} * 1024 * 1024;
    // The free space kept on the host folder's file system.
    uint64_t freeFloor = uint64_t{1024} * 1024 * 1024;
    // What small bodies have to themselves, above both bounds.
    uint64_t smallReserve = 0;
};

class SpoolAccount {
public:
    // freeSpace: the bytes free on the file system (statvfs), none when it
    // cannot be learned (the floor is then not checked).
    using FreeSpace = std::function<std::optional<uint64_t>()>;

    SpoolAccount(SpoolLimits limits, FreeSpace freeSpace);
    SpoolAccount(const SpoolAccount&) = delete;
    SpoolAccount& operator=(const SpoolAccount&) = delete;

    // A body begins: declared is its length as its headers say it, charged
    // at once, or none for a body that grows as it comes. Returns the body's
    // number (never 0), or the refusal, with nothing charged.
    struct Opened {
        uint64_t body = 0;
        SpoolRefusal refusal = SpoolRefusal::kNone;
    };
    Opened open(std::optional<uint64_t> declared);
    // bytes of the body came and go to disk: a declared body's are within
    // its charge; a growing body's are charged, or refused (nothing of them
    // charged, the body keeping what it had).
    SpoolRefusal took(uint64_t body, uint64_t bytes);
    // The body's file is gone: its charge is given back. 0 does nothing.
    void close(uint64_t body);

    // What all bodies are charged together.
    uint64_t charged() const;
    const SpoolLimits& limits() const { return limits_; }

private:
    struct Body {
        std::optional<uint64_t> declared;
        uint64_t received = 0;
        uint64_t charge() const { return declared ? std::max(*declared, received) : received; }
    };

    // Whether a body that would then be size bytes may take more bytes,
    // of which ahead are still to reach the disk.
    SpoolRefusal fits(uint64_t size, uint64_t more) const;

    const SpoolLimits limits_;
    const FreeSpace freeSpace_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Body> bodies_;
    uint64_t next_ = 1;
    uint64_t charged_ = 0;
    // Of the charges, the bytes not yet on disk (declared, still to come).
    uint64_t ahead_ = 0;
};

// The worker's account, configured by the host's registry as the worker
// starts (configureSpoolAccount); before that, one with the defaults over
// the current folder's file system.
SpoolAccount& spoolAccount();
// Sets the worker's account for the file system of folder (the host
// folder's "tmp/client_body"), places being the waiting places that size
// the small bodies' reserve. Called once, before the worker serves.
void configureSpoolAccount(const std::string& folder, uint64_t places);

// Bytes a request's code writes to a file of the host's own, charged as they
// go and given back when this ends (with the file, which the holder removes
// first). For the dispatcher's threads.
class SpooledBytes {
public:
    explicit SpooledBytes(SpoolAccount& account = spoolAccount());
    ~SpooledBytes();
    SpooledBytes(const SpooledBytes&) = delete;
    SpooledBytes& operator=(const SpooledBytes&) = delete;

    // Charges bytes about to be written; throws SpoolRefused (nothing of
    // them charged) when they would pass a bound.
    void charge(uint64_t bytes);
    uint64_t charged() const { return charged_; }

private:
    SpoolAccount& account_;
    uint64_t body_;
    uint64_t charged_ = 0;
};
