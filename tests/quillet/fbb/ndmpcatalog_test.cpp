// The NDMP catalog stream: HD lines with their prefix and suffix and the
// names that must not break a line (table); and an engine program started
// by the test once with descriptor 3 as a pipe, whose reader gets one line
// per entry, and once without it, where the warning comes and nothing is
// written.
#include "quillet/fbb/ndmpcatalog.h"
#include "quillet/options/uapp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string readall(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

// Runs the probe with args; fd 3 is a pipe whose content lands in *catalog
// when catalog is given, else closed. Gives its standard output and error.
std::string runprobe(const std::vector<std::string> &args, std::string *catalog, int *status)
{
    int out[2], cat[2] = {-1, -1};
    EXPECT_EQ(pipe(out), 0);
    if (catalog) {
        EXPECT_EQ(pipe(cat), 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (catalog) {
            dup2(cat[1], 3);
        } else {
            close(3);
        }
        for (int fd = 4; fd < 256; fd++)
            close(fd);
        std::vector<char *> argv;
        argv.push_back((char *)KP_NDMPPROBE);
        for (auto &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(KP_NDMPPROBE, argv.data());
        _exit(127);
    }
    close(out[1]);
    if (catalog) close(cat[1]);
    std::string text = readall(out[0]);
    close(out[0]);
    if (catalog) {
        *catalog = readall(cat[0]);
        close(cat[0]);
    }
    waitpid(pid, status, 0);
    return text;
}

TEST(NdmpCatalogTest, lines_carry_prefix_suffix_and_names_that_cannot_forge_a_line)
{
    struct {
        const char *name;
        const char *line;
    } cases[] = {
        {"plain", "P HD 2 plain S7\n"},
        {"/", "P HD 2 root S7\n"},
        {"a b", "P HD 2 a b S7\n"},
        {"x\nHD 1 forged 9", "P HD 2 x\\nHD 1 forged 9 S7\n"},
        {"back\\slash", "P HD 2 back\\\\slash S7\n"},
        {"tab\there", "P HD 2 tab\there S7\n"},
    };
    for (auto &c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ndmp_catalog cat;
        cat.open(false);
        EXPECT_FALSE(cat.enabled);
        cat.direntry(1, "ignored", 1); // not enabled: nothing
        cat.file = fdopen(p[1], "w");
        cat.enabled = true;
        cat.prefix = "P ";
        cat.suffix = "S";
        cat.direntry(2, c.name, 7);
        cat.close();
        EXPECT_EQ(readall(p[0]), c.line) << c.name;
        close(p[0]);
    }
}

TEST(NdmpCatalogTest, without_descriptor_3_the_open_warns_and_enables_nothing)
{
    uint8_t saved = uapp::fd3passed;
    uapp::fd3passed = 0;
    ndmp_catalog cat;
    cat.open(true);
    EXPECT_FALSE(cat.enabled);
    EXPECT_EQ(cat.file, nullptr);
    uapp::fd3passed = saved;
}

TEST(NdmpCatalogTest, a_child_with_descriptor_3_reports_each_entry_on_it)
{
    std::string catalog;
    int status = 0;
    std::string out = runprobe({"2:/:2", "2:etc:11", "11:bad\nHD 2 evil:12", "11:a\\b:13"}, &catalog, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(catalog, "HD 2 root 2\nHD 2 etc 11\nHD 11 bad\\nHD 2 evil 12\nHD 11 a\\\\b 13\n");
    EXPECT_NE(out.find("<7367>: Started ndmp catalog stream"), std::string::npos) << out;
}

TEST(NdmpCatalogTest, the_dump_writer_reports_its_named_entries_on_descriptor_3_in_ndmpcontrol_mode)
{
    std::string catalog;
    int status = 0;
    std::string out = runprobe({"dump", "ndmpcontrol"}, &catalog, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // "." and ".." are not reported; the newline of a name cannot start a
    // line; each entry names its directory's written number and its own.
    EXPECT_EQ(catalog, "HD 2 a 101\nHD 2 sub 100\nHD 2 odd\\nHD 1 x 1 102\nHD 100 b 103\n");

    // Without the option the writer keeps its entries to itself.
    out = runprobe({"dump"}, &catalog, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(catalog, "") << out;
}

TEST(NdmpCatalogTest, a_child_without_descriptor_3_warns_and_writes_nothing)
{
    int status = 0;
    std::string out = runprobe({"2:/:2"}, nullptr, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("<6039>: Cannot enable ndmpcontrol mode, fd3 not passed"), std::string::npos) << out;
    EXPECT_EQ(out.find("HD "), std::string::npos) << out;
}

} // namespace
