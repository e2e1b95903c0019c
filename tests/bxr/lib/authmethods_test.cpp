// Authentication methods by peer address: names and bits both ways, the
// rules and their refusals in one table, the method list with the loopback
// rule it adds for the GSS mechanism, its look-up installed in the RPC
// runtime (a failing look-up keeps the weak flavours closed), and the
// release of credential lists.
#include "bxr/lib/authmethods.h"
#include "bxr/lib/rap/authgen_cred.h"
#include "rpc/lib/auth.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/un.h>

namespace
{

// Names are matched without regard to case, so "GSSKRZMV1" gives 16 and "bxrLogon" gives 8, while
// the way back yields the lower-case spelling. An unknown, empty or null name gives -1, never 0.
TEST(AuthMethodNames, NumbersAndNames)
{
    struct {
        const char *name;
        int number;
    } numbers[] = {{"bxrauth", 24}, {"GSSKRZMV1", 16}, {"bxrLogon", 8}, {"oldauth", 15},
                   {"unknown", -1}, {"", -1},          {nullptr, -1}};
    for (const auto &c : numbers)
        EXPECT_EQ(get_auth_method_number(c.name), c.number) << (c.name ? c.name : "null");
    // A number needs a name of its own to be found: 31 is a valid set of bits (24 | 15), yet no
    // single method bears it, so the answer is null, as for 0 and -1.
    struct {
        int number;
        const char *name;
    } names[] = {{24, "bxrauth"}, {16, "gsskrzmv1"}, {8, "bxrlogon"}, {15, "oldauth"},
                 {31, nullptr},   {-1, nullptr},     {0, nullptr}};
    for (const auto &c : names) {
        const char *n = get_auth_method_name(c.number);
        if (c.name == nullptr)
            EXPECT_EQ(n, nullptr) << c.number;
        else
            EXPECT_STREQ(n, c.name);
    }
    // The default rule has a zero-length mask, and its two names join to 24 | 15 = 31, the value
    // the rule table further down expects for the same text.
    EXPECT_STREQ(get_default_auth_entry(), "0.0.0.0/0,bxrauth/oldauth");
    EXPECT_EQ(get_max_auth_attempts(), 8);
}

// The bits of the slash-separated names are ORed together. An unknown name raises an error but
// does not end the walk: "bxrauth/bogus" still gives 24 and "bogus/bxrlogon" still gives 8, so a
// caller that ignores the error gets the known methods.
TEST(AuthMethodNames, TextToBits)
{
    struct {
        const char *text;
        int bits;
        int msgid; // 0: no error
    } cases[] = {
        {"bxrauth/oldauth", 31, 0},   {"BXRAUTH", 24, 0}, {"bxrauth/bogus", 24, 86528},
        {"bogus/bxrlogon", 8, 86528}, {"", 0, 0},         {nullptr, 0, 0},
        {"gsskrzmv1", 16, 0},         {"a/b", 0, 86528},
    };
    for (const auto &c : cases) {
        // Starting at -1 shows that the function stores a result even for empty and null text,
        // where the expected value is 0.
        int bits = -1;
        errinfo *e = auth_methods_to_number(c.text, &bits);
        EXPECT_EQ(bits, c.bits) << (c.text ? c.text : "null");
        if (c.msgid == 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgid);
        }
    }
    // The result pointer may be null; the text is still checked and the error still returned.
    errinfo *e = auth_methods_to_number("bxrauth/nosuch", nullptr);
    ASSERT_NE(e, nullptr);
    int bits = 0;
    e = auth_methods_to_number("bxrauth/nosuch", &bits);
    ASSERT_NE(e, nullptr);
    // The message quotes just the name that failed, not the whole list.
    EXPECT_STREQ(e->text, "Authentication method 'nosuch' is invalid or unsupported.");
}

// A name is written when its bits are wholly contained in the number. For 24 that is bxrauth (24),
// gsskrzmv1 (16) and bxrlogon (8), but not oldauth, because 24 & 15 is 8 and not 15. The number 1
// covers no name in full and is refused like the out-of-range 32, whereas 0 succeeds and writes
// nothing.
TEST(AuthMethodNames, BitsToText)
{
    struct {
        int bits;
        // The function asks for one byte more than the text and its terminator: "gsskrzmv1" has 9
        // characters, and size 10 is refused while 11 is accepted.
        size_t size;
        const char *text; // null: buffer untouched
        int err;          // 0: success
    } cases[] = {
        {24, 64, "bxrauth/gsskrzmv1/bxrlogon", 0},
        {15, 64, "bxrlogon/oldauth", 0},
        {31, 64, "bxrauth/gsskrzmv1/bxrlogon/oldauth", 0},
        {0, 64, nullptr, 0},
        {32, 64, nullptr, EINVAL},
        {1, 64, nullptr, EINVAL},
        {24, 8, nullptr, ENOMEM},
        {16, 10, nullptr, ENOMEM},
        {16, 11, "gsskrzmv1", 0},
    };
    for (const auto &c : cases) {
        char buf[64];
        // The fill makes an untouched buffer recognisable, and the terminator set next keeps a
        // string comparison inside the array if nothing was written.
        memset(buf, 'x', sizeof buf);
        buf[63] = '\0';
        errinfo *e = number_to_auth_methods(c.bits, buf, c.size);
        if (c.err == 0) {
            EXPECT_EQ(e, nullptr) << c.bits;
        } else {
            ASSERT_NE(e, nullptr) << c.bits;
            EXPECT_EQ(ERR_CODE_NUMBER(e->code), c.err) << c.bits;
        }
        if (c.text != nullptr) {
            EXPECT_STREQ(buf, c.text);
        } else if (c.err != ENOMEM) {
            EXPECT_EQ(buf[0], 'x') << c.bits;
        }
    }
}

TEST(AuthMethodRules, ParsedOrRefused)
{
    // The rule is 2017 characters long, and the empty names between its 2000 slashes add no bits
    // and raise no error. The string must outlive the table, which keeps its c_str().
    std::string long_rule = "0.0.0.0/0,bxrauth" + std::string(2000, '/');
    struct {
        const char *rule;
        const char *host; // expected host, null: none
        // A host without a mask is expected to come back as 128, a mask with the full 128 bits
        // set, even for an IPv4 address.
        int prefix;       // expected mask as a prefix length
        int bits;
        // The number tells which part was refused: 86526 for a missing comma, 2517 for a bad mask,
        // 86527 for a host that does not resolve and 86528 for an unknown method.
        int msgid; // 0: no error
    } cases[] = {
        {"10.0.0.0/8,gsskrzmv1", "10.0.0.0", 8, 16, 0},
        {"0.0.0.0/0,bxrauth/oldauth", "0.0.0.0", 0, 31, 0},
        {"127.0.0.1,bxrlogon", "127.0.0.1", 128, 8, 0},
        {"192.168.1.0/255.255.255.0,oldauth", "192.168.1.0", 24, 15, 0},
        {"", nullptr, 0, 0, 0},
        {"10.0.0.0/8 gsskrzmv1", nullptr, 0, 0, 86526},
        {"10.0.0.0/abc,oldauth", nullptr, 0, 0, 2517},
        {"10.0.0.0/33,oldauth", nullptr, 0, 0, 2517},
        {"10.0.0.0/8,nosuch", nullptr, 0, 0, 86528},
        {"no-such-host.invalid/8,oldauth", nullptr, 0, 0, 86527},
        {long_rule.c_str(), "0.0.0.0", 0, 24, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        // A non-null start value proves that the parser itself clears the pointer on a refusal and
        // on an empty rule. It is a literal, so it must never reach free().
        char *host = (char *)"unset";
        kp_inet_addr mask;
        memset(&mask, 0, sizeof mask);
        int bits = -1;
        errinfo *e = parse_auth_methods(c.rule, &host, &mask, &bits);
        if (c.msgid != 0) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msgid);
            EXPECT_EQ(host, nullptr);
            continue;
        }
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(bits, c.bits);
        // An empty rule is no error: it gives no host and no bits, and there is nothing to
        // release.
        if (c.host == nullptr) {
            EXPECT_EQ(host, nullptr);
            continue;
        }
        ASSERT_NE(host, nullptr);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(kp_inet_prefix_from_netmask(&mask), c.prefix);
        // On success the host is a heap string that belongs to the caller.
        free(host);
    }
}

// A list over the given rules, as the "auth methods" attribute holds them.
auth_method_list *build(std::initializer_list<const char *> rules, errinfo **err = nullptr, int verbose = 0)
{
    attr *a = attr_new("auth methods", nullptr);
    // The values keep the order of the rules, which decides the look-up because the first matching
    // rule wins.
    for (const char *r : rules)
        vallist_add(&a->values, r);
    auth_method_list *list = nullptr;
    errinfo *e = create_auth_methods_attrs(&list, a, verbose);
    if (err != nullptr) *err = e;
    // The attribute goes away while the callers keep using the list, so the list must not point
    // into it.
    attr_elem_free(a);
    return list;
}

// Counts the entries really held, including a loopback rule that the list added by itself.
int count(auth_method_list *list)
{
    int n = 0;
    for (auth_method_entry *e = list->entries; e != nullptr; e = e->next)
        n++;
    return n;
}

// Takes a numeric address and picks the family by the colon. The check for an error is not fatal,
// so the bits are returned in either case.
int lookup(auth_method_list *list, const char *addr)
{
    // sockaddr_storage is large enough and suitably aligned for both address families.
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    if (strchr(addr, ':') != nullptr) {
        auto *sin6 = (struct sockaddr_in6 *)&ss;
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &sin6->sin6_addr);
    } else {
        auto *sin = (struct sockaddr_in *)&ss;
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sin->sin_addr);
    }
    int bits = -1;
    errinfo *e = auth_methods_lookup(list, (struct sockaddr *)&ss, &bits);
    EXPECT_EQ(e, nullptr) << addr;
    return bits;
}

TEST(AuthMethodList, RulesInOrderWithTheLoopbackRuleForGss)
{
    // The loopback already gets every method: no rule added.
    auth_method_list *list = build({"10.0.0.0/8,gsskrzmv1"});
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count(list), 1);
    EXPECT_EQ(lookup(list, "10.9.8.7"), 16);
    // Peers no rule covers get every method but AUTH_NONE and AUTH_UNIX.
    EXPECT_EQ(lookup(list, "11.0.0.1"), 28);
    EXPECT_EQ(lookup(list, "127.0.0.1"), 28);
    EXPECT_EQ(lookup(list, "::1"), 28);
    auth_methods_free(list);

    // The loopback would get 15 from the first rule: a first rule for localhost gets 31.
    testing::internal::CaptureStderr();
    list = build({"0.0.0.0/0,oldauth", "10.0.0.0/8,gsskrzmv1"}, nullptr, 1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(list, nullptr);
    // Two configured rules plus the loopback rule, which stands at the head because the catch-all
    // rule would otherwise match first and give 15.
    EXPECT_EQ(count(list), 3);
    EXPECT_EQ(list->entries->bits, 31);
    EXPECT_EQ(lookup(list, "127.0.0.1"), 31);
    EXPECT_EQ(lookup(list, "10.1.1.1"), 15); // the catch-all rule comes first
    EXPECT_EQ(lookup(list, "192.0.2.1"), 15);
    // Just the method that the loopback lacked is reported: 31 without 15 leaves 16, gsskrzmv1.
    EXPECT_NE(err.find("The following auth methods were enabled for the localhost (even though configuration "
                       "suggests otherwise): gsskrzmv1."),
              std::string::npos)
        << err;
    auth_methods_free(list);

    // Without GSS in any rule, no loopback rule.
    list = build({"0.0.0.0/0,bxrlogon"});
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count(list), 1);
    EXPECT_EQ(lookup(list, "127.0.0.1"), 8);
    EXPECT_EQ(lookup(list, "::1"), 8);
    auth_methods_free(list);
}

TEST(AuthMethodList, ABadRuleStopsTheWholeList)
{
    // The bad rule comes second in both rows, so a null list shows that rules already parsed are
    // dropped with it.
    struct {
        std::initializer_list<const char *> rules;
        int msgid;
    } cases[] = {
        {{"0.0.0.0/0,oldauth", "10.0.0.0/8 gsskrzmv1"}, 86526},
        {{"10.0.0.0/8,gsskrzmv1", "0.0.0.0/0,nosuch"}, 86528},
    };
    for (const auto &c : cases) {
        errinfo *e = nullptr;
        testing::internal::CaptureStderr();
        auth_method_list *list = build(c.rules, &e, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(list, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.msgid);
        EXPECT_NE(err.find("Cannot parse the authentication methods field value"), std::string::npos) << err;
    }
    // The bogus pointer is never followed; it shows that the function sets the result to null
    // before it refuses a null attribute.
    auth_method_list *list = (auth_method_list *)1;
    errinfo *e = create_auth_methods_attrs(&list, nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);
    EXPECT_EQ(list, nullptr);
    // An attribute without values is refused with EINVAL as well, rather than giving an empty
    // list.
    attr *empty = attr_new("auth methods", nullptr);
    e = create_auth_methods_attrs(&list, empty, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);
    attr_elem_free(empty);
}

TEST(AuthMethodList, InstalledInTheRuntime)
{
    auth_method_list *list = build({"0.0.0.0/0,bxrauth"});
    ASSERT_NE(list, nullptr);
    // The runtime takes over the list through its base member. It must not be passed to
    // auth_methods_free afterwards; installing null at the end releases it.
    set_global_auth_methods(&list->base);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.5", &sin.sin_addr);
    EXPECT_EQ(get_auth_methods((struct sockaddr *)&sin), 24);
    EXPECT_EQ(get_auth_methods_hostname("127.0.0.1"), 24);

    // A peer the list cannot judge keeps AUTH_NONE and AUTH_UNIX closed.
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    int bits = 0;
    errinfo *e = auth_methods_lookup(list, (struct sockaddr *)&sun, &bits);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 3856);
    // The result is filled in although an error is returned: 31 without the bits 1 (AUTH_NONE) and
    // 2 (AUTH_UNIX) is 28.
    EXPECT_EQ(bits, 28);
    testing::internal::CaptureStderr();
    // This call has no way to return an error, so the caller sees just the restricted bits.
    // Captured stderr is dropped to keep the test output quiet.
    EXPECT_EQ(get_auth_methods((struct sockaddr *)&sun), 28);
    testing::internal::GetCapturedStderr();
    set_global_auth_methods(nullptr); // frees the list
}

int released = 0;
// The callback owns what it is given and frees it, so the list code must not free gss_cred a
// second time.
void release_gss(void *cred)
{
    released++;
    free(cred);
}

// The chain is built from its tail so that each next pointer can be set at once. calloc leaves the
// members a credential does not use at null.
TEST(AuthgenCred, ListIsFreedWithEveryCredential)
{
    free_kp_authgen_cred_list(nullptr);
    kp_authgen_cred *third = (kp_authgen_cred *)calloc(1, sizeof *third);
    third->type = KP_AUTHGEN_CRED_KRZM;
    third->bytes = strdup("second secret");
    // Lengths count the bytes without the terminator: "second secret" has 13.
    third->length = 13;
    kp_authgen_cred *second = (kp_authgen_cred *)calloc(1, sizeof *second);
    second->type = KP_AUTHGEN_CRED_GSS;
    second->gss_cred = malloc(32);
    second->gss_release = release_gss;
    second->next = third;
    kp_authgen_cred *first = (kp_authgen_cred *)calloc(1, sizeof *first);
    first->type = KP_AUTHGEN_CRED_KRZM;
    first->bytes = strdup("secret");
    first->length = 6;
    first->next = second;
    free_kp_authgen_cred_list(first); // the leak checker sees the rest
    // Of the three credentials one carries a release callback, and it has to run exactly once.
    EXPECT_EQ(released, 1);
}

} // namespace
