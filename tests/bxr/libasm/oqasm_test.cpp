// The dedup module's session against a real engine process: its node found
// among the backup server's resources, the command line the engine gets, a
// stranger that connects first refused, the initialisation items (the
// password never traced), data up to the end and the engine's halt with the
// session closed; an engine never taken from the current folder or through
// other names; an engine that ends at once with its exit text.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/resdb_dir.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmskip.h"
#include "bxr/libasm/oqasm.h"
#include "bxr/oqctl/oqctl.h"
#include "liblocal/debug.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kpinit.h"
#include "tests/bxr/libasm/treetrip.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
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
        // A password no folder of the clone's path is likely to be named.
        std::string stored = "Qv7-pw-Zk2";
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
    EXPECT_EQ(err.find("Qv7-pw-Zk2"), std::string::npos) << err;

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
          "init ap\nap Qv7-pw-Zk2\ninit server\ninit path\n",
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
    ASSERT_NO_FATAL_FAILURE(script(here + "/quillet", "touch " + ran));
    ASSERT_NO_FATAL_FAILURE(script(eng + "/real", "touch " + ran));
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
        if (c.message != nullptr) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        if (s != nullptr) {
            EXPECT_EQ(s->pid, -1);
        }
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
    ASSERT_NO_FATAL_FAILURE(script(eng + "/quillet", "exit 152"));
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

namespace
{

// Recovers a dedup save stream (saved from root) below dst through the recover dispatch, its hash
// sections fetched through holder's session; the run's status.
int recover_dedup(const std::string &root, const std::string &dst, std::vector<char> &buf, unsigned end,
                  oqasm_holder *holder)
{
    XDR x;
    __krzm_xdrmem_create(&x, buf.data() + end, 4, XDR_ENCODE);
    int32_t last = 0; // the stream's end: a header without more files
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &last));
    xdr_destroy(&x);
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    EXPECT_EQ(asm_set_map_path(root.c_str(), dst.c_str()), 1);
    __krzm_xdrmem_create(&x, buf.data(), end + 4, XDR_DECODE);
    asm_rcv_ctx c = {&x, nullptr, 0, holder};
    int r = asm_recover_stream(&c, nullptr);
    EXPECT_EQ(xdr_getpos(&x), end + 4) << "the run stops at the stream's end";
    xdr_destroy(&x);
    asm_set_map_path(nullptr, nullptr);
    t->mode = 0;
    return r;
}

} // namespace

// Two full saves of a tree through the engine: the first sends every file and keeps the engine's hash
// sections (a tiny file comes back as data); the second finds the path and its files stored and sends
// nothing. Each stream is recovered through the engine and compared with the tree.
TEST_F(DedupSession, FilesSavedThroughTheEngineAreRecoveredWhole)
{
    if (!kptest::in_fresh_process()) return; // the installation's folders are found once per process
    ASSERT_EQ(system(("cp " + std::string(KP_OQENGINE) + " " + eng + "/quillet").c_str()), 0);
    std::string store = d.path() + "/store", src = d.path() + "/src", report = d.path() + "/report";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    kp_putenv2(("OQENGINE_STORE=" + store).c_str());
    kp_putenv2(("OQENGINE_REPORT=" + report).c_str());
    std::string big;
    for (int i = 0; big.size() < 150000; i++)
        big += "line " + std::to_string(i * 7919 % 10007) + " of the file kept by the engine\n";
    std::ofstream(src + "/big") << big;
    std::ofstream(src + "/small") << "a few bytes";
    std::ofstream(src + "/inline-tiny") << "kept here";
    bxr_sc *sc = bxr_getsc();
    sc->level = 0;
    sc->sf_header_fn = sf_start;
    attrlist a = client(eng.c_str());
    attrlist ra = client(eng.c_str()); // a recover names the node the save set was made with
    attrlist_set(&ra, "Deduplication Node", "localhost");

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        oqasm_instance inst = {};
        asm_sv sv;
        asm_sv_init(&sv);
        sv.sv_dedup = &inst;
        sv.sv_backup_path = src.c_str();
        sv.vec.data_routine = oqasm_savedata;
        std::vector<char> buf(1 << 20);
        unsigned end = 0;
        testing::internal::CaptureStderr();
        int r = treetrip::save(sv, src, buf, &end, a);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 3) << err;
        EXPECT_EQ(sv.sv_dedup_opened, 1);
        ASSERT_NE(inst.session, nullptr);
        EXPECT_EQ(oqasm_close_session(&inst), 0);
        std::string stream(buf.data(), end);
        EXPECT_EQ(stream.find("kept by the engine"), std::string::npos); // the data stayed with the engine
        EXPECT_NE(stream.find("kept here"), std::string::npos);          // the tiny one came back as data
        EXPECT_NE(stream.find(std::string("\0\0\x73\0", 4)), std::string::npos);
        std::string rep = slurp(report);
        if (round == 1) {
            EXPECT_NE(err.find("has never been done, checkfile disabled"), std::string::npos) << err;
            EXPECT_NE(rep.find("data " + std::to_string(big.size() + 11 + 9) + "\n"), std::string::npos)
                << rep;
        } else {
            EXPECT_NE(err.find("was done previously, checkfile enabled"), std::string::npos) << err;
            EXPECT_NE(rep.find("data 9\n"), std::string::npos) << rep; // only the file it did not keep
        }

        oqasm_holder holder = {{}, "server", ra};
        std::string dst = d.path() + "/dst" + std::to_string(round);
        testing::internal::CaptureStderr();
        int worst = recover_dedup(src, dst, buf, end, &holder);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(worst, 3) << err;
        EXPECT_EQ(oqasm_close_session(&holder.inst), 0);
        EXPECT_EQ(system(("diff -r " + src + " " + dst).c_str()), 0);
    }
    attrlist_free(a);
    attrlist_free(ra);
    sc->sf_header_fn = nullptr;
}

// What the engine sends back, fed from memory: data becomes file data in the save stream, a
// recovered file gets its bytes without the padding, and a file without bytes is a warning.
TEST(DedupData, EngineAnswersAreRelayedAndWritten)
{
    std::vector<char> wire(4096), save(4096);
    XDR w;
    __krzm_xdrmem_create(&w, wire.data(), (unsigned)wire.size(), XDR_ENCODE);
    sfhead h = {};
    h.sf_magic = SF_MAGIC3;
    h.sf_saverec.sr_filename = (char *)"/f";
    auto file = [&](std::initializer_list<std::pair<uint32_t, std::string>> sections) {
        ASSERT_TRUE(xdr_oqctl_sfhead(&w, &h));
        for (auto &sec : sections) {
            asdf_hdr sh = {sec.first, (uint32_t)sec.second.size()};
            ASSERT_TRUE(xdr_asdf_hdr(&w, &sh));
            std::string body = sec.second + std::string((4 - sec.second.size() % 4) % 4, '\0');
            ASSERT_TRUE(xdr_putbytes(&w, (char *)body.data(), (u_int)body.size()));
        }
        asdf_hdr e = {0, 0};
        uint32_t sum = 0;
        ASSERT_TRUE(xdr_asdf_hdr(&w, &e) && xdr_checksum(&w, &sum));
    };
    file({{OQASM_FILE_TYPEVERS, std::string(4, '\0') + "relayed"}, {OQASM_HASH_TYPEVERS, "hash-7"}});
    file({{OQASM_FILE_TYPEVERS, "12345"}});
    file({});
    unsigned n = xdr_getpos(&w);
    xdr_destroy(&w);

    XDR in, out;
    __krzm_xdrmem_create(&in, wire.data(), n, XDR_DECODE);
    __krzm_xdrmem_create(&out, save.data(), (unsigned)save.size(), XDR_ENCODE);
    int status = ASMFILE_GOOD;
    oqasm_relay_file(&in, &out, &status);
    EXPECT_EQ(status, ASMFILE_GOOD);
    std::string saved(save.data(), xdr_getpos(&out));
    // 0x7400 went in as 0x0100, the hash section as it came; neither end nor checksum
    EXPECT_EQ(saved, std::string("\0\0\x01\0\0\0\0\x0b\0\0\0\0relayed\0\0\0\x73\0\0\0\0\x06hash-7\0\0", 36));
    xdr_destroy(&out);

    kptest::tempdir d;
    std::string path = d.path() + "/out";
    for (const char *want : {"12345", ""}) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        asmfile f = asmfile_init(1);
        f.fd = fd;
        testing::internal::CaptureStderr();
        oqasm_recv_file(&in, &h, &f);
        std::string err = testing::internal::GetCapturedStderr();
        close(fd);
        EXPECT_EQ(slurp(path), want);
        EXPECT_EQ(f.status, *want ? ASMFILE_GOOD : ASMFILE_WARNING);
        EXPECT_EQ(err.find("No data received from bxrquillet.") != std::string::npos, *want == '\0') << err;
    }
    xdr_destroy(&in);

    // a damaged answer: the stream ends inside a section
    __krzm_xdrmem_create(&in, wire.data(), 40, XDR_DECODE);
    __krzm_xdrmem_create(&out, save.data(), (unsigned)save.size(), XDR_ENCODE);
    status = ASMFILE_GOOD;
    oqasm_relay_file(&in, &out, &status);
    EXPECT_EQ(status, ASMFILE_FAILED);
    xdr_destroy(&in);
    xdr_destroy(&out);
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
