// Host names and addresses through a stand-in resolver (loopback, link-local
// and IPv4-mapped results, canonical names that do or do not belong to the
// short name), the local host name in a namespace of its own, users, file
// owners and the switch of identities, and the file-system table on a copy:
// the entries of other devices on the mount point are commented out by their
// whole device field, the new entry is added, and a table that cannot be
// rewritten is left as it was.
#include "agentbase/appcommon/HostUtils.h"
#include "liblocal/kp_inet.h"
#include "tests/support/filetext.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace libappcommon;

namespace
{

struct answer {
    std::vector<std::string> addresses;
    std::string canonical;
};

const std::map<std::string, answer> &hosts()
{
    static const std::map<std::string, answer> h = {
        {"only-loopback", {{"127.0.0.1"}, "only-loopback.zone"}},
        {"dual", {{"10.0.0.5", "fe80::1", "2001:db8::5"}, "dual.zone1"}},
        {"mixed",
         {{"fe80::1", "::1", "127.0.0.1", "2001:db8::7", "::ffff:10.1.2.3", "10.9.9.9"}, "mixed.zone"}},
        {"loopback-first", {{"127.0.0.1", "10.7.7.7"}, "loopback-first.zone"}},
        {"alpha", {{"10.0.0.1"}, "beta.zone2"}},
        {"gamma", {{"10.0.0.3"}, "gamma.zone3"}},
        {"alpha.zone1", {{"10.0.0.1"}, "alpha.zone1"}},
    };
    return h;
}

int Lookups = 0;

// Answers the names above with their numeric results, in order, by family.
int fake_getaddrinfo(const char *name, const char *, const struct addrinfo *hints, struct addrinfo **res)
{
    Lookups++;
    auto it = hosts().find(name);
    if (it == hosts().end()) return EAI_NONAME;
    struct addrinfo *head = nullptr, **tail = &head;
    for (const std::string &a : it->second.addresses) {
        int family = a.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        if (hints->ai_family != AF_UNSPEC && hints->ai_family != family) continue;
        struct addrinfo num = {};
        num.ai_flags = AI_NUMERICHOST;
        num.ai_family = family;
        num.ai_socktype = SOCK_STREAM;
        struct addrinfo *one = nullptr;
        if (getaddrinfo(a.c_str(), nullptr, &num, &one) != 0) continue;
        *tail = one;
        while (*tail != nullptr)
            tail = &(*tail)->ai_next;
    }
    if (head == nullptr) return EAI_NONAME;
    if ((hints->ai_flags & AI_CANONNAME) && !it->second.canonical.empty())
        head->ai_canonname = strdup(it->second.canonical.c_str());
    *res = head;
    return 0;
}

struct HostUtilsLookups : ::testing::Test {
    int cached = Kp_inet_cache_addrs;
    void SetUp() override
    {
        Kp_inet_cache_addrs = 0;
        kp_resolver_methods m = {fake_getaddrinfo, nullptr, nullptr};
        kp_resolver_config(&m);
        Lookups = 0;
    }
    void TearDown() override
    {
        kp_resolver_config(nullptr);
        Kp_inet_cache_addrs = cached;
    }
};

// Files of a folder other than the given ones.
std::vector<std::string> others(const std::string &dir, const std::vector<std::string> &known)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    if (d != nullptr) closedir(d);
    return out;
}

} // namespace

TEST_F(HostUtilsLookups, ResolveHostTakesTheFirstUsableAddressOfEachFamily)
{
    struct {
        const char *host;
        bool ok;
        const char *ipv4, *ipv6, *canonical;
    } cases[] = {
        {"dual", true, "10.0.0.5", "2001:db8::5", "dual.zone1"},
        {"only-loopback", false, "only-loopback", "", ""},
        // The canonical name came with the skipped loopback result.
        {"loopback-first", false, "loopback-first", "", ""},
        {"nowhere", false, "nowhere", "", ""},
    };
    for (const auto &c : cases) {
        std::string v4, v6, canon;
        EXPECT_EQ(resolveHost(c.host, v4, v6, canon), c.ok) << c.host;
        EXPECT_EQ(v4, c.ipv4) << c.host;
        EXPECT_EQ(v6, c.ipv6) << c.host;
        EXPECT_EQ(canon, c.canonical) << c.host;
    }
    // A failed lookup still gives the name as its IPv4 text; only no name at all is false.
    std::string v4, v6;
    EXPECT_TRUE(resolveHostAddresses("nowhere", v4, v6));
    EXPECT_EQ(v4, "nowhere");
    v4.clear();
    EXPECT_FALSE(resolveHostAddresses("", v4, v6)) << v4 << "|" << v6;
    std::string keep4 = "old4", keep6 = "old6";
    EXPECT_TRUE(getHostAddresses("nowhere", keep4, keep6)); // what the outputs held counts
    EXPECT_EQ(keep4, "old4");
    EXPECT_EQ(keep6, "old6");
    std::string d4, d6;
    EXPECT_FALSE(getHostAddresses("nowhere", d4, d6));
    EXPECT_FALSE(getHostAddresses("only-loopback", d4, d6));
    EXPECT_EQ(d4 + d6, "");
    EXPECT_TRUE(getHostAddresses("dual", d4, d6));
    EXPECT_EQ(d4, "10.0.0.5");
    EXPECT_EQ(d6, "2001:db8::5");
}

TEST_F(HostUtilsLookups, AddressListsLeaveOutLoopbackAndLinkLocal)
{
    AddressList list;
    EXPECT_TRUE(listHostAddresses("mixed", list));
    EXPECT_EQ(list, (AddressList{{"IPV6", "2001:db8::7"}, {"IPV6", "10.1.2.3"}, {"IPV4", "10.9.9.9"}}));
    AddressList none;
    EXPECT_FALSE(listHostAddresses("only-loopback", none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(listHostAddresses("nowhere", none));
    // Entries the caller had count as well.
    AddressList before = {{"IPV4", "192.0.2.1"}};
    EXPECT_TRUE(listHostAddresses("only-loopback", before));
    EXPECT_EQ(before.size(), 1u);
}

TEST_F(HostUtilsLookups, SplitHostNameTakesOnlyACanonicalNameOfItsOwn)
{
    struct {
        const char *name;
        bool ok;
        const char *shortName, *fullName;
        int lookups;
    } cases[] = {
        {"alpha.zone1", true, "alpha", "alpha.zone1", 0},
        {"alpha", true, "alpha", "unchanged", 2}, // canonical beta.zone2 is another host's
        {"gamma", true, "gamma", "gamma.zone3", 2},
        {"nowhere", false, "nowhere", "unchanged", 2},
    };
    for (const auto &c : cases) {
        Lookups = 0;
        std::string name = c.name, full = "unchanged";
        EXPECT_EQ(splitHostName(name, full), c.ok) << c.name;
        EXPECT_EQ(name, c.shortName) << c.name;
        EXPECT_EQ(full, c.fullName) << c.name;
        EXPECT_EQ(Lookups, c.lookups) << c.name;
    }
}

TEST(HostUtils, LocalHostNamesFromTheSystemName)
{
    if (getuid() != 0) GTEST_SKIP() << "a host name of its own needs root";
    if (!kptest::in_fresh_process()) return;
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
    ASSERT_EQ(sethostname("alpha.zone1", 11), 0);
    // The library's start-up check of the local host resolves it.
    kptest::name_v6_loopback(fake_getaddrinfo);
    std::string name = "kept";
    EXPECT_TRUE(getLocalHostName(name));
    EXPECT_EQ(name, "alpha.zone1");
    std::string shortName, full;
    EXPECT_TRUE(getLocalHostNames(shortName, full));
    EXPECT_EQ(shortName, "alpha");
    EXPECT_EQ(full, "alpha.zone1");
}

TEST(HostUtils, AddressKinds)
{
    struct {
        const char *text;
        bool ok;
        const char *kind;
    } cases[] = {
        {"10.0.0.1", true, "IPV4"},   {"::1", true, "IPV6"},     {"fe80::1", true, "IPV6"},
        {"host.zone", false, "kept"}, {"10.0.0", false, "kept"}, {"", false, "kept"},
    };
    for (const auto &c : cases) {
        std::string kind = "kept";
        EXPECT_EQ(getAddressKind(c.text, kind), c.ok) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
    }
}

TEST(HostUtils, UsersAndFileOwners)
{
    std::string name = "owner:";
    EXPECT_TRUE(getUserName(0, name));
    EXPECT_EQ(name, "owner:root");
    EXPECT_FALSE(getUserName(-7, name));
    int uid = -1, gid = -1;
    EXPECT_TRUE(getUserIds("root", uid, gid));
    EXPECT_EQ(uid, 0);
    EXPECT_EQ(gid, 0);
    EXPECT_FALSE(getUserIds("", uid, gid));
    EXPECT_FALSE(getUserIds("no-such-user-here", uid, gid));
    std::string home = "home=";
    EXPECT_TRUE(getUserHome("root", home));
    EXPECT_EQ(home, "home=/root");
    EXPECT_EQ(getCurrentUid(), (int)getuid());
    EXPECT_EQ(getCurrentGid(), (int)getgid());

    kptest::tempdir dir;
    std::string f = dir.file("owned");
    std::ofstream(f) << "x";
    EXPECT_TRUE(fileExists(f));
    EXPECT_FALSE(fileExists(dir.file("absent")));
    std::string user = "old";
    EXPECT_FALSE(getFileOwnerName(dir.file("absent"), user));
    EXPECT_EQ(user, "");
    EXPECT_FALSE(getFileOwnerName("", user));
    if (getuid() != 0) return;
    int nobody_uid = 0, nobody_gid = 0;
    ASSERT_TRUE(getUserIds("nobody", nobody_uid, nobody_gid));
    // The group given is the owner's own, not the file's.
    ASSERT_EQ(chown(f.c_str(), (uid_t)nobody_uid, 0), 0);
    int ouid = -1, ogid = -1;
    EXPECT_TRUE(getFileOwner(f, ouid, user, ogid));
    EXPECT_EQ(user, "nobody");
    EXPECT_EQ(ouid, nobody_uid);
    EXPECT_EQ(ogid, nobody_gid);
}

TEST(HostUtils, TheSuperuserSwitchesToAUserAndBack)
{
    if (getuid() != 0) GTEST_SKIP() << "switching identities needs root";
    int uid = 0, gid = 0;
    ASSERT_TRUE(getUserIds("nobody", uid, gid));
    pid_t child = fork();
    if (child == 0) {
        if (!initUserGroups("nobody", gid)) _exit(1);
        if (!switchUserIds(uid, gid)) _exit(2);
        if ((int)getuid() != uid || (int)geteuid() != uid || (int)getegid() != gid) _exit(3);
        if (switchUserIds(0, 0) && getuid() != 0) _exit(4);
        // The saved ids stayed root's, so the way back is open.
        if (setresuid(0, 0, (uid_t)-1) != 0 || setresgid(0, 0, (gid_t)-1) != 0) _exit(5);
        if (!switchUserIds(0, 0) || getuid() != 0 || getgid() != 0) _exit(6);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostUtils, FstabEntriesAreFoundExactly)
{
    kptest::tempdir dir;
    std::string tab = dir.file("fstab");
    std::ofstream(tab)
        << "# /dev/sdb1 /data\n/dev/sdb1 /data xfs defaults 0 0\n/dev/sdc1 /srv ext4 defaults 0 2\n";
    struct {
        const char *device, *mount;
        bool found;
    } cases[] = {
        {"/dev/sdb1", "/data", true}, {"/dev/sdb1", "/data/", false}, {"/dev/SDB1", "/data", false},
        {"/dev/sdc1", "/srv", true},  {"/dev/sdc1", "/data", false},  {"/dev/sdb", "/data", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hasFstabEntry(c.device, c.mount, tab.c_str()), c.found) << c.device << " " << c.mount;
    EXPECT_FALSE(hasFstabEntry("/dev/sdb1", "/data", dir.file("absent").c_str()));
}

TEST(HostUtils, ReplacingAnEntryCommentsOutOtherDevicesByTheirWholeField)
{
    kptest::tempdir dir;
    std::string tab = dir.file("fstab");
    const std::string before = "# /dev/sdc1 was the old data disk\n"
                               "/dev/sdc1 /data ext4 defaults 0 0\n"
                               "/dev/sdc10 /archive ext4 defaults 0 0\n"
                               "/dev/sdb1 /data xfs defaults 0 0\n"
                               "UUID=1234-abcd /data ext4 defaults 0 0\n"
                               "/dev/disk/by-label/old\\040disk /data ext4 defaults 0 0\n"
                               "/srv/dev/sdc1.img /loop auto loop 0 0\n"
                               "\t/dev/sdc1 /mnt/again ext4 noauto 0 0";
    std::ofstream(tab) << before;
    ASSERT_EQ(chmod(tab.c_str(), 0640), 0);
    ASSERT_TRUE(replaceFstabEntry("/dev/sdb1", "/data", "rw,noatime", "xfs", tab.c_str()));
    EXPECT_EQ(kptest::filetext(tab), "# /dev/sdc1 was the old data disk\n"
                                     "#/dev/sdc1 /data ext4 defaults 0 0\n"
                                     "/dev/sdc10 /archive ext4 defaults 0 0\n"
                                     "/dev/sdb1 /data xfs defaults 0 0\n"
                                     "UUID=1234-abcd /data ext4 defaults 0 0\n"
                                     "#/dev/disk/by-label/old\\040disk /data ext4 defaults 0 0\n"
                                     "/srv/dev/sdc1.img /loop auto loop 0 0\n"
                                     "#\t/dev/sdc1 /mnt/again ext4 noauto 0 0\n"
                                     "/dev/sdb1 /data xfs rw,noatime 0 0\n");
    struct stat st;
    ASSERT_EQ(stat(tab.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(others(dir.path(), {"fstab"}).empty()); // no temporary file left behind
    // The same entry again is appended once more; nothing else changes.
    ASSERT_TRUE(replaceFstabEntry("/dev/sdb1", "/data", "rw,noatime", "xfs", tab.c_str()));
    std::string twice = kptest::filetext(tab);
    EXPECT_NE(twice.find("/dev/sdb1 /data xfs rw,noatime 0 0\n/dev/sdb1 /data xfs rw,noatime 0 0\n"),
              std::string::npos);
    // A name with a blank is written escaped, so it stays one field.
    ASSERT_TRUE(replaceFstabEntry("/dev/disk/by-label/new disk", "/data", "rw", "ext4", tab.c_str()));
    EXPECT_TRUE(hasFstabEntry("/dev/disk/by-label/new disk", "/data", tab.c_str()));
    EXPECT_FALSE(hasFstabEntry("/dev/sdb1", "/data", tab.c_str())); // commented out now
}

TEST(HostUtils, ATableThatCannotBeRewrittenIsLeftAlone)
{
    kptest::tempdir dir;
    EXPECT_FALSE(replaceFstabEntry("/dev/sdb1", "/data", "rw", "xfs", dir.file("absent").c_str()));
    EXPECT_FALSE(fileExists(dir.file("absent")));
    // Entries that could not be read back, and a file that is no table.
    std::string tab = dir.file("fstab");
    const std::string before = "/dev/sdc1 /data ext4 defaults 0 0\n";
    struct {
        const char *what;
        std::string device, mount, table;
    } cases[] = {
        {"an empty device", "", "/data", before},
        {"an empty mount point", "/dev/sdb1", "", before},
        {"a device that is a comment", "#/dev/sdb1", "/data", before},
        {"an entry longer than the reader's line", "/dev/" + std::string(1100, 'x'), "/data", before},
        {"a zero byte in the table", "/dev/sdb1", "/data", before + std::string(1, '\0') + "x\n"},
    };
    for (const auto &c : cases) {
        std::ofstream(tab, std::ios::binary) << c.table;
        EXPECT_FALSE(replaceFstabEntry(c.device.c_str(), c.mount.c_str(), "rw", "xfs", tab.c_str()))
            << c.what;
        EXPECT_EQ(kptest::filetext(tab), c.table) << c.what;
        EXPECT_EQ(others(dir.path(), {"fstab"}), std::vector<std::string>{}) << c.what;
    }
    unlink(tab.c_str());
    // A table that cannot be read whole.
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    EXPECT_FALSE(replaceFstabEntry("/dev/sdb1", "/data", "rw", "xfs", dir.file("adir").c_str()));
    EXPECT_TRUE(others(dir.file("adir"), {}).empty());
    if (getuid() == 0) return; // root writes into any folder
    std::string sub = dir.file("ro");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string rotab = sub + "/fstab";
    std::ofstream(rotab) << "/dev/sdc1 /data ext4 defaults 0 0\n";
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    EXPECT_FALSE(replaceFstabEntry("/dev/sdb1", "/data", "rw", "xfs", rotab.c_str()));
    EXPECT_EQ(kptest::filetext(rotab), "/dev/sdc1 /data ext4 defaults 0 0\n");
    chmod(sub.c_str(), 0755);
}
