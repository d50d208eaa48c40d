// Feeds the attribute data of the Kamvo card's attribute and data-object
// files to the module's parser: whatever the card holds, the parse reads
// only inside the data, and what it accepts writes back and parses again to
// the same object.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pkcs11-module/objects/objects.h"
#include "pkcs11-module/objects/token_objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kamvo::ObjectPtr object = kamvo::Object::create();
    if (kamvo::parseAttributeData(data, size, object.get()) != kamvo::kStatusOk) {
        return 0;
    }
    const std::vector<uint8_t> written = kamvo::serializeObjectAttributes(object.get(), false);
    const kamvo::ObjectPtr again = kamvo::Object::create();
    if (kamvo::parseAttributeData(written.data(), written.size(), again.get()) !=
            kamvo::kStatusOk ||
        !again->matches(*object)) {
        std::abort();
    }
    kamvo::serializeObjectAttributes(object.get(), true);
    return 0;
}
