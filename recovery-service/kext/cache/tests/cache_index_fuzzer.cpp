// Feeds arbitrary bytes as an index file to the three device caches (the
// first byte picks the cache); a load either refuses the file with an empty
// cache or gives a cache whose reads and writes stay within its own files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "recovery-service/kext/cache/cache-file.h"
#include "recovery-service/kext/cache/interval-cache.h"
#include "recovery-service/kext/cache/lru-cache.h"
#include "recovery-service/kext/cache/small-write-cache.h"

namespace {

char gFolder[] = "/tmp/cache-index-fuzz-XXXXXX";

// One private folder for the whole run, removed when the run ends.
std::string folder() {
    static const bool made = [] {
        if (mkdtemp(gFolder) == nullptr) abort();
        atexit([] { std::filesystem::remove_all(gFolder); });
        return true;
    }();
    (void)made;
    return gFolder;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, file) != size) abort();
    fclose(file);
}

// A failed load keeps nothing, except the whole records before a torn rest
// (an index whose length is not whole records), and counts only what it keeps.
bool keptOnlyBeforeATornRest(const std::string& bytes, size_t recordSize, size_t kept, int64_t usage) {
    if (bytes.size() % recordSize == 0) return kept == 0 && usage == 0;
    return kept <= bytes.size() / recordSize && (kept != 0 || usage == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string dir = folder();
    const std::string index = dir + "/index";
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    put(index, data + 1, size - 1);
    std::vector<char> buffer(4096);
    uint64_t got = 0;
    const char chunk[64] = {1};
    switch (data[0] % 3) {
        case 0: {
            IntervalCache cache(index, dir + "/interval_data");
            const int rc = cache.openIndexFile();
            if (rc != 0 && !keptOnlyBeforeATornRest(bytes, 24, cache.intervals().size(), cache.stat().usage)) abort();
            if (cache.stat().usage != int64_t(cache.dataLength())) abort();
            if (rc == 0 && cache.dataLength() <= 1 << 20 && cache.initDataFile() == 0) {
                for (const auto& info : cache.intervals()) {
                    if (cache.write(0, info.offset, 64, chunk) != 0) abort();
                    if (cache.readRange(info.offset, 1, buffer.size(), got, buffer.data()) < 0 || got > buffer.size())
                        abort();
                }
            }
            break;
        }
        case 1: {
            SmallWriteCache cache(index, dir + "/small_write_data");
            const int rc = cache.openIndexFile();
            if (rc != 0 && !keptOnlyBeforeATornRest(bytes, 16, cache.getIntervals().size(), cache.stat().usage))
                abort();
            if (rc == 0) {
                const auto ranges = cache.getIntervals();
                for (size_t i = 1; i < ranges.size(); ++i)
                    if (ranges[i].first <= ranges[i - 1].first + ranges[i - 1].second) abort();
            }
            break;
        }
        default: {
            LRUCache cache(index, dir + "/lru");
            const int rc = cache.openIndexFile();
            if (rc != 0 && !keptOnlyBeforeATornRest(bytes, 16, cache.slots().size(), cache.stat().usage)) abort();
            for (const auto& slot : cache.slots())
                if (cache.readRange(slot.offset, 1, buffer.size(), got, buffer.data()) == 1 && got > buffer.size())
                    abort();
            break;
        }
    }
    // The bare parser must agree with the record arithmetic.
    std::vector<devcache::IndexRecord> records;
    std::string error;
    if (devcache::splitIndexRecords(bytes, 16, records, error) == 0 && records.size() != bytes.size() / 16) abort();
    return 0;
}
