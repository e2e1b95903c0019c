// The media-database client in server-independent mode on the local-folder
// appliance stand-in: a key written through the client is read back and
// removed over the thread's own appliance connection, a connection that
// cannot be made is reported as such, and the changes the appliance cannot
// make (fragments, clone deletions, client-id maps) are refused rather than
// reported as made.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmdb_cidmap.h"
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_mkeys.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqkeys.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

struct OnAppliance : ::testing::Test {
    kptest::tempdir dir;
    attrlist attrs = nullptr;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        ASSERT_EQ(system(("mkdir -p '" + dir.path() + "/zq1/su1/dev'").c_str()), 0);
        get_bxr_t_varp()->appid = 1;
        std::string pw = "pw";
        rap_crypt_keyed(pw.data(), rap_default_key());
        attrlist_set(&attrs, "Server independent device path", "/su1/dev");
        attrlist_set(&attrs, "hosts", "zq1");
        attrlist_set(&attrs, "username", "backup");
        attrlist_set(&attrs, "password", pw.c_str());
        attrlist_set(&attrs, "Disable DFA-ZQ", "False");
        attrlist_set(&attrs, "auth index", "h");
    }
    void TearDown() override
    {
        mif_t *m = get_mif_t_varp();
        if (m->clnt != nullptr) clntzq_destroy(m->clnt);
        m->clnt = nullptr;
        mmdb_set_server_independent(0, nullptr);
        attrlist_free(attrs);
        get_bxr_t_varp()->appid = 0;
    }
};

TEST_F(OnAppliance, WriteReadRemoveOnTheAppliance)
{
    mmdb_set_server_independent(1, attrs);
    ASSERT_EQ(mmdb_write_key(ZQ_KEY_TYPE_SSNAME, "daily/home", "ssid 42"), nullptr);
    ASSERT_NE(get_mif_t_varp()->clnt, nullptr) << "connected on first use";
    char buf[64];
    size_t len = 0;
    ASSERT_EQ(mmdb_read_key(ZQ_KEY_TYPE_SSNAME, "daily/home", buf, sizeof buf, &len), nullptr);
    EXPECT_STREQ(buf, "ssid 42");
    EXPECT_EQ(len, 7u);
    ASSERT_EQ(mmdb_remove_key(ZQ_KEY_TYPE_SSNAME, "daily/home"), nullptr);
    errinfo *e = mmdb_read_key(ZQ_KEY_TYPE_SSNAME, "daily/home", buf, sizeof buf, &len);
    EXPECT_NE(e, nullptr) << "gone after removal";
    err_free(e);
}

TEST_F(OnAppliance, AConnectionThatCannotBeMadeIsReported)
{
    attrlist_set(&attrs, "hosts", "no-such-appliance");
    mmdb_set_server_independent(1, attrs);
    char buf[8];
    size_t len;
    struct {
        errinfo *e;
        int msg;
    } cases[] = {
        {mmdb_write_key(0, "k", "v"), 165171},
        {mmdb_read_key(0, "k", buf, sizeof buf, &len), 165173},
        {mmdb_remove_key(0, "k"), 165175},
    };
    for (auto &c : cases) {
        ASSERT_NE(c.e, nullptr);
        EXPECT_EQ((int)c.e->stx.msgnum, c.msg);
        err_free(c.e);
    }
}

TEST_F(OnAppliance, ChangesItCannotMakeAreRefused)
{
    mmdb_set_server_independent(1, attrs);
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = KPUI_TYPE_SAVESET;
    id.bytes[19] = 1;
    ssfrag_t f;
    memset(&f, 0, sizeof f);
    client_id_map map;
    memset(&map, 0, sizeof map);
    map.cim_name = const_cast<char *>("client");
    client_id_map *out = nullptr;
    ss_err_lst *failed = nullptr;
    ss_clone_del_lst del;
    memset(&del, 0, sizeof del);
    errinfo *cases[] = {
        mmdb_add_fragment(&id, 1, &f),   delete_clones(&id, nullptr, nullptr),
        delete_ss_clones(&del, &failed), mmdb_set_client_id_map(&map, 1, &out),
        mmdb_delete_client_id_map(&map), mmdb_merge_clients(&map, nullptr),
    };
    for (errinfo *e : cases) {
        EXPECT_TRUE(mmdb_is_not_in_mode(e)) << (e != nullptr && e->text != nullptr ? e->text : "success");
        err_free(e);
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(mmdb_get_client_id_map(&map, &out), nullptr) << "no map there: nothing found";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(get_client_id("client", &id), 0);
}

} // namespace
