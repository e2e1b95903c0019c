// kelsave backs ext4 volumes (image files behind loop devices, mounted
// read-only in the test's mount namespace, with the write-tracking driver
// stand-in that the program loads by path) up block by block onto the
// appliance stand-in: a full whose image qemu-img checks clean and whose raw
// form is the GPT disk around the volume, then changed files and an
// incremental that finds its base; the incremental's image, copied back by
// the stream pump's restore mode, is a volume e2fsck passes with the changed
// files. The response file and the exit status say what happened, and the
// checksum tool generates and validates each backup without the password or
// a log file in its arguments; the real tool checks the stored image against
// the snapshot. Two volumes of which one fails: only that one fails.
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "agent/backuprun/RunBlockBasedBackups.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::slurp;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t VOLUME = 24 * MiB;

int sh(const std::string &command, std::string *out = nullptr)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (out != nullptr) out->append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string trimmed(std::string s)
{
    s.erase(s.find_last_not_of("\n ") + 1);
    return s;
}

// The save set id kelsave reported in out, empty when none.
std::string reported(const std::string &out)
{
    size_t at = out.find("save set ID: ");
    if (at == std::string::npos) return std::string();
    at += strlen("save set ID: ");
    return out.substr(at, out.find_first_not_of("0123456789", at) - at);
}

struct ran {
    int status = -1;
    std::string out;
};

// One ext4 volume: its image, loop device and mount point.
struct Volume {
    std::string image, loop, mount, tree;
};

struct BlockRun : ::testing::Test {
    kptest::installroot opt;
    kptest::tempdir dir;
    std::string install, appliance, state, catalogue, driverLibrary;
    std::vector<Volume> volumes;

    void SetUp() override
    {
        if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
        install = opt.folder("quenapps/fileward");
        for (const char *sub : {"lib", "tmp", "logs", "settings"})
            opt.folder(std::string("quenapps/fileward/") + sub);
        catalogue = install + "/settings/fwdb.rec";
        ASSERT_EQ(symlink(KP_PLATFORM_LIBDIR "/libQuoralink.so", (install + "/lib/libQuoralink.so").c_str()),
                  0);
        std::string hosts = dir.file("hosts");
        std::ofstream(hosts) << slurp("/etc/hosts") << "::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        appliance = dir.path() + "/appliance";
        ASSERT_EQ(
            sh("mkdir -p '" + appliance + "/zq1/su1' '" + appliance + "/zq1/.zqpstub' && echo \"backup:$(" +
               "openssl passwd -6 -salt kpsalt12 right):su1\" > '" + appliance + "/zq1/.zqpstub/users'"),
            0);
        // The programs load only a driver library that root alone may change: a copy in the install
        // folder, whatever folder the build lies in.
        driverLibrary = install + "/lib/libwtdriver.so";
        ASSERT_EQ(
            sh("cp '" KP_WTDRIVER_LIBRARY "' '" + driverLibrary + "' && chmod 0755 '" + driverLibrary + "'"),
            0);
        state = dir.file("driver.state");
        ASSERT_EQ(ctl("version 8 5 268 8.5.268"), 0);
    }
    void TearDown() override
    {
        for (const Volume &v : volumes) {
            sh("umount '" + v.mount + "'");
            if (!v.loop.empty()) sh("losetup -d " + v.loop);
        }
        umount2("/etc/hosts", MNT_DETACH);
    }

    int ctl(const std::string &args)
    {
        return sh("WTDRIVER_STATE='" + state + "' " KP_WTDRIVERCTL " " + args);
    }

    // A new 24 MiB ext4 volume of a small tree, tracked by the driver and mounted read-only.
    const Volume *add_volume(const std::string &name, const char *uuid)
    {
        Volume v;
        v.image = dir.file(name + ".img");
        v.mount = dir.file(name);
        v.tree = dir.file(name + ".tree");
        EXPECT_EQ(sh("mkdir -p '" + v.tree + "/sub' '" + v.mount + "' && seq 1 20000 > '" + v.tree +
                     "/sub/numbers' && echo " + name + " > '" + v.tree + "/a' && ln -s sub/numbers '" +
                     v.tree + "/link' && truncate -s 24M '" + v.image + "' && mkfs.ext4 -q -F -d '" + v.tree +
                     "' '" + v.image + "'"),
                  0);
        if (sh("losetup -f --show '" + v.image + "'", &v.loop) != 0) return nullptr;
        v.loop = trimmed(v.loop);
        volumes.push_back(v);
        if (sh("mount -o ro " + v.loop + " '" + v.mount + "'") != 0) return nullptr;
        EXPECT_EQ(ctl("track " + v.loop + " " + uuid), 0);
        return &volumes.back();
    }

    // A work order of the volumes' mount points.
    std::string work_order(const std::vector<const Volume *> &of)
    {
        std::string order = dir.file("order.json");
        std::ofstream o(order);
        o << "{\"version\": \"1.0\", \"container\": [";
        for (size_t i = 0; i < of.size(); i++)
            o << (i ? ", " : "") << "{\"containerName\": \"c" << i << "\", \"assetName\": \"" << of[i]->mount
              << "\", \"naturalId\": \"n" << i << "\", \"ssid\": \"\", \"taskId\": \"t" << i
              << "\", \"sizeInBytes\": \"100\", \"mountedOnPath\": \"" << of[i]->mount
              << "\", \"mountType\": \"ext4\", \"mountVersion\": \"1\", \"createContainer\": \"true\"}";
        o << "]}";
        return order;
    }

    ran kelsave(const std::vector<std::string> &args, bool scheduled)
    {
        return wait_kelsave(start_kelsave(args, scheduled));
    }

    // kelsave started in the background (extra: more NAME=VALUE environment); wait_kelsave ends it.
    pid_t start_kelsave(const std::vector<std::string> &args, bool scheduled,
                        const std::vector<std::string> &extra = {})
    {
        std::string outPath = dir.file("kelsave.out");
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            unsetenv("BXR_MAST");
            std::vector<std::string> env = {
                "ZQPSTUB_ROOT=" + appliance, "ZQPSTUB_AUTOCREATE=0",
                "BXR_DIR_PATH=" + install,   "DFA_SI_ZQ_PASSWORD=right",
                "WTDRIVER_STATE=" + state,   "BXR_BBB_DRIVER_LIBRARY=" + driverLibrary,
                "BXR_BBB_NO_SHADOW=1"};
            if (scheduled) env.push_back("BXR_MAST=1");
            env.insert(env.end(), extra.begin(), extra.end());
            for (const std::string &e : env)
                putenv(strdup(e.c_str()));
            std::vector<std::string> all = {KP_KELSAVE,
                                            "-a",
                                            "DFA_SI_ZQ_HOST=zq1",
                                            "-a",
                                            "DFA_SI_ZQ_USER=backup",
                                            "-a",
                                            "DFA_SI_DEVICE_PATH=su1"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (const std::string &a : all)
                argv.push_back(strdup(a.c_str()));
            argv.push_back(nullptr);
            execv(KP_KELSAVE, argv.data());
            _exit(127);
        }
        return pid;
    }

    ran wait_kelsave(pid_t pid)
    {
        std::string outPath = dir.file("kelsave.out");
        ran r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(outPath);
        return r;
    }

    // kelrecover as the managing service runs it, with the driver stand-in kelsave loads.
    ran kelrecover(const std::vector<std::string> &args)
    {
        std::string outPath = dir.file("kelrecover.out");
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            for (const std::string &e :
                 {"ZQPSTUB_ROOT=" + appliance, "BXR_DIR_PATH=" + install, "WTDRIVER_STATE=" + state,
                  "BXR_BBB_DRIVER_LIBRARY=" + driverLibrary, std::string("BXR_MAST=1")})
                putenv(strdup(e.c_str()));
            std::vector<char *> argv = {strdup(KP_KELRECOVER)};
            for (const std::string &a : args)
                argv.push_back(strdup(a.c_str()));
            argv.push_back(nullptr);
            execv(KP_KELRECOVER, argv.data());
            _exit(127);
        }
        ran r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(outPath);
        return r;
    }

    std::string jq(const std::string &filter, const std::string &file)
    {
        std::string out;
        sh("jq -r '" + filter + "' '" + file + "'", &out);
        return trimmed(out);
    }

    // The catalogue's rows of asset: "id|level", oldest first.
    std::vector<std::string> rows(const std::string &asset)
    {
        std::string out;
        sh("sqlite3 '" + catalogue +
               "' \"select transactionId || '|' || backupLevel from tbl_backups where "
               "SavesetName = '" +
               asset + "' order by endTime;\"",
           &out);
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(out.substr(at, nl - at));
        return lines;
    }

    // The image file of the save set id on the appliance.
    std::string image_of(const std::string &id)
    {
        std::string found;
        sh("find '" + appliance + "/zq1/su1' -path '*/data_ss/*' -name '" + id + ".ss' -type f | head -1",
           &found);
        return trimmed(found);
    }

    // Remounts v read-write, runs change in it, and mounts it read-only again.
    int rewrite_volume(const Volume &v, const std::string &change)
    {
        return sh("umount '" + v.mount + "' && mount " + v.loop + " '" + v.mount + "' && cd '" + v.mount +
                  "' && " + change + " && cd / && umount '" + v.mount + "' && mount -o ro " + v.loop + " '" +
                  v.mount + "'");
    }

    // same_used_blocks SOURCE TARGET: the two devices' used blocks (free blocks left as holes) are
    // the same, but for the primary superblock's mount bookkeeping, which the restore's remount of
    // the target moves; the superblock's other fields are compared one by one.
    void same_used_blocks(const std::string &source, const std::string &target, const std::string &what)
    {
        std::string a = dir.file(what + ".source"), b = dir.file(what + ".target"), out;
        ASSERT_EQ(
            sh("e2image -ra " + source + " '" + a + "' && e2image -ra " + target + " '" + b + "'", &out), 0)
            << out;
        EXPECT_EQ(sh("cmp -i 2048 '" + a + "' '" + b + "'", &out), 0) << what << ": " << out;
        std::string sa, sb;
        sh("dumpe2fs -h " + source +
               " 2>/dev/null | grep -vE '^(Last mount time|Last write time|Mount count|"
               "Lifetime writes|Checksum|Last mounted on|Filesystem state):'",
           &sa);
        sh("dumpe2fs -h " + target +
               " 2>/dev/null | grep -vE '^(Last mount time|Last write time|Mount count|"
               "Lifetime writes|Checksum|Last mounted on|Filesystem state):'",
           &sb);
        EXPECT_EQ(sa, sb) << what;
        EXPECT_NE(sa.find("Block count:"), std::string::npos) << sa;
    }

    // kelrecover restores the backup id onto the target volume's device.
    ran restore(const std::string &id, const Volume &target)
    {
        std::string encoded;
        sh("printf right | base64", &encoded);
        // -i y: with no terminal to ask on, a volume is overwritten only when told so.
        return kelrecover({"-S", id, "-i", "y", "-r", target.loop, "-h", "DFA_SI_ZQ_HOST=zq1", "-h",
                           "DFA_SI_DEVICE_PATH=su1", "-h", "DFA_SI_ZQ_USER=backup", "-h",
                           "DFA_SI_ZQ_PASSWORD=" + trimmed(encoded)});
    }

    // qemu-img finds the image clean and its raw form is the GPT disk around the volume's bytes.
    void expect_disk_of(const std::string &vhdx, const Volume &v)
    {
        std::string out;
        EXPECT_EQ(sh("qemu-img check -f vhdx '" + vhdx + "'", &out), 0) << out;
        std::string raw = vhdx + ".raw";
        ASSERT_EQ(sh("qemu-img convert -f vhdx -O raw '" + vhdx + "' '" + raw + "'"), 0);
        EXPECT_EQ(sh("cmp -n " + std::to_string(VOLUME) + " -i 2097152:0 '" + raw + "' " + v.loop), 0);
        out.clear();
        EXPECT_EQ(sh("sgdisk -v '" + raw + "'", &out), 0) << out;
    }
};

// The disk of the image at vhdx copied by the stream pump's restore onto the file disk.
void restore_disk(const std::string &vhdx, const std::string &disk)
{
    std::wstring path(vhdx.begin(), vhdx.end());
    VdfHandle *h = OpenVdfFile(path.c_str(), true, nullptr);
    ASSERT_NE(h, nullptr) << vhdx;
    MergeGeometry g;
    g.virtualDiskSize = h->virtualDiskSize;
    g.blockSize = h->blockSize;
    g.chunkRatio = h->chunkRatio;
    g.logicalSectorSize = h->logicalSectorSize;
    {
        VhdxMergeStream merged({&h->bat}, {h->stream}, {h}, g, 1, 0);
        ASSERT_EQ(sh("truncate -s " + std::to_string(merged.GetLength()) + " '" + disk + "'"), 0);
        KpStream out;
        ASSERT_TRUE(out.Open(disk.c_str(), O_RDWR, 0));
        StreamPump pump(&merged, &out, nullptr, 524288, 524288, 0);
        pump.SetRestore(true);
        int32_t number = 1;
        bool readerWriter = true, shared = false;
        pump.SetStreamOptions(number, readerWriter, shared);
        ASSERT_NO_THROW(pump.Run());
    }
    CloseVdf(h);
}

} // namespace

TEST_F(BlockRun, AVolumeGoesFullThenIncrementalAndTheRestoredChainHoldsItsFiles)
{
    const Volume *v = add_volume("vol", "09080706050403020100010203040506");
    if (v == nullptr) GTEST_SKIP() << "no loop device or mount here";
    // Every backup is validated by the checksum tool, which keeps its arguments and environment;
    // its path is longer than the 63 characters a name was once cut to.
    std::string tools =
        dir.file("a folder whose name makes the tool's path longer than sixty-three characters");
    ASSERT_EQ(mkdir(tools.c_str(), 0700), 0);
    std::string tool = tools + "/checksum", seen = dir.file("seen");
    std::ofstream(tool) << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo ==; env; echo ==; } >> '" << seen
                        << "'\nexit 0\n";
    chmod(tool.c_str(), 0755);
    std::ofstream(install + "/settings/.kelsave.filewardconfig")
        << "--backup-validation-script=" << tool << "\n";
    std::string order = work_order({v});
    std::string response = dir.file("order_response.json");

    ran full = kelsave({"-a", "log=kelsave-run.log", "-I", order, v->mount}, false);
    ASSERT_EQ(full.status, 0) << full.out;
    EXPECT_NE(full.out.find("Summary: Total assets: 1, successful: 1, unsuccessful: 0"), std::string::npos)
        << full.out;
    EXPECT_NE(full.out.find("level: full, tech: BBB"), std::string::npos) << full.out;
    EXPECT_EQ(jq(".response.status", response), "SUCCESS");
    EXPECT_EQ(jq(".errors", response), "");
    std::vector<std::string> r = rows(v->mount);
    ASSERT_EQ(r.size(), 1u) << slurp(response);
    std::string fullId = r[0].substr(0, r[0].find('|'));
    EXPECT_EQ(r[0], fullId + "|full");
    EXPECT_EQ(
        jq("[.. | objects | select(.status? == \"SUCCESS\" and .name? == \"" + v->mount + "\")] | length",
           response),
        "1")
        << slurp(response);
    std::string fullImage = image_of(fullId);
    ASSERT_FALSE(fullImage.empty()) << full.out;
    ASSERT_NO_FATAL_FAILURE(expect_disk_of(fullImage, *v));
    // The block save had the tool generate the snapshot's checksums, and the run had it validate the
    // backup against them after: both for the backup's identifier and asset, without the password or
    // the log file among the arguments.
    std::vector<std::string> calls;
    std::string record = slurp(seen);
    for (size_t at = 0, end; (end = record.find("==\n", at)) != std::string::npos;
         at = record.find("==\n", end + 3) + 3)
        calls.push_back(record.substr(at, end - at));
    ASSERT_EQ(calls.size(), 2u) << record;
    EXPECT_NE(
        calls[0].find("\n-a\nDFA_SI_TECHNOLOGY=BBB\n-a\nDFA_SI_OPERATION=generate\n-S\n" + fullId + "\n-c\n"),
        std::string::npos)
        << calls[0];
    EXPECT_NE(calls[0].find("-a\nDFA_SI_SNAPVOL=/"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("-a\nDFA_SI_OPERATION=validate\n-S\n" + fullId + "\n-c\n"), std::string::npos)
        << calls[1];
    for (const std::string &args : calls) {
        EXPECT_TRUE(args.ends_with("\n" + v->mount + "\n")) << args;
        EXPECT_EQ(args.find("right"), std::string::npos) << args;
        EXPECT_EQ(args.find("kelsave-run.log"), std::string::npos) << args;
    }

    // Files change; the driver records the blocks written.
    std::string before = dir.file("before.img"), changed = dir.file("changed");
    ASSERT_EQ(sh("cp " + v->loop + " '" + before + "' && umount '" + v->mount + "' && mount " + v->loop +
                 " '" + v->mount + "' && seq 5 30000 > '" + v->mount +
                 "/sub/numbers' && head -c 300000 /dev/urandom > '" + v->mount + "/new' && rm '" + v->mount +
                 "/a' && umount '" + v->mount + "' && mount -o ro " + v->loop + " '" + v->mount + "'"),
              0);
    ASSERT_EQ(sh("cp -a '" + v->mount + "' '" + changed + "'"), 0);
    std::string count;
    ASSERT_EQ(sh("WTDRIVER_STATE='" + state + "' " KP_WTDRIVERCTL " changes " + v->loop + " '" + before + "'",
                 &count),
              0);
    EXPECT_GT(std::stoi(count), 0);

    ran incr = kelsave({"-l", "incr", "-I", order, v->mount}, true);
    ASSERT_EQ(incr.status, 0) << incr.out;
    // An incremental that could not find its base would have become a full.
    EXPECT_NE(incr.out.find("level: incr, tech: BBB"), std::string::npos) << incr.out;
    EXPECT_EQ(jq(".response.status", response), "SUCCESS");
    r = rows(v->mount);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], fullId + "|full");
    std::string incrId = r[1].substr(0, r[1].find('|'));
    EXPECT_EQ(r[1], incrId + "|incr");
    std::string incrImage = image_of(incrId);
    ASSERT_FALSE(incrImage.empty());
    ASSERT_NO_FATAL_FAILURE(expect_disk_of(incrImage, *v));
    EXPECT_NE(sh("cmp -s '" + fullImage + ".raw' '" + incrImage + ".raw'"), 0)
        << "the incremental holds the change";
    // The identifiers the front reserved hold no backup and leave nothing behind: the two images are all.
    std::string all, two;
    sh("find '" + appliance + "/zq1/su1' -path '*/data_ss/*' -name '*.ss' | sort", &all);
    sh("printf '%s\\n' '" + fullImage + "' '" + incrImage + "' | sort", &two);
    EXPECT_EQ(all, two);

    std::string disk = dir.file("restored.disk"), restored = dir.file("restored.img"), out = dir.file("out");
    ASSERT_NO_FATAL_FAILURE(restore_disk(incrImage, disk));
    ASSERT_EQ(sh("dd if='" + disk + "' of='" + restored + "' bs=1M skip=2 count=24 status=none"), 0);
    std::string fsck;
    EXPECT_EQ(sh("e2fsck -fn '" + restored + "'", &fsck), 0) << fsck;
    ASSERT_EQ(sh("mkdir '" + out + "' && debugfs -R 'rdump / " + out + "' '" + restored + "'"), 0);
    std::string diff;
    EXPECT_EQ(sh("diff -r --no-dereference -x lost+found '" + out + "' '" + changed + "'", &diff), 0) << diff;
    EXPECT_EQ(trimmed(kptest::command_output("readlink '" + out + "/link'")), "sub/numbers");
    EXPECT_NE(slurp(seen).find("-S\n" + incrId + "\n"), std::string::npos);
}

// The checksum tool itself: kelsave has it generate the snapshot's checksums
// during the backup and validate the stored image against them after; the
// image is mounted by a kelrecover stand-in (no iSCSI initiator here) from
// the appliance's VHDX file. A backup whose image lost a file fails.
TEST_F(BlockRun, TheChecksumToolValidatesTheStoredImageAgainstTheSnapshot)
{
    const Volume *v = add_volume("vol", "2122232425262728292a2b2c2d2e2f30");
    if (v == nullptr) GTEST_SKIP() << "no loop device or mount here";
    opt.folder("quenapps/fileward/validation");
    std::string bin = opt.folder("quenapps/fileward/bin"), fake = dir.file("fake");
    ASSERT_EQ(mkdir(fake.c_str(), 0700), 0);
    // The host name is the one the tool was given (-c): kelrecover mounts below it.
    std::ofstream(bin + "/kelrecover")
        << "#!/bin/sh\nfake='" << fake << "'\nprintf '%s\\n' \"$*\" >> $fake/calls\nmode= ssid=\n"
        << "while [ $# -gt 0 ]; do case $1 in -k) mode=$2; shift;; -S) ssid=$2; shift;; esac; shift; done\n"
        << "host=$(tr '\\000' '\\n' < /proc/$PPID/cmdline | sed -n '/^-c$/{n;p;q}')\n"
        << "dir=/opt/quenapps/fileward/tmp/BBB/$host/$ssid\n"
        << "case $mode in\nmount)\n"
        << "  image=$(find '" << appliance << "/zq1/su1' -path '*/data_ss/*' -name \"$ssid.ss\" -type f)\n"
        << "  qemu-img convert -f vhdx -O raw \"$image\" $fake/disk || exit 1\n"
        << "  dd if=$fake/disk of=$fake/volume bs=1M skip=2 count=24 status=none || exit 1\n"
        << "  if [ -e $fake/lose ]; then debugfs -w -R \"rm $(cat $fake/lose)\" $fake/volume || exit 1; fi\n"
        << "  mkdir -p \"$dir\" && mount -o ro,loop $fake/volume \"$dir\" ;;\n"
        << "unmount) umount \"$dir\" && rmdir \"$dir\" ;;\nesac\n";
    chmod((bin + "/kelrecover").c_str(), 0755);
    std::ofstream(install + "/settings/.kelsave.filewardconfig")
        << "--backup-validation-script=" KP_KELTOOL "\n";
    std::string order = work_order({v});
    std::string response = dir.file("order_response.json");

    ran full = kelsave({"-I", order, v->mount}, false);
    ASSERT_EQ(full.status, 0) << full.out << slurp(fake + "/calls");
    EXPECT_EQ(jq(".response.status", response), "SUCCESS");
    std::vector<std::string> r = rows(v->mount);
    ASSERT_EQ(r.size(), 1u);
    std::string id = r[0].substr(0, r[0].find('|'));
    // A row per folder and regular file of the snapshot, the link left out.
    std::string names;
    EXPECT_EQ(sh("sqlite3 /opt/quenapps/fileward/validation/metadata/" + id +
                     " 'select filename from filesystem order by filename'",
                 &names),
              0);
    EXPECT_EQ(names, v->mount + "\na\nlost+found\nnumbers\nsub\n");
    const std::string target = "-h DFA_SI_ZQ_HOST=zq1 -h DFA_SI_ZQ_USER=backup -h DFA_SI_DEVICE_PATH=su1";
    EXPECT_EQ(slurp(fake + "/calls"),
              target + " -k mount -S " + id + "\n" + target + " -k unmount -S " + id + "\n");
    EXPECT_FALSE(std::ifstream("/opt/quenapps/fileward/validation/tmp/validate_" + id).good());

    // The next backup's image comes back without a file: its validation fails, and the backup with it.
    std::ofstream(fake + "/lose") << "/sub/numbers\n";
    ran second = kelsave({"-I", order, v->mount}, false);
    EXPECT_EQ(second.status, 1) << second.out;
    r = rows(v->mount);
    ASSERT_FALSE(r.empty());
    std::string secondId = r.back().substr(0, r.back().find('|'));
    std::string result = "/opt/quenapps/fileward/validation/tmp/validate_" + secondId;
    EXPECT_EQ(jq(".status", result), "unsuccessful");
    EXPECT_EQ(jq(".fileList[]", result), v->mount + "/sub/numbers");
    EXPECT_EQ(jq("[.. | objects | select(.name? == \"" + v->mount + "\") | .status] | join(\",\")", response),
              "FAILURE")
        << slurp(response);
    EXPECT_NE(second.out.find("successful: 0, unsuccessful: 1"), std::string::npos) << second.out;
    EXPECT_EQ(jq(".response.status", response), "FAILURE") << slurp(response);
}

TEST_F(BlockRun, OneFailingVolumeFailsOnlyItself)
{
    const Volume *a = add_volume("first", "0102030405060708090a0b0c0d0e0f10");
    const Volume *b = a != nullptr ? add_volume("second", "1112131415161718191a1b1c1d1e1f20") : nullptr;
    if (b == nullptr) GTEST_SKIP() << "no loop device or mount here";
    a = &volumes[0];
    // The driver refuses the first volume's start of tracking (EIO): its session cannot begin.
    ASSERT_EQ(ctl("fail c010a105 5"), 0);
    std::string order = work_order({a, b});
    ran run = kelsave({"-I", order, a->mount, b->mount}, false);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Summary: Total assets: 2, successful: 1, unsuccessful: 1"), std::string::npos)
        << run.out;
    std::string response = dir.file("order_response.json");
    EXPECT_EQ(jq(".response.status", response), "PARTIAL_SUCCESS") << slurp(response);
    EXPECT_TRUE(rows(a->mount).empty()) << "a failed backup has no catalogue row";
    std::vector<std::string> r = rows(b->mount);
    ASSERT_EQ(r.size(), 1u);
    std::string id = r[0].substr(0, r[0].find('|'));
    std::string image = image_of(id);
    ASSERT_FALSE(image.empty());
    ASSERT_NO_FATAL_FAILURE(expect_disk_of(image, *b));
    // The failed volume left nothing on the data target.
    std::string all;
    sh("find '" + appliance + "/zq1/su1' -path '*/data_ss/*' -name '*.ss'", &all);
    EXPECT_EQ(all, image + "\n");
}

// An asset in the run's cancel list before its turn is not backed up and
// ends cancelled; the other one is backed up.
TEST_F(BlockRun, AnAssetCancelledBeforeItsTurnIsNotBackedUp)
{
    const Volume *a = add_volume("first", "5152535455565758595a5b5c5d5e5f60");
    const Volume *b = a != nullptr ? add_volume("second", "6162636465666768696a6b6c6d6e6f70") : nullptr;
    if (b == nullptr) GTEST_SKIP() << "no loop device or mount here";
    a = &volumes[0];
    std::string order = work_order({a, b});
    ran run = kelsave({"-a", "BXR_DFA_SI_CANCEL_LIST=t0", "-I", order, a->mount, b->mount}, false);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("successful: 1, unsuccessful: 0, invalid: 0, canceled: 1."), std::string::npos)
        << run.out;
    EXPECT_EQ(jq(".response.status", dir.file("order_response.json")), "CANCELED");
    EXPECT_TRUE(rows(a->mount).empty());
    std::vector<std::string> r = rows(b->mount);
    ASSERT_EQ(r.size(), 1u);
    std::string image = image_of(r[0].substr(0, r[0].find('|')));
    std::string all;
    sh("find '" + appliance + "/zq1/su1' -path '*/data_ss/*' -name '*.ss'", &all);
    EXPECT_EQ(all, image + "\n") << "nothing of the cancelled asset was written";
}

// Without client-direct access nothing is backed up block by block: the run
// fails with its message and leaves no backup behind.
TEST_F(BlockRun, WithoutDirectAccessNothingIsBackedUp)
{
    const Volume *v = add_volume("vol", "4142434445464748494a4b4c4d4e4f50");
    if (v == nullptr) GTEST_SKIP() << "no loop device or mount here";
    std::string order = work_order({v});
    ran run = kelsave({"-a", "DIRECT_ACCESS=No", "-I", order, v->mount}, false);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Block based backups are only supported with Client Direct."), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("successful: 0, unsuccessful: 1"), std::string::npos) << run.out;
    EXPECT_EQ(jq(".response.status", dir.file("order_response.json")), "FAILURE");
    EXPECT_TRUE(rows(v->mount).empty());
    std::string images;
    sh("find '" + appliance + "/zq1/su1' -path '*/data_ss/*' -name '*.ss' -size +1k", &images);
    EXPECT_EQ(images, "") << "no image was written";
}

// A central run whose folder asset has filters of its own keeps it file-based
// while the volume goes block-based: the one run gives both results.
TEST_F(BlockRun, AMixedWorkOrderBacksTheFolderUpByFilesAndTheVolumeByBlocks)
{
    const Volume *folder = add_volume("folder", "2122232425262728292a2b2c2d2e2f30");
    const Volume *v = folder != nullptr ? add_volume("vol", "3132333435363738393a3b3c3d3e3f40") : nullptr;
    if (v == nullptr) GTEST_SKIP() << "no loop device or mount here";
    folder = &volumes[0];
    // The managing service's bus, which a central run publishes on.
    bustest::patient_publishers patience;
    kptest::tempdir received;
    bustest::pypeer proxy({"proxy", received.path(), "100"});
    std::istringstream words(proxy.line());
    std::string tag, writePort, readPort;
    words >> tag >> writePort >> readPort;
    ASSERT_EQ(tag, "ports");
    const std::string job = "6f1c2d3e-4a5b-4c6d-8e7f-a1b2c3d4e5f6";
    std::ofstream(install + "/tmp/backup_" + job + ".json")
        << R"({"arguments": {"backupArguments": {"backupParameters": {}, "agentBus": {"ipAddress": "127.0.0.1", )"
        << R"("writePort": ")" << writePort << R"(", "readPort": ")" << readPort
        << R"(", "msgFrequency": "2"}, )"
        << R"("assetInfo": [{"assetObject": {"name": ")" << folder->mount
        << R"("}, "taskId": "t0", "filters": [{"type": "INCLUSION", "logical_operator": "OR", "conditions": [)"
        << R"({"fieldName": "filePath", "operator": "IN", "values": [")" << folder->mount
        << R"(/sub"]}]}]}, {"assetObject": {"name": ")" << v->mount << R"("}, "taskId": "t1"}]}}})";
    std::string order = work_order({folder, v});
    ran run = kelsave({"-a", "JOB_ID=" + job, "-I", order, folder->mount, v->mount}, false);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("tech: FBB"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tech: BBB"), std::string::npos) << run.out;
    std::string response = dir.file("order_response.json");
    EXPECT_EQ(jq(".response.status", response), "SUCCESS") << slurp(response);
    EXPECT_EQ(jq(".response.jobId", response), job);
    ASSERT_EQ(rows(folder->mount).size(), 1u);
    std::vector<std::string> r = rows(v->mount);
    ASSERT_EQ(r.size(), 1u);
    std::string image = image_of(r[0].substr(0, r[0].find('|')));
    ASSERT_FALSE(image.empty());
    expect_disk_of(image, *v);
}

// A volume backed up by hand (-H) publishes nothing, and its backup still
// reaches the data target's copy of the catalogue.
TEST_F(BlockRun, AVolumeBackedUpByHandIsInTheDataTargetsCatalogue)
{
    const Volume *v = add_volume("vol", "6162636465666768696a6b6c6d6e6f70");
    if (v == nullptr) GTEST_SKIP() << "no loop device or mount here";
    ran run = kelsave({"-H", "x", v->mount}, false);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("Summary:"), std::string::npos) << "no summary by hand";
    std::vector<std::string> local = rows(v->mount);
    ASSERT_EQ(local.size(), 1u) << run.out;
    std::string remote;
    sh("find '" + appliance + "/zq1/su1' -name fwdb.rec -type f | head -1", &remote);
    remote = trimmed(remote);
    ASSERT_FALSE(remote.empty()) << "no catalogue on the data target";
    std::string out;
    sh("sqlite3 '" + remote +
           "' \"select transactionId || '|' || backupLevel from tbl_backups where SavesetName = '" +
           v->mount + "';\"",
       &out);
    EXPECT_EQ(trimmed(out), local[0]);
}

// In a session of both technologies the engine runs on a thread of its own:
// with the volume's image write held by the appliance until the folder's
// backup is committed, the folder is backed up all the same, and once the
// write goes on both backups finish.
TEST_F(BlockRun, AMixedSessionBacksTheFolderUpWhileTheVolumeIsStillBeingWritten)
{
    const Volume *folder = add_volume("folder", "4142434445464748494a4b4c4d4e4f50");
    const Volume *v = folder != nullptr ? add_volume("vol", "5152535455565758595a5b5c5d5e5f60") : nullptr;
    if (v == nullptr) GTEST_SKIP() << "no loop device or mount here";
    folder = &volumes[0];
    std::string order = dir.file("order.json");
    {
        // The folder by files, the volume by blocks.
        std::ofstream o(order);
        o << "{\"version\": \"1.0\", \"container\": [";
        for (size_t i = 0; i < volumes.size(); i++)
            o << (i ? ", " : "") << "{\"containerName\": \"c" << i << "\", \"assetName\": \""
              << volumes[i].mount << "\", \"naturalId\": \"n" << i << "\", \"ssid\": \"\", \"taskId\": \"t"
              << i << "\", \"sizeInBytes\": \"100\", \"mountedOnPath\": \"" << volumes[i].mount
              << "\", \"mountType\": \"ext4\", \"mountVersion\": \"1\", \"createContainer\": \"true\"}";
        o << "]}";
    }
    const std::string job = "7a1c2d3e-4a5b-4c6d-8e7f-a1b2c3d4e5f6";
    std::ofstream(install + "/tmp/backup_" + job + ".json")
        << R"({"arguments": {"backupArguments": {"backupParameters": {}, "assetInfo": [{"assetObject": {"name": ")"
        << folder->mount
        << R"("}, "taskId": "t0", "filters": [{"type": "INCLUSION", "logical_operator": "OR", )"
        << R"("conditions": [{"fieldName": "filePath", "operator": "IN", "values": [")" << folder->mount
        << R"(/sub"]}]}]}, {"assetObject": {"name": ")" << v->mount << R"("}, "taskId": "t1"}]}}})";
    // The volume's image is the only container named by its save time alone.
    const std::string gate = dir.file("gate");
    pid_t pid = start_kelsave(
        {"-a", "JOB_ID=" + job, "-I", order, folder->mount, v->mount}, false,
        {"ZQPSTUB_FAULTS=zqp_write(*/data_ss/*/[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]"
         ".ss)#1=hold:" +
         gate});
    const std::string committed = "Metadata committed successfully for '" + folder->mount + "'";
    bool held = false, folderDone = false;
    // Bounded only against a hang; each step waits for what the run writes.
    for (int i = 0; i < 60000 && !(held && folderDone); i++) {
        held = held || access((gate + ".held").c_str(), F_OK) == 0;
        folderDone = folderDone || slurp(dir.file("kelsave.out")).find(committed) != std::string::npos;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        usleep(10000);
    }
    std::ofstream(gate) << "go";
    ASSERT_NE(pid, -1) << "kelsave ended while the volume's write was held: "
                       << slurp(dir.file("kelsave.out"));
    ran run = wait_kelsave(pid);
    EXPECT_TRUE(held) << "the volume's image write was never reached";
    EXPECT_TRUE(folderDone) << "the folder was not backed up while the volume's write was held";
    EXPECT_EQ(run.status, 0) << run.out;
    std::string response = dir.file("order_response.json");
    EXPECT_EQ(jq(".response.status", response), "SUCCESS") << slurp(response);
    ASSERT_EQ(rows(folder->mount).size(), 1u);
    std::vector<std::string> r = rows(v->mount);
    ASSERT_EQ(r.size(), 1u);
    std::string image = image_of(r[0].substr(0, r[0].find('|')));
    ASSERT_FALSE(image.empty());
    expect_disk_of(image, *v);
}

// The validation hands the tool the program's usable arguments: never the
// appliance password nor a log file; a tool that fails fails the backup.
TEST(BlockValidation, TheToolGetsNoPasswordNorLogFileAndItsFailureFailsTheBackup)
{
    kptest::tempdir dir;
    std::string tool = dir.file("checksum"), seen = dir.file("seen"), status = dir.file("status");
    std::ofstream(tool) << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo ==; env; echo ==; } >> '" << seen
                        << "'\nexit $(cat '" << status << "' 2>/dev/null || echo 0)\n";
    chmod(tool.c_str(), 0755);
    RunResults results;
    for (auto r : {std::make_pair("100", 0), std::make_pair("200", 1)}) {
        AssetResult a;
        a.saveSetId = r.first;
        a.assetPath = std::string("/v") + r.first;
        a.status = 1;
        a.fileBased = r.second;
        results.records[a.saveSetId] = a;
    }
    const std::vector<std::string> args = {"/usr/bin/kelsave", "-a",   "DFA_SI_ZQ_PASSWORD=s3cret", "-a",
                                           "log=/var/run.log", "-a",   "DFA_SI_ZQ_HOST=zq1",        "-I",
                                           "/w/order.json",    "/v100"};
    validate_block_based_backups(results, tool, args, "client-a");
    std::string got = slurp(seen);
    std::string argv = got.substr(0, got.find("==\n"));
    EXPECT_EQ(argv, "-a\nDFA_SI_ZQ_HOST=zq1\n-a\nDFA_SI_OPERATION=validate\n-S\n100\n-c\nclient-a\n/v100\n");
    EXPECT_EQ(got.find("run.log"), std::string::npos) << got;
    EXPECT_EQ(argv.find("s3cret"), std::string::npos) << got;
    EXPECT_EQ(results.records["100"].status, 1);
    EXPECT_EQ(results.records["200"].status, 1) << "a file-based backup is not the tool's";

    std::ofstream(status) << "3\n";
    validate_block_based_backups(results, tool, args, "client-a");
    EXPECT_EQ(results.records["100"].status, 0);
    EXPECT_EQ(results.records["200"].status, 1);
}

// A run of several volumes hands the tool each backup's own asset, not the
// last one the program was given: under another name none of its rows matches.
TEST(BlockValidation, EachBackupIsValidatedUnderItsOwnAsset)
{
    kptest::tempdir dir;
    std::string tool = dir.file("checksum"), seen = dir.file("seen");
    std::ofstream(tool) << "#!/bin/sh\nprintf '%s %s\\n' \"$6\" \"$9\" >> '" << seen << "'\n";
    chmod(tool.c_str(), 0755);
    RunResults results;
    for (const char *id : {"100", "300"}) {
        AssetResult a;
        a.saveSetId = id;
        a.assetPath = std::string("/v") + id;
        a.status = 1;
        a.fileBased = 0;
        results.records[a.saveSetId] = a;
    }
    validate_block_based_backups(results, tool, {"/usr/bin/kelsave", "-a", "DFA_SI_ZQ_HOST=zq1", "/v300"},
                                 "client-a");
    EXPECT_EQ(slurp(seen), "100 /v100\n300 /v300\n");
}

// The two programs, not their libraries: kelsave backs a volume of files,
// ACLs and extended attributes up block by block, full and then incremental,
// and kelrecover restores each, by the id kelsave reported, onto a second
// volume of the same size. The used blocks of the two devices are the same,
// and the mounted trees compare equal with their ACLs and attributes.
TEST_F(BlockRun, KelrecoverRestoresKelsavesFullAndIncrementalOntoAnotherVolume)
{
    const Volume *v = add_volume("vol", "2122232425262728292a2b2c2d2e2f30");
    const Volume *t = v != nullptr ? add_volume("target", "3132333435363738393a3b3c3d3e3f40") : nullptr;
    if (t == nullptr) GTEST_SKIP() << "no loop device or mount here";
    v = &volumes[0];
    auto rewrite = [&](const std::string &change) { return rewrite_volume(*v, change); };
    ASSERT_EQ(rewrite("setfacl -m u:nobody:r-- a && setfattr -n user.seed -v one sub/numbers && "
                      "setfattr -n user.dir -v d sub && chmod 0640 sub/numbers"),
              0);
    std::string order = work_order({v});
    // The restored device, unmounted, holds the source's used blocks; mounted read-only, its tree
    // compares equal with diff -r, getfacl and getfattr.
    auto compare_trees = [&](const std::string &restoredDevice, const std::string &what) {
        std::string at = dir.file("mounted-" + what);
        ASSERT_EQ(sh("mkdir -p '" + at + "' && mount -o ro " + restoredDevice + " '" + at + "'"), 0) << what;
        std::string diff, acl1, acl2, xa1, xa2;
        EXPECT_EQ(sh("diff -r --no-dereference '" + v->mount + "' '" + at + "'", &diff), 0) << what << diff;
        sh("cd '" + v->mount + "' && getfacl -R -p . | sort", &acl1);
        sh("cd '" + at + "' && getfacl -R -p . | sort", &acl2);
        EXPECT_EQ(acl1, acl2) << what;
        sh("cd '" + v->mount + "' && getfattr -R -d -m - . | sort", &xa1);
        sh("cd '" + at + "' && getfattr -R -d -m - . | sort", &xa2);
        EXPECT_EQ(xa1, xa2) << what;
        EXPECT_NE(xa1.find("user.seed"), std::string::npos) << xa1;
        sh("umount '" + at + "'");
    };
    ran full = kelsave({"-I", order, v->mount}, false);
    ASSERT_EQ(full.status, 0) << full.out;
    std::string fullId = reported(full.out);
    ASSERT_FALSE(fullId.empty()) << full.out;
    // The source as the full saw it, kept for the comparison after the restore.
    std::string fullSource = dir.file("full-source.img");
    ASSERT_EQ(sh("cp " + v->loop + " '" + fullSource + "'"), 0);
    // The restore replaces a mounted volume: the target holds a file system of its own.
    ran back = restore(fullId, *t);
    ASSERT_EQ(back.status, 0) << back.out;
    sh("umount " + t->loop);
    ASSERT_NO_FATAL_FAILURE(same_used_blocks(fullSource, t->loop, "full"));
    compare_trees(t->loop, "full");

    std::string before = dir.file("before.img");
    ASSERT_EQ(sh("cp " + v->loop + " '" + before + "'"), 0);
    ASSERT_EQ(rewrite("seq 5 30000 > sub/numbers && head -c 300000 /dev/urandom > new && rm a && "
                      "setfattr -n user.seed -v two sub/numbers && setfacl -m g:nogroup:rw- new"),
              0);
    // The driver records the blocks written.
    ASSERT_EQ(ctl("changes " + v->loop + " '" + before + "'"), 0);
    ran incr = kelsave({"-l", "incr", "-I", order, v->mount}, true);
    ASSERT_EQ(incr.status, 0) << incr.out;
    ASSERT_NE(incr.out.find("level: incr, tech: BBB"), std::string::npos) << incr.out;
    std::string incrId = reported(incr.out);
    ASSERT_FALSE(incrId.empty()) << incr.out;
    ASSERT_EQ(sh("mount " + t->loop + " '" + t->mount + "'"), 0);
    back = restore(incrId, *t);
    ASSERT_EQ(back.status, 0) << back.out;
    sh("umount " + t->loop);
    ASSERT_NO_FATAL_FAILURE(same_used_blocks(v->loop, t->loop, "incremental"));
    compare_trees(t->loop, "incremental");
}

// Without the write-tracking driver a volume the automatic choice would back
// up block by block goes file by file: the run says why, as a warning in its
// log and in its response file, and the backup restores equal.
TEST_F(BlockRun, WithoutTheDriverTheSwitchToFileBasedBackupIsAWarning)
{
    const Volume *v = add_volume("vol", "7172737475767778797a7b7c7d7e7f80");
    if (v == nullptr) GTEST_SKIP() << "no loop device or mount here";
    std::string order = work_order({v});
    ran run = wait_kelsave(start_kelsave({"-a", "log=kelsave-run.log", "-I", order, v->mount}, false,
                                         {"BXR_BBB_DRIVER_LIBRARY="}));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("level: full, tech: FBB"), std::string::npos) << run.out;
    const std::string why = "Session contains unsupported BBB asset '" + v->mount +
                            "'. All assets in session will be backed up using FBB.";
    EXPECT_NE(run.out.find("Warning: " + why + "\n"), std::string::npos) << run.out;
    EXPECT_NE(slurp(install + "/logs/kelsave-run.log").find("Warning: " + why), std::string::npos);
    std::string response = dir.file("order_response.json");
    EXPECT_EQ(jq(".response.warnings[0]", response), why) << slurp(response);
    EXPECT_EQ(jq(".response.status", response), "SUCCESS");
}

// A good block-based backup by hand and its restore onto another volume, as
// the controller asks for it (-i y), log their ordinary lines at their own
// level: no line of either log is critical.
TEST_F(BlockRun, AGoodBackupAndItsRestoreLogNoLineAsCritical)
{
    const Volume *v = add_volume("vol", "4142434445464748494a4b4c4d4e4f50");
    const Volume *t = v != nullptr ? add_volume("target", "5152535455565758595a5b5c5d5e5f60") : nullptr;
    if (t == nullptr) GTEST_SKIP() << "no loop device or mount here";
    v = &volumes[0];
    ran full = kelsave({"-I", work_order({v}), v->mount}, false);
    ASSERT_EQ(full.status, 0) << full.out;
    size_t at = full.out.find("save set ID: ");
    ASSERT_NE(at, std::string::npos) << full.out;
    at += strlen("save set ID: ");
    std::string id = full.out.substr(at, full.out.find_first_not_of("0123456789", at) - at);
    std::string encoded;
    sh("printf right | base64", &encoded);
    ran back = kelrecover({"-S", id, "-i", "y", "-r", t->loop, "-h", "DFA_SI_ZQ_HOST=zq1", "-h",
                           "DFA_SI_DEVICE_PATH=su1", "-h", "DFA_SI_ZQ_USER=backup", "-h",
                           "DFA_SI_ZQ_PASSWORD=" + trimmed(encoded)});
    ASSERT_EQ(back.status, 0) << back.out;
    std::string logs, critical;
    sh("ls '" + install + "/logs'", &logs);
    EXPECT_NE(logs.find("kelsave"), std::string::npos) << logs;
    EXPECT_NE(logs.find("kelrecover"), std::string::npos) << logs;
    sh("grep -h ' critical ' '" + install + "/logs/'*", &critical);
    EXPECT_EQ(critical, "") << back.out;
}

// What the block road serves and restores is what the volume held when it was backed up, or a
// failure that names why: each backup of a full and an incremental is compared with a copy of the
// volume taken right after it.
struct BlockChain : BlockRun {
    const Volume *v = nullptr;
    std::string order;

    // A full, then files changed and recorded by the driver, then an incremental; copies[i] is the
    // volume right after backup ids[i].
    std::vector<std::string> ids, copies;

    bool make_volume()
    {
        v = add_volume("vol", "a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
        if (v == nullptr) return false;
        order = work_order({v});
        // 12 MB of data whose image blocks an incremental shares in part with its parent.
        EXPECT_EQ(rewrite_volume(*v, "head -c 12000000 /dev/urandom > big"), 0);
        return true;
    }

    // A backup of level ("full", "incr") that must succeed; its id and the copy are kept.
    ran backup(const std::string &level)
    {
        ran r = kelsave({"-l", level, "-I", order, v->mount}, level != "full");
        std::string id = reported(r.out);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(id.empty()) << r.out;
        std::string copy = dir.file("after-" + std::to_string(ids.size()) + ".img");
        EXPECT_EQ(sh("dd if=" + v->loop + " of='" + copy + "' bs=1M status=none"), 0);
        ids.push_back(id);
        copies.push_back(copy);
        return r;
    }

    // Files of the volume change (change runs in its root) and the driver records the blocks written.
    void change(const std::string &what)
    {
        std::string before = dir.file("before.img");
        ASSERT_EQ(sh("dd if=" + v->loop + " of='" + before + "' bs=1M status=none"), 0);
        ASSERT_EQ(rewrite_volume(*v, what), 0);
        ASSERT_EQ(ctl("changes " + v->loop + " '" + before + "'"), 0);
    }

    // The image of backup id served by bxriscsi as docs/ISCSI.md and docs/INSTALLED.md serve it
    // (a local file, -t 1), read whole by qemu-img into raw; the exit of qemu-img, the log in log.
    int serve(const std::string &id, const std::string &raw, std::string *log)
    {
        std::string list = dir.file("images"), logFile = dir.file("iscsi.log");
        std::ofstream(list) << image_of(id) << "\n";
        std::string out;
        int rc = sh(
            "cd '" + dir.path() + "' && g_pwdenctd=none BXR_DIR_PATH='" + install +
                "' " KP_BXRISCSI " -h 127.0.0.1 -u None -p none -F -t 1 -m 1 -d local -s su1 -A readme -L '" +
                list + "' -R -P '' > '" + logFile +
                "' 2>&1 & iscsi=$!; "
                "until grep -qs 'Socket bind on port' '" +
                logFile +
                "' || ! kill -0 $iscsi 2>/dev/null; do "
                "sleep 0.1; done; port=$(sed -n \"s/.*Socket bind on port '\\([0-9]*\\)'.*/\\1/p\" '" +
                logFile +
                "'); rc=1; [ -n \"$port\" ] && { qemu-img convert -O raw "
                "iscsi://127.0.0.1:$port/iqn.readme:disk/0 '" +
                raw +
                "'; rc=$?; }; "
                "kill $iscsi 2>/dev/null; wait $iscsi; exit $rc",
            &out);
        *log = out + slurp(logFile);
        return rc;
    }
};

// bxriscsi serves a local image file only as the disk it holds: the full's disk and the
// incremental's (whose ranges shared with the full the appliance stand-in keeps elsewhere) are each
// the volume as it was backed up, or the image is refused with a line naming it; never zeros.
TEST_F(BlockChain, ALocalImageIsServedAsTheVolumeItHoldsOrRefused)
{
    if (!make_volume()) GTEST_SKIP() << "no loop device or mount here";
    backup("full");
    ASSERT_NO_FATAL_FAILURE(
        change("seq 7 40000 > sub/numbers && rm a && dd if=/dev/urandom of=big bs=4k seek=1000 count=1 "
               "conv=notrunc status=none"));
    ran incr = backup("incr");
    ASSERT_NE(incr.out.find("level: incr, tech: BBB"), std::string::npos) << incr.out;
    for (size_t i = 0; i < ids.size(); i++) {
        std::string raw = dir.file("served-" + std::to_string(i) + ".raw"), log;
        int rc = serve(ids[i], raw, &log);
        if (i == 0) {
            ASSERT_EQ(rc, 0) << log;
        }
        if (rc == 0) {
            std::string out;
            EXPECT_EQ(
                sh("cmp -n " + std::to_string(VOLUME) + " -i 2097152:0 '" + raw + "' '" + copies[i] + "'",
                   &out),
                0)
                << "backup " << i << ": " << out;
        } else {
            EXPECT_NE(
                log.find("The image file '" + image_of(ids[i]) + "' does not hold the bytes at offset "),
                std::string::npos)
                << log;
        }
    }
}

// Bytes written to a used block of the file big straight to the device (unmounted, as the kernel
// takes no writes to a mounted one), the file system unaware: one 4 KiB block of the driver's list.
// The copy before the write is at before.
static int write_raw_block(const Volume &v, const std::string &before)
{
    return sh(
        "dd if=" + v.loop + " of='" + before + "' bs=1M status=none && block=$(debugfs -R 'bmap big 3000' " +
        v.loop + " 2>/dev/null) && [ -n \"$block\" ] && umount '" + v.mount +
        "' && head -c 1024 /dev/urandom | dd of=" + v.loop +
        " bs=1024 seek=$block conv=notrunc status=none && mount -o ro " + v.loop + " '" + v.mount + "'");
}

// A tracking state cut after its device line (the changes gone) is not taken for an empty list of
// changes: the driver has lost the volume's tracking, the next backup is a full with the warning
// every such fault gives, and it restores the volume as it is.
TEST_F(BlockChain, ACutTrackingStateMakesTheNextBackupAFullThatRestoresEqual)
{
    if (!make_volume()) GTEST_SKIP() << "no loop device or mount here";
    const Volume *t = add_volume("target", "b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
    if (t == nullptr) GTEST_SKIP() << "no second loop device here";
    v = &volumes[0];
    backup("full");
    ASSERT_NO_FATAL_FAILURE(change("seq 9 50000 > sub/numbers && head -c 2000000 /dev/urandom > new"));
    ASSERT_NE(slurp(state).find("\nchanged "), std::string::npos) << slurp(state);
    // Cut after the volume's own line (the stand-in keys a device by its node's device and inode):
    // the state lists the devices in that order, and the target's may come first.
    ASSERT_EQ(sh("d=\"device $(stat -c '%d %i' " + v->loop + ") \" && grep -q \"^$d\" '" + state +
                 "' && sed -n \"1,/^$d/p\" '" + state + "' > '" + state + ".cut' && mv '" + state +
                 ".cut' '" + state + "'"),
              0);
    ran next = backup("incr");
    EXPECT_NE(next.out.find("level: full, tech: BBB"), std::string::npos) << next.out;
    EXPECT_NE(next.out.find("Tracking is not yet enabled on the volume '" + v->mount +
                            "'. Performing a full backup."),
              std::string::npos)
        << next.out;
    ran back = restore(ids[1], *t);
    ASSERT_EQ(back.status, 0) << back.out;
    sh("umount " + t->loop);
    same_used_blocks(copies[1], t->loop, "after-cut");
}

// A change the driver records while an incremental starts is neither lost nor taken twice: the
// recording is held inside the driver's state, after reading it, while the incremental
// starts (an injected pause of the driver stand-in), which waits for it; the incremental then restores the
// volume with the change. And what a committed backup took is reset: an unchanged incremental after it stores
// next to nothing.
TEST_F(BlockChain, ARecordingBesideAnIncrementalIsKeptAndACommittedBackupResetsTheList)
{
    if (!make_volume()) GTEST_SKIP() << "no loop device or mount here";
    const Volume *t = add_volume("target", "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0");
    if (t == nullptr) GTEST_SKIP() << "no second loop device here";
    v = &volumes[0];
    backup("full");

    std::string before = dir.file("before.img"), gate = dir.file("gate"), ctlOut = dir.file("ctl.out");
    ASSERT_EQ(write_raw_block(*v, before), 0);
    ASSERT_EQ(sh("WTDRIVER_STATE='" + state + "' WTDRIVER_HOLD='" + gate + "' " KP_WTDRIVERCTL " changes " +
                 v->loop + " '" + before + "' > '" + ctlOut + "' 2>&1 &"),
              0);
    // Bounded only against a hang; the recording makes the file once it holds the state.
    for (int i = 0; i < 6000 && access((gate + ".held").c_str(), F_OK) != 0; i++)
        usleep(10000);
    ASSERT_EQ(access((gate + ".held").c_str(), F_OK), 0) << slurp(ctlOut);
    // The incremental starts while the recording is held; it either waits for the state (an flock
    // waiter on "<state>.lock" in /proc/locks) or runs to its end.
    pid_t pid = start_kelsave({"-l", "incr", "-I", order, v->mount}, true);
    struct stat lockFile = {};
    bool waited = false, ended = false;
    for (int i = 0; i < 60000 && !waited && !ended; i++) {
        if (stat((state + ".lock").c_str(), &lockFile) == 0) {
            std::string locks = slurp("/proc/locks");
            std::string inode = ":" + std::to_string(lockFile.st_ino) + " ";
            for (size_t at = 0, nl; (nl = locks.find('\n', at)) != std::string::npos; at = nl + 1) {
                std::string line = locks.substr(at, nl - at);
                if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                    waited = true;
            }
        }
        int st = 0;
        ended = !waited && waitpid(pid, &st, WNOHANG) == pid;
        if (!waited && !ended) usleep(10000);
    }
    std::ofstream(gate) << "go";
    EXPECT_FALSE(ended) << "the incremental ran while the recording held the driver's state";
    if (!ended) wait_kelsave(pid);
    ran incr = {0, slurp(dir.file("kelsave.out"))};
    for (int i = 0; i < 6000 && trimmed(slurp(ctlOut)).empty(); i++)
        usleep(10000);
    EXPECT_EQ(trimmed(slurp(ctlOut)), "1") << "one 4 KiB block recorded";
    ASSERT_NE(incr.out.find("level: incr, tech: BBB"), std::string::npos) << incr.out;
    std::string incrId = reported(incr.out);
    ASSERT_FALSE(incrId.empty()) << incr.out;
    ran back = restore(incrId, *t);
    ASSERT_EQ(back.status, 0) << back.out;
    sh("umount " + t->loop);
    ASSERT_NO_FATAL_FAILURE(same_used_blocks(v->loop, t->loop, "held-recording"));

    // 8 MB changed, then an incremental, then one with nothing changed.
    ids = {incrId};
    copies = {v->loop};
    ASSERT_NO_FATAL_FAILURE(change("head -c 8000000 /dev/urandom > eight"));
    backup("incr");
    ran unchanged = backup("incr");
    ASSERT_NE(unchanged.out.find("level: incr, tech: BBB"), std::string::npos) << unchanged.out;
    auto stored = [&](const std::string &id) {
        struct stat st = {};
        EXPECT_EQ(stat(image_of(id).c_str(), &st), 0) << id;
        return uint64_t(st.st_blocks) * 512;
    };
    uint64_t changed = stored(ids[1]), none = stored(ids[2]);
    EXPECT_GT(changed, 8000000u);
    // The image's own structure stays (headers, table, the disk's partition blocks); no change does.
    EXPECT_LT(none, changed / 2) << "an unchanged incremental stores " << none << " bytes after one of "
                                 << changed;
    ASSERT_EQ(sh("mount " + t->loop + " '" + t->mount + "'"), 0);
    back = restore(ids[2], *t);
    ASSERT_EQ(back.status, 0) << back.out;
    sh("umount " + t->loop);
    same_used_blocks(copies[2], t->loop, "unchanged");
}

// A full of a fresh 128 MiB ext4 of mkfs's defaults (1 KiB blocks, most of its groups left
// uninitialised by mkfs) stores its used blocks, not the whole volume, and restores equal in them;
// the restore's statistics count the bytes it wrote onto the target device.
TEST_F(BlockChain, AFreshVolumeStoresItsUsedBlocksAndItsRestoreCountsWhatItWrote)
{
    const uint64_t size = 128 * MiB;
    auto fresh = [&](const std::string &name, const char *uuid) -> const Volume * {
        Volume n;
        n.image = dir.file(name + ".img");
        n.mount = dir.file(name);
        n.tree = dir.file(name + ".tree");
        if (sh("mkdir -p '" + n.tree + "' '" + n.mount + "' && seq 1 200000 > '" + n.tree +
               "/numbers' && head -c 3000000 /dev/urandom > '" + n.tree + "/random' && truncate -s " +
               std::to_string(size) + " '" + n.image + "' && mkfs.ext4 -q -F -d '" + n.tree + "' '" +
               n.image + "'") != 0 ||
            sh("losetup -f --show '" + n.image + "'", &n.loop) != 0)
            return nullptr;
        n.loop = trimmed(n.loop);
        volumes.push_back(n);
        if (sh("mount -o ro " + n.loop + " '" + n.mount + "'") != 0) return nullptr;
        EXPECT_EQ(ctl("track " + n.loop + " " + uuid), 0);
        return &volumes.back();
    };
    const Volume *t = fresh("target", "d1d2d3d4d5d6d7d8d9dadbdcdddedfe0");
    if (t == nullptr || fresh("fresh", "e1e2e3e4e5e6e7e8e9eaebecedeeeff0") == nullptr)
        GTEST_SKIP() << "no loop device or mount here";
    t = &volumes[0];
    v = &volumes[1];
    order = work_order({v});
    std::string groups;
    sh("dumpe2fs " + v->loop + " 2>/dev/null | grep -c BLOCK_UNINIT; dumpe2fs -h " + v->loop +
           " 2>/dev/null | grep '^Block size:'",
       &groups);
    ASSERT_NE(groups.find("Block size:               1024"), std::string::npos) << groups;
    ASSERT_GT(atoi(groups.c_str()), 8) << "groups mkfs left uninitialised: " << groups;

    backup("full");
    ASSERT_EQ(ids.size(), 1u);
    struct stat st = {};
    ASSERT_EQ(stat(image_of(ids[0]).c_str(), &st), 0) << ids[0];
    const uint64_t stored = uint64_t(st.st_blocks) * 512;
    EXPECT_LT(stored, size / 3) << "the full of a volume with about 6 MB of files stores " << stored
                                << " bytes";

    // Sectors written onto the target's device, from its statistics (the seventh field).
    auto sectors = [&]() {
        std::string out;
        sh("sync; awk '{print $7}' /sys/block/" + t->loop.substr(t->loop.rfind('/') + 1) + "/stat", &out);
        return uint64_t(strtoull(out.c_str(), nullptr, 10));
    };
    const uint64_t before = sectors();
    ran back = restore(ids[0], *t);
    ASSERT_EQ(back.status, 0) << back.out;
    sh("umount " + t->loop);
    const uint64_t written = (sectors() - before) * 512;
    size_t at = back.out.find("data transferred: ");
    ASSERT_NE(at, std::string::npos) << back.out;
    const uint64_t printed = strtoull(back.out.c_str() + at + strlen("data transferred: "), nullptr, 10);
    // The target's own unmount and remount write a few blocks more than the restore.
    EXPECT_GT(printed, 6000000u) << back.out;
    EXPECT_LE(printed, written);
    EXPECT_LE(written - printed, MiB) << "the restore printed " << printed << " bytes and wrote " << written;
    ASSERT_NO_FATAL_FAILURE(same_used_blocks(copies[0], t->loop, "fresh"));
    std::string fsck;
    EXPECT_EQ(sh("e2fsck -fn " + t->loop, &fsck), 0) << fsck;
}

// A full's image damaged on the appliance (3 × 4 KiB of its stored bytes inverted, as a failing disk
// would) is never built on nor restored as good: the next incremental is a full that names the damaged
// backup, the full's restore fails naming the backup and the offset of the damage, and the backup after
// it restores equal to a copy of the volume.
TEST_F(BlockChain, ADamagedParentImageIsNamedAndNeverBuiltOnOrRestoredAsGood)
{
    if (!make_volume()) GTEST_SKIP() << "no loop device or mount here";
    const Volume *t = add_volume("target", "d1d2d3d4d5d6d7d8d9dadbdcdddedfe0");
    if (t == nullptr) GTEST_SKIP() << "no second loop device here";
    v = &volumes[0];
    backup("full");
    std::string image = image_of(ids[0]);
    struct stat st = {};
    ASSERT_EQ(stat(image.c_str(), &st), 0) << image;
    // Three blocks inside the image's data, where the 12 MB file lies.
    uint64_t half = (uint64_t(st.st_size) / 2) & ~uint64_t(4095);
    ASSERT_EQ(sh("python3 -c 'import sys\nf = open(sys.argv[1], \"r+b\")\nfor at in map(int, sys.argv[2:]):\n"
                 "    f.seek(at); b = f.read(4096); f.seek(at); f.write(bytes(x ^ 255 for x in b))' '" +
                 image + "' " + std::to_string(half) + " " + std::to_string(half + 65536) + " " +
                 std::to_string(half + 1048576)),
              0);
    ASSERT_NO_FATAL_FAILURE(change("seq 11 60000 > sub/numbers"));
    ran next = kelsave({"-l", "incr", "-I", order, v->mount}, true);
    std::string nextId = reported(next.out);
    if (next.status == 0) {
        EXPECT_NE(next.out.find("level: full, tech: BBB"), std::string::npos) << next.out;
        EXPECT_NE(next.out.find("The previous backup '" + ids[0] + "' of '" + v->mount + "' is damaged"),
                  std::string::npos)
            << next.out;
    }
    std::string copy = dir.file("after-damage.img");
    ASSERT_EQ(sh("dd if=" + v->loop + " of='" + copy + "' bs=1M status=none"), 0);
    ran back = restore(ids[0], *t);
    EXPECT_NE(back.status, 0) << back.out;
    EXPECT_NE(back.out.find(ids[0]), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("offset " + std::to_string(half)), std::string::npos) << back.out;
    if (next.status == 0 && !nextId.empty()) {
        sh("umount " + t->loop);
        ASSERT_EQ(sh("mount " + t->loop + " '" + t->mount + "'"), 0);
        back = restore(nextId, *t);
        ASSERT_EQ(back.status, 0) << back.out;
        sh("umount " + t->loop);
        ASSERT_NO_FATAL_FAILURE(same_used_blocks(copy, t->loop, "after-damage"));
    }
}

// The parent check of an incremental takes the appliance's sums of what it knows checked (each image
// closed after its sums were made from its bytes) instead of reading the parent whole: an unchanged
// incremental and one of a 4 KiB change each read less than a quarter of the full's stored image (the
// bytes kelsave read, its rchar), and the last restores equal. Damage after that, to the full's stored
// bytes, to the parent's record of sums or to its record of shared ranges, is never taken as good: the
// next incremental is a full naming the damaged parent, whose restore fails naming it.
TEST_F(BlockChain, AnIncrementalChecksItsParentByTheKeptSumsAndLaterDamageIsStillFound)
{
    if (!make_volume()) GTEST_SKIP() << "no loop device or mount here";
    const Volume *t = add_volume("target", "e1e2e3e4e5e6e7e8e9eaebecedeeeff0");
    if (t == nullptr) GTEST_SKIP() << "no second loop device here";
    v = &volumes[0];
    // kelsave's run with the bytes it read: a child that waits for it reads its own count, which
    // takes in what its reaped child read.
    auto counted = [&](uint64_t *read) {
        std::string count = dir.file("rchar");
        pid_t mid = fork();
        if (mid == 0) {
            int st = 0;
            waitpid(start_kelsave({"-l", "incr", "-I", order, v->mount}, true), &st, 0);
            std::string io = slurp("/proc/self/io");
            std::ofstream(count) << io;
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 125);
        }
        ran r = wait_kelsave(mid);
        std::string io = slurp(count);
        size_t at = io.find("rchar: ");
        *read = at == std::string::npos ? UINT64_MAX : std::stoull(io.substr(at + 7));
        ids.push_back(reported(r.out));
        copies.push_back(dir.file("after-" + std::to_string(ids.size()) + ".img"));
        EXPECT_EQ(sh("dd if=" + v->loop + " of='" + copies.back() + "' bs=1M status=none"), 0);
        return r;
    };
    auto record = [&](const std::string &id, const char *attr, const char *folder) {
        char name[17] = {};
        EXPECT_EQ(getxattr(image_of(id).c_str(), attr, name, 16), 16) << id;
        return appliance + "/zq1/.zqpstub/" + folder + "/" + name;
    };
    auto flip = [&](const std::string &file, uint64_t at, int bytes) {
        return sh("python3 -c 'import sys\nf = open(sys.argv[1], \"r+b\")\nf.seek(int(sys.argv[2])); "
                  "b = f.read(" + std::to_string(bytes) + "); f.seek(int(sys.argv[2])); "
                  "f.write(bytes(x ^ 255 for x in b))' '" + file + "' " + std::to_string(at));
    };
    struct damage_case {
        const char *what;
        std::function<void(const std::string &full, const std::string &parent)> damage;
    };
    const std::vector<damage_case> cases = {
        {"the full's stored bytes",
         [&](const std::string &full, const std::string &) {
             struct stat st = {};
             ASSERT_EQ(stat(image_of(full).c_str(), &st), 0);
             ASSERT_EQ(flip(image_of(full), (uint64_t(st.st_size) / 2) & ~uint64_t(4095), 4096), 0);
         }},
        {"the parent's record of sums",
         [&](const std::string &, const std::string &parent) {
             std::string sums = record(parent, "user.zqpstub.sums", "sums");
             struct stat st = {};
             ASSERT_EQ(stat(sums.c_str(), &st), 0);
             ASSERT_EQ(flip(sums, 0, int(st.st_size)), 0);
         }},
        {"the parent's record of shared ranges",
         [&](const std::string &, const std::string &parent) {
             std::ofstream(record(parent, "user.zqpstub.map", "shared/maps"), std::ios::app) << "7 x\n";
         }},
    };
    backup("full");
    for (const damage_case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string full = ids.back();
        struct stat st = {};
        ASSERT_EQ(stat(image_of(full).c_str(), &st), 0);
        const uint64_t stored = uint64_t(st.st_blocks) * 512;
        ASSERT_GT(stored, 12000000u);
        uint64_t read = 0;
        ran same = counted(&read);
        ASSERT_NE(same.out.find("level: incr, tech: BBB"), std::string::npos) << same.out;
        EXPECT_LT(read, stored / 4) << "the unchanged incremental read " << read << " bytes";
        ASSERT_NO_FATAL_FAILURE(change("dd if=/dev/urandom of=big bs=4k seek=100 count=1 conv=notrunc status=none"));
        ran one = counted(&read);
        ASSERT_NE(one.out.find("level: incr, tech: BBB"), std::string::npos) << one.out;
        EXPECT_LT(read, stored / 4) << "the incremental of one change read " << read << " bytes";
        const std::string parent = ids.back();
        sh("mount " + t->loop + " '" + t->mount + "'");
        ran back = restore(parent, *t);
        ASSERT_EQ(back.status, 0) << back.out;
        sh("umount " + t->loop);
        ASSERT_NO_FATAL_FAILURE(same_used_blocks(copies.back(), t->loop, "checked"));

        k.damage(full, parent);
        ran next = backup("incr");
        EXPECT_NE(next.out.find("level: full, tech: BBB"), std::string::npos) << next.out;
        EXPECT_NE(next.out.find("The previous backup '" + parent + "' of '" + v->mount + "' is damaged"),
                  std::string::npos)
            << next.out;
        sh("mount " + t->loop + " '" + t->mount + "'");
        back = restore(parent, *t);
        EXPECT_NE(back.status, 0) << back.out;
        EXPECT_NE(back.out.find(parent), std::string::npos) << back.out;
        sh("umount " + t->loop);
    }
}
