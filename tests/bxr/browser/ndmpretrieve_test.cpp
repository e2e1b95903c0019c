// The NDMP retrieval against a stand-in of the filer's recover program (a
// script that decodes the file list on its own and restores from a folder
// playing the filer) and the media-database stand-in serving the NDMP save
// set: marked entries of a browse tree come back under the relocation
// folder (diff -r), the command line and every file-list record carry the
// entries' paths, offsets, inodes, save time and client, each recover style
// hands out what it should, a failing program or a missing one fails the
// retrieval (and the recover) and never passes as success; a recover typed
// at the shell's prompt for an NDMP client (its client resource on a
// resource-database stand-in) goes the whole way.
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/ndmpretrieve.h"
#include "bxr/browser/ndmpsaveset.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recovershell.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_string.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KP_NDMP_STANDIN
#error KP_NDMP_STANDIN names the stand-in script
#endif

namespace
{

// The save time shared by the save set, the tree's entries and the expected records. The browse
// time is T + 10, and tests that need an entry without a save set give it T + 5.
constexpr int64_t T = 1700000000;

// Installed as the session-key source by the shell test; it fails at once instead of looking for a
// key daemon.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

// Children get the library's copy of the environment: set both.
void env(const char *name, const std::string &value)
{
    setenv(name, value.c_str(), 1);
    add_to_environment(name, value.c_str(), 0);
}

// Returns the command's standard output and drops its exit status. Callers that expect an empty
// answer from diff therefore add 2>&1, so that an error of diff itself also shows up as text.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string get(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the matching names sorted. An empty prefix matches everything, . and .. included, and a
// folder that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string &d, const std::string &prefix)
{
    std::vector<std::string> out;
    DIR *dp = opendir(d.c_str());
    if (dp == nullptr) return out;
    while (struct dirent *de = readdir(dp))
        if (strncmp(de->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(de->d_name);
    closedir(dp);
    std::sort(out.begin(), out.end());
    return out;
}

// One run of the stand-in: its arguments and records ("path|offset|fileid[|savetime|client]|more").
struct run {
    std::string argv;
    std::vector<std::string> recs;
    std::string trailing;
    std::string list_mode; // permission bits of the list file the program was handed
};

struct NdmpRetrieve : mmdbtest::StandinTest {
    kptest::tempdir dir;
    std::string data, out, log, bin;
    std::string old_path;
    // Full path to entry, borrowed from the tree. A retrieval takes recovered entries out of the
    // tree, so look up what a test needs before it runs.
    std::map<std::string, entry *> at;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        // Has to be set before find_bxrtmpdir is asked, or the file lists would not land below
        // this test's folder.
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        ASSERT_NE(find_bxrtmpdir(), nullptr);
        ASSERT_EQ(system(("mkdir -p '" + std::string(find_bxrtmpdir()) + "'").c_str()), 0);
        data = dir.file("filer");
        out = dir.file("out");
        log = dir.file("log");
        bin = dir.file("bin");
        for (const std::string &d : {data, out, log, bin})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        std::string python = sh("python3 -c 'import sys; print(sys.executable)'");
        while (!python.empty() && python.back() == '\n')
            python.pop_back();
        ASSERT_FALSE(python.empty());
        put(bin + "/bxrndmp_recover", "#!/bin/sh\nexec '" + python + "' '" + KP_NDMP_STANDIN + "' \"$@\"\n");
        ASSERT_EQ(chmod((bin + "/bxrndmp_recover").c_str(), 0755), 0);
        const char *p = getenv("PATH");
        old_path = p != nullptr ? p : "";
        // The test's folder comes first, so its bxrndmp_recover is found before any installed one.
        env("PATH", bin + ":" + old_path);
        env("NDMP_STANDIN_LOG", log);
        env("NDMP_STANDIN_DATA", data);
        // Cleared because an earlier test in the same process may have set a failure or a wait.
        env("NDMP_STANDIN_FAIL", "");
        env("NDMP_STANDIN_WAIT", "");
        // These choose the recover style and the number of children at a time. Tests that set them
        // may leave them set, so each test starts by removing them.
        for (const char *v : {"BXR_NDMP_NDAR", "BXR_NDMP_DDAR", "BXR_NDMP_RECOVER_DIR", "NDMP_RECOVER_LIMIT"})
            unsetenv(v);
        // the filer's volume: a, b, d1/f1, d1/f2, d2/f3
        ASSERT_EQ(mkdir((data + "/d1").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((data + "/d2").c_str(), 0750), 0);
        put(data + "/a", "alpha\n");
        put(data + "/b", "not asked for\n");
        put(data + "/d1/f1", std::string(70000, 'x'));
        put(data + "/d1/f2", "");
        put(data + "/d2/f3", "three\n");

        Quit = 0;
        Vflag = 1;
        set_client_namespace(NS_UNIX);
        get_bxr_t_varp()->si_mode = 0;
        get_asm_t_varp()->norecover = 0;
        *asm_mode_ptr() = 'r';
        free_recover_list();
        Recover = recover_state{};
        Recover.catch_signals = 1;
        set_server_independent(1);
        Dest[0] = '\0';
        set_recover_client("filer1");
        free(RecoverServer);
        RecoverServer = strdup("bxrserver");
        set_recover_attr("Disable recover expand entries", "Yes");
        Browseops.bo_mark = mark_tree;
        // Drops a list left by an earlier test, so the save set added below is the one that gets
        // fetched.
        ndmp_ss_list_free();

        ss_t *ss = mmdbtest::mkss(1, "filer1", "/vol/vol0", T, SSF_NDMP_A);
        // The prefix is what record names are relative to: /vol/vol0/d1/f1 is listed as d1/f1. It
        // is also the destination passed to the program when no relocation folder is set.
        attrlist_set(&ss->ss_al, "*PREFIX", "/vol/vol0");
        add(ss);
        // Comes last because it needs both the files on disk, for types and inodes, and the save
        // set, which it checks for.
        build_tree();
    }
    // The browse tree of the filer's volume below /vol/vol0, every entry of the NDMP save set.
    void build_tree()
    {
        // Tests that retrieve several times rebuild the tree, and the old pointers are dead by
        // then.
        at.clear();
        Root = newentry();
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
        Browsetime = T + 10;
        // Each entry gets an offset of its own, 1000 for /vol, 5096 for /vol/vol0, 9192 for a and
        // so on, so a record carrying another entry's offset cannot match.
        uint64_t off = 1000;
        // Parents stand before their children, because place looks the parent up in the map.
        for (const char *p : {"/vol", "/vol/vol0", "/vol/vol0/a", "/vol/vol0/b", "/vol/vol0/d1",
                              "/vol/vol0/d1/f1", "/vol/vol0/d1/f2", "/vol/vol0/d2", "/vol/vol0/d2/f3"}) {
            entry *ep = place(p);
            ep->e_offset = off;
            off += 4096;
        }
        // Fails early if the save set and the tree do not agree, before any test relies on the
        // NDMP flag set below.
        ASSERT_EQ(entry_is_ndmp_ss(at["/vol/vol0"]), 1);
        for (auto &kv : at)
            kv.second->e_flags |= E_NDMP;
    }
    // Releases the save-set list and the whole tree. The pointers left in the map are dead
    // afterwards until build_tree fills it again.
    void free_tree()
    {
        ndmp_ss_list_free();
        free_entries(&Root->e_child);
        freeentry(Root);
        Root = nullptr;
    }
    void TearDown() override
    {
        free_tree();
        Browseops.bo_mark = nullptr;
        set_recover_attr("Disable recover expand entries", nullptr);
        set_recover_attr("forced volume location", nullptr);
        free_recover_list();
        // Freed before the assignment below, which overwrites the pointer.
        free(Recover.common_path);
        Recover = recover_state{};
        Dest[0] = '\0';
        free(RecoverServer);
        RecoverServer = nullptr;
        // Puts back the PATH seen before SetUp, both for this process and for the library's copy,
        // since a test may have pointed it elsewhere.
        env("PATH", old_path);
        unsetenv("BXR_DIR_PATH");
        mmdbtest::StandinTest::TearDown();
    }

    // The entry of path (its folders made first), typed and with the inode of its filer copy.
    entry *place(const std::string &path)
    {
        // A slash at position 0 means a child of Root. For /vol/vol0/a the last slash is at 9, so
        // the parent is /vol/vol0 and the name is a.
        size_t slash = path.rfind('/');
        entry *dir = slash == 0 ? Root : at[path.substr(0, slash)];
        entry *ep = newentry();
        ep->e_name = strdup(path.substr(slash + 1).c_str());
        // /vol/vol0 is 9 characters long, so /vol/vol0/d1/f1 maps to /d1/f1 below the filer
        // folder. Shorter paths fall back to the folder itself, and the prefix check below keeps
        // /vol and /home from counting as real.
        std::string filer = path.size() > 9 ? data + path.substr(9) : data;
        struct stat st;
        bool real = path.rfind("/vol/vol0", 0) == 0 && stat(filer.c_str(), &st) == 0;
        // Whatever has no regular file on the filer becomes a directory, so a test that wants a
        // file without a copy sets the type itself.
        ep->e_type = real && S_ISREG(st.st_mode) ? ET_REG : ET_DIR;
        ep->e_savetime = T;
        ep->e_size = real && S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
        if (real) entry_set_fileid(ep, st.st_ino);
        ep = dirsortadd(dir, ep);
        at[path] = ep;
        return ep;
    }
    void mark(const char *path) { mark_entry(at[path], 0, 0); }
    std::string rec(const char *path, const char *name, int more = 0)
    {
        entry *ep = at[path];
        return std::string(name) + "|" + std::to_string(ep->e_offset) + "|" +
               std::to_string(entry_get_fileid(ep)) + "|" + std::to_string(T) + "|filer1|" +
               std::to_string(more);
    }
    // The runs the stand-in saw, in no particular order (sorted by their records).
    std::vector<run> runs()
    {
        // One log file stands for one run. Several children may finish in any order, so records
        // are sorted within a run and the runs by their records; expected lists have to be sorted
        // the same way.
        std::vector<run> rs;
        for (const std::string &n : names_in(log, "run.")) {
            std::istringstream in(get(log + "/" + n));
            run r;
            for (std::string line; std::getline(in, line);) {
                // Each line starts with a keyword and a space, and the substr drops both: 5
                // characters for argv, 4 for rec.
                if (line.rfind("argv ", 0) == 0) r.argv = line.substr(5);
                if (line.rfind("rec ", 0) == 0) r.recs.push_back(line.substr(4));
                if (line.rfind("trailing ", 0) == 0) r.trailing = line.substr(9);
                if (line.rfind("stdin_mode ", 0) == 0) r.list_mode = line.substr(11);
            }
            std::sort(r.recs.begin(), r.recs.end());
            rs.push_back(r);
        }
        std::sort(rs.begin(), rs.end(), [](const run &a, const run &b) { return a.recs < b.recs; });
        return rs;
    }
    // do_ndmp_retrieve with its standard error.
    errinfo *retrieve(std::string *err_text)
    {
        // The children write to descriptor 2 directly, so the descriptor itself is captured, not a
        // stream of this process.
        kptest::fdcapture cap(2, dir.file("stderr"));
        errinfo *e = do_ndmp_retrieve(Root);
        *err_text = cap.finish();
        return e;
    }
};

// Marking the folder d1 has to bring both its files, while marking f3 must not list its folder d2.
// All four files travel in one run.
TEST_F(NdmpRetrieve, MarkedFilesComeBackUnderTheRelocationFolderWithTheirFileHistory)
{
    mark("/vol/vol0/a");
    mark("/vol/vol0/d1");
    mark("/vol/vol0/d2/f3");
    kp_strlcpy(Dest, out.c_str(), sizeof Dest);
    // Worked out before the retrieval, while the entries are still in the tree.
    std::vector<std::string> want = {rec("/vol/vol0/a", "a"), rec("/vol/vol0/d1/f1", "d1/f1"),
                                     rec("/vol/vol0/d1/f2", "d1/f2"), rec("/vol/vol0/d2/f3", "d2/f3")};
    std::sort(want.begin(), want.end());
    std::string err;
    errinfo *e = retrieve(&err);
    EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
    err_free(e);
    std::vector<run> rs = runs();
    ASSERT_EQ(rs.size(), 1u);
    // Without a forced volume location or a destination host, the command line has neither -J nor
    // -R.
    EXPECT_EQ(rs[0].argv, "-s|bxrserver|-c|filer1|-F|-m|" + out);
    EXPECT_EQ(rs[0].recs, want);
    EXPECT_EQ(rs[0].trailing, "0");
    // the list names what is being recovered: nobody else may read it
    EXPECT_EQ(rs[0].list_mode, "600");
    // the program's output is relayed
    EXPECT_NE(err.find("restored d1/f1"), std::string::npos) << err;
    // what was not marked stays on the filer
    ASSERT_EQ(
        system(("cp -a '" + data + "' '" + dir.file("expected") + "' && rm '" + dir.file("expected") + "/b'")
                   .c_str()),
        0);
    // The expected folder is a copy of the filer without b, so both a file missing from the result
    // and one too many would show up as output.
    EXPECT_EQ(sh("diff -r '" + dir.file("expected") + "' '" + out + "' 2>&1"), "");
    EXPECT_EQ(get(out + "/d1/f1"), std::string(70000, 'x'));
    // the taken entries left the tree, the unmarked one and its folders stayed
    EXPECT_EQ(find_entry((char *)"/vol/vol0/a", -1, 0), nullptr);
    EXPECT_EQ(find_entry((char *)"/vol/vol0/d1", -1, 0), nullptr);
    // Leaving b in the tree keeps its parents there too, which is why the map's pointer to
    // /vol/vol0 can still be used on the next line.
    EXPECT_NE(find_entry((char *)"/vol/vol0/b", -1, 0), nullptr);
    EXPECT_TRUE(at["/vol/vol0"]->e_flags & E_PARTIAL);
    // no file-list file is left behind, and the save-set list is freed
    EXPECT_TRUE(names_in(find_bxrtmpdir(), "ndmp_recover.").empty());
    EXPECT_EQ(ndmp_ss_list_empty(), 1);
}

// Dest stays empty here, so -m carries the save set's own prefix, the place the files came from.
TEST_F(NdmpRetrieve, CommandLineCarriesStorageNodeDestinationHostAndOriginalLocation)
{
    env("NDMP_STANDIN_DATA", ""); // the stand-in only reports: nothing is written in /vol
    mark("/vol/vol0/b");
    set_recover_attr("forced volume location", "sn1");
    kp_strlcpy(Recover.dest_host, "nas2", sizeof Recover.dest_host);
    std::string want = rec("/vol/vol0/b", "b");
    std::string err;
    errinfo *e = retrieve(&err);
    EXPECT_EQ(e, nullptr);
    err_free(e);
    std::vector<run> rs = runs();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].argv, "-s|bxrserver|-J|sn1|-c|filer1|-F|-m|/vol/vol0|-R|nas2");
    EXPECT_EQ(rs[0].recs, std::vector<std::string>{want});
}

TEST_F(NdmpRetrieve, FailingProgramFailsTheRetrievalAndTheRecover)
{
    env("NDMP_STANDIN_FAIL", "d1/f2");
    mark("/vol/vol0/a");
    mark("/vol/vol0/d1");
    kp_strlcpy(Dest, out.c_str(), sizeof Dest);
    errinfo *e;
    std::string err;
    {
        // Both outputs are captured in an inner block, so they are back in place before a failed
        // expectation prints its message.
        kptest::fdcapture cap(2, dir.file("stderr"));
        kptest::fdcapture cap1(1, dir.file("stdout"));
        e = recoverfiles(0, 0, nullptr, nullptr);
        cap1.finish();
        err = cap.finish();
    }
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("NDMP retrieval: child failed with status of 3"), std::string::npos)
        << e->text;
    err_free(e);
    EXPECT_NE(err.find("cannot restore d1/f2"), std::string::npos) << err;
    EXPECT_EQ(Recover.n.recovered_files, 0u);
    EXPECT_EQ(Recover.n.failed_files, Recover.n.total_files);
    EXPECT_GT(Recover.n.total_files, 0u);
    EXPECT_EQ(Recover.n.ndmp_bytes, 0u);
}

TEST_F(NdmpRetrieve, RecoverCountsTheFilesOfASuccessfulRetrieval)
{
    mark("/vol/vol0/a");
    mark("/vol/vol0/d2");
    kp_strlcpy(Dest, out.c_str(), sizeof Dest);
    // Starts at -1, so the 0 checked below proves that the recover wrote it.
    int failed = -1;
    errinfo *e;
    {
        kptest::fdcapture cap(2, dir.file("stderr"));
        kptest::fdcapture cap1(1, dir.file("stdout"));
        e = recoverfiles(0, 0, nullptr, &failed);
    }
    EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
    err_free(e);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Recover.n.recovered_files, Recover.n.total_files);
    EXPECT_EQ(get(out + "/d2/f3"), "three\n");
    EXPECT_EQ(get(out + "/a"), "alpha\n");
}

TEST_F(NdmpRetrieve, TheShellRecoversTheMarksOfAnNdmpClientOnceTheVolumesQuestionIsAnswered)
{
    // a successful recover stays on record for the rest of the process, as does the client-type answer
    if (!kptest::in_fresh_process()) return;
    // the server's client resource says the client is an NDMP one: the shell's recover takes its marks
    gsskrzmv1_set_ssnkey_source(no_session_key);
    // Low retry waits keep the calls that nobody answers here from holding up the test.
    krzm_auth_set_retry_wait(10);
    rap_set_retry_unit(20);
    krzm_authinit(nullptr, nullptr, 7, nullptr);
    kptest::resdb_standin db;
    db.route();
    db.add({{"type", {"BXR client"}}, {"name", {"filer1"}}, {"ndmp", {"Yes"}}});
    // SetUp makes the session independent of the server. Here the client's type has to come from
    // the client resource added above, so that is turned off until the end of the test.
    set_server_independent(0);
    free(RecoverServer);
    // Allocated on the heap because TearDown frees it.
    RecoverServer = strdup("localhost");
    // no jobs daemon answers the recover job's start, whose refused connection empties the port-mapper
    // cache: the client-type answer is had first, and kept for two minutes
    EXPECT_EQ(is_client_ndmp(RecoverServer, "filer1"), 1);
    mark("/vol/vol0/a");
    mark("/vol/vol0/d2");
    // The shell's standard input through a pipe; both outputs (the ad-hoc job log tees them) together.
    auto shell = [&](const std::string &input) {
        // The whole input is written before anything reads it, so it has to fit the pipe's buffer;
        // the few lines used here do. Closing the write end then gives the shell an end of input
        // after the last command.
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], input.data(), input.size()), (ssize_t)input.size());
        close(p[1]);
        int saved = dup(0);
        dup2(p[0], 0);
        close(p[0]);
        // stdin remembers the end of input it met on an earlier pipe. Without this the next shell
        // session would see an end at once and read no commands.
        clearerr(stdin);
        std::string said;
        {
            kptest::fdcapture cap(2, dir.file("stderr"));
            kptest::fdcapture cap1(1, dir.file("stdout"));
            runcmdshell();
            // Standard output comes first in the joined text and standard error after it, so the
            // order of messages across the two is lost.
            said = cap1.finish();
            said += cap.finish();
        }
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
        // Reset so that the next session does not start out already told to stop.
        Quit = 0;
        return said;
    };
    // no server tells the volumes: the user is asked; no runs nothing
    std::string said = shell("relocate " + out + "\ndestination\nrecover\nno\nrecover\nx\n");
    // The first question is answered with no and the second with x, after which the input ends.
    // Neither recover may start the program.
    EXPECT_NE(said.find("unknown response `x'"), std::string::npos) << said;
    EXPECT_NE(said.find("recover files into " + out + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find("Volumes needed (all had errors):\nProceed with recover command at this time? [y] "),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("One or more NDMP directories/files"), std::string::npos) << said;
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(sh("ls -A '" + out + "'"), "");
    // an empty answer goes on: the marks come back under the relocation folder
    said = shell("recover\n\nquit\n");
    // This session has no relocate command: the folder typed in the first one still holds, because
    // it is kept in a global.
    EXPECT_NE(said.find("Proceed with recover command at this time? [y] "), std::string::npos) << said;
    EXPECT_EQ(said.find("Failed to recover files"), std::string::npos) << said;
    ASSERT_EQ(runs().size(), 1u);
    // Only a and d2 were marked, so the expected folder is put together from those two.
    ASSERT_EQ(system(("mkdir -p '" + dir.file("expected") + "' && cp -a '" + data + "/a' '" + data +
                      "/d2' '" + dir.file("expected") + "'")
                         .c_str()),
              0);
    EXPECT_EQ(sh("diff -r '" + dir.file("expected") + "' '" + out + "' 2>&1"), "");
    EXPECT_EQ(get(out + "/d2/f3"), "three\n");
    EXPECT_EQ(Recover.n.recovered_files, Recover.n.total_files);
    EXPECT_GT(Recover.n.total_files, 0u);
    // after a recover succeeded, quit leaves even an empty relocation folder the shell made
    const std::string made = dir.file("made");
    ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
    // Sets by hand the state of a relocation folder that the shell has made itself, so that quit
    // has one to decide about.
    kp_strlcpy(Dest, made.c_str(), sizeof Dest);
    Recover.dest_created = 1;
    said = shell("quit\n");
    EXPECT_EQ(access(made.c_str(), F_OK), 0) << said;
    EXPECT_EQ(said.find("Cannot remove relocate directory"), std::string::npos) << said;
    set_server_independent(1);
}

// With PATH leading to a folder that does not exist, neither the wrapper nor an installed program
// can be found.
TEST_F(NdmpRetrieve, MissingProgramFailsTheRetrieval)
{
    env("PATH", dir.file("nowhere"));
    mark("/vol/vol0/a");
    std::string err;
    errinfo *e = retrieve(&err);
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_TRUE(runs().empty());
}

// Runs the same three marks, a, d1 and d2, through each style and compares what was handed out. A
// plain retrieval lists files in one run. NDAR adds a run for each marked directory, with the last
// field set to 1. DDAR and the directory style replace the files of d1 with the directory itself,
// while d2, without a kind word, still goes as its file.
TEST_F(NdmpRetrieve, StylesHandOutFilesAndDirectories)
{
    // d1 carries a kind word that is no backup root's; every other entry carries none
    struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> env;
        int32_t level;
        std::vector<std::vector<std::string>> runs; // each run's records as path|more
    } cases[] = {
        {"plain", {}, 0, {{"a|0", "d1/f1|0", "d1/f2|0", "d2/f3|0"}}},
        {"NDAR spelled Yes is plain",
         {{"BXR_NDMP_NDAR", "Yes"}},
         0,
         {{"a|0", "d1/f1|0", "d1/f2|0", "d2/f3|0"}}},
        {"NDAR",
         {{"BXR_NDMP_NDAR", "yes"}},
         0,
         {{"a|0", "d1/f1|0", "d1/f2|0", "d2/f3|0"}, {"d1/|1"}, {"d2/|1"}}},
        {"DDAR", {{"BXR_NDMP_DDAR", "1"}}, 0, {{"a|0", "d1/|0", "d2/f3|0"}}},
        {"DDAR refused by the level word",
         {{"BXR_NDMP_DDAR", "1"}},
         1,
         {{"a|0", "d1/f1|0", "d1/f2|0", "d2/f3|0"}}},
        {"with directories", {{"BXR_NDMP_RECOVER_DIR", "1"}}, 0, {{"a|0", "d1/|0", "d2/f3|0"}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case took its entries out of the tree, so each case starts from a new one,
        // with empty output and log folders.
        free_tree();
        ASSERT_EQ(system(("rm -rf '" + out + "' '" + log + "' && mkdir '" + out + "' '" + log + "'").c_str()),
                  0);
        ASSERT_NO_FATAL_FAILURE(build_tree());
        // Set after build_tree, since the entry of the previous tree is gone.
        at["/vol/vol0/d1"]->e_ext->ext_attra = 0x10;
        {
            std::lock_guard<std::mutex> g(d->mu);
            d->ss.back()->ss_level = c.level;
        }
        // The list fetched during build_tree still has the old level. Freeing it makes the next
        // question fetch the save set again.
        ndmp_ss_list_free();
        ASSERT_EQ(entry_is_ndmp_ss(at["/vol/vol0"]), 1);
        for (auto &kv : c.env)
            setenv(kv.first, kv.second, 1);
        mark("/vol/vol0/a");
        mark("/vol/vol0/d1");
        mark("/vol/vol0/d2");
        kp_strlcpy(Dest, out.c_str(), sizeof Dest);
        std::string err;
        errinfo *e = retrieve(&err);
        EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
        err_free(e);
        std::vector<std::vector<std::string>> got;
        for (run &r : runs()) {
            std::vector<std::string> short_recs;
            // Keeps the first and the last field: d1/f1|21480|inode|1700000000|filer1|0 becomes
            // d1/f1|0. Offsets and inodes are checked by other tests.
            for (const std::string &x : r.recs)
                short_recs.push_back(x.substr(0, x.find('|')) + "|" + x.substr(x.rfind('|') + 1));
            got.push_back(short_recs);
        }
        // Sorted on both sides because separate children may finish in any order.
        std::sort(got.begin(), got.end());
        auto want = c.runs;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << err;
        // However the work is split, d1 has to arrive complete; this also holds for NDAR, where
        // its files are listed one by one and the directory is asked for as well.
        EXPECT_EQ(sh("diff -r '" + data + "/d1' '" + out + "/d1' 2>&1"), "");
        for (auto &kv : c.env)
            unsetenv(kv.first);
    }
}

// A limit of 0 would allow no child at all, so it is reported and replaced by 1. NDAR is switched
// on to have more than one child: one run for the files, one for d1 and one for d2.
TEST_F(NdmpRetrieve, UnusableLimitRunsOneChildAtATime)
{
    setenv("BXR_NDMP_NDAR", "y", 1);
    setenv("NDMP_RECOVER_LIMIT", "0", 1);
    mark("/vol/vol0/a");
    mark("/vol/vol0/d1");
    mark("/vol/vol0/d2");
    kp_strlcpy(Dest, out.c_str(), sizeof Dest);
    std::string err;
    errinfo *e = retrieve(&err);
    EXPECT_EQ(e, nullptr);
    err_free(e);
    EXPECT_NE(err.find("Environment variable NDMP_RECOVER_LIMIT contained unusable value 0, using 1"),
              std::string::npos)
        << err;
    EXPECT_EQ(runs().size(), 3u);
    // each child ended before the next one began
    std::istringstream in(get(log + "/order"));
    // Three children write a start and an end line each, six in all. If two overlapped, a second
    // start would stand where the first one's end belongs.
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i].substr(0, 6), "start ");
        // Cutting the 6 characters of the word start and its space leaves the child's mark, which
        // the following end line has to repeat.
        EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6));
    }
}

TEST_F(NdmpRetrieve, InterruptReachesTheRunningProgramAndFailsTheRetrieval)
{
    env("NDMP_STANDIN_WAIT", "1");
    setenv("BXR_NDMP_NDAR", "y", 1);
    // With one child at a time, the second program cannot already be running when the interrupt
    // comes.
    setenv("NDMP_RECOVER_LIMIT", "1", 1);
    mark("/vol/vol0/d1");
    mark("/vol/vol0/d2");
    kp_strlcpy(Dest, out.c_str(), sizeof Dest);
    struct sigaction action, old_int;
    // The old handling of SIGINT is saved, because the call below replaces it for the whole
    // process.
    sigaction(SIGINT, nullptr, &old_int);
    catch_recover_signals(&action);
    // the interrupt comes once the first program is waiting for it
    std::thread quit([this] {
        struct stat st;
        while (stat((log + "/waiting").c_str(), &st) != 0)
            usleep(10000);
        Quit = 1;
    });
    std::string err;
    errinfo *e = retrieve(&err);
    quit.join();
    sigaction(SIGINT, &old_int, nullptr);
    ASSERT_NE(e, nullptr);
    // 130 is 128 plus 2, the number of SIGINT, the usual exit status of a program ended by an
    // interrupt.
    EXPECT_NE(std::string(e->text).find("child failed with status of 130"), std::string::npos) << e->text;
    err_free(e);
    struct stat st;
    EXPECT_EQ(stat((log + "/interrupted").c_str(), &st), 0);
    // only the interrupted program ran: nothing further was started once the interrupt came
    std::string order = get(log + "/order");
    // The interrupted program got as far as its start line and never wrote an end line, so the
    // order file holds a single line.
    EXPECT_EQ(order.rfind("start ", 0), 0u) << order;
    EXPECT_EQ(std::count(order.begin(), order.end(), '\n'), 1) << order;
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(names_in(find_bxrtmpdir(), "ndmp_recover.").empty());
}

// Whatever waits at the list's name (a link to another file, a file of its
// own) is neither written through nor handed to the program: the retrieval fails.
TEST_F(NdmpRetrieve, SomethingPlantedAtTheListNameIsRefused)
{
    struct {
        const char *what;
        bool symlink;
    } cases[] = {{"a symbolic link to a file elsewhere", true}, {"a file of its own", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string victim = dir.file("victim");
        put(victim, "keep me\n");
        // The name has to be foreseen exactly: process 4242 would use ndmp_recover.4242.0 for its
        // first list. Both cases plant the same name, so the last number starts at 0 again with
        // each retrieval.
        std::string name =
            std::string(find_bxrtmpdir()) + "/ndmp_recover." + std::to_string((long)getpid()) + ".0";
        if (c.symlink)
            ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
        else
            put(name, "keep me\n");
        mark("/vol/vol0/a");
        kp_strlcpy(Dest, out.c_str(), sizeof Dest);
        std::string err;
        errinfo *e = retrieve(&err);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string(e->text).find("cannot launch bxrndmp_recover"), std::string::npos) << e->text;
        err_free(e);
        EXPECT_NE(err.find("NDMP retrieval: Failed to create temporary file " + name), std::string::npos)
            << err;
        EXPECT_TRUE(runs().empty());
        EXPECT_EQ(get(victim), "keep me\n");
        struct stat st;
        // lstat looks at the link itself; stat would follow it to the victim and always report a
        // regular file.
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        // What was there before is still there and of the same kind, so a failed retrieval does
        // not remove a file it did not create.
        EXPECT_EQ(S_ISLNK(st.st_mode), c.symlink);
        if (!c.symlink) {
            EXPECT_EQ(get(name), "keep me\n");
        }
        EXPECT_TRUE(names_in(out, "").size() <= 2u); // only . and ..
        unlink(name.c_str());
        unlink(victim.c_str());
        // The next case needs its marks on a new tree.
        free_tree();
        ASSERT_NO_FATAL_FAILURE(build_tree());
    }
}

// Skipping the work counts as success: the retrieval returns no error, though a mark was set and
// nothing comes back.
TEST_F(NdmpRetrieve, NoExecuteStartsNothingAndWritesNoList)
{
    get_asm_t_varp()->norecover = 1;
    mark("/vol/vol0/a");
    std::string err;
    errinfo *e = retrieve(&err);
    get_asm_t_varp()->norecover = 0;
    EXPECT_EQ(e, nullptr);
    err_free(e);
    EXPECT_NE(err.find("'-n' option specified on recover : bypassing NDMP recover"), std::string::npos)
        << err;
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(names_in(find_bxrtmpdir(), "ndmp_recover.").empty());
}

TEST_F(NdmpRetrieve, NothingMarkedIsNothingToRecover)
{
    std::string err;
    errinfo *e = retrieve(&err);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Nothing to recover.\n");
    err_free(e);
    EXPECT_NE(err.find("Nothing to recover\n"), std::string::npos);
    // The tree is emptied even though the retrieval failed, so the map's pointers must not be used
    // after this.
    EXPECT_EQ(Root->e_child, nullptr);
}

TEST_F(NdmpRetrieve, SaveSetListFreedByAnEarlierRecoverIsAskedAgain)
{
    // build_tree has already had the list fetched. Dropping it here leaves the retrieval with
    // marks but no save sets until it asks for them again.
    ndmp_ss_list_free();
    mark("/vol/vol0/a");
    kp_strlcpy(Dest, out.c_str(), sizeof Dest);
    std::string err;
    errinfo *e = retrieve(&err);
    EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
    err_free(e);
    EXPECT_EQ(get(out + "/a"), "alpha\n");
}

// One entry without a save set does not hold up the others. The error names it, and it keeps its
// mark, so it can still be found in the tree afterwards.
TEST_F(NdmpRetrieve, EntryOfNoKnownSaveSetIsNamedAndFails)
{
    entry *ghost = place("/vol/vol0/ghost");
    // The filer has no such file, so place made it a directory.
    ghost->e_type = ET_REG;
    ghost->e_savetime = T + 5; // no save set of this time
    // The loop in build_tree that flags the entries has already run, so an entry placed later is
    // flagged by hand.
    ghost->e_flags |= E_NDMP;
    mark("/vol/vol0/ghost");
    mark("/vol/vol0/a");
    kp_strlcpy(Dest, out.c_str(), sizeof Dest);
    std::string err;
    errinfo *e = retrieve(&err);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Didn't recover requested file /vol/vol0/ghost\n");
    err_free(e);
    // the other file still came, and the one without a save set stays marked in the tree
    EXPECT_EQ(get(out + "/a"), "alpha\n");
    entry *left = find_entry((char *)"/vol/vol0/ghost", -1, 0);
    ASSERT_NE(left, nullptr);
    EXPECT_TRUE(left->e_flags & E_MARKED);
}

// The same situation through the whole recover. It reports -1 for the failed count and 0 recovered
// files, although a did come back.
TEST_F(NdmpRetrieve, RecoverWithAnEntryOfNoKnownSaveSetFailsWithoutARequest)
{
    entry *ghost = place("/vol/vol0/ghost");
    ghost->e_type = ET_REG;
    ghost->e_savetime = T + 5;
    ghost->e_flags |= E_NDMP;
    mark("/vol/vol0/ghost");
    mark("/vol/vol0/a");
    kp_strlcpy(Dest, out.c_str(), sizeof Dest);
    int failed = 0;
    errinfo *e;
    {
        kptest::fdcapture cap(2, dir.file("stderr"));
        kptest::fdcapture cap1(1, dir.file("stdout"));
        e = recoverfiles(0, 0, nullptr, &failed);
    }
    ASSERT_NE(e, nullptr);
    // the retrieval's own error, not one of a start request for what it left in the tree
    EXPECT_STREQ(e->text, "Didn't recover requested file /vol/vol0/ghost\n");
    err_free(e);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(Recover.n.recovered_files, 0u);
    EXPECT_EQ(get(out + "/a"), "alpha\n");
}

TEST_F(NdmpRetrieve, WindowsStyleFileSystemGetsBackslashPaths)
{
    {
        std::lock_guard<std::mutex> g(d->mu);
        // In plain characters the value is \\filer\vol0, a share name. A file system named this
        // way turns the separators in the records into backslashes, so d1/f1 is listed as d1\f1.
        attrlist_set(&d->ss.back()->ss_al, "*FILESYSTEM", "\\\\filer\\vol0");
    }
    // The list held since build_tree does not have the new attribute yet and has to be fetched
    // again.
    ndmp_ss_list_free();
    env("NDMP_STANDIN_DATA", "");
    mark("/vol/vol0/d1/f1");
    std::string want = rec("/vol/vol0/d1/f1", "d1\\f1");
    std::string err;
    errinfo *e = retrieve(&err);
    EXPECT_EQ(e, nullptr);
    err_free(e);
    std::vector<run> rs = runs();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].recs, std::vector<std::string>{want});
}

// Marks count as mixed only once both kinds are present: none at first, NDMP alone after a, and
// both after /home.
TEST_F(NdmpRetrieve, MarkedKindsOfRootChildren)
{
    entry *other = place("/home");
    // /home is no part of the NDMP save set, so the flag is made sure to be off.
    other->e_flags &= ~(uint32_t)E_NDMP;
    EXPECT_EQ(has_marked_ndmp(Root), 0);
    EXPECT_EQ(mixed_ndmp_marks(), 0);
    mark("/vol/vol0/a");
    EXPECT_EQ(has_marked_ndmp(Root), 1);
    EXPECT_EQ(has_marked_non_ndmp(Root), 0);
    EXPECT_EQ(mixed_ndmp_marks(), 0);
    mark("/home");
    EXPECT_EQ(has_marked_non_ndmp(Root), 1);
    EXPECT_EQ(mixed_ndmp_marks(), 1);
}

// ---- configuration ----

struct NdmpConfig : ::testing::Test {
    kptest::tempdir dir;
    std::string dbg;
    void SetUp() override
    {
        // Set before the debug folder is asked for, so that a first look-up in this process lands
        // below the test's own folder.
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        const char *d = find_bxrdebugdir();
        ASSERT_NE(d, nullptr);
        dbg = d;
        // the debug folder is looked up once per process: write only where this test owns it
        if (dbg.rfind(dir.path(), 0) != 0) GTEST_SKIP() << "debug folder " << dbg << " is not this test's";
        ASSERT_EQ(system(("mkdir -p '" + dbg + "/ndmp_config'").c_str()), 0);
        unsetenv("BXR_NDMP_NDAR");
        unsetenv("BXR_NDMP_DDAR");
    }
    void TearDown() override { unsetenv("BXR_DIR_PATH"); }
};

// Leading blanks are skipped, a line starting with # is ignored, and lines without a name or
// without an equals sign set nothing and do not stop the reading.
TEST_F(NdmpConfig, ConfigurationLinesSetTheEnvironment)
{
    for (const char *v : {"NDMPT_A", "NDMPT_B", "NDMPT_C", "NDMPT_D", "NDMPT_E"})
        unsetenv(v);
    put(dbg + "/ndmp_config/filer1",
        "  NDMPT_A=1\n#NDMPT_B=2\n\tNDMPT_C=x=y\nNDMPT_D=crlf\r\nno equals here\n=novalue\nNDMPT_E=" +
            std::string(20000, 'v') + "\nNDMPT_F=after\n");
    load_ndmp_config("filer1");
    EXPECT_STREQ(getenv("NDMPT_A"), "1");
    EXPECT_EQ(getenv("NDMPT_B"), nullptr);
    // The value ends at a second equals sign, so x=y gives x.
    EXPECT_STREQ(getenv("NDMPT_C"), "x");
    EXPECT_STREQ(getenv("NDMPT_D"), "crlf");
    ASSERT_NE(getenv("NDMPT_E"), nullptr);
    // The 20000 characters are cut to fewer than 12288, and the rest of the line is passed over,
    // so NDMPT_F on the next line is still read.
    EXPECT_LT(strlen(getenv("NDMPT_E")), 12288u);
    EXPECT_STREQ(getenv("NDMPT_F"), "after");
}

TEST_F(NdmpConfig, ClientNameWithASeparatorNamesNoFile)
{
    unsetenv("NDMPT_ESCAPE");
    put(dir.file("escape"), "NDMPT_ESCAPE=1\n");
    // Read as a path below ndmp_config, this name would climb out of the debug folder, so it has
    // to set nothing.
    load_ndmp_config("../../escape");
    EXPECT_EQ(getenv("NDMPT_ESCAPE"), nullptr);
    put(dbg + "/ndmp_ndar_..", "");
    EXPECT_EQ(use_ndar("../ndmp_ndar_.."), 0);
}

// An empty marker file named after the client switches a style on for that client alone. The two
// variables are read differently: the value of BXR_NDMP_NDAR matters, while BXR_NDMP_DDAR only has
// to be set.
TEST_F(NdmpConfig, NdarAndDdarChoices)
{
    EXPECT_EQ(use_ndar("filer1"), 0);
    EXPECT_EQ(ndar_enabled("filer1"), 0);
    put(dbg + "/ndmp_ndar_filer1", "");
    EXPECT_EQ(use_ndar("filer1"), 1);
    EXPECT_EQ(ndar_enabled("filer1"), 1);
    struct {
        const char *value;
        int on;
    } cases[] = {{"y", 1}, {"yes", 1}, {"Yes", 0}, {"Y", 0}, {"n", 0}, {"", 0}};
    // Once the variable is set it outranks the marker file: filer1 has one and is still off for n
    // and for an empty value. Only y and yes in lower case switch it on.
    for (auto &c : cases) {
        setenv("BXR_NDMP_NDAR", c.value, 1);
        EXPECT_EQ(ndar_enabled("filer2"), c.on) << c.value;
        EXPECT_EQ(ndar_enabled("filer1"), c.on) << c.value;
    }
    unsetenv("BXR_NDMP_NDAR");
    EXPECT_EQ(use_ddar("filer1"), 0);
    put(dbg + "/ndmp_ddar_filer1", "");
    EXPECT_EQ(use_ddar("filer1"), 1);
    EXPECT_EQ(use_ddar("filer2"), 0);
    // An empty value is enough here, and it holds for filer2, which has no marker file.
    setenv("BXR_NDMP_DDAR", "", 1);
    EXPECT_EQ(use_ddar("filer2"), 1);
    unsetenv("BXR_NDMP_DDAR");
}

} // namespace
