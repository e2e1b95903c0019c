// The process identity and its group limits: every group of a process in
// more than 64 groups is read, names are kept in sort order within the count
// and byte limits, MAX_KRZM_GROUPS is clamped, and the access parameters
// follow the effective ids and the identity's group names.
#include "liblocal/kp_user.h"
#include "rpc/lib/authgen.h"
#include "tests/support/loopback_names.h"

#include <algorithm>
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace
{

// The library's local-host check needs a name for ::1, which not every test machine's hosts file has.
struct loopback_env : testing::Environment {
    void SetUp() override { kptest::name_v6_loopback(); }
};
// Constructed during static initialisation, so the environment is registered before the tests
// start. googletest takes ownership of it, so nothing here deletes it.
const testing::Environment *const loopback = testing::AddGlobalTestEnvironment(new loopback_env);

// Stands in for the group database: ids from 50000 up are "grp<id>", names "grp<id>" resolve back.
int fake_getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t size, struct group **result)
{
    // Lower ids go to the real database, so the process's own groups still resolve by their real
    // names.
    if (gid < 50000) return getgrgid_r(gid, grp, buf, size, result);
    snprintf(buf, size, "grp%u", (unsigned)gid);
    memset(grp, 0, sizeof *grp);
    grp->gr_name = buf;
    grp->gr_gid = gid;
    *result = grp;
    return 0;
}

// Follows the getgrnam_r convention: an error number means the lookup itself failed, while 0 with
// a null result means no such group. The access test needs both outcomes.
int fake_getgrnam_r(const char *name, struct group *grp, char *buf, size_t size, struct group **result)
{
    if (strcmp(name, "broken") == 0) return EIO;
    unsigned int id;
    // "grp50100" yields 50100 and is answered by the fake. "no-such-group-here" yields no number
    // and reaches the real database, as does the id in a name such as "grp7", being below 50000.
    if (sscanf(name, "grp%u", &id) != 1) return getgrnam_r(name, grp, buf, size, result);
    return fake_getgrgid_r(id, grp, buf, size, result);
}

const kp_user_methods fake_groups = {nullptr, nullptr, fake_getgrnam_r, fake_getgrgid_r};

// Copies the names, so the result does not depend on the identity's own storage.
std::vector<std::string> names_of(const kp_authgen_id &id)
{
    std::vector<std::string> v;
    for (int i = 0; i < id.group_count; i++)
        v.push_back(id.group_names[i]);
    return v;
}

TEST(AuthgenId, ProcessInMoreThan64GroupsCarriesThemAll)
{
    if (geteuid() != 0) GTEST_SKIP() << "setgroups needs root";
    kp_user_config(&fake_groups);
    std::vector<gid_t> groups;
    // 70 groups, 50000 to 50069, which is past 64.
    for (gid_t g = 50000; g < 50070; g++)
        groups.push_back(g);
    ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);

    kp_authgen_id id;
    ASSERT_EQ(fill_kp_authgen_id(nullptr, 7, &id), nullptr);
    std::vector<std::string> names = names_of(id);
    // Checks presence only, because the list may also hold the name of the effective group.
    for (gid_t g = 50000; g < 50070; g++)
        EXPECT_NE(std::find(names.begin(), names.end(), "grp" + std::to_string(g)), names.end()) << g;
    // The order ignores case, and equal neighbours pass because the comparison is strict.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(id.user, pw->pw_name);
    EXPECT_STREQ(id.local_user, pw->pw_name);
    EXPECT_EQ(id.kind, 7u);
    ASSERT_NE(id.group_extra, nullptr);
    EXPECT_STREQ(id.group_extra[0], "");
    EXPECT_EQ(id.group_ids, nullptr);
    EXPECT_STREQ(id.extra_name_a, "");
    EXPECT_STREQ(attrlist_getvalue(id.peer_attributes, "LocalOS_Admin"), "Yes"); // real uid 0
    EXPECT_NE(attrlist_getvalue(id.peer_attributes, "client program"), nullptr);
    char host[64] = "";
    gethostname(host, sizeof host);
    EXPECT_EQ(std::string(id.host), std::string(host).substr(0, 63));
    free_kp_authgen_id(&id);
    EXPECT_EQ(id.user, nullptr);
    kp_user_config(nullptr);
}

TEST(AuthgenId, MaxKrzmGroupsIsClamped)
{
    struct {
        const char *value; // null: unset
        int expected;
    } cases[] = {{nullptr, 512}, {"0", 1}, {"-4", 1}, {"5000", 512}, {"40", 40}, {"512", 512}, {"1", 1}};
    // Each round changes the variable and expects the new result, so the limit must be read from
    // the environment on every call and not remembered.
    for (const auto &c : cases) {
        if (c.value != nullptr)
            setenv("MAX_KRZM_GROUPS", c.value, 1);
        else
            unsetenv("MAX_KRZM_GROUPS");
        EXPECT_EQ(get_max_krzm_groups(), c.expected) << (c.value ? c.value : "unset");
    }
    unsetenv("MAX_KRZM_GROUPS");
}

TEST(AuthgenId, GroupsAreKeptInSortOrderWithinBothLimits)
{
    EXPECT_EQ(filter_user_groups(nullptr, 10914, 512), nullptr);

    // 600 names "g000".."g599" given in reverse order.
    vallist many = nullptr;
    // Reverse order makes the count limit meaningful: the 88 names to drop, g512 to g599, come
    // first in the input, so keeping the first 512 as given would fail.
    for (int i = 599; i >= 0; i--) {
        char name[16];
        snprintf(name, sizeof name, "g%03d", i);
        vallist_add(&many, name);
    }
    vallist longnames = nullptr; // 600 names of 30 bytes: 363 fit in 10914 bytes
    for (int i = 0; i < 600; i++) {
        char name[40];
        snprintf(name, sizeof name, "%03d%027d", i, 0);
        vallist_add(&longnames, name);
    }
    struct {
        const char *what;
        vallist list;
        // Counts the characters of the names without terminators. 363 names of 30 take 10890 of
        // 10914, and one more would need 10920. A limit of 8 holds exactly two names of 4, and a
        // limit of 3 holds none.
        int max_chars;
        int max_groups;
        int kept;
        // A null first or last name means that end of the list is not checked.
        const char *first;
        const char *last;
    } cases[] = {
        {"count limit", many, 10914, 512, 512, "g000", "g511"},
        {"a count limit of one", many, 10914, 1, 1, "g000", "g000"},
        {"byte limit", longnames, 10914, 512, 363, "000000000000000000000000000000", nullptr},
        {"byte limit met exactly", many, 8, 512, 2, "g000", "g001"},
        {"nothing fits", many, 3, 512, 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The result is a list of its own, freed in each round, while the source lists serve
        // several cases and are freed at the end.
        vallist kept = filter_user_groups(c.list, c.max_chars, c.max_groups);
        EXPECT_EQ(vallist_count(kept), c.kept);
        if (c.first != nullptr) {
            ASSERT_NE(kept, nullptr);
            EXPECT_STREQ(kept->text, c.first);
        }
        if (c.last != nullptr) {
            val *v = kept;
            while (v != nullptr && v->next != nullptr)
                v = v->next;
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v->text, c.last);
        }
        vallist_free(kept);
    }
    EXPECT_EQ(vallist_count(many), 600); // the given list is not touched
    vallist_free(many);
    vallist_free(longnames);
}

TEST(AuthgenId, AccessParametersFollowTheIdentitysGroups)
{
    if (geteuid() != 0) GTEST_SKIP() << "setgroups needs root";
    kp_user_config(&fake_groups);
    gid_t groups[2] = {50001, 50002};
    ASSERT_EQ(setgroups(2, groups), 0);
    // The parameters are process-wide state and null until initialised, so no earlier test in the
    // same process may call init_access_parms.
    EXPECT_EQ(get_access_parms(), nullptr);
    ASSERT_TRUE(init_access_parms());
    kp_access_parms *a = get_access_parms();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uid, geteuid());
    EXPECT_EQ(a->gid, getegid());
    // The effective group comes first, followed by the two supplementary ones.
    ASSERT_EQ(a->count, 3);
    EXPECT_EQ(a->groups[0], getegid());
    EXPECT_EQ(a->groups[1], 50001u);
    EXPECT_EQ(a->groups[2], 50002u);

    // Cached unless asked to read them again.
    gid_t one = 50009;
    ASSERT_EQ(setgroups(1, &one), 0);
    ASSERT_TRUE(init_access_parms());
    // The call succeeds but still reports the old three groups, although the process now has only
    // one supplementary group.
    EXPECT_EQ(a->count, 3);
    setenv("BXR_SKIP_CACHED_GIDS", "1", 1);
    ASSERT_TRUE(init_access_parms());
    // Now the effective group plus 50009. The pointer fetched earlier shows the new values, so
    // rereading updates the same object.
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(a->groups[1], 50009u);
    unsetenv("BXR_SKIP_CACHED_GIDS");

    // The identity's names become the groups; names that do not resolve are skipped with messages.
    char g1[] = "grp50100", g2[] = "no-such-group-here", g3[] = "broken", g4[] = "grp50101";
    char *names[] = {g1, g2, g3, g4};
    kp_authgen_id id;
    // Zeroed so that the fields not set below are null. The identity only borrows the local
    // arrays, so it must not be given to free_kp_authgen_id.
    memset(&id, 0, sizeof id);
    id.user = (char *)"someone";
    id.group_count = 4;
    id.group_names = names;
    testing::internal::CaptureStderr();
    // Unresolvable names do not fail the call: four names go in and two groups come out. Unlike
    // init_access_parms, this does not put the effective group in front.
    EXPECT_TRUE(setup_access_groups(&id));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(a->count, 2);
    EXPECT_EQ(a->groups[0], 50100u);
    EXPECT_EQ(a->groups[1], 50101u);
    EXPECT_NE(
        err.find("Cannot get information for group 'no-such-group-here' when setting the groups for user "
                 "'someone': No such group."),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("Skipping group 'broken' when setting the groups for user 'someone'."),
              std::string::npos)
        << err;
    // Only once per process.
    char *other[] = {g4};
    id.group_count = 1;
    id.group_names = other;
    // Reports success without applying anything: the single name would have made the count 1, but
    // it stays 2.
    EXPECT_TRUE(setup_access_groups(&id));
    EXPECT_EQ(a->count, 2);
    kp_user_config(nullptr);
}

TEST(AuthgenId, WindowsOnlyLookupsFail)
{
    // Failure comes back as a non-null errinfo, whose code must be reduced with ERR_CODE_NUMBER
    // before it compares equal to an errno value.
    errinfo *e = get_user_group_information("u", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);
    e = get_user_group_admin_information("u", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);
}

} // namespace
