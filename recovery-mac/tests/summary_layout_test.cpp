// How the summary picture cuts a container's width into boxes and rows.
#include <gtest/gtest.h>

#include <numeric>

#include "disk-fixtures.h"
#include "recovery-mac/disk-info/summary-layout.h"

using namespace disktest;
using Recovery::planSummaryBoxes;

namespace {

// Calls planSummaryBoxes on hand-made containers and compares the pixel widths, the row breaks and
// the added free-space record with numbers worked out by hand. A test builds records with rec,
// puts them in a container with cont, and flattens the resulting picture with widths. Except for
// the last case, the picture is 680 pixels wide, of which 26 are taken off and 4 go between
// neighbours in a row.
constexpr uint64_t GB = 1000ULL * 1000 * 1000;

// The offset is set after generateRestored, which is not given one. Callers pass where the volume
// starts in the container, usually the sum of the sizes before it.
VolumeOrVGRestored rec(const std::string& name, uint64_t size, uint64_t offset,
                       DisplayType type = DisplayType::Existed) {
    VolumeOrVGRestored r = Recovery::generateRestored(volume(name, name, 1, 1, size), type, "");
    r.offset = offset;
    return r;
}

// The used size is passed in and not summed from the records, so a test can make the two disagree.
APFSContainerRestored cont(uint64_t total, uint64_t used, std::vector<VolumeOrVGRestored> records) {
    APFSContainerRestored c;
    c.identifier = "disk3";
    c.total_size = total;
    c.used_size = used;
    c.volumes = std::move(records);
    return c;
}

// Joins the rows in drawing order, so the row breaks are lost; tests that care about wrapping look
// at p.rows.
std::vector<int> widths(const Recovery::SummaryPicture& p) {
    std::vector<int> w;
    for (const auto& row : p.rows) {
        for (const auto& b : row)
            w.push_back(b.width);
    }
    return w;
}

TEST(SummaryBoxes, WorkedExampleFillsOneRow) {
    const auto p =
        planSummaryBoxes(cont(500 * GB, 200 * GB,
                              {rec("Stays", 150 * GB, 0), rec("Back", 50 * GB, 150 * GB, DisplayType::ToBeRestored)}),
                         680, "Free");
    ASSERT_EQ(p.records.size(), 3u);
    EXPECT_EQ(p.records[2].display_type, DisplayType::Unallocated);
    EXPECT_EQ(p.records[2].volume_or_vg.volume.alias_name, "Free");
    EXPECT_EQ(p.records[2].volume_or_vg.volume.used_size, 300 * GB);
    EXPECT_EQ(p.records[2].offset, 200 * GB);
    ASSERT_EQ(p.rows.size(), 1u);
    // Three boxes share 680 - 26 - 2 * 4 = 646 pixels: 215 each leaves one over, which goes to the
    // last box.
    EXPECT_EQ(widths(p), (std::vector<int>{215, 215, 216}));
    const auto w = widths(p);
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0) + 2 * 4, 680 - 26);
}

// The free box ends the picture, also when the records reach past the used size.
TEST(SummaryBoxes, FreeBoxIsLastEvenWhenRecordsReachPastTheUsedSize) {
    // The records end at 180 GB but the used size is 100 GB. A free box placed by that size would
    // land between B at 60 GB and C at 120 GB.
    const auto p = planSummaryBoxes(
        cont(500 * GB, 100 * GB, {rec("A", 60 * GB, 0), rec("B", 60 * GB, 60 * GB), rec("C", 60 * GB, 120 * GB)}), 680,
        "Free");
    ASSERT_EQ(p.records.size(), 4u);
    ASSERT_FALSE(p.rows.empty());
    ASSERT_FALSE(p.rows.back().empty());
    // A box holds only an index into p.records, so its type is looked up there.
    EXPECT_EQ(p.records[p.rows.back().back().record].display_type, DisplayType::Unallocated);
}

TEST(SummaryBoxes, FullContainerHasNoFreeBox) {
    // At 120 GB used of 100 GB, an unsigned total minus used would wrap to a huge free size; no
    // free record may come of it.
    for (uint64_t used : {100 * GB, 120 * GB}) {
        const auto p = planSummaryBoxes(cont(100 * GB, used, {rec("All", used, 0)}), 680, "Free");
        EXPECT_EQ(p.records.size(), 1u);
        EXPECT_EQ(widths(p).size(), 1u);
    }
}

TEST(SummaryBoxes, DeletedRecordNarrowsButIsNotDrawn) {
    // Gone, Kept and the free box count as three, leaving 654 - 8 = 646 pixels; the two of the
    // second plan leave 654 - 4 = 650.
    const auto with = planSummaryBoxes(
        cont(100 * GB, 50 * GB, {rec("Gone", 10 * GB, 0, DisplayType::ToBeDeleted), rec("Kept", 50 * GB, 0)}), 680,
        "Free");
    const auto without = planSummaryBoxes(cont(100 * GB, 50 * GB, {rec("Kept", 50 * GB, 0)}), 680, "Free");
    const std::vector<int> a = widths(with), b = widths(without);
    EXPECT_EQ(a.size(), 2u);
    // N counts the deleted record: 4 pixels less to share.
    EXPECT_EQ(std::accumulate(b.begin(), b.end(), 0) - std::accumulate(a.begin(), a.end(), 0), 4);
}

TEST(SummaryBoxes, TinyVolumesWrapAtMinimumWidth) {
    std::vector<VolumeOrVGRestored> records;
    for (int i = 0; i < 200; ++i)
        records.push_back(rec("v" + std::to_string(i), 1000, static_cast<uint64_t>(i) * 1000));
    // The 200 records of 1000 bytes fill the container exactly, so no free box joins the count.
    const auto p = planSummaryBoxes(cont(200000, 200000, records), 680, "Free");
    for (int w : widths(p))
        EXPECT_EQ(w, 6);
    // 654 pixels a row: the first box, then 64 more at 6 + 4 each.
    ASSERT_EQ(p.rows.size(), 4u);
    // 6 + 64 * 10 = 646 fits in 654, one more box would need 656. Three full rows hold 195, which
    // leaves 5 for the fourth.
    EXPECT_EQ(p.rows[0].size(), 65u);
    EXPECT_EQ(p.rows[3].size(), 5u);
}

// Nothing divides by zero: no drawable record, an empty disk, an overfull one.
TEST(SummaryBoxes, DegenerateContainers) {
    auto p = planSummaryBoxes(cont(0, 0, {}), 680, "Free");
    EXPECT_TRUE(p.rows.empty());
    p = planSummaryBoxes(cont(10 * GB, 10 * GB, {rec("Gone", 10 * GB, 0, DisplayType::ToBeDeleted)}), 680, "Free");
    EXPECT_TRUE(p.rows.empty());
    p = planSummaryBoxes(cont(0, 0, {rec("Empty", 0, 0), rec("Also", 0, 0)}), 680, "Free");
    EXPECT_EQ(widths(p), (std::vector<int>{325, 325}));  // (680 - 30) / 2 each, the minimum, both drawn at one offset
    // The used size is 50 times the total, so a width scaled by the total would be far too large;
    // each box must stay within one row.
    p = planSummaryBoxes(cont(10 * GB, 500 * GB, {rec("Huge", 400 * GB, 0), rec("Small", 100 * GB, 400 * GB)}), 680,
                         "Free");
    ASSERT_EQ(widths(p).size(), 2u);
    for (int w : widths(p)) {
        EXPECT_GE(w, 6);
        EXPECT_LE(w, 654);
    }
    p = planSummaryBoxes(cont(GB, GB / 2, {rec("Half", GB / 2, 0)}), 0, "Free");  // no width at all
    for (int w : widths(p))
        EXPECT_EQ(w, 6);
}

}  // namespace
