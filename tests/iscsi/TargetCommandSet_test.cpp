// The target's SCSI command set as initiators ask for it: the VPD and mode
// pages, REPORT SUPPORTED OPERATION CODES, READ(12), WRITE(12), WRITE AND
// VERIFY, WRITE SAME and PRE-FETCH, the order of the refusals of a write to a
// write-protected disk, and the commands not served; spoken to in raw PDUs
// and by libiscsi's conformance suites, on a read-write and a read-only disk.
#include "liblocal/kp_rapcrypt.h"
#include "tests/iscsi/targetfixture.h"
#include "tests/support/installroot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace iscsitest;

namespace
{

// Fixed-format sense as the target sends it: SenseLength 18, 70h with VALID, the key,
// additional length 10, ASC and ASCQ 0.
std::string sense(uint8_t key, uint8_t asc)
{
    char h[80];
    snprintf(h, sizeof h, "0012f000%02x000000000a00000000%02x0000000000", key, asc);
    return h;
}

struct TargetCommandSet : ::testing::Test {
    kptest::installroot root;
    kptest::tempdir dir;
    std::string program, unit, list, raw, copy;

    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no install root: " << root.why();
        program = root.folder("quenapps/fileward/bin") + "/bxriscsi";
        root.folder("quenapps/fileward/logs");
        ASSERT_EQ(symlink(KP_BXRISCSI, program.c_str()), 0);
        unit = dir.path() + "/unit";
        list = dir.path() + "/images.lst";
        raw = dir.path() + "/disk.raw";
        copy = dir.path() + "/copy";
        std::vector<uint8_t> disk;
        const std::string leaf = unit + "/bbb/set1/leaf.vhdx";
        write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx", &disk);
        std::ofstream(list) << leaf << "\n";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char *>(disk.data()), std::streamsize(disk.size()));
        ASSERT_EQ(shell("cp -a " + unit + " " + copy).status, 0);
    }

    std::vector<std::string> args(const std::string &mode, bool serveOn = false)
    {
        std::vector<std::string> a = {"-h",   "127.0.0.1", "-u", "None", "-p",   "******", "-F",
                                      "-t",   "1",         "-m", mode,   "-P",   "@",      "-d",
                                      "cifs", "-L",        list, "-s",   "unit", "-A",     "trace-9"};
        if (serveOn) a.push_back("-R");
        return a;
    }

    // The backup's image files are byte for byte as before.
    void expect_images_unchanged()
    {
        run_output r = shell("diff -r " + copy + " " + unit);
        EXPECT_EQ(r.status, 0) << r.text;
    }
};

// One answer: its opcode (21h SCSI Response, 25h Data-In), status, and data (sense data or
// parameter data; a prefix when prefix is set).
struct answer {
    const char *name;
    int opcode, status;
    std::string data;
    bool prefix = false;
};

void expect_answers(const run_result &r, const std::vector<answer> &rows)
{
    for (const answer &w : rows) {
        SCOPED_TRACE(w.name);
        const std::string n = w.name;
        EXPECT_EQ(r.integer((n + ".opcode").c_str()), w.opcode);
        EXPECT_EQ(r.integer((n + ".b3").c_str()), w.status);
        const std::string data = r.text((n + ".data").c_str());
        if (w.prefix)
            EXPECT_EQ(data.substr(0, w.data.size()), w.data);
        else
            EXPECT_EQ(data, w.data);
    }
}

// What both disks answer alike: the pages, the codes and the refusals of fields and ranges.
std::vector<answer> common_answers(bool readOnly)
{
    const std::string wp = readOnly ? "90" : "10";  // device-specific parameter: WP, DPOFUA
    const std::string swp = readOnly ? "08" : "00"; // Control page byte 4: SWP
    const std::string control = "0a0a0000" + swp + "00000000000000";
    const std::string zeroControl = "0a0a" + std::string(20, '0');
    // 16384 blocks of 512 bytes in the block descriptor.
    const std::string descriptor = "0000400000000200";
    return {
        // Without EVPD only page 0 exists.
        {"inquiry_page1", 0x21, 2, sense(0x05, 0x24)},
        // Version descriptors iSCSI, SPC-3 and SBC-3.
        {"inquiry_std", 0x25, 0, "000005025b000002", true},
        {"vpd00", 0x25, 0, "00000005008083b0b1"},
        // WSNZ, granularity 1, at most 8388607 blocks a command and a WRITE SAME, no UNMAP.
        {"vpd_b0", 0x25, 0,
         "00b0003c01000001007fffff" + std::string(48, '0') + "00000000007fffff" + std::string(40, '0')},
        {"vpd_b1", 0x25, 0, "00b1003c" + std::string(120, '0')},
        {"vpd_b2", 0x21, 2, sense(0x05, 0x24)},
        {"ms6_control", 0x25, 0, "1700" + wp + "08" + descriptor + control},
        {"ms6_control_dbd", 0x25, 0, "0f00" + wp + "00" + control},
        // Nothing can be changed; defaults are the current values; nothing is saved.
        {"ms6_control_changeable", 0x25, 0, "0f00" + wp + "00" + zeroControl},
        {"ms6_control_default", 0x25, 0, "0f00" + wp + "00" + control},
        {"ms6_control_saved", 0x21, 2, sense(0x05, 0x39)},
        // Caching (RCD), control and informational exceptions, in that order.
        {"ms6_all", 0x25, 0,
         "2f00" + wp + "00" + "08120100000000000000000000000000000000" + "00" + control +
             "1c0a00000000000000000000"},
        {"ms6_all_changeable", 0x25, 0,
         "2f00" + wp + "00" + "0812" + std::string(36, '0') + zeroControl + "1c0a00000000000000000000"},
        {"ms6_subpage", 0x21, 2, sense(0x05, 0x24)},
        {"ms6_page_02", 0x21, 2, sense(0x05, 0x24)},
        {"ms10_all", 0x25, 0, "003a00" + wp + "00000008" + descriptor + "0812", true},
        // Cut to the allocation length of bytes 7-8.
        {"ms10_caching_4", 0x25, 0, "0022" + std::string("00") + wp},
        // 24 commands of 8 bytes; with RCTD each carries a timeouts descriptor.
        {"rsoc_all", 0x25, 0,
         "000000c0"
         "0000000000000006"
         "0300000000000006",
         true},
        {"rsoc_all_rctd", 0x25, 0,
         "000001e0"
         "0000000000020006"
         "000a000000000000"
         "00000000",
         true},
        // WRITE(12): supported, 12 bytes of CDB usage data.
        {"rsoc_write12", 0x25, 0, "0003000caaf8ffffffffffffffff0000"},
        {"rsoc_readcap16", 0x25, 0, "000300109e10" + std::string(28, '0')},
        // A command with service actions asked for without one: the reporting options are
        // the field in error (sense-key specific, CDB byte 2).
        {"rsoc_readcap16_opt1", 0x21, 2, "0012f00005000000000a00000000240000ca0002"},
        {"rsoc_read6", 0x25, 0, "00010000"},
        {"maint_in_0a", 0x21, 2, sense(0x05, 0x24)},
        // Commands not built.
        {"read6", 0x21, 2, sense(0x05, 0x20)},
        {"start_stop", 0x21, 2, sense(0x05, 0x20)},
        {"mode_select6", 0x21, 2, sense(0x05, 0x20)},
        {"unmap", 0x21, 2, sense(0x05, 0x20)},
        {"verify12", 0x21, 2, sense(0x05, 0x20)},
        {"prefetch10", 0x21, 0, ""},
        {"prefetch16_end", 0x21, 2, sense(0x05, 0x21)},
        {"read12_end", 0x21, 2, sense(0x05, 0x21)},
        {"read12_protect", 0x21, 2, sense(0x05, 0x24)},
        // A field the disk does not support or a range off the disk comes before the
        // write protection.
        {"write10_wrprotect", 0x21, 2, sense(0x05, 0x24)},
        {"write10_end", 0x21, 2, sense(0x05, 0x21)},
        {"write12_end", 0x21, 2, sense(0x05, 0x21)},
        {"wv10_wrprotect", 0x21, 2, sense(0x05, 0x24)},
        {"wv16_bytchk2", 0x21, 2, sense(0x05, 0x24)},
        {"ws10_zero", 0x21, 2, sense(0x05, 0x24)},
        {"ws10_wrprotect", 0x21, 2, sense(0x05, 0x24)},
        {"ws16_end", 0x21, 2, sense(0x05, 0x21)},
        // No blocks: nothing written, which even a protected disk allows.
        {"write10_zero", 0x21, 0, ""},
    };
}

} // namespace

TEST_F(TargetCommandSet, AReadOnlyDiskAnswersThePagesAndRefusesWritesForTheirFieldsThenRangeThenProtection)
{
    run_result r;
    run_target(r, program, args("1"), stored_password().c_str(), "commands:1:" + raw);
    ASSERT_NE(r.out, nullptr);
    std::vector<answer> rows = common_answers(true);
    // The write protection, once the CDB is valid; UNMAP and NDOB, which no disk here
    // serves, come after it.
    rows.push_back({"wv16_lba10", 0x21, 2, sense(0x07, 0x27)});
    rows.push_back({"ws10_unmap", 0x21, 2, sense(0x07, 0x27)});
    rows.push_back({"ws16_ndob", 0x21, 2, sense(0x07, 0x27)});
    expect_answers(r, rows);
    // READ(12) gives the chain's merged disk.
    EXPECT_EQ(r.integer("read12.dlen"), 4096);
    std::ifstream f(raw, std::ios::binary);
    std::vector<char> bytes(4096);
    f.seekg(2 * 512);
    f.read(bytes.data(), 4096);
    std::string expected;
    for (char b : bytes) {
        char h[3];
        snprintf(h, sizeof h, "%02x", uint8_t(b));
        expected += h;
    }
    EXPECT_TRUE(r.text("read12.data") == expected);
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
    expect_images_unchanged();
}

TEST_F(TargetCommandSet, WritesOfWrite12WriteSameAndWriteAndVerifyReadBackOverTheBackup)
{
    run_result r;
    run_target(r, program, args("0"), stored_password().c_str(), "commands:0:" + raw);
    ASSERT_NE(r.out, nullptr);
    std::vector<answer> rows = common_answers(false);
    rows.push_back({"wv16_lba10", 0x21, 0, ""});
    rows.push_back({"ws10_unmap", 0x21, 2, sense(0x05, 0x24)});
    rows.push_back({"ws16_ndob", 0x21, 2, sense(0x05, 0x24)});
    expect_answers(r, rows);
    // Each write answered GOOD, after the R2T rounds its immediate data left.
    struct round {
        const char *name;
        int r2ts;
    };
    for (const round &w :
         {round{"write12", 2}, round{"ws10", 0}, round{"ws16", 1}, round{"wv10", 3}, round{"wv16", 1}}) {
        SCOPED_TRACE(w.name);
        json_t *p = json_object_get(json_object_get(r.out, "rounds"), w.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(json_integer_value(json_object_get(p, "opcode")), 0x21);
        EXPECT_EQ(json_integer_value(json_object_get(p, "b3")), 0);
        EXPECT_EQ(json_integer_value(json_object_get(p, "r2ts")), w.r2ts);
    }
    // READ(12) of the written areas and their neighbours gives the disk with the writes.
    json_t *same = json_object_get(r.out, "same");
    ASSERT_EQ(json_object_size(same), 6u);
    const char *key;
    json_t *v;
    json_object_foreach(same, key, v)
    {
        EXPECT_TRUE(json_is_true(v)) << key;
    }
    EXPECT_EQ(r.integer("logout.opcode"), 0x26);
    EXPECT_EQ(r.status, 0);
    expect_images_unchanged();
}

// libiscsi's suites of the commands built here, each test against a target of its own
// (the tool logs in once per test): every test passes, on a read-write disk and on a
// read-only one (where only the tests that expect a refusal are run: the others write).
TEST_F(TargetCommandSet, TheConformanceSuitesOfTheCommandSetPass)
{
    if (system("command -v iscsi-test-cu >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "libiscsi-bin is not installed";
    struct row {
        const char *mode;
        std::vector<const char *> tests;
    };
    const row rows[] = {
        {"0",
         {"SCSI.Inquiry", "SCSI.ModeSense6", "SCSI.Read12", "SCSI.Write12", "SCSI.WriteVerify10",
          "SCSI.WriteVerify16", "SCSI.WriteSame10", "SCSI.WriteSame16", "SCSI.Prefetch10", "SCSI.Prefetch16",
          "SCSI.ReportSupportedOpcodes", "SCSI.Write10", "SCSI.Read10.DpoFua"}},
        {"1",
         {"SCSI.Inquiry", "SCSI.ModeSense6", "SCSI.Read12", "SCSI.Prefetch10", "SCSI.Prefetch16",
          "SCSI.ReportSupportedOpcodes", "SCSI.ReadOnly", "SCSI.Write10.WriteProtect",
          "SCSI.Write10.BeyondEol", "SCSI.Write10.ZeroBlocks", "SCSI.Write12.WriteProtect",
          "SCSI.Write12.BeyondEol", "SCSI.Write16.WriteProtect", "SCSI.WriteVerify10.WriteProtect",
          "SCSI.WriteVerify10.BeyondEol", "SCSI.WriteVerify16.WriteProtect", "SCSI.WriteSame10.WriteProtect",
          "SCSI.WriteSame10.BeyondEol", "SCSI.WriteSame16.WriteProtect"}},
    };
    for (const row &w : rows)
        for (const char *test : w.tests) {
            SCOPED_TRACE(std::string("-m ") + w.mode + " " + test);
            started_target started = spawn_target(program, args(w.mode, true), stored_password());
            ASSERT_TRUE(started.reported);
            const pid_t t = started.pid;
            const int p = started.port;
            run_output r = shell("timeout 120 iscsi-test-cu --dataloss --test=" + std::string(test) +
                                 " iscsi://127.0.0.1:" + std::to_string(p) + "/iqn.2027-01.test:disk/0");
            kill(t, SIGTERM);
            int st = 0;
            waitpid(t, &st, 0);
            std::istringstream lines(r.text);
            std::string line;
            int total = -1, ran = -1, passed = -1, failed = -1;
            while (std::getline(lines, line))
                if (sscanf(line.c_str(), " tests %d %d %d %d", &total, &ran, &passed, &failed) == 4) break;
            EXPECT_GT(ran, 0) << r.text;
            EXPECT_EQ(passed, ran) << r.text;
            EXPECT_EQ(failed, 0) << r.text;
        }
    expect_images_unchanged();
}
