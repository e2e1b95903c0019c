// kelrecover's restore of a kelsave incremental whose entries lie in several
// containers (the full's, copied forward, and the incremental's own), end to
// end on the appliance stand-in: every folder, however deep and whichever
// container holds its record, comes back with its times, mode, owner, ACL
// and extended attributes as they were at the incremental, beside files
// added, changed and removed deep inside it after the full. Per container
// size (kelsave's default, 1 GB, 0) and per road (the whole backup by id,
// and its folder selected by path).
#include "tests/support/kelstandin.h"
#include "tests/support/programrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::ran;
using kptest::slurp;

const std::vector<std::string> Cleared = {"BXR_MAST", "BXR_DIR_PATH", "DFA_SI_ZQ_PASSWORD", "ZQPSTUB_FAULTS"};

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

std::string shell(const std::string &cmd)
{
    auto [code, out] = kptest::command_result(cmd + " 2>&1");
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
}

// Gives every entry below tree (tree included) its own modification time
// from base on, one minute apart in name order: a folder whose time a later
// write moved shows it.
void setTimes(const std::string &tree, long base)
{
    shell("cd " + q(tree) + " && i=0 && find . | LC_ALL=C sort | while read -r p; do touch -h -d @$((" +
          std::to_string(base) + " + i * 60)) \"$p\"; i=$((i + 1)); done");
}

// The same for the named entries only; the others keep their times.
void setTimes(const std::string &tree, long base, const std::vector<std::string> &paths)
{
    long i = 0;
    for (const std::string &p : paths)
        shell("cd " + q(tree) + " && touch -h -d @" + std::to_string(base + 60 * i++) + " " + q(p));
}

// What a restore must give back of tree, every entry by its name below it:
// kind, owner, group, modification time, mode (not of a link), link target,
// ACL and extended attributes.
std::string listing(const std::string &tree)
{
    const std::string in = "cd " + q(tree) + " && ";
    return shell(in + "find . -printf '%p %y %U %G %Ts\\n' | LC_ALL=C sort") +
           shell(in + "find . ! -type l -printf '%p %m\\n' | LC_ALL=C sort") +
           shell(in + "find . -type l -printf '%p -> %l\\n' | LC_ALL=C sort") +
           shell(in + "find . ! -type l | LC_ALL=C sort | xargs getfacl -P -p") +
           shell(in + "find . | LC_ALL=C sort | xargs getfattr -h -d -m - 2>/dev/null; true");
}

// The install folders over /opt, ::1 named for the library's start-up
// check, the appliance "zq1" with the unit "su1" and the user "backup".
struct kelrecoverFolderTimes : ::testing::Test {
    kptest::kelstandin standin;
    kptest::tempdir &dir = standin.dir;
    std::string &install = standin.install, &appliance = standin.appliance;

    void SetUp() override
    {
        if (!standin.why().empty()) GTEST_SKIP() << standin.why();
    }

    // Backs source up with kelsave (size "" for its default); the backup's id.
    std::string backup(const std::string &source, const std::string &size, bool incremental)
    {
        std::vector<std::string> args = {"-a", "DFA_SI_ZQ_HOST=zq1",     "-a", "DFA_SI_ZQ_USER=backup",
                                         "-a", "DFA_SI_DEVICE_PATH=su1", "-a", "DFA_SI_TECHNOLOGY=fbb"};
        if (!size.empty()) args.insert(args.end(), {"-a", "DFA_SI_CONTAINER_SIZE=" + size});
        if (incremental) args.insert(args.end(), {"-l", "incr"});
        args.push_back(source);
        std::vector<std::string> env = {"ZQPSTUB_ROOT=" + appliance, "ZQPSTUB_AUTOCREATE=1",
                                        "BXR_DIR_PATH=" + install, "DFA_SI_ZQ_PASSWORD=right"};
        // A level on the command line counts in a run the managing service starts.
        if (incremental) env.push_back("BXR_MAST=1");
        ran r = kptest::finish_program(
            kptest::start_program(KP_KELSAVE, args, Cleared, env, dir.file("kelsave.out")),
            dir.file("kelsave.out"));
        EXPECT_EQ(r.status, 0) << r.out;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("save set ID: ([0-9]+)"))) << r.out;
        return m.size() > 1 ? m[1].str() : "";
    }
    // Restores backup id into destination with the further arguments.
    ran recover(const std::string &id, const std::string &destination, const std::vector<std::string> &extra)
    {
        std::string encoded = shell("printf right | base64");
        encoded.pop_back();
        std::vector<std::string> args = {"-h", "DFA_SI_ZQ_HOST=zq1",
                                         "-h", "DFA_SI_DEVICE_PATH=su1",
                                         "-h", "DFA_SI_ZQ_USER=backup",
                                         "-h", "DFA_SI_ZQ_PASSWORD=" + encoded,
                                         "-S", id,
                                         "-d", destination};
        args.insert(args.end(), extra.begin(), extra.end());
        return kptest::finish_program(
            kptest::start_program(KP_KELRECOVER, args, Cleared,
                                  {"ZQPSTUB_ROOT=" + appliance, "BXR_DIR_PATH=" + install, "BXR_MAST=1"},
                                  dir.file("kelrecover.out")),
            dir.file("kelrecover.out"));
    }
    // The container files of backup id in the client's data folder.
    int containers(const std::string &id)
    {
        return std::stoi(shell("find " + q(appliance + "/zq1/su1") + " -path '*/1/2.0/data_ss/*' \\( -name " +
                               q(id + ".ss") + " -o -name " + q(id + "_*.ss") + " \\) | wc -l"));
    }
};

TEST_F(kelrecoverFolderTimes, EveryFolderOfAnIncrementalInSeveralContainersComesBackAsItWas)
{
    struct {
        const char *size; // "" for kelsave's default
        int containers;   // of the incremental
    } sizes[] = {{"", 2}, {"1", 2}, {"0", 1}};
    for (auto &s : sizes) {
        const std::string label = *s.size ? s.size : "default";
        SCOPED_TRACE("container size " + label);
        const std::string source = dir.file("src-" + label);
        // Nested folders of their own modes, owners, ACLs and attributes.
        shell("mkdir -p " + q(source) + " && cd " + q(source) +
              " && mkdir -p a/b/c/d a/b/gone e && printf top > top.txt && printf g > a/b/c/d/g && "
              "printf old > a/b/c/d/old && printf keep > a/b/c/keep.txt && printf x > a/b/gone/x && "
              "printf h > e/h && ln -s b/c a/link && chmod 0750 a && chmod 0700 a/b && chmod 2775 a/b/c && "
              "chown 1001:1002 a a/b/c/d && chown -h 1003:1004 a/link && setfacl -m u:1005:rx a/b && "
              "setfacl -d -m g:1006:rwx a/b/c && setfattr -n user.tag -v folder a/b/c/d && "
              "setfattr -n user.top -v root .");
        setTimes(source, 1300000000);
        const std::string full = backup(source, s.size, false);
        // After the full: deep inside, a file changed, one removed, a folder
        // removed, a folder and files added, a folder's mode and ACL changed.
        shell("cd " + q(source) +
              " && printf 'g, changed' > a/b/c/d/g && rm a/b/c/d/old && rm -r a/b/gone && "
              "mkdir -p a/b/c/d/new/deeper && printf deep > a/b/c/d/new/deeper/file && "
              "printf added > a/b/added.txt && chmod 0755 a/b/c/d && setfacl -m u:1007:r a/b/c/d");
        // What changed takes new times; the rest, the backed-up folder and
        // the folders above the changes included, stays current in the full's container.
        setTimes(source, 1400000000,
                 {"a/b/c/d/g", "a/b/c/d/new/deeper/file", "a/b/c/d/new/deeper", "a/b/c/d/new", "a/b/c/d",
                  "a/b/added.txt", "a/b"});
        const std::string incr = backup(source, s.size, true);
        ASSERT_NE(incr, full);
        EXPECT_EQ(containers(incr), s.containers);
        const std::string want = listing(source);

        // The folder selected by name: a list file of one line, read by -I.
        const std::string list = dir.file("list-" + label);
        shell("printf '%s\\n' " + q(source) + " > " + q(list));
        struct {
            const char *road;
            std::vector<std::string> extra;
        } roads[] = {{"the whole backup", {}}, {"its folder selected", {"-I", list}}};
        int n = 0;
        for (auto &r : roads) {
            SCOPED_TRACE(r.road);
            const std::string fresh = dir.file("back-" + label + "-" + std::to_string(n++));
            ran got = recover(incr, fresh, r.extra);
            EXPECT_EQ(got.status, 0) << got.out;
            const std::string restored = fresh + source;
            shell("diff -r --no-dereference " + q(source) + " " + q(restored));
            EXPECT_EQ(listing(restored), want);
        }
    }
}

} // namespace
