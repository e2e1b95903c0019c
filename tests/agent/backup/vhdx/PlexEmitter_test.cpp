// The plex emitter's parts: the GPT disk geometry of a plex, the image
// builder's choice (the first plex a dynamic image under the template's id,
// a later one a differencing image whose parent locator names the previous
// plex's save set, read back through the VHDX reader), the next template,
// the start message through the context's pipe, the relative image path,
// a thread body without a known context, and an extent list that cannot be
// read, told in its own words.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/PlexEmitter.h"
#include "agent/backup/vhdx/PlexTemplate.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "liblocal/kp_kpui.h"
#include "tests/support/errcaught.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string.h>
#include <vector>

namespace
{

constexpr uint64_t MiB = 1024 * 1024;

// The image that the layout's builder makes, written to path.
void write_image(DiskImageFileSpecifcation &layout, const std::string &path)
{
    std::unique_ptr<BuiltStream> built(layout.builder->Build());
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> buffer(MiB);
    int64_t at = 0;
    while (at < built->GetLength()) {
        built->SetPosition(at);
        int32_t n = built->Read(buffer.data(), 0, int32_t(std::min<int64_t>(MiB, built->GetLength() - at)));
        ASSERT_GT(n, 0);
        out.write((const char *)buffer.data(), n);
        at += n;
    }
}

} // namespace

TEST(PlexEmitter, DiskGeometryFollowsTheDiskLength)
{
    struct {
        int64_t diskLength;
        int32_t heads;
    } cases[] = {{528482304, 16},  {528482304 + 4194304, 32}, {1056964608, 32},
                 {2113929216, 64}, {4227858432, 128},         {4227858432 + 4194304, 255}};
    for (const auto &c : cases) {
        DiskGeometry g = PlexDiskGeometry(c.diskLength);
        EXPECT_EQ(g.heads, c.heads) << c.diskLength;
        EXPECT_EQ(g.sectorsPerTrack, 63);
        EXPECT_EQ(g.bytesPerSector, 512);
        EXPECT_EQ(g.cylinders, int32_t(c.diskLength / (int64_t(c.heads) * 63 * 512)));
    }
    // The disk is the GPT disk size rounded up to 4 MiB.
    int64_t raw = GptVolumeBuilder::GptDiskSize(400 * int64_t(MiB));
    EXPECT_EQ(PlexDiskLength(400 * int64_t(MiB)), (raw + 4194303) / 4194304 * 4194304);
    EXPECT_EQ(PlexDiskLength(400 * int64_t(MiB)), 457179136);
    EXPECT_EQ(PlexDiskGeometry(PlexDiskLength(400 * int64_t(MiB))).heads, 16);
}

TEST(PlexEmitter, TheFirstPlexIsDynamicAndALaterOneDiffersFromItsPredecessor)
{
    kptest::tempdir dir;
    const uint64_t size = 8 * MiB;
    std::vector<uint8_t> disk(size);
    for (size_t i = 0; i < disk.size(); i++)
        disk[i] = uint8_t(i * 13 + 5);
    MemoryStream memory(true, false, true, int64_t(size), disk.data(), 0);
    SparseWrapperStream source(&memory, 0, {{MiB, MiB, 0, 0}});

    PlexTemplate first;
    CreateGuid(&first.id);
    BbbPropertyStore firstProperties;
    CPlexVhdxImageBuilder one(first, 0, &source, firstProperties, "su1/dev/01/02/1700000001.ss");
    std::unique_ptr<DiskImageFileSpecifcation> layout(one.CreateSpecification());
    EXPECT_EQ(layout->formatName, L"VHDX");
    EXPECT_NE(dynamic_cast<VHDxDynamicDiskBuilder *>(layout->builder.get()), nullptr);
    wchar_t id[GUID_TEXT_SIZE];
    GuidToWString(&first.id, id);
    EXPECT_EQ(firstProperties.GetWide(L"VHDX_GUID"), std::wstring(id));
    ASSERT_NO_FATAL_FAILURE(write_image(*layout, dir.file("one.vhdx")));
    one.GetImageAttributes();
    EXPECT_FALSE(firstProperties.Get("BBB_VHDX_BAT_OFFSET").empty());

    PlexTemplate second = one.CreateNextTemplate();
    EXPECT_EQ(memcmp(&second.parentId, &first.id, 16), 0);
    EXPECT_NE(memcmp(&second.id, &first.id, 16), 0);
    EXPECT_EQ(second.differencing, 1);
    EXPECT_EQ(second.path, L"su1/dev/01/02/1700000001.ss");

    BbbPropertyStore secondProperties;
    CPlexVhdxImageBuilder two(second, 1, &source, secondProperties, "su1/dev/03/04/1700000002.ss");
    layout.reset(two.CreateSpecification());
    EXPECT_NE(dynamic_cast<VHDxDiffDiskBuilder *>(layout->builder.get()), nullptr);
    ASSERT_NO_FATAL_FAILURE(write_image(*layout, dir.file("two.vhdx")));
    std::wstring path = L"";
    for (char c : dir.file("two.vhdx"))
        path.push_back(wchar_t(c));
    VdfHandle *h = OpenVdfFile(path.c_str(), true, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->diskType, 2);
    EXPECT_TRUE(h->parentFound);
    EXPECT_EQ(h->parentPath, L"su1/dev/01/02/1700000001.ss");
    EXPECT_EQ(h->virtualDiskSize, size);
    CloseVdf(h);
}

TEST(PlexEmitter, TheStartMessageCrossesTheContextsPipe)
{
    emitter_context *c = create_emitter_context();
    ASSERT_EQ(init_emitter_context(c, "s", "c", "p", "/vol", 0, true, nullptr), 1);
    ASSERT_EQ(open_emitter_streams(c), 1);
    PlexEmitterData d;
    d.plexIndex = d.plexIndexAgain = 2;
    d.saveSetName = "/vol";
    d.volumeGuid = "{g}";
    d.devicePath = "/dev/sdb1";
    d.templatePath = "/tmp/plex_template_{x}.vhdx_temp";
    d.extentsPath = "/tmp/plex_{x}.extents";
    ASSERT_TRUE(EncodePlexEmitterData(c->managerOut, d));
    xdr_control(c->managerOut, XDR_CTL_FLUSH, nullptr);
    // The emitter reads it as the common start message, its sixth text empty.
    emitter_start m = {};
    ASSERT_TRUE(xdr_emitter_start(c->emitterIn, &m));
    EXPECT_EQ(m.values[0], 0);
    EXPECT_EQ(m.values[1], 2);
    EXPECT_EQ(m.values[2], 2);
    EXPECT_STREQ(m.texts[3], "/tmp/plex_template_{x}.vhdx_temp");
    EXPECT_STREQ(m.texts[5], "");
    for (char *t : m.texts)
        free(t);
    ASSERT_TRUE(EncodePlexEmitterData(c->managerOut, d));
    xdr_control(c->managerOut, XDR_CTL_FLUSH, nullptr);
    PlexEmitterData back;
    ASSERT_TRUE(DecodePlexEmitterData(c->emitterIn, back));
    EXPECT_EQ(back.plexIndex, 2);
    EXPECT_EQ(back.extentsPath, d.extentsPath);
    EXPECT_EQ(back.devicePath, d.devicePath);
    free_emitter_context(c);
}

TEST(PlexEmitter, TheRelativeImagePathUsesTheIdentifiersHashFolders)
{
    bxr_t *t = get_bxr_t_varp();
    kpui_t saved = t->bxr_sc.bxr_ssid;
    kpui_create64(&t->bxr_sc.bxr_ssid, 1, 1700000123);
    uint32_t first = 0, second = 0;
    mm_direct_file_compute_hashes(t->bxr_sc.bxr_ssid, &first, &second);
    char id[KPUI_STRING_SIZE];
    kpui_to_string(&t->bxr_sc.bxr_ssid, id, 0);
    char expected[256];
    snprintf(expected, sizeof expected, "..\\..\\%02u\\%02u\\%s", first, second, id);
    attrlist l = nullptr;
    GetVhdxPathAttribute(t, &l);
    EXPECT_STREQ(attrlist_getvalue(l, "*VHDX_PATH"), expected);
    attrlist_free(l);
    t->bxr_sc.bxr_ssid = saved;
}

TEST(PlexEmitter, AThreadWithoutAKnownContextEndsAtOnce)
{
    EXPECT_EQ(PlexEmitterThread(nullptr), 1u);
    emitter_context *c = create_emitter_context();
    EXPECT_EQ(PlexEmitterThread(c), 1u);
    free_emitter_context(c);
}

TEST(PlexEmitter, AnExtentListThatCannotBeReadIsToldBeforeTheDirectorsMessage)
{
    kptest::tempdir dir;
    PlexTemplate t;
    CreateGuid(&t.id);
    ASSERT_TRUE(WritePlexTemplateFile(dir.file("template"), t));
    struct {
        const char *name;
        std::string bytes; // of the extent list file
        const char *told;  // on standard error before the message
    } cases[] = {
        {"too short", "\x01", "The extent list file is missing or too short.\n"},
        {"count past the records", std::string("\x02\0\0\0", 4) + std::string(24, '\0'),
         "The extent list file's size does not match its count.\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::ofstream(dir.file("extents"), std::ios::binary | std::ios::trunc) << k.bytes;
        emitter_context *c = create_emitter_context();
        ASSERT_EQ(init_emitter_context(c, "s", "c", "p", "/vol", 0, true, nullptr), 1);
        ASSERT_EQ(open_emitter_streams(c), 1);
        PlexEmitterData d;
        d.saveSetName = "/vol";
        d.devicePath = "/dev/null";
        d.templatePath = dir.file("template");
        d.extentsPath = dir.file("extents");
        ASSERT_TRUE(EncodePlexEmitterData(c->managerOut, d));
        xdr_control(c->managerOut, XDR_CTL_FLUSH, nullptr);
        PlexEmitterContext context;
        context.channel = c;
        errinfo *e;
        testing::internal::CaptureStderr();
        {
            CVhdxPlexEmitterBackup backup(&context, false, nullptr);
            e = kptest::caught([&] { backup.Prepare(); });
        }
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 155201);
        EXPECT_STREQ(e->text, "Could not get MBS data from director.\n");
        EXPECT_NE(err.find(k.told), std::string::npos) << err;
        err_free(e);
        free_emitter_context(c);
    }
}
