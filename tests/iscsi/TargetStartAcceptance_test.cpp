// The target program as its parents start it, over local VHDX chains the
// image builders wrote: the port read from the pipe, NOP-Out and Logout
// answered with their sequence numbers, receive errors that end only their
// connection, SIGTERM, and every refused start reporting -1.
#include "liblocal/kp_rapcrypt.h"
#include "tests/iscsi/targetfixture.h"
#include "tests/support/installroot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace iscsitest;

namespace
{

// An installation with the target as bin/bxriscsi, a storage-unit tree
// with a leaf over a base, and the parents' argument vector for it.
struct TargetStartAcceptance : ::testing::Test {
    kptest::installroot root;
    kptest::tempdir dir;
    std::string program, logs, unit, leaf, list;

    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no install root: " << root.why();
        std::string bin = root.folder("quenapps/fileward/bin");
        logs = root.folder("quenapps/fileward/logs");
        program = bin + "/bxriscsi";
        ASSERT_EQ(symlink(KP_BXRISCSI, program.c_str()), 0);
        unit = dir.path() + "/unit";
        leaf = unit + "/bbb/set1/leaf.vhdx";
        list = dir.path() + "/images.lst";
    }

    void listing(const std::string &text) { std::ofstream(list) << text; }

    // The vector of the recover program's start of the target (-P replaced by the pipe).
    std::vector<std::string> parents(const std::string &type = "1")
    {
        return {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   type, "-m",      "1",
                "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-77"};
    }

    const char *password()
    {
        static std::string scrambled;
        scrambled = stored_password();
        return scrambled.c_str();
    }
};

TEST_F(TargetStartAcceptance, NopOutAndLogoutAreAnsweredAndTheLogoutEndsTheTarget)
{
    write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx");
    listing(leaf + "\n");
    run_result r;
    run_target(r, program, parents(), password(), "nop-logout");
    ASSERT_NE(r.out, nullptr);
    EXPECT_GT(r.integer("port"), 0);
    EXPECT_LE(r.integer("port"), 65535);

    // NOP-In: the ping data echoed, StatSN counted, ExpCmdSN CmdSN + 1, MaxCmdSN CmdSN + 65.
    EXPECT_EQ(r.integer("nop1.opcode"), 0x20);
    EXPECT_EQ(r.integer("nop1.flags"), 0x80);
    EXPECT_EQ(r.integer("nop1.itt"), 1);
    EXPECT_EQ(r.integer("nop1.ttt"), 0xFFFFFFFFL);
    EXPECT_EQ(r.integer("nop1.dlen"), 100);
    EXPECT_EQ(r.integer("nop1.wire"), 148);
    std::string ping;
    for (int i = 0; i < 100; i++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", i);
        ping += h;
    }
    EXPECT_EQ(r.text("nop1.data"), ping);
    const long stat = r.integer("nop1.statsn");
    EXPECT_EQ(r.integer("nop1.expcmdsn"), 6);
    EXPECT_EQ(r.integer("nop1.maxcmdsn"), 70);
    EXPECT_EQ(r.integer("nop1.zero_tail"), 1);
    // The immediate bit is not part of the opcode.
    EXPECT_EQ(r.integer("nop2.opcode"), 0x20);
    EXPECT_EQ(r.integer("nop2.statsn"), stat + 1);
    EXPECT_EQ(r.integer("nop2.expcmdsn"), 7);
    EXPECT_EQ(r.integer("nop2.maxcmdsn"), 71);
    EXPECT_EQ(r.integer("nop2.wire"), 48);
    // Logout Response: ExpCmdSN CmdSN itself, MaxCmdSN CmdSN + 64.
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.integer("logout.flags"), 0x80);
    EXPECT_EQ(r.integer("logout.b2"), 0);
    EXPECT_EQ(r.integer("logout.itt"), 3);
    EXPECT_EQ(r.integer("logout.statsn"), stat + 2);
    EXPECT_EQ(r.integer("logout.expcmdsn"), 7);
    EXPECT_EQ(r.integer("logout.maxcmdsn"), 71);
    EXPECT_EQ(r.integer("logout.dlen"), 0);
    // No text request came: the logout ends the target, which exits with 0.
    EXPECT_EQ(r.integer("closed"), 1);
    EXPECT_EQ(r.status, 0);
    const std::string log = slurp(logs + "/bxriscsi.log");
    EXPECT_NE(log.find("Session logged out."), std::string::npos) << log;
}

TEST_F(TargetStartAcceptance, ReceiveErrorsEndOnlyTheirConnection)
{
    write_chain(leaf, "", "");
    listing(leaf + "\n");
    // Each bad PDU ends its own connection, with a Reject where the PDU could be read
    // (reason 04h protocol error, as for a task management request before a login; 05h
    // command not supported), and the log says why it ended; the next connection is served.
    struct bad {
        const char *scenario;
        int answer; // opcode of the answer, 0 for none
        int reason;
        const char *logged; // the start of the line that ended the connection
    };
    for (const bad &b : {bad{"oversize", 0x3f, 0x04, "The data segment of 263169 bytes exceeds the "},
                         bad{"overdeclared", 0x3f, 0x04,
                             "The data segment of 65540 bytes exceeds the 65536 bytes the target takes."},
                         bad{"ahs", 0, 0, "Additional header segments of 1 words are not supported."},
                         bad{"opcode2", 0x3f, 0x04,
                             "An iSCSI PDU with opcode 2 came before any login; the connection ends."},
                         bad{"snack", 0x3f, 0x05, "Unknown iscsi request obtained"},
                         bad{"shortdata", 0, 0, "Error in reading message payload: "},
                         bad{"shorthdr", 0, 0, "Finished receiving iSCSI header."}}) {
        SCOPED_TRACE(b.scenario);
        const size_t logged = slurp(logs + "/bxriscsi.log").size();
        run_result r;
        run_target(r, program, parents(), password(), b.scenario);
        const std::string log = slurp(logs + "/bxriscsi.log").substr(logged);
        EXPECT_NE(log.find(b.logged), std::string::npos) << log;
        ASSERT_NE(r.out, nullptr);
        EXPECT_GT(r.integer("port"), 0);
        if (b.answer == 0) {
            EXPECT_EQ(json_is_null(json_object_get(r.out, "first")), true);
        } else {
            EXPECT_EQ(r.integer("first.opcode"), b.answer);
            EXPECT_EQ(r.integer("first.b2"), b.reason);
            EXPECT_EQ(r.integer("first.dlen"), 48);
        }
        EXPECT_EQ(r.integer("closed"), 1);
        // The next connection is served as before.
        EXPECT_EQ(r.integer("nop.opcode"), 0x20);
        EXPECT_EQ(r.integer("nop.expcmdsn"), 21);
        EXPECT_EQ(r.integer("logout.opcode"), 0x26);
        EXPECT_EQ(r.integer("closed2"), 1);
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(TargetStartAcceptance, SigtermEndsTheTargetWithStatusZero)
{
    write_chain(leaf, "", "");
    listing(leaf + "\n");
    run_result r;
    run_target(r, program, parents(), password(), "wait", true);
    ASSERT_NE(r.out, nullptr);
    EXPECT_GT(r.integer("port"), 0);
    EXPECT_EQ(r.integer("closed"), 1);
    EXPECT_EQ(r.status, 0);
    // The stop writes nothing on the standard output it was given.
    EXPECT_EQ(r.stdoutText.find("In signal handler"), std::string::npos) << r.stdoutText;
}

TEST_F(TargetStartAcceptance, EveryRefusedStartReportsMinusOne)
{
    write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx");
    // A valid base outside the storage unit, for locators that try to reach it.
    const std::string outside = dir.path() + "/outside/base.vhdx";
    write_chain(outside, "", "");
    const std::string climbing = unit + "/bbb/set2/leaf.vhdx";
    write_chain(dir.path() + "/scratch/base.vhdx", climbing, "..\\..\\..\\outside\\base.vhdx");
    const std::string linked = unit + "/bbb/set3/leaf.vhdx";
    ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), (unit + "/out").c_str()), 0);
    write_chain(dir.path() + "/scratch2/base.vhdx", linked, "..\\..\\out\\base.vhdx");
    const std::string text = dir.path() + "/notvhdx.vhdx";
    std::ofstream(text) << "not an image\n";

    struct refused {
        const char *name;
        std::vector<std::string> args;
        std::string listText;
        bool password;
        int status;              // 1, 2: the command line; 4: a start that failed after the command line
        const char *says;        // in the target's standard output, or null
        std::string logged = ""; // in its log (and on standard error), or empty
    };
    std::vector<std::string> few = parents();
    few.resize(11);
    std::vector<std::string> unknown = parents();
    unknown.push_back("-Z");
    std::vector<std::string> noType = parents();
    noType.erase(noType.begin() + 7, noType.begin() + 9);
    std::vector<std::string> nfsMalformedUser = parents("2");
    nfsMalformedUser[3] = "backup:5x";
    std::vector<std::string> both = parents();
    both.push_back("-f");
    both.push_back(leaf);
    std::vector<std::string> request = parents("7");
    request.push_back("-f");
    request.push_back(dir.path() + "/no-request.json");
    std::vector<std::string> noList = parents();
    noList[16] = dir.path() + "/no-list";
    // The refusals of an image list name what it held and what it must hold.
    const std::string must =
        ": the file -L names must hold on its first line the backup's image file, by its path "
        "from the storage unit on";
    const std::vector<refused> cases = {
        {"too few arguments", few, leaf + "\n", true, 1, "Provide mandatory options for bxriscsi."},
        {"unknown option", unknown, leaf + "\n", true, 2, "bxriscsi -h <iscsihost>"},
        {"type outside 0 to 7", parents("9"), leaf + "\n", true, 4, nullptr},
        {"type not a number", parents("x"), leaf + "\n", true, 4, nullptr},
        {"no type", noType, leaf + "\n", true, 4, nullptr},
        {"-f and -L together", both, leaf + "\n", true, 4, nullptr},
        {"no password", parents(), leaf + "\n", false, 4, "ZQ / NFS password not available"},
        {"missing image", parents(), unit + "/bbb/none.vhdx\n", true, 4, nullptr,
         "The image list '" + list + "' names '" + unit + "/bbb/none.vhdx', which cannot be opened" + must},
        {"empty list", parents(), "", true, 4, nullptr,
         "The image list '" + list + "' names no image (it is empty)" + must},
        {"first line of the list empty", parents(), "\n" + leaf + "\n", true, 4, nullptr,
         "The image list '" + list + "' names no image (its first line is empty)" + must},
        {"no list file", noList, "", true, 4, nullptr,
         "The image list '" + dir.path() + "/no-list' cannot be read (No such file or directory)" + must},
        {"not a VHDX image", parents(), text + "\n", true, 4, nullptr,
         "The image list '" + list + "' names '" + text + "', which is no VHDX image file" + must},
        {"parent locator climbs out of the tree", parents(), climbing + "\n", true, 4, nullptr},
        {"parent locator through a link out of the tree", parents(), linked + "\n", true, 4, nullptr},
        // A user name the NFS road cannot take fails before any network contact, whatever the
        // host's names (an unknown name is no longer refused: it connects as the default user).
        {"NFS image source with a malformed user", nfsMalformedUser, leaf + "\n", true, 4, nullptr},
        {"unreadable recovery request", request, leaf + "\n", true, 4, nullptr},
    };
    for (const refused &c : cases) {
        SCOPED_TRACE(c.name);
        listing(c.listText);
        run_result r;
        run_target(r, program, c.args, c.password ? password() : nullptr, "port");
        ASSERT_NE(r.out, nullptr);
        EXPECT_EQ(r.integer("port"), -1);
        EXPECT_EQ(r.status, c.status);
        if (c.says != nullptr) {
            EXPECT_NE(r.stdoutText.find(c.says), std::string::npos) << r.stdoutText;
        }
        if (!c.logged.empty()) {
            EXPECT_NE(slurp(logs + "/bxriscsi.log").find(c.logged), std::string::npos) << c.logged;
        }
    }
    // The log names why the climbing locators were refused.
    const std::string log = slurp(logs + "/bxriscsi.log");
    EXPECT_NE(log.find("Unable to get the parent file path."), std::string::npos) << log;
    EXPECT_NE(log.find("bxriscsi server failed due to an exception - "), std::string::npos) << log;
}

TEST_F(TargetStartAcceptance, APortIsReportedOnceForAChainThatStaysInsideTheTree)
{
    write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx");
    listing(leaf + "\n");
    run_result r;
    run_target(r, program, parents(), password(), "wait", true);
    ASSERT_NE(r.out, nullptr);
    EXPECT_GT(r.integer("port"), 0);
    EXPECT_EQ(r.status, 0);
}

// A read-write disk whose writes have nowhere to go is not served; a read-only one
// keeps no writes and starts wherever the temporary folder points.
TEST_F(TargetStartAcceptance, AReadWriteDiskWithoutAFolderForItsWritesIsNotServed)
{
    write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx");
    listing(leaf + "\n");
    const std::string missing = "TMPDIR=" + dir.path() + "/no-such-folder";
    std::vector<std::string> readWrite = parents();
    readWrite[10] = "0";
    run_result r;
    run_target(r, program, readWrite, password(), "port", false, "", {missing});
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("port"), -1);
    EXPECT_EQ(r.status, 4);
    const std::string log = slurp(logs + "/bxriscsi.log");
    EXPECT_NE(
        log.find(
            "Unable to keep the writes of the served disk: no file for the disk's writes can be made in " +
            dir.path() + "/no-such-folder"),
        std::string::npos)
        << log;
    run_result s;
    run_target(s, program, parents(), password(), "wait", true, "", {missing});
    ASSERT_NE(s.out, nullptr);
    EXPECT_GT(s.integer("port"), 0);
    EXPECT_EQ(s.status, 0);
}

} // namespace

namespace
{

TEST_F(TargetStartAcceptance, TheListingToolSeesTheTargetAndItsLunAndEndsTheRun)
{
    if (system("command -v iscsi-ls >/dev/null && command -v iscsi-inq >/dev/null") != 0)
        GTEST_SKIP() << "libiscsi-bin is not installed";
    write_chain(leaf, "", "");
    listing(leaf + "\n");
    run_result r;
    run_target(r, program, parents(), password(), "peers");
    ASSERT_NE(r.out, nullptr);
    EXPECT_GT(r.integer("port"), 0);
    // The listing's session is served while its discovery connection waits; the
    // discovery's logout then ends the target.
    EXPECT_EQ(r.integer("ls"), 0) << r.text("ls_out");
    EXPECT_NE(r.text("ls_out").find("Lun:0"), std::string::npos) << r.text("ls_out");
    EXPECT_EQ(r.status, 0);
}

} // namespace
