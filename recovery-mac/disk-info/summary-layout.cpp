#include "recovery-mac/disk-info/summary-layout.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "recovery-mac/log/wizard-logger.h"

namespace Recovery {

namespace {

int64_t toSigned(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

}  // namespace

SummaryPicture planSummaryBoxes(const APFSContainerRestored& container, int width, const std::string& freeName) {
    SummaryPicture picture;
    picture.records = container.volumes;
    const uint64_t total = container.total_size;
    const uint64_t used = container.used_size;
    if (used < total) {
        VolumeInfo free;
        free.alias_name = freeName;
        free.used_size = total - used;
        VolumeOrVGRestored record = generateRestored(free, DisplayType::Unallocated, "");
        // Boxes are laid out by offset: the free box comes after every record,
        // also when the records reach past the used size (a reserve, a summed group).
        uint64_t end = used;
        for (const VolumeOrVGRestored& r : picture.records) {
            const uint64_t size = r.size();
            const uint64_t recordEnd = r.offset > std::numeric_limits<uint64_t>::max() - size
                                           ? std::numeric_limits<uint64_t>::max()
                                           : r.offset + size;
            end = std::max(end, recordEnd);
        }
        record.offset = end;
        picture.records.push_back(record);
    }
    const int64_t n = static_cast<int64_t>(picture.records.size());
    const int64_t k = std::count_if(picture.records.begin(), picture.records.end(), [](const VolumeOrVGRestored& r) {
        return r.display_type != DisplayType::ToBeDeleted;
    });
    if (k == 0) return picture;  // nothing to draw: no share to divide, the box shows its header only

    const int64_t available = width - (22 + 4 * n);
    const int64_t minimum = std::max<int64_t>(6, available / k);
    const int64_t rowWidth = width - 26;

    std::vector<size_t> bySize(picture.records.size());
    for (size_t i = 0; i < bySize.size(); ++i)
        bySize[i] = i;
    std::stable_sort(bySize.begin(), bySize.end(),
                     [&](size_t a, size_t b) { return picture.records[a].size() < picture.records[b].size(); });

    // Keyed by offset, then by record: two records at one offset are both drawn.
    std::map<std::pair<uint64_t, size_t>, int> boxes;
    int64_t remainingWidth = available;
    // Signed: an overfull container's records add up to more than its size.
    int64_t remainingSize = toSigned(total);
    for (size_t index : bySize) {
        const VolumeOrVGRestored& record = picture.records[index];
        if (record.display_type == DisplayType::ToBeDeleted) continue;
        const uint64_t size = record.size();
        int64_t w = minimum;
        if (remainingSize > 0) {
            const double share =
                static_cast<double>(remainingWidth) * (static_cast<double>(size) / static_cast<double>(remainingSize));
            // A box never grows past one row, however lopsided the sizes.
            w = static_cast<int64_t>(std::clamp(share + 0.5, -1.0, static_cast<double>(std::max(rowWidth, minimum))));
        }
        const int64_t h = std::max(minimum, w);
        WLOG_INFO("wizard_debug", "remain size %lld, size %llu, remain width %lld, width %lld",
                  static_cast<long long>(remainingSize), static_cast<unsigned long long>(size),
                  static_cast<long long>(remainingWidth), static_cast<long long>(h));
        remainingWidth -= h;
        if (remainingWidth < 0) remainingWidth = available;
        boxes[{record.offset, index}] = static_cast<int>(h);
        remainingSize = toSigned(size) >= remainingSize ? 0 : remainingSize - toSigned(size);
    }

    int64_t remainingRow = -1;
    for (const auto& [key, boxWidth] : boxes) {
        if (remainingRow < boxWidth + 4) {
            picture.rows.emplace_back();
            remainingRow = rowWidth;
        }
        if (!picture.rows.back().empty()) remainingRow -= 4;
        picture.rows.back().push_back({key.second, boxWidth});
        remainingRow -= boxWidth;
    }
    return picture;
}

}  // namespace Recovery
