#pragma once

// The Lumvex: a UMarv2Key card in a reader with its own display. It never
// takes a hash: CMS signing streams the DER of the signed attributes to the
// device, which hashes and shows them and signs only once the user has
// confirmed on the device. Raw signing of data is therefore switched off.
// The card transaction lasts while the user decides.

#include <string>
#include <vector>

#include "signer/tokens/umarv2key.h"

class Lumvex : public UMarv2Key {
public:
    explicit Lumvex(const std::string& readerName);

    std::vector<SignedData> cmsSign(const Key& key,
                                    const std::vector<pkcs9::Attributes>& attributeSets,
                                    bool isUMarv) override;
    // FunctionNotImplemented: the device signs only what it shows.
    std::vector<Bytes> sign(const Key& key, const std::vector<Bytes>& items, bool isUMarv) override;
    bool isLumvexSignSupported() override { return true; }
    // False when the device refuses the size; the login's failures pass.
    bool setLumvexSignFontSize(int size) override;
};
