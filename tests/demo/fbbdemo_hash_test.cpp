// The content hash of every file's data, as fbbdemo's backups keep it: each
// file of a small fixture (random bytes with an ACL and an extended attribute,
// one repeated 8-byte pattern, a sparse file, two hard-link names, an empty
// file, a file that grows while it is read) closes its object in the
// container with a record whose hash is the SHA-1 of its data as stored,
// computed here by sha1sum; after a full backup, an incremental that reads
// every file again and one that copies every file forward. And the reuse
// check: damage in a previous backup's stored data, also the damage its lane
// checksum cannot see, is never copied forward; the file is read again with
// one warning, and the new backup restores equal to its source.
#include "demo/fbbdemo_read.h"
#include "quillet/base/debug.h"
#include "quillet/base/file.h"
#include "quillet/container/qmsf_container.h"
#include "tests/support/changetimes.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Runs a shell command; its exit code and output (standard error too).
std::pair<int, std::string> shell(const std::string &cmd)
{
    return kptest::command_result(cmd);
}

std::string shq(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::pair<int, std::string> demo(const std::string &args)
{
    return shell(shq(KP_FBBDEMO) + " " + args);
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

// The SHA-1 of bytes, by sha1sum.
std::string sha1of(const std::string &bytes, const kptest::tempdir &dir)
{
    std::string f = dir.file("sha1.input");
    writefile(f, bytes);
    auto [code, out] = shell("sha1sum " + shq(f));
    EXPECT_EQ(code, 0) << out;
    return out.substr(0, 40);
}

const size_t block = 65536;
const off_t sparsesize = 4 << 20, secondblock = 2 << 20;

struct fixture {
    kptest::tempdir dir;
    fs::path src = dir.file("src");
    std::string appliance = dir.file("appliance");
    std::map<std::string, std::string> content; // file name -> bytes written
    std::string sparsefirst = randombytes(block, 3), sparsesecond = randombytes(block, 4);

    fixture()
    {
        fs::create_directories(src);
        content["random.bin"] = randombytes(200000, 1);
        std::string pattern;
        while (pattern.size() < 65536)
            pattern += "PATTERN8";
        content["pattern.bin"] = pattern;
        content["link-a"] = randombytes(50000, 2);
        content["empty"] = "";
        for (auto &c : content)
            writefile(src / c.first, c.second);
        fs::create_hard_link(src / "link-a", src / "link-b");
        content["link-b"] = content["link-a"];
        // Data at 0 and at 2 MiB, holes around: its data ranges are the two blocks.
        int fd = open((src / "sparse.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, sparsefirst.data(), block, 0), (ssize_t)block);
        EXPECT_EQ(pwrite(fd, sparsesecond.data(), block, secondblock), (ssize_t)block);
        EXPECT_EQ(ftruncate(fd, sparsesize), 0);
        close(fd);
        fs::create_symlink("random.bin", src / "symlink");
        auto [code, out] = shell("setfacl -m u:nobody:r " + shq((src / "random.bin").string()) +
                                 " && setfattr -n user.note -v kept " + shq((src / "random.bin").string()));
        EXPECT_EQ(code, 0) << out;
    }

    // What the backup stores of sparse.bin: its data ranges, or all of it
    // where the file system keeps no holes.
    std::string sparsestored() const
    {
        struct stat st;
        EXPECT_EQ(stat((src / "sparse.bin").c_str(), &st), 0);
        if ((off_t)st.st_blocks * 512 >= st.st_size) return kptest::filetext((src / "sparse.bin").string());
        return sparsefirst + sparsesecond;
    }

    // The save set id a backup printed; the run's exit code must be 0.
    std::string backup(bool incremental, std::string *output = nullptr)
    {
        kptest::backupseconds seconds(src.string());
        auto [code, out] = demo("backup " + shq(src.string()) + " " + shq(appliance) +
                                (incremental ? " --incremental" : ""));
        EXPECT_EQ(code, 0) << out;
        if (output != nullptr) *output = out;
        size_t at = out.find("\nbackup ");
        if (at == std::string::npos) return std::string();
        at += 8;
        return out.substr(at, out.find(' ', at) - at);
    }

    std::vector<fs::path> containers(const std::string &id) const
    {
        for (const fbbdemo::backupstate &b : fbbdemo::survey(appliance))
            if (b.id == id) return b.containers;
        ADD_FAILURE() << "no backup " << id;
        return {};
    }

    std::string log() const { return kptest::filetext(appliance + "/.agent/logs/fbbdemo.log"); }
};

// A container as the appliance library reads it: the stand-in may keep a
// copied range once, in another file, so its bytes on disk need not be its content.
fileref storedcontainer(const std::string &appliance, const fs::path &c)
{
    std::string why;
    fileref in = fbbdemo::openstored(appliance, c, &why);
    EXPECT_FALSE(in.isnull()) << c << " " << why;
    return in;
}

// The content hashes the closing records of a backup's file objects hold,
// by file name (every fixture file is at the top); a name closed with a
// hash more than once is reported.
std::map<std::string, std::string> storedhashes(const fixture &f, const std::string &id)
{
    std::map<std::string, std::string> found;
    for (const fs::path &c : f.containers(id)) {
        fileref in = storedcontainer(f.appliance, c);
        if (in.isnull()) continue;
        ucontainer::basep reader(
            new qmsf_container(in, ucontainer::flag_parse, ucontainer::media_zqr, 1, nullptr, false));
        for (;;) {
            udirelemp e;
            fileoffset size = 0;
            int rc = reader->getobj(e, size);
            if (rc == ucontainer::err_endofstream) break;
            EXPECT_EQ(rc, 0) << c;
            if (rc != 0 || e.isnull()) break;
            if (e->isdir() || !e->isAscend() || e->gethash().isnull()) continue;
            std::string name = e->getname().tostdstring();
            EXPECT_EQ(found.count(name), 0u) << name << " closes twice with a hash";
            found[name] = e->gethash().hexdigest().tostdstring();
        }
    }
    return found;
}

// What every file's hash must be.
std::map<std::string, std::string> expectedhashes(const fixture &f)
{
    std::map<std::string, std::string> want;
    for (auto &c : f.content)
        want[c.first] = sha1of(c.second, f.dir);
    want["sparse.bin"] = sha1of(f.sparsestored(), f.dir);
    return want;
}

// "read R, reused U" of a backup's counts line.
std::pair<int, int> readreused(const std::string &out)
{
    int files = -1, read = -1, reused = -1;
    size_t at = out.find("files: ");
    if (at != std::string::npos)
        sscanf(out.c_str() + at, "files: %d; read %d, reused %d", &files, &read, &reused);
    return {read, reused};
}

TEST(fbbdemo_hash, every_file_closes_with_the_sha1_of_its_stored_data_after_full_read_and_copied_backups)
{
    delete debug::setglobal(new debug("fbbdemo_hash_test", 0, false, false));
    fixture f;
    const std::map<std::string, std::string> want = expectedhashes(f);
    std::string out;
    std::string full = f.backup(false, &out);
    ASSERT_FALSE(full.empty()) << out;
    EXPECT_EQ(storedhashes(f, full), want) << "full";

    // New times on every file: the incremental reads each again.
    for (auto &c : f.content)
        fs::last_write_time(f.src / c.first, fs::last_write_time(f.src / c.first) - std::chrono::hours(1));
    fs::last_write_time(f.src / "sparse.bin",
                        fs::last_write_time(f.src / "sparse.bin") - std::chrono::hours(1));
    std::string reread = f.backup(true, &out);
    ASSERT_FALSE(reread.empty()) << out;
    EXPECT_EQ(readreused(out).first, (int)want.size()) << out;
    EXPECT_EQ(storedhashes(f, reread), want) << "incremental that reads";

    std::string copied = f.backup(true, &out);
    ASSERT_FALSE(copied.empty()) << out;
    EXPECT_EQ(readreused(out).first, 0) << out;
    EXPECT_EQ(storedhashes(f, copied), want) << "incremental that copies forward";
    EXPECT_EQ(f.log().find("is damaged"), std::string::npos) << f.log();
}

// Read up to the size the walk listed: the hash is that of the bytes stored.
TEST(fbbdemo_hash, a_file_grown_while_read_closes_with_the_sha1_of_its_listed_data)
{
    delete debug::setglobal(new debug("fbbdemo_hash_test", 0, false, false));
    kptest::tempdir dir;
    fs::path src = dir.file("src");
    std::string appliance = dir.file("appliance"), go = dir.file("go");
    fs::create_directories(src);
    writefile(src / "a-small", randombytes(300000, 5));
    writefile(src / "grows", randombytes(32 << 20, 6));
    // The run is held at its second container write, the file grows, the run goes on.
    kptest::holdmark held(go);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string rule = "zqp_write(*.ss)#2=hold:" + go;
        setenv("ZQPSTUB_FAULTS", rule.c_str(), 1);
        int out = open(dir.file("backup.out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(KP_FBBDEMO, KP_FBBDEMO, "backup", src.c_str(), appliance.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_TRUE(held.reached(pid)) << kptest::filetext(dir.file("backup.out"));
    std::ofstream(src / "grows", std::ios::binary | std::ios::app) << randombytes(1000000, 7);
    writefile(go, "");
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kptest::filetext(dir.file("backup.out"));

    std::vector<fs::path> containers;
    for (const fbbdemo::backupstate &b : fbbdemo::survey(appliance))
        containers = b.containers;
    std::map<std::string, std::string> found;
    for (const fs::path &c : containers) {
        fileref in = storedcontainer(appliance, c);
        if (in.isnull()) continue;
        ucontainer::basep reader(
            new qmsf_container(in, ucontainer::flag_parse, ucontainer::media_zqr, 1, nullptr, false));
        udirelemp e;
        fileoffset size = 0;
        for (; reader->getobj(e, size) == 0 && !e.isnull(); e = udirelemp())
            if (!e->isdir() && e->isAscend() && !e->gethash().isnull())
                found[e->getname().tostdstring()] = e->gethash().hexdigest().tostdstring();
    }
    std::map<std::string, std::string> want = {
        {"a-small", sha1of(kptest::filetext((src / "a-small").string()), dir)},
        {"grows", sha1of(kptest::filetext((src / "grows").string()).substr(0, 32 << 20), dir)}};
    EXPECT_EQ(found, want);
}

// The appliance stand-in's tool for stored bytes, built beside the demo: containers are read as
// the stand-in reads them and damaged where it stores their bytes.
std::string storedtool()
{
    return (fs::path(KP_FBBDEMO).parent_path() / ".." / "platform" / "zqpstub").string();
}

// n bytes of a container from at (all of it when n is 0), as the stand-in reads them.
std::string storedbytes(const fs::path &file, size_t at = 0, size_t n = 0)
{
    std::string cmd = shq(storedtool()) + " cat " + shq(file.string()) + " " + std::to_string(at);
    if (n) cmd += " " + std::to_string(n);
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[65536];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, got);
        EXPECT_EQ(pclose(p), 0) << cmd;
    }
    return out;
}

// Where bytes of a file's content lie in a container: the first place they
// occur (fixture data does not repeat across files).
size_t placeof(const fs::path &container, const std::string &bytes)
{
    std::string all = storedbytes(container);
    size_t at = all.find(bytes);
    EXPECT_NE(at, std::string::npos);
    return at;
}

void rewrite(const fs::path &file, size_t at, const std::function<void(std::string &)> &change, size_t n)
{
    std::string bytes = storedbytes(file, at, n);
    ASSERT_EQ(bytes.size(), n);
    change(bytes);
    FILE *p =
        popen((shq(storedtool()) + " write " + shq(file.string()) + " " + std::to_string(at)).c_str(), "w");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fwrite(bytes.data(), 1, n, p), n);
    EXPECT_EQ(pclose(p), 0);
}

TEST(fbbdemo_hash, damaged_stored_data_is_read_again_with_one_warning_and_restores_equal)
{
    delete debug::setglobal(new debug("fbbdemo_hash_test", 0, false, false));
    struct damage {
        const char *name;
        const char *file; // the damaged file
        // The damage, on the container; the fixture tells where the file's data lies.
        std::function<void(const fs::path &, const fixture &)> apply;
    };
    auto at = [](const fixture &f, const std::string &file, size_t offset) {
        return [&f, file, offset](const fs::path &c) {
            return placeof(c, f.content.at(file).substr(offset, 64));
        };
    };
    const std::vector<damage> table = {
        {"16 bytes inverted", "random.bin",
         [&](const fs::path &c, const fixture &f) {
             rewrite(
                 c, at(f, "random.bin", 1000)(c),
                 [](std::string &b) {
                     for (char &x : b)
                         x = (char)~x;
                 },
                 16);
         }},
        {"one bit flipped", "random.bin",
         [&](const fs::path &c, const fixture &f) {
             rewrite(
                 c, at(f, "random.bin", 5000)(c), [](std::string &b) { b[0] = (char)(b[0] ^ 0x10); }, 1);
         }},
        {"an aligned 4 KiB block zeroed in the repeated pattern", "pattern.bin",
         [&](const fs::path &c, const fixture &f) {
             rewrite(
                 c, at(f, "pattern.bin", 0)(c) + 8192, [](std::string &b) { b.assign(b.size(), '\0'); },
                 4096);
         }},
        {"two aligned words swapped", "random.bin",
         [&](const fs::path &c, const fixture &f) {
             rewrite(
                 c, at(f, "random.bin", 4096)(c), [](std::string &b) { b = b.substr(4, 4) + b.substr(0, 4); },
                 8);
         }},
        {"the last byte changed", "link-a",
         [&](const fs::path &c, const fixture &f) {
             size_t n = f.content.at("link-a").size();
             rewrite(
                 c, at(f, "link-a", n - 64)(c) + 63, [](std::string &b) { b[0] = (char)(b[0] + 1); }, 1);
         }},
    };
    for (const damage &d : table) {
        SCOPED_TRACE(d.name);
        fixture f;
        std::string full = f.backup(false);
        ASSERT_FALSE(full.empty());
        std::vector<fs::path> cs = f.containers(full);
        ASSERT_EQ(cs.size(), 1u);
        d.apply(cs[0], f);
        std::string out;
        std::string incr = f.backup(true, &out);
        ASSERT_FALSE(incr.empty()) << out;
        EXPECT_EQ(readreused(out).first, 1) << out;
        std::string log = f.log(), told = "The stored copy of '";
        size_t warnings = 0, pos = 0;
        while ((pos = log.find(told, pos)) != std::string::npos) {
            size_t end = log.find('\n', pos);
            std::string line = log.substr(pos, end - pos);
            EXPECT_NE(
                line.find(std::string("/") + d.file + "' in the previous backup '" + full + "' is damaged"),
                std::string::npos)
                << line;
            warnings++;
            pos = end;
        }
        EXPECT_EQ(warnings, 1u) << log;
        auto [vcode, vout] = demo("verify " + shq(f.src.string()) + " " + shq(f.appliance));
        EXPECT_EQ(vcode, 0) << vout;
        std::string dest = f.dir.file("restored");
        auto [rcode, rout] = demo("restore " + shq(f.appliance) + " " + shq(dest));
        ASSERT_EQ(rcode, 0) << rout;
        std::string lib = std::string(KP_DEMO_TESTS) + "/fbbdemo_lib.sh";
        auto [ccode, cout] = shell("bash -c " + shq("work=" + shq(f.dir.file("")) + "; source " + shq(lib) +
                                                    "; compare " + shq(f.src.string()) + " " + shq(dest)));
        EXPECT_EQ(ccode, 0) << cout;
        EXPECT_EQ(storedhashes(f, incr), expectedhashes(f));
    }
}

} // namespace
