// Connections to the local-folder appliance: configurations, the user check,
// tokens, appliance facts, storage units and their counts, and snapshots.
#include "tests/platform/quoralink_fixture.h"

#include <algorithm>
#include <crypt.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using qltest::P;

namespace
{

class quoralink_conns : public qltest::appliance
{
  protected:
    void write_private(const char *name, const std::string &text)
    {
        FILE *f = fopen((host() + "/.zqpstub/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
};

} // namespace

TEST_F(quoralink_conns, configuration_versions_and_storage_units)
{
    int rc;
    // Version 4 names the unit by its first path component and makes it.
    int c = connect(host(), "/backups/sub/dir", "u", "p", 4, &rc);
    ASSERT_EQ(rc, 0);
    struct stat st;
    EXPECT_EQ(::stat((host() + "/backups").c_str(), &st), 0);
    EXPECT_EQ(zqp_disconnect(c), 0);
    EXPECT_EQ(zqp_disconnect(c), ZQP_ERR_SYSCALL);
    // Version 6 carries a certificate text; version 1 no unit; 5 is unknown.
    zqp_connect_config_t cfg = {};
    strcpy(cfg.user, "u");
    strcpy(cfg.password, "p");
    strcpy(cfg.storage_unit, "v6unit");
    strcpy(cfg.server_cert, "-----BEGIN CERTIFICATE-----");
    cfg.auth_mode = 1;
    cfg.ip_family = 51;
    ASSERT_EQ(zqp_connect_with_config(inst, host().c_str(), 0, 6, &cfg, &c), 0);
    zqp_disconnect(c);
    for (int v : {2, 5, 7}) {
        EXPECT_EQ(zqp_connect_with_config(inst, host().c_str(), 0, v, &cfg, &c), ZQP_ERR_INVALID);
        EXPECT_EQ(c, -1);
    }
    // Credentials are required; a name that is not a unit is refused.
    EXPECT_EQ(connect(host(), "su", "", "p", 4, &rc), -1);
    EXPECT_EQ(rc, ZQP_ERR_BAD_LOGIN);
    connect(host(), ".hidden", "u", "p", 4, &rc);
    EXPECT_EQ(rc, ZQP_ERR_INVALID);
    ASSERT_EQ(zqp_connect_with_user_pwd(inst, host().c_str(), 0, "u", "p", &c), 0);
    zqp_disconnect(c);
    ASSERT_EQ(zqpi_connect(inst, host().c_str(), 0, &c), 0);
    zqp_disconnect(c);
}

TEST_F(quoralink_conns, users_file_checks_passwords_and_units)
{
    // Passwords are kept as crypt(3) hashes; a clear-text entry never matches.
    struct crypt_data cd {
    };
    std::string right = crypt_r("right", "$6$kptestsalt$", &cd);
    std::string pw = crypt_r("pw", "$6$othersalt$", &cd);
    ASSERT_NO_FATAL_FAILURE(
        write_private("users", "backup:" + right + ":su,other\nadmin:" + pw + "\nplain:clear\n"));
    int rc;
    connect(host(), "su", "backup", "wrong", 4, &rc);
    EXPECT_EQ(rc, ZQP_ERR_BAD_LOGIN);
    connect(host(), "su", "nobody", "right", 4, &rc);
    EXPECT_EQ(rc, ZQP_ERR_BAD_LOGIN);
    connect(host(), "su", "plain", "clear", 4, &rc);
    EXPECT_EQ(rc, ZQP_ERR_BAD_LOGIN);
    connect(host(), "third", "backup", "right", 4, &rc);
    EXPECT_EQ(rc, ZQP_ERR_NO_RIGHTS);
    int c = connect(host(), "su", "backup", "right", 4, &rc);
    ASSERT_EQ(rc, 0);
    // The user sees only the units the file lists (and that exist).
    zqp_create_storage_unit(c, "other", nullptr);
    zqp_create_storage_unit(c, "third", nullptr);
    char names[3 * ZQP_SU_NAME_SIZE];
    zqp_su_list_t req = {3, 0, names};
    ASSERT_EQ(zqp_get_storage_units_list(c, &req), 0);
    ASSERT_EQ(req.count, 2);
    EXPECT_STREQ(names, "other");
    EXPECT_STREQ(names + ZQP_SU_NAME_SIZE, "su");
    zqp_disconnect(c);
    c = connect(host(), "third", "admin", "pw", 4, &rc);
    EXPECT_EQ(rc, 0);
    zqp_disconnect(c);
}

TEST_F(quoralink_conns, missing_appliance_without_autocreate_is_a_system_failure)
{
    setenv("ZQPSTUB_AUTOCREATE", "0", 1);
    zqpstub_reset();
    int rc;
    int c = connect(dir.file("absent"), "su", "u", "p", 4, &rc);
    EXPECT_EQ(rc, ZQP_ERR_SYSCALL);
    EXPECT_EQ(c, -1);
    // An existing appliance without the unit connects; paths in the unit are missing.
    c = connect(host(), "nounit", "u", "p", 4, &rc);
    ASSERT_EQ(rc, 0);
    zqp_path_t p = P("/nounit/f");
    zqp_stat_t st;
    EXPECT_EQ(zqp_stat(c, &p, &st), ZQP_ERR_NOENT);
    // Creating it then gives 5056 on the second try.
    EXPECT_EQ(zqp_create_storage_unit(c, "nounit", nullptr), 0);
    EXPECT_EQ(zqp_create_storage_unit(c, "nounit", nullptr), ZQP_ERR_EXISTS);
    zqp_disconnect(c);
    unsetenv("ZQPSTUB_AUTOCREATE");
}

TEST_F(quoralink_conns, hosts_by_name_live_under_the_root)
{
    int rc;
    struct stat st;
    // A name nothing made is an unknown host, as on a network: nothing is made for it.
    EXPECT_EQ(connect("DDHost1", "su", "u", "p", 4, &rc), -1);
    EXPECT_EQ(rc, ZQP_ERR_SYSCALL);
    EXPECT_NE(last_error().find("Can't connect to NFS server 'DDHost1': Name or service not known"),
              std::string::npos)
        << last_error();
    EXPECT_NE(::stat(dir.file("root/ddhost1").c_str(), &st), 0);
    // The login that stores its password names the appliance to make (any letter case).
    setenv("ZQPSTUB_MAKE_APPLIANCE", "ddhost1", 1);
    int c = connect("DDHost1", "su", "u", "p", 4, &rc);
    unsetenv("ZQPSTUB_MAKE_APPLIANCE");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(::stat(dir.file("root/ddhost1/su").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    zqp_disconnect(c);
    // Made once, it is there for every later connection.
    c = connect("ddhost1", "su", "u", "p", 4, &rc);
    ASSERT_EQ(rc, 0);
    zqp_disconnect(c);
    // ZQPSTUB_AUTOCREATE=1 makes any appliance on its first connection.
    setenv("ZQPSTUB_AUTOCREATE", "1", 1);
    zqpstub_reset();
    c = connect("DDHost2", "su", "u", "p", 4, &rc);
    unsetenv("ZQPSTUB_AUTOCREATE");
    zqpstub_reset();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(::stat(dir.file("root/ddhost2/su").c_str(), &st), 0);
    zqp_disconnect(c);
    connect("bad/host", "su", "u", "p", 4, &rc);
    EXPECT_EQ(rc, ZQP_ERR_SYSCALL);
    connect("..", "su", "u", "p", 4, &rc);
    EXPECT_EQ(rc, ZQP_ERR_SYSCALL);
}

TEST_F(quoralink_conns, tokens_connect_without_a_password_until_they_expire)
{
    char host_entry[256] = "client1";
    zqp_token_request_t req = {};
    req.host_count = 1;
    req.hosts = host_entry;
    req.lifetime = 600;
    req.kind = 2;
    uint8_t *token = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(zqp_get_token(cd, 1, &req, &token, &len), 0);
    ASSERT_EQ(len, (uint32_t)ZQP_TOKEN_LENGTH);
    zqp_connect_config_t cfg = {};
    cfg.token = token;
    cfg.token_length = (int32_t)len;
    int c = -1;
    ASSERT_EQ(zqp_connect_with_config(inst, host().c_str(), 0, 4, &cfg, &c), 0);
    zqp_path_t none = P("/su/none");
    zqp_stat_t st;
    EXPECT_EQ(zqp_stat(c, &none, &st), ZQP_ERR_NOENT);
    zqp_disconnect(c);
    zqp_token_extend_t ext = {token, {0, 0, 0}};
    ASSERT_EQ(zqp_extend_token(cd, &ext, 0, 1), 0);
    EXPECT_EQ(zqp_connect_with_config(inst, host().c_str(), 0, 4, &cfg, &c), ZQP_ERR_NO_RIGHTS);
    token[0] ^= 0xff;
    EXPECT_EQ(zqp_extend_token(cd, &ext, 60, 1), ZQP_ERR_NO_RIGHTS);
    free(token);
    req.host_count = 17;
    EXPECT_EQ(zqp_get_token(cd, 1, &req, &token, &len), ZQP_ERR_INVALID);
}

TEST_F(quoralink_conns, appliance_facts_come_from_the_facts_file_or_the_environment)
{
    zqp_system_info_t si;
    ASSERT_EQ(zqp_get_system_info(cd, &si), 0);
    EXPECT_STREQ(si.os_version, "Dovrel OS 7.13.0.0-1");
    EXPECT_GT(si.total_bytes, 0u);
    EXPECT_GE(si.total_bytes, si.available_bytes);
    EXPECT_GT(strlen(si.serial), 0u);
    uint32_t cap = 0;
    ASSERT_EQ(zqp_get_capability(cd, &cap), 0);
    EXPECT_EQ(cap, 0x8u);
    uint8_t ok = 0;
    ASSERT_EQ(zqp_zqos_compatible(cd, &ok), 0);
    EXPECT_EQ(ok, 1);
    ASSERT_NO_FATAL_FAILURE(write_private(
        "facts", "os_text=Dovrel OS 5.3.0.0-2\ncapability=0x400008\ncompatible=0\nserial=ABC\n"));
    ASSERT_EQ(zqp_get_system_info(cd, &si), 0);
    EXPECT_STREQ(si.os_version, "Dovrel OS 5.3.0.0-2");
    EXPECT_STREQ(si.serial, "ABC");
    ASSERT_EQ(zqp_get_capability(cd, &cap), 0);
    EXPECT_EQ(cap, 0x400008u);
    ASSERT_EQ(zqp_zqos_compatible(cd, &ok), 0);
    EXPECT_EQ(ok, 0);
    zqp_ha_info_t ha = {};
    ha.version = 3;
    ASSERT_EQ(zqp_get_ha_info(cd, &ha), 0);
    EXPECT_EQ(ha.mode, 0);
    EXPECT_EQ(ha.system_type, 1);
    ha.version = 2;
    EXPECT_EQ(zqp_get_ha_info(cd, &ha), ZQP_ERR_VERSION);
    ASSERT_EQ(zqp_log_to_zqos(cd, "Close and Logoff. Handle[1] LSU[su]"), 0);
    FILE *f = fopen((host() + "/.zqpstub/appliance.log").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    fclose(f);
    EXPECT_NE(std::string(line).find("Close and Logoff. Handle[1] LSU[su]"), std::string::npos);
    const char *zfc = nullptr;
    uint64_t zlen = 0;
    ASSERT_EQ(zqp_get_zfc_server_name(cd, &zfc, &zlen), 0);
    EXPECT_EQ(std::string(zfc, zlen), "ZFC-app");
}

TEST_F(quoralink_conns, storage_unit_list_reports_room_and_absence)
{
    char one[ZQP_SU_NAME_SIZE];
    zqp_su_list_t req = {1, 0, one};
    ASSERT_EQ(zqp_create_storage_unit(cd, "b", nullptr), 0);
    ASSERT_EQ(zqp_create_storage_unit(cd, "a", nullptr), 0);
    // The storage access layer asks with room for one and retries with the reported count.
    EXPECT_EQ(zqp_get_storage_units_list(cd, &req), ZQP_ERR_MORE);
    ASSERT_EQ(req.count, 3);
    std::vector<char> all((size_t)req.count * ZQP_SU_NAME_SIZE);
    req.names = all.data();
    ASSERT_EQ(zqp_get_storage_units_list(cd, &req), 0);
    EXPECT_STREQ(all.data(), "a");
    EXPECT_STREQ(all.data() + 2 * ZQP_SU_NAME_SIZE, "su");
    EXPECT_EQ(zqp_create_storage_unit(cd, "a/b", nullptr), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_rename_storage_unit(cd, "a", "b"), ZQP_ERR_EXISTS);
    ASSERT_EQ(zqp_rename_storage_unit(cd, "a", "c"), 0);
    zqp_su_info_t info;
    ASSERT_EQ(zqp_get_storage_unit_info(cd, "c", &info), 0);
    EXPECT_STREQ(info.name, "c");
    EXPECT_EQ(zqp_get_storage_unit_info(cd, "a", &info), ZQP_ERR_NOENT);
    ASSERT_EQ(zqp_delete_storage_unit(cd, "b", nullptr), 0);
    ASSERT_EQ(zqp_delete_storage_unit(cd, "c", nullptr), 0);
    ASSERT_EQ(zqp_delete_storage_unit(cd, "su", nullptr), 0);
    EXPECT_EQ(zqp_delete_storage_unit(cd, "su", nullptr), ZQP_ERR_NOENT);
    req.count = 1;
    req.names = one;
    EXPECT_EQ(zqp_get_storage_units_list(cd, &req), ZQP_ERR_NOENT);
    EXPECT_EQ(req.count, 0);
}

TEST_F(quoralink_conns, stream_counts_and_file_system_statistics)
{
    zqp_path_t p = P("/su/s");
    int w = -1, r = -1;
    ASSERT_EQ(zqp_open_file(cd, &p, 0x102, 0666, &w), 0);
    ASSERT_EQ(zqp_open_file(cd, &p, 0, 0444, &r), 0);
    zqp_stream_counts_t sc;
    ASSERT_EQ(zqp_get_stream_counts(cd, &sc), 0);
    EXPECT_EQ(sc.values[0], 1u);
    EXPECT_EQ(sc.values[1], 1u);
    zqp_su_stream_counts_t su;
    ASSERT_EQ(zqp_get_storage_unit_stream_counts(cd, "su", &su, 0), 0);
    EXPECT_EQ(su.active_write, 1);
    EXPECT_GT(su.hard_combined, su.soft_combined);
    EXPECT_EQ(zqp_get_storage_unit_stream_counts(cd, "nope", &su, 0), ZQP_ERR_NOENT);
    zqp_close_file(w);
    zqp_close_file(r);
    zqp_statfs_t fs;
    ASSERT_EQ(zqp_statfs(cd, &fs), 0);
    EXPECT_GT(fs.block_size, 0u);
    EXPECT_GE(fs.blocks, fs.blocks_free);
}

TEST_F(quoralink_conns, snapshots_copy_a_unit_and_expire)
{
    ASSERT_EQ(put("/su/f", "v1"), 0);
    ASSERT_EQ(zqp_snapshot_create(cd, "su", "daily", 0, 0), 0);
    EXPECT_EQ(zqp_snapshot_create(cd, "su", "daily", 0, 0), ZQP_ERR_EXISTS);
    ASSERT_EQ(put("/su/f", "v2"), 0);
    ASSERT_EQ(zqp_snapshot_rename(cd, "su", "daily", "weekly", 0), 0);
    std::vector<zqp_snapshot_t> area(ZQP_SNAPSHOT_MAX);
    zqp_snapshot_list_t list = {0, 0, area.data()};
    ASSERT_EQ(zqp_snapshot_list(cd, "su", &list, 0), 0);
    ASSERT_EQ(list.count, 1);
    EXPECT_STREQ(area[0].name, "weekly");
    EXPECT_EQ(area[0].size, 2u);
    EXPECT_EQ(area[0].status, 0u);
    // A snapshot's copy may refer to the unit's stored bytes: read as the library reads it.
    char buf[4] = {};
    uint64_t got = 0;
    ASSERT_EQ(zqpstub_read((host() + "/.zqpstub/snapshots/su/weekly/f").c_str(), buf, 3, 0, &got), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_STREQ(buf, "v1");
    ASSERT_EQ(zqp_snapshot_expire(cd, "su", "weekly", 1, 0), 0);
    ASSERT_EQ(zqp_snapshot_list(cd, "su", &list, 0), 0);
    EXPECT_EQ(area[0].status, 1u);
    EXPECT_EQ(zqp_snapshot_expire(cd, "su", "none", 1, 0), ZQP_ERR_NOENT);
    EXPECT_EQ(zqp_snapshot_create(cd, "nounit", "x", 0, 0), ZQP_ERR_NOENT);
}
