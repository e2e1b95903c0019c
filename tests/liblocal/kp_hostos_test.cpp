// The host description against uname and sysinfo, the operating-system
// type table, release texts, the hypervisor probe run as a real program,
// and command lines: a line built by command_string is run by /bin/sh and
// must give back exactly its arguments, whatever characters they hold.
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_hostos.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <vector>

namespace
{

TEST(HostOs, DescriptionFollowsTheSystem)
{
    kp_sysdesc d;
    // The 0x55 fill makes a field that sysdesc leaves alone hold a wrong value, so the exact
    // comparisons below fail instead of meeting a leftover zero.
    memset(&d, 0x55, sizeof d);
    ASSERT_EQ(sysdesc(&d), 0);
    struct utsname u;
    uname(&u);
    EXPECT_STREQ(d.arch, u.machine);
    EXPECT_STREQ(d.cpu_type, u.machine);
    EXPECT_STREQ(d.machine_type, "server");
    EXPECT_STREQ(d.client_os_type, "Linux");
    EXPECT_GT(strlen(d.os), 0u);
    EXPECT_EQ(d.ndisks, -1);
    EXPECT_EQ(d.ncpus, (int)sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(d.memory, 0u);
}

TEST(HostOs, TypeTable)
{
    EXPECT_EQ(get_client_os_type("Linux"), 24);
    // Names match by exact case; a miss and a null name both give -1.
    EXPECT_EQ(get_client_os_type("linux"), -1);
    EXPECT_EQ(get_client_os_type("NetWareOS"), 10);
    EXPECT_EQ(get_client_os_type(nullptr), -1);
    // The two directions are not inverses: the text "NetWareOS" gives 10, yet number 29 gives back
    // the same text.
    EXPECT_STREQ(get_client_os_type_string(29), "NetWareOS");
    // A number without an entry gives "OS Unknown" rather than null, even between the filled
    // entries 27 and 29.
    EXPECT_STREQ(get_client_os_type_string(28), "OS Unknown");
    EXPECT_STREQ(get_client_os_type_string(0), "OS Unknown");
    EXPECT_STREQ(get_client_os_type_string(1), "AixOS");
    EXPECT_STREQ(get_client_os_type_string(27), "Network Appliance ONTAP");
    EXPECT_EQ(is_nt_OS("Windows NT Server on Intel"), 1);
    EXPECT_EQ(is_nt_OS("Windows 95"), 0);
}

TEST(HostOs, ReleaseTexts)
{
    // The quoted value counts only when a quote directly before a newline closes it, so inner
    // quotes survive in the second case. Without such an ending the whole text comes back with
    // newlines turned into blanks, as in the last three cases.
    struct {
        const char *text, *result;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=x\n", "Debian GNU/Linux 12"},
        {"NAME=x\nPRETTY_NAME=\"A \"B\" C\"\n", "A \"B\" C"},
        {"Red Hat release 9\nsecond\n", "Red Hat release 9 second "},
        {"PRETTY_NAME=\"open\nNAME=x\n", "PRETTY_NAME=\"open NAME=x "},
        {"PRETTY_NAME=\"no newline\"", "PRETTY_NAME=\"no newline\""},
    };
    for (auto &c : cases) {
        // The call takes a writable buffer, so it gets a copy; the literal stays intact for the
        // failure message.
        std::string t = c.text;
        EXPECT_STREQ(get_client_os_version(t.data()), c.result) << c.text;
    }
}

TEST(HostOs, HypervisorProbeRunsTheConfiguredProgram)
{
    kptest::tempdir dir;
    struct {
        const char *output, *result;
    } cases[] = {{"vmware virtual platform", "VMware"},
                 {"x\\nVirtual Machine", "Hyper-V"},
                 {"Standard PC", "<n/a>"},
                 {"", nullptr}};
    std::string probe = dir.file("probe");
    for (auto &c : cases) {
        // The script exits with 3 unless it is called with "-s system-product-name", so the
        // arguments are checked along with the output. The doubled backslash reaches the shell's
        // printf as \n, which puts "Virtual Machine" on the second line. The temporary stream
        // closes at the end of this statement, so the script is complete before it is run.
        std::ofstream(probe) << "#!/bin/sh\n[ \"$1 $2\" = \"-s system-product-name\" ] || exit 3\nprintf '"
                             << c.output << "\\n'\n";
        chmod(probe.c_str(), 0700);
        kp_hostos_set_dmidecode(probe.c_str());
        // Starting from a non-null pointer shows that the blank-output case really writes null.
        // The call must replace this literal in every case, because free is applied to the result.
        char *vm = (char *)"unset";
        EXPECT_EQ(get_client_os_vm_string(&vm), nullptr);
        if (c.result == nullptr)
            EXPECT_EQ(vm, nullptr);
        else
            EXPECT_STREQ(vm, c.result);
        free(vm);
    }
    kp_hostos_set_dmidecode(dir.file("missing").c_str());
    char *vm = nullptr;
    errinfo *e = get_client_os_vm_string(&vm);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 167074);
    e = get_client_os_vm_string(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 167073);
    // The null drops the path into the temporary directory, so later tests in this process do not
    // inherit it.
    kp_hostos_set_dmidecode(nullptr);
}

TEST(CommandLine, ShellQuotingKeepsEveryArgumentOneWord)
{
    char *argv[] = {(char *)"echo", (char *)"a b", (char *)"c\"d", nullptr};
    // A second argument of 1 selects shell quoting. With a null buffer the line is allocated and
    // the caller frees it.
    char *line = command_string(argv, 1, nullptr, 0);
    EXPECT_STREQ(line, "echo \"a b\" \"c\\\"d\"");
    free(line);

    std::vector<std::string> args = {"plain-arg_1.x/y:z=w,v+u",
                                     "a;b",
                                     "$(touch x)",
                                     "`id`",
                                     "a|b",
                                     "back\\slash",
                                     "it's",
                                     "",
                                     "*",
                                     "~",
                                     "new\nline",
                                     "$HOME",
                                     "a&b",
                                     "<x>",
                                     "#c"};
    // The shell's printf repeats its format for every remaining argument, so two words print as
    // [x][y] and an empty one as []. A split, lost or expanded word therefore changes the output.
    std::vector<char *> v = {(char *)"printf", (char *)"[%s]"};
    for (auto &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    line = command_string(v.data(), 1, nullptr, 0);
    ASSERT_NE(line, nullptr);
    std::string expect;
    for (auto &a : args)
        expect += "[" + a + "]";
    EXPECT_EQ(kptest::command_output(line), expect) << line;
    free(line);
}

TEST(CommandLine, SizesAndTheOtherConvention)
{
    char *argv[] = {(char *)"ab", (char *)"c d", nullptr};
    char buf[16];
    EXPECT_STREQ(command_string(argv, 1, buf, sizeof buf), "ab \"c d\"");
    // The line ab "c d" has 8 characters and needs 9 bytes with its terminator: 8 is refused with
    // null, 9 just fits.
    EXPECT_EQ(command_string(argv, 1, buf, 8), nullptr);
    EXPECT_STREQ(command_string(argv, 1, buf, 9), "ab \"c d\"");
    char *empty[] = {nullptr};
    EXPECT_EQ(command_string(empty, 1, nullptr, 0), nullptr);
    // Under the other convention a trailing backslash is doubled so that it cannot escape the
    // closing quote. An argument that already begins with a quote is copied unchanged, and an
    // empty one adds nothing, which leaves the blank at the end.
    char *win[] = {(char *)"a=b", (char *)"c\"d\\", (char *)"\"as is", (char *)"", nullptr};
    char *line = command_string(win, 0, nullptr, 0);
    EXPECT_STREQ(line, "\"a=b\" \"c\\\"d\\\\\" \"as is ");
    free(line);
}

std::vector<std::string> tokens_of(const char *text, const char *seps, int escapes)
{
    // The tokens are copied out before this writable line goes out of scope, since they may point
    // into it. One free covers the array, and v[n] is read even for no tokens, so an empty line
    // must still yield an array.
    std::string line = text;
    int n = -1;
    char **v = nullptr;
    EXPECT_EQ(tokenize(line.data(), &n, &v, seps, escapes), nullptr);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(v[i]);
    EXPECT_EQ(v[n], nullptr);
    free(v);
    return out;
}

TEST(CommandLine, Tokenize)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(tokens_of("a::b:c", ":", 0), (V{"a", "b", "c"}));
    EXPECT_EQ(tokens_of("`name'", nullptr, 0), (V{"name"}));
    EXPECT_EQ(tokens_of("  one\ttwo\nthree ", nullptr, 0), (V{"one", "two", "three"}));
    EXPECT_EQ(tokens_of("\"a b\" c", nullptr, 0), (V{"a b", "c"}));
    // A closing parenthesis is dropped only in the word that opened with one: "(x" loses its own,
    // "y)" keeps it.
    EXPECT_EQ(tokens_of("(x y) z", nullptr, 0), (V{"x", "y)", "z"}));
    EXPECT_EQ(tokens_of("(xy) z", nullptr, 0), (V{"xy", "z"}));
    // Single quotes group words only when escapes is 1; with 0 they are ordinary characters.
    EXPECT_EQ(tokens_of("'a b' c", nullptr, 1), (V{"a b", "c"}));
    EXPECT_EQ(tokens_of("'a b' c", nullptr, 0), (V{"'a", "b'", "c"}));
    EXPECT_EQ(tokens_of("\"a\\\"b\" c", nullptr, 1), (V{"a\"b", "c"}));
    EXPECT_EQ(tokens_of("\"unterminated", nullptr, 0), (V{"unterminated"}));
    EXPECT_EQ(tokens_of("", nullptr, 0), (V{}));
    std::string many;
    for (int i = 0; i < 250; i++)
        many += "t" + std::to_string(i) + " ";
    V got = tokens_of(many.c_str(), nullptr, 0);
    ASSERT_EQ(got.size(), 250u);
    EXPECT_EQ(got[249], "t249");
}

TEST(CommandLine, MicrosoftQuoting)
{
    // Backslashes double only where a quote follows, including the closing one. Two before an
    // inner quote become four plus one to escape the quote, five in all, while the one in a\b
    // stays single.
    struct {
        const char *arg;
        int force;
        const char *quoted;
    } cases[] = {{"a\\b\"", 0, "\"a\\b\\\"\""},
                 {"a\\", 1, "\"a\\\\\""},
                 {"plain", 0, "plain"},
                 {"", 0, "\"\""},
                 {"a b\\\\", 0, "\"a b\\\\\\\\\""},
                 {"x\\\\\"y", 0, "\"x\\\\\\\\\\\"y\""}};
    for (auto &c : cases) {
        char buf[64];
        size_t n = win32_arg_quote(c.arg, buf, sizeof buf, c.force);
        EXPECT_STREQ(buf, c.quoted) << c.arg;
        EXPECT_EQ(n, strlen(c.quoted) + 1);
    }
    char small[4];
    // The result is the full size needed, 7 characters plus the terminator, even though the 4-byte
    // buffer receives just 3 characters and its terminator.
    EXPECT_EQ(win32_arg_quote("a b c", small, sizeof small, 0), 8u);
    EXPECT_STREQ(small, "\"a ");
    char *argv[] = {(char *)"prog", (char *)"a b", nullptr};
    char *line = win32_argv_quote(argv);
    EXPECT_STREQ(line, "prog \"a b\"");
    free(line);
}

} // namespace
