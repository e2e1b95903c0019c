// The retrieval with a session on the backup server daemon stand-in on
// 127.0.0.1: a stream whose media daemon cannot be reached leaves its files
// unrecovered, they are named and the recover fails (never a quiet success);
// an earlier failure under stop-on-error and an interrupt send no request;
// nothing marked is nothing to recover; the signal handler and the session's
// callout follow Quit; the maximum of sessions comes from the environment;
// a recover started at the shell's prompt reaches the retrieval and reports
// its failure. A server-independent recover of a walked tree reads the save
// set from its file-device folder and writes the marked files into a
// relocation folder equal to the tree, refusing a record whose name climbs
// out of it; a save set cut short there fails the recover, names every file
// that did not come and counts none of them twice. Through the media daemon
// the marked tree comes back equal, also when the recover start gives up to
// four streams read at once and one of them cannot be read: its files are
// asked again on one session (unless nothing came at all) and come once; a
// retry that brings nothing ends the recover failed, naming them.
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recovershell.h"
#include "bxr/browser/recoverstreams.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/browser/retrieve_fixture.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/bxrsvr/mmd_direct_standin.h"
#include "tests/bxr/lib/storage/dfr_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::no_session_key;
using kptest::unix_table;

// Entries of a folder.
int sh_count(const std::string &d)
{
    int n = 0;
    for (DIR *dp = opendir(d.c_str()); dp != nullptr;) {
        struct dirent *de = readdir(dp);
        if (de == nullptr) {
            closedir(dp);
            break;
        }
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) n++;
    }
    return n;
}

struct Retrieve : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
        Quit = 0;
        Vflag = 1;
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        server_type = bxr_backup_server_type_get();
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        free_recover_list();
        Recover = recover_state{};
        Recover.catch_signals = 1;
        // the completion event would go to a resource manager the test does not run
        set_server_independent(1);
        Dest[0] = '\0';
        set_client_namespace(NS_UNIX);
        *asm_mode_ptr() = 'r';
        char path[BROWSE_PATH_SIZE] = "/";
        errinfo *e = bind_recover_server("clientA", "localhost", path, 1, 0);
        ASSERT_EQ(e, nullptr) << e->text;
        // the client-type question finds no resource database here; its refused connection empties the
        // port-mapper cache, which is filled again once the answer is cached
        Root = newentry();
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
        Browsetime = 2000;
        kp_strlcpy(Cwd, "/", sizeof Cwd);
        set_recover_attr("Disable recover expand entries", "Yes");
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(home), 0);
        set_recover_attr("Disable recover expand entries", nullptr);
        free_recover_list();
        free(Recover.common_path);
        Recover = recover_state{};
        Dest[0] = '\0';
        if (Root != nullptr) {
            free_entries(&Root->e_child);
            freeentry(Root);
            Root = nullptr;
        }
        free_recover_session();
        bxr_backup_server_type_set(server_type);
        bxr_exit();
        set_global_auth_methods(nullptr);
        unsetenv("BXR_DIR_PATH");
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
        Quit = 0;
        Vflag = 0;
    }
    entry *add(const char *name, uint64_t off, uint64_t len)
    {
        entry *ep = newentry();
        ep->e_name = strdup(name);
        ep->e_type = ET_REG;
        ep->e_savetime = 1000;
        ep->e_offset = off;
        ep->e_length = len;
        ep->e_size = 5;
        ep->e_flags = E_MARKED;
        Root->e_flags |= E_HASMARKS;
        return dirsortadd(Root, ep);
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    char home[4096] = "";
    kptest::tempdir dir;
    int server_type = 0;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
};

TEST_F(Retrieve, FilesOfAStreamThatCannotBeReadAreNamedAndTheRecoverFails)
{
    add("a", 0, 100);
    add("b", 100, 50);
    char text[RECOVER_TEXT_SIZE];
    std::string dest = dir.file("dest");
    kp_strlcpy(Dest, dest.c_str(), sizeof Dest);
    kptest::fdcapture out(1, dir.file("stdout"));
    kptest::fdcapture err(2, dir.file("stderr"));
    ASSERT_EQ(prepare_recover(text, nullptr), 1) << text;
    EXPECT_STREQ(text, ("Recovering 2 files within / into " + dest + "\n").c_str());
    Recover.n.remaining_files = Recover.n.total_files;
    // the server's answer: one stream that no direct-file reader of this session knows
    get_bxr_t_varp()->si_mode = 1;
    rstart_reply reply;
    memset(&reply, 0, sizeof reply);
    reply.rsi = (recstream_info *)calloc(1, sizeof *reply.rsi);
    reply.rsi->name = strdup("127.0.0.1");
    reply.rsi->w[0] = 7;
    reply.rsi->w[1] = 42;
    errinfo *e = recover_streams_with_retry(&reply, 0);
    get_bxr_t_varp()->si_mode = 0;
    std::string said = out.finish();
    std::string errs = err.finish();
    ASSERT_NE(e, nullptr) << said << errs;
    EXPECT_STREQ(e->text, "Recover errors with 2 file(s)\n");
    err_free(e);
    EXPECT_NE(errs.find("Requesting 1 recover session(s) from server."), std::string::npos) << errs;
    EXPECT_NE(errs.find("Recover of rsid 42 failed"), std::string::npos) << errs;
    EXPECT_NE(errs.find("Didn't recover requested file ./a"), std::string::npos) << errs;
    EXPECT_NE(errs.find("Didn't recover requested file ./b"), std::string::npos) << errs;
    EXPECT_NE(said.find("Received 0 file(s) from BXR server `localhost'"), std::string::npos) << said;
    // nothing came, so nothing was asked again; the list is gone and the tree holds no marks
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.rstarts, 0);
    }
    EXPECT_EQ(Recover.recover_list, nullptr);
    for (entry *c = Root->e_child; c != nullptr; c = c->e_next)
        EXPECT_EQ(c->e_flags & (E_MARKED | E_REQUESTED), 0u) << c->e_name;
    // the relocation folder was made and entered, nothing was written into it
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(sh_count(dest), 0);
}

// Entries of ep's subtree still marked.
int marked_below(const entry *ep)
{
    if (ep == nullptr) return 0;
    int n = (ep->e_flags & E_MARKED) != 0;
    for (const entry *c = ep->e_child; c != nullptr; c = c->e_next)
        n += marked_below(c);
    return n;
}

// A walked tree whose save set lies in a file of a file device: found by a
// server-independent session in its device folder, or named by the media
// daemon of the stream the backup server's recover start gives.
struct RetrieveWalked : Retrieve {
    std::string src = dir.file("src"), dest = dir.file("dest"), device = dir.file("device");
    std::vector<char> walked;
    bool acl = false;
    // What one recover gave.
    errinfo *e = nullptr;
    int failed = 0;
    std::string said, errs;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Retrieve::SetUp());
        if (HasFatalFailure()) return;
        retrieve::make_tree(src, &acl);
        // names that hold ".." without being a ".." component are ordinary names
        retrieve::put(src + "/two..dots", "dots inside\n");
        retrieve::put(src + "/...", "three dots\n");
        {
            kptest::fdcapture quiet(1, dir.file("walk"));
            walked = retrieve::save(src);
        }
        // the trees of the cases are built from the records, each owning Root while it lives
        free_entries(&Root->e_child);
        freeentry(Root);
        Root = nullptr;
    }
    void TearDown() override
    {
        err_free(e);
        Retrieve::TearDown();
    }
    // A recover of all total files that failed none: each counted once, the tree as it was saved.
    void expect_recovered_whole(uint64_t total)
    {
        EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "") << said << errs;
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(Recover.n.failed_files, 0u);
        EXPECT_EQ(Recover.n.remaining_files, 0u);
        EXPECT_EQ(Recover.n.recovered_files, total);
        EXPECT_NE(said.find("Received " + std::to_string(total) + " file(s) from BXR server `localhost'\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(errs.find("Didn't recover requested file"), std::string::npos) << errs;
        std::string back = dest + "/src";
        EXPECT_TRUE(retrieve::run("diff -r --no-dereference -x fifo '" + src + "' '" + back + "'")) << errs;
        EXPECT_EQ(retrieve::listing(back), retrieve::listing(src));
        EXPECT_EQ(retrieve::sh("readlink '" + back + "/symlink'"), "sub/linked\n");
        struct stat a, b;
        ASSERT_EQ(stat((back + "/sub/linked").c_str(), &a), 0);
        ASSERT_EQ(stat((back + "/second_name").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
    // Recovers what the case's tree holds marked into dest; output and result kept.
    void run_recover()
    {
        kptest::fdcapture out(1, dir.file("stdout"));
        kptest::fdcapture err(2, dir.file("stderr"));
        e = recoverfiles(0, 0, nullptr, &failed);
        said = out.finish();
        errs = err.finish();
    }
    // Puts saveset where the server-independent session looks for it and recovers from there.
    void recover(const std::vector<char> &saveset)
    {
        bxr_t *bt = get_bxr_t_varp();
        std::string folder = device + "/clientA/" + std::to_string(bt->appid);
        ASSERT_TRUE(retrieve::run("mkdir -p '" + folder + "'"));
        std::ofstream(folder + "/" + std::to_string(retrieve::SAVETIME) + ".ss", std::ios::binary)
            .write(saveset.data(), (std::streamsize)saveset.size());
        set_recover_attr("Server independent device path", device.c_str());
        kp_strlcpy(Dest, dest.c_str(), sizeof Dest);
        // the browse tree is the case's: the session is started again without an index stream
        bt->si_mode = 1;
        Use_direct = 1;
        Recover_session_option = 1;
        run_recover();
        Recover_session_option = 0;
        Use_direct = 0;
        bt->si_mode = 0;
        ASSERT_EQ(chdir(home), 0);
        // the save set was read straight from the device's file, and the server was never asked
        EXPECT_NE(errs.find("Successfully established direct file retrieve session"), std::string::npos)
            << errs;
        EXPECT_NE(said.find("Requesting " + std::to_string(Recover.n.total_files) +
                            " file(s), this may take a while...\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(Recover.recover_list, nullptr);
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.rstarts, 0);
    }
};

TEST_F(RetrieveWalked, ServerIndependentTreeComesBackEqualAndANameClimbingOutIsRefused)
{
    using retrieve::run;
    using retrieve::sh;
    // the record of victim carries a name that, written as it stands, lands two levels above dest
    std::vector<char> stream;
    {
        retrieve::tree plain(walked);
        stream = retrieve::rename_record(walked, plain.recs, src + "/victim", src + "/../../../escaped");
    }
    // the tree as the index gives it
    retrieve::tree t(stream);
    retrieve::tree::mark(t[src]);
    // the folders made on the way to the climbing name are no records of the save set
    for (auto &en : t.at) {
        if (en.second->e_savetime == 1) en.second->e_flags &= ~(uint32_t)E_MARKED;
    }
    ASSERT_EQ(t[src + "/../../../escaped"]->e_flags & E_MARKED, (uint32_t)E_MARKED);
    // as the index flags them, files whose records carry a file id are found again by it
    int by_id = 0;
    for (auto &r : t.recs) {
        if (!r.fileid || r.name.compare(0, src.size(), src) != 0 || r.name.back() == '/') continue;
        t[r.name]->e_flags |= E_FILEID;
        by_id++;
    }
    EXPECT_GT(by_id, 3);
    ASSERT_EQ(unlink((src + "/victim").c_str()), 0); // what the recovered tree is compared with
    ASSERT_NO_FATAL_FAILURE(recover(stream));

    // the climbing record is refused and counted, the recover fails because of it and says so
    ASSERT_NE(e, nullptr) << said << errs;
    EXPECT_STREQ(e->text, "Recover errors with 1 file(s)\n");
    EXPECT_EQ(e->stx.msgnum, msg_structext_msgnum(43640));
    EXPECT_EQ(failed, -1);
    EXPECT_NE(
        errs.find("Not recovering `" + src + "/../../../escaped': its name leads out of the recover folder"),
        std::string::npos)
        << errs;
    struct stat st;
    EXPECT_NE(lstat((dir.path() + "/../escaped").c_str(), &st), 0);
    EXPECT_NE(lstat((dest + "/../escaped").c_str(), &st), 0);
    EXPECT_NE(lstat((dest + "/escaped").c_str(), &st), 0);
    uint64_t total = Recover.n.total_files;
    EXPECT_GE(total, 14u);
    EXPECT_EQ(Recover.n.failed_files, 1u);
    EXPECT_EQ(Recover.n.remaining_files, 0u);
    EXPECT_EQ(Recover.n.recovered_files, total - 1);
    EXPECT_NE(said.find("Received " + std::to_string(total - 1) + " file(s) from BXR server `localhost'\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(errs.find("Didn't recover requested file"), std::string::npos) << errs;
    EXPECT_NE(said.find("Recovering " + std::to_string(total) + " files within " + dir.path() + "/ into " +
                        dest + "\n"),
              std::string::npos)
        << said;
    EXPECT_LT(said.find("Recover start time: "), said.find("Recover completion time: ")) << said;
    EXPECT_NE(said.find("Recover completion time: "), std::string::npos) << said;

    // every other file came back equal: data, kinds, modes, owners, times, both kinds of links
    std::string back = dest + "/src";
    EXPECT_EQ(sh("ls -A '" + dest + "'"), "src\n");
    EXPECT_TRUE(run("diff -r --no-dereference -x fifo '" + src + "' '" + back + "'")) << errs;
    EXPECT_EQ(retrieve::listing(back), retrieve::listing(src));
    EXPECT_EQ(retrieve::get(back + "/two..dots"), "dots inside\n");
    EXPECT_EQ(retrieve::get(back + "/..."), "three dots\n");
    EXPECT_EQ(sh("readlink '" + back + "/symlink'"), "sub/linked\n");
    struct stat a, b;
    ASSERT_EQ(stat((back + "/sub/linked").c_str(), &a), 0);
    ASSERT_EQ(stat((back + "/second_name").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(sh("cd '" + back + "' && getfattr -R -d -m - . 2>/dev/null"),
              sh("cd '" + src + "' && getfattr -R -d -m - . 2>/dev/null"));
    if (acl) {
        EXPECT_EQ(sh("cd '" + back + "' && getfacl -R -p . 2>/dev/null"),
                  sh("cd '" + src + "' && getfacl -R -p . 2>/dev/null"));
    }
    for (auto &en : t.at) {
        EXPECT_EQ(en.second->e_flags & E_MARKED, 0u) << en.first;
    }
}

TEST_F(RetrieveWalked, ServerIndependentSaveSetCutShortFailsAndNamesWhatDidNotCome)
{
    retrieve::tree t(walked);
    retrieve::tree::mark(t[src]);
    // the device's copy ends inside the record that follows the large file: that file's data lies across
    // the last read that can be whole
    const retrieve::record *large = nullptr, *cut = nullptr;
    for (auto &r : t.recs)
        if (r.name == src + "/regular") large = &r;
    ASSERT_NE(large, nullptr);
    for (auto &r : t.recs)
        if (r.offset > large->offset && (cut == nullptr || r.offset < cut->offset)) cut = &r;
    ASSERT_NE(cut, nullptr);
    std::vector<char> shortened(walked.begin(), walked.begin() + cut->offset + cut->length / 2);
    ASSERT_NO_FATAL_FAILURE(recover(shortened));

    ASSERT_NE(e, nullptr) << said << errs;
    EXPECT_EQ(failed, -1);
    // every file is either whole in dest or named as not recovered; only the whole ones count
    uint64_t whole = 0, named = 0;
    for (auto &r : t.recs) {
        if (r.name.compare(0, src.size(), src) != 0) continue;
        std::string rel = r.name.substr(src.size());
        if (errs.find("Didn't recover requested file ./src" + rel + "\n") != std::string::npos) {
            named++;
            continue;
        }
        whole++;
        if (rel.empty() || rel.back() == '/' || rel == "/fifo") continue;
        std::string back = dest + "/src" + rel;
        EXPECT_TRUE(retrieve::run("if [ -L '" + r.name + "' ]; then [ \"$(readlink '" + r.name +
                                  "')\" = \"$(readlink '" + back + "')\" ]; else cmp -s '" + r.name + "' '" +
                                  back + "'; fi"))
            << rel << errs;
    }
    EXPECT_GT(named, 1u) << errs;
    EXPECT_STREQ(e->text, ("Recover errors with " + std::to_string(named) + " file(s)\n").c_str());
    EXPECT_EQ(Recover.n.failed_files + Recover.n.remaining_files, named);
    EXPECT_EQ(errs.find("Didn't recover requested file ./src/regular\n") == std::string::npos,
              retrieve::get(dest + "/src/regular") == retrieve::get(src + "/regular"))
        << errs;
    EXPECT_EQ(Recover.n.recovered_files, whole) << errs;
    EXPECT_EQ(Recover.n.recovered_files + Recover.n.failed_files + Recover.n.remaining_files,
              Recover.n.total_files);
    EXPECT_NE(said.find("Received " + std::to_string(whole) + " file(s) from BXR server `localhost'\n"),
              std::string::npos)
        << said;
}

// The same outside server-independent mode: the backup server's recover start names a stream of the
// media daemon, which is found through the port mappers (rpcbind and the product's) of a network
// namespace of the case's own.
struct RetrieveWalkedNetns : RetrieveWalked {
    bool mounted = false;
    std::unique_ptr<kptest::peer_process> rpcbind, pmapper;

    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        std::string hosts = dir.path() + "/hosts";
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        mounted = true;
        rpcbind.reset(new kptest::peer_process({"rpcbind", "-f", "-w"}));
        ASSERT_TRUE(kptest::wait_listening(111)) << "rpcbind did not start";
        pmapper.reset(new kptest::peer_process({KP_TEST_PMAPPER}));
        ASSERT_TRUE(kptest::wait_listening(PMAP_PRODUCT_PORT)) << "the port mapper did not start";
        RetrieveWalked::SetUp();
    }
    void TearDown() override
    {
        if (!mounted) return;
        RetrieveWalked::TearDown();
        pmapper.reset();
        rpcbind.reset();
        umount("/etc/hosts");
    }
    // Recovers the case's marks into dest through mmd, which names the walked save set's file for the
    // streams of the recover start.
    void recover_through(dfrstandin::daemon &mmd)
    {
        ASSERT_GT(mmd.port, 0);
        std::string file = dir.file("4242");
        std::ofstream(file, std::ios::binary).write(walked.data(), (std::streamsize)walked.size());
        mmd.setup_name = mmd.retrieve_name = file;
        bxrd.stream_host = "127.0.0.1";
        bxrd.stream_vers = MMD_VERS;
        // the client-type question goes to a resource database that holds no client; the media daemon is
        // found through the port mappers
        kptest::auth_standin resdb(RAP_PROGRAM, RAP_VERSION);
        resdb.rap_hook = [](uint32_t proc, void *, SVCXPRT *xprt) {
            if (proc != RAPPROC_GETIDS) return false;
            getids_reply r;
            memset(&r, 0, sizeof r);
            __krzm_svc_sendreply(xprt, xdr_untyped<getids_reply, xdr_getids_reply>, &r);
            return true;
        };
        resdb.route();
        ASSERT_TRUE(directtest::pmap_set_at(111, MMD_PROG, MMD_VERS, mmd.port));
        ASSERT_TRUE(directtest::pmap_set_at(PMAP_PRODUCT_PORT, MMD_PROG, MMD_VERS, mmd.port));
        kp_strlcpy(Dest, dest.c_str(), sizeof Dest);
        run_recover();
        ASSERT_EQ(chdir(home), 0);
    }
};

TEST_F(RetrieveWalkedNetns, ThroughTheMediaDaemonTheMarkedTreeComesBackEqual)
{
    retrieve::tree t(walked);
    retrieve::tree::mark(t[src]);
    // the stream of the recover start names the media daemon, which names the save set's file and its range
    dfrstandin::daemon mmd;
    mmd.chunks = {{0, walked.size() - 4}}; // the records without the end of the save set
    ASSERT_NO_FATAL_FAILURE(recover_through(mmd));
    if (HasFatalFailure()) return;

    uint64_t total = Recover.n.total_files;
    EXPECT_GE(total, 14u);
    ASSERT_NO_FATAL_FAILURE(expect_recovered_whole(total));
    EXPECT_NE(errs.find("Successfully established direct file retrieve session"), std::string::npos) << errs;
    // after a recover that succeeded the tree is pruned: no mark is left in what remains of it
    EXPECT_EQ(marked_below(Root), 0);
    // one recover start; the daemon was asked for the file, told the bytes read, and the recover ended
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.rstarts, 1);
    }
    EXPECT_TRUE(mmd.saw(MM_DIRECT_FILE_SETUP_PROC));
    EXPECT_TRUE(mmd.saw(MM_REND64_PROC));
}

// The recover start answered with several streams, read at once, one of them refused by the media daemon
// on its first serving (in one case the retry's stream too). The server stand-in deals the records asked for
// among at most as many streams as the client takes: the folders go with the stream that fails, so they come
// back after every file and keep their saved times whatever order the threads ran in; the other records go
// round the streams.
struct streams_case {
    int streams; // streams of the first recover start
    int failing; // the one refused: 0 is served on the calling thread, the others on threads of their own
    bool again;  // the stream of the second start is refused as well
};

void PrintTo(const streams_case &c, std::ostream *os)
{
    *os << c.streams << " streams, stream " << c.failing << " refused" << (c.again ? ", and the retry" : "");
}

struct RetrieveStreamsNetns : RetrieveWalkedNetns, ::testing::WithParamInterface<streams_case> {
};

TEST_P(RetrieveStreamsNetns, TheFilesOfAFailedStreamAreAskedAgainOnOneSession)
{
    const int n = GetParam().streams, failing = GetParam().failing;
    const bool again = GetParam().again;
    retrieve::tree t(walked);
    retrieve::tree::mark(t[src]);

    dfrstandin::daemon mmd;
    std::vector<std::set<std::string>> asked; // the records each recover start asked for
    std::set<std::string> refused_share;      // what the refused stream was to serve
    std::vector<uint32_t> served, refused;    // rsids named their file, and not
    bxrd.rstart_streams = [&](const rlist_t *rl, uint32_t sessions) {
        std::vector<const retrieve::record *> recs;
        for (const rlist_t *g = rl; g != nullptr; g = g->next)
            for (const rchnk_t *b = g->chunks; b != nullptr; b = b->next)
                for (uint32_t i = 0; i < b->chunks_len; i++) {
                    const clist_t &c = b->chunks_val[i];
                    for (auto &r : t.recs)
                        if (r.offset >= c.start && r.offset + r.length <= c.start + c.end) recs.push_back(&r);
                }
        std::sort(recs.begin(), recs.end(), [](auto *a, auto *b) { return a->offset < b->offset; });
        std::set<std::string> names;
        for (auto *r : recs)
            names.insert(r->name);
        int round = (int)asked.size();
        asked.push_back(names);
        uint32_t count = std::max<uint32_t>(1, std::min<uint32_t>((uint32_t)n, sessions));
        int refuse = round == 0 ? failing : round == 1 && again ? 0 : -1;
        std::vector<std::vector<const retrieve::record *>> share(count);
        size_t next = 0;
        for (auto *r : recs) {
            if (refuse >= 0 && r->name.back() == '/')
                share[refuse].push_back(r);
            else
                share[next++ % count].push_back(r);
        }
        std::vector<uint32_t> ids;
        std::lock_guard<std::mutex> g(mmd.mutex);
        for (uint32_t i = 0; i < count; i++) {
            uint32_t rsid = 100 * (round + 1) + i;
            ids.push_back(rsid);
            if ((int)i == refuse) {
                mmd.refused.insert(rsid);
                refused.push_back(rsid);
                for (auto *r : share[i])
                    refused_share.insert(r->name);
                continue;
            }
            auto &chunks = mmd.streams[rsid];
            for (auto *r : share[i]) {
                if (!chunks.empty() && chunks.back().first + chunks.back().second == r->offset)
                    chunks.back().second += r->length;
                else
                    chunks.push_back({r->offset, r->length});
            }
            served.push_back(rsid);
        }
        return ids;
    };
    recover_through(mmd);
    if (HasFatalFailure()) return;

    uint64_t total = Recover.n.total_files;
    EXPECT_GE(total, 14u);
    EXPECT_EQ(Recover.n.recovered_files + Recover.n.failed_files + Recover.n.remaining_files, total);
    EXPECT_EQ(marked_below(Root), 0);
    std::lock_guard<std::mutex> gb(bxrd.mutex);
    std::lock_guard<std::mutex> gm(mmd.mutex);
    // the first start asked for every record of the marked tree but the second name of the hard link, whose
    // file comes with its holder's record
    ASSERT_FALSE(asked.empty());
    std::set<std::string> all;
    for (auto &r : t.recs)
        if (r.hardlink.empty()) all.insert(r.name);
    EXPECT_EQ(asked[0], all);
    // every stream was set up; every stream named its file was read to its end, the refused one never
    std::vector<uint32_t> setups = mmd.setups, ends = mmd.ends;
    std::sort(setups.begin(), setups.end());
    std::sort(ends.begin(), ends.end());
    std::sort(served.begin(), served.end());
    EXPECT_EQ(ends, served);
    for (uint32_t rsid : served)
        EXPECT_EQ(std::count(setups.begin(), setups.end(), rsid), 1) << rsid;
    for (uint32_t rsid : refused)
        EXPECT_EQ(std::count(setups.begin(), setups.end(), rsid), 1) << rsid;
    EXPECT_EQ(setups.size(), served.size() + refused.size());
    ASSERT_EQ(refused.size(), again ? 2u : 1u);
    EXPECT_EQ(refused[0], 100u + (uint32_t)failing);
    // what the first round reported
    auto times = [](const std::string &text, const std::string &what) {
        size_t k = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            k++;
        return k;
    };
    EXPECT_EQ(times(errs, "Requesting " + std::to_string(n) + " recover session(s) from server.\n"), 1u)
        << errs;
    for (uint32_t rsid : refused)
        EXPECT_EQ(times(errs, "Recover of rsid " + std::to_string(rsid) + " failed: "), 1u) << errs;
    EXPECT_EQ(times(errs, " failed: "), refused.size()) << errs;
    // the join finds a refused stream's result whichever thread served it; the calling thread's own
    // failure (the retry's one stream is served there too) is told as well
    EXPECT_EQ(times(errs, "One or more recover threads failed to exit successfully"), refused.size()) << errs;
    EXPECT_EQ(times(errs, "Parent recovery thread exited with errors."), (failing == 0 ? 1u : 0u) + again)
        << errs;

    if (n == 1) {
        // nothing came in the first round: nothing is asked again, every file is named and the recover fails
        EXPECT_EQ(bxrd.rstarts, 1);
        EXPECT_EQ(bxrd.rstart_sessions, std::vector<uint32_t>{(uint32_t)*max_recover_sessions()});
        EXPECT_EQ(errs.find("Requesting remaining"), std::string::npos) << errs;
        ASSERT_NE(e, nullptr) << said << errs;
        EXPECT_STREQ(e->text, ("Recover errors with " + std::to_string(total) + " file(s)\n").c_str());
        EXPECT_EQ(failed, -1);
        EXPECT_EQ(Recover.n.recovered_files, 0u);
        EXPECT_EQ(Recover.n.failed_files, 0u);
        EXPECT_EQ(Recover.n.remaining_files, total);
        EXPECT_EQ(times(errs, "Didn't recover requested file ./src"), total) << errs;
        EXPECT_NE(said.find("Received 0 file(s) from BXR server `localhost'\n"), std::string::npos) << said;
        EXPECT_EQ(sh_count(dest), 0);
        return;
    }
    // the retry asked on one session for exactly what the refused stream was to serve
    int links = 0;
    for (auto &r : t.recs)
        if (!r.hardlink.empty() && refused_share.count(r.hardlink) != 0) links++;
    uint64_t remaining = refused_share.size() + (uint64_t)links;
    EXPECT_EQ(bxrd.rstarts, 2);
    EXPECT_EQ(bxrd.rstart_sessions, (std::vector<uint32_t>{(uint32_t)*max_recover_sessions(), 1}));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], refused_share);
    size_t asked_again = errs.find("Requesting remaining " + std::to_string(remaining) +
                                   " file(s) from BXR server `localhost'\n");
    EXPECT_NE(asked_again, std::string::npos) << errs;
    EXPECT_EQ(times(errs, "Requesting remaining "), 1u) << errs;
    EXPECT_LT(errs.find(" failed: "), asked_again) << errs;
    EXPECT_EQ(times(errs.substr(asked_again == std::string::npos ? 0 : asked_again),
                    "Requesting 1 recover session(s) from server.\n"),
              1u)
        << errs;
    if (again) {
        // the retry brought nothing new: the loop ends, what the refused stream was to serve is named and
        // the recover fails; everything else came once and equal
        ASSERT_NE(e, nullptr) << said << errs;
        EXPECT_STREQ(e->text, ("Recover errors with " + std::to_string(remaining) + " file(s)\n").c_str());
        EXPECT_EQ(failed, -1);
        EXPECT_EQ(Recover.n.failed_files, 0u);
        EXPECT_EQ(Recover.n.remaining_files, remaining);
        EXPECT_EQ(Recover.n.recovered_files, total - remaining);
        EXPECT_NE(said.find("Received " + std::to_string(total - remaining) +
                            " file(s) from BXR server "
                            "`localhost'\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(times(errs, "Didn't recover requested file ./src"), remaining) << errs;
        for (auto &r : t.recs) {
            std::string rel = r.name.substr(src.size()), back = dest + "/src" + rel;
            bool missing = refused_share.count(r.name) != 0 || refused_share.count(r.hardlink) != 0;
            EXPECT_EQ(errs.find("Didn't recover requested file ./src" + rel + "\n") != std::string::npos,
                      missing)
                << rel << errs;
            if (rel.empty() || rel.back() == '/') continue;
            struct stat st;
            if (missing) {
                EXPECT_NE(lstat(back.c_str(), &st), 0) << rel;
                continue;
            }
            if (rel == "/fifo") {
                EXPECT_EQ(lstat(back.c_str(), &st), 0) << rel;
                EXPECT_TRUE(S_ISFIFO(st.st_mode)) << rel;
                continue;
            }
            EXPECT_TRUE(retrieve::run("if [ -L '" + r.name + "' ]; then [ \"$(readlink '" + r.name +
                                      "')\" = \"$(readlink '" + back + "')\" ]; else cmp -s '" + r.name +
                                      "' '" + back + "'; fi"))
                << rel << errs;
        }
        return;
    }
    // and the recover succeeded: every file once, the tree equal to what was saved
    expect_recovered_whole(total);
    struct stat a;
    ASSERT_EQ(stat((dest + "/src/sub/linked").c_str(), &a), 0);
    EXPECT_EQ(a.st_nlink, 2u);
}

const streams_case stream_cases[] = {
    {1, 0, false}, {2, 1, false}, {3, 0, false}, {4, 2, false}, {2, 0, true}};
INSTANTIATE_TEST_SUITE_P(OneRefused, RetrieveStreamsNetns, ::testing::ValuesIn(stream_cases),
                         [](const ::testing::TestParamInfo<streams_case> &i) {
                             return std::to_string(i.param.streams) + "StreamsFailing" +
                                    std::to_string(i.param.failing) + (i.param.again ? "AndTheRetry" : "");
                         });

// Three streams read at once, the end of one of them reporting a message of the server: that stream's
// thread marks, prunes the tree and rebuilds the recover list while the others still walk the tree and
// take their entries. The folders come in a second start on one session, after every file, so that they
// keep their saved times.
struct RetrieveStreamEndNetns : RetrieveWalkedNetns {
    // Whether the thread that printed the server's message held the recover-list lock, per printing.
    static inline std::mutex seen_lock;
    static inline std::vector<int> held_at_message;
    static int on_message(const char *, long msgid, long, long, long, long)
    {
        if (msgid != 16304) return 0;
        std::lock_guard<std::mutex> g(seen_lock);
        held_at_message.push_back(rhead_held());
        return 0;
    }
};

TEST_F(RetrieveStreamEndNetns, AStreamEndingWithAMessageRebuildsUnderTheLockWhileOthersRead)
{
    retrieve::tree t(walked);
    retrieve::tree::mark(t[src]);
    dfrstandin::daemon mmd;
    const uint32_t talking = 101; // the second stream of the first start, on a thread of its own
    mmd.end_messages[talking] = "media of the second stream verified";
    std::vector<std::set<std::string>> asked;
    bxrd.rstart_streams = [&](const rlist_t *rl, uint32_t sessions) {
        std::vector<const retrieve::record *> recs;
        for (const rlist_t *g = rl; g != nullptr; g = g->next)
            for (const rchnk_t *b = g->chunks; b != nullptr; b = b->next)
                for (uint32_t i = 0; i < b->chunks_len; i++) {
                    const clist_t &c = b->chunks_val[i];
                    for (auto &r : t.recs)
                        if (r.offset >= c.start && r.offset + r.length <= c.start + c.end) recs.push_back(&r);
                }
        std::sort(recs.begin(), recs.end(), [](auto *a, auto *b) { return a->offset < b->offset; });
        std::set<std::string> names;
        for (auto *r : recs)
            names.insert(r->name);
        uint32_t round = (uint32_t)asked.size();
        asked.push_back(names);
        uint32_t count = round == 0 ? std::min<uint32_t>(3, sessions) : 1;
        std::vector<uint32_t> ids;
        std::lock_guard<std::mutex> g(mmd.mutex);
        for (uint32_t i = 0; i < count; i++)
            ids.push_back(100 * (round + 1) + i);
        size_t next = 0;
        for (auto *r : recs) {
            // the first start serves no folder: they stay asked for
            if (round == 0 && r->name.back() == '/') continue;
            auto &chunks = mmd.streams[ids[next++ % count]];
            if (!chunks.empty() && chunks.back().first + chunks.back().second == r->offset)
                chunks.back().second += r->length;
            else
                chunks.push_back({r->offset, r->length});
        }
        return ids;
    };
    held_at_message.clear();
    msg_callback_set(on_message, nullptr);
    ASSERT_NO_FATAL_FAILURE(recover_through(mmd));
    msg_callback_set(nullptr, nullptr);
    if (HasFatalFailure()) return;

    // the message came once, from a thread that held the lock over its marks, prune and rebuild
    EXPECT_NE(errs.find("Message from BXR server `localhost': media of the second stream verified\n"),
              std::string::npos)
        << errs;
    {
        std::lock_guard<std::mutex> g(seen_lock);
        EXPECT_EQ(held_at_message, std::vector<int>{1});
    }
    uint64_t total = Recover.n.total_files;
    EXPECT_GE(total, 14u);
    ASSERT_NO_FATAL_FAILURE(expect_recovered_whole(total));
    EXPECT_EQ(marked_below(Root), 0);
    std::lock_guard<std::mutex> gb(bxrd.mutex);
    std::lock_guard<std::mutex> gm(mmd.mutex);
    EXPECT_EQ(bxrd.rstarts, 2);
    ASSERT_EQ(asked.size(), 2u);
    for (const std::string &n : asked[1])
        EXPECT_EQ(n.back(), '/') << n;
    std::vector<uint32_t> ends = mmd.ends;
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<uint32_t>{100, 101, 102, 200}));
}

TEST_F(Retrieve, EarlierFailureUnderStopOnErrorOrAnInterruptSendsNoRequest)
{
    add("a", 0, 100);
    struct {
        int stop_on_error;
        uint64_t failed;
        int quit;
    } cases[] = {{1, 1, 0}, {0, 0, 1}};
    for (auto &c : cases) {
        build_recover_list(nullptr);
        Recover.n.failed_files = c.failed;
        Quit = c.quit;
        kptest::fdcapture err(2, dir.file("stderr"));
        errinfo *e = recover_retrieve(c.stop_on_error, 0);
        err.finish();
        Quit = 0;
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->text, "An interrupt was received.\n");
        err_free(e);
        EXPECT_EQ(Recover.recover_list, nullptr);
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.rstarts, 0);
    }
}

TEST_F(Retrieve, NothingMarkedIsNothingToRecover)
{
    add("a", 0, 100)->e_flags = 0;
    kptest::fdcapture err(2, dir.file("stderr"));
    int failed = 0;
    errinfo *e = recoverfiles(0, 0, nullptr, &failed);
    err.finish();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Nothing to recover\n");
    err_free(e);
    EXPECT_EQ(failed, -1);
    std::lock_guard<std::mutex> g(bxrd.mutex);
    EXPECT_EQ(bxrd.rstarts, 0);
}

TEST(RetrieveSignals, QuitFollowsEverySignalButTheFileSizeLimit)
{
    struct {
        int sig;
        int quit;
    } cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGXFSZ, 0}, {SIGKILL, 1}};
    for (auto &c : cases) {
        Quit = 0;
        recover_signal_handler(c.sig);
        EXPECT_EQ(Quit, c.quit) << c.sig;
    }
    int one = 1, two = 2;
    EXPECT_TRUE(quit_callout(nullptr, &one));
    EXPECT_FALSE(quit_callout(nullptr, &two));
    EXPECT_FALSE(quit_callout(nullptr, nullptr));
    Quit = 0;
}

TEST(RetrieveJobs, EndingWithoutAJobChannelIsAnError)
{
    errinfo *e = recover_job_end(0);
    ASSERT_NE(e, nullptr);
    err_free(e);
}

// The maximum is read once per process: each value is proven in a process of its own.
void sessions_with(const char *value, int want)
{
    setenv("BXR_RECOVER_MAXRS", value, 1);
    bool child = kptest::in_fresh_process();
    if (child) {
        EXPECT_EQ(*max_recover_sessions(), want) << value;
    }
    unsetenv("BXR_RECOVER_MAXRS");
}

TEST(RetrieveSessions, NinetyNineReplacesTheDefault)
{
    sessions_with("99", 99);
}

TEST(RetrieveSessions, ZeroLeavesTheDefault)
{
    sessions_with("0", 100);
}

TEST(RetrieveSessions, HundredLeavesTheDefault)
{
    sessions_with("100", 100);
}

TEST(RetrieveSessions, TextLeavesTheDefault)
{
    sessions_with("many", 100);
}

} // namespace

namespace
{

// Feeds input to the shell's standard input through a pipe; what it printed on both outputs.
std::pair<std::string, std::string> run_shell(const std::string &input, const std::string &folder)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], input.data(), input.size()), (ssize_t)input.size());
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
    std::pair<std::string, std::string> o;
    {
        kptest::fdcapture out(1, folder + "/shell.out"), err(2, folder + "/shell.err");
        runcmdshell();
        o.first = out.finish();
        o.second = err.finish();
    }
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    Quit = 0;
    return o;
}

} // namespace

TEST_F(Retrieve, ARecoverFromTheShellThatGetsNothingFailsAndSaysSo)
{
    add("a", 0, 100);
    add("b", 100, 50);
    const std::string dest = dir.file("dest");
    // server-independent, as the agent runs it: no client-type question goes to a resource database
    get_bxr_t_varp()->si_mode = 1;
    auto o = run_shell("relocate " + dest + "\nrecover\nlist -c\nquit\n", dir.path());
    get_bxr_t_varp()->si_mode = 0;
    const std::string &out = o.first, &err = o.second;
    EXPECT_NE(err.find("Recovering 2 files within / into " + dest + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Didn't recover requested file ./a"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to recover files: Recover errors with 2 file(s)\n"), std::string::npos) << err;
    EXPECT_NE(out.find("Received 0 file(s) from BXR server `localhost'"), std::string::npos) << out;
    // the shell goes on after the failed recover
    EXPECT_NE(out.find("0 file(s) marked for recovery\n"), std::string::npos) << out;
}
