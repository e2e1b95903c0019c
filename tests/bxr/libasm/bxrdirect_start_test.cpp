// The direct save set-up as bxr_start runs it, over a strongly authenticated
// server connection, against the media-daemon stand-in: the immediate road
// (bodies read back from the chunk file byte for byte), the clone road (the
// clone start's list and the clone end's id as the daemon got them), file
// marks after the data they cover, the choice between clone, client-direct
// (the device file read back), immediate and traditional roads and a refused
// client direct as a table; and a set-up refused with severity 2 (falls back
// to the save through the server, which gets the bodies) and 3 (returned,
// nothing held). Runs under tests/support/netns-run.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/bxrsvr/mmd_direct_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "bxr/libasm/asdf.h"

#include <errno.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

// AUTH_KRZM with the stand-in's credentials: a strongly authenticated server connection.
errinfo *krzm_first(auth_methods *, const struct sockaddr *, int *mask)
{
    *mask = AUTH_METHOD_KRZM | AUTH_METHOD_UNIX;
    return nullptr;
}
void no_destroy(auth_methods *) {}
const struct auth_methods_ops krzm_ops = {krzm_first, no_destroy};
auth_methods krzm_table = {&krzm_ops};

time_t clock_now()
{
    return 1800000000; // later than any save time the daemons give
}
void no_sleep() {}

std::string counted(const std::string &b)
{
    std::string out(4, '\0');
    uint32_t n = (uint32_t)b.size();
    for (int i = 0; i < 4; i++)
        out[i] = (char)(n >> (24 - 8 * i));
    out += b;
    out.append((4 - b.size() % 4) % 4, '\0');
    return out;
}

const std::string bodies[3] = {"one", std::string(25000, 'x'), std::string("\0\1\2", 3)};

// The save stream of the three bodies, ended by the session's "no more files" word.
std::string stream_of_bodies()
{
    std::string s;
    for (auto &b : bodies)
        s += counted(b);
    return s + std::string(4, '\0');
}

struct BxrDirectStartNetns : ::testing::Test {
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        // Both loopbacks named, "localhost" the IPv4 one alone: the stand-ins listen there.
        std::string hosts = dir.path() + "/hosts";
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        mounted = true;
        rpcbind.reset(new directtest::child({"rpcbind", "-f", "-w"}));
        ASSERT_TRUE(directtest::wait_listening(111)) << "rpcbind did not start";
        pmapper.reset(new directtest::child({KP_TEST_PMAPPER}));
        ASSERT_TRUE(directtest::wait_listening(7938)) << "the port mapper did not start";
        auth_.reset(new kptest::auth_standin);
        bxrd_.reset(new bxrtest::bxrd_standin);
        mmd_.reset(new directtest::mmd);
        ASSERT_GT(bxrd_->port, 0);
        ASSERT_GT(mmd_->port, 0);
        mmd_->save.df_name = ""; // no direct file: client direct cannot be set up
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth_->route();
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd_->port, 0);
        ASSERT_TRUE(mmd_->route());
        set_global_auth_methods(&krzm_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        bxr_session_set_clock(clock_now, no_sleep);
        Use_direct = 1;
        Use_immediate = 0;
        running = true;
    }
    void TearDown() override
    {
        if (running) stop();
        pmapper.reset();
        rpcbind.reset();
        if (mounted) umount("/etc/hosts");
    }
    void stop()
    {
        bxr_exit();
        Use_direct = 0;
        Use_immediate = 0;
        attrlist_free(binding);
        set_global_auth_methods(nullptr);
        bxr_session_set_clock(nullptr, nullptr);
        unsetenv("BXR_DIR_PATH");
        mmd_.reset();
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    // Binds to the server stand-in and checks the connection is strongly authenticated.
    void init()
    {
        errinfo *e = bxr_init("localhost");
        ASSERT_EQ(e, nullptr) << e->code << " " << e->text;
        CLIENT *c = get_bxr_t_varp()->bxr_clnt;
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->cl_auth->ah_cred.oa_flavor, (int)AUTH_KRZM);
    }
    // A save session of client "hostA", no index entries; *isdirect gets the direct flag.
    errinfo *start(attrlist attrs, uint32_t *isdirect, int64_t *t)
    {
        *t = 1700000000;
        uint64_t esize = 3000;
        return bxr_start("hostA", "/data", 1, CTX_SAVE, 0, 0, t, &esize, 2, attrs, 1, 0, isdirect);
    }
    void save_bodies()
    {
        for (auto &b : bodies) {
            bxrtest::body body{b};
            errinfo *e = bxr_save(bxrtest::xdr_body, &body);
            ASSERT_EQ(e, nullptr) << e->text;
        }
    }
    kptest::tempdir dir;
    bool mounted = false;
    std::unique_ptr<directtest::child> rpcbind, pmapper;
    std::unique_ptr<kptest::auth_standin> auth_;
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_;
    std::unique_ptr<directtest::mmd> mmd_;
    attrlist binding = nullptr; // the binding answer, when the case gives one
    uint32_t key = (uint32_t)getpid();
    bool running = false;
};

TEST_F(BxrDirectStartNetns, ImmediateRoadReachesTheChunkFileByteForByte)
{
    immtest::geometry g;
    g.nslots = 4;
    immtest::chunkfile cf(g, key);
    ASSERT_NE(cf.h, nullptr);
    mmd_->imm.offers = {&cf};
    binding = attrlist_build("immedate mode", "Yes", nullptr, nullptr);
    directtest::bind_to(*auth_, &binding);
    ASSERT_NO_FATAL_FAILURE(init());
    attrlist caller = attrlist_build("volume pool", "Default", nullptr, nullptr);
    uint32_t isdirect = 0;
    int64_t t = 0;
    errinfo *e = start(caller, &isdirect, &t);
    attrlist_free(caller);
    ASSERT_EQ(e, nullptr) << e->text;
    bxr_t *bt = get_bxr_t_varp();
    EXPECT_EQ(isdirect, 1u);
    EXPECT_EQ(Use_immediate, 1); // the server's binding switched immediate mode on
    EXPECT_EQ(t, 1700000500);    // the save-set record's time
    EXPECT_EQ(bt->bxr_clnt, nullptr);
    EXPECT_EQ(bt->bxr_cid, BXR_CID_NONE);
    EXPECT_NE(bt->bxr_sc.isave, nullptr);
    ASSERT_NO_FATAL_FAILURE(save_bodies());
    ctxstatus_v2 st;
    e = bxr_end(&st);
    ASSERT_EQ(e, nullptr) << e->text;
    std::string expect = stream_of_bodies();
    EXPECT_EQ(st.cs_size, expect.size() - 4); // the final word is not counted
    EXPECT_EQ(bt->bxr_sc.bxr_mm_handle, nullptr);
    EXPECT_EQ(bt->bxr_sc.isave, nullptr);
    {
        std::lock_guard<std::mutex> gl(mmd_->imm.mutex);
        EXPECT_EQ(mmd_->imm.setups, 1);
        EXPECT_EQ(mmd_->imm.bad_records, 0);
        EXPECT_EQ(mmd_->imm.stream.size(), expect.size());
        EXPECT_TRUE(mmd_->imm.stream == expect);
    }
    std::lock_guard<std::mutex> gl(mmd_->save.mutex);
    EXPECT_TRUE(mmd_->save.data.empty()); // nothing went the traditional way
    EXPECT_EQ(mmd_->save.send_files, std::vector<uint64_t>{0});
    std::lock_guard<std::mutex> gb(bxrd_->mutex);
    EXPECT_TRUE(bxrd_->bodies.empty());
    EXPECT_EQ(bxrd_->client, ""); // no session start through the server
}

TEST_F(BxrDirectStartNetns, CloneRoadStartsAndEndsACloneSession)
{
    directtest::bind_to(*auth_, nullptr);
    ASSERT_NO_FATAL_FAILURE(init());
    attrlist caller =
        attrlist_build("Enhanced cloning", "Yes", nullptr, "volume pool", "Clones", nullptr, nullptr);
    get_bxr_t_varp()->jobid = 77;
    uint32_t isdirect = 0;
    int64_t t = 0;
    errinfo *e = start(caller, &isdirect, &t);
    // The daemon is to get the caller's list with the client save time, and no job id.
    attrlist sent = attrlist_dup(caller);
    attrlist_add(&sent, "saveset features", "CLIENT_SAVETIME");
    attrlist_free(caller);
    std::string expect = directtest::render(sent);
    attrlist_free(sent);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(isdirect, 1u);
    EXPECT_EQ(get_bxr_t_varp()->bxr_clnt, nullptr);
    {
        std::lock_guard<std::mutex> g(mmd_->mutex);
        ASSERT_EQ(mmd_->clone_starts.size(), 1u);
        EXPECT_EQ(mmd_->clone_starts[0], expect);
    }
    // A clone session has no save set to feed.
    bxrtest::body body{"x"};
    e = bxr_save(bxrtest::xdr_body, &body);
    ASSERT_NE(e, nullptr);
    err_free(e);
    ctxstatus_v2 st;
    e = bxr_end(&st);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, nullptr); // released
    std::lock_guard<std::mutex> g(mmd_->mutex);
    EXPECT_EQ(mmd_->clone_ends, std::vector<uint32_t>{ssid_to_ssid5(&mmd_->clone_ssid)});
    std::lock_guard<std::mutex> gs(mmd_->save.mutex);
    EXPECT_TRUE(mmd_->save.send_files.empty()); // no save set was started or sent
}

// One saved file as the save writer sends it: header, data, end section and checksum.
struct file_body {
    std::string name, data;
};
bool_t xdr_file(XDR *x, void *p)
{
    file_body *f = static_cast<file_body *>(p);
    sfhead h;
    memset(&h, 0, sizeof h);
    h.sf_more = 1;
    h.sf_magic = SF_MAGIC3;
    h.sf_saverec.sr_filename = strdup(f->name.c_str());
    bool_t ok = xdr_sfhead(x, &h) && xdr_putbytes(x, f->data.data(), (unsigned int)f->data.size()) &&
                savefile_fini(x, 1, 0);
    sfhead_free(&h);
    return ok;
}

// Files past the mark interval send marks with the files saved so far, after the data they cover.
TEST_F(BxrDirectStartNetns, FileMarksReachTheStorageNode)
{
    directtest::bind_to(*auth_, nullptr);
    ASSERT_NO_FATAL_FAILURE(init());
    uint32_t isdirect = 0;
    int64_t t = 0;
    errinfo *e = start(nullptr, &isdirect, &t);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_EQ(isdirect, 1u);
    uint32_t interval = Mark_interval;
    Mark_interval = 2000;
    std::vector<size_t> before_mark; // stream bytes the daemon must hold at each mark
    for (int i = 0; i < 4; i++) {
        file_body f{"/data/f" + std::to_string(i), std::string(i == 1 ? 100 : 3000, (char)('a' + i))};
        e = bxr_save(xdr_file, &f);
        ASSERT_EQ(e, nullptr) << e->text;
        if (i != 1) before_mark.push_back(get_bxr_t_varp()->bxr_sc.ss_size);
    }
    Mark_interval = interval;
    EXPECT_EQ(get_bxr_t_varp()->bxr_sc.ss_files, 4u);
    ctxstatus_v2 st;
    e = bxr_end(&st);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(st.cs_nfiles, 4);
    std::lock_guard<std::mutex> g(mmd_->save.mutex);
    // The small second file stays below the interval; its bytes count towards the third's mark.
    EXPECT_EQ(mmd_->save.marks, (std::vector<uint64_t>{1, 3, 4}));
    EXPECT_EQ(mmd_->save.data.size(), st.cs_size + 4);
    std::lock_guard<std::mutex> gm(mmd_->mutex);
    EXPECT_EQ(mmd_->mark_at, before_mark); // each mark came after the data it covers
}

enum road { CLONE, DFA, IMMEDIATE, TRADITIONAL, REFUSED };

using kptest::slurp;

TEST_F(BxrDirectStartNetns, TheRoadChosenForEachInput)
{
    struct {
        const char *name, *value; // one attribute of the caller's list, or none
        bool file_device;         // the daemon offers client direct onto a file device
        bool chunk_file;          // the daemon offers an immediate chunk file
        road expect;
    } cases[] = {
        {nullptr, nullptr, true, true, DFA},
        {"DIRECT_ACCESS", "Yes", true, false, DFA},
        {"DIRECT_ACCESS", "Fallback", true, true, DFA},
        {"DIRECT_ACCESS", "No", true, true, IMMEDIATE}, // client direct is not even tried
        {nullptr, nullptr, false, true, IMMEDIATE},
        {"DIRECT_ACCESS", "Fallback", false, true, IMMEDIATE},
        {"DIRECT_ACCESS", "fallback", false, false, TRADITIONAL},
        {"DIRECT_ACCESS", "No", false, false, TRADITIONAL},
        {nullptr, nullptr, false, false, TRADITIONAL},
        {"DIRECT_ACCESS", "Yes", false, true, REFUSED}, // client direct required, not available
        {"DIRECT_ACCESS", "yes", false, false, REFUSED},
        {"Enhanced cloning", "Yes", true, true, CLONE},
        {"rec2save operation type", "clone", true, true, CLONE},
        {"Enhanced cloning", "No", false, false, TRADITIONAL},
    };
    directtest::bind_to(*auth_, nullptr);
    ASSERT_EQ(mkdir((dir.path() + "/aftd").c_str(), 0755), 0);
    std::vector<std::unique_ptr<immtest::chunkfile>> files;
    uint32_t n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(none)") + "=" + (c.value ? c.value : "") +
                     (c.file_device ? " with a file device" : "") +
                     (c.chunk_file ? " with a chunk file" : ""));
        immtest::geometry g;
        g.nslots = 4;
        files.emplace_back(new immtest::chunkfile(g, key + n));
        std::string device_file = dir.path() + "/aftd/ss" + std::to_string(n++);
        size_t clones, sends, setups;
        int dfa_setups;
        {
            std::lock_guard<std::mutex> gl(mmd_->mutex);
            clones = mmd_->clone_starts.size();
            mmd_->file_device = c.file_device;
        }
        {
            std::lock_guard<std::mutex> gl(mmd_->files.mutex);
            mmd_->files.file = device_file;
            dfa_setups = mmd_->files.setups + (int)mmd_->save.setups.size();
        }
        {
            std::lock_guard<std::mutex> gl(mmd_->imm.mutex);
            mmd_->imm.offers.resize((size_t)mmd_->imm.setups);
            if (c.chunk_file) mmd_->imm.offers.push_back(files.back().get());
            mmd_->imm.stream.clear();
            setups = (size_t)mmd_->imm.setups;
        }
        {
            std::lock_guard<std::mutex> gl(mmd_->save.mutex);
            mmd_->save.data.clear();
            sends = mmd_->save.send_files.size();
        }
        ASSERT_NO_FATAL_FAILURE(init());
        attrlist caller = c.name ? attrlist_build(c.name, c.value, nullptr, nullptr) : nullptr;
        uint32_t isdirect = 0;
        int64_t t = 0;
        errinfo *e = start(caller, &isdirect, &t);
        attrlist_free(caller);
        bxr_t *bt = get_bxr_t_varp();
        if (c.expect == REFUSED) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, 86929) << e->text;
            EXPECT_EQ(e->code, 55000);
            EXPECT_NE(std::string(e->text).find("with DIRECT_ACCESS=Yes"), std::string::npos) << e->text;
            err_free(e);
            EXPECT_EQ(isdirect, 0u);
            EXPECT_EQ(bt->session_open, 0u);
            EXPECT_EQ(bt->bxr_sc.bxr_mm_handle, nullptr);
            EXPECT_EQ(bt->bxr_sc.sc_xdrs.x_public, nullptr); // the set-up left nothing behind
            EXPECT_TRUE(kpui_is_notid(&bt->bxr_sc.bxr_ssid));
            std::lock_guard<std::mutex> gb(bxrd_->mutex);
            EXPECT_EQ(bxrd_->client, ""); // and did not fall back
            bxr_exit();
            continue;
        }
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(isdirect, 1u);
        EXPECT_EQ(bt->dfa, c.expect == DFA ? 1u : 0u);
        if (c.expect != CLONE) {
            ASSERT_NO_FATAL_FAILURE(save_bodies());
        }
        ctxstatus_v2 st;
        e = bxr_end(&st);
        ASSERT_EQ(e, nullptr) << e->text;
        std::string expect = c.expect == CLONE ? "" : stream_of_bodies();
        EXPECT_TRUE(slurp(device_file) == (c.expect == DFA ? expect : ""));
        std::lock_guard<std::mutex> gl(mmd_->mutex);
        std::lock_guard<std::mutex> gf(mmd_->files.mutex);
        std::lock_guard<std::mutex> gi(mmd_->imm.mutex);
        std::lock_guard<std::mutex> gs(mmd_->save.mutex);
        EXPECT_EQ(mmd_->clone_starts.size() - clones, c.expect == CLONE ? 1u : 0u);
        EXPECT_EQ(mmd_->save.send_files.size() - sends, c.expect == CLONE ? 0u : 1u);
        // Client direct is tried unless the caller says "No" (or the session is a clone).
        bool no = c.value != nullptr && strcmp(c.name, "DIRECT_ACCESS") == 0 && strcmp(c.value, "No") == 0;
        int tried = mmd_->files.setups + (int)mmd_->save.setups.size() - dfa_setups;
        EXPECT_EQ(tried, c.expect == CLONE || no ? 0 : 1);
        if (c.expect == DFA) {
            EXPECT_EQ(mmd_->files.final_bytes, expect.size());
        }
        EXPECT_TRUE(mmd_->imm.stream == (c.expect == IMMEDIATE ? expect : ""));
        EXPECT_TRUE(mmd_->save.data == (c.expect == TRADITIONAL ? expect : ""));
        EXPECT_EQ((size_t)mmd_->imm.setups - setups,
                  c.expect == IMMEDIATE || c.expect == TRADITIONAL ? 1u : 0u);
    }
}

// The severities of a refused binding question: 2 falls back to the save through the server, 3 is
// returned.
TEST_F(BxrDirectStartNetns, RefusedSetUpFallsBackOnlyBelowSeverity3)
{
    struct {
        int code;
        bool falls_back;
    } cases[] = {{22013, true}, {23013, false}};
    directtest::bind_to(*auth_, nullptr);
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        kptest::auth_step refuse;
        refuse.status = 2;
        refuse.code = c.code;
        auth_->script(KRZM_PARMS, std::vector<kptest::auth_step>(10, refuse));
        {
            std::lock_guard<std::mutex> gb(bxrd_->mutex);
            bxrd_->client.clear();
            bxrd_->bodies.clear();
            bxrd_->ended = 0;
        }
        ASSERT_NO_FATAL_FAILURE(init());
        uint32_t isdirect = 7;
        int64_t t = 0;
        kptest::fdcapture err(2, dir.file("stderr"));
        errinfo *e = start(nullptr, &isdirect, &t);
        std::string said = err.finish();
        EXPECT_NE(said.find("98519:"), std::string::npos) << said;
        EXPECT_EQ(said.find("98520:") != std::string::npos, c.falls_back) << said;
        EXPECT_NE(said.find("Unable to setup direct save with server localhost"), std::string::npos) << said;
        EXPECT_EQ(said.find("Falling back to agent-assisted indirect save") != std::string::npos,
                  c.falls_back)
            << said;
        bxr_t *bt = get_bxr_t_varp();
        EXPECT_EQ(bt->bxr_sc.bxr_mm_handle, nullptr);
        EXPECT_EQ(bt->session_open, 0u);
        if (!c.falls_back) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code, c.code) << e->text;
            err_free(e);
            // No session: the end releases and fails as the start did; the server hears of no end.
            ctxstatus_v2 st;
            e = bxr_end(&st);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code, c.code) << e->text;
            err_free(e);
            std::lock_guard<std::mutex> gb(bxrd_->mutex);
            EXPECT_EQ(bxrd_->client, "");
            EXPECT_EQ(bxrd_->ended, 0);
            continue;
        }
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(isdirect, 0u);
        EXPECT_EQ(bt->bxr_cid, 4711u);
        ASSERT_NO_FATAL_FAILURE(save_bodies());
        ctxstatus_v2 st;
        e = bxr_end(&st);
        ASSERT_EQ(e, nullptr) << e->text;
        std::lock_guard<std::mutex> gb(bxrd_->mutex);
        EXPECT_EQ(bxrd_->client, "hostA");
        EXPECT_EQ(bxrd_->features, std::vector<std::string>{"CLIENT_SAVETIME"});
        ASSERT_EQ(bxrd_->bodies.size(), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_TRUE(bxrd_->bodies[i] == bodies[i]) << i;
        }
        EXPECT_EQ(bxrd_->ended, 4711);
        std::lock_guard<std::mutex> gs(mmd_->save.mutex);
        EXPECT_TRUE(mmd_->save.procs.empty()); // the media daemon never heard of it
    }
}

} // namespace
