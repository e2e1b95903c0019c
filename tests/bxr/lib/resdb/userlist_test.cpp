// User access lists: each form of entry against identities, the directives,
// entries that do not parse, and the local-user fall-back.
#include "bxr/lib/resdb/userlist.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

namespace
{

struct ident {
    krzmauth_parms p;
    char *groups[2];
    ident(const char *user, const char *host, const char *group = nullptr)
    {
        memset(&p, 0, sizeof p);
        p.user = const_cast<char *>(user);
        p.host = const_cast<char *>(host);
        groups[0] = const_cast<char *>(group);
        p.groups.groups_len = group ? 1 : 0;
        p.groups.groups_val = groups;
    }
};

int same_if_equal(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

TEST(UserList, EntriesAgainstIdentities)
{
    kptest::name_v6_loopback();
    struct {
        const char *entry;
        const char *user, *host, *group;
        int single_is_host;
        int granted;
    } cases[] = {
        {"alice", "alice", "h1", nullptr, 0, 1},
        {"ALICE", "alice", "h1", nullptr, 0, 1},
        {"alice", "bob", "h1", nullptr, 0, 0},
        {"ops", "bob", "h1", "ops", 0, 1}, // a group name
        {"*", "anyone", "h1", nullptr, 0, 1},
        {"alice@h1", "alice", "h1", nullptr, 0, 1},
        {"alice@h*", "alice", "h1", nullptr, 0, 1},
        {"alice@h2", "alice", "h1", nullptr, 0, 0},
        {"h1/alice", "alice", "h1", nullptr, 0, 1},
        {"h2/alice", "alice", "h1", nullptr, 0, 0},
        {"h1", "alice", "h1", nullptr, 1, 1}, // a single name as a host
        {"user=alice,host=h1", "alice", "h1", nullptr, 0, 1},
        {"user=alice&host=h2", "alice", "h1", nullptr, 0, 0},
        {"group=op*", "bob", "h1", "ops", 0, 1},
        {"user=al*", "alice", "h1", nullptr, 0, 1},
        {"#LogUser", "alice", "h1", nullptr, 0, 0},   // a directive never matches
        {"alice\t@h1", "alice", "h1", nullptr, 0, 0}, // a tab does not parse
        {"alice@", "alice", "h1", nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        ident id(c.user, c.host, c.group);
        vallist l = vallist_build(c.entry, nullptr);
        EXPECT_EQ(is_in_userlist(&id.p, l, nullptr, same_if_equal, "test", 0, c.single_is_host), c.granted);
        vallist_free(l);
    }
}

TEST(UserList, LaterEntriesAndTheLocalFallBack)
{
    kptest::name_v6_loopback();
    ident id("alice", "h1");
    vallist l = vallist_build("bad entry\t", "bob", "alice", nullptr);
    EXPECT_EQ(is_in_userlist(&id.p, l, nullptr, same_if_equal, "test", 0, 0), 1);
    vallist_free(l);
    EXPECT_EQ(is_in_userlist(nullptr, nullptr, nullptr, nullptr, "test", 1, 0), 0);

    // Nothing matched: with allow_local, the process's own user on this machine is granted.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    std::string me = pw->pw_name;
    ident local(me.c_str(), "localhost");
    vallist other = vallist_build("nobody-else", nullptr);
    EXPECT_EQ(is_in_userlist(&local.p, other, nullptr, nullptr, "test", 0, 0), 0);
    EXPECT_EQ(is_in_userlist(&local.p, other, nullptr, nullptr, "test", 1, 0), me == "nobody" ? 0 : 1);
    vallist_free(other);
}

TEST(UserList, LocalAdministrator)
{
    ident root("root", "h1");
    EXPECT_EQ(is_local_root(&root.p), 1);
    ident win("someone", "h1", "Administrators");
    win.p.domain_type = const_cast<char *>("winnt");
    win.p.domain = const_cast<char *>("CORP");
    EXPECT_EQ(is_local_root(&win.p), 1);
    ident plain("someone", "h1", "Administrators");
    EXPECT_EQ(is_local_root(&plain.p), 0);
}

} // namespace
