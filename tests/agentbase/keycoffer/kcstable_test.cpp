// The host's stable values read for real from /proc, uname and sysinfo and
// compared with what this test reads itself, the compacting and splitting
// of /proc tables, and whole-file reads under a shared lock.
#include "agentbase/keycoffer/kcstable.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string compact(std::string text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    pipe_separate_fields(buf.data(), text.size());
    return buf.data();
}

std::string slurp(const char *path)
{
    std::string out;
    FILE *f = fopen(path, "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

struct Values {
    char **v = nullptr;
    int count = 0;
    Values() { EXPECT_EQ(libzq_getSVs(nullptr, "SYSTEM", "1.0", &v, &count), 0); }
    ~Values() { libzq_freeSVs(nullptr, v, count); }
};

} // namespace

TEST(KeycofferStableValues, CompactingTurnsBlankRunsIntoOneBar)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n", "Filename|Type|Size|Used|Priority\n"},
        {"x\n   8        0   1000 sda\n", "x\n8|0|1000|sda\n"},
        {"x\nab   \ncd\n", "x\nab|\ncd\n"},
        {"x\n\n\nend", "x\nend"},
        {"model name\t: Intel(R) Xeon(R) CPU", "model|name|:|Intel(R)|Xeon(R)|CPU"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(compact(c.in), c.out) << c.in;
}

TEST(KeycofferStableValues, SplittingSkipsEmptyFieldsButCountsThem)
{
    char text[] = "hostA,,hostB";
    int count = 0;
    char **f = split_on_char(text, ',', &count);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(f[0], "hostA");
    EXPECT_STREQ(f[1], "hostB");
    EXPECT_EQ(f[2], nullptr);
    free(f);
    EXPECT_EQ(split_on_char(nullptr, ',', &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(KeycofferStableValues, CpuinfoValueKeepsItsBlanks)
{
    std::string line = compact("model name\t: Intel(R) Xeon(R) CPU");
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    rejoin_cpuinfo_fields(buf.data());
    EXPECT_STREQ(buf.data(), "model name|:|Intel(R) Xeon(R) CPU");
}

TEST(KeycofferStableValues, AppendingStopsAtTheCapacity)
{
    char buf[KC_SV_SIZE] = {};
    std::string piece(300, 'x');
    append_bounded(buf, sizeof buf, piece.data(), piece.size());
    EXPECT_EQ(strlen(buf), 255u);
    append_bounded(buf, sizeof buf, "y", 1);
    EXPECT_EQ(strlen(buf), 255u);
}

TEST(KeycofferStableValues, ReadingAFileDropsCarriageReturnsBeforeLineEnds)
{
    kptest::tempdir dir;
    std::string path = dir.file("f");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("a\r\nb\rc\r\n", f);
    fclose(f);
    char *buf = nullptr;
    size_t length = 0;
    ASSERT_EQ(libzq_read_file(path.c_str(), 1, &buf, &length), 0);
    EXPECT_EQ(std::string(buf, length), "a\nb\rc\n");
    free(buf);
    EXPECT_EQ(libzq_read_file(dir.file("missing").c_str(), 1, &buf, &length), KC_READ_NOFILE);
    EXPECT_EQ(libzq_read_file("", 1, &buf, &length), -1);
}

TEST(KeycofferStableValues, AFileLockedElsewhereIsNotRead)
{
    kptest::tempdir dir;
    std::string path = dir.file("locked");
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    int locked[2], done[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct flock l {
        };
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLKW, &l) == 0 ? 'y' : 'n';
        (void)!write(locked[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    char *buf = nullptr;
    size_t length = 0;
    EXPECT_EQ(libzq_read_file(path.c_str(), 1, &buf, &length), KC_READ_LOCKED);
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int p : {locked[0], locked[1], done[0], done[1], fd})
        close(p);
}

TEST(KeycofferStableValues, ValuesComeFromThisHost)
{
    Values values;
    ASSERT_NE(values.v, nullptr);
    EXPECT_EQ(values.count, KC_SV_COUNT);
    EXPECT_EQ(values.v[7], nullptr);
    for (int i = 0; i < KC_SV_COUNT; i++)
        EXPECT_LE(strlen(values.v[i]), 255u) << i;

    EXPECT_EQ(values.v[0], slurp("/proc/version").substr(0, 255));

    struct utsname u {
    };
    ASSERT_EQ(uname(&u), 0);
    std::string host = u.nodename;
    for (const char *f : {"/etc/nodename", "/etc/hostname", "/etc/sysconfig/network"}) {
        struct stat st {
        };
        if (stat(f, &st) == 0) {
            if (st.st_mtime > 0) host += ";" + std::to_string(st.st_mtime);
            break;
        }
    }
    EXPECT_EQ(values.v[1], host);

    std::string partitions;
    FILE *p = fopen("/proc/partitions", "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    bool header = true;
    while (fgets(line, sizeof line, p) != nullptr) {
        unsigned major, minor;
        unsigned long long blocks;
        char name[256];
        if (header) {
            header = false;
            continue;
        }
        if (sscanf(line, "%u %u %llu %255s", &major, &minor, &blocks, name) == 4)
            partitions += std::to_string(major) + ":" + std::to_string(minor) + ":" + std::to_string(blocks) +
                          ":" + name + ";";
    }
    fclose(p);
    EXPECT_EQ(values.v[5], partitions.substr(0, 255));

    struct sysinfo si {
    };
    ASSERT_EQ(sysinfo(&si), 0);
    EXPECT_EQ(values.v[6], std::to_string(si.totalram));

    // Swap areas by name and size; a host without swap has an empty value, never the fallback.
    std::string swaps;
    FILE *s = fopen("/proc/swaps", "r");
    ASSERT_NE(s, nullptr);
    header = true;
    while (fgets(line, sizeof line, s) != nullptr) {
        char name[256], type[64];
        unsigned long long size;
        if (header) {
            header = false;
            continue;
        }
        if (sscanf(line, "%255s %63s %llu", name, type, &size) == 3)
            swaps += std::string(name) + ":" + std::to_string(size) + ";";
    }
    fclose(s);
    EXPECT_EQ(values.v[3], swaps.substr(0, 255));
}

TEST(KeycofferStableValues, NoVersionGivesNoValues)
{
    for (const char *version : {static_cast<const char *>(nullptr), ""}) {
        char **v = reinterpret_cast<char **>(&v);
        int count = 0;
        EXPECT_EQ(libzq_getSVs(nullptr, "SYSTEM", version, &v, &count), 0);
        EXPECT_EQ(v, nullptr);
    }
}

TEST(KeycofferStableValues, InstanceNameIsTheNodeName)
{
    struct utsname u {
    };
    ASSERT_EQ(uname(&u), 0);
    char *name = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(libzq_getSVInstanceName(nullptr, "SYSTEM", "1.0", &name, &length), 0);
    EXPECT_STREQ(name, u.nodename);
    EXPECT_EQ(length, strlen(u.nodename));
    EXPECT_EQ(libzq_scrub_buffer(nullptr, name, static_cast<int>(length)), 0);
}
