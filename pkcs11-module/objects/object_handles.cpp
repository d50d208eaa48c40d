#include "pkcs11-module/objects/object_handles.h"

#include <algorithm>
#include <tuple>

#include "pkcs11-module/objects/objects.h"

namespace kamvo {
namespace {

// The bucket count of the tables the module kept before: their walk order
// is what applications have seen.
constexpr uint32_t kOrderBuckets = 20;

uint32_t keyOf(CK_OBJECT_HANDLE handle) {
    return static_cast<uint32_t>(handle);
}

}  // namespace

ObjectHandles::ObjectHandles() = default;
ObjectHandles::~ObjectHandles() = default;

bool ObjectHandles::contains(CK_OBJECT_HANDLE handle) const {
    return entries_.count(keyOf(handle)) != 0;
}

Object* ObjectHandles::find(CK_OBJECT_HANDLE handle) const {
    const auto found = entries_.find(keyOf(handle));
    return found != entries_.end() ? found->second.object.get() : nullptr;
}

Status ObjectHandles::add(CK_OBJECT_HANDLE handle, std::unique_ptr<Object> object) {
    if (contains(handle)) {
        return kCkr<CKR_OBJECT_HANDLE_INVALID>;
    }
    try {
        entries_.emplace(keyOf(handle), Entry{std::move(object), added_++});
    } catch (const std::bad_alloc&) {
        return kCkr<CKR_HOST_MEMORY>;
    }
    return kStatusOk;
}

bool ObjectHandles::remove(CK_OBJECT_HANDLE handle) {
    return entries_.erase(keyOf(handle)) != 0;
}

void ObjectHandles::clear() {
    entries_.clear();
}

std::vector<CK_OBJECT_HANDLE> ObjectHandles::handles() const {
    std::vector<std::pair<uint32_t, uint64_t>> order;
    order.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
        order.emplace_back(key, entry.added);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::make_tuple(a.first % kOrderBuckets, a.second) <
               std::make_tuple(b.first % kOrderBuckets, b.second);
    });
    std::vector<CK_OBJECT_HANDLE> handles;
    handles.reserve(order.size());
    for (const auto& [key, added] : order) {
        handles.push_back(key);
    }
    return handles;
}

uint32_t nextObjectHandle() {
    static ObjectHandleCounter counter;
    return counter.next();
}

}  // namespace kamvo
