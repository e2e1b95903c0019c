// The commit of a GLR offset map against the media-database stand-in: a good
// map names its file in the save set's attributes with the map's attributes
// merged in; a failed one marks the map "failed" and takes its name and hint
// away; a save set the database does not hold fails the commit.
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/libasm/glrom.h"
#include "tests/bxr/lib/media/mmdb_standin.h"

namespace
{

using mmdbtest::mkss;
using mmdbtest::sid;

struct GlrOmCommit : mmdbtest::StandinTest {
    glr_om_state om;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        glr_om_init(&om);
        om.requested = 1;
        om.ssid = sid(1);
        om.name = strdup("/nsr/tmp\\map_om.bin");
    }
    void TearDown() override
    {
        glr_om_free_names(&om.name, nullptr);
        mmdbtest::StandinTest::TearDown();
    }
    ss_t *stored()
    {
        ssid_t one = sid(1);
        return fetchss_id(&one, 1);
    }
};

TEST_F(GlrOmCommit, GoodMapIsNamedInTheSaveSet)
{
    ss_t *s = mkss(1, "alpha", "/data", 100);
    attrlist_set(&s->ss_al, "*GLR_OFFSET_MAP", "Yes");
    add(s);
    attrlist_set(&om.attrs, "*GLR_HINT", "hint-1");
    EXPECT_EQ(glr_om_commit(&om), 1);
    EXPECT_EQ(om.attrs, nullptr);
    EXPECT_EQ(om.good, 1);
    ss_t *back = stored();
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(attrlist_getvalue(back->ss_al, "*GLR_OFFSET_MAP_FILENAME"), "/nsr/tmp\\map_om.bin");
    EXPECT_STREQ(attrlist_getvalue(back->ss_al, "*GLR_HINT"), "hint-1");
    EXPECT_STREQ(attrlist_getvalue(back->ss_al, "*GLR_OFFSET_MAP"), "Yes");
    ss_free(back);
}

TEST_F(GlrOmCommit, FailedMapIsMarkedAndItsNameRemoved)
{
    ss_t *s = mkss(1, "alpha", "/data", 100);
    attrlist_set(&s->ss_al, "*GLR_OFFSET_MAP", "Yes");
    attrlist_set(&s->ss_al, "*GLR_HINT", "h");
    attrlist_set(&s->ss_al, "*GLR_OFFSET_MAP_FILENAME", "old");
    add(s);
    om.good = 0;
    EXPECT_EQ(glr_om_commit(&om), 0);
    ss_t *back = stored();
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(attrlist_getvalue(back->ss_al, "*GLR_OFFSET_MAP"), "failed");
    EXPECT_EQ(attrlist_find(back->ss_al, "*GLR_HINT"), nullptr);
    EXPECT_EQ(attrlist_find(back->ss_al, "*GLR_OFFSET_MAP_FILENAME"), nullptr);
    ss_free(back);
}

TEST_F(GlrOmCommit, UnknownSaveSetOrNoRequest)
{
    // nothing stored under the id: the good map cannot be recorded
    EXPECT_EQ(glr_om_commit(&om), 0);
    EXPECT_EQ(om.good, 0);
    om.requested = 0;
    EXPECT_EQ(glr_om_commit(&om), 1);
}

} // namespace
