// The plex template: its 1024-byte form round-trips (first plex and a later
// one with a path outside the basic plane), a path that does not fit is
// refused rather than cut, and every damaged record is refused whole.
#include "agent/backup/vhdx/PlexTemplate.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace
{

PlexTemplate later()
{
    PlexTemplate t;
    CreateGuid(&t.id);
    CreateGuid(&t.parentId);
    t.differencing = 1;
    t.path = L"su1/dev/12/34/1700000123.ss\U0001F600";
    return t;
}

} // namespace

TEST(PlexTemplate, RoundTripsThroughItsFileForm)
{
    kptest::tempdir dir;
    PlexTemplate first;
    CreateGuid(&first.id);
    for (const PlexTemplate &t : {first, later()}) {
        std::string path = dir.file("t");
        ASSERT_TRUE(WritePlexTemplateFile(path, t));
        std::ifstream f(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), PLEX_TEMPLATE_SIZE);
        EXPECT_EQ(memcmp(bytes.data(), &t.id, 16), 0);
        EXPECT_EQ(bytes[32], char(t.differencing));
        PlexTemplate back;
        ASSERT_TRUE(ReadPlexTemplateFile(path, &back));
        EXPECT_EQ(memcmp(&back.id, &t.id, 16), 0);
        EXPECT_EQ(memcmp(&back.parentId, &t.parentId, 16), 0);
        EXPECT_EQ(back.differencing, t.differencing);
        EXPECT_EQ(back.path, t.path);
    }
    // The path is UTF-16LE from byte 36: 's' then 'u'.
    uint8_t out[PLEX_TEMPLATE_SIZE];
    ASSERT_TRUE(EncodePlexTemplate(later(), out));
    EXPECT_EQ(out[36], 's');
    EXPECT_EQ(out[37], 0);
    EXPECT_EQ(out[38], 'u');
}

TEST(PlexTemplate, APathLongerThanTheFieldIsRefused)
{
    PlexTemplate t = later();
    t.path = std::wstring(256, L'a');
    uint8_t out[PLEX_TEMPLATE_SIZE];
    memset(out, 0x5a, sizeof out);
    EXPECT_TRUE(EncodePlexTemplate(t, out));
    t.path.push_back(L'b');
    memset(out, 0x5a, sizeof out);
    EXPECT_FALSE(EncodePlexTemplate(t, out));
    EXPECT_EQ(out[0], 0x5a) << "nothing written";
    kptest::tempdir dir;
    EXPECT_FALSE(WritePlexTemplateFile(dir.file("t"), t));
}

TEST(PlexTemplate, DamagedRecordsAreRefused)
{
    uint8_t good[PLEX_TEMPLATE_SIZE];
    ASSERT_TRUE(EncodePlexTemplate(later(), good));
    struct {
        const char *what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"differencing 2", 32, 2},
        {"differencing negative", 35, 0x80},
        {"a byte after the path", 1000, 1},
        {"a lone low surrogate", 36, 0x00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t bad[PLEX_TEMPLATE_SIZE];
        memcpy(bad, good, sizeof bad);
        bad[c.at] = c.value;
        if (c.at == 36) bad[37] = 0xDC;
        PlexTemplate out;
        out.differencing = 7;
        EXPECT_FALSE(DecodePlexTemplate(bad, sizeof bad, &out));
        EXPECT_EQ(out.differencing, 7) << "left untouched";
    }
    PlexTemplate out;
    EXPECT_FALSE(DecodePlexTemplate(good, PLEX_TEMPLATE_SIZE - 1, &out)) << "short";
    EXPECT_FALSE(DecodePlexTemplate(nullptr, PLEX_TEMPLATE_SIZE, &out));
    // A first plex's template names no parent path.
    PlexTemplate first;
    first.path = L"x";
    ASSERT_TRUE(EncodePlexTemplate(first, good));
    EXPECT_FALSE(DecodePlexTemplate(good, sizeof good, &out));
    kptest::tempdir dir;
    std::ofstream(dir.file("long"), std::ios::binary) << std::string(PLEX_TEMPLATE_SIZE + 1, '\0');
    EXPECT_FALSE(ReadPlexTemplateFile(dir.file("long"), &out));
    EXPECT_FALSE(ReadPlexTemplateFile(dir.file("missing"), &out));
}
