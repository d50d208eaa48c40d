#include "signer/keystore/ccom_key_container.h"

#include "common/text_utils.h"
#include "pki/der.h"

namespace ccom {

namespace {
constexpr size_t kPartCount = 4;
}  // namespace

KeyContainer::KeyContainer(const Bytes& der) {
    const der::ElementList elements = der::decodeSequence(der);
    if (elements.size() != kPartCount) {
        return;
    }
    mk = der::decodeOctetString(elements[0]);
    masks = der::decodeOctetString(elements[1]);
    kek = der::decodeOctetString(elements[2]);
    rand = der::decodeOctetString(elements[3]);
}

KeyContainer& KeyContainer::operator=(const KeyContainer& other) {
    if (this != &other) {
        clear();
        mk = other.mk;
        masks = other.masks;
        kek = other.kek;
        rand = other.rand;
    }
    return *this;
}

KeyContainer::~KeyContainer() {
    clear();
}

Bytes KeyContainer::encode() const {
    return der::encodeSequence({der::encodeOctetString(mk), der::encodeOctetString(masks),
                                der::encodeOctetString(kek), der::encodeOctetString(rand)});
}

bool KeyContainer::isEmpty() const noexcept {
    return mk.empty() || masks.empty() || kek.empty() || rand.empty();
}

void KeyContainer::clear() noexcept {
    utils::wipe(mk);
    utils::wipe(masks);
    utils::wipe(kek);
    utils::wipe(rand);
}

}  // namespace ccom
