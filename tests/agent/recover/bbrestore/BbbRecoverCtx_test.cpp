// The block-based recovery request: a new record and its release, and the
// image attributes of a save set by a table (absent, present, damaged or
// too large values), the image format by its GUID attribute.
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "bxr/lib/bxr_varp.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

#include <gtest/gtest.h>

TEST(BbbRecoverCtx, ANewRequestIsAnInteractiveSessionWithNothingSet)
{
    bbb_recover_ctx *ctx = bbb_recover_ctx_new();
    EXPECT_EQ(ctx->mode, BBB_MODE_INTERACTIVE);
    EXPECT_EQ(ctx->mountPath, nullptr);
    EXPECT_EQ(ctx->ssName, nullptr);
    EXPECT_EQ(ctx->backupId, nullptr);
    EXPECT_EQ(ctx->listInput, nullptr);
    EXPECT_EQ(ctx->relocation[0], '\0');
    EXPECT_EQ(ctx->mounted, 0);
    EXPECT_EQ(ctx->targetHandle, -1);
    EXPECT_EQ(ctx->alert.errorCode[0], '\0');
    EXPECT_EQ(ctx->alert.count, 0u);
    // The target stays the recover program's: freeing the request leaves it.
    static char target[] = "/dev/sdz1";
    ctx->target = target;
    ctx->ssName = strdup("/data");
    ctx->backupId = strdup("7/2");
    ctx->listInput = strdup("stdin");
    ctx->mountPath = strdup("/tmp/m");
    ctx->reserved[2] = strdup("kept");
    bbb_recover_ctx_free(ctx);
    EXPECT_STREQ(target, "/dev/sdz1");
    bbb_recover_ctx_free(nullptr);
}

namespace
{

struct AttrCase {
    const char *name;
    const char *value; // null: the attribute is absent
    int64_t want;
};

class BbbImageAttribute : public ::testing::TestWithParam<AttrCase>
{
};

} // namespace

TEST_P(BbbImageAttribute, IsADecimalNumberOrAbsent)
{
    const AttrCase &c = GetParam();
    ss_t *ss = mmdbtest::mkss(7, "alpha", "/data", 100);
    for (const char *name : {"*BBB_VHDX_BAT_OFFSET", "*BBB_VHDX_BAT_LENGTH", "*BBB_START_VOLUME_OFFSET",
                             "*BBB_BACKUP_VOLUME_LENGTH"})
        if (c.value != nullptr) attrlist_set(&ss->ss_al, name, c.value);
    EXPECT_EQ(bbb_get_bat_offset(ss), c.want);
    EXPECT_EQ(bbb_get_bat_length(ss), c.want);
    EXPECT_EQ(bbb_get_start_volume_offset(ss), c.want);
    EXPECT_EQ(bbb_get_backup_volume_length(ss), c.want);
    // The names are the attribute's without its asterisk; one without it is another attribute.
    attrlist plain = attrlist_build("BBB_VHDX_BAT_OFFSET", "5", nullptr, nullptr);
    EXPECT_EQ(bbb_get_image_attribute(plain, "BBB_VHDX_BAT_OFFSET"), -1);
    attrlist_free(plain);
    __krzm_xdr_free(mmdbxdr::thunk<ss_t, xdr_ss_t>, ss);
    free(ss);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BbbImageAttribute,
    ::testing::Values(AttrCase{"Absent", nullptr, -1}, AttrCase{"Offset", "2097152", 2097152},
                      AttrCase{"Zero", "0", 0}, AttrCase{"Largest", "9223372036854775807", INT64_MAX},
                      AttrCase{"TooLarge", "9223372036854775808", -1}, AttrCase{"Negative", "-2097152", -1},
                      AttrCase{"Empty", "", -1}, AttrCase{"TrailingText", "2097152kb", -1},
                      AttrCase{"Hexadecimal", "0x200000", -1}, AttrCase{"Blank", " 2097152", -1}),
    [](const ::testing::TestParamInfo<AttrCase> &i) { return std::string(i.param.name); });

TEST(BbbImageAttribute, TheImageIsVhdxWhenItsGuidAttributeHasAValue)
{
    ss_t *ss = mmdbtest::mkss(7, "alpha", "/data", 100);
    EXPECT_EQ(bbb_is_vhdx_format(ss), 0);
    attrlist_add(&ss->ss_al, "*VHDX_GUID", nullptr);
    EXPECT_EQ(bbb_is_vhdx_format(ss), 0) << "the attribute without a value";
    attrlist_set(&ss->ss_al, "*VHDX_GUID", "anything at all");
    EXPECT_EQ(bbb_is_vhdx_format(ss), 1);
    EXPECT_EQ(bbb_is_vhdx_format(nullptr), 0);
    EXPECT_EQ(bbb_get_bat_offset(nullptr), -1);
    __krzm_xdr_free(mmdbxdr::thunk<ss_t, xdr_ss_t>, ss);
    free(ss);
}
