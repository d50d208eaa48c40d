#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkcs11-module/core/owned_record.h"
#include "pkcs11-module/core/status_table.h"

// The object tables of the module: a session's own objects and a token's
// objects, by handle. A table owns its objects and is used under its
// owner's lock (the slot lock). Handles are kept as 32-bit keys, as the
// module has always compared them.
namespace kamvo {

class Object;

class ObjectHandles {
public:
    ObjectHandles();
    ~ObjectHandles();
    ObjectHandles(const ObjectHandles&) = delete;
    ObjectHandles& operator=(const ObjectHandles&) = delete;

    bool contains(CK_OBJECT_HANDLE handle) const;
    // The object under the handle, or null.
    Object* find(CK_OBJECT_HANDLE handle) const;
    // kCkr<CKR_OBJECT_HANDLE_INVALID>, and nothing changes, when the handle is
    // taken; kCkr<CKR_HOST_MEMORY> when memory runs out.
    Status add(CK_OBJECT_HANDLE handle, std::unique_ptr<Object> object);
    // Frees the object; false when the handle is unknown.
    bool remove(CK_OBJECT_HANDLE handle);
    void clear();
    size_t size() const { return entries_.size(); }
    // Every handle in the order searches have always answered them: by
    // handle modulo 20, then in the order they were added.
    std::vector<CK_OBJECT_HANDLE> handles() const;

private:
    struct Entry {
        std::unique_ptr<Object> object;
        uint64_t added;
    };
    std::unordered_map<uint32_t, Entry, std::hash<uint32_t>, std::equal_to<uint32_t>,
                       NothrowAllocator<std::pair<const uint32_t, Entry>>>
        entries_;
    uint64_t added_ = 0;
};

// The numbering of session objects: each value one more than the last,
// masked to 30 bits, so 0 comes only after a wrap.
class ObjectHandleCounter {
public:
    explicit ObjectHandleCounter(uint32_t last = 0) : last_(last) {}
    uint32_t next() { return (last_.fetch_add(1) + 1) & 0x3FFFFFFF; }

private:
    std::atomic<uint32_t> last_;
};

// The module-wide counter, taken atomically: sessions on different slots
// make objects at once.
uint32_t nextObjectHandle();

}  // namespace kamvo
