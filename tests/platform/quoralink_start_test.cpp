// The appliance client library as its callers load it: every entry point by
// name, one shared state for the linked and the dlopen'ed copy and the object
// shim, a program that reaches it only by dlopen (by path and by bare name), the
// version builds, instances, error texts and callbacks.
#include "tests/platform/quoralink_fixture.h"

#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/wait.h>

#include <thread>

extern char **environ;

using qltest::P;

namespace {

// Every entry point the engine links or the storage access layer resolves.
const char *const kCatalogue[] = {
    "zqp_init", "zqp_shutdown", "zqp_instance_create", "zqp_instance_destroy", "zqp_get_version", "zqp_errstr",
    "zqp_get_error_info", "zqp_log_init", "zqp_event_init", "zqp_exception_init", "zqp_set_log_path",
    "zqp_set_log_path_ext", "zqp_reconnect_cancel", "zqp_get_params", "zqp_connect_with_config",
    "zqp_connect_with_user_pwd", "zqpi_connect", "zqp_disconnect", "zqp_get_system_info", "zqp_get_ha_info",
    "zqp_get_capability", "zqp_zqos_compatible", "zqp_log_to_zqos", "zqp_get_token", "zqp_extend_token",
    "zqp_get_zfc_server_name", "zqp_create_storage_unit", "zqp_delete_storage_unit", "zqp_rename_storage_unit",
    "zqp_get_storage_units_list", "zqp_get_storage_unit_info", "zqp_get_stream_counts",
    "zqp_get_storage_unit_stream_counts", "zqp_statfs", "zqp_snapshot_create", "zqp_snapshot_expire",
    "zqp_snapshot_rename", "zqp_snapshot_list", "zqp_open_file", "zqp_open_file_ext", "zqp_close_file", "zqp_read",
    "zqp_write", "zqp_fstat", "zqp_stat", "zqp_fstat64", "zqp_stat64", "zqp_fsync", "zqp_ftruncate", "zqp_fchmod",
    "zqp_utime", "zqp_access", "zqp_unlink", "zqp_link", "zqp_rename", "zqp_get_active_write_stats",
    "zqp_get_active_read_stats", "zqp_comp_stat", "zqp_get_file_segment_type", "zqp_checksum_file", "zqp_mkdir",
    "zqp_rmdir", "zqp_rmdir_rf", "zqp_rmdir_rf_start", "zqp_rmdir_rf_status", "zqp_open_dir", "zqp_readdir",
    "zqp_close_dir", "zqp_rewinddir", "zqp_seekdir", "zqp_telldir", "zqp_clone", "zqp_clone_with_flags",
    "zqp_clone_start", "zqp_clone_status", "zqp_synthesize_file", "zqp_filecopy_start", "zqp_filecopy_region_start",
    "zqp_filecopy_status", "zqp_filecopy_stop", "zqp_get_filecopy_stats", "zqp_filecopy_synth_info",
    "zqp_filecopy_record_replica", "zqp_open_remote_file", "zqp_unlink_remote_file",
    "zqp_get_file_storage_tier_location", "zqp_mark_for_tier_movement", "zqp_move_to_tier_start",
    "zqp_move_to_tier_stop", "zqp_move_to_tier_status", "zqp_set_retention_time", "zqp_get_retention_info",
    "zqp_get_file_xattr_by_pathname", "zqp_set_file_xattr_by_pathname", "zqp_checksum_alloc", "zqp_checksum_init",
    "zqp_checksum_update", "zqp_checksum_final", "zqp_checksum_combine", "zqp_checksum_free", "zqp_checksum_buf"};

static_assert(sizeof(kCatalogue) / sizeof(kCatalogue[0]) == 101, "the catalogue has 101 entries");

// Record layouts the callers rely on.
static_assert(sizeof(zqp_version_t) == 36);
static_assert(sizeof(zqp_stat_t) == 80 && offsetof(zqp_stat_t, size) == 40 && offsetof(zqp_stat_t, mtime) == 68);
static_assert(offsetof(zqp_stat_t, mode) == 20 && offsetof(zqp_stat_t, ino) == 8);
static_assert(sizeof(zqp_connect_config_t) == 4352 && offsetof(zqp_connect_config_t, storage_unit) == 96);
static_assert(offsetof(zqp_connect_config_t, encrypt) == 147 && offsetof(zqp_connect_config_t, auth_mode) == 152);
static_assert(offsetof(zqp_connect_config_t, chain_cert) == 3231 && offsetof(zqp_connect_config_t, timeout) == 4264);
static_assert(offsetof(zqp_connect_config_t, token) == 4272 && offsetof(zqp_connect_config_t, token_length) == 4280);
static_assert(sizeof(zqp_object_config_t) == 136 && offsetof(zqp_object_config_t, chunk_size) == 64);
static_assert(offsetof(zqp_object_config_t, base_path) == 80 && offsetof(zqp_object_config_t, flag1) == 112);
static_assert(offsetof(zqp_object_config_t, proxy) == 120);
static_assert(sizeof(zqp_object_config_azure_t) == 128 && offsetof(zqp_object_config_azure_t, chunk_size) == 48);
static_assert(offsetof(zqp_object_config_azure_t, flag1) == 96 && offsetof(zqp_object_config_azure_t, proxy) == 104);
static_assert(offsetof(zqp_object_config_azure_t, credential) == 120 && sizeof(zqp_proxy_t) == 48);
static_assert(sizeof(zqp_system_info_t) == 224 && offsetof(zqp_system_info_t, os_version) == 160);
static_assert(sizeof(zqp_ha_info_t) == 184 && offsetof(zqp_ha_info_t, peer) == 96);
static_assert(offsetof(zqp_ha_info_t, system_type) == 180 && sizeof(zqp_ha_node_t) == 84);
static_assert(sizeof(zqp_params_t) == 40 && offsetof(zqp_params_t, client_buffers_mb) == 12);
static_assert(sizeof(zqp_token_request_t) == 48 && offsetof(zqp_token_request_t, lifetime) == 36);
static_assert(offsetof(zqp_token_request_t, kind) == 40 && sizeof(zqp_token_path_t) == 24);
static_assert(sizeof(zqp_open_ext_t) == 328 && offsetof(zqp_open_ext_t, mode) == 44);
static_assert(offsetof(zqp_open_ext_t, numeric_tag) == 48 && offsetof(zqp_open_ext_t, tag) == 72);
static_assert(sizeof(zqp_dirent_t) == 1032 && sizeof(zqp_error_info_t) == 4156);
static_assert(sizeof(zqp_stream_counts_t) == 72 && sizeof(zqp_su_stream_counts_t) == 48);
static_assert(sizeof(zqp_snapshot_t) == 88 && sizeof(zqp_write_stats_t) == 48 && sizeof(zqp_read_stats_t) == 40);

std::string libdir()
{
    return KP_PLATFORM_LIBDIR;
}

struct log_sink {
    static std::vector<std::pair<int, std::string>> lines;
    static int cb(void *, const char *text, int level)
    {
        lines.push_back({level, text});
        return 0;
    }
};
std::vector<std::pair<int, std::string>> log_sink::lines;

class quoralink_start : public qltest::appliance {};

} // namespace

TEST_F(quoralink_start, every_catalogue_name_resolves_by_name_into_the_linked_object)
{
    void *h = dlopen("libQuoralink.so", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char *name : kCatalogue) EXPECT_NE(dlsym(h, name), nullptr) << name;
    // One loaded object: the instance made through the link is the one the by-name copy sees.
    EXPECT_EQ(dlsym(h, "zqp_stat"), (void *)&zqp_stat);
    auto by_name_stat = (int (*)(int, const zqp_path_t *, zqp_stat_t *))dlsym(h, "zqp_stat");
    ASSERT_EQ(put("/su/f", "abc"), 0);
    zqp_path_t p = P("/su/f");
    zqp_stat_t st;
    EXPECT_EQ(by_name_stat(cd, &p, &st), 0);
    EXPECT_EQ(st.size, 3u);
}

TEST_F(quoralink_start, object_shim_shares_handles_with_the_core)
{
    // By path here: under the address sanitizer a bare name is searched from the
    // sanitizer's run path, not ours (the bare-name route is tested below).
    void *obj = dlopen((libdir() + "/libQuoralinkObj.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(obj, nullptr) << dlerror();
    EXPECT_EQ(dlsym(obj, "zqp_read"), (void *)&zqp_read);
    auto obj_connect = (int (*)(int, const char *, int, int, const void *, int *))dlsym(obj, "zqp_connect_with_config");
    ASSERT_NE(obj_connect, nullptr);
    EXPECT_NE((void *)obj_connect, (void *)&zqp_connect_with_config);
    auto obj_logpath = (int (*)(const char *, const char *, char *, int))dlsym(obj, "zqp_set_log_path_ext");
    char name[1024];
    ASSERT_EQ(obj_logpath(dir.path().c_str(), "trace42", name, 0), 0);
    EXPECT_NE(std::string(name).find("quoralink_trace42_"), std::string::npos);

    zqp_proxy_t proxy = {"", "", "", "", "", ""};
    zqp_object_config_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.bucket = "bucket1";
    cfg.base_path = "/unitA/backups";
    cfg.chunk_size = 4194304;
    cfg.proxy = &proxy;
    int ocd = -1;
    ASSERT_EQ(obj_connect(inst, nullptr, 0, 1, &cfg, &ocd), 0);
    // The linked entries take the object library's connection.
    zqp_path_t p = {"unitA", "x"};
    int fd = -1;
    ASSERT_EQ(zqp_open_file(ocd, &p, 0x2 | ZQP_O_CREAT, 0644, &fd), 0);
    uint64_t done;
    ASSERT_EQ(zqp_write(fd, "cloud", 5, 0, &done), 0);
    ASSERT_EQ(zqp_close_file(fd), 0);
    EXPECT_EQ(zqp_disconnect(ocd), 0);
    FILE *f = fopen(dir.file("root/cloud/bucket1/unitA/x").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 5u);
    fclose(f);
    EXPECT_STREQ(buf, "cloud");
    // An object connect without a bucket is refused.
    cfg.bucket = "";
    EXPECT_EQ(obj_connect(inst, nullptr, 0, 1, &cfg, &ocd), ZQP_ERR_RPC);
    EXPECT_EQ(ocd, -1);
}

TEST(quoralink_builds, version_builds_leave_later_groups_out)
{
    struct build {
        const char *file;
        const char *version;
        const char *present;
        const char *absent;
    } builds[] = {
        {"libQuoralink_v2401.so", "2.4.0.1", "zqp_get_system_info", "zqp_synthesize_file"},
        {"libQuoralink_v31.so", "3.1.0.0", "zqp_connect_with_config", "zqp_get_file_segment_type"},
        {"libQuoralink_noclone.so", "3.4.3.0", "zqp_rmdir", "zqp_clone"},
    };
    unsetenv("ZQPSTUB_VERSION");
    for (const build &b : builds) {
        void *h = dlopen((libdir() + "/" + b.file).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        EXPECT_NE(dlsym(h, b.present), nullptr) << b.file;
        EXPECT_EQ(dlsym(h, b.absent), nullptr) << b.file;
        auto get_version = (int (*)(zqp_version_t *))dlsym(h, "zqp_get_version");
        zqp_version_t v;
        ASSERT_EQ(get_version(&v), 0);
        char text[32];
        snprintf(text, sizeof(text), "%u.%u.%u.%u", v.major, v.minor, v.patch, v.engineering);
        EXPECT_STREQ(text, b.version);
    }
    // The library's own version follows ZQPSTUB_VERSION.
    setenv("ZQPSTUB_VERSION", "2.9", 1);
    zqpstub_reset();
    zqp_version_t v;
    ASSERT_EQ(zqp_get_version(&v), 0);
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 9);
    // A text that is no version is refused, never wrapped into another version.
    for (const char *bad : {"3.256.0.0", "256", "3.4.3.0.1", "3..4", "3.4.", "x", "3.4.3.0 ", "-1.0", "4294967299"}) {
        setenv("ZQPSTUB_VERSION", bad, 1);
        zqpstub_reset();
        EXPECT_EQ(zqp_get_version(&v), ZQP_ERR_INVALID) << bad;
    }
    setenv("ZQPSTUB_VERSION", "255.255.255.255", 1);
    zqpstub_reset();
    ASSERT_EQ(zqp_get_version(&v), 0);
    EXPECT_EQ(v.major, 255);
    EXPECT_EQ(v.engineering, 255);
    unsetenv("ZQPSTUB_VERSION");
    zqpstub_reset();
    ASSERT_EQ(zqp_get_version(&v), 0);
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.engineering, 0);
    EXPECT_EQ(v.patch, 3);
}

TEST(quoralink_instances, instances_need_init_and_numbers_from_one)
{
    int a = -1, b = -1;
    EXPECT_EQ(zqp_instance_create(0, nullptr, &a), ZQP_ERR_INVALID);
    EXPECT_EQ(a, -1);
    ASSERT_EQ(zqp_init("t"), 0);
    zqp_client_info_t info = {6, "garrison 1.0 (1)"};
    ASSERT_EQ(zqp_instance_create(16777216, &info, &a), 0);
    ASSERT_EQ(zqp_instance_create(0, nullptr, &b), 0);
    EXPECT_GE(a, 1);
    EXPECT_NE(a, b);
    // -1 ("no instance" of the storage access layer) and 0 are never instances.
    kptest::tempdir d;
    zqp_connect_config_t cfg = {};
    strcpy(cfg.user, "u");
    strcpy(cfg.password, "p");
    for (int bad : {-1, 0}) {
        int c = 7;
        EXPECT_EQ(zqp_connect_with_config(bad, d.path().c_str(), 0, 1, &cfg, &c), ZQP_ERR_INVALID);
        EXPECT_EQ(c, -1);
    }
    EXPECT_EQ(zqp_instance_destroy(b), 0);
    EXPECT_EQ(zqp_instance_destroy(b), ZQP_ERR_INVALID);
    int c = -1;
    EXPECT_EQ(zqp_connect_with_config(b, d.path().c_str(), 0, 1, &cfg, &c), ZQP_ERR_INVALID);
    // A connection outlives the destruction of its instance until it is closed.
    ASSERT_EQ(zqp_connect_with_config(a, d.path().c_str(), 0, 1, &cfg, &c), 0);
    EXPECT_EQ(zqp_instance_destroy(a), 0);
    zqp_path_t root = P("/");
    zqp_stat_t st;
    EXPECT_EQ(zqp_stat(c, &root, &st), 0);
    EXPECT_EQ(zqp_disconnect(c), 0);
    EXPECT_EQ(zqp_shutdown(), 0);
    EXPECT_EQ(zqp_shutdown(), ZQP_ERR_INVALID);
}

TEST(quoralink_errors, error_texts_are_never_null)
{
    for (int code : {0, 9, 5002, 5004, 5008, 5034, 5040, 5913, 4242, -3}) {
        const char *t = zqp_errstr(code);
        ASSERT_NE(t, nullptr);
        EXPECT_GT(strlen(t), 0u);
    }
    // An unknown code's text never changes under an earlier caller, on any thread.
    const char *first = zqp_errstr(4242);
    std::string kept = first;
    EXPECT_EQ(kept, "Unknown error");
    zqp_errstr(-3);
    std::thread([] { zqp_errstr(777); }).join();
    EXPECT_EQ(std::string(first), kept);
}

TEST_F(quoralink_start, error_information_holds_the_last_failure_of_the_thread)
{
    // A thread that never failed has none.
    std::thread([] {
        zqp_error_info_t rec;
        int n = 1;
        EXPECT_EQ(zqp_get_error_info(&n, &rec), ZQP_ERR_NO_INFO);
        EXPECT_EQ(n, 0);
    }).join();
    zqp_stat_t st;
    ASSERT_EQ(stat_of("/su/missing/file", &st), ZQP_ERR_NOENT);
    zqp_error_info_t recs[16];
    int n = 16;
    ASSERT_EQ(zqp_get_error_info(&n, recs), 0);
    ASSERT_EQ(n, 2);
    EXPECT_NE(std::string(recs[0].text).find("zqp_stat"), std::string::npos);
    EXPECT_NE(std::string(recs[1].text).find("su/missing"), std::string::npos);
    // Room for one gives the newest text.
    n = 1;
    ASSERT_EQ(zqp_get_error_info(&n, recs), 0);
    EXPECT_EQ(n, 1);
    EXPECT_NE(std::string(recs[0].text).find("su/missing"), std::string::npos);
    // No count, no records or no room is an invalid argument, and keeps the texts.
    EXPECT_EQ(zqp_get_error_info(nullptr, recs), ZQP_ERR_INVALID);
    n = 16;
    EXPECT_EQ(zqp_get_error_info(&n, nullptr), ZQP_ERR_INVALID);
    n = 0;
    EXPECT_EQ(zqp_get_error_info(&n, recs), ZQP_ERR_INVALID);
    n = 16;
    ASSERT_EQ(zqp_get_error_info(&n, recs), 0);
    EXPECT_NE(std::string(recs[n - 1].text).find("su/missing"), std::string::npos);
}

TEST_F(quoralink_start, callbacks_hear_failures_connects_panics_and_events)
{
    log_sink::lines.clear();
    ASSERT_EQ(zqp_log_init(inst, nullptr, log_sink::cb), 0);
    ASSERT_EQ(zqp_event_init(inst, nullptr, log_sink::cb), 0);
    ASSERT_EQ(zqp_exception_init(inst, log_sink::cb), 0);
    int c2 = connect(host(), "su");
    ASSERT_GE(c2, 1);
    zqp_stat_t st;
    ASSERT_EQ(stat_of("/su/none", &st), ZQP_ERR_NOENT);
    ASSERT_EQ(zqpstub_faults("zqp_access=event:disk almost full;zqp_fsync=panic"), 0);
    zqp_path_t p = P("/su");
    EXPECT_EQ(zqp_access(c2, &p, 0), 0);
    ASSERT_EQ(put("/su/f", "x"), 0);
    int fd;
    ASSERT_EQ(zqp_open_file(c2, &p, 0, 0, &fd), 0);
    EXPECT_EQ(zqp_fsync(fd), ZQP_ERR_PANIC);
    zqp_close_file(fd);
    EXPECT_EQ(zqp_disconnect(c2), 0);
    bool connect_line = false, failure_line = false, event_line = false, panic_line = false;
    for (auto &l : log_sink::lines) {
        connect_line |= l.first == 3 && l.second.find("Connected") != std::string::npos;
        failure_line |= l.first == 1 && l.second.find("su/none") != std::string::npos;
        event_line |= l.second == "disk almost full";
        panic_line |= l.first == 0 && l.second.find("PANIC") != std::string::npos;
    }
    EXPECT_TRUE(connect_line);
    EXPECT_TRUE(failure_line);
    EXPECT_TRUE(event_line);
    EXPECT_TRUE(panic_line);
    // "ERROR" keeps only level 1 and below.
    log_sink::lines.clear();
    ASSERT_EQ(zqp_log_init(inst, "ERROR", log_sink::cb), 0);
    c2 = connect(host(), "su");
    zqp_disconnect(c2);
    EXPECT_TRUE(log_sink::lines.empty());
    // Callbacks of an unknown instance are refused.
    EXPECT_EQ(zqp_log_init(999, nullptr, log_sink::cb), ZQP_ERR_INVALID);
}

TEST_F(quoralink_start, params_and_cancel)
{
    zqp_params_t prm = {};
    prm.version = 1;
    prm.client_buffers_mb = 77;
    ASSERT_EQ(zqp_get_params(inst, &prm), 0);
    EXPECT_EQ(prm.client_buffers_mb, 0);
    prm.version = 2;
    EXPECT_EQ(zqp_get_params(inst, &prm), ZQP_ERR_VERSION);
    // A cancel cuts an injected delay short.
    ASSERT_EQ(zqpstub_faults("zqp_access=delay:60000"), 0);
    ASSERT_EQ(zqp_reconnect_cancel(inst), 0);
    zqp_path_t p = P("/su");
    EXPECT_EQ(zqp_access(cd, &p, 0), 0);
}

// Runs the dlopen probe (a program linking neither the library nor libcrypt)
// with args, the library folder on LD_LIBRARY_PATH when bare is set; its output
// goes to *out and its exit status is returned (-1 when it did not end normally).
static int run_probe(const std::vector<std::string> &args, bool bare, const kptest::tempdir &dir, std::string *out)
{
    std::vector<std::string> env;
    if (bare) env.push_back("LD_LIBRARY_PATH=" + libdir());
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LD_LIBRARY_PATH=", 16)) env.push_back(*e);
    std::vector<char *> envp, argv;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = KP_QL_PROBE;
    std::vector<std::string> all = args;
    all.insert(all.begin(), prog);
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string outfile = dir.file("probe.out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    FILE *f = fopen(outfile.c_str(), "r");
    out->clear();
    char buf[256];
    while (f && fgets(buf, sizeof(buf), f)) *out += buf;
    if (f) fclose(f);
    return WEXITSTATUS(status);
}

TEST_F(quoralink_start, a_program_that_loads_the_library_checks_passwords_of_the_users_file)
{
    // The probe has no libcrypt of its own until the library brings it: under the
    // sanitizers a checked password then must not reach an interceptor with nothing behind it.
    struct crypt_data hash {};
    std::string right = crypt_r("right", "$6$kptestsalt$", &hash);
    FILE *f = fopen((host() + "/.zqpstub/users").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "backup:%s:su\n", right.c_str());
    fclose(f);
    struct {
        bool bare;        // by bare name through LD_LIBRARY_PATH, else by full path
        const char *password;
        const char *code; // the connect's answer
    } cases[] = {
        {false, "right", "0\n"},
        {false, "wrong", "5094\n"},
        {true, "right", "0\n"},
        {true, "wrong", "5094\n"},
    };
    for (auto &c : cases) {
        std::string lib = c.bare ? "libQuoralink.so" : libdir() + "/libQuoralink.so", out;
        EXPECT_EQ(run_probe({"connect", lib, host(), "backup", c.password}, c.bare, dir, &out), 0) << lib;
        EXPECT_EQ(out, c.code) << lib << " " << c.password;
    }
}

TEST(quoralink_dlopen, shim_and_core_load_by_bare_name_into_one_state)
{
    kptest::tempdir dir;
    std::string out;
    ASSERT_EQ(run_probe({"shim"}, true, dir, &out), 0);
    // The shim's other names are the core's: one state for both.
    EXPECT_EQ(out, "zqp_stat shared, connect own\n");
}
