// The target serving several sessions and connections at once over one
// disk, spoken to by raw-PDU clients and libiscsi's tools on 127.0.0.1: a
// session served while another stays logged in, writes of one session read
// back by another, 200 connections at once, the bound of connections served
// together, memory after abandoned writes, a connection dropped mid-read,
// a stop while connections are open; and on CHAP with -R, as the agent
// starts it: wrong answers beside right ones, guessers that take a new
// initiator name for each guess, more guessers than the table beside right
// logins from another address, silent sockets reopened as closed beside
// slow logins and logins whose first PDU comes late, and task management
// across sessions.
#include "liblocal/kp_rapcrypt.h"
#include "tests/iscsi/targetfixture.h"
#include "tests/support/installroot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>

using namespace iscsitest;

namespace
{

// Whether something listens on port of 127.0.0.1.
bool listening(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

struct TargetConcurrency : ::testing::Test {
    kptest::installroot root;
    kptest::tempdir dir;
    std::string program, unit, base, leaf, list, raw;

    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no install root: " << root.why();
        program = root.folder("quenapps/fileward/bin") + "/bxriscsi";
        root.folder("quenapps/fileward/logs");
        ASSERT_EQ(symlink(KP_BXRISCSI, program.c_str()), 0);
        unit = dir.path() + "/unit";
        base = unit + "/p/q/base.vhdx";
        leaf = unit + "/bbb/set1/leaf.vhdx";
        list = dir.path() + "/images.lst";
        raw = dir.path() + "/disk.raw";
        std::vector<uint8_t> disk;
        write_chain(base, leaf, "..\\..\\p\\q\\base.vhdx", &disk);
        std::ofstream(list) << leaf << "\n";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char *>(disk.data()), std::streamsize(disk.size()));
    }

    // The parents' start of a read-only (mode 1) or read-write (mode 0) target, and more options.
    std::vector<std::string> args(const std::string &mode, const std::vector<std::string> &more = {})
    {
        std::vector<std::string> a = {"-h",   "127.0.0.1", "-u", "None", "-p",   "******", "-F",
                                      "-t",   "1",         "-m", mode,   "-P",   "@",      "-d",
                                      "cifs", "-L",        list, "-s",   "unit", "-A",     "trace-9"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    void run(run_result &r, const std::vector<std::string> &a, const std::string &scenario,
             bool terminate = false, const std::vector<std::string> &env = {})
    {
        run_target(r, program, a, stored_password().c_str(), scenario, terminate, raw, env,
                   "concurrentclient.py");
    }

    // As the agent starts the target: with a CHAP name and secret on an inherited pipe (-K), and
    // serving on after a logout (-R); the target is stopped once the client's line came.
    void run_chap(run_result &r, const std::string &mode, const std::string &scenario,
                  const std::vector<std::string> &env = {}, const std::vector<std::string> &more = {})
    {
        int key[2];
        ASSERT_EQ(pipe(key), 0);
        const std::string chap = "user1\ns3cr3t-Xy\n";
        ASSERT_EQ(write(key[1], chap.data(), chap.size()), ssize_t(chap.size()));
        close(key[1]);
        std::vector<std::string> options = {"-R", "-K", std::to_string(key[0])};
        options.insert(options.end(), more.begin(), more.end());
        run(r, args(mode, options), scenario + ":user1:s3cr3t-Xy", true, env);
        close(key[0]);
    }

    std::string log() { return slurp(root.folder("quenapps/fileward/logs") + "/bxriscsi.log"); }
};

// While a raw session stays logged in, iscsi-inq's session, a discovery session and
// iscsi-ls's listing are served; two sessions of a read-write target read back each
// other's writes; each connection numbers its own statuses; the logout of the last
// session ends the run.
TEST_F(TargetConcurrency, OtherSessionsAreServedWhileASessionStaysLoggedIn)
{
    if (!have("iscsi-inq") || !have("iscsi-ls")) GTEST_SKIP() << "libiscsi-bin is not installed";
    run_result r;
    run(r, args("0"), "sessions");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("a_login"), 0);
    EXPECT_EQ(r.integer("a_read"), 1);
    EXPECT_EQ(r.integer("inq"), 0);
    EXPECT_EQ(r.integer("inq_vendor"), 1);
    EXPECT_EQ(r.integer("discovery_login"), 0);
    EXPECT_EQ(r.integer("send_targets"), 1);
    EXPECT_EQ(r.integer("discovery_logout"), 0x26);
    EXPECT_EQ(r.integer("ls"), 0);
    EXPECT_EQ(r.integer("ls_lun"), 1);
    EXPECT_EQ(r.integer("b_login"), 0);
    json_t *writes = json_object_get(r.out, "writes");
    ASSERT_EQ(json_array_size(writes), 4u);
    EXPECT_EQ(json_integer_value(json_array_get(writes, 0)), 0x21);
    EXPECT_EQ(json_integer_value(json_array_get(writes, 1)), 0); // GOOD
    EXPECT_EQ(json_integer_value(json_array_get(writes, 2)), 0x21);
    EXPECT_EQ(json_integer_value(json_array_get(writes, 3)), 0);
    EXPECT_EQ(r.integer("a_sees_b"), 1);
    EXPECT_EQ(r.integer("b_sees_a"), 1);
    EXPECT_EQ(r.integer("untouched"), 1);
    EXPECT_EQ(r.integer("a_statsn_step"), 1);
    EXPECT_EQ(r.integer("b_logout"), 0x26);
    EXPECT_EQ(r.integer("a_after"), 1);
    EXPECT_EQ(r.integer("a_logout"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// 200 connections open at once, each then a login, an INQUIRY, a READ of its own blocks and a
// close: every one is answered, and the served images are byte for byte as they were.
TEST_F(TargetConcurrency, TwoHundredConnectionsAtOnceAreEachAnsweredAndTheImagesStayAsTheyWere)
{
    const std::string baseBefore = slurp(base), leafBefore = slurp(leaf);
    run_result r;
    run(r, args("1", {"-C", "200"}), "many:200");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("answered"), 200) << json_dumps(json_object_get(r.out, "failures"), 0);
    EXPECT_EQ(r.integer("logout"), 0x26);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(slurp(base) == baseBefore);
    EXPECT_TRUE(slurp(leaf) == leafBefore);
}

// Descriptors run out (a limit of 32 open files) while 60 connections come at once: the accepts
// that fail wait, the target serves on, and every connection is answered once others have ended.
TEST_F(TargetConcurrency, AcceptsFailingForWantOfDescriptorsEndNoRun)
{
    if (!have("prlimit")) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own (its memory checks take a pipe):
    // out of them, it reports faults that are not there.
    GTEST_SKIP() << "a sanitized target cannot run out of descriptors";
#endif
    std::vector<std::string> a = args("1");
    a.insert(a.begin(), {"--nofile=32:32", program});
    run_result r;
    run_target(r, "/usr/bin/prlimit", a, stored_password().c_str(), "many:60", false, raw, {},
               "concurrentclient.py");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("answered"), 60) << json_dumps(json_object_get(r.out, "failures"), 0);
    EXPECT_EQ(r.integer("logout"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// With -C 2, a third connection's login is answered "out of resources" (status class 3, 0302h)
// and closed while two are served; once one of them has ended, a new connection is served.
TEST_F(TargetConcurrency, AConnectionOverTheBoundIsClosedAndOneIsServedOnceASlotIsFree)
{
    run_result r;
    run(r, args("1", {"-C", "2"}), "limit");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("a_login"), 0);
    EXPECT_EQ(r.integer("b_login"), 0);
    EXPECT_EQ(r.integer("third.opcode"), 0x23);
    EXPECT_EQ(r.integer("third.status"), 0x0302);
    EXPECT_EQ(r.integer("third.itt"), 1);
    EXPECT_EQ(r.integer("third_closed"), 1);
    EXPECT_EQ(r.integer("a_logout"), 0x26);
    EXPECT_EQ(r.integer("a_closed"), 1);
    EXPECT_EQ(r.integer("d_login"), 0);
    EXPECT_EQ(r.integer("d_inquiry"), 0x25);
    EXPECT_EQ(r.status, 0);
}

// As many connections as the default table holds (-C 64) send nothing: iscsi-inq still logs in
// and reads the INQUIRY data, in the place of the oldest of them. The target's resident memory
// with them open goes to the test's report.
TEST_F(TargetConcurrency, SilentConnectionsFillingTheTableKeepNoInitiatorOut)
{
    if (!have("iscsi-inq")) GTEST_SKIP() << "libiscsi-bin is not installed";
    run_result r;
    run(r, args("1"), "silent:64");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("pid"), 1);
    EXPECT_EQ(r.integer("settled"), 1);
    EXPECT_EQ(r.integer("inq"), 0);
    EXPECT_EQ(r.integer("inq_vendor"), 1);
    EXPECT_EQ(r.integer("oldest_closed"), 1);
    EXPECT_EQ(r.status, 0);
    RecordProperty("rss_kb_started", std::to_string(r.integer("base_kb")));
    RecordProperty("rss_kb_with_64_silent_connections", std::to_string(r.integer("silent_kb")));
    std::cout << "resident memory: " << r.integer("base_kb") << " KiB started, " << r.integer("silent_kb")
              << " KiB with 64 silent connections\n";
}

// With the table full of a logged-in session and a connection that has not logged in (-C 2, and
// a login time long enough that none ends by itself), a new connection takes the place of the one
// not logged in: iscsi-inq is served, the silent connection is closed, the session reads on.
TEST_F(TargetConcurrency, AFullTableMakesRoomByClosingTheOldestConnectionNotLoggedIn)
{
    if (!have("iscsi-inq")) GTEST_SKIP() << "libiscsi-bin is not installed";
    run_result r;
    run(r, args("1", {"-C", "2", "-T", "3600"}), "room");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("a_login"), 0);
    EXPECT_EQ(r.integer("inq"), 0);
    EXPECT_EQ(r.integer("inq_vendor"), 1);
    EXPECT_EQ(r.integer("silent_closed"), 1);
    EXPECT_EQ(r.integer("a_read"), 1);
    EXPECT_EQ(r.integer("a_logout"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// Sessions and their TSIH: each new session has one of its own, non-zero, shown in its final
// Login Response alone; a login naming a TSIH no session has is refused "session does not exist"
// (0x020a), one adding a connection to a session "too many connections" (0x0206); a new login of
// the same initiator name and ISID ends the old session, its waiting WRITE with it, and the
// other session is served on.
TEST_F(TargetConcurrency, EachSessionHasItsOwnTsihAndANewLoginOfItsIsidEndsIt)
{
    run_result r;
    run(r, args("0"), "tsih");
    ASSERT_NE(r.out, nullptr);
    const long a = r.integer("a_tsih"), b = r.integer("b_tsih"), again = r.integer("again_tsih");
    EXPECT_EQ(r.integer("a_first_tsih"), 0);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(r.integer("unknown"), 0x020a);
    EXPECT_EQ(r.integer("unknown_closed"), 1);
    EXPECT_EQ(r.integer("second_connection"), 0x0206);
    EXPECT_EQ(r.integer("a_read"), 1);
    EXPECT_EQ(r.integer("a_r2t"), 0x31);
    EXPECT_EQ(r.integer("again_status"), 0);
    EXPECT_GT(again, 0);
    EXPECT_NE(again, a);
    EXPECT_NE(again, b);
    EXPECT_EQ(r.integer("a_closed"), 1);
    EXPECT_EQ(r.integer("again_read"), 1);
    EXPECT_EQ(r.integer("b_read"), 1);
    json_t *logouts = json_object_get(r.out, "logouts");
    ASSERT_EQ(json_array_size(logouts), 2u);
    EXPECT_EQ(json_integer_value(json_array_get(logouts, 0)), 0x26);
    EXPECT_EQ(json_integer_value(json_array_get(logouts, 1)), 0x26);
    EXPECT_EQ(r.status, 0);
}

// Rounds of four connections at once, each leaving 64 WRITEs and a half-sent one waiting for
// their data: once they have ended the target's resident memory is back near its level after the
// first round (a wide bound: the buffers of four connections are about 4 MiB), the disk reads as
// it was, and the peak stays far below what the rounds would keep if nothing were freed.
TEST_F(TargetConcurrency, MemoryComesBackAfterAbandonedWritesOnSeveralConnections)
{
    run_result r;
    // A small quarantine, where the sanitizers are built in, so that freed buffers are given back.
    run(r, args("0"), "abandon:10", false, {"ASAN_OPTIONS=quarantine_size_mb=1"});
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("pid"), 1);
    EXPECT_EQ(r.integer("warm"), 1);
    EXPECT_EQ(r.integer("settled"), 1);
    const long base = r.integer("base_kb"), after = r.integer("after_kb"), hwm = r.integer("hwm_kb");
    EXPECT_GT(base, 0);
    EXPECT_LT(after, base + 16 * 1024) << base << " " << after;
    EXPECT_LT(hwm, base + 32 * 1024) << base << " " << hwm;
    EXPECT_EQ(r.integer("unchanged"), 1);
    EXPECT_EQ(r.integer("logout"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// A connection reset in the middle of a READ's Data-In ends alone: the session logged in beside
// it reads on, and a new connection is served.
TEST_F(TargetConcurrency, AConnectionDroppedMidDataInLeavesTheOthersServed)
{
    run_result r;
    run(r, args("1"), "drop");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("b_first"), 0x25);
    EXPECT_EQ(r.integer("a_read"), 1);
    EXPECT_EQ(r.integer("c_read"), 1);
    json_t *logouts = json_object_get(r.out, "logouts");
    ASSERT_EQ(json_array_size(logouts), 2u);
    EXPECT_EQ(json_integer_value(json_array_get(logouts, 0)), 0x26);
    EXPECT_EQ(json_integer_value(json_array_get(logouts, 1)), 0x26);
    EXPECT_EQ(r.status, 0);
}

// An initiator that takes 256 KiB segments is asked by one R2T for the whole rest of a WRITE; its
// data comes in two Data-Out PDUs of 64 KiB, and the WRITE is answered once, after the last,
// with the data on the disk.
TEST_F(TargetConcurrency, AnR2TWhoseDataComesInTwoDataOutsIsAnsweredOnceAtItsEnd)
{
    run_result r;
    run(r, args("0"), "burst");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("r2t"), 0x31);
    json_t *answer = json_object_get(r.out, "answer");
    ASSERT_EQ(json_array_size(answer), 2u);
    EXPECT_EQ(json_integer_value(json_array_get(answer, 0)), 0x21);
    EXPECT_EQ(json_integer_value(json_array_get(answer, 1)), 0); // GOOD
    EXPECT_EQ(r.integer("back"), 1);
    EXPECT_EQ(r.integer("logout"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// SIGTERM while three sessions are open, one of them in the middle of a READ its client does
// not take: every connection is closed, the listener is gone, and the run exits 0.
TEST_F(TargetConcurrency, AStopWhileConnectionsAreOpenClosesThemAllAndExitsZero)
{
    run_result r;
    // Long time-outs: no connection ends by itself before the stop.
    run(r, args("1", {"-R", "-T", "3600", "-I", "3600"}), "stop", true);
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("logins"), 3);
    EXPECT_EQ(r.integer("closed"), 3);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(listening(int(r.integer("port"))));
}

// Eight clients loop wrong CHAP answers of one initiator name, each refused after its delay,
// while ten logins with the right secret come one after another: every right login completes
// while each guesser still waits for the refusal of an answer it sent before they began. The
// wait holds the guesser's connection alone.
TEST_F(TargetConcurrency, WrongChapAnswersDelayOnlyTheirOwnLogins)
{
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run_chap(r, "1", "guessers"));
    ASSERT_NE(r.out, nullptr);
    json_t *logins = json_object_get(r.out, "right_logins");
    ASSERT_EQ(json_array_size(logins), 10u);
    for (size_t i = 0; i < 10; i++)
        EXPECT_TRUE(json_is_true(json_array_get(logins, i))) << "right login " << i;
    json_t *waiting = json_object_get(r.out, "still_waiting");
    ASSERT_EQ(json_array_size(waiting), 8u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_TRUE(json_is_true(json_array_get(waiting, i))) << "guesser " << i;
    // Every guess was refused as an authentication failure, none left unanswered.
    json_t *refusals = json_object_get(r.out, "refusals");
    ASSERT_EQ(json_array_size(refusals), 1u) << json_dumps(refusals, 0);
    EXPECT_EQ(json_integer_value(json_array_get(refusals, 0)), 0x0201);
    EXPECT_EQ(r.integer("each_refused"), 1);
    EXPECT_EQ(r.status, 0);
}

// 65 sockets that never send, each opened again as soon as the target closes it, keep the
// default table (64) full: five logins with CHAP whose initiator waits 20 ms before each PDU
// each complete and read the INQUIRY data, as only the silent sockets make room. Thousands of
// connections closed to make room add a few lines to the log, and the target's resident memory
// stays bounded (what it was goes to the test's report).
TEST_F(TargetConcurrency, SilentSocketsReopenedAsClosedCloseNoLoginInProgressAndFloodNoLog)
{
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run_chap(r, "1", "churn:5000", {"ASAN_OPTIONS=quarantine_size_mb=1"}));
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("pid"), 1);
    json_t *logins = json_object_get(r.out, "slow_logins");
    ASSERT_EQ(json_array_size(logins), 5u);
    for (size_t i = 0; i < 5; i++)
        EXPECT_TRUE(json_is_true(json_array_get(logins, i))) << "slow login " << i;
    const long closed = r.integer("closed");
    EXPECT_GE(closed, 3000);
    EXPECT_EQ(r.status, 0);
    const std::string text = log();
    const long lines = long(std::count(text.begin(), text.end(), '\n'));
    // The log takes at most 60 lines of single connections and one summary a period of 10
    // seconds, beside the start's lines: far fewer than one a connection.
    const long periods = r.integer("seconds") / 10 + 2;
    EXPECT_LT(lines, 20 + periods * 61) << closed << " connections closed";
    EXPECT_LT(lines * 20, closed) << lines << " lines";
    EXPECT_NE(text.find("closed before their login to make room"), std::string::npos);
    const long warm = r.integer("warm_kb"), end = r.integer("end_kb");
    EXPECT_GT(warm, 0);
    EXPECT_LT(end, warm + 16 * 1024) << warm << " " << end;
    RecordProperty("rss_kb_started", std::to_string(r.integer("base_kb")));
    RecordProperty("rss_kb_after_a_tenth", std::to_string(warm));
    RecordProperty("rss_kb_at_the_end", std::to_string(end));
    std::cout << "resident memory: " << r.integer("base_kb") << " KiB started, " << warm << " KiB after "
              << closed / 10 << " connections closed, " << end << " KiB after " << closed << "; log lines "
              << lines << "\n";
}

// The same churn of 65 silent sockets, beside twelve logins with CHAP one after another: the six
// whose initiator waits 20 ms after connecting before its first PDU, and the six that send at
// once, each complete and read the INQUIRY data; the silent sockets are what is closed.
TEST_F(TargetConcurrency, UnderAChurnOfSilentSocketsALoginWhoseFirstPduComesLateLogsIn)
{
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run_chap(r, "1", "latechurn:12"));
    ASSERT_NE(r.out, nullptr);
    EXPECT_GE(r.integer("closed_before"), 65);
    json_t *logins = json_object_get(r.out, "logins");
    ASSERT_EQ(json_array_size(logins), 12u);
    for (size_t i = 0; i < 12; i++)
        EXPECT_TRUE(json_is_true(json_array_get(logins, i)))
            << (i % 2 == 0 ? "late" : "prompt") << " login " << i;
    // Whether the churn had filled the table again when a login connected is the scheduler's
    // to say: that the silent sockets were being closed before the logins is checked above.
    EXPECT_GE(r.integer("closed"), r.integer("closed_before"));
    EXPECT_EQ(r.status, 0);
}

// Eight guessers from one address, each wrong answer under an initiator name of its own, are
// slowed as one name is: the refusal of an answer sent after n refusals were told waits at least
// the delay of the (n + 1)th wrong answer (0.1 s each). One more wrong answer waits while a login
// with the right secret completes.
TEST_F(TargetConcurrency, GuessersThatTakeANewInitiatorNameForEachGuessAreSlowedByTheirAddress)
{
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run_chap(r, "1", "namers"));
    ASSERT_NE(r.out, nullptr);
    json_t *answers = json_object_get(r.out, "answers");
    ASSERT_EQ(json_array_size(answers), 16u);
    long slowed = 0;
    for (size_t i = 0; i < 16; i++) {
        json_t *a = json_array_get(answers, i);
        ASSERT_EQ(json_array_size(a), 3u) << "answer " << i;
        const long before = long(json_integer_value(json_array_get(a, 0)));
        const double took = json_number_value(json_array_get(a, 1));
        EXPECT_EQ(json_integer_value(json_array_get(a, 2)), 0x0201) << "answer " << i;
        EXPECT_GE(took, 0.1 * double(before + 1)) << "answer " << i << " after " << before << " refusals";
        if (before > 0) slowed++;
    }
    // The eight ran together: the later answers came after refusals were told.
    EXPECT_GE(slowed, 8);
    json_t *last = json_object_get(r.out, "last");
    ASSERT_EQ(json_array_size(last), 3u);
    EXPECT_EQ(json_integer_value(json_array_get(last, 0)), 16);
    EXPECT_GE(json_number_value(json_array_get(last, 1)), 1.7);
    EXPECT_EQ(json_integer_value(json_array_get(last, 2)), 0x0201);
    EXPECT_EQ(r.integer("right_login"), 1);
    EXPECT_EQ(r.integer("right_before_refusal"), 1);
    EXPECT_EQ(r.status, 0);
}

// Sixteen guessers on 127.0.0.1 against a table of four (-C 4), each wrong answer on a new
// connection under a new initiator name, for six seconds, while logins with the right secret come
// from 127.0.0.2. No guess is told wrong by a close after its answer, and none is refused before
// the delay of its address's count allows (0.1 s for each wrong answer counted, at most 5 s; a
// long -T keeps the login's time out of it), though the table was full enough to turn
// connections away before their answers; every right login completes.
TEST_F(TargetConcurrency, MoreGuessersThanTheTableLearnNothingBeforeTheirDelayAndKeepNoLoginOut)
{
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run_chap(r, "1", "flood:16:6", {}, {"-C", "4", "-T", "60"}));
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("closes_after_answer"), 0);
    EXPECT_EQ(json_array_size(json_object_get(r.out, "other_endings")), 0u)
        << json_dumps(json_object_get(r.out, "other_endings"), 0);
    EXPECT_GT(r.integer("before_answer"), 0);
    json_t *refusals = json_object_get(r.out, "refusals");
    ASSERT_GT(json_array_size(refusals), 0u);
    for (size_t i = 0; i < json_array_size(refusals); i++) {
        json_t *a = json_array_get(refusals, i);
        const long before = long(json_integer_value(json_array_get(a, 0)));
        const double took = json_number_value(json_array_get(a, 1));
        EXPECT_GE(took, std::min(0.1 * double(before + 1), 5.0)) << "answer " << i << " after " << before;
    }
    json_t *right = json_object_get(r.out, "right");
    ASSERT_GE(json_array_size(right), 3u);
    double slowest = 0;
    for (size_t i = 0; i < json_array_size(right); i++) {
        json_t *a = json_array_get(right, i);
        EXPECT_TRUE(json_is_true(json_array_get(a, 0)))
            << "right login " << i << ": " << json_dumps(a, JSON_ENCODE_ANY);
        slowest = std::max(slowest, json_number_value(json_array_get(a, 1)));
    }
    RecordProperty("guesses_refused", std::to_string(json_array_size(refusals)));
    RecordProperty("slowest_right_login_ms", std::to_string(long(slowest * 1000)));
    std::cout << json_array_size(refusals) << " guesses refused, " << r.integer("before_answer")
              << " turned away before their answer; slowest of " << json_array_size(right)
              << " right logins: " << long(slowest * 1000) << " ms\n";
    EXPECT_EQ(r.status, 0);
}

// Task management of one session while a WRITE of another session and one of its own wait for
// their data. CLEAR TASK SET (4) ends both: neither lands, the other session is told "commands
// cleared by another initiator" and the asking one nothing. CLEAR ACA (3), with no ACA ever
// established, is not supported and ends nothing: both land. LOGICAL UNIT RESET and TARGET WARM
// RESET end both, and every session is told of the reset.
TEST_F(TargetConcurrency, TaskSetFunctionsAndResetsEndTheTasksOfEverySession)
{
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run_chap(r, "0", "tmf-sessions"));
    ASSERT_NE(r.out, nullptr);
    json_t *cases = json_object_get(r.out, "cases");
    auto sense = [&](const char *c, const char *key) {
        json_t *v = json_object_get(json_object_get(cases, c), key);
        std::vector<long> out;
        for (size_t i = 0; i < json_array_size(v); i++)
            out.push_back(long(json_integer_value(json_array_get(v, i))));
        return out;
    };
    auto text = [&](const char *c, const char *key) {
        json_t *v = json_object_get(json_object_get(cases, c), key);
        return json_is_string(v) ? std::string(json_string_value(v))
                                 : std::string(json_dumps(v, JSON_ENCODE_ANY));
    };
    auto number = [&](const char *c, const char *key) {
        json_t *v = json_object_get(json_object_get(cases, c), key);
        return json_is_true(v)      ? 1L
               : json_is_false(v)   ? 0L
               : json_is_integer(v) ? long(json_integer_value(v))
                                    : -999L;
    };
    using v = std::vector<long>;
    struct row {
        const char *function;
        long response;
        bool lands;
        v b_tur, a_tur;
    };
    const row rows[] = {
        {"4", 0, false, {2, 6, 0x2f00}, {0}},
        {"3", 5, true, {0}, {0}},
        {"5", 0, false, {2, 6, 0x2903}, {2, 6, 0x2903}},
        {"6", 0, false, {2, 6, 0x2900}, {2, 6, 0x2900}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(std::string("function ") + w.function);
        EXPECT_EQ(number(w.function, "a_login"), 0);
        EXPECT_EQ(number(w.function, "b_login"), 0);
        EXPECT_EQ(sense(w.function, "r2t"), (v{0x31, 0x31}));
        EXPECT_EQ(number(w.function, "response"), w.response);
        if (w.lands) {
            EXPECT_EQ(sense(w.function, "b_write"), v{0});
            EXPECT_EQ(sense(w.function, "a_write"), v{0});
        } else {
            EXPECT_EQ(text(w.function, "b_write"), "dropped");
            EXPECT_EQ(text(w.function, "a_write"), "dropped");
        }
        EXPECT_EQ(sense(w.function, "b_tur"), w.b_tur);
        EXPECT_EQ(sense(w.function, "a_tur"), w.a_tur);
        EXPECT_EQ(number(w.function, "landed"), w.lands ? 1 : 0);
        EXPECT_EQ(number(w.function, "untouched"), w.lands ? 0 : 1);
    }
    EXPECT_EQ(r.status, 0);
}

} // namespace
