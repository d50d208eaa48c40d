#pragma once

// The identity and change time of a file, for caches of what was read from
// it. Writers only ever replace such files by a rename, so new content always
// comes with a new inode.

#include <sys/stat.h>
#include <time.h>

namespace platform {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    explicit FileStamp(const struct stat& status)
        : device(status.st_dev),
          inode(status.st_ino),
          size(status.st_size),
          modified(status.st_mtim) {}

    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

// File systems stamp change times in coarse steps and reuse freed inodes, so
// two writes close together can leave equal stamps. Once the clock is well
// past a file's change time, any later write stamps a later time, so only
// such settled stamps are trusted.
inline bool isSettled(const FileStamp& stamp) {
    constexpr long long kSettledAfterNanoseconds = 2'000'000'000LL;
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    const long long age =
        (static_cast<long long>(now.tv_sec) - stamp.modified.tv_sec) * 1'000'000'000LL +
        (now.tv_nsec - stamp.modified.tv_nsec);
    return age >= kSettledAfterNanoseconds;
}

}  // namespace platform
