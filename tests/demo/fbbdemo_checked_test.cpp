// With the rotating read-back off, stored data is read back at most once: a backup vouches for the
// containers it wrote while they stay as they were when its record was
// stored, so the next incremental reads no container byte (seen in the
// appliance stand-in's trace), and one changed since, even at once, is read
// back. Every incremental restores equal to the source (diff -r, stat,
// getfacl, getfattr). A checked record that is missing, cut,
// changed or of another form is not trusted: the data is read back again. A
// killed incremental leaves no record that vouches for anything, and a
// verify that finds a backup damaged withdraws its record, so the next
// incremental meets the damage and reads the file again.
#include "demo/fbbdemo_read.h"
#include "quillet/base/debug.h"
#include "quillet/container/checkedrecord.h"
#include "tests/support/changetimes.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

std::string shq(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::pair<int, std::string> shell(const std::string &cmd)
{
    return kptest::command_result(cmd);
}

std::pair<int, std::string> demo(const std::string &args, const std::string &env = std::string())
{
    return shell(env + shq(KP_FBBDEMO) + " " + args);
}

void writefile(const fs::path &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)bytes.size());
}

std::string randombytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)(g() & 0xFF);
    return s;
}

// The reads of container files (below "data_ss", also the stand-in's
// staged copies of them for raw reads) the stand-in's trace shows. A
// descriptor that reads once and is closed is one of the checks with which
// a run asks whether the previous backup's container can be read at all (a
// raw stream's first block): at offset 0, or anywhere before the run opens
// its own container for writing, as the check of the containers it would
// share from reads at their ends. They read no data back for checking, and
// the fixture's containers are larger than that block.
int containerreads(const std::string &trace)
{
    std::istringstream in(kptest::filetext(trace));
    std::string line;
    struct reading {
        int reads = 0;
        bool probe = true; // one read, at offset 0
    };
    std::map<std::string, reading> open; // by "pid fd" of container files
    int reads = 0;
    bool begun = false; // the run's own container is open for writing
    auto closed = [&](const std::string &key) {
        auto it = open.find(key);
        if (it == open.end()) return;
        if (!(it->second.reads == 1 && (it->second.probe || !begun))) reads += it->second.reads;
        open.erase(it);
    };
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string pid, tid, fn, word, fd;
        words >> pid >> tid >> fn;
        bool container = false;
        while (words >> word) {
            if (word.rfind("path=", 0) == 0) container = word.find("data_ss") != std::string::npos;
            if (word.rfind("fd=", 0) == 0 && fd.empty()) fd = word;
        }
        if (fd.empty()) continue;
        const std::string key = pid + " " + fd;
        if (fn.rfind("zqp_open_file", 0) == 0) {
            closed(key);
            if (container && fn == "zqp_open_file_ext" && line.find(" access=1 ") == std::string::npos)
                begun = true;
            if (container) open[key] = reading();
        } else if (fn == "zqp_close_file") {
            closed(key);
        } else if (fn == "zqp_read" && open.count(key)) {
            reading &r = open[key];
            r.reads++;
            r.probe = r.probe && line.find(" offset=0 ") != std::string::npos;
        }
    }
    // A descriptor never closed in the trace counts whole.
    for (auto &o : open)
        reads += o.second.reads;
    return reads;
}

struct fixture {
    kptest::tempdir dir;
    fs::path src = dir.file("src");
    std::string appliance = dir.file("appliance");
    const std::string mark = "CHECKED-ONCE-MARK";
    int runs = 0;

    fixture()
    {
        fs::create_directories(src / "sub/deep");
        std::string big = randombytes(300000, 1);
        big.replace(100000, mark.size(), mark);
        writefile(src / "big.bin", big);
        for (int i = 0; i < 12; i++)
            writefile(src / "sub" / ("f" + std::to_string(i)), randombytes(1000 + 3000 * i, 10 + i));
        writefile(src / "sub/deep/leaf.txt", "leaf\n");
        writefile(src / "empty", "");
        fs::create_symlink("big.bin", src / "link");
        auto [code, out] = shell("setfacl -m u:nobody:r " + shq((src / "big.bin").string()) +
                                 " && setfattr -n user.note -v kept " + shq((src / "sub/f3").string()));
        EXPECT_EQ(code, 0) << out;
    }

    // The engine's setting "verify-runs" for the backups (its settings file
    // in HOME): off, so that what a record vouches for is never read back.
    int verifyruns = 0;
    std::string home = dir.file("home");

    // Runs a backup with the stand-in's trace on; its id, and in reads the
    // container reads the trace shows.
    std::string backup(bool incremental, int *reads = nullptr)
    {
        kptest::backupseconds seconds(src.string());
        std::string trace = dir.file("trace." + std::to_string(++runs));
        fs::create_directories(home);
        writefile(fs::path(home) / ".kelsave", "--verify-runs=" + std::to_string(verifyruns) + "\n");
        auto [code, out] =
            demo("backup " + shq(src.string()) + " " + shq(appliance) + (incremental ? " --incremental" : ""),
                 "HOME=" + shq(home) + " ZQPSTUB_TRACE=" + shq(trace) + " ");
        EXPECT_EQ(code, 0) << out;
        if (reads != nullptr) *reads = containerreads(trace);
        size_t at = out.find("\nbackup ");
        if (at == std::string::npos) return std::string();
        at += 8;
        return out.substr(at, out.find(' ', at) - at);
    }

    // The backup's files named name below the appliance, the stand-in's side files left out.
    std::vector<fs::path> files(const std::string &name) const
    {
        std::vector<fs::path> found;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(appliance))
            if (e.path().filename() == name && e.path().string().find("/.zqpstub/") == std::string::npos)
                found.push_back(e.path());
        return found;
    }
    fs::path record(const std::string &id) const
    {
        std::vector<fs::path> r = files(id + ".checked");
        return r.size() == 1 ? r[0] : fs::path();
    }
    fs::path container(const std::string &id) const
    {
        std::vector<fs::path> r = files(id + ".ss");
        EXPECT_EQ(r.size(), 1u) << id;
        return r.empty() ? fs::path() : r[0];
    }

    std::string log() const { return kptest::filetext(appliance + "/.agent/logs/fbbdemo.log"); }

    // The appliance's times are whole seconds: a backup's record stored in
    // the second its container was last written cannot tell a later change
    // in that second. These set which case a backup is, whatever the clock did.
    void writtenbefore(const std::string &id) const
    {
        fs::path r = record(id);
        ASSERT_NE(r, fs::path()) << id;
        fs::last_write_time(r, fs::last_write_time(container(id)) + std::chrono::seconds(5));
    }
    void writteninsecond(const std::string &id) const
    {
        fs::path r = record(id);
        ASSERT_NE(r, fs::path()) << id;
        fs::last_write_time(r, fs::last_write_time(container(id)));
    }

    // Restores the newest backup into a fresh folder and compares it with the source.
    void restores_equal(const std::string &name)
    {
        std::string dest = dir.file(name);
        auto [rcode, rout] = demo("restore " + shq(appliance) + " " + shq(dest));
        ASSERT_EQ(rcode, 0) << rout;
        std::string lib = std::string(KP_DEMO_TESTS) + "/fbbdemo_lib.sh";
        auto [ccode, cout] = shell("bash -c " + shq("work=" + shq(dir.file("")) + "; source " + shq(lib) +
                                                    "; compare " + shq(src.string()) + " " + shq(dest)));
        EXPECT_EQ(ccode, 0) << cout;
    }
};

// Whether the file holds a whole record, and that record.
bool wholerecord(const fs::path &p, checkedrecord &r)
{
    std::string bytes = kptest::filetext(p.string());
    return r.parse((const unsigned char *)bytes.data(), bytes.size());
}

size_t warnings(const std::string &log)
{
    size_t n = 0;
    for (size_t at = log.find("is damaged"); at != std::string::npos; at = log.find("is damaged", at + 1))
        n++;
    return n;
}

TEST(fbbdemo_checked, what_a_backup_wrote_is_not_read_back_unless_its_record_cannot_vouch_for_it)
{
    delete debug::setglobal(new debug("fbbdemo_checked_test", 0, false, false));
    fixture f;
    std::string full = f.backup(false);
    ASSERT_FALSE(full.empty());
    // Everything of a full is read from the source; it vouches for the container it wrote.
    checkedrecord r;
    ASSERT_TRUE(wholerecord(f.record(full), r));
    EXPECT_EQ(r.containers(), 0u);
    EXPECT_EQ(r.writtencontainers().size(), 1u);

    int first = -1;
    std::string one = f.backup(true, &first);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(first, 0) << "the first incremental reads no container byte back";
    EXPECT_EQ(warnings(f.log()), 0u) << f.log();
    ASSERT_NO_FATAL_FAILURE(f.restores_equal("restored.1"));
    auto [vcode, vout] = demo("verify " + shq(f.src.string()) + " " + shq(f.appliance));
    EXPECT_EQ(vcode, 0) << vout;

    // A record stored in its container's last second (an appliance whose
    // times could not be set back) cannot tell a change in that second:
    // what that backup read afresh is read back once, and only that.
    std::string readback = f.backup(false);
    ASSERT_FALSE(readback.empty());
    ASSERT_NO_FATAL_FAILURE(f.writteninsecond(readback));
    int whole = -1;
    ASSERT_FALSE(f.backup(true, &whole).empty());
    EXPECT_GT(whole, 0) << "a container written in its record's second is read back";

    writefile(f.src / "sub/f4", randombytes(20000, 99));
    int changed = -1, after = -1, last = -1;
    std::string three = f.backup(true, &changed);
    ASSERT_FALSE(three.empty());
    EXPECT_EQ(changed, 0);
    ASSERT_NO_FATAL_FAILURE(f.writteninsecond(three));
    ASSERT_FALSE(f.backup(true, &after).empty());
    EXPECT_GT(after, 0);
    EXPECT_LT(after, whole);
    ASSERT_FALSE(f.backup(true, &last).empty());
    EXPECT_EQ(last, 0);
    EXPECT_EQ(warnings(f.log()), 0u) << f.log();
    f.restores_equal("restored.2");
}

// Each record counts its run in the chain; with the rotation on, what the
// previous record vouches for is read back all the same on its turn: in
// every run with one run a turn, and in some of three runs a turn.
TEST(fbbdemo_checked, the_runs_are_counted_and_vouched_data_is_read_back_on_its_turn)
{
    fixture f;
    std::string full = f.backup(false);
    ASSERT_FALSE(full.empty());
    auto round = [&](const std::string &id) {
        checkedrecord r;
        EXPECT_TRUE(wholerecord(f.record(id), r)) << id;
        return r.getround();
    };
    EXPECT_EQ(round(full), 0u);
    int reads = -1;
    std::string one = f.backup(true, &reads);
    EXPECT_EQ(reads, 0) << "with the rotation off nothing vouched for is read back";
    EXPECT_EQ(round(one), 1u);

    f.verifyruns = 1;
    std::string two = f.backup(true, &reads);
    EXPECT_GT(reads, 0) << "with one run a turn everything shared is read back";
    EXPECT_EQ(round(two), 2u);

    f.verifyruns = 3;
    int total = 0;
    for (uint32_t k = 3; k < 6; k++) {
        std::string id = f.backup(true, &reads);
        EXPECT_EQ(round(id), k);
        total += reads;
    }
    EXPECT_GT(total, 0) << "three runs of three turns read back nothing";
    EXPECT_EQ(warnings(f.log()), 0u) << f.log();
    f.restores_equal("restored");
}

TEST(fbbdemo_checked, a_container_changed_after_its_record_was_stored_is_read_back_and_not_copied_forward)
{
    delete debug::setglobal(new debug("fbbdemo_checked_test", 0, false, false));
    struct row {
        const char *name;
        bool settimes; // the record made newer than the container, the container's time moved on
    };
    // Damage a disk or another writer makes after the record was stored: right
    // away (in the same second as the backup's last write, as a rule), or later.
    const row table[] = {{"16 bytes inverted right after the backup", false},
                         {"16 bytes inverted after the record's second", true}};
    for (const row &t : table) {
        SCOPED_TRACE(t.name);
        fixture f;
        std::string full = f.backup(false);
        ASSERT_FALSE(full.empty());
        if (t.settimes) {
            ASSERT_NO_FATAL_FAILURE(f.writtenbefore(full));
        }
        fs::path c = f.container(full);
        const std::string tool =
            (fs::path(KP_FBBDEMO).parent_path() / ".." / "platform" / "zqpstub").string();
        auto [ccode, bytes] = shell("{ " + shq(tool) + " cat " + shq(c.string()) + " 2>/dev/null; }");
        ASSERT_EQ(ccode, 0);
        size_t at = bytes.find(f.mark);
        ASSERT_NE(at, std::string::npos);
        auto [xcode, xout] =
            shell(shq(tool) + " xor " + shq(c.string()) + " " + std::to_string(at) + " 16 0xFF");
        ASSERT_EQ(xcode, 0) << xout;
        if (t.settimes) fs::last_write_time(c, fs::last_write_time(f.record(full)) + std::chrono::seconds(1));
        int reads = -1;
        std::string one = f.backup(true, &reads);
        ASSERT_FALSE(one.empty());
        EXPECT_GT(reads, 0);
        std::string log = f.log();
        // One warning names the damaged copy, one the backup it leaves unrestorable.
        EXPECT_EQ(warnings(log), 2u) << log;
        EXPECT_NE(log.find("/big.bin' in the previous backup '" + full + "' is damaged"), std::string::npos)
            << log;
        EXPECT_NE(log.find("Backup '" + full + "' of '"), std::string::npos) << log;
        ASSERT_NO_FATAL_FAILURE(f.restores_equal("restored"));
    }
}

TEST(fbbdemo_checked, a_record_that_is_not_whole_is_not_trusted_and_the_data_is_read_back)
{
    delete debug::setglobal(new debug("fbbdemo_checked_test", 0, false, false));
    struct spoil {
        const char *name;
        std::function<void(const fs::path &)> apply; // on the record of the previous backup
    };
    const std::vector<spoil> table = {
        {"removed (a backup made before records)", [](const fs::path &p) { fs::remove(p); }},
        {"cut", [](const fs::path &p) { fs::resize_file(p, fs::file_size(p) - 5); }},
        {"empty", [](const fs::path &p) { writefile(p, ""); }},
        {"its last range made to reach further",
         [](const fs::path &p) {
             // The top byte of the last range's end, just before the digest.
             std::string s = kptest::filetext(p.string());
             s[s.size() - 21] ^= 0x01;
             writefile(p, s);
         }},
        {"of another form",
         [](const fs::path &p) {
             std::string s = kptest::filetext(p.string());
             s[7] = '0';
             writefile(p, s);
         }},
        {"random bytes", [](const fs::path &p) { writefile(p, randombytes(200, 7)); }},
    };
    for (const spoil &s : table) {
        SCOPED_TRACE(s.name);
        fixture f;
        ASSERT_FALSE(f.backup(false).empty());
        std::string one = f.backup(true);
        ASSERT_NE(f.record(one), fs::path());
        s.apply(f.record(one));
        int reads = -1;
        std::string two = f.backup(true, &reads);
        ASSERT_FALSE(two.empty());
        EXPECT_GT(reads, 0);
        EXPECT_EQ(warnings(f.log()), 0u) << f.log();
        // Read back and found intact: the new backup vouches again.
        checkedrecord r;
        EXPECT_TRUE(wholerecord(f.record(two), r));
        ASSERT_NO_FATAL_FAILURE(f.restores_equal("restored"));
    }
}

TEST(fbbdemo_checked, damage_a_verify_finds_is_met_by_the_next_incremental_and_not_copied_forward)
{
    delete debug::setglobal(new debug("fbbdemo_checked_test", 0, false, false));
    fixture f;
    ASSERT_FALSE(f.backup(false).empty());
    std::string one = f.backup(true);
    ASSERT_NE(f.record(one), fs::path());
    // Damage after the record was written: only a full check can see it. The container is read
    // and changed where the stand-in stores its bytes (its zqpstub tool): a copied range may lie
    // in another file.
    fs::path c = f.container(one);
    const std::string tool = (fs::path(KP_FBBDEMO).parent_path() / ".." / "platform" / "zqpstub").string();
    auto [ccode, bytes] = shell("{ " + shq(tool) + " cat " + shq(c.string()) + " 2>/dev/null; }");
    ASSERT_EQ(ccode, 0);
    size_t at = bytes.find(f.mark);
    ASSERT_NE(at, std::string::npos);
    auto [xcode, xout] =
        shell(shq(tool) + " xor " + shq(c.string()) + " " + std::to_string(at + 3) + " 1 0x5A");
    ASSERT_EQ(xcode, 0) << xout;
    auto [vcode, vout] = demo("verify " + shq(f.src.string()) + " " + shq(f.appliance));
    EXPECT_NE(vcode, 0) << vout;
    EXPECT_NE(vout.find("backup " + one), std::string::npos) << vout;
    EXPECT_EQ(f.record(one), fs::path());
    int reads = -1;
    std::string two = f.backup(true, &reads);
    ASSERT_FALSE(two.empty());
    EXPECT_GT(reads, 0);
    std::string log = f.log();
    EXPECT_NE(log.find("/big.bin' in the previous backup '" + one + "' is damaged"), std::string::npos)
        << log;
    f.restores_equal("restored");
}

TEST(fbbdemo_checked, a_killed_incremental_leaves_no_record_that_vouches_for_anything)
{
    delete debug::setglobal(new debug("fbbdemo_checked_test", 0, false, false));
    struct killpoint {
        const char *name;
        const char *rule; // where the run is held and killed
    };
    const std::vector<killpoint> table = {
        {"at a container write", "zqp_write(*.ss)#1"},
        {"at the record's own write", "zqp_write(*.checked)#1"},
    };
    for (const killpoint &k : table) {
        SCOPED_TRACE(k.name);
        fixture f;
        ASSERT_FALSE(f.backup(false).empty());
        std::string one = f.backup(true);
        ASSERT_FALSE(one.empty());
        std::set<std::string> before;
        for (const fs::directory_entry &e : fs::directory_iterator(f.appliance + "/.agent/ids"))
            before.insert(e.path().filename().string());

        std::string go = f.dir.file("go");
        kptest::holdmark held(go);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string rule = std::string(k.rule) + "=hold:" + go;
            setenv("ZQPSTUB_FAULTS", rule.c_str(), 1);
            int out = open(f.dir.file("killed.out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl(KP_FBBDEMO, KP_FBBDEMO, "backup", f.src.c_str(), f.appliance.c_str(), "--incremental",
                  (char *)nullptr);
            _exit(127);
        }
        ASSERT_TRUE(held.reached(pid)) << kptest::filetext(f.dir.file("killed.out"));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        std::string killed;
        for (const fs::directory_entry &e : fs::directory_iterator(f.appliance + "/.agent/ids"))
            if (!before.count(e.path().filename().string())) killed = e.path().filename().string();
        ASSERT_FALSE(killed.empty());
        checkedrecord r;
        fs::path left = f.record(killed);
        EXPECT_TRUE(left.empty() || !wholerecord(left, r)) << left;

        // The next run builds on the last complete backup, and clears what the killed one left.
        int reads = -1;
        std::string next = f.backup(true, &reads);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(reads, 0) << f.log();
        EXPECT_EQ(f.record(killed), fs::path());
        EXPECT_EQ(warnings(f.log()), 0u) << f.log();
        ASSERT_NO_FATAL_FAILURE(f.restores_equal("restored"));
    }
}

} // namespace

// The threads (pid and thread id) the stand-in's trace shows reading container files.
std::set<std::string> containerreaders(const std::string &trace)
{
    std::istringstream in(kptest::filetext(trace));
    std::string line;
    std::set<std::string> open, readers;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string pid, tid, fn, word, fd;
        words >> pid >> tid >> fn;
        bool container = false;
        while (words >> word) {
            if (word.rfind("path=", 0) == 0) container = word.find("data_ss") != std::string::npos;
            if (word.rfind("fd=", 0) == 0 && fd.empty()) fd = word;
        }
        if (fd.empty()) continue;
        if (fn.rfind("zqp_open_file", 0) == 0 && container)
            open.insert(pid + " " + fd);
        else if (fn.rfind("zqp_open_file", 0) == 0 || fn == "zqp_close_file")
            open.erase(pid + " " + fd);
        else if (fn == "zqp_read" && open.count(pid + " " + fd))
            readers.insert(pid + " " + tid);
    }
    return readers;
}

TEST(fbbdemo_checked, a_large_region_is_read_back_on_several_threads_and_damage_in_it_is_not_copied_forward)
{
    delete debug::setglobal(new debug("fbbdemo_checked_test", 0, false, false));
    struct row {
        const char *name;
        bool damaged;
    };
    const row table[] = {{"intact", false}, {"16 bytes inverted far inside the file", true}};
    for (const row &r : table) {
        SCOPED_TRACE(r.name);
        fixture f;
        // Large enough to be read back in pieces; the mark lies in a piece
        // well after the first, so a worker thread meets it.
        const std::string mark = "SPLIT-READ-MARK";
        std::string huge = randombytes(24u << 20, 5);
        huge.replace(13u << 20, mark.size(), mark);
        writefile(f.src / "huge.bin", huge);
        std::string full = f.backup(false);
        ASSERT_FALSE(full.empty());
        // Read back in any case: written in its record's second.
        ASSERT_NO_FATAL_FAILURE(f.writteninsecond(full));
        if (r.damaged) {
            fs::path c = f.container(full);
            std::string bytes = kptest::filetext(c.string());
            size_t at = bytes.find(mark);
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(bytes.find(mark, at + 1), std::string::npos);
            for (size_t i = 0; i < 16; i++)
                bytes[at + i] = (char)~bytes[at + i];
            writefile(c, bytes);
        }
        std::string trace = f.dir.file("trace.threads");
        auto [code, out] = demo("backup " + shq(f.src.string()) + " " + shq(f.appliance) + " --incremental",
                                "ZQPSTUB_TRACE=" + shq(trace) + " ");
        ASSERT_EQ(code, 0) << out;
        EXPECT_GE(containerreaders(trace).size(), 2u) << "the region is read back by more than one thread";
        // Read where it lies: no reader makes a staged copy of the container first.
        EXPECT_EQ(kptest::filetext(trace).find("STAGING"), std::string::npos);
        std::string log = f.log();
        // One warning names the damaged copy, one the backup it leaves unrestorable.
        EXPECT_EQ(warnings(log), r.damaged ? 2u : 0u) << log;
        if (r.damaged) {
            EXPECT_NE(log.find("/huge.bin' in the previous backup '" + full + "' is damaged"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("Backup '" + full + "' of '"), std::string::npos) << log;
        }
        ASSERT_NO_FATAL_FAILURE(f.restores_equal("restored.1"));
        // What the incremental stored is whole: the next one finds no damage.
        int reads = -1;
        ASSERT_FALSE(f.backup(true, &reads).empty());
        EXPECT_EQ(warnings(f.log()), r.damaged ? 2u : 0u) << f.log();
        ASSERT_NO_FATAL_FAILURE(f.restores_equal("restored.2"));
    }
}
