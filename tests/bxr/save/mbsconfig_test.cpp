// The settings of a multi-stream save: the children's inactivity limit from
// "PSS:timeout_mins=" (valid, ignored, zero), the stream count of a path
// from "PSS:streams_per_ss=" (last match wins, bad counts void the entry),
// the client's parallelism from the server's resource database, and the
// save command's argument copy.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/save/mbsconfig.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Makes ops the -o value of the calling thread's save command.
void use_saveops(const char *ops, save_flags *flags)
{
    static char *argv[4];
    argv[0] = (char *)"save";
    argv[1] = (char *)"-o";
    argv[2] = (char *)ops;
    argv[3] = nullptr;
    save_t *s = get_save_t_varp();
    s->argv = argv;
    s->flags = flags;
}

TEST(MbsConfig, InactivityLimitFromTheSaveOperations)
{
    struct {
        const char *ops;
        int mins, on, ka; // limit, time-out mode, an emitter's keep-alive period
        const char *msgs; // message numbers printed, in order
    } cases[] = {
        {"PSS:timeout_mins=30", 30, 1, 1350, "133073"},
        {"X:y=1;PSS:other=4;PSS:Timeout_Mins=40;", 40, 1, 1800, "133073"},
        {"PSS:timeout_mins=0", 0, 0, 0, "133073 133074"},
        {"PSS:timeout_mins=1", 25, 1, 1125, "133072"},
        {"PSS:timeout_mins=-5", 25, 1, 1125, "133072"},
        {"RENAMED_DIRECTORIES:index_lookup=on", 25, 1, 1125, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ops);
        save_flags f;
        save_flags_init(&f);
        f.emit_only = 1;
        use_saveops(c.ops, &f);
        Macro_timeout_mins = 25;
        PSS_timeout = 0;
        testing::internal::CaptureStderr();
        mbs_init();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Macro_timeout_mins, c.mins);
        EXPECT_EQ(PSS_timeout, c.on);
        EXPECT_EQ(get_asm_t_varp()->psstimeout_ka_secs, c.ka);
        std::string got;
        for (const char *n : {"133072", "133073", "133074"})
            if (err.find(std::string(n) + ":") != std::string::npos)
                got += std::string(got.empty() ? "" : " ") + n;
        EXPECT_EQ(got, c.msgs) << err;
    }
    get_save_t_varp()->argv = nullptr;
    get_save_t_varp()->flags = nullptr;
}

// The stream count of each path in a fresh process (the entry is parsed once per process).
std::string streams_in_child(const char *ops, int vrns, std::initializer_list<const char *> paths)
{
    int p[2];
    if (pipe(p) != 0) return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        use_saveops(ops, nullptr);
        Is_VRNS = vrns;
        std::string out;
        for (const char *path : paths)
            out += std::to_string(check_user_config_max_streams_for_path(path)) + " ";
        out += std::to_string(check_user_config_max_streams_for_path(nullptr));
        ssize_t n = write(p[1], out.data(), out.size());
        _exit(n == (ssize_t)out.size() ? 0 : 1);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}

TEST(MbsConfig, StreamCountOfAPathFromTheSaveOperations)
{
    struct {
        const char *ops;
        int vrns;
        const char *want; // for /data1, /home, /usr/lib, then a null path
    } cases[] = {
        {"PSS:streams_per_ss=2,/data*,4,All", 1, "4 4 4 -1"},
        {"PSS:streams_per_ss=4,All,2,/data*", 1, "2 4 4 -1"},
        {"PSS:streams_per_ss= 3 , /usr/* ,5,/home", 1, "-1 5 3 -1"},
        {"PSS:streams_per_ss=2,*,8,/data1", 1, "8 2 2 -1"},
        {"PSS:streams_per_ss=9,All", 1, "-1 -1 -1 -1"},
        {"PSS:streams_per_ss=0,All", 1, "-1 -1 -1 -1"},
        {"PSS:streams_per_ss=/data*,All", 1, "-1 -1 -1 -1"},
        {"PSS:streams_per_ss=,", 1, "-1 -1 -1 -1"},
        {"PSS:timeout_mins=30", 1, "-1 -1 -1 -1"},
        {"PSS:streams_per_ss=4,All", 0, "-1 -1 -1 -1"},
    };
    for (auto &c : cases)
        EXPECT_EQ(streams_in_child(c.ops, c.vrns, {"/data1", "/home", "/usr/lib"}), c.want) << c.ops;
}

TEST(MbsConfig, SaveArgumentsAreCopiedUnderTheProgramName)
{
    char **v = nullptr;
    EXPECT_EQ(copy_save_args(nullptr), -1);
    use_saveops("PSS:timeout_mins=30", nullptr);
    ASSERT_EQ(copy_save_args(&v), 3);
    EXPECT_STREQ(v[0], "kelsave");
    EXPECT_STREQ(v[1], "-o");
    EXPECT_STREQ(v[2], "PSS:timeout_mins=30");
    for (int i = 3; i < 24; i++)
        EXPECT_EQ(v[i], nullptr);
    for (int i = 0; i < 3; i++)
        free(v[i]);
    free(v);
    get_save_t_varp()->argv = nullptr;
}

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

struct ClientParallelism : ::testing::Test {
    std::unique_ptr<kptest::resdb_standin> db;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        db.reset(new kptest::resdb_standin());
        db->route();
        db->add({{"type", {"BXR client"}}, {"name", {"mars"}}, {"parallelism", {"6"}}});
        db->add({{"type", {"BXR client"}}, {"name", {"venus"}}});
        db->add({{"type", {"BXR"}}, {"name", {"srv"}}, {"SS cutoff size", {"2048"}}});
        client_parallelism_reset_cache();
    }
    void TearDown() override
    {
        client_parallelism_reset_cache();
        Svcdb_cleanup();
        db.reset();
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(ClientParallelism, TakenFromTheClientResourceAndCachedWhenFound)
{
    EXPECT_EQ(client_parallelism_from_resdb("localhost", "venus"), -1);
    EXPECT_EQ(client_parallelism_from_resdb("localhost", "pluto"), -1);
    EXPECT_EQ(client_parallelism_from_resdb("localhost", "mars"), 6);
    int calls = db->calls(RAPPROC_GETIDS);
    EXPECT_EQ(client_parallelism_from_resdb("localhost", "venus"), 6);
    EXPECT_EQ(db->calls(RAPPROC_GETIDS), calls);

    client_parallelism_reset_cache();
    save_flags f;
    save_flags_init(&f);
    f.client = (char *)"mars";
    Is_VRNS = 0;
    VRNS_client_parallelism = 0;
    EXPECT_EQ(client_reset_ss_parallism("localhost", &f), 1);
    EXPECT_EQ(VRNS_client_parallelism, 0);
    Is_VRNS = 1;
    EXPECT_EQ(client_reset_ss_parallism(nullptr, &f), 0);
    EXPECT_EQ(client_reset_ss_parallism("localhost", &f), 1);
    EXPECT_EQ(VRNS_client_parallelism, 6);
    Is_VRNS = 0;

    attrlist a = get_server_save_attrs("localhost");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(attrlist_getvalue(a, "SS cutoff size"), "2048");
    attrlist_free(a);
}

} // namespace
