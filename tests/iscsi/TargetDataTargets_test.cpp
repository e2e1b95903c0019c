// The target program over the data targets other than local files, as its
// parents start it: the appliance and the raw appliance (the appliance
// stand-in's folder), the cloud gateway (its stand-in's folder) and an NFS
// export (nfs-ganesha on 127.0.0.1, in namespaces of the test's own), each
// holding a small VHDX chain; a wrong password or a missing share reports -1.
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "agentbase/appcommon/AgentStringCrypt.h"
#include "bxr/lib/storage/libnm.h"
#include "iscsi/IscsiTarget.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_rapcrypt.h"
#include "platform/quoralink/quoralink.h"
#include "tests/iscsi/targetfixture.h"
#include "tests/libbqnfs/ganesha.h"
#include "tests/support/hostsfile.h"
#include "tests/support/installroot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace iscsitest;

namespace
{

// An installation with the target as bin/bxriscsi and the appliance library
// stand-ins (with the cloud tier's) in lib/, the appliance "zq1" with the unit "su1" and the user
// "backup" of password "right", and localhost on ::1 for the library's check.
struct DataTarget : ::testing::Test {
    kptest::installroot root;
    kptest::tempdir dir;
    // Held by pointer because it is built in SetUp, after the check that the install root is
    // usable, and not together with the fixture.
    std::unique_ptr<kptest::hostsfile> hosts;
    std::string program, logs, appliance, list;

    // Lays out the installation, one appliance and the path of the image list. GTEST_SKIP and the
    // ASSERT macros return from this function alone, so a derived SetUp that calls it has to check
    // for a failure and for a skip before it goes on.
    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no install root: " << root.why();
        hosts.reset(new kptest::hostsfile(kptest::hostsfile::both_loopbacks));
        if (!hosts->ok()) GTEST_SKIP() << "no hosts file of the test's own: " << hosts->why();
        std::string bin = root.folder("quenapps/fileward/bin");
        std::string lib = root.folder("quenapps/fileward/lib");
        logs = root.folder("quenapps/fileward/logs");
        program = bin + "/bxriscsi";
        // The program is linked into the install root under its installed name, and the tests
        // start it by this path. Its log is then looked for in the logs folder of the same root,
        // not beside the built binary.
        ASSERT_EQ(symlink(KP_BXRISCSI, program.c_str()), 0);
        for (const char *name : {"libQuoralink.so", "libQuoralinkObj.so"})
            ASSERT_EQ(
                symlink((std::string(KP_PLATFORM_LIBDIR "/") + name).c_str(), (lib + "/" + name).c_str()), 0);
        appliance = dir.path() + "/appliance";
        add_appliance("zq1");
        list = dir.path() + "/images.lst";
    }

    // The appliance (or object target) name with the unit "su1" and the user "backup" of password "right".
    void add_appliance(const std::string &name) const
    {
        make_dirs(appliance + "/" + name + "/su1");
        make_dirs(appliance + "/" + name + "/.zqpstub");
        // The fixed salt makes the hash the same on each run. The command's output ends in a
        // newline, which has to go: the user record is one line of the form name:hash:unit, and a
        // newline left in the hash would cut it before the unit.
        std::string hash = nfstest::run("openssl passwd -6 -salt kpsalt12 right");
        while (!hash.empty() && hash.back() == '\n')
            hash.pop_back();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a target or the library in this process can read it.
        std::ofstream(appliance + "/" + name + "/.zqpstub/users") << "backup:" << hash << ":su1\n";
    }

    // Replaces the whole list, so a test with several rows can call it once for each row. Callers
    // put the newline after the image path themselves.
    void listing(const std::string &text) { std::ofstream(list) << text; }

    // The vector of the recover program's start of the target for a data target of type.
    std::vector<std::string> parents(const std::string &type, const std::string &host,
                                     const std::string &user, const std::string &unit)
    {
        // The password argument is a fixed mask; the real one is handed to run_target separately
        // or, for the raw appliance, comes from the disk map. The trace identifier given with -A
        // must stay equal to the one the raw appliance test encrypts with, or that password can no
        // longer be decrypted.
        return {"-h", "127.0.0.1", "-u", user, "-p", "******", "-F", "-t", type, "-m",      "1",
                "-P", "@",         "-d", host, "-L", list,     "-s", unit, "-A", "trace-77"};
    }

    std::vector<std::string> applianceEnv() const
    {
        // For a target started as its own process. The tests that open the chain inside the test
        // program set the same two variables with setenv instead.
        return {"ZQPSTUB_ROOT=" + appliance, "ZQPSTUB_AUTOCREATE=0"};
    }

    // Reads the file afresh on each call. Tests that go through several rows and look for a
    // message delete the log before each start, so a message they find was written by that row's
    // target.
    std::string log() const { return slurp(logs + "/bxriscsi.log"); }
};

// The data target and the chain opened in this process as the start-up opens them.
struct Opened {
    iscsi_connection c;
    std::string error; // the text of the failure that stopped the opening; "" when none did
    // Runs the four start-up steps in order: name the image, connect, open the leaf, build the
    // disk stream over the chain. A step that fails ends the sequence, its text lands in error,
    // and the later steps do not run, so c.image must not be used unless error is empty.
    Opened(int type, const std::string &host, const std::string &user, const std::string &password,
           const std::string &unit, const std::string &leaf)
    {
        c.opts.type = type;
        error = failure_of([&] {
            // The image is named before the connection is made, because some types use it for
            // connecting: NFS connects to the path of the first image.
            add_image_file(&c, leaf.c_str());
            bxriscsi_dfa_init(&c, "127.0.0.1", user.c_str(), password.c_str(), type, 1, host.c_str(),
                              unit.c_str(), "", nullptr);
            open_image_handle(&c, leaf.c_str());
            create_image_steam(&c);
        });
    }
    // Runs when a test leaves its scope early through a failed ASSERT too, so the handles of one
    // type are released before the next type is opened.
    ~Opened() { release_images(&c); }
};

// Reads the stream from its start to its end in pieces of at most 65536 bytes, accepting short
// reads. A disk of 150000 bytes takes at least three reads: 65536, 65536 and 18928. The stream
// stays the caller's.
std::vector<uint8_t> read_disk(Stream *s)
{
    std::vector<uint8_t> out(size_t(s->GetLength()));
    size_t at = 0;
    s->SetPosition(0);
    while (at < out.size()) {
        // The offset argument stays 0 because the pointer has already been moved on by at. The
        // limit on the piece also keeps the length within int32_t, whatever the size of the disk.
        int32_t n = s->Read(out.data() + at, 0, int32_t(std::min<size_t>(out.size() - at, 65536)));
        if (n <= 0) break;
        at += size_t(n);
    }
    // If the stream ended or failed early, the result is cut to what was delivered. The comparison
    // with the expected disk then fails on the size, and no zero bytes pass for data that was
    // read.
    out.resize(at);
    return out;
}

TEST_F(DataTarget, TheApplianceChainIsReadThroughItsConnectionAsOneDisk)
{
    setenv("ZQPSTUB_ROOT", appliance.c_str(), 1);
    setenv("ZQPSTUB_AUTOCREATE", "0", 1);
    zqpstub_reset();
    const std::string unit = appliance + "/zq1/su1";
    std::vector<uint8_t> expected;
    // The parent path is relative to the leaf's folder and written with backslashes, as Windows
    // does. From su1/bbb/set1 two steps up give su1, and p\q\base.vhdx below it is the base, which
    // the target must report as /su1/p/q/base.vhdx.
    write_chain(unit + "/p/q/base.vhdx", unit + "/bbb/set1/leaf.vhdx", "..\\..\\p\\q\\base.vhdx", &expected);
    for (int type : {ISCSI_SRC_APPLIANCE, ISCSI_SRC_APPLIANCE_NOFLAG}) {
        SCOPED_TRACE(type);
        Opened o(type, "zq1", "backup", "right", "su1", "/su1/bbb/set1/leaf.vhdx");
        ASSERT_EQ(o.error, "");
        // The leaf comes first and its parent second; the checks below rely on this order.
        ASSERT_EQ(o.c.image_handles.size(), 2u);
        EXPECT_STREQ(o.c.image_handles[1]->path, "/su1/p/q/base.vhdx");
        // A handle's size is the length of the VHDX file itself, not that of the virtual disk
        // inside it.
        EXPECT_EQ(o.c.image_handles[0]->size, int64_t(slurp(unit + "/bbb/set1/leaf.vhdx").size()));
        ASSERT_NE(o.c.image, nullptr);
        // Compared inside EXPECT_TRUE, so a mismatch does not print both disks byte by byte as
        // EXPECT_EQ would.
        EXPECT_TRUE(read_disk(o.c.image) == expected);
    }
}

TEST_F(DataTarget, TheApplianceServesItsChainAndRefusesAWrongPassword)
{
    const std::string unit = appliance + "/zq1/su1";
    write_chain(unit + "/p/q/base.vhdx", unit + "/bbb/set1/leaf.vhdx", "..\\..\\p\\q\\base.vhdx");
    write_chain(unit + "/bbb/set2/leaf.vhdx", "", "");
    const std::string right = stored_password("right"), wrong = stored_password("wrong");
    struct row {
        const char *name, *type, *user, *unit, *image;
        // A reference to one of the two strings above, which live until the end of the test and so
        // outlast the rows.
        const std::string &password;
        bool serves;
        const char *logged; // in the target's log, or null
    };
    // Each refused row breaks one thing and leaves the rest valid, so the -1 can be put down to
    // that one cause. Rows with a null message are judged by port and status alone.
    const row rows[] = {
        {"appliance", "0", "backup", "su1", "/su1/bbb/set1/leaf.vhdx", right, true,
         "Successfully open the handle for the parentfile."},
        {"appliance without the type flag", "4", "backup", "su1", "/su1/bbb/set1/leaf.vhdx", right, true,
         nullptr},
        {"a leaf alone", "0", "backup", "su1", "/su1/bbb/set2/leaf.vhdx", right, true, nullptr},
        {"wrong password", "0", "backup", "su1", "/su1/bbb/set1/leaf.vhdx", wrong, false,
         "due to an invalid username or password."},
        {"unknown user", "0", "nobody", "su1", "/su1/bbb/set1/leaf.vhdx", right, false,
         "due to an invalid username or password."},
        {"unknown appliance", "0", "backup", "su1", "/su1/bbb/set1/leaf.vhdx", right, false, nullptr},
        {"missing image", "0", "backup", "su1", "/su1/bbb/none.vhdx", right, false,
         "Error in opening dfa hanlde for the file [/su1/bbb/none.vhdx]."},
        {"missing storage unit", "0", "backup", "su9", "/su9/bbb/set1/leaf.vhdx", right, false, nullptr},
        {"parent outside the unit", "0", "backup", "su1", "/su1/bbb/set3/leaf.vhdx", right, false,
         "Unable to get the parent file path."},
    };
    // From su1/bbb/set3 three steps up lead to zq1, one level above the unit. The base does exist
    // there, so this row is refused because the path leaves the unit and not because a file is
    // missing.
    write_chain(appliance + "/zq1/base.vhdx", unit + "/bbb/set3/leaf.vhdx", "..\\..\\..\\base.vhdx");
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        // Removes the log of the row before; for the first row there may be none, and the result
        // is ignored.
        unlink((logs + "/bxriscsi.log").c_str());
        listing(std::string(w.image) + "\n");
        // This row is recognised by its name, which selects a host that was never set up. Renaming
        // the row without changing this comparison would turn it into a start against the valid
        // appliance.
        std::vector<std::string> args =
            parents(w.type, strcmp(w.name, "unknown appliance") == 0 ? "zq9" : "zq1", w.user, w.unit);
        // The parent's handle is told by a debug line only.
        if (w.logged != nullptr && strncmp(w.logged, "Successfully", 12) == 0) {
            args.push_back("-D");
            args.push_back("1");
        }
        run_result r;
        // A row that should serve goes through a session with a ping and a logout. For a refused
        // row there is nothing to log in to, so just the reported port is asked for.
        run_target(r, program, args, w.password.c_str(), w.serves ? "nop-logout" : "port", false, "",
                   applianceEnv());
        // Fatal because the calls below read from r.out. It ends the whole test, so the rows after
        // a failing one are not run.
        ASSERT_NE(r.out, nullptr) << log();
        EXPECT_EQ(r.status, w.serves ? 0 : 4); // a target that could not start says so in its status too
        if (w.serves) {
            EXPECT_GT(r.integer("port"), 0) << log();
            // In iSCSI 0x20 is the target's NOP-In, the reply to a ping, and 0x26 further down is
            // its Logout Response. Together they show a session that was answered until its
            // regular end.
            EXPECT_EQ(r.integer("nop1.opcode"), 0x20);
            EXPECT_EQ(r.integer("nop1.expcmdsn"), 6);
            EXPECT_EQ(r.integer("logout.opcode"), 0x26);
            EXPECT_EQ(r.integer("closed"), 1);
        } else {
            EXPECT_EQ(r.integer("port"), -1) << log();
        }
        if (w.logged != nullptr) {
            EXPECT_NE(log().find(w.logged), std::string::npos) << log() << r.stdoutText;
        }
    }
}

// The cloud tier of the appliance: the recovery request named by -f gives the
// object-storage profile, the images come from -L as for the appliance.
TEST_F(DataTarget, TheCloudTierOfTheApplianceServesItsChain)
{
    // The stand-in keeps a bucket's files in its "cloud" folder, the connection path's
    // first component as the unit.
    const std::string unit = appliance + "/cloud/bk/su1";
    // Just the bucket "bk" is created. The loop's other name, "nobk", has no folder and stands for
    // a bucket that does not exist.
    make_dirs(appliance + "/cloud/bk/.zqpstub");
    write_chain(unit + "/p/q/base.vhdx", unit + "/bbb/set1/leaf.vhdx", "..\\..\\p\\q\\base.vhdx");
    listing("/su1/bbb/set1/leaf.vhdx\n");
    const std::string pw = stored_password("right");
    for (const char *bucket : {"bk", "nobk"}) {
        SCOPED_TRACE(bucket);
        const std::string request = dir.path() + "/recovery_j7.json";
        // The raw string is closed and reopened around the bucket name, the one value that differs
        // between the two starts. The connection path "/su1" matches the first component of the
        // listed image, and the file is written anew for each bucket.
        std::ofstream(request) << R"({"arguments": {"type": "FileRestore", "restoreArguments": {
          "restoreParameters": {"formatType": "BBB", "traceContext": "jt", "encryptionLevel": "none",
                                "encryptionOverWire": false},
          "sourceDestinationInfo": [{"sourceInfo": {"assetName": "a1", "taskId": "t1"}}],
          "restoreType": "full",
          "sourceLocationInfo": [{"type": "CLOUD", "subType": "aws", "objectStore": {
            "storageClass": "cold", "connectionPath": "/su1", "cloudUnitBucketName": ")"
                               << bucket << R"(", "region": "eu-1",
            "endPoint": "https://s3.example", "cert": "", "credential": ""}}],
          "agentBus": {"endpoint": "tcp://127.0.0.1:5556"}}}})";
        std::vector<std::string> args = parents("7", "zq1", "backup", "su1");
        args.push_back("-f");
        args.push_back(request);
        const bool serves = strcmp(bucket, "bk") == 0;
        run_result r;
        run_target(r, program, args, pw.c_str(), serves ? "nop-logout" : "port", false, "", applianceEnv());
        ASSERT_NE(r.out, nullptr);
        EXPECT_EQ(r.status, serves ? 0 : 4);
        if (serves) {
            EXPECT_GT(r.integer("port"), 0) << log();
            EXPECT_EQ(r.integer("nop1.opcode"), 0x20);
            EXPECT_EQ(r.integer("logout.opcode"), 0x26);
        } else {
            EXPECT_EQ(r.integer("port"), -1);
            // The missing bucket shows up when the image is opened, so the message expected names
            // the image and not the connection.
            EXPECT_NE(log().find("Error in opening dfa hanlde for the file [/su1/bbb/set1/leaf.vhdx]."),
                      std::string::npos)
                << log();
        }
    }
}

// The raw appliance type takes its password from the disk map, encrypted with the trace identifier.
TEST_F(DataTarget, TheRawApplianceConnectsWithTheDiskMapPassword)
{
    // The image is written to the local folder and nowhere in the appliance's. The appliance
    // serves for the login, while the data behind the listed /su1 path comes from this file, named
    // as localStore in the disk map.
    const std::string local = dir.path() + "/local/bbb/set1/leaf.vhdx";
    write_chain(local, "", "");
    listing("/su1/bbb/set1/leaf.vhdx\n");
    // The key is the decimal text of the trace identifier's hash. The trace has to be the one that
    // parents() passes with -A, because the target gets no other word of the key.
    const std::string trace = "trace-77", key = std::to_string(hashstr(trace.c_str(), 0));
    struct row {
        const char *name, *password, *unit;
        bool starts;
    };
    const row rows[] = {{"right", "right", "su1", true},
                        {"wrong password", "wrong", "su1", false},
                        {"missing storage unit", "right", "su9", false}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        char encrypted[1024];
        // The password is wrapped twice: first into its stored form, then encrypted with the key
        // from the trace. A return of 1 means that the text fitted the buffer and was written.
        ASSERT_EQ(agent_string_encrypt(trace.c_str(), encrypted, sizeof encrypted, key.c_str(),
                                       stored_password(w.password).c_str()),
                  1);
        const std::string map = dir.path() + "/map.json";
        // In spite of its name, bxriscsiRawDiskPath carries the encrypted password here; the path
        // of the image is in localStore.
        std::ofstream(map) << "{\"diskMap\":{\"localStore\":\"" << local << "\",\"bxriscsiRawDiskPath\":\""
                           << encrypted << "\"}}";
        // The map holds a password, so access is cut down to its owner.
        chmod(map.c_str(), 0600);
        std::vector<std::string> args = parents("6", "zq1", "backup", w.unit);
        // With -l the log goes to a file of the test's own, which is why this test reads raw.log
        // and not log().
        for (const std::string &a : {std::string("-b"), map, std::string("-l"), dir.path() + "/raw.log"})
            args.push_back(a);
        run_result r;
        // No g_pwdenctd: the password is the map's alone.
        run_target(r, program, args, nullptr, w.starts ? "nop-logout" : "port", false, "", applianceEnv());
        ASSERT_NE(r.out, nullptr);
        EXPECT_EQ(r.status, w.starts ? 0 : 4);
        if (w.starts) {
            EXPECT_GT(r.integer("port"), 0) << slurp(dir.path() + "/raw.log");
            EXPECT_EQ(r.integer("nop1.opcode"), 0x20);
            EXPECT_EQ(r.integer("logout.opcode"), 0x26);
        } else {
            EXPECT_EQ(r.integer("port"), -1);
            // A wrong password and a missing storage unit end in the same message, since both are
            // refused while the connection is made.
            EXPECT_NE(slurp(dir.path() + "/raw.log").find("Unable to get the dfa connection."),
                      std::string::npos);
        }
        // Deleted at the end of each row, so the next row cannot find this one's message.
        unlink((dir.path() + "/raw.log").c_str());
    }
}

// Types 5 and 6 serve the disk map's local image and its local chain (the raw
// type's login is the program test's: connections are pooled in a process).
TEST_F(DataTarget, TheDiskMapTypesServeTheLocalChain)
{
    setenv("ZQPSTUB_ROOT", appliance.c_str(), 1);
    setenv("ZQPSTUB_AUTOCREATE", "0", 1);
    zqpstub_reset();
    const std::string local = dir.path() + "/local", leaf = local + "/bbb/set1/leaf.vhdx";
    std::vector<uint8_t> expected;
    write_chain(local + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx", &expected);
    const std::string climbing = local + "/bbb/set2/leaf.vhdx";
    // From local/bbb/set2 three steps up leave the local folder, and outside/base.vhdx does exist
    // there. The refusal therefore comes from the climb and not from a missing parent.
    write_chain(dir.path() + "/outside/base.vhdx", climbing, "..\\..\\..\\outside\\base.vhdx");
    struct row {
        const char *name;
        int type;
        std::string store;
        const char *password, *unit;
        const char *error; // null: served
    };
    // All rows log in with the right password and unit, so each one gets past the connection and
    // differs only in its type and local image. An expected error need only be the start of the
    // text: the one for the missing image stops at the bracket because a temporary path follows.
    const row rows[] = {
        {"record only", ISCSI_SRC_QMSF, leaf, "right", "su1", nullptr},
        {"raw appliance", ISCSI_SRC_RAW, leaf, "right", "su1", nullptr},
        {"no local image", ISCSI_SRC_RAW, "", "right", "su1",
         "bxriscsi: With -t = zqqmsf(5) or zqraw(6), local vhdx file should be provided\n"},
        {"local image missing", ISCSI_SRC_QMSF, local + "/none.vhdx", "right", "su1",
         "Error in opening dfa hanlde for the file ["},
        {"parent outside the tree", ISCSI_SRC_QMSF, climbing, "right", "su1",
         "Unable to get the parent file path.\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        iscsi_connection c;
        c.opts.type = w.type;
        c.local_store = wide(w.store);
        add_image_file(&c, "/su1/bbb/set1/leaf.vhdx");
        ASSERT_EQ(failure_of([&] {
                      bxriscsi_dfa_init(&c, "127.0.0.1", "backup", w.password, w.type, 1, "zq1", w.unit, "",
                                        nullptr);
                  }),
                  "");
        // Opening the handle succeeds even in the rows that fail later. For these types the local
        // image and its parent are first judged in create_image_steam, so that is where the error
        // is expected.
        ASSERT_EQ(failure_of([&] { open_image_handle(&c, "/su1/bbb/set1/leaf.vhdx"); }), "");
        const std::string e = failure_of([&] { create_image_steam(&c); });
        if (w.error == nullptr) {
            ASSERT_EQ(e, "");
            ASSERT_EQ(c.image_handles.size(), 2u);
            // The parent's path is a local one, although the image was added under its /su1 name.
            EXPECT_STREQ(c.image_handles[1]->path, (local + "/p/q/base.vhdx").c_str());
            ASSERT_NE(c.image, nullptr);
            EXPECT_TRUE(read_disk(c.image) == expected);
        } else {
            ASSERT_NE(e, "");
            // rfind with position 0 can match at the very beginning only, which makes this a test
            // for a prefix.
            EXPECT_EQ(e.rfind(w.error, 0), 0u) << e;
            EXPECT_EQ(c.image, nullptr);
        }
        release_images(&c);
    }
}

// The cloud gateway stand-in with the chain in its share folder.
struct CloudTarget : DataTarget {
    std::string gateway, share;
    void SetUp() override
    {
        // The macro returns if the base set-up failed. A skip is not a failure and passes through
        // it, so the next line has to stop this set-up as well; otherwise the chain would be
        // written for a test that does not run.
        ASSERT_NO_FATAL_FAILURE(DataTarget::SetUp());
        if (IsSkipped()) return;
        root.folder("quenapps/fileward/cls");
        root.folder("quenapps/fileward/logs/nmcl");
        gateway = dir.path() + "/gateway";
        // "gw1" is the host name the tests connect to. Image paths start at this folder, as in
        // /bbb/set1/leaf.vhdx, with no storage unit in front, and the tests pass an empty unit.
        share = gateway + "/gw1/cloud";
        write_chain(share + "/p/q/base.vhdx", share + "/bbb/set1/leaf.vhdx", "..\\..\\p\\q\\base.vhdx",
                    &disk);
    }
    std::vector<uint8_t> disk; // what the chain serves
    // The environment for a target started as its own process. The fault variable is left out
    // altogether when no fault is asked for.
    std::vector<std::string> env(const std::string &faults = "") const
    {
        std::vector<std::string> e = {"NMSTUB_ROOT=" + gateway, "LD_LIBRARY_PATH=" KP_PLATFORM_LIBDIR};
        if (!faults.empty()) e.push_back("NMSTUB_FAULTS=" + faults);
        return e;
    }
};

TEST_F(CloudTarget, TheLeafIsOpenedThroughTheGatewayMount)
{
    setenv("NMSTUB_ROOT", gateway.c_str(), 1);
    // Gives the library in this process the path of the wrapper and a configuration file in the
    // test's own folder. It comes before the connection, which needs both.
    bq_nmcl_set_paths(KP_PLATFORM_LIBDIR "/libtallowfswrapper.so", dir.file("nmconfig").c_str());
    iscsi_connection c;
    c.opts.type = ISCSI_SRC_CLOUD;
    add_image_file(&c, "/bbb/set1/leaf.vhdx");
    ASSERT_EQ(failure_of([&] {
                  bxriscsi_dfa_init(&c, "127.0.0.1", "cloud-user", "pw", ISCSI_SRC_CLOUD, 1, "gw1", "", "",
                                    nullptr);
              }),
              "");
    ASSERT_NE(c.dfa->cloud_mount, nullptr);
    ASSERT_EQ(failure_of([&] { open_image_handle(&c, "/bbb/set1/leaf.vhdx"); }), "");
    // Opening an image adds the handle of that image alone, even though this leaf has a parent.
    // The parent's handle is added when the disk stream is built, which this test does not do.
    ASSERT_EQ(c.image_handles.size(), 1u);
    EXPECT_GE(c.image_handles[0]->cloud_fd, 0);
    EXPECT_EQ(c.image_handles[0]->size, int64_t(slurp(share + "/bbb/set1/leaf.vhdx").size()));
    // The connection is still up at this point, so a missing file fails on its own account. The
    // expected text includes the newline that ends the message.
    EXPECT_EQ(failure_of([&] { open_image_handle(&c, "/bbb/none.vhdx"); }),
              "Error in opening dfa hanlde for the file [/bbb/none.vhdx].\n");
    release_images(&c);
}

// The gateway stream: a computed seek, and a read at the end that advances only by the
// bytes it delivered, so the next read does not skip data.
TEST_F(CloudTarget, TheGatewayStreamSeeksAndReadsWhatTheFileHolds)
{
    setenv("NMSTUB_ROOT", gateway.c_str(), 1);
    bq_nmcl_set_paths(KP_PLATFORM_LIBDIR "/libtallowfswrapper.so", dir.file("nmconfig").c_str());
    iscsi_connection c;
    c.opts.type = ISCSI_SRC_CLOUD;
    add_image_file(&c, "/bbb/set1/leaf.vhdx");
    ASSERT_EQ(failure_of([&] {
                  bxriscsi_dfa_init(&c, "127.0.0.1", "cloud-user", "pw", ISCSI_SRC_CLOUD, 1, "gw1", "", "",
                                    nullptr);
              }),
              "");
    ASSERT_EQ(failure_of([&] { open_image_handle(&c, "/bbb/set1/leaf.vhdx"); }), "");
    const std::string file = slurp(share + "/bbb/set1/leaf.vhdx");
    // The stream is the test's to close and delete, and that happens before release_images gives
    // up the handle it reads through.
    Stream *s = dfa_open_stream(c.image_handles[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetLength(), int64_t(file.size()));
    // The second argument of Seek is the origin: 0 the start, 1 the current position, 2 the end.
    EXPECT_EQ(s->Seek(0, 2), int64_t(file.size()));
    s->SetPosition(100);
    // A seek to before the start must throw and leave the position at 100. The relative seek below
    // depends on this: 100 less 10 gives 90.
    EXPECT_THROW(s->Seek(-1, 0), std::runtime_error);
    EXPECT_EQ(s->GetPosition(), 100);
    EXPECT_EQ(s->Seek(-10, 1), 90);
    std::vector<uint8_t> b(100);
    // With 10 bytes left, a request for 100 must return 10 and leave the position at the file's
    // length, not 90 bytes past it.
    s->SetPosition(int64_t(file.size()) - 10);
    EXPECT_EQ(s->Read(b.data(), 0, 100), 10);
    EXPECT_EQ(s->GetPosition(), int64_t(file.size()));
    EXPECT_EQ(memcmp(b.data(), file.data() + file.size() - 10, 10), 0);
    s->SetPosition(4096);
    EXPECT_EQ(s->Read(b.data(), 0, 100), 100);
    EXPECT_EQ(memcmp(b.data(), file.data() + 4096, 100), 0);
    s->Close();
    delete s;
    release_images(&c);
}

TEST_F(CloudTarget, TheChainOnTheGatewayIsServedAndReadBackWhole)
{
    if (system("command -v qemu-img >/dev/null") != 0) GTEST_SKIP() << "qemu-utils is not installed";
    listing("/bbb/set1/leaf.vhdx\n");
    const std::string served = dir.path() + "/served.raw";
    run_result r;
    // The "convert:" action has the served disk copied into a raw file, which needs qemu-img. What
    // is compared is thus the whole path through the gateway, the chain and the iSCSI session.
    run_target(r, program, parents("3", "gw1", "cloud-user", ""), stored_password("pw").c_str(),
               "convert:" + served, true, "", env());
    ASSERT_NE(r.out, nullptr);
    EXPECT_GT(r.integer("port"), 0) << log();
    ASSERT_EQ(r.integer("convert"), 0) << r.text("convert_out") << log();
    const std::string got = slurp(served);
    // The sizes are compared first, so memcmp cannot run past the shorter of the two buffers.
    EXPECT_TRUE(got.size() == disk.size() && memcmp(got.data(), disk.data(), disk.size()) == 0);
    EXPECT_EQ(r.status, 0);
}

TEST_F(CloudTarget, EveryRefusedCloudStartReportsMinusOne)
{
    struct row {
        const char *name, *image, *faults, *logged;
    };
    const row rows[] = {
        {"login refused", "/bbb/set1/leaf.vhdx", "tallowfs_mount=status:C0000022",
         "Unable to get a connection."},
        {"missing image", "/bbb/none.vhdx", "", "Error in opening dfa hanlde for the file [/bbb/none.vhdx]."},
    };
    const std::string pw = stored_password("pw");
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        unlink((logs + "/bxriscsi.log").c_str());
        listing(std::string(w.image) + "\n");
        run_result r;
        run_target(r, program, parents("3", "gw1", "cloud-user", ""), pw.c_str(), "port", false, "",
                   env(w.faults));
        ASSERT_NE(r.out, nullptr);
        EXPECT_EQ(r.integer("port"), -1);
        EXPECT_EQ(r.status, 4);
        EXPECT_NE(log().find(w.logged), std::string::npos) << log() << r.stdoutText;
    }
}

// An NFS export of nfs-ganesha on 127.0.0.1 holding the chain (the test
// program runs under tests/support/netns-run: the server takes well-known ports).
struct NfsTargetNetns : DataTarget {
    // Created in SetUp after the checks for a skip, so no server is started for a test that will
    // not run. As a member of the derived fixture it is destroyed before the folders of the base.
    std::unique_ptr<nfstest::server> srv;
    std::string leaf;
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        if (system("command -v ganesha.nfsd >/dev/null && command -v rpcbind >/dev/null") != 0)
            GTEST_SKIP() << "nfs-ganesha or rpcbind is not installed";
        ASSERT_NO_FATAL_FAILURE(DataTarget::SetUp());
        if (IsSkipped()) return;
        srv.reset(new nfstest::server);
        // The leaf is named by its full path on the server, and the tests use this same string
        // both to list the image and to open it.
        leaf = srv->sys + "/unit/bbb/set1/leaf.vhdx";
        write_chain(srv->sys + "/unit/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx", &disk);
    }
    std::vector<uint8_t> disk; // what the chain serves
};

TEST_F(NfsTargetNetns, TheLeafIsOpenedThroughTheExport)
{
    iscsi_connection c;
    c.opts.type = ISCSI_SRC_NFS;
    add_image_file(&c, leaf.c_str());
    ASSERT_EQ(failure_of([&] {
                  bxriscsi_dfa_init(&c, "127.0.0.1", "root", "", ISCSI_SRC_NFS, 1, "127.0.0.1", "", "",
                                    nullptr);
              }),
              "");
    EXPECT_GE(c.dfa->nfs_fd, 0);
    ASSERT_EQ(failure_of([&] { open_image_handle(&c, leaf.c_str()); }), "");
    ASSERT_EQ(c.image_handles.size(), 1u);
    EXPECT_GE(c.image_handles[0]->nfs_fd, 0);
    EXPECT_EQ(c.image_handles[0]->size, int64_t(slurp(leaf).size()));
    release_images(&c);
}

TEST_F(NfsTargetNetns, TheChainOnTheExportIsServedAndReadBackWhole)
{
    if (system("command -v qemu-img >/dev/null") != 0) GTEST_SKIP() << "qemu-utils is not installed";
    listing(leaf + "\n");
    const std::string served = dir.path() + "/served.raw";
    run_result r;
    // The user is root and the unit is empty. The password plays no part in reaching the export,
    // as the test that opens it in this process passes none.
    run_target(r, program, parents("2", "127.0.0.1", "root", ""), stored_password("unused").c_str(),
               "convert:" + served, true);
    ASSERT_NE(r.out, nullptr);
    EXPECT_GT(r.integer("port"), 0) << log();
    ASSERT_EQ(r.integer("convert"), 0) << r.text("convert_out") << log();
    const std::string got = slurp(served);
    EXPECT_TRUE(got.size() == disk.size() && memcmp(got.data(), disk.data(), disk.size()) == 0);
    EXPECT_EQ(r.status, 0);
}

TEST_F(NfsTargetNetns, EveryRefusedNfsStartReportsMinusOne)
{
    struct row {
        const char *name;
        // A std::string, unlike the literals in the other tables, because these paths are put
        // together at run time from temporary folders.
        std::string image;
        const char *logged;
    };
    const row rows[] = {
        {"missing share", dir.path() + "/unexported/bbb/set1/leaf.vhdx", "Unable to get a connection."},
        // The connection is made to the first image's path: a missing image is a failed connection.
        {"missing image", srv->sys + "/unit/bbb/none.vhdx", "Unable to get a connection."},
    };
    const std::string pw = stored_password("unused");
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        unlink((logs + "/bxriscsi.log").c_str());
        listing(w.image + "\n");
        run_result r;
        run_target(r, program, parents("2", "127.0.0.1", "root", ""), pw.c_str(), "port");
        ASSERT_NE(r.out, nullptr);
        EXPECT_EQ(r.integer("port"), -1);
        EXPECT_EQ(r.status, 4);
        EXPECT_NE(log().find(w.logged), std::string::npos) << log() << r.stdoutText;
    }
}

} // namespace
