// How the summary picture cuts one container's width into boxes: each box's
// width follows its share of the container's size, with a minimum, and the
// boxes wrap into rows. Pure arithmetic, before DPI scaling.
#pragma once

#include <string>
#include <vector>

#include "recovery-mac/disk-info/mapping-display.h"

namespace Recovery {

struct SummaryBox {
    size_t record = 0;  // index into SummaryPicture::records
    int width = 0;
};

struct SummaryPicture {
    // The container's records, with the free-space record appended when it has free space.
    std::vector<VolumeOrVGRestored> records;
    std::vector<std::vector<SummaryBox>> rows;
};

// freeName labels the free-space record; width is the whole picture's width.
SummaryPicture planSummaryBoxes(const APFSContainerRestored& container, int width, const std::string& freeName);

}  // namespace Recovery
