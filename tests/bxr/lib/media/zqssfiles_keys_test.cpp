// The savefilename key's removal step on the appliance stand-in, for save sets
// of application 19 written as a save session leaves them: a key goes with the
// save set whose record file it names (with its long-term-retention copy and
// the empty folders above it), and stays when a later save set of the same
// save-file name is removed; also through the deletion of save sets, in a
// subspace, for other applications, and for missing or unfinished record files.
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqssfiles.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

namespace
{

using namespace zqfix;

class SfnKeys : public Appliance
{
  protected:
    void SetUp() override
    {
        appid = 19;
        Appliance::SetUp();
    }
    std::string dev() { return local("/su1/dev"); }
    // The appliance path of the key of name in subspace.
    std::string key_path(CLIENT *c, const char *name, const char *subspace = nullptr)
    {
        char out[ZQ_PATH_SIZE] = "";
        errinfo *e = index_get_savefilename_path(c, name, subspace, 0, out, sizeof out);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        return out;
    }
    std::string ltr_path(CLIENT *c, const std::string &path)
    {
        char out[ZQ_PATH_SIZE] = "";
        errinfo *e = zq_get_ltr_path_for_path(c, path.c_str(), out, sizeof out);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        return out;
    }
    // A key database at the appliance path naming recname, as the end of a save session writes it.
    void write_key(const std::string &path, const std::string &recname)
    {
        std::string l = local(path);
        std::string cmd = "mkdir -p \"$(dirname '" + l + "')\" && sqlite3 '" + l +
                          "' 'CREATE TABLE tbl_savefilename_records (filename TEXT); INSERT INTO "
                          "tbl_savefilename_records VALUES (\"" +
                          recname + "\")'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string key_owner(const std::string &path)
    {
        return sh("sqlite3 '" + local(path) + "' 'SELECT filename FROM tbl_savefilename_records' 2>&1");
    }
};

TEST_F(SfnKeys, AKeyGoesOnlyWithTheSaveSetItNames)
{
    ASSERT_NO_FATAL_FAILURE(save_set(900, {"dbfile"}));
    ASSERT_NO_FATAL_FAILURE(save_set(901, {"dbfile"})); // a later save set of the same save-file name
    CLIENT *c = connect();
    ASSERT_NE(c, nullptr);
    std::string key = key_path(c, "dbfile"), ltr = ltr_path(c, key);
    ASSERT_NO_FATAL_FAILURE(write_key(key, "900.rec"));
    ASSERT_NO_FATAL_FAILURE(write_key(ltr, "900.rec"));
    // The later save set's removal leaves the earlier one's key and its copy.
    errinfo *e = remove_savefilename_file_bytime(c, nullptr, 901, 0);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(key_owner(key), "900.rec\n");
    EXPECT_EQ(key_owner(ltr), "900.rec\n");
    // A save time without a record file names no key.
    EXPECT_EQ(remove_savefilename_file_bytime(c, nullptr, 777, 0), nullptr);
    EXPECT_EQ(key_owner(key), "900.rec\n");
    // Another application has no savefilename keys.
    get_bxr_t_varp()->appid = 14;
    EXPECT_EQ(remove_savefilename_file_bytime(c, nullptr, 900, 0), nullptr);
    EXPECT_EQ(key_owner(key), "900.rec\n");
    get_bxr_t_varp()->appid = 19;
    // The save set the key names: key, copy and the folders above both go; the application folder stays.
    e = remove_savefilename_file_bytime(c, nullptr, 900, 0);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_FALSE(exists(local(key)));
    EXPECT_FALSE(exists(local(ltr)));
    EXPECT_FALSE(exists(dev() + "/client-a/19/2.0/meta_keys"));
    EXPECT_TRUE(exists(dev() + "/client-a/19/2.0/meta_rec"));
    // Removing it again finds nothing to remove.
    EXPECT_EQ(remove_savefilename_file_bytime(c, nullptr, 900, 0), nullptr);
    CLNT_DESTROY(c);
}

TEST_F(SfnKeys, TheSessionDatabaseNamesTheKeyOfAnUnfinishedSaveSet)
{
    // The first file record of the database given names the key, whatever the record file holds.
    ASSERT_NO_FATAL_FAILURE(save_set(910, {"other"}));
    CLIENT *c = connect();
    ASSERT_NE(c, nullptr);
    std::string key = key_path(c, "dbfile");
    ASSERT_NO_FATAL_FAILURE(write_key(key, "910.rec"));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr BLOB)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    idxrec6 r{};
    r.sr_savetime = 910;
    r.sr_appid = 19;
    r.sr_filename = const_cast<char *>("dbfile");
    char *buf = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(index_encode_exact(xdr_untyped<idxrec6, xdr_idxrec6>, &r, &buf, &len));
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO tbl_idx_records VALUES ('dbfile', '', 910, ?)", -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_blob(st, 1, buf, (int)len, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    free(buf);
    errinfo *e = remove_savefilename_file_bytime(c, db, 910, 0);
    EXPECT_EQ(e, nullptr) << (e ? e->text : "");
    EXPECT_FALSE(exists(local(key)));
    sqlite3_close(db);
    CLNT_DESTROY(c);
}

TEST_F(SfnKeys, DeletingSaveSetsRemovesOnlyTheirOwnKeys)
{
    // Two save sets of one save-file name, the key naming the first; one in a subspace with a key of its own.
    ASSERT_NO_FATAL_FAILURE(save_set(920, {"dbfile"}));
    ASSERT_NO_FATAL_FAILURE(save_set(921, {"dbfile"}));
    ASSERT_NO_FATAL_FAILURE(save_set(922, {"dbfile"}, "db1"));
    CLIENT *c = connect();
    ASSERT_NE(c, nullptr);
    std::string key = key_path(c, "dbfile"), subkey = key_path(c, "dbfile", "db1");
    ASSERT_NE(key, subkey);
    ASSERT_NO_FATAL_FAILURE(write_key(key, "920.rec"));
    ASSERT_NO_FATAL_FAILURE(write_key(subkey, "922.rec"));
    // An unfinished save set: an empty record file with its lock file.
    char rp[ZQ_PATH_SIZE];
    ASSERT_EQ(zq_get_rec_path2(c, 923, rp, sizeof rp), nullptr);
    ASSERT_EQ(system(("touch '" + local(rp) + "' '" + local(rp) + ".lck'").c_str()), 0);
    CLNT_DESTROY(c);

    index_handle *d = session(0);
    ASSERT_NE(d, nullptr);
    int64_t later[2] = {921, 923};
    errinfo *e = index_delete_ss(d, bxrfx_times{2, later}, 0);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_FALSE(exists(local(rp)));
    EXPECT_EQ(key_owner(key), "920.rec\n");
    EXPECT_EQ(key_owner(subkey), "922.rec\n");
    int64_t first[1] = {920};
    e = index_delete_ss(d, bxrfx_times{1, first}, 0);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_FALSE(exists(local(key)));
    EXPECT_EQ(key_owner(subkey), "922.rec\n");
    EXPECT_EQ(index_end(d, 1), nullptr);

    d = session(0, "db1");
    ASSERT_NE(d, nullptr);
    int64_t sub[1] = {922};
    e = index_delete_ss(d, bxrfx_times{1, sub}, 0);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_FALSE(exists(local(subkey)));
    EXPECT_EQ(index_end(d, 1), nullptr);
    EXPECT_TRUE(exists(dev() + "/client-a/19"));
}

} // namespace
