// The target's session over local VHDX chains, spoken to by libiscsi's
// tools and qemu's iSCSI driver on 127.0.0.1: discovery and login, the disk
// they see, the served disk read back whole and compared with the chain's
// merged disk, refusals with their sense data, and writes on a read-write
// and a read-only target.
#include "liblocal/kp_rapcrypt.h"
#include "tests/iscsi/targetfixture.h"
#include "tests/support/installroot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mount.h>

using namespace iscsitest;

namespace
{

struct TargetSession : ::testing::Test {
    kptest::installroot root;
    kptest::tempdir dir;
    std::string program, logs, unit, leaf, list;
    std::vector<uint8_t> disk; // what the chain serves

    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no install root: " << root.why();
        if (!have("iscsi-inq")) GTEST_SKIP() << "libiscsi-bin is not installed";
        std::string bin = root.folder("quenapps/fileward/bin");
        logs = root.folder("quenapps/fileward/logs");
        program = bin + "/bxriscsi";
        ASSERT_EQ(symlink(KP_BXRISCSI, program.c_str()), 0);
        unit = dir.path() + "/unit";
        leaf = unit + "/bbb/set1/leaf.vhdx";
        list = dir.path() + "/images.lst";
        write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx", &disk);
        std::ofstream(list) << leaf << "\n";
        std::ofstream(dir.path() + "/disk.raw", std::ios::binary)
            .write(reinterpret_cast<const char *>(disk.data()), std::streamsize(disk.size()));
    }

    // Starts the target as the recover program does, with -m mode.
    // With chap ("name\nsecret\n"), the CHAP name and secret come on an inherited pipe (-K).
    // With serveOn, a session's logout leaves the target listening (-R).
    started_target start(const std::string &mode = "1", const std::string &chap = "", bool serveOn = false)
    {
        std::vector<std::string> args = {"-h",   "127.0.0.1", "-u", "None", "-p",   "******", "-F",
                                         "-t",   "1",         "-m", mode,   "-P",   "@",      "-d",
                                         "cifs", "-L",        list, "-s",   "unit", "-A",     "trace-9"};
        if (serveOn) args.push_back("-R");
        started_target t = spawn_target(program, args, stored_password(), chap);
        if (!t.secret_sent) ADD_FAILURE() << "secret not written";
        return t;
    }

    // Waits for the target; one still serving after the tool ended is stopped.
    void finish(started_target &t, bool stop = false)
    {
        if (t.pid <= 0) return;
        if (stop) kill(t.pid, SIGTERM);
        int st = 0;
        waitpid(t.pid, &st, 0);
        t.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        t.pid = -1;
    }

    std::string url(const started_target &t)
    {
        return "iscsi://127.0.0.1:" + std::to_string(t.port) + "/iqn.2027-01.test:disk/0";
    }

    std::string log() { return slurp(logs + "/bxriscsi.log"); }
};

TEST_F(TargetSession, DiscoveryThenASessionListTheTargetAndItsLun)
{
    started_target t = start();
    ASSERT_GT(t.port, 0);
    run_output r = shell("iscsi-ls -s iscsi://127.0.0.1:" + std::to_string(t.port));
    // The listing's session is served while its discovery connection waits; the discovery's
    // logout then ends the target by itself.
    finish(t);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("Target:iqn."), std::string::npos) << r.text;
    EXPECT_NE(r.text.find(":BBB Portal:127.0.0.1:" + std::to_string(t.port) + ",1"), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("Lun:0    Type:DIRECT_ACCESS"), std::string::npos) << r.text;
    EXPECT_EQ(t.status, 0);
}

TEST_F(TargetSession, TheToolsSeeOneDiskWithItsInquiryAndCapacity)
{
    struct row {
        const char *tool;
        std::vector<std::string> shown;
    };
    const row rows[] = {
        {"iscsi-inq",
         {"Peripheral Device Type:DIRECT_ACCESS", "Vendor:OVQ_BBB", "Product:ZUR_Udar", "Revision:1.0",
          "CmdQue:1"}},
        {"iscsi-inq -e 1 -c 0", {"Page:0x00", "Page:0x80", "Page:0x83", "Page:0xb0", "Page:0xb1"}},
        {"iscsi-inq -e 1 -c 176",
         {"wsnz:1", "optimal transfer length granularity:1", "maximum transfer length:8388607",
          "maximum unmap lba count:0", "maximum write same length:8388607"}},
        {"iscsi-inq -e 1 -c 177", {"Medium Rotation Rate:0"}},
        {"iscsi-inq -e 1 -c 128", {"Unit Serial Number:"}},
        {"iscsi-inq -e 1 -c 131", {",t,0x1", "NAA"}},
        {"iscsi-readcapacity16",
         {"RETURNED LOGICAL BLOCK ADDRESS:16383", "LOGICAL BLOCK LENGTH IN BYTES:512", "Total size:8388608"}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.tool);
        started_target t = start();
        ASSERT_GT(t.port, 0);
        run_output r = shell(std::string(w.tool) + " " + url(t));
        // The tools log out, which ends the target.
        finish(t);
        EXPECT_EQ(r.status, 0) << r.text;
        for (const std::string &text : w.shown)
            EXPECT_NE(r.text.find(text), std::string::npos) << text << "\n" << r.text;
        EXPECT_EQ(t.status, 0);
    }
}

// With a secret handed over, a session logs in only with CHAP and that secret; a
// discovery session still lists the target.
TEST_F(TargetSession, WithASecretOnlyChapWithThatSecretLogsIn)
{
    struct row {
        const char *name, *credentials;
        bool admitted;
    };
    const row rows[] = {
        {"right secret", "user1%s3cr3t-Xy@", true},
        {"no credentials", "", false},
        {"wrong secret", "user1%s3cr3t-Xz@", false},
        {"wrong name", "user2%s3cr3t-Xy@", false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        started_target t = start("1", "user1\ns3cr3t-Xy\n");
        ASSERT_GT(t.port, 0);
        run_output r = shell("iscsi-inq iscsi://" + std::string(w.credentials) +
                             "127.0.0.1:" + std::to_string(t.port) + "/iqn.2027-01.test:disk/0");
        finish(t, true);
        if (w.admitted) {
            EXPECT_EQ(r.status, 0) << r.text;
            EXPECT_NE(r.text.find("Vendor:OVQ_BBB"), std::string::npos) << r.text;
        } else {
            EXPECT_NE(r.status, 0) << r.text;
            EXPECT_NE(r.text.find("Authentication failure"), std::string::npos) << r.text;
            EXPECT_EQ(r.text.find("Vendor:"), std::string::npos) << r.text;
        }
    }
    started_target t = start("1", "user1\ns3cr3t-Xy\n");
    ASSERT_GT(t.port, 0);
    run_output r = shell("iscsi-ls -s iscsi://user1%s3cr3t-Xy@127.0.0.1:" + std::to_string(t.port));
    finish(t, true);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("Lun:0"), std::string::npos) << r.text;
    // A descriptor that carries no secret is a failed start.
    started_target u = start("1", "user1\n");
    EXPECT_EQ(u.port, -1);
    finish(u, true);
}

TEST_F(TargetSession, QemuReadsTheServedDiskByteForByteAsTheChainsMergedDisk)
{
    if (!have("qemu-img")) GTEST_SKIP() << "qemu-utils is not installed";
    started_target t = start();
    ASSERT_GT(t.port, 0);
    const std::string served = dir.path() + "/served.raw";
    run_output r = shell("qemu-img convert -O raw " + url(t) + " " + served);
    finish(t, true);
    ASSERT_EQ(r.status, 0) << r.text << log();
    run_output c = shell("cmp " + served + " " + dir.path() + "/disk.raw");
    EXPECT_EQ(c.status, 0) << c.text;
}

// Every image file of the chain against the copy taken before the target ran.
void expect_images_unchanged(const std::string &unit, const std::string &copy)
{
    for (const char *image : {"/bbb/set1/leaf.vhdx", "/p/q/base.vhdx"}) {
        SCOPED_TRACE(image);
        run_output c = shell("cmp " + copy + image + " " + unit + image);
        EXPECT_EQ(c.status, 0) << c.text;
    }
}

// A read-write disk: qemu reads back what it wrote, within a block, across a block
// boundary and at the disk's end; a later connection reads the whole disk as the
// chain's merged disk with those writes; the backup's files stay as they were.
TEST_F(TargetSession, QemuReadsBackItsWritesToAReadWriteDiskAndTheBackupStaysAsItWas)
{
    if (!have("qemu-io") || !have("qemu-img")) GTEST_SKIP() << "qemu-utils is not installed";
    const std::string copy = dir.path() + "/copy";
    ASSERT_EQ(shell("cp -a " + unit + " " + copy).status, 0);
    struct write {
        uint64_t at, length;
        uint8_t fill;
    };
    const write writes[] = {
        {0, 1 * MiB, 0xab},
        {2 * MiB - 4096, 8192, 0xcd}, // across the first VHDX block boundary
        {DISK - 65536, 65536, 0xef},  // the disk's last 128 blocks
        {1 * MiB - 512, 1024, 0x5a},  // over the end of the first write
    };
    std::string commands;
    std::vector<uint8_t> expected = disk;
    for (const write &w : writes) {
        const std::string range = " " + std::to_string(w.at) + " " + std::to_string(w.length) + "'";
        commands += " -c 'write -P " + std::to_string(w.fill) + range;
        commands += " -c 'read -P " + std::to_string(w.fill) + range;
        memset(expected.data() + w.at, w.fill, w.length);
    }
    std::ofstream(dir.path() + "/expected.raw", std::ios::binary)
        .write(reinterpret_cast<const char *>(expected.data()), std::streamsize(expected.size()));
    started_target t = start("0", "", true);
    ASSERT_GT(t.port, 0);
    run_output w = shell("qemu-io -f raw" + commands + " " + url(t));
    EXPECT_EQ(w.status, 0) << w.text;
    EXPECT_EQ(w.text.find("failed"), std::string::npos) << w.text;
    EXPECT_NE(w.text.find("wrote 1048576/1048576"), std::string::npos) << w.text;
    EXPECT_NE(w.text.find("read 65536/65536"), std::string::npos) << w.text;
    // The next session sees the same writes.
    const std::string served = dir.path() + "/served.raw";
    run_output r = shell("qemu-img convert -O raw " + url(t) + " " + served);
    finish(t, true);
    ASSERT_EQ(r.status, 0) << r.text << log();
    EXPECT_EQ(shell("cmp " + served + " " + dir.path() + "/expected.raw").status, 0);
    EXPECT_EQ(t.status, 0);
    expect_images_unchanged(unit, copy);
    // A new target serves the backup as it was: the writes lived only as long as the target.
    started_target u = start("0");
    ASSERT_GT(u.port, 0);
    r = shell("qemu-img convert -O raw " + url(u) + " " + served);
    finish(u, true);
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(shell("cmp " + served + " " + dir.path() + "/disk.raw").status, 0);
}

// A read-only disk says so and refuses every write; the backup reads back unchanged.
TEST_F(TargetSession, AReadOnlyDiskRefusesWritesAndTheBackupStaysAsItWas)
{
    if (!have("qemu-io") || !have("qemu-img")) GTEST_SKIP() << "qemu-utils is not installed";
    const std::string copy = dir.path() + "/copy";
    ASSERT_EQ(shell("cp -a " + unit + " " + copy).status, 0);
    for (const char *mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        started_target t = start(mode, "", true);
        ASSERT_GT(t.port, 0);
        run_output w = shell("qemu-io -f raw -c 'write -P 0xab 0 1M' " + url(t));
        const std::string served = dir.path() + "/served" + mode + ".raw";
        run_output r = shell("qemu-img convert -O raw " + url(t) + " " + served);
        finish(t, true);
        EXPECT_TRUE(w.status != 0 || w.text.find("failed") != std::string::npos) << w.text;
        EXPECT_EQ(w.text.find("wrote 1048576"), std::string::npos) << w.text;
        ASSERT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(shell("cmp " + served + " " + dir.path() + "/disk.raw").status, 0);
        expect_images_unchanged(unit, copy);
    }
}

// Raw PDUs on a read-write disk: a write as immediate data, one over seven R2T rounds
// across a block boundary, one nested in an earlier one, one at the disk's end without
// immediate data; an address whose byte offset wraps and protection information are
// refused; VERIFY compares what it is sent with the disk as written; a length other
// than the CDB's moves only the CDB's blocks, with its residual; READs that mix
// written and unwritten blocks give the chain's disk patched with the writes taken, and
// the image files stay as they were.
TEST_F(TargetSession, RawWritesOverImmediateDataAndR2TRoundsReadBackOverTheBackup)
{
    const std::string copy = dir.path() + "/copy";
    ASSERT_EQ(shell("cp -a " + unit + " " + copy).status, 0);
    run_result r;
    run_target(r, program,
               {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   "1",  "-m",     "0",
                "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-9"},
               stored_password().c_str(), "rwrites:" + dir.path() + "/disk.raw");
    ASSERT_NE(r.out, nullptr);
    struct row {
        const char *name;
        size_t rounds;
        uint32_t first; // buffer offset of the first R2T
    };
    for (const row &w :
         {row{"immediate", 0, 0}, row{"rounds", 7, 8192}, row{"nested", 1, 512}, row{"last", 4, 0}}) {
        SCOPED_TRACE(w.name);
        json_t *x = json_object_get(r.out, w.name);
        json_t *r2ts = json_object_get(x, "r2ts");
        ASSERT_EQ(json_array_size(r2ts), w.rounds);
        for (size_t i = 0; i < w.rounds; i++) {
            json_t *t = json_array_get(r2ts, i);
            EXPECT_EQ(json_integer_value(json_object_get(t, "r2tsn")), long(i));
            EXPECT_EQ(json_integer_value(json_object_get(t, "bufoffset")), long(w.first + i * 8192));
        }
        json_t *end = json_object_get(x, "end");
        EXPECT_EQ(json_integer_value(json_object_get(end, "opcode")), 0x21);
        EXPECT_EQ(json_integer_value(json_object_get(end, "b3")), 0)
            << json_string_value(json_object_get(end, "data"));
    }
    const std::string sense = "0012f000%02x000000000a00000000%02x0000000000";
    auto text = [&](uint8_t key, uint8_t asc) {
        char h[80];
        snprintf(h, sizeof h, sense.c_str(), key, asc);
        return std::string(h);
    };
    struct refusal {
        const char *name;
        std::string data;
    };
    for (const refusal &w : {refusal{"wrapping", text(0x05, 0x21)}, refusal{"wrprotect", text(0x05, 0x24)},
                             refusal{"rdprotect", text(0x05, 0x24)}}) {
        SCOPED_TRACE(w.name);
        const std::string n = w.name;
        EXPECT_EQ(r.integer((n + ".opcode").c_str()), 0x21);
        EXPECT_EQ(r.integer((n + ".b3").c_str()), 2);
        EXPECT_EQ(r.text((n + ".data").c_str()), w.data);
    }
    // VERIFY with BYTCHK compares the data it is sent with the disk as written; without, it only
    // checks the range.
    struct verify {
        const char *name;
        size_t rounds;
        int status;
        std::string sense;
    };
    for (const verify &w :
         {verify{"verify_same", 0, 0, ""}, verify{"verify_rounds", 7, 0, ""},
          verify{"verify_differs", 1, 2, text(0x0e, 0x1d)}, verify{"verify_nocmp", 0, 0, ""},
          verify{"verify_past_end", 0, 2, text(0x05, 0x21)},
          verify{"verify_protect", 0, 2, text(0x05, 0x24)}}) {
        SCOPED_TRACE(w.name);
        json_t *x = json_object_get(r.out, w.name);
        EXPECT_EQ(json_array_size(json_object_get(x, "r2ts")), w.rounds);
        json_t *end = json_object_get(x, "end");
        EXPECT_EQ(json_integer_value(json_object_get(end, "opcode")), 0x21);
        EXPECT_EQ(json_integer_value(json_object_get(end, "b3")), w.status);
        const char *data = json_string_value(json_object_get(end, "data"));
        EXPECT_EQ(std::string(data != nullptr ? data : ""), w.sense);
    }
    // A length other than the CDB's: U or O with the difference; only the CDB's blocks move.
    struct residual {
        const char *name;
        int opcode, flags, dlen;
    };
    for (const residual &w :
         {residual{"write_under", 0x21, 0x82, 0}, residual{"write_over", 0x21, 0x84, 0},
          residual{"read_under", 0x25, 0x83, 512}, residual{"read_over", 0x25, 0x85, 512}}) {
        SCOPED_TRACE(w.name);
        const std::string n = w.name;
        EXPECT_EQ(r.integer((n + ".opcode").c_str()), w.opcode);
        EXPECT_EQ(r.integer((n + ".b3").c_str()), 0);
        EXPECT_EQ(r.integer((n + ".flags").c_str()), w.flags);
        EXPECT_EQ(r.integer((n + ".residual").c_str()), 512);
        EXPECT_EQ(r.integer((n + ".dlen").c_str()), w.dlen);
    }
    EXPECT_EQ(r.integer("read_under_same"), 1);
    EXPECT_EQ(r.integer("read_over_same"), 1);
    EXPECT_EQ(r.integer("sync.b3"), 0);
    json_t *same = json_object_get(r.out, "same");
    ASSERT_EQ(json_array_size(same), 6u);
    for (size_t i = 0; i < 6; i++)
        EXPECT_TRUE(json_is_true(json_array_get(same, i))) << i;
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
    expect_images_unchanged(unit, copy);
}

// libiscsi's conformance suites of the commands that move or compare data and of their
// residuals, and of the command window, each against its own read-write target (the tool
// logs in once per test): every test passes and the backup's files stay as they were.
TEST_F(TargetSession, TheConformanceSuitesOfReadWriteAndVerifyPassOnAReadWriteDisk)
{
    if (!have("iscsi-test-cu")) GTEST_SKIP() << "libiscsi-bin is not installed";
    const std::string copy = dir.path() + "/copy";
    ASSERT_EQ(shell("cp -a " + unit + " " + copy).status, 0);
    for (const char *suite :
         {"SCSI.Write10", "SCSI.Write16", "SCSI.Read10", "SCSI.Read16", "SCSI.Verify10", "SCSI.Verify16",
          "SCSI.ReadCapacity16", "iSCSI.iSCSIResiduals", "iSCSI.iSCSIcmdsn"}) {
        SCOPED_TRACE(suite);
        started_target t = start("0", "", true);
        ASSERT_GT(t.port, 0);
        run_output r = shell("iscsi-test-cu --dataloss --test=" + std::string(suite) + " " + url(t));
        finish(t, true);
        std::istringstream lines(r.text);
        std::string line;
        int total = -1, ran = -1, passed = -1, failed = -1;
        while (std::getline(lines, line))
            if (sscanf(line.c_str(), " tests %d %d %d %d", &total, &ran, &passed, &failed) == 4) break;
        EXPECT_GT(ran, 0) << r.text;
        EXPECT_EQ(passed, ran) << r.text;
        EXPECT_EQ(failed, 0) << r.text;
        expect_images_unchanged(unit, copy);
    }
}

// Raw PDUs: the negotiated keys, READ in segments of the declared size, and
// each refusal with the whole fixed-format sense data.
TEST_F(TargetSession, RawPdusSeeTheKeysTheSegmentsAndTheSenseOfEachRefusal)
{
    run_result r;
    run_target(r, program,
               {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   "1",  "-m",     "1",
                "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-9"},
               stored_password().c_str(), "scsi");
    ASSERT_NE(r.out, nullptr);
    // Stage 0: AuthMethod=None alone; stage 1: the 14 items, and the obsoleted IFMarker refused.
    EXPECT_EQ(r.text("login0.data"), "417574684d6574686f643d4e6f6e6500");
    EXPECT_EQ(r.integer("login0.b3"), 0);
    EXPECT_EQ(r.integer("login1.dlen"), 301);
    EXPECT_EQ(r.integer("login1.flags"), 0x87);
    const std::string keys = r.text("login1.data");
    EXPECT_NE(keys.find("4865616465724469676573743d4e6f6e6500"), std::string::npos); // HeaderDigest=None
    EXPECT_EQ(keys.find("496e69746961746f72416c696173"), std::string::npos);         // InitiatorAlias
    EXPECT_NE(keys.find("49464d61726b65723d52656a65637400"), std::string::npos);     // IFMarker=Reject
    // READ(10) of 128 blocks with 8192-byte segments: eight Data-In, only the last with F and S.
    json_t *read = json_object_get(r.out, "read");
    ASSERT_EQ(json_array_size(read), 8u);
    for (size_t i = 0; i < 8; i++) {
        json_t *p = json_array_get(read, i);
        EXPECT_EQ(json_integer_value(json_object_get(p, "opcode")), 0x25);
        EXPECT_EQ(json_integer_value(json_object_get(p, "dlen")), 8192);
        EXPECT_EQ(json_integer_value(json_object_get(p, "datasn")), long(i));
        EXPECT_EQ(json_integer_value(json_object_get(p, "bufoffset")), long(i * 8192));
        EXPECT_EQ(json_integer_value(json_object_get(p, "flags")), i == 7 ? 0x81 : 0x00);
    }
    std::string expected;
    for (size_t i = 0; i < 65536; i++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", disk[i]);
        expected += h;
    }
    EXPECT_TRUE(r.text("read_data") == expected);
    EXPECT_EQ(r.integer("read1.flags"), 0x81);
    EXPECT_EQ(r.integer("read1.dlen"), 4096);
    // Fixed-format sense: SenseLength 18, 70h with VALID, the key, additional length 10, ASC, ASCQ.
    auto sense = [](uint8_t key, uint8_t asc) {
        char h[80];
        snprintf(h, sizeof h, "0012f000%02x000000000a00000000%02x0000000000", key, asc);
        return std::string(h);
    };
    struct row {
        const char *name;
        int opcode, status;
        std::string data;
    };
    const row rows[] = {
        {"past_end", 0x21, 2, sense(0x05, 0x21)},
        // A READ of no blocks: a SCSI Response, as initiators drop a Data-In without data.
        {"read_zero", 0x21, 0, ""},
        // Parameter data an Expected Data Transfer Length of 0 leaves no room for.
        {"mode_sense10", 0x21, 0, ""},
        {"vpd_b0", 0x25, 0,
         "00b0003c01000001007fffff" + std::string(48, '0') + "00000000007fffff" + std::string(40, '0')},
        {"sai_11", 0x21, 2, sense(0x05, 0x24)},
        {"write_ro", 0x21, 2, sense(0x07, 0x27)},
        {"tur", 0x21, 0, ""},
        {"verify16", 0x21, 0, ""},
        {"sync", 0x21, 0, ""},
        {"request_sense", 0x21, 0, sense(0x00, 0x00)},
        {"vpd00", 0x25, 0, "00000005008083b0b1"},
        {"mode_sense_3f_4", 0x25, 0, "37009008"},
        {"readcap10", 0x25, 0, "00003fff00000200"},
        {"report_luns", 0x25, 0, "00000008000000000000000000000000"},
        // An allocation length of 0: a SCSI Response, as initiators drop a Data-In without data.
        {"readcap16_0", 0x21, 0, ""},
        {"inquiry0", 0x21, 0, ""},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        const std::string n = w.name;
        EXPECT_EQ(r.integer((n + ".opcode").c_str()), w.opcode);
        EXPECT_EQ(r.integer((n + ".b3").c_str()), w.status);
        EXPECT_EQ(r.text((n + ".data").c_str()), w.data);
    }
    // Parameter data cut to the allocation length, or short of it with U and the residual.
    EXPECT_EQ(r.integer("inquiry36.dlen"), 36);
    EXPECT_EQ(r.integer("inquiry36.flags"), 0x81);
    EXPECT_EQ(r.integer("inquiry255.dlen"), 96);
    EXPECT_EQ(r.integer("inquiry255.flags"), 0x83);
    EXPECT_EQ(r.integer("inquiry255.residual"), 159);
    EXPECT_EQ(r.integer("mode_sense_3f.dlen"), 56);
    EXPECT_EQ(r.integer("mode_sense10.flags"), 0x84);
    EXPECT_EQ(r.integer("mode_sense10.residual"), 60);
    // A Data-Out that names no transfer is dropped without an answer.
    EXPECT_EQ(r.integer("dataout_dropped"), 1);
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// R2T and Data-Out on a read-write target whose temporary folder is full: data the
// overlay cannot keep is a WRITE ERROR, never GOOD; data past the transfer or a transfer
// past the disk is refused, a finished tag is unknown.
TEST_F(TargetSession, WriteTransfersAskForTheirDataAndReportWhatTheDiskRefused)
{
    // A tmpfs of one page, filled: the overlay's file is made, none of its writes fit.
    const std::string full = dir.path() + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k,mode=0700"), 0) << strerror(errno);
    struct unmount {
        std::string path;
        ~unmount() { umount2(path.c_str(), MNT_DETACH); }
    } later{full};
    shell("cat /dev/zero > " + full + "/filler");
    run_result r;
    run_target(r, program,
               {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   "1",  "-m",     "0",
                "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-9"},
               stored_password().c_str(), "writes", false, "", {"TMPDIR=" + full});
    ASSERT_NE(r.out, nullptr);
    // The first R2T: tag 0, R2TSN 0, buffer offset 0, the segment size asked for.
    EXPECT_EQ(r.integer("r2t1.opcode"), 0x31);
    EXPECT_EQ(r.integer("r2t1.ttt"), 0);
    EXPECT_EQ(r.integer("r2t1.datasn"), 0);
    EXPECT_EQ(r.integer("r2t1.bufoffset"), 0);
    EXPECT_EQ(r.integer("r2t1.residual"), 8192);
    EXPECT_EQ(r.integer("r2t2.ttt"), 1);
    const std::string sense = "0012f000%02x000000000a00000000%02x0000000000";
    auto text = [&](uint8_t key, uint8_t asc) {
        char h[80];
        snprintf(h, sizeof h, sense.c_str(), key, asc);
        return std::string(h);
    };
    struct row {
        const char *name;
        std::string data;
    };
    const row rows[] = {
        {"beyond", text(0x05, 0x24)},
        {"dataout", text(0x03, 0x0c)},
        {"past_end", text(0x05, 0x21)},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        const std::string n = w.name;
        EXPECT_EQ(r.integer((n + ".opcode").c_str()), 0x21);
        EXPECT_EQ(r.integer((n + ".b3").c_str()), 2);
        EXPECT_EQ(r.text((n + ".data").c_str()), w.data);
    }
    // More data for the transfer that ended is dropped without an answer.
    EXPECT_EQ(r.integer("again_dropped"), 1);
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
}

TEST_F(TargetSession, DataInSegmentsStayWithinTheResponseBufferWhateverTheInitiatorAllows)
{
    run_result r;
    run_target(r, program,
               {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   "1",  "-m",     "1",
                "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-9"},
               stored_password().c_str(), "bigsegment");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("login1.b3"), 0);
    json_t *lengths = json_object_get(r.out, "lengths");
    ASSERT_EQ(json_array_size(lengths), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(json_integer_value(json_array_get(lengths, i)), 262144);
}

TEST_F(TargetSession, ALoginOutsideTheNegotiationIsRejected)
{
    // A segment length below 512 or not a number, a login that skips to full feature phase, a
    // key given twice and a key name past 63 bytes.
    for (const char *scenario : {"mrdsl-small", "mrdsl-text", "csg3", "repeated", "longkey"}) {
        SCOPED_TRACE(scenario);
        run_result r;
        run_target(r, program,
                   {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   "1",  "-m",     "1",
                    "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-9"},
                   stored_password().c_str(), scenario, true);
        ASSERT_NE(r.out, nullptr);
        EXPECT_EQ(r.integer("login1.opcode"), 0x23);
        // The refused login ended its connection.
        EXPECT_EQ(r.integer("closed"), 1);
        // Status class 2, the sense bytes with key 05h as the data segment.
        EXPECT_EQ(r.integer("login1.dlen"), 20);
        EXPECT_EQ(r.text("login1.data").substr(0, 12), "0012f0000500");
        EXPECT_EQ(r.status, 0);
    }
}

// A base file that loses its tail while it is served: the blocks it still holds read back
// as they were, the others end in MEDIUM ERROR, never in zeros with status GOOD.
TEST_F(TargetSession, ADamagedChainGivesMediumErrorsNotMadeUpData)
{
    const std::string base = unit + "/p/q/base.vhdx";
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    run_result r;
    run_target(
        r, program, {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   "1",  "-m",     "1",
                     "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-9"},
        stored_password().c_str(),
        "readall:" + dir.path() + "/disk.raw:" + base + ":" + std::to_string(st.st_size - 2 * 1024 * 1024));
    ASSERT_NE(r.out, nullptr);
    EXPECT_GT(r.integer("port"), 0);
    EXPECT_GT(r.integer("good"), 0);
    EXPECT_GT(r.integer("bad"), 0);
    EXPECT_EQ(r.integer("differ"), 0);
    EXPECT_EQ(r.text("sense").substr(0, 10), "0012f00003");
    EXPECT_EQ(r.text("sense").substr(28, 4), "1100");
}

TEST_F(TargetSession, AnUndamagedChainReadsWholeInSixtyFourKiBReads)
{
    run_result r;
    run_target(r, program,
               {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   "1",  "-m",     "1",
                "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-9"},
               stored_password().c_str(), "readall:" + dir.path() + "/disk.raw");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("good"), long(DISK / 65536));
    EXPECT_EQ(r.integer("bad"), 0);
    EXPECT_EQ(r.integer("differ"), 0);
}

// The parents' start of a read-only (mode 1) or read-write (mode 0) target.
std::vector<std::string> raw_args(const std::string &list, const std::string &mode = "1")
{
    return {"-h", "127.0.0.1", "-u", "None", "-p", "******", "-F", "-t",   "1",  "-m",     mode,
            "-P", "@",         "-d", "cifs", "-L", list,     "-s", "unit", "-A", "trace-9"};
}

// The PDUs a case saw, as (opcode, status or reason) pairs.
std::vector<std::pair<long, long>> seen(const run_result &r, const char *name)
{
    std::vector<std::pair<long, long>> out;
    json_t *list = json_object_get(r.out, name);
    for (size_t i = 0; i < json_array_size(list); i++) {
        json_t *p = json_array_get(list, i);
        const long opcode = json_integer_value(json_object_get(p, "opcode"));
        const long detail = opcode == 0x3f   ? json_integer_value(json_object_get(p, "b2"))
                            : opcode == 0x23 ? json_integer_value(json_object_get(p, "status"))
                                             : json_integer_value(json_object_get(p, "b3"));
        out.emplace_back(opcode, detail);
    }
    return out;
}

// A target with a CHAP secret: before a normal session's login has completed with the right
// CHAP answer, nothing but a login is served; a discovery session is served SendTargets and
// Logout alone; anything else ends the connection with a Reject (a Login Response "invalid
// during login" while a login runs), and the target serves on. Wrong answers are refused,
// counted and answered later each time; the right one reads the disk.
TEST_F(TargetSession, NothingButALoginIsServedBeforeTheLoginHasCompleted)
{
    int key[2];
    ASSERT_EQ(pipe(key), 0);
    const std::string chap = "user1\ns3cr3t-Xy\n";
    ASSERT_EQ(write(key[1], chap.data(), chap.size()), ssize_t(chap.size()));
    close(key[1]);
    std::vector<std::string> args = raw_args(list);
    args.push_back("-K");
    args.push_back(std::to_string(key[0]));
    run_result r;
    run_target(r, program, args, stored_password().c_str(), "phases:user1:s3cr3t-Xy");
    close(key[0]);
    ASSERT_NE(r.out, nullptr) << log();
    using seq = std::vector<std::pair<long, long>>;
    const seq reject = {{0x3f, 0x04}};
    struct row {
        const char *name;
        seq answers;
    };
    const row rows[] = {
        {"read_no_login", reject},
        {"logout_no_login", reject},
        {"read_mid_login", {{0x23, 0x020b}}},
        {"discovery_read", reject},
        {"discovery_nop", reject},
        {"discovery_text_other", reject},
        {"discovery_sendtargets", {{0x24, 0}, {0x26, 0}}},
        {"normal_without_chap", {{0x23, 0x0201}}},
        {"skip_security", {{0x23, 0x0201}}},
        {"discovery_turned_normal", {{0x23, 0x0200}}},
        {"wrong_chap0", {{0x23, 0x0201}}},
        {"wrong_chap1", {{0x23, 0x0201}}},
        {"wrong_chap2", {{0x23, 0x0201}}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(seen(r, w.name), w.answers);
    }
    // No byte of the disk went out before a login.
    EXPECT_EQ(r.integer("discovery_login.status"), 0);
    const std::string sector = [&] {
        std::string h;
        for (size_t i = 4096 * 512; i < 4097 * 512; i++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", disk[i]);
            h += b;
        }
        return h;
    }();
    EXPECT_EQ(r.integer("chap_login.status"), 0);
    EXPECT_EQ(r.text("chap_read_data"), sector);
    EXPECT_EQ(r.integer("chap_logout.opcode"), 0x26);
    // Only the normal session's logout ended the target.
    EXPECT_EQ(r.status, 0);
    const std::string text = log();
    for (const char *line : {"Wrong CHAP answers from 127.0.0.1: 1 (1 from every address); the refusal of "
                             "this one waits 100 ms.",
                             "Wrong CHAP answers from 127.0.0.1: 2 (2 from every address); the refusal of "
                             "this one waits 200 ms.",
                             "Wrong CHAP answers from 127.0.0.1: 3 (3 from every address); the refusal of "
                             "this one waits 300 ms."})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// Clients that reset their connection while a READ's Data-In goes out end only their
// connection: the next client is served.
TEST_F(TargetSession, AClientThatDropsItsConnectionMidReadEndsOnlyThatConnection)
{
    run_result r;
    run_target(r, program, raw_args(list), stored_password().c_str(), "drop");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.text("refused"), "");
    EXPECT_EQ(r.integer("read.opcode"), 0x25);
    EXPECT_EQ(r.integer("read.b3"), 0);
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// WRITEs left waiting for their Data-Out by a connection that ends: no more wait at once than
// the window of 64 (TASK SET FULL past it), their tags take no Data-Out of another task or of
// a later connection, and the disk reads back as it was.
TEST_F(TargetSession, AbandonedWritesEndWithTheirConnection)
{
    run_result r;
    run_target(r, program, raw_args(list, "0"), stored_password().c_str(),
               "abandon:" + dir.path() + "/disk.raw");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("r2t.opcode"), 0x31);
    json_t *statuses = json_object_get(r.out, "statuses");
    ASSERT_EQ(json_array_size(statuses), 70u);
    for (size_t i = 0; i < 70; i++)
        EXPECT_EQ(json_integer_value(json_array_get(statuses, i)), i < 63 ? 0x31 : 0x2821) << i;
    // Both Data-Outs are dropped without an answer: no task is there to answer them.
    EXPECT_EQ(r.integer("other_itt_dropped"), 1);
    EXPECT_EQ(r.integer("late_dataout_dropped"), 1);
    EXPECT_EQ(r.integer("unchanged"), 1);
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// A target that serves on (-R): after libiscsi's listing (a discovery, then a session while the
// discovery connection waits) a new session logs in.
TEST_F(TargetSession, ASessionLogsInAfterTheListing)
{
    started_target t = start("1", "", true);
    ASSERT_GT(t.port, 0);
    run_output ls = shell("iscsi-ls -s iscsi://127.0.0.1:" + std::to_string(t.port));
    run_output inq = shell("iscsi-inq " + url(t));
    run_output again = shell("iscsi-ls -s iscsi://127.0.0.1:" + std::to_string(t.port));
    finish(t, true);
    EXPECT_EQ(ls.status, 0) << ls.text;
    EXPECT_EQ(inq.status, 0) << inq.text;
    EXPECT_NE(inq.text.find("Vendor:OVQ_BBB"), std::string::npos) << inq.text;
    EXPECT_EQ(again.status, 0) << again.text;
    EXPECT_NE(again.text.find("Lun:0"), std::string::npos) << again.text;
    EXPECT_EQ(t.status, 0);
}

// A target with a login timeout and an idle time of one second (-T 1 -I 1): a login that does
// not complete is ended, a silent session is pinged with a NOP-In and ended when it does not
// answer, one that answers is served on, and one that stops reading its Data-In is ended so
// that the next connection is served.
TEST_F(TargetSession, LoginsAndSilentConnectionsTimeOut)
{
    std::vector<std::string> args = raw_args(list);
    for (const char *a : {"-T", "1", "-I", "1"})
        args.push_back(a);
    run_result r;
    run_target(r, program, args, stored_password().c_str(), "idle");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("login_closed"), 1);
    EXPECT_EQ(r.integer("partial_closed"), 1);
    EXPECT_EQ(r.integer("ping.opcode"), 0x20);
    EXPECT_EQ(r.integer("ping.itt"), 0xFFFFFFFFL);
    EXPECT_NE(r.integer("ping.ttt"), 0xFFFFFFFFL);
    EXPECT_EQ(r.integer("unanswered_closed"), 1);
    EXPECT_EQ(r.integer("answered_read.opcode"), 0x25);
    EXPECT_EQ(r.integer("answered_read.b3"), 0);
    EXPECT_EQ(r.integer("after_stall.status"), 0);
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
    const std::string text = log();
    EXPECT_NE(text.find("The iSCSI login did not complete within 1 seconds"), std::string::npos) << text;
    EXPECT_NE(text.find("The initiator answered no NOP-In within 1 seconds"), std::string::npos);
}

// Task management functions are answered with their response code, and the connection is
// served on: ABORT TASK drops a WRITE's transfer (its Data-Out is then refused), and answers
// "task does not exist" for a task that has ended and for one never seen; the task set and
// logical unit functions and TARGET WARM RESET complete, a LUN other than 0 does not exist, and
// the functions the target does not offer are "not supported".
TEST_F(TargetSession, TaskManagementFunctionsAreAnswered)
{
    run_result r;
    run_target(r, program, raw_args(list, "0"), stored_password().c_str(), "tmf");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("r2t.opcode"), 0x31);
    struct row {
        const char *name;
        int response;
    };
    for (const row &w :
         {row{"abort", 0}, row{"abort_done", 1}, row{"abort_unseen", 1}, row{"abort_set", 0},
          row{"clear_set", 0}, row{"lun_reset", 0}, row{"lun_reset_lun1", 2}, row{"warm_reset", 0},
          row{"clear_aca", 5}, row{"cold_reset", 5}, row{"reassign", 5}}) {
        SCOPED_TRACE(w.name);
        const std::string n = w.name;
        EXPECT_EQ(r.integer((n + ".opcode").c_str()), 0x22);
        EXPECT_EQ(r.integer((n + ".b2").c_str()), w.response);
    }
    EXPECT_EQ(r.integer("abort.itt"), 40);
    // The Data-Out of an aborted task, or of one CLEAR TASK SET ended, is dropped unanswered.
    EXPECT_EQ(r.integer("aborted_dataout_dropped"), 1);
    EXPECT_EQ(r.integer("r2t_clear.opcode"), 0x31);
    EXPECT_EQ(r.integer("cleared_dataout_dropped"), 1);
    EXPECT_EQ(r.integer("nop.opcode"), 0x20);
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// A command whose CmdSN lies outside [ExpCmdSN, MaxCmdSN] is dropped without an answer: a
// CmdSN used up, one below ExpCmdSN, one past MaxCmdSN; the window's last CmdSN is served.
TEST_F(TargetSession, CommandsOutsideTheWindowAreDropped)
{
    run_result r;
    run_target(r, program, raw_args(list), stored_password().c_str(), "window");
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.integer("first.itt"), 1);
    EXPECT_EQ(r.integer("first.expcmdsn"), 2);
    EXPECT_EQ(r.integer("first.maxcmdsn"), 66);
    EXPECT_EQ(r.integer("next.opcode"), 0x20);
    EXPECT_EQ(r.integer("next.itt"), 6);
    EXPECT_EQ(r.integer("last.itt"), 7);
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
}
} // namespace
