// The metadata items the recover program takes: a table of items decoded
// from a window of the metadata region (file parameters, virtual disk size,
// the items that give nothing, an unknown GUID, an item outside the window),
// and the items of an image the builder wrote.
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/VhdxMetadataBuilder.h"
#include "agent/recover/bbrestore/GetMetaData.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

namespace
{

VhdxMetadataEntry entry_for(const wchar_t *guid)
{
    VhdxMetadataEntry e;
    e.itemGuid = VhdxGuidFromWString(guid);
    return e;
}

struct Outputs {
    uint64_t size = 7;
    uint32_t block = 7;
    uint32_t parent = 7;
};

} // namespace

TEST(GetMetaData, ItemsGiveTheirValuesAndNothingElse)
{
    Guid other{};
    other.data1 = 0x12345678;
    VhdxMetadataEntry unknown;
    unknown.itemGuid = other;
    struct Case {
        const char *what;
        VhdxMetadataEntry entry;
        std::vector<uint8_t> bytes; // the item at window offset 64
        Outputs want;
        const char *printed;
    };
    const Case cases[] = {
        {"has parent",
         entry_for(VHDX_FILE_PARAMETERS_GUID),
         {0, 0, 0x20, 0, 2, 0, 0, 0},
         {7, 2 * 1024 * 1024, 1},
         ""},
        {"no parent",
         entry_for(VHDX_FILE_PARAMETERS_GUID),
         {0, 0, 0x20, 0, 1, 0, 0, 0},
         {7, 2 * 1024 * 1024, 0},
         ""},
        {"plain", entry_for(VHDX_FILE_PARAMETERS_GUID), {0, 0, 0x10, 0, 0, 0, 0, 0}, {7, 1024 * 1024, 0}, ""},
        {"disk size",
         entry_for(VHDX_VIRTUAL_DISK_SIZE_GUID),
         {0, 0, 0, 0, 1, 0, 0, 0},
         {4294967296ull, 7, 7},
         ""},
        {"page 83", entry_for(VHDX_PAGE83_DATA_GUID), {1, 2, 3, 4, 5, 6, 7, 8}, {}, ""},
        {"logical sector", entry_for(VHDX_LOGICAL_SECTOR_SIZE_GUID), {0, 2, 0, 0, 0, 0, 0, 0}, {}, ""},
        {"physical sector", entry_for(VHDX_PHYSICAL_SECTOR_SIZE_GUID), {0, 2, 0, 0, 0, 0, 0, 0}, {}, ""},
        {"parent locator", entry_for(VHDX_PARENT_LOCATOR_GUID), {1, 1, 1, 1, 1, 1, 1, 1}, {}, ""},
        {"unknown", unknown, {1, 1, 1, 1, 1, 1, 1, 1}, {}, "GetMetaData::did not match any items\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> window(256, 0xab);
        memcpy(window.data() + 64, c.bytes.data(), c.bytes.size());
        Outputs got;
        testing::internal::CaptureStdout();
        GetMetaData().did(window.data(), window.size(), 65536, 65536 + 64, c.entry, &got.size, &got.block,
                          &got.parent);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(got.size, c.want.size);
        EXPECT_EQ(got.block, c.want.block);
        EXPECT_EQ(got.parent, c.want.parent);
    }
}

TEST(GetMetaData, AnItemOutsideTheWindowIsNotTaken)
{
    std::vector<uint8_t> window(64, 0x11);
    const uint64_t offsets[] = {65536 + 60, 65536 + 64, 65536 - 8, uint64_t(1) << 40};
    for (uint64_t at : offsets) {
        SCOPED_TRACE(at);
        Outputs got;
        testing::internal::CaptureStdout();
        GetMetaData().did(window.data(), window.size(), 65536, at, entry_for(VHDX_VIRTUAL_DISK_SIZE_GUID),
                          &got.size, &got.block, &got.parent);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "GetMetaData::item lies outside the metadata read\n");
        EXPECT_EQ(got.size, 7u);
    }
}

TEST(GetMetaData, TheItemsOfABuiltRegionGiveItsGeometry)
{
    VhdxMetadataBuilder builder(0);
    builder.SetVirtualDiskSize(uint64_t(3) << 30);
    builder.SetParentLocator({{L"relative_path", L"full.vhdx"}});
    std::unique_ptr<BuiltStream> region(builder.Build());
    std::vector<uint8_t> bytes = vhdxtest::image_bytes(*region);
    uint16_t count = VhdxGet16(bytes.data(), 10);
    ASSERT_EQ(count, 6u);
    uint64_t start = VhdxGet32(bytes.data(), 32 + 16);
    Outputs got;
    testing::internal::CaptureStdout();
    for (uint16_t i = 0; i < count; i++) {
        VhdxMetadataEntry e;
        memcpy(&e.itemGuid, bytes.data() + 32 + 32 * i, 16);
        GetMetaData().did(bytes.data() + start, 65536, start, VhdxGet32(bytes.data(), 32 + 32 * i + 16), e,
                          &got.size, &got.block, &got.parent);
    }
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(got.size, uint64_t(3) << 30);
    EXPECT_EQ(got.block, VHDX_BLOCK_SIZE);
    EXPECT_EQ(got.parent, 1u);
}
