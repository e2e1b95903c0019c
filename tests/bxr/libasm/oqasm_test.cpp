// The dedup module's session against a real engine process: its node found
// among the backup server's resources, the command line the engine gets, a
// stranger that connects first refused, the initialisation items (the
// password never traced), data up to the end and the engine's halt with the
// session closed; an engine never taken from the current folder or through
// other names; an engine that ends at once with its exit text.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/resdb_dir.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "bxr/libasm/oqasm.h"
#include "liblocal/debug.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kpinit.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void script(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

struct DedupSession : ::testing::Test {
    kptest::tempdir d;
    std::string eng = d.path() + "/eng";
    resdb *db = nullptr;
    void SetUp() override
    {
        setenv("BXR_DIR_PATH", d.path().c_str(), 1);
        ASSERT_EQ(mkdir(eng.c_str(), 0755), 0);
        ASSERT_EQ(resdb_mem(nullptr, &db), nullptr);
        resource r = {};
        std::string stored = "secret";
        rap_crypt_single(&stored[0]); // kept as the backup server keeps it
        r.res_attrs = attrlist_build("type", "BXR De-duplication Node", nullptr, "name", "localhost", nullptr,
                                     "remote user", "engineuser", nullptr, "password", stored.c_str(),
                                     nullptr, "Domain", "dom", nullptr, nullptr);
        ASSERT_EQ(db->ops->create(db, &r), nullptr);
        attrlist_free(r.res_attrs);
        bxr_t *t = get_bxr_t_varp();
        t->bxr_server = strdup("server");
        t->svcdb = db;
        strcpy(t->svcdb_server, "server");
        t->si_mode = 1; // the save set's attributes go to the appliance-kept index, absent here
        kpui_create(&t->bxr_sc.bxr_ssid, KPUI_TYPE_SAVESET, 9);
    }
    void TearDown() override
    {
        bxr_t *t = get_bxr_t_varp();
        resdb_close(&t->svcdb);
        t->svcdb_server[0] = '\0';
        free(t->bxr_server);
        t->bxr_server = nullptr;
        t->si_mode = 0;
    }
    attrlist client(const char *cmdpath)
    {
        attrlist a = attrlist_build("De-duplication node", "localhost", nullptr, "name", "client1", nullptr,
                                    "De-duplication cache enabled", "No", nullptr, nullptr);
        if (cmdpath != nullptr) attrlist_set(&a, "De-duplication command path", cmdpath);
        return a;
    }
};

TEST_F(DedupSession, EngineSessionRunsToItsEndAndAStrangerIsRefused)
{
    if (!kptest::in_fresh_process()) return; // the installation's folders are found once per process
    std::string program = eng + "/quillet";
    ASSERT_EQ(system(("cp " + std::string(KP_OQENGINE) + " " + program).c_str()), 0);
    std::string report = d.path() + "/report";
    // the engine's environment is the library's copy of ours
    kp_putenv2("OQENGINE_STRANGER=1");
    kp_putenv2(("OQENGINE_REPORT=" + report).c_str());
    attrlist a = client(("relative/bin:" + eng).c_str());
    Debug = 1;
    testing::internal::CaptureStderr();
    oqasm_session *s = nullptr;
    errinfo *e = oqasm_start_session(OQASM_SAVE, "/base", a, &s);
    Debug = 0;
    std::string err = testing::internal::GetCapturedStderr();
    attrlist_free(a);
    ASSERT_EQ(e, nullptr) << e->text << err;
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->ctl, nullptr);
    ASSERT_NE(s->data, nullptr);
    EXPECT_GT(s->pid, 0);
    EXPECT_TRUE(s->check);
    EXPECT_NE(err.find("Refused a connection"), std::string::npos) << err;
    EXPECT_NE(err.find("Name = worktype, Value = backup"), std::string::npos) << err;
    EXPECT_EQ(err.find("Name = ap"), std::string::npos) << err; // the password is never traced
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;

    for (uint32_t w = 1; w <= 100; w++)
        ASSERT_TRUE(__krzm_xdr_uint32_t(&s->data->out, &w));
    s->bytes = 400;
    oqasm_instance inst = {s, nullptr, 0};
    EXPECT_EQ(oqasm_close_session(&inst), 0);
    EXPECT_EQ(inst.session, nullptr);
    EXPECT_EQ(inst.failed, 0);

    std::string r = slurp(report);
    for (const char *want :
         {"arg --nocache\n", "arg --liboqctl_path=/usr/lib/bxr/liboqctl.so\n", "arg --ctlcallip=127.0.0.1\n",
          "arg --xdrctl\n", "arg --x05=128\n", "arg --xdrdata-conforming-stream=false\n", "arg --nostdout\n",
          "stranger refused\n",
          "init worktype\ninit label\ninit streamformat\ninit freezemethod\ninit id\n"
          "init ap\nap secret\ninit server\ninit path\n",
          "data 404\n"})
        EXPECT_NE(r.find(want), std::string::npos) << want << " in\n" << r;
    EXPECT_NE(r.find("arg " + program + "\n"), std::string::npos) << r;
    EXPECT_NE(r.find("arg --ctlcallport="), std::string::npos) << r;
    EXPECT_NE(r.find("arg --stream=::127.0.0.1:"), std::string::npos) << r;
}

// Where the engine program may not come from: the start fails and nothing of it runs.
TEST_F(DedupSession, EngineIsNeverTakenFromTheCurrentFolderOrThroughOtherNames)
{
    if (!kptest::in_fresh_process()) return; // the installation's folders are found once per process
    std::string here = d.path() + "/here", ran = d.path() + "/ran";
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    script(here + "/quillet", "touch " + ran);
    script(eng + "/real", "touch " + ran);
    ASSERT_EQ(link((eng + "/real").c_str(), (eng + "/quillet").c_str()), 0);
    const char *bin = find_bxrbindir();
    ASSERT_NE(bin, nullptr);
    ASSERT_EQ(std::string(bin).compare(0, d.path().size(), d.path()), 0) << bin; // no engine installed
    std::string path = std::string(".:") + (getenv("PATH") != nullptr ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(here.c_str()), 0);
    struct {
        const char *what;
        const char *cmdpath;
        const char *message;
    } cases[] = {
        {"no command path: only the installation's folders", nullptr, nullptr},
        {"a relative folder of the command path", ".", "Cannot find file 'quillet' in path '.'."},
        {"a program with a second name", nullptr, "is resolved to hardlinks"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string cmd = c.cmdpath != nullptr ? c.cmdpath : "";
        attrlist a = client(c.cmdpath);
        if (std::string(c.what) == "a program with a second name")
            attrlist_set(&a, "De-duplication command path", eng.c_str());
        testing::internal::CaptureStderr();
        oqasm_session *s = nullptr;
        errinfo *e = oqasm_start_session(OQASM_SAVE, "/base", a, &s);
        std::string err = testing::internal::GetCapturedStderr();
        attrlist_free(a);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string(e->text).find("No De-dup context session created"), std::string::npos)
            << e->text;
        err_free(e);
        if (c.message != nullptr) EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (s != nullptr) EXPECT_EQ(s->pid, -1);
        oqasm_end_session(s, 1);
        oqasm_instance inst = {s, nullptr, 0};
        oqasm_abort_session(&inst, 1);
        EXPECT_NE(access(ran.c_str(), F_OK), 0); // nothing was run
    }
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(DedupSession, EngineThatEndsAtOnceIsReportedWithItsExitText)
{
    if (!kptest::in_fresh_process()) return; // the installation's folders are found once per process
    script(eng + "/quillet", "exit 152");
    attrlist a = client(eng.c_str());
    testing::internal::CaptureStderr();
    oqasm_session *s = nullptr;
    errinfo *e = oqasm_start_session(OQASM_SAVE, "/base", a, &s);
    std::string err = testing::internal::GetCapturedStderr();
    attrlist_free(a);
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_NE(err.find("exited with \"Invalid command line flag(s)\""), std::string::npos) << err;
    EXPECT_NE(err.find("Please refer to logfile"), std::string::npos) << err;
    oqasm_instance inst = {s, nullptr, 0};
    oqasm_abort_session(&inst, 1);
}

TEST(DedupAttrs, FourStarredAttributesAndExitTexts)
{
    attrlist client = attrlist_build("De-duplication backup", "Yes", nullptr, "De-duplication node", "n1",
                                     nullptr, "Domain", "dom", nullptr, "other", "x", nullptr, nullptr);
    attrlist m = oqasm_map_dedup_attrs(client);
    attrlist want = attrlist_build("*De-duplication", "Yes", nullptr, "*De-duplication host", "n1", nullptr,
                                   "*Domain", "dom", nullptr, nullptr);
    EXPECT_TRUE(attrlist_equal(m, want));
    attrlist copy = oqasm_copy_dedup_attrs(m);
    EXPECT_TRUE(attrlist_equal(copy, want));
    attrlist_free(client);
    attrlist_free(m);
    attrlist_free(want);
    attrlist_free(copy);
    EXPECT_STREQ(oqasm_exit_text(0), "Success");
    EXPECT_STREQ(oqasm_exit_text(151), "Login failed - Logins disabled or invalid user-id or password");
    EXPECT_STREQ(oqasm_exit_text(177), "No matching snapups selected");
    EXPECT_STREQ(oqasm_exit_text(178), "Unknown error");
    int n = 0;
    char **v = nullptr;
    for (int i = 0; i < 12; i++)
        argv_append(&n, &v, std::to_string(i).c_str());
    argv_append(&n, &v, nullptr);
    EXPECT_EQ(n, 13);
    EXPECT_STREQ(v[11], "11");
    EXPECT_EQ(v[12], nullptr);
    for (int i = 0; i < 12; i++)
        free(v[i]);
    free(v);
}

} // namespace
