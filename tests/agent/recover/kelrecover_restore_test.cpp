// What kelrecover tells after a restore of a kelsave backup, end to end on
// the appliance stand-in: symbolic links come back as links whatever they
// point at (outside the destination, relative, dangling) without an error
// or warning line; a link or file that cannot be made still says so and
// fails the run, and whatever holds its name is left as it was; a restore
// into a destination that already holds the backup's entries keeps,
// replaces or renames them as the -i answer says, and one line counts them.
#include "tests/support/kelstandin.h"
#include "tests/support/programrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The lines of text that say Error or Warning, whatever their case.
std::string complaints(const std::string &text)
{
    std::string found;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        static const std::regex said("error|warning", std::regex::icase);
        if (std::regex_search(line, said)) found += line + "\n";
        at = end + 1;
    }
    return found;
}

// The install folders over /opt, ::1 named for the library's start-up
// check, the appliance "zq1" with the unit "su1" and the user "backup".
struct kelrecoverRestore : ::testing::Test {
    kptest::kelstandin standin;
    kptest::tempdir &dir = standin.dir;
    std::string &install = standin.install, &appliance = standin.appliance;
    std::string source;

    void SetUp() override
    {
        if (!standin.why().empty()) GTEST_SKIP() << standin.why();
        source = dir.file("source");
        shell("mkdir -p " + q(source + "/sub") + " && cd " + q(source) +
              " && printf 'first\\n' > a.txt && seq 1 500 > sub/b.txt");
    }

    // Backs source up with kelsave; the backup's id.
    std::string backup()
    {
        ran r = kptest::finish_program(
            kptest::start_program(KP_KELSAVE,
                                  {"-a", "DFA_SI_ZQ_HOST=zq1", "-a", "DFA_SI_ZQ_USER=backup", "-a",
                                   "DFA_SI_DEVICE_PATH=su1", "-a", "DFA_SI_TECHNOLOGY=fbb", source},
                                  Cleared,
                                  {"ZQPSTUB_ROOT=" + appliance, "ZQPSTUB_AUTOCREATE=1",
                                   "BXR_DIR_PATH=" + install, "DFA_SI_ZQ_PASSWORD=right"},
                                  dir.file("kelsave.out")),
            dir.file("kelsave.out"));
        EXPECT_EQ(r.status, 0) << r.out;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("save set ID: ([0-9]+)"))) << r.out;
        return m.size() > 1 ? m[1].str() : "";
    }
    // Restores the backup id into destination with the further arguments.
    ran recover(const std::string &id, const std::string &destination,
                const std::vector<std::string> &extra = {})
    {
        return kptest::finish_program(startRecover(id, destination, extra), dir.file("kelrecover.out"));
    }
    // Starts that restore, with the further environment entries.
    pid_t startRecover(const std::string &id, const std::string &destination,
                       const std::vector<std::string> &extra, const std::vector<std::string> &env = {})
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
        shell("rm -f " + q(install) + "/logs/kelrecover_*.log");
        std::vector<std::string> vars = {"ZQPSTUB_ROOT=" + appliance, "BXR_DIR_PATH=" + install,
                                         "BXR_MAST=1"};
        vars.insert(vars.end(), env.begin(), env.end());
        return kptest::start_program(KP_KELRECOVER, args, Cleared, vars, dir.file("kelrecover.out"));
    }
    // What the run's own log holds.
    std::string log() const { return shell("cat " + q(install) + "/logs/kelrecover_*.log"); }
    // source/c.bin: 6 MB of random bytes (many blocks to read and write),
    // another owner, mode 0640, an extended attribute, an ACL and an old time.
    std::string makeLargeFile()
    {
        const std::string big = source + "/c.bin";
        shell("head -c 6000000 /dev/urandom > " + q(big) + " && chown 5:6 " + q(big) + " && chmod 0640 " +
              q(big) + " && setfattr -n user.kp -v backed " + q(big) + " && setfacl -m u:nobody:r " + q(big) +
              " && touch -d @1500000000 " + q(big));
        return big;
    }
    // The appliance's stored file that holds stretch, with its bytes in
    // stored; empty when none does.
    std::string storedFileWith(const std::string &stretch, std::string &stored)
    {
        std::istringstream found(shell("find " + q(appliance + "/zq1/su1") + " -type f -name '*.ss'"));
        for (std::string name; std::getline(found, name);) {
            const std::string copy = dir.file("stored");
            shell(std::string(KP_ZQPSTUB) + " cat " + q(name) + " > " + q(copy));
            stored = slurp(copy);
            if (stored.find(stretch) != std::string::npos) return name;
        }
        stored.clear();
        return "";
    }
};

TEST_F(kelrecoverRestore, LinksComeBackAsLinksWhateverTheyPointAtWithoutAnErrorOrAWarning)
{
    // Far enough up to leave any destination, and down again to a name nowhere.
    const std::string climb = "../../../../../../../../../../../../nowhere-above/x";
    struct {
        const char *name;
        std::string target;
    } links[] = {
        {"rel", "a.txt"},        {"sub/up", "../a.txt"}, {"dirlink", "sub"},
        {"abs", "/etc/passwd"},  {"absdir", "/etc"},     {"absdangling", "/nonexistent-kp/x"},
        {"dangling", "nowhere"}, {"climb", climb},       {"self", "self"},
    };
    for (auto &l : links)
        ASSERT_EQ(symlink(l.target.c_str(), (source + "/" + l.name).c_str()), 0) << l.name;
    shell("chown -h 5:6 " + q(source + "/abs") + " && touch -h -d @1600000000 " + q(source + "/rel"));
    const std::string id = backup();
    const std::string fresh = dir.file("fresh");
    ran r = recover(id, fresh);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(complaints(r.out), "") << r.out;
    EXPECT_EQ(complaints(log()), "");

    const std::string restored = fresh + source;
    shell("diff -r --no-dereference " + q(source) + " " + q(restored));
    for (auto &l : links) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(shell("readlink " + q(restored + "/" + l.name)), l.target + "\n");
    }
    // Type, owner and modification time of every entry; a link's mode is no part of it.
    auto listing = [&](const std::string &tree) {
        return shell("cd " + q(tree) +
                     " && find . -mindepth 1 -printf '%p %y %U:%G %s %l\\n' | sort && find . "
                     "-mindepth 1 ! -type l -printf '%p %M\\n' | sort && find . -mindepth 1 -type l -printf "
                     "'%p %Ts\\n' | sort");
    };
    EXPECT_EQ(listing(restored), listing(source));
    // No target was made or followed.
    EXPECT_NE(access("/nonexistent-kp", F_OK), 0);
    EXPECT_NE(access((dir.file("nowhere-above")).c_str(), F_OK), 0);
    EXPECT_NE(access("/nowhere-above", F_OK), 0);
}

// A name taken by a folder that holds something, with -i Y: neither a file
// nor a link can take its place. The error is said, the entry named, the
// run fails, and the folder keeps its files and its mode.
TEST_F(kelrecoverRestore, ALinkOrAFileThatCannotBeMadeSaysSoAndFailsTheRun)
{
    ASSERT_EQ(symlink("a.txt", (source + "/rel").c_str()), 0);
    const std::string id = backup();
    struct {
        const char *what;
        const char *name; // the entry whose name a full folder holds
        const char *said;
    } cases[] = {
        {"a link", "rel", "Error restoring symbolic link "},
        {"a file", "a.txt", "Unable to create file during restore \""},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dest = dir.file("taken" + std::to_string(n++));
        const std::string held = dest + source + "/" + c.name;
        shell("mkdir -p " + q(held) + " && printf mine > " + q(held + "/inside") + " && chmod 0750 " +
              q(held));
        ran r = recover(id, dest, {"-i", "Y"});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.said + held), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Unable to recover the element '" + held + "'"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("1 replaced"), std::string::npos) << "what failed counts as replaced\n" << r.out;
        EXPECT_EQ(slurp(held + "/inside"), "mine");
        EXPECT_EQ(shell("stat -c '%F %a' " + q(held)), "directory 750\n");
    }
}

// The destination holds the backup's folder with a.txt of other content,
// and nothing else; each -i answer (and none) keeps, replaces or renames as
// it says, and the closing line counts what it found there.
TEST_F(kelrecoverRestore, EachAnswerKeepsReplacesOrRenamesWhatIsThereAndSaysHowMany)
{
    const std::string id = backup();
    struct {
        std::vector<std::string> args;
        bool replaced; // a.txt holds the backup's bytes afterwards
        const char *line;
    } cases[] = {
        {{}, false, "under -i N (the default): 1 kept, 0 replaced, 1 recovered under a new name."},
        {{"-i", "N"}, false, "under -i N: 1 kept, 0 replaced, 1 recovered under a new name."},
        {{"-i", "r"}, false, "under -i r: 1 kept, 0 replaced, 1 recovered under a new name."},
        {{"-i", "O"}, true, "under -i O: 0 kept, 1 replaced, 0 recovered under a new name."},
        {{"-i", "y"}, true, "under -i y: 0 kept, 1 replaced, 0 recovered under a new name."},
    };
    int n = 0;
    for (auto &c : cases) {
        const std::string dest = dir.file("held" + std::to_string(n++));
        SCOPED_TRACE(c.line);
        const std::string there = dest + source;
        shell("mkdir -p " + q(there) + " && printf 'mine, not the backup\\n' > " + q(there + "/a.txt"));
        ran r = recover(id, dest, c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Entries already at the destination " + std::string(c.line)), std::string::npos)
            << r.out;
        const size_t slash = source.rfind('/');
        const std::string beside =
            shell("cd " + q(dest + source.substr(0, slash)) + " && find . -maxdepth 1 -name " +
                  q(source.substr(slash + 1) + "-" + id + "-*"));
        if (c.replaced) {
            shell("diff -r --no-dereference " + q(source) + " " + q(there));
            EXPECT_EQ(beside, "");
        } else {
            // The folder there is kept as it was; the backup's comes back whole beside it.
            EXPECT_EQ(slurp(there + "/a.txt"), "mine, not the backup\n");
            EXPECT_EQ(shell("ls -A " + q(there)), "a.txt\n");
            ASSERT_NE(beside, "");
            shell("diff -r --no-dereference " + q(source) + " " +
                  q(dest + source.substr(0, slash) + "/" + beside.substr(2, beside.size() - 3)));
        }
    }
    // A destination that holds nothing of the backup has nothing to count.
    ran r = recover(id, dir.file("fresh"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Entries already at the destination"), std::string::npos) << r.out;
}

// A large file is read in many blocks, whose content hash is taken while the
// next are written: damage in its first, a middle or its last block of the
// backup's copy fails that file alone in a fresh destination, and nothing of
// it stands at its name; the rest comes back equal. The same backup undamaged
// restores equal: bytes, mode, owner, times, ACL and extended attributes.
TEST_F(kelrecoverRestore, DamageAnywhereInALargeFileFailsThatFileAlone)
{
    const std::string big = makeLargeFile();
    const std::string id = backup();
    const std::string original = slurp(big);
    // The stored file that keeps c.bin's data, and where a stretch of it lies there.
    std::string stored;
    const std::string container = storedFileWith(original.substr(0, 4096), stored);
    ASSERT_NE(container, "") << "c.bin's data are in no stored file";
    const struct {
        const char *what;
        size_t at; // where in c.bin the damage goes
    } cases[] = {
        {"its first block", 100},
        {"a middle block", original.size() / 2},
        {"its last bytes", original.size() - 4096},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t offset = stored.find(original.substr(c.at, 4096));
        ASSERT_NE(offset, std::string::npos);
        const std::string damage =
            std::string(KP_ZQPSTUB) + " xor " + q(container) + " " + std::to_string(offset) + " 16";
        const std::string dest = dir.file("damaged" + std::to_string(n++));
        shell(damage);
        ran r = recover(id, dest);
        shell(damage); // inverted back
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Unable to recover the element '" + dest + source + "/c.bin'"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(shell("cd " + q(dest + source) + " && find . -name '*c.bin*'"), "");
        shell("cmp " + q(source + "/a.txt") + " " + q(dest + source + "/a.txt") + " && diff -r " +
              q(source + "/sub") + " " + q(dest + source + "/sub"));
    }
    const std::string dest = dir.file("whole");
    ran r = recover(id, dest);
    EXPECT_EQ(r.status, 0) << r.out;
    shell("diff -r --no-dereference " + q(source) + " " + q(dest + source));
    auto state = [&](const std::string &p) {
        return shell("stat -c '%F %a %u:%g %s %Y' " + q(p) +
                     " && getfattr --absolute-names -d -m '^user\\.' " + q(p) +
                     " | tail -n +2 && getfacl -cp " + q(p));
    };
    EXPECT_EQ(state(dest + source + "/c.bin"), state(big));
}

// The backup's c.bin replaces a c.bin of other bytes and attributes under
// -i Y. When its replacement fails (the backup's copy damaged, or the run
// killed while it writes the file) the file there keeps its bytes, inode,
// mode, owner, times, extended attributes and ACL, the failure is said and
// not counted as a replacement. The new file has no name while it is
// written, so the kill leaves nothing of it beside the file, and the next
// restore replaces the file. A replacement that works gives the backup's
// bytes and attributes.
TEST_F(kelrecoverRestore, AReplacementThatFailsLeavesTheFileThereAsItWas)
{
    // Many reads of the backup's data long: the hold below lands inside them.
    const std::string big = makeLargeFile();
    const std::string id = backup();
    const std::string original = slurp(big);

    // Where the appliance keeps a stretch from the middle of c.bin.
    const std::string stretch = original.substr(original.size() / 2, 4096);
    std::string stored;
    const std::string container = storedFileWith(stretch, stored);
    ASSERT_NE(container, "") << "c.bin's data are in no stored file";
    const size_t offset = stored.find(stretch);
    const std::string damage =
        std::string(KP_ZQPSTUB) + " xor " + q(container) + " " + std::to_string(offset) + " 16";

    // What a file is: type, mode, owner, size, time, (inode and links), bytes, user xattrs, ACL.
    auto state = [&](const std::string &p, bool inode) {
        return shell("stat -c '%F %a %u:%g %s %Y" + std::string(inode ? " %i %h" : "") + "' " + q(p) +
                     " && sha256sum < " + q(p) + " && getfattr --absolute-names -d -m '^user\\.' " + q(p) +
                     " | tail -n +2 && getfacl -cp " + q(p));
    };
    enum { damaged, killed, good };
    struct {
        const char *what;
        int how;
        bool link; // a link holds the name, not a file
    } cases[] = {
        {"the backup's copy damaged", damaged, false},
        {"the backup's copy damaged, a link there", damaged, true},
        {"killed while it writes the file", killed, false},
        {"nothing wrong", good, false},
        {"nothing wrong, a link there", good, true},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dest = dir.file("replace" + std::to_string(n++));
        const std::string there = dest + source, mine = there + "/c.bin";
        if (c.link)
            shell("mkdir -p " + q(there) + " && ln -s ../elsewhere " + q(mine) +
                  " && touch -h -d @1400000000 " + q(mine));
        else
            shell("mkdir -p " + q(there) + " && printf 'mine, not the backup\\n' > " + q(mine) +
                  " && chown 7:8 " + q(mine) + " && chmod 0604 " + q(mine) +
                  " && setfattr -n user.kp -v mine " + q(mine) + " && setfacl -m u:daemon:rw " + q(mine) +
                  " && touch -d @1400000000 " + q(mine));
        auto held = [&] {
            return c.link ? shell("stat -c '%F %i %Y' " + q(mine) + " && readlink " + q(mine))
                          : state(mine, true);
        };
        const std::string before = held();
        // Whatever a run left beside the file: a spare name, a scratch folder.
        auto spares = [&] { return shell("cd " + q(there) + " && find . -name '.*kelrecover-*'"); };
        if (c.how == damaged) {
            shell(damage);
            ran r = recover(id, dest, {"-i", "Y"});
            shell(damage); // inverted back
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("Unable to recover the element '" + mine + "'"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("1 replaced"), std::string::npos) << r.out;
            EXPECT_EQ(held(), before);
            EXPECT_EQ(spares(), "") << "something of the failed file is left";
        } else if (c.how == killed) {
            const std::string gate = dir.file("gate");
            kptest::holdmark mark(gate);
            pid_t pid =
                startRecover(id, dest, {"-i", "Y"}, {"ZQPSTUB_FAULTS=zqp_read(*.ss)#12=hold:" + gate});
            const bool held = mark.reached(pid);
            if (held) {
                // Halfway through: the new bytes go to a file no one can open by a name, the file
                // there is untouched.
                EXPECT_EQ(state(mine, true), before);
                EXPECT_EQ(spares(), "");
                kill(pid, SIGKILL);
            }
            int st = 0;
            waitpid(pid, &st, 0);
            ASSERT_TRUE(held) << slurp(dir.file("kelrecover.out"));
            EXPECT_EQ(state(mine, true), before);
            EXPECT_EQ(spares(), "") << "the killed run left something of the file";
            // The next restore replaces the file.
            ran r = recover(id, dest, {"-i", "Y"});
            EXPECT_EQ(r.status, 0) << r.out;
            // c.bin, and whatever the killed run had restored before it.
            EXPECT_NE(r.out.find("under -i Y: 0 kept, "), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("under -i Y: 0 kept, 0 replaced"), std::string::npos) << r.out;
            EXPECT_EQ(slurp(mine), original);
            EXPECT_EQ(spares(), "");
        } else {
            ran r = recover(id, dest, {"-i", "Y"});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("under -i Y: 0 kept, 1 replaced, 0 recovered under a new name."),
                      std::string::npos)
                << r.out;
            shell("cmp " + q(big) + " " + q(mine));
            EXPECT_EQ(state(mine, false), state(big, false));
            EXPECT_EQ(spares(), "");
        }
    }
}

} // namespace
