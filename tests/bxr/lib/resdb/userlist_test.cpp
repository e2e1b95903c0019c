// User access lists: each form of entry against identities coming from a
// given peer (and from an unknown peer, where no host entry may match), the
// parser's results, directives and their messages, net groups and trusted
// domains through their seams, the validation of a list with its warnings
// and resume, and the overlap of two lists.
#include "bxr/lib/resdb/userlist.h"
#include "liblocal/kp_attrlist.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// Checks the user-list functions against tables of entries and expected results. Most tests put an
// identity in an ident, turn the entry text into a list with vallist_build, and compare the answer
// of is_in_userlist; the others call the parser, the validator or the overlap check directly. The
// domain name and net group lookups are replaceable functions shared by the whole process: the
// fixture starts each test with an empty domain name, and a test that needs a domain or a net
// group sets its own function afterwards. Parsed entries, lists and errors are freed by the test
// that obtained them.
struct ident {
    krzmauth_parms p;
    char *groups[2];
    // Only the pointers are stored, so the strings must outlive the ident. The group list points
    // into this object's own array, so keep an ident where it was built. A group of "ops" gives a
    // length of 1, and a null group gives 0, in which case the stored null is outside the counted
    // range.
    ident(const char *user, const char *host, const char *group = nullptr)
    {
        // Has to run before the assignments. It also leaves the domain, domain type and attributes
        // null, which tests fill in later and which the destructor relies on for the attributes.
        memset(&p, 0, sizeof p);
        p.user = const_cast<char *>(user);
        p.host = const_cast<char *>(host);
        groups[0] = const_cast<char *>(group);
        p.groups.groups_len = group ? 1 : 0;
        p.groups.groups_val = groups;
    }
    // The attributes are the one part the tests allocate, through attrlist_add; the names and
    // groups are borrowed.
    ~ident() { attrlist_free(p.attrs); }
};

// Host comparison given to is_in_userlist. It returns 1 for equal, the reverse of strcasecmp, and
// does no name lookup, so invented hosts such as h1 need not resolve.
int same_if_equal(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

// Domain name source that reports success and the domain "corp"; tests about trusted domains
// install it over the fixture's choice.
int nis_corp(char *buf, size_t size)
{
    snprintf(buf, size, "corp");
    return 0;
}

// Success with an empty name stands for a machine without a domain. The size test keeps the
// terminator from being written into a buffer of no length.
int no_nis(char *buf, size_t size)
{
    if (size > 0) buf[0] = '\0';
    return 0;
}

class UserList : public ::testing::Test
{
  protected:
    // Sets the domain source before each test, so results do not depend on how the machine is
    // configured. A test that wants another source must set it in its body, after this has run.
    void SetUp() override
    {
        kptest::name_v6_loopback();
        userlist_set_domainname(no_nis);
    }
    // Both settings are reset even if a test changed only one, so no test has to undo its own
    // choice.
    void TearDown() override
    {
        userlist_set_domainname(nullptr);
        userlist_set_innetgr(nullptr);
    }
};

// The peer is used twice, as the host the identity claims and as the address the caller vouches
// for, so the two agree in every row. The next test separates them.
TEST_F(UserList, EntriesAgainstIdentitiesFromAPeer)
{
    struct {
        const char *entry;
        const char *user, *peer, *group;
        // Chooses how a bare name is read. With 0, "alice" is compared with the user and group
        // names; with 1, "h1" is compared with the peer, so it is granted from h1 while "h2" is
        // not.
        int single_is_host;
        int granted;
    } cases[] = {
        {"alice", "alice", "h1", nullptr, 0, 1},
        {"ALICE", "alice", "h1", nullptr, 0, 1},
        {"alice", "bob", "h1", nullptr, 0, 0},
        {"ops", "bob", "h1", "ops", 0, 1}, // a group name
        {"*", "anyone", "h1", nullptr, 0, 1},
        {"alice@h1", "alice", "h1", nullptr, 0, 1},
        {"alice@*", "alice", "anywhere", nullptr, 0, 1},
        {"alice@h*", "alice", "h1", nullptr, 0, 1},
        {"alice@h*", "alice", "x1", nullptr, 0, 0},
        {"alice@h2", "alice", "h1", nullptr, 0, 0},
        {"h1/alice", "alice", "h1", nullptr, 0, 1},
        {"h2/alice", "alice", "h1", nullptr, 0, 0},
        {"'alice'@\"h1\"", "alice", "h1", nullptr, 0, 1}, // quotes dropped
        {"h1", "alice", "h1", nullptr, 1, 1},             // a single name as a host
        {"h2", "alice", "h1", nullptr, 1, 0},
        {"user=alice,host=h1", "alice", "h1", nullptr, 0, 1},
        {"user=alice&host=h1", "alice", "h1", nullptr, 0, 1},
        {"user=alice&host=h2", "alice", "h1", nullptr, 0, 0},
        {"user=bob&host=h1", "alice", "h1", nullptr, 0, 0},
        {"group=op*", "bob", "h1", "ops", 0, 1},
        {"user=al*", "alice", "h1", nullptr, 0, 1},
        {"USER=al*", "alice", "h1", nullptr, 0, 1},      // keywords in any case
        {"alice/h1@corp", "alice", "h1", nullptr, 0, 0}, // the identity has no domain
        {"", "alice", "h1", nullptr, 0, 0},              // one empty element never matches
        {"isroot", "alice", "h1", nullptr, 0, 0},
        {"isroot", "root", "h1", nullptr, 0, 1},
        {"#LogUser", "alice", "h1", nullptr, 0, 0},    // a directive never matches
        {"alice\t@h1", "alice", "h1", nullptr, 0, 0},  // a tab does not parse
        {"user =alice", "alice", "h1", nullptr, 0, 0}, // "user " is a name: a syntax error
        {"alice@", "alice", "h1", nullptr, 0, 0},
        {"alice@h1@h2", "alice", "h1", nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        ident id(c.user, c.peer, c.group);
        vallist l = vallist_build(c.entry, nullptr);
        // The list holds a single entry and the local fall-back is off (the 0 before the last
        // argument), so a grant can come only from the entry in the row.
        EXPECT_EQ(is_in_userlist(&id.p, l, c.peer, same_if_equal, "test", 0, c.single_is_host), c.granted);
        vallist_free(l);
    }
}

TEST_F(UserList, AnUnknownPeerMatchesNoHostEntry)
{
    // The identity claims host h1, but the caller cannot tell the peer's real address: only
    // a pattern of every host still matches.
    struct {
        const char *entry;
        int granted;
    } cases[] = {
        {"alice", 1},      {"alice@h1", 0},  {"h1/alice", 0},           {"alice@h*", 0},
        {"user=alice", 1}, {"alice@*", 1},   {"user=alice&host=h1", 0}, {"host=h?", 0},
        {"host=*", 1},     {"&anygroup", 0}, {"alice/h1@corp", 0},
    };
    // Answers yes to every membership question, so the refusal of "&anygroup" must come from the
    // missing peer and not from the group lookup.
    userlist_set_innetgr([](const char *, const char *, const char *, const char *) { return 1; });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        ident id("alice", "h1");
        vallist l = vallist_build(c.entry, nullptr);
        EXPECT_EQ(is_in_userlist(&id.p, l, nullptr, same_if_equal, "test", 0, 0), c.granted);
        vallist_free(l);
    }
    // A single name taken as a host pattern is a host entry too.
    ident id("alice", "h1");
    vallist l = vallist_build("h1", nullptr);
    // The identity's own host is h1 and would match this entry; the result 0 shows that a claimed
    // host is not used in place of the peer.
    EXPECT_EQ(is_in_userlist(&id.p, l, nullptr, same_if_equal, "test", 0, 1), 0);
    vallist_free(l);
}

TEST_F(UserList, ParserResultsAndNames)
{
    struct {
        const char *text;
        // A result of 0 means parsed, 1 a syntax error. The kind and the columns after it, except
        // names, are compared only when the result is 0, so their values in the error rows are
        // fillers.
        int result, kind;
        const char *first, *second;
        int nelements;
        // Names are in the order of the text, while first and second are sorted by role:
        // "h1/alice" has first "alice" and second "h1", but names "h1,alice".
        const char *names;
    } cases[] = {
        {"&staff", 0, UE_NETGROUP, "staff", nullptr, 0, "staff"},
        {"alice", 0, UE_SINGLE, "alice", nullptr, 0, "alice"},
        {"alice@h1", 0, UE_USERHOST, "alice", "h1", 0, "alice,h1"},
        {"h1/alice", 0, UE_USERHOST, "alice", "h1", 0, "h1,alice"},
        {"#TRACE", 0, UE_DIRECTIVE, "TRACE", nullptr, 0, "TRACE"},
        {"user=a,group=b&host=c", 0, UE_ATTRFORM, nullptr, nullptr, 3, "a,b,c"},
        {"", 0, UE_ATTRFORM, nullptr, nullptr, 1, ""},
        {"a/b@c", 0, UE_ATTRFORM, nullptr, nullptr, 1, "a,b,c"},
        {"  alice smith ", 0, UE_SINGLE, "alice smith ", nullptr, 0, "alice smith "},
        {"\"a,b\"@h", 0, UE_USERHOST, "a,b", "h", 0, "a,b,h"},
        {"user", 1, 0, nullptr, nullptr, 0, ""},
        {"a\tb", 1, 0, nullptr, nullptr, 0, "a,b"},
        {"a@b/c", 1, 0, nullptr, nullptr, 0, "a,b,c"},
        {"host=", 1, 0, nullptr, nullptr, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Input text first; the two null pointers are outputs, which the parser fills with the
        // entry and the list of names.
        userlist_parse_rec p = {c.text, nullptr, nullptr};
        ASSERT_EQ(kp_userlist_parse(&p), c.result);
        std::string names;
        for (val *v = p.names; v != nullptr; v = v->next)
            names += std::string(names.empty() ? "" : ",") + v->text;
        EXPECT_EQ(names, c.names);
        // Freed before the result is looked at, because a refused text can still leave names
        // behind: "a\tb" returns 1 with "a,b".
        vallist_free(p.names);
        if (c.result != 0) {
            EXPECT_EQ(p.entry, nullptr);
            continue;
        }
        ASSERT_NE(p.entry, nullptr);
        EXPECT_EQ(p.entry->kind, c.kind);
        EXPECT_STREQ(p.entry->first, c.first);
        EXPECT_STREQ(p.entry->second, c.second);
        int n = 0;
        for (user_element *e = p.entry->elements; e != nullptr; e = e->next)
            n++;
        EXPECT_EQ(n, c.nelements);
        free_user_entry(p.entry);
    }

    // Words are cut to 1023 characters; an entry of more than 10000 tokens is refused with 2.
    std::string longword(3000, 'x');
    userlist_parse_rec p = {longword.c_str(), nullptr, nullptr};
    ASSERT_EQ(kp_userlist_parse(&p), 0);
    EXPECT_EQ(strlen(p.entry->first), 1023u);
    free_user_entry(p.entry);
    vallist_free(p.names);
    std::string many;
    // Each round adds a word and a comma, two tokens, so 6000 rounds give 12000 and pass the
    // limit; the words alone would not.
    for (int i = 0; i < 6000; i++)
        many += "isroot,";
    userlist_parse_rec q = {many.c_str(), nullptr, nullptr};
    EXPECT_EQ(kp_userlist_parse(&q), 2);
    EXPECT_EQ(q.entry, nullptr);
    vallist_free(q.names);
}

TEST_F(UserList, LaterEntriesAndTheLocalFallBack)
{
    ident id("alice", "h1");
    // The first entry does not parse because of its tab, and the second names someone else. The
    // grant from the third shows that neither ends the search.
    vallist l = vallist_build("bad entry\t", "bob", "alice", nullptr);
    EXPECT_EQ(is_in_userlist(&id.p, l, "h1", same_if_equal, "test", 0, 0), 1);
    vallist_free(l);
    // With no identity there is nobody to grant, even with the local fall-back switched on.
    EXPECT_EQ(is_in_userlist(nullptr, nullptr, nullptr, nullptr, "test", 1, 0), 0);

    // Nothing matched: with allow_local, the process's own user on this machine is granted, even by an
    // empty list; a peer that only claims to be this machine is not.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Copied at once, since getpwuid returns static storage that a later account lookup may
    // overwrite.
    std::string me = pw->pw_name;
    ident local(me.c_str(), "localhost");
    vallist other = vallist_build("nobody-else", nullptr);
    EXPECT_EQ(is_in_userlist(&local.p, other, "localhost", nullptr, "test", 0, 0), 0);
    // Differs from the call before only in the fall-back flag, which turns the refusal into a
    // grant. The user "nobody" is the exception and stays refused, so the expected value depends
    // on who runs the test.
    EXPECT_EQ(is_in_userlist(&local.p, other, "localhost", nullptr, "test", 1, 0), me == "nobody" ? 0 : 1);
    EXPECT_EQ(is_in_userlist(&local.p, nullptr, "localhost", nullptr, "test", 1, 0), me == "nobody" ? 0 : 1);
    EXPECT_EQ(is_in_userlist(&local.p, other, nullptr, nullptr, "test", 1, 0), 0);
    vallist_free(other);
}

TEST_F(UserList, DirectivesPrintWithoutChangingTheResult)
{
    ident id("alice", "h1");
    // The directive stands ahead of the entries it reports on. Since "bob" does not match alice,
    // the outcome is a denial and the message is printed.
    vallist deny = vallist_build("#LogAccessDeny", "bob", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(is_in_userlist(&id.p, deny, "h1", same_if_equal, "backup", 0, 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("User 'alice' on host 'h1' was denied 'backup' access"), std::string::npos) << err;
    vallist_free(deny);

    // Written in lower case on purpose: directive names are recognised in any case. The grant
    // message also quotes the entry that matched.
    vallist grant = vallist_build("#logaccessgrant", "alice", nullptr);
    // Google Test allows one stderr capture at a time, so the previous one must have been fetched
    // before this starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(is_in_userlist(&id.p, grant, "h1", same_if_equal, "backup", 0, 0), 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("User 'alice' on host 'h1' was granted 'backup' access by 'alice'"), std::string::npos)
        << err;
    vallist_free(grant);

    // Without directives nothing is printed.
    vallist quiet = vallist_build("bob", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(is_in_userlist(&id.p, quiet, "h1", same_if_equal, "backup", 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vallist_free(quiet);
}

TEST_F(UserList, NetGroupsThroughTheMembershipSeam)
{
    // Static so that the lambda can write to it without a capture.
    static std::string seen;
    userlist_set_domainname(nis_corp);
    userlist_set_innetgr([](const char *g, const char *h, const char *u, const char *d) {
        // Records the arguments in call order. A null domain is shown as "-", because appending a
        // null pointer to a string is undefined.
        seen = std::string(g) + "|" + h + "|" + u + "|" + (d ? d : "-");
        // Both group and host must fit, so "&other" is refused although user and host are the same
        // as for "&staff".
        return strcmp(g, "staff") == 0 && strcmp(h, "h1") == 0 ? 1 : 0;
    });
    ident id("alice", "h1");
    vallist in = vallist_build("&staff", nullptr);
    EXPECT_EQ(is_in_userlist(&id.p, in, "h1", same_if_equal, "test", 0, 0), 1);
    EXPECT_EQ(seen, "staff|h1|alice|corp");
    vallist out = vallist_build("&other", nullptr);
    EXPECT_EQ(is_in_userlist(&id.p, out, "h1", same_if_equal, "test", 0, 0), 0);
    vallist_free(in);
    vallist_free(out);
}

TEST_F(UserList, DomainsAndWindowsIdentities)
{
    userlist_set_domainname(nis_corp);
    struct {
        const char *entry;
        // A null SID is not added to the identity at all. Where both are given, the user SID has
        // to extend the domain SID: S-1-5-21-9-1001 belongs to S-1-5-21-9, while S-1-5-21-8-1001
        // does not, and that row is refused despite matching names.
        const char *type, *domain, *usid, *dsid;
        int granted;
    } cases[] = {
        {"alice/h1@corp", "nis", "corp", nullptr, nullptr, 1},
        {"alice/h1@CORP", "nis", "corp", nullptr, nullptr, 1},
        {"alice/h1@corp", "winlocal", "corp", nullptr, nullptr, 0},
        {"alice/h1@corp", "", "corp", nullptr, nullptr, 0},
        {"alice/h1@corp", "windows", "corp", "S-1-5-21-9-1001", "S-1-5-21-9", 1},
        {"alice/h1@corp", "windows", "corp", "S-1-5-21-8-1001", "S-1-5-21-9", 0}, // inconsistent SIDs
        {"alice/h1@corp", "windows", "corp", nullptr, nullptr, 1},
        {"domain=co*", "nis", "corp", nullptr, nullptr, 1},
        {"domain=other", "nis", "corp", nullptr, nullptr, 0},
        {"domaintype=win*", "windows", "corp", nullptr, nullptr, 1},
        {"usersid=S-1-5-21-9-*", "windows", "corp", "S-1-5-21-9-1001", "S-1-5-21-9", 1},
        {"domainsid=S-1-5-21-8", "windows", "corp", "S-1-5-21-9-1001", "S-1-5-21-9", 0},
        // The host part of user@x is the trusted domain x when no host of that name matches.
        {"alice@corp", "nis", "corp", nullptr, nullptr, 1},
        {"alice@corp", "nis", "elsewhere", nullptr, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        ident id("alice", "h1");
        // Set after construction, since the constructor clears the whole block.
        id.p.domain_type = const_cast<char *>(c.type);
        id.p.domain = const_cast<char *>(c.domain);
        if (c.usid) attrlist_add(&id.p.attrs, "user SID", c.usid);
        if (c.dsid) attrlist_add(&id.p.attrs, "domain SID", c.dsid);
        vallist l = vallist_build(c.entry, nullptr);
        EXPECT_EQ(is_in_userlist(&id.p, l, "h1", same_if_equal, "test", 0, 0), c.granted);
        vallist_free(l);
    }

    ident gss("alice", "h1");
    vallist inst = vallist_build("bqinstname=prod*", nullptr);
    attrlist_add(&gss.p.attrs, "BQ instance Name", "prod1");
    // The instance name matches "prod*" already, but it does not count until the authentication
    // method is added below; the same list then grants.
    EXPECT_EQ(is_in_userlist(&gss.p, inst, "h1", same_if_equal, "test", 0, 0), 0);
    attrlist_add(&gss.p.attrs, "authentication method", "GSS Tavrin");
    EXPECT_EQ(is_in_userlist(&gss.p, inst, "h1", same_if_equal, "test", 0, 0), 1);
    vallist_free(inst);
}

TEST_F(UserList, LocalAdministrator)
{
    // Makes "corp" the trusted domain, which is why a Kerberos root from "corp" is accepted and
    // one from "untrusted" is not.
    userlist_set_domainname(nis_corp);
    struct {
        // The group Administrators counts only together with a Windows domain type: the row with
        // that group and no type gives 0. The last text column is an attribute that decides by
        // itself, "Yes" giving 1 without any group or domain.
        const char *user, *type, *domain, *group, *admin;
        int root;
    } cases[] = {
        {"root", nullptr, nullptr, nullptr, nullptr, 1},
        {"root", "nis", "corp", nullptr, nullptr, 1},
        {"root", "Kerberos", "corp", nullptr, nullptr, 1},
        {"root", "Kerberos", "untrusted", nullptr, nullptr, 0},
        {"root", "ldap", "corp", nullptr, nullptr, 0},
        {"someone", "winnt", "CORP", "Administrators", nullptr, 1},
        {"someone", "NTLM", "CORP", "administrators", nullptr, 1},
        {"someone", nullptr, nullptr, "Administrators", nullptr, 0},
        {"someone", nullptr, nullptr, nullptr, "Yes", 1},
        {"someone", nullptr, nullptr, nullptr, "No", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + (c.type ? c.type : "-"));
        ident id(c.user, "h1", c.group);
        id.p.domain_type = const_cast<char *>(c.type);
        id.p.domain = const_cast<char *>(c.domain);
        if (c.admin) attrlist_add(&id.p.attrs, "LocalOS_Admin", c.admin);
        EXPECT_EQ(is_local_root(&id.p), c.root);
    }
}

TEST_F(UserList, CheckReportsErrorsAndResumesAfterAWarning)
{
    struct {
        const char *value;
        int msgnum; // 0 none; -1 the parse error
    } cases[] = {
        {"alice", 0},
        {"alice@h*", 0},
        {"#LogAccessDeny", 0},
        {"#Verbose", 75801},
        {"host=bad_name!", 75804},
        {"alice@bad_name!", 75803},
        {"domain=nowhere", 75800},
        {"domain=any*", 0},
        {"alice\t", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        vallist l = vallist_build(c.value, nullptr);
        // The second argument is the list of already approved values; null means that nothing is
        // approved yet.
        errinfo *e = userlist_check(l, nullptr);
        if (c.msgnum == 0) {
            EXPECT_EQ(e, nullptr);
        } else if (c.msgnum == -1) {
            ASSERT_NE(e, nullptr);
            // Accepts any code from 30000 to 39999, so the test fixes the class of the error and
            // not its exact number.
            EXPECT_EQ(e->code / 10000, 3);
            EXPECT_NE(std::string(e->text).find("Cannot parse 'alice\t'"), std::string::npos) << e->text;
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgnum) << e->text;
        }
        if (e) err_free(e);
        // Forget any warning between cases.
        vallist ok = vallist_build("alice", nullptr);
        // The position of the last warning survives between calls. Without this check of a
        // faultless list, a case could start from the point where the previous one stopped.
        EXPECT_EQ(userlist_check(ok, nullptr), nullptr);
        vallist_free(ok);
        vallist_free(l);
    }

    // Re-applying the list that warned is accepted; an approved value does not warn.
    vallist l = vallist_build("alice", "bob@bad_name!", "carol", nullptr);
    errinfo *e = userlist_check(l, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 75803);
    err_free(e);
    EXPECT_EQ(userlist_check(l, nullptr), nullptr);
    e = userlist_check(l, nullptr); // the resume point was forgotten: it warns again
    ASSERT_NE(e, nullptr);
    err_free(e);
    vallist approved = vallist_build("bob@bad_name!", nullptr);
    vallist other = vallist_build("carol", "bob@bad_name!", nullptr);
    EXPECT_EQ(userlist_check(other, approved), nullptr);
    vallist_free(approved);
    vallist_free(other);
    vallist_free(l);
}

TEST_F(UserList, EntryListsAndTheirOverlap)
{
    vallist bad = vallist_build("alice", "a\tb", nullptr);
    // One entry that does not parse makes the whole conversion fail, even though "alice" is good.
    EXPECT_EQ(vallist_to_userentry(bad), nullptr);
    vallist_free(bad);

    struct {
        const char *a, *b;
        // Overlap means that some identity could match both. "user=alice" and "group=staff"
        // restrict different things and so overlap, while two different users do not. A net group
        // counts as overlapping "bob" whichever side it is on, and a directive overlaps nothing,
        // not even a name spelled the same.
        int overlap;
    } cases[] = {
        {"alice", "ALICE", 1},
        {"alice", "bob", 0},
        {"alice@h1", "alice", 1},
        {"alice@h1", "alice@H1", 1},
        {"&staff", "bob", 1},
        {"bob", "&staff", 1},
        {"alice", "user=alice", 1},
        {"alice", "user=bob", 0},
        {"alice@h1", "user=alice,host=h1", 1},
        {"alice@h1", "user=alice,domain=h1", 1},
        {"alice@h1", "user=alice,domain=corp", 0},
        {"user=alice", "group=staff", 1},
        {"user=alice", "user=bob", 0},
        {"user=alice,host=h1", "user=alice", 1},
        {"#TRACE", "TRACE", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        vallist la = vallist_build(c.a, nullptr), lb = vallist_build(c.b, nullptr);
        // Each array ends with a null pointer and is separate from the text list it was made from,
        // so both are freed.
        user_entry **a = vallist_to_userentry(la), **b = vallist_to_userentry(lb);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(userentry_list_match(a, b), c.overlap);
        free_user_entry_list(a);
        free_user_entry_list(b);
        vallist_free(la);
        vallist_free(lb);
    }
    // An empty list is an array holding just the end marker. It overlaps nothing, and neither does
    // a null list.
    user_entry *none[] = {nullptr};
    vallist la = vallist_build("alice", nullptr);
    user_entry **a = vallist_to_userentry(la);
    EXPECT_EQ(userentry_list_match(a, none), 0);
    EXPECT_EQ(userentry_list_match(nullptr, a), 0);
    free_user_entry_list(a);
    vallist_free(la);
}

} // namespace
