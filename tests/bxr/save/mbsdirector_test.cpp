// The director of a save point against real emitter and scout children
// (the peer program, started by the director itself): every name reaches
// exactly one emitter, listings, mount points and the connecting
// directories go to the primary and both names of a hard-linked file to
// one emitter; the primary learns its siblings and the anchor time; a
// claimed free stream takes the next file; an emitter's failure shows in the
// status; Quit stops every child. Also the argument-vector routines.
#include "agentbase/agentbus/progress.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/mbsdirector.h"
#include "liblocal/kpinit.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

// A file that cannot be opened gives an empty vector, not an error, so an emitter that wrote no
// items file looks the same as one that got no items.
std::vector<std::string> lines(const std::string &file)
{
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

struct DoMbs : ::testing::Test {
    kptest::tempdir dir;
    // Six zeroed slots of which SetUp fills four, so the vector stays null-terminated.
    char *argv[6] = {};
    sd_param p;
    void SetUp() override
    {
        kptest::name_v6_loopback();                         // the cluster check names this host
        kp_putenv2(("MBS_PEER_DIR=" + dir.path()).c_str()); // the children get the library's environment
        argv[0] = (char *)KP_MBS_PEER;
        argv[1] = (char *)"-M";
        argv[2] = (char *)"3";
        argv[3] = (char *)"-A";
        save_t *s = get_save_t_varp();
        s->argv = argv;
        // The memset has to come before save_flags_init, which it would otherwise undo. It also
        // leaves the pointers null, so TearDown can free them even when no run has set them.
        memset(&p, 0, sizeof p);
        save_flags_init(&p.flags);
        p.flags.browse_time = 1800000000;
        p.flags.retention_time = 1900000000;
        p.client = strdup("mars");
        p.start_time = 1700000500;
        ASSERT_EQ(save_list_add(&p.savelist, "/data", 0, 1), nullptr);
        PSS_timeout = 1;
        // These globals outlive the fixture, so each test has to start from known values.
        Quit = 0;
        vrns_free_streams = 0;
    }
    void TearDown() override
    {
        // argv is a member of the fixture and dies with it; the global save_t must not keep
        // pointing at it.
        get_save_t_varp()->argv = nullptr;
        free(p.client);
        free(p.pids);
        free(p.primary_ssid);
        free(p.completed_times);
        free_save_list(p.savelist);
        Quit = 0;
    }
    // pids gets n + 1 slots because the scout is a child as well as the n emitters; -1 marks a
    // slot with no process yet. The old array is overwritten, not freed, so a test that calls this
    // twice frees p.pids in between.
    void streams(int n, int active)
    {
        p.max_streams = n;
        p.initially_active = p.active = active;
        p.pids = (int32_t *)malloc(sizeof(int32_t) * (size_t)(n + 1));
        for (int i = 0; i <= n; i++)
            p.pids[i] = -1;
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // do_mbs starts a child.
    void names(const std::string &text) { std::ofstream(dir.file("names")) << text; }
    // kind and name of every item each emitter got
    std::vector<std::vector<std::string>> items()
    {
        std::vector<std::vector<std::string>> out;
        for (int i = 0; i < p.max_streams; i++)
            out.push_back(lines(dir.file("emitter" + std::to_string(i) + ".items")));
        return out;
    }
};

// Each line is kind, value and name. For kind 3 the value ties hard links together: l1 and l2
// share 77 with four lines between them, while m1 has 78 to itself. The kind 5 line is a
// keep-alive and must not show up among the items.
const char *NAMES = "2 0 ./\n"
                    "2 0 /data/a\n"
                    "3 77 /data/l1\n"
                    "4 0 /data/mnt\n"
                    "5 0 -\n"
                    "2 0 /data/b\n"
                    "2 0 /data/sub/\n"
                    "3 77 /data/l2\n"
                    "2 0 /data/c\n"
                    "3 78 /data/m1\n"
                    "2 0 /data/d\n";

TEST_F(DoMbs, EveryNameReachesOneEmitterAndThePrimaryTakesListingsMountsAndConnectingDirectories)
{
    // The pass with one stream reuses the directory of the pass with three. Leftover files of
    // emitters 1 and 2 do no harm, as items() reads just the first max_streams files.
    for (int n : {3, 1}) {
        SCOPED_TRACE(n);
        streams(n, n);
        names(NAMES);
        ASSERT_EQ(do_mbs(&p), 0);
        EXPECT_EQ(p.status, 0);
        auto got = items();
        // A multiset, so that a name delivered twice fails the comparison; a set would hide it.
        std::multiset<std::string> all;
        // Looking up a missing name here yields 0, the primary's own index. The placement checks
        // below therefore count only together with the comparison of all against want.
        std::map<std::string, int> where;
        for (int i = 0; i < n; i++)
            for (auto &l : got[i]) {
                all.insert(l);
                where[l.substr(2)] = i;
            }
        std::multiset<std::string> want = {"2 ./",       "2 /data/a",    "3 /data/l1", "4 /data/mnt",
                                           "2 /data/b",  "2 /data/sub/", "3 /data/l2", "2 /data/c",
                                           "3 /data/m1", "2 /data/d",    "6 "};
        EXPECT_EQ(all, want);
        for (const char *primary : {"./", "/data/mnt", "/data/sub/", ""})
            EXPECT_EQ(where[primary], 0) << primary;
        // NAMES has no kind 6 line; the director adds it, and it must come after everything else
        // the primary gets.
        EXPECT_EQ(got[0].back(), "6 ");
        EXPECT_EQ(where["/data/l1"], where["/data/l2"]);
        EXPECT_EQ(p.total_files, 10u);
        EXPECT_EQ(p.total_bytes, 100u);
        EXPECT_EQ(p.grand_total, 4242u + 100u);
        EXPECT_EQ(p.emitter_count, n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(p.completed_times[i], 1700000000 + i);
        for (int i = 0; i <= n; i++)
            EXPECT_GT(p.pids[i], 0);
        kpui_t id;
        kpui_create(&id, KPUI_TYPE_SAVESET, 100);
        char text[KPUI_STRING_SIZE];
        ASSERT_NE(p.primary_ssid, nullptr);
        // the same creator fields but another time: compare the shape, not the value
        EXPECT_EQ(strlen(p.primary_ssid), strlen(kpui_to_long_string(&id, text, sizeof text)));
        // streams() overwrites pids in the next pass, and TearDown frees both pointers again, so
        // they are freed and cleared here.
        free(p.pids);
        p.pids = nullptr;
        free(p.primary_ssid);
        p.primary_ssid = nullptr;
    }
}

TEST_F(DoMbs, ThePrimaryLearnsItsSiblingsAndEveryChildItsOptions)
{
    streams(3, 3);
    names("2 0 /data/a\n");
    ASSERT_EQ(do_mbs(&p), 0);
    auto e0 = lines(dir.file("emitter0.args"));
    auto e2 = lines(dir.file("emitter2.args"));
    auto e1 = lines(dir.file("emitter1.args"));
    auto sc = lines(dir.file("scout.args"));
    // -Y, -X, -y, -w, -A &job, -N, -A @start, then the siblings or the path; the base without -A and -M
    ASSERT_GE(e2.size(), 16u);
    EXPECT_EQ(e2[0], "-Y");
    EXPECT_EQ(e2[2], "-X");
    // Ten entries, indexes 4 to 13. The values of -Y and -X at indexes 1 and 3 are left unchecked.
    std::vector<std::string> mid(e2.begin() + 4, e2.begin() + 14);
    EXPECT_EQ(mid, (std::vector<std::string>{"-y", "1900000000", "-w", "1800000000", "-A", "&0", "-N",
                                             "<2>/data", "-A", "@1700000500"}));
    EXPECT_EQ(e2[14], "-A");
    EXPECT_EQ(e2[15], "/data");
    EXPECT_EQ(std::vector<std::string>(e2.begin() + 16, e2.end()), std::vector<std::string>{"/data"});
    // A secondary's -N value carries its stream number in angle brackets; the primary's at e0[11]
    // is the bare path.
    EXPECT_EQ(e1[11], "<1>/data");
    // Guards the indexing up to e0[19]. After the 14 shared entries the primary has three -A
    // pairs: one for each of its two siblings, then the time.
    ASSERT_GE(e0.size(), 20u);
    EXPECT_EQ(e0[11], "/data");
    EXPECT_EQ(e0[14], "-A");
    EXPECT_EQ(e0[16], "-A");
    EXPECT_EQ(e0[18], "-A");
    EXPECT_EQ(e0[19], "#1700000001");
    EXPECT_EQ(e0[15].size(), (size_t)KPUI_LONG_LEN);
    // The ids are not predictable, so the test checks the length of one and that the two siblings'
    // ids differ.
    EXPECT_NE(e0[15], e0[17]);
    EXPECT_EQ(std::vector<std::string>(sc.begin(), sc.begin() + 1), std::vector<std::string>{"-Y"});
    EXPECT_EQ(sc[4], "-q");
    EXPECT_EQ(sc[5], "-C");
    EXPECT_EQ(sc.back(), "/data");
}

TEST_F(DoMbs, AClaimedFreeStreamTakesTheNextOrdinaryFile)
{
    // Four streams are allowed and two active. One claimed stream raises the count to 3, so
    // emitter 2 takes the first name and emitter 3 stays idle.
    streams(4, 2);
    vrns_free_streams = 1;
    names("2 0 /data/a\n2 0 /data/b\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(do_mbs(&p), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("122665:"), std::string::npos) << err;
    EXPECT_NE(err.find("Its current stream count is 3."), std::string::npos) << err;
    EXPECT_EQ(p.active, 3);
    EXPECT_EQ(vrns_free_streams, 0);
    auto got = items();
    EXPECT_EQ(got[2].front(), "2 /data/a");
    EXPECT_TRUE(got[3].empty());
    EXPECT_EQ(p.status, 0);
}

TEST_F(DoMbs, AFailedEmitterFailsTheSavePointAndQuitStopsEveryChild)
{
    streams(2, 2);
    names("2 0 /data/a\n2 0 /data/b\n");
    kp_putenv2("MBS_PEER_EXIT_1=1");
    // A failed emitter shows in p.status alone; the return value stays 0, unlike the Quit case
    // below, which returns -1.
    EXPECT_EQ(do_mbs(&p), 0);
    EXPECT_EQ(p.status, -1);
    kp_putenv2("MBS_PEER_EXIT_1=");

    // a SIGTERM while names flow sets Quit, as the save command's handler does
    struct sigaction quit = {}, was;
    // No SA_RESTART is set, so a blocking call can return early with EINTR when the signal
    // arrives.
    quit.sa_handler = [](int) { Quit = 1; };
    sigaction(SIGTERM, &quit, &was);
    // The first half left -1 here, which would satisfy the later check by itself.
    p.status = 0;
    free(p.pids);
    streams(2, 2);
    names("2 0 /data/a\n99 0 -\n2 0 /data/b\n2 0 /data/c\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(do_mbs(&p), -1);
    std::string err = testing::internal::GetCapturedStderr();
    sigaction(SIGTERM, &was, nullptr);
    EXPECT_NE(err.find("125798:"), std::string::npos) << err;
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.total_bytes, 0u);
    for (int i = 0; i <= 2; i++) {
        // waitpid treats 0 and negative ids as groups of children, so the id must be positive for
        // the next check to mean this child.
        ASSERT_GT(p.pids[i], 0);
        // A running child would give 0 and an unreaped one its pid; -1 means no such child is
        // left.
        EXPECT_EQ(waitpid(p.pids[i], nullptr, WNOHANG), -1) << i; // already reaped
    }
}

TEST_F(DoMbs, BrowseTimeLaterThanRetentionRaisesTheRetention)
{
    streams(1, 1);
    names("");
    // Later than the fixture's retention of 1900000000, so -y must carry 1950000000.
    p.flags.browse_time = 1950000000;
    testing::internal::CaptureStderr();
    ASSERT_EQ(do_mbs(&p), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("144660:"), std::string::npos) << err;
    auto e0 = lines(dir.file("emitter0.args"));
    EXPECT_EQ(e0[4], "-y");
    EXPECT_EQ(e0[5], "1950000000");
}

TEST(ArgVector, InsertRemoveFindAndHas)
{
    // insert_arg gets the array itself and cannot hand back a larger one, so the caller provides
    // the room: 5 entries grow to 8 of the 16 slots.
    char **v = (char **)calloc(16, sizeof *v);
    int n = 0;
    for (const char *a : {"kelsave", "-s", "srv", "-fdir.txt", "/data"})
        v[n++] = strdup(a);
    // Insertion goes right behind the program name, so the later -C ends up ahead of -N. A null
    // value adds one entry instead of two.
    n = insert_arg("-N", "/data", n, v);
    n = insert_arg("-C", nullptr, n, v);
    EXPECT_STREQ(v[1], "-C");
    EXPECT_STREQ(v[2], "-N");
    EXPECT_STREQ(v[3], "/data");
    EXPECT_TRUE(has_arg("-C", n, v));
    // The program name in v[0] does not count as an argument.
    EXPECT_FALSE(has_arg("kelsave", n, v));
    EXPECT_STREQ(find_arg_value("-s", n, v), "srv");
    EXPECT_EQ(find_arg_value("-x", n, v), nullptr);
    // The second parameter tells whether the option has a value. From 8 entries, the joined
    // -fdir.txt takes away one, -N and its value two, -C one and the absent -q none, which leaves
    // 4. The operand /data stays although it equals the value removed with -N.
    n = remove_arg("-f", 1, n, v); // the joined form
    n = remove_arg("-N", 1, n, v);
    n = remove_arg("-C", 0, n, v);
    n = remove_arg("-q", 1, n, v);
    std::vector<std::string> left(v, v + n);
    EXPECT_EQ(left, (std::vector<std::string>{"kelsave", "-s", "srv", "/data"}));
    EXPECT_EQ(v[n], nullptr);
    for (int i = 0; i < n; i++)
        free(v[i]);
    free(v);
}

} // namespace
