// Feeds arbitrary bytes to ObjectReader; every result is also dumped, copied
// and, when it read, re-read from its JSON dump, which must give the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/protocol/object-reader.h"

namespace {

// Masked values do not survive a dump, so such trees are not round-tripped.
bool holdsMaskedKey(const PObject& value) {
    for (const auto& [key, member] : value.asMap())
        if (PObject::isMaskedKey(key) || holdsMaskedKey(member)) return true;
    for (const PObject& item : value.asArray())
        if (holdsMaskedKey(item)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PObject target;
    const bool ok = ObjectReader::fromString(text, target);
    const std::string json = target.toJsonString();
    (void)target.toPrettyString();
    PObject copy(target);
    if (!(copy == target)) std::abort();
    if (ok && !holdsMaskedKey(target)) {
        PObject again;
        if (!ObjectReader::fromString(json, again)) std::abort();
        if (!(again == target)) std::abort();
    }
    return 0;
}
