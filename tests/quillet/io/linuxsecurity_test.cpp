// Security objects: capture and restore checked against getfattr/getfacl,
// directory ACL kinds, planted links, damaged objects, the format, names
// compared exactly, the hex helpers.
#include "quillet/io/linuxsecurity.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::shell;

std::string q(const std::string &path)
{
    return "'" + path + "'";
}

class SecurityTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::string probe = newfile("probe");
        if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "the file system under TMPDIR refuses user extended attributes (errno " << errno
                         << ")";
        int rc;
        std::string out = shell("setfacl -m u:nobody:r " + q(probe), &rc);
        if (rc != 0) GTEST_SKIP() << "the file system under TMPDIR refuses POSIX ACLs: " << out;
    }
    void TearDown() override
    {
        linuxsecurity::suppress = false;
        linuxsecurity::aclonly = false;
        linuxsecurity::trace = false;
    }

    std::string newfile(const std::string &name)
    {
        std::string path = dir.file(name);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0640);
        close(fd);
        return path;
    }
    std::string newdir(const std::string &name)
    {
        std::string path = dir.file(name);
        mkdir(path.c_str(), 0750);
        return path;
    }
    void must(const std::string &cmd)
    {
        int rc;
        std::string out = shell(cmd, &rc);
        ASSERT_EQ(rc, 0) << cmd << ": " << out;
    }
    // The entry's extended attributes and ACLs as the peer tools print them,
    // without the lines that name the file.
    static std::string dump(const std::string &path)
    {
        return shell("getfattr --absolute-names -h -d -m - -e hex " + q(path) +
                     " | grep -v '^# file'; getfacl -p --omit-header " + q(path));
    }
    // Entry names of an object, in order.
    static std::vector<std::string> entries(const fileref &object)
    {
        std::vector<std::string> names;
        seclist reader(object);
        ustring name;
        fileref value;
        uint32_t magic;
        while (reader.next(name, value, magic))
            names.push_back(name.c_str());
        return names;
    }

    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

TEST_F(SecurityTest, CapturedAttributesAndAclsRestoreToTheSameDump)
{
    std::string src = newfile("src");
    ASSERT_NO_FATAL_FAILURE(must("setfattr -n user.a -v hello " + q(src)));
    ASSERT_NO_FATAL_FAILURE(must("setfattr -n user.bin -v 0x00ff01 " + q(src)));
    ASSERT_NO_FATAL_FAILURE(must("setfattr -n user.empty " + q(src)));
    ASSERT_NO_FATAL_FAILURE(must("setfacl -m u:nobody:r,g:nogroup:rw " + q(src)));

    linuxsecurity sec;
    ASSERT_TRUE(sec.init(src.c_str(), false, fileref()));
    ASSERT_TRUE(linuxsecurity::issecurityobject(sec.object()));

    fileref names;
    ASSERT_TRUE(linuxsecurity::listxattr(sec.object(), names));
    ustring list;
    names.getdata(list);
    std::string all(list.c_str(), (size_t)list.length());
    for (const char *n : {"user.a", "user.bin", "user.empty", "system.posix_acl_access"})
        EXPECT_NE(all.find(std::string(n) + '\0'), std::string::npos) << n;
    fileref value;
    ASSERT_TRUE(linuxsecurity::getxattr(sec.object(), "user.a", value));
    EXPECT_EQ(ustring(value), ustring("hello"));
    EXPECT_FALSE(linuxsecurity::getxattr(sec.object(), "user.none", value));

    std::string dst = newfile("dst");
    ASSERT_TRUE(linuxsecurity::reset(dst.c_str(), false, sec.object()));
    EXPECT_EQ(dump(dst), dump(src));
    EXPECT_NE(dump(dst).find("user.bin=0x00ff01"), std::string::npos) << dump(dst);

    // The ACL-only capture carries the ACL in the library's external form.
    linuxsecurity acls;
    ASSERT_TRUE(acls.init_with_acls(src.c_str(), false));
    EXPECT_EQ(entries(acls.object()), std::vector<std::string>{"acl_access"});
    std::string dst2 = newfile("dst2");
    ASSERT_TRUE(linuxsecurity::reset(dst2.c_str(), false, acls.object()));
    EXPECT_EQ(shell("getfacl -p --omit-header " + q(dst2)), shell("getfacl -p --omit-header " + q(src)));
}

TEST_F(SecurityTest, DirectoriesKeepWhicheverAclKindTheyHave)
{
    struct {
        const char *name;
        const char *setfacl; // arguments, or empty for none
        bool isdir;
        bool result;
        std::vector<std::string> entries;
    } cases[] = {
        {"accessonly", "-m u:nobody:rx", true, true, {"acl_access"}},
        {"defaultonly", "-d -m u:nobody:rx", true, true, {"acl_default"}},
        {"both", "-m u:nobody:rx,d:g:nogroup:r", true, true, {"acl_access", "acl_default"}},
        {"plaindir", "", true, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = newdir(c.name);
        if (*c.setfacl) {
            ASSERT_NO_FATAL_FAILURE(must(std::string("setfacl ") + c.setfacl + " " + q(src)));
        }
        linuxsecurity sec;
        EXPECT_EQ(sec.init_with_acls(src.c_str(), c.isdir), c.result);
        EXPECT_EQ(entries(sec.object()), c.entries);
        std::string dst = newdir(std::string(c.name) + ".restored");
        EXPECT_TRUE(linuxsecurity::reset(dst.c_str(), true, sec.object()));
        EXPECT_EQ(shell("getfacl -p --omit-header " + q(dst)), shell("getfacl -p --omit-header " + q(src)));
    }

    // A regular file never gets a default entry, and one without an
    // extended ACL gives no object worth keeping.
    std::string plain = newfile("plain");
    linuxsecurity sec;
    EXPECT_FALSE(sec.init_with_acls(plain.c_str(), false));
    EXPECT_TRUE(entries(sec.object()).empty());
}

TEST_F(SecurityTest, AttributeCaptureCornerCases)
{
    std::string bare = newfile("bare");
    linuxsecurity none;
    EXPECT_TRUE(none.init(bare.c_str(), false, fileref()));
    EXPECT_FALSE(none.object());

    // A caller's name list: names the file does not carry are skipped.
    std::string src = newfile("named");
    ASSERT_NO_FATAL_FAILURE(must("setfattr -n user.a -v 1 " + q(src)));
    ASSERT_NO_FATAL_FAILURE(must("setfattr -n user.b -v 2 " + q(src)));
    fileref namelist;
    namelist.create_filelist(64);
    namelist.append("user.a\0\0user.missing\0", 21);
    linuxsecurity sec;
    EXPECT_TRUE(sec.init(src.c_str(), false, namelist));
    EXPECT_EQ(entries(sec.object()), std::vector<std::string>{"user.a"});
    EXPECT_TRUE(log.has("getxattr(user.missing) failed")) << log.all();

    // ACL-only setting: the attributes are left out.
    ASSERT_NO_FATAL_FAILURE(must("setfacl -m u:nobody:r " + q(src)));
    linuxsecurity::aclonly = true;
    linuxsecurity acls;
    EXPECT_TRUE(acls.init(src.c_str(), false, fileref()));
    EXPECT_EQ(entries(acls.object()), std::vector<std::string>{"acl_access"});
    linuxsecurity::aclonly = false;

    // Suppressed: nothing is captured, applied or recognised.
    linuxsecurity full;
    ASSERT_TRUE(full.init(src.c_str(), false, fileref()));
    linuxsecurity::suppress = true;
    linuxsecurity off;
    EXPECT_FALSE(off.init(src.c_str(), false, fileref()));
    EXPECT_FALSE(linuxsecurity::issecurityobject(full.object()));
    std::string dst = newfile("suppressed");
    EXPECT_TRUE(linuxsecurity::reset(dst.c_str(), false, full.object()));
    EXPECT_EQ(shell("getfattr --absolute-names -d " + q(dst)), "");
}

TEST_F(SecurityTest, RestoreNeverGoesThroughAPlantedLink)
{
    std::string src = newfile("src");
    ASSERT_NO_FATAL_FAILURE(must("setfattr -n user.x -v secret " + q(src)));
    ASSERT_NO_FATAL_FAILURE(must("setfacl -m u:nobody:rwx " + q(src)));
    linuxsecurity sec;
    ASSERT_TRUE(sec.init(src.c_str(), false, fileref()));

    std::string victim = newfile("victim");
    std::string before = dump(victim);
    std::string planted = dir.file("planted");
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);

    EXPECT_TRUE(linuxsecurity::reset(planted.c_str(), false, sec.object()));
    EXPECT_EQ(dump(victim), before);
    EXPECT_EQ(dump(victim).find("nobody"), std::string::npos);
    EXPECT_TRUE(log.has("lsetxattr(user.x) failed")) << log.all();

    // On the descriptor of the file the restore created: applied there.
    std::string created = dir.file("created");
    int fd = open(created.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(linuxsecurity::reset_fd(fd, sec.object()));
    close(fd);
    EXPECT_EQ(dump(created), dump(src));

    // A path-only descriptor will do as well.
    std::string viapath = newfile("viapath");
    fd = open(viapath.c_str(), O_PATH | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(linuxsecurity::reset_fd(fd, sec.object()));
    close(fd);
    EXPECT_EQ(dump(viapath), dump(src));

    EXPECT_FALSE(linuxsecurity::reset(dir.file("missing").c_str(), false, sec.object()));
    EXPECT_TRUE(log.has("open failed")) << log.all();
}

fileref bytes(const std::vector<uint32_t> &words, const std::string &tail = "")
{
    fileref f;
    f.create_filelist(256);
    for (uint32_t w : words)
        f.append(&w, 4);
    f.append(tail.data(), (uint32_t)tail.size());
    return f;
}

TEST_F(SecurityTest, ObjectsHaveTheEntryLayoutAndDamageIsRefused)
{
    fileref object;
    object.create_filelist(64);
    seclist writer(object);
    writer.add(LINUX_SEC_MAGIC_XATTR, "user.ok", "1", 1);
    const unsigned char expect[] = {0xf2, 0xdd, 0xee, 0xff, 7,   0, 0, 0, 'u', 's',
                                    'e',  'r',  '.',  'o',  'k', 1, 0, 0, 0,   '1'};
    ASSERT_EQ(object.size(), sizeof(expect));
    EXPECT_EQ(memcmp(object.data(), expect, sizeof(expect)), 0);

    // A second entry whose value length runs past the end: the first is
    // applied, the reset reports the damage.
    fileref damaged;
    damaged.create_filelist(64);
    damaged.append(object.data(), object.size());
    damaged->append(bytes({LINUX_SEC_MAGIC_XATTR, 7}, "user.no"));
    damaged->append(bytes({100}, "short"));
    std::string target = newfile("target");
    EXPECT_FALSE(linuxsecurity::reset(target.c_str(), false, damaged));
    EXPECT_EQ(shell("getfattr --absolute-names --only-values -n user.ok " + q(target)), "1");
    EXPECT_EQ(shell("getfattr --absolute-names -d " + q(target)).find("user.no"), std::string::npos);
    EXPECT_TRUE(log.has("FAILED")) << log.all();
    fileref value;
    EXPECT_FALSE(linuxsecurity::getxattr(damaged, "user.no", value));
    EXPECT_TRUE(linuxsecurity::getxattr(damaged, "user.ok", value));

    struct {
        const char *what;
        fileref object;
        bool recognised;
    } cases[] = {
        {"foreign magic", bytes({0x12345678, 1}, "a"), false},
        {"shorter than a word", bytes({}, "\xf2\xdd"), false},
        {"truncated name", bytes({LINUX_SEC_MAGIC_ACL, 50}, "acl"), true},
        {"name length past 4 GiB", bytes({LINUX_SEC_MAGIC_XATTR, 0xFFFFFFF0}, "x"), true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(linuxsecurity::issecurityobject(c.object), c.recognised);
        EXPECT_FALSE(linuxsecurity::reset(target.c_str(), false, c.object));
        fileref names;
        EXPECT_EQ(linuxsecurity::listxattr(c.object, names), c.recognised);
    }
    EXPECT_EQ(seclist(bytes({}, "ab")).firstmagic(), 0xFFFFFFFFu);
    EXPECT_EQ(seclist(fileref()).firstmagic(), 0xFFFFFFFFu);

    // Empty objects: nothing to do, successfully.
    fileref untouched = bytes({}, "keep");
    EXPECT_TRUE(linuxsecurity::reset(target.c_str(), false, fileref()));
    EXPECT_TRUE(linuxsecurity::getxattr(fileref(), "user.ok", untouched));
    EXPECT_EQ(ustring(untouched), ustring("keep"));
}

TEST_F(SecurityTest, NamesInAnObjectCompareExactly)
{
    // Linux attribute names differ by letter case: each answers by its own.
    fileref object;
    object.create_filelist(64);
    seclist writer(object);
    writer.add(LINUX_SEC_MAGIC_XATTR, "user.foo", "lower", 5);
    writer.add(LINUX_SEC_MAGIC_XATTR, "user.FOO", "upper", 5);
    struct {
        const char *name;
        bool found;
        const char *value;
    } lookups[] = {{"user.foo", true, "lower"}, {"user.FOO", true, "upper"}, {"user.Foo", false, ""}};
    for (const auto &c : lookups) {
        SCOPED_TRACE(c.name);
        fileref value;
        EXPECT_EQ(linuxsecurity::getxattr(object, c.name, value), c.found);
        if (c.found) {
            EXPECT_EQ(ustring(value), ustring(c.value));
        }
    }
    std::string dst = newfile("both");
    ASSERT_TRUE(linuxsecurity::reset(dst.c_str(), false, object));
    EXPECT_EQ(shell("getfattr --absolute-names --only-values -n user.foo " + q(dst)), "lower");
    EXPECT_EQ(shell("getfattr --absolute-names --only-values -n user.FOO " + q(dst)), "upper");

    // An ACL entry counts only under its own exact name.
    std::string src = newfile("acl");
    ASSERT_NO_FATAL_FAILURE(must("chmod 0600 " + q(src) + " && setfacl -m u:nobody:r,m::rwx " + q(src)));
    linuxsecurity sec;
    ASSERT_TRUE(sec.init_with_acls(src.c_str(), false));
    ustring name;
    fileref acl;
    uint32_t magic;
    seclist reader(sec.object());
    ASSERT_TRUE(reader.next(name, acl, magic));
    for (const char *entry : {"acl_access", "ACL_ACCESS", "Acl_Access"}) {
        SCOPED_TRACE(entry);
        bool exact = strcmp(entry, "acl_access") == 0;
        fileref one;
        one.create_filelist(256);
        seclist(one).add(LINUX_SEC_MAGIC_ACL, entry, acl);
        std::string target = newfile(std::string("target.") + entry);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        EXPECT_TRUE(linuxsecurity::reset(target.c_str(), false, one));
        EXPECT_EQ(shell("getfacl -p --omit-header " + q(target)).find("nobody") != std::string::npos, exact);
        EXPECT_EQ(linuxsecurity::restoremode(one, 0100600), exact ? 0100670u : 0100600u);
    }
}

TEST_F(SecurityTest, AnAclValueShorterThanItAnnouncesIsNotConverted)
{
    std::string src = newfile("src");
    ASSERT_NO_FATAL_FAILURE(must("setfacl -m u:nobody:r " + q(src)));
    linuxsecurity sec;
    ASSERT_TRUE(sec.init_with_acls(src.c_str(), false));
    // Cut the value but keep its announced size: the library must not read past our bytes.
    ustring name;
    fileref value;
    uint32_t magic;
    seclist reader(sec.object());
    ASSERT_TRUE(reader.next(name, value, magic));
    fileref cut;
    cut.create_filelist(256);
    seclist writer(cut);
    writer.add(LINUX_SEC_MAGIC_ACL, "acl_access", value.data(), value.size() - 16);
    std::string dst = newfile("dst");
    EXPECT_TRUE(linuxsecurity::reset(dst.c_str(), false, cut));
    EXPECT_EQ(shell("getfacl -p --omit-header " + q(dst)).find("nobody"), std::string::npos);
    EXPECT_TRUE(log.has("acl_set_file(acl_access) failed")) << log.all();
}

TEST_F(SecurityTest, WriterFailsOnceTheObjectPassesItsLimit)
{
    fileref object;
    object.create_filelist(4096);
    seclist writer(object);
    std::vector<char> big(29990, 'v');
    writer.add(LINUX_SEC_MAGIC_ACL, "a", big.data(), (uint32_t)big.size());
    EXPECT_FALSE(writer.hasfailed());
    writer.add(LINUX_SEC_MAGIC_ACL, "b", big.data(), (uint32_t)big.size());
    EXPECT_EQ(object.size(), 2u * (12 + 1 + 29990));
    EXPECT_TRUE(writer.hasfailed());
}

TEST(HexTextTest, DigitsAndBuffersConvertBothWays)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir.file("log"));
    struct {
        const char *text;
        int buflen;
        int result;
        std::vector<unsigned char> bytes;
        int invalid; // "Invalid hex character" messages
    } cases[] = {
        {"0a1B", 2, 2, {0x0a, 0x1b}, 0}, {"abc", 4, 0, {0, 0, 0, 0}, 0}, {"zz", 1, 1, {0}, 2},
        {"001122", 2, 0, {0, 0}, 0},     {"", 2, 0, {0, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        std::vector<unsigned char> buf((size_t)c.buflen, 0x55);
        EXPECT_EQ(hex_to_bytes(c.text, buf.data(), c.buflen), c.result);
        EXPECT_EQ(buf, c.bytes);
        EXPECT_EQ(log.count("Invalid hex character"), c.invalid) << log.all();
    }
    log.clear();
    unsigned char odd[2];
    hex_to_bytes("abc", odd, 2);
    EXPECT_TRUE(log.has("String must contain a multiple of 2 characters.")) << log.all();

    const unsigned char in[] = {0x00, 0xff, 0x5a};
    EXPECT_STREQ(bytes_to_hex(in, 2).c_str(), "00ff");
    EXPECT_STREQ(bytes_to_hex(in, 3).c_str(), "00ff5a");
    EXPECT_STREQ(bytes_to_hex(in, 0).c_str(), "");
    EXPECT_EQ(hexdigit_value('F'), 15);
    EXPECT_EQ(linuxsecurity::fileattributes(0x1234), 0x1234u);
}

} // namespace
