// Names are bytes: a tree whose names are not ASCII (UTF-8 ones, and one
// whose bytes are no UTF-8 at all), itself of such a name, backed up by
// kelsave and restored by kelrecover into a folder of such a name comes back
// byte for byte under every locale a service, a cron job or a rescue shell
// may run in (C, POSIX, C.UTF-8, Latin-1), also when the backup was made
// under another locale than the restore. And a backup onto a fresh appliance
// folder in a second an earlier run of this host took gets an id of its own
// and comes back whole.
#include "tests/support/kelstandin.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <string>
#include <vector>

namespace
{

using kptest::command_output;
using kptest::command_result;
using kptest::ran;

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// Every name below tree (relative, one a line, sorted bytewise), with its
// type, size, mode and link target; then its ACLs and extended attributes.
std::string describe(const std::string &tree)
{
    return command_output("cd " + q(tree) + " && find . -printf '%p %y %s %m %l\\n' | LC_ALL=C sort && " +
                          "getfacl -R -p . 2>&1 && getfattr -d -h -R . 2>&1");
}

bool have_locale(const char *name)
{
    locale_t l = newlocale(LC_ALL_MASK, name, (locale_t)0);
    if (l == (locale_t)0) return false;
    freelocale(l);
    return true;
}

struct names : ::testing::Test {
    kptest::kelstandin k;
    std::string source;
    void SetUp() override
    {
        if (!k.why().empty()) GTEST_SKIP() << k.why();
        // The asset's own name is not ASCII either (its bytes on the command line).
        source = k.dir.file("s\xC5\x95"
                            "c");
        // dír/日本.txt, ñame é.txt, an empty folder vacío, a file of bytes no
        // UTF-8 holds, a link to a name that is not ASCII, an ACL and an
        // extended attribute on such names.
        std::string made = command_output(
            "mkdir -p " + q(source + "/d\xC3\xADr") + " " + q(source + "/vac\xC3\xADo") + " && cd " +
            q(source) +
            " && printf one > 'd\xC3\xADr/\xE6\x97\xA5\xE6\x9C\xAC.txt' && printf two > '\xC3\xB1"
            "ame \xC3\xA9.txt'" +
            " && head -c 5000 /dev/urandom > \"$(printf '\\377\\376.bin')\"" +
            " && ln -s '\xC3\xB1"
            "ame \xC3\xA9.txt' 'l\xC3\xADnk'" +
            " && setfacl -m u:nobody:r-- 'd\xC3\xADr/\xE6\x97\xA5\xE6\x9C\xAC.txt'" +
            " && setfattr -n user.n -v v \"$(printf '\\377\\376.bin')\" && echo made");
        ASSERT_EQ(made, "made\n");
    }
    // Backs source up under the locale; the backup's id.
    std::string backup(const std::string &locale, const std::string &root = "")
    {
        ran r = k.kelsave(source, {}, {"LC_ALL=" + locale}, root);
        EXPECT_EQ(r.status, 0) << r.out;
        std::string id = kptest::kelstandin::saveset_id(r);
        EXPECT_FALSE(id.empty()) << r.out;
        return id;
    }
    // Restores the backup id into the fresh folder into under the locale, and compares it with source.
    void restore_compare(const std::string &id, const std::string &locale, const std::string &into)
    {
        ran r = k.kelrecover({"-S", id, "-d", into}, {"LC_ALL=" + locale});
        ASSERT_EQ(r.status, 0) << r.out;
        std::string restored = into + source;
        auto [code, diff] =
            command_result("diff -r --no-dereference " + q(source) + " " + q(restored) + " 2>&1");
        EXPECT_EQ(code, 0) << diff;
        EXPECT_EQ(describe(restored), describe(source));
    }
};

TEST_F(names, EveryByteOfEveryNameComesBackUnderEveryLocale)
{
    const char *latin1 = "en_US.ISO-8859-1";
    struct {
        const char *backup, *restore;
    } cases[] = {
        {"C", "C"},
        {"POSIX", "POSIX"},
        {"C.UTF-8", "C.UTF-8"},
        {latin1, latin1},
        // Names stored under C.UTF-8 restore the same under the others, and the other way round.
        {"C.UTF-8", "C"},
        {"C.UTF-8", latin1},
        {"C", "C.UTF-8"},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("backup under ") + c.backup + ", restore under " + c.restore);
        if (!have_locale(c.backup) || !have_locale(c.restore)) {
            std::cout << "[ SKIPPED  ] the locale " << (have_locale(c.backup) ? c.restore : c.backup)
                      << " is not installed here (scripts/setup generates it)\n";
            continue;
        }
        std::string id = backup(c.backup);
        ASSERT_NO_FATAL_FAILURE(
            restore_compare(id, c.restore, k.dir.file("restor\xC3\xA9" + std::to_string(n++))));
    }
}

TEST_F(names, ABackupToAFreshApplianceInASecondTakenBeforeComesBack)
{
    // An earlier run onto another appliance folder; its cached metadata file
    // stands for the seconds up to a minute on, as runs of those seconds
    // would leave it, so the next run's clock lands on a taken second.
    std::string other = k.dir.file("other");
    k.add_appliance(other);
    std::string first = backup("C.UTF-8", other);
    std::string cached =
        command_output("find " + q(k.install + "/tmp/cache01") + " -name " + q(first + ".rec"));
    ASSERT_FALSE(cached.empty());
    cached.pop_back();
    std::string folder = cached.substr(0, cached.rfind('/'));
    const long long from = std::stoll(first);
    for (long long t = from + 1; t <= from + 60; ++t)
        command_output("cp " + q(cached) + " " + q(folder + "/" + std::to_string(t) + ".rec"));

    std::string id = backup("C.UTF-8");
    ASSERT_FALSE(id.empty());
    EXPECT_GT(std::stoll(id), from + 60);
    restore_compare(id, "C.UTF-8", k.dir.file("restored"));
}

} // namespace
