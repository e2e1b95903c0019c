// Host functions of the module library: host names checked through a
// stand-in resolver, a local host that resolves only to loopback, the client
// attributes with this host's addresses, folder search over a list and
// LD_LIBRARY_PATH, and the canonical client name and pool check against a
// resource-database stand-in of the backup server on 127.0.0.1.
#include "agentbase/qvb/qvb_host.h"
#include "agentbase/qvb/qvb_logger.h"
#include "bxr/lib/media/clientattrs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/clientname.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/filetext.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_environment.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The library's first start checks the local host's names: let it pass on
// any machine, whatever its hosts file names ::1.
const ::testing::Environment *const names =
    ::testing::AddGlobalTestEnvironment(new kptest::v6_loopback_environment);

// Names the tests resolve: one to a host address, one only to loopback.
int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    // Stays null for a name that is not faked. Such a name either fails at once or goes on to the
    // real resolver.
    const char *addr = nullptr;
    if (strcmp(name, "goodhost.test") == 0) addr = "192.0.2.10";
    if (strcmp(name, "loophost") == 0) addr = "127.0.0.1";
    if (addr == nullptr) {
        // Other names with ".test" in them, and "badhost", fail right here, so the result does not
        // depend on the name service of the machine. goodhost.test was given its address above and
        // does not reach this line.
        if (strstr(name, ".test") != nullptr || strcmp(name, "badhost") == 0) return EAI_NONAME;
        return getaddrinfo(name, service, hints, res);
    }
    // The chosen address goes through the real getaddrinfo as a plain number. No lookup takes
    // place, and the caller gets a list it can release with freeaddrinfo as usual. The caller's
    // own hints are not used for these names.
    struct addrinfo num = {};
    num.ai_flags = AI_NUMERICHOST;
    num.ai_socktype = SOCK_STREAM;
    return getaddrinfo(addr, service, &num, res);
}

// The members depend on their order: path needs dir, and logger needs path. The destructor body
// frees the logger before the folder is removed.
struct logfile {
    kptest::tempdir dir;
    std::string path = dir.file("qvb.log");
    qvb_logger_t *logger = qvb_logger_create(path.c_str(), QVB_LOG_NEWLINE | QVB_LOG_TRACES, 9);
    ~logfile() { qvb_logger_free(logger); }
    std::string text() { return kptest::filetext(path); }
};

// Copies the texts in list order, so that two lists can be compared with ==. A null list gives an
// empty vector.
std::vector<std::string> texts(vallist l)
{
    std::vector<std::string> out;
    for (; l != nullptr; l = l->next)
        out.emplace_back(l->text);
    return out;
}

} // namespace

TEST(QvbHost, HostNamesAreChecked)
{
    int cached = Kp_inet_cache_addrs;
    // The address cache is turned off so that an answer kept from an earlier lookup cannot take
    // the place of the fake resolver's.
    Kp_inet_cache_addrs = 0;
    kptest::name_v6_loopback(fake_getaddrinfo);
    logfile log;
    EXPECT_EQ(qvb_check_hostname(log.logger, "goodhost.test"), 0);
    EXPECT_EQ(qvb_check_hostname(log.logger, "badhost"), -1);
    EXPECT_EQ(qvb_check_hostname(log.logger, ""), -1);
    EXPECT_EQ(qvb_check_hostname(log.logger, nullptr), -1);
    // The good name leaves no line, and an empty name is reported in the same words as a null one.
    EXPECT_EQ(log.text(),
              "The hostname badhost is not a valid\nThe hostname is NULL\nThe hostname is NULL\n");
    // The resolver and the cache setting belong to the whole process, so both are put back for the
    // tests that follow.
    kp_resolver_config(nullptr);
    Kp_inet_cache_addrs = cached;
}

TEST(QvbHost, ALocalHostOnLoopbackIsNoClientName)
{
    if (getuid() != 0) GTEST_SKIP() << "a host name of its own needs root";
    // The host name and the resolver are changed below for the rest of the process, so the body
    // runs only in a process of its own.
    if (!kptest::in_fresh_process()) return;
    // A UTS namespace of its own keeps the next call from renaming the real machine. Creating one
    // needs privileges, hence the skip for ordinary users.
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
    // The length is given without a terminating null: 8 for "loophost".
    ASSERT_EQ(sethostname("loophost", 8), 0);
    kptest::name_v6_loopback(fake_getaddrinfo);
    logfile log;
    EXPECT_EQ(qvb_get_local_clientname(log.logger), nullptr);
    std::string text = log.text();
    EXPECT_NE(
        text.find("qvb_get_local_clientname: The hostname 'loophost' is resolved to the loopback address."),
        std::string::npos)
        << text;
}

TEST(QvbHost, ALocalHostWithAnAddressIsTheClientName)
{
    if (getuid() != 0) GTEST_SKIP() << "a host name of its own needs root";
    if (!kptest::in_fresh_process()) return;
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
    ASSERT_EQ(sethostname("goodhost.test", 13), 0);
    kptest::name_v6_loopback(fake_getaddrinfo);
    logfile log;
    char *name = qvb_get_local_clientname(log.logger);
    ASSERT_NE(name, nullptr) << log.text();
    EXPECT_STREQ(name, "goodhost.test");
    // The name is handed over to the caller, who frees it.
    free(name);
    EXPECT_NE(log.text().find("finishing to obtain the local hostname."), std::string::npos);
}

TEST(QvbHost, ClientAttributesCarryTheHostsAddresses)
{
    // A null list pointer is refused with a record that names component, code and message, and the
    // caller frees that record.
    qvb_err_t *err = qvb_get_client_attrs(nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->component, (uint64_t)QVB_COMP_CLIENTATTR);
    EXPECT_EQ(err->code, (uint64_t)QVB_ERR_BADVALUE);
    EXPECT_EQ(err->message->stx.msgnum, 74864);
    qvb_err_free(err);

    // Each attribute is a name followed by its values and a null, and one more null ends the list.
    // The "IP address" value comes from a range kept for documentation, so it should not be an
    // address of this host.
    attrlist list = attrlist_build("kept", "yes", (char *)nullptr, "IP address", "203.0.113.99",
                                   (char *)nullptr, (char *)nullptr);
    ASSERT_EQ(qvb_get_client_attrs(&list), nullptr);
    EXPECT_STREQ(attrlist_getvalue(list, "kept"), "yes");
    // The list had no "version" before, so the call added it, while the unrelated "kept" stayed as
    // it was.
    EXPECT_STREQ(attrlist_getvalue(list, "version"), CLIENT_ATTRS_VERSION);
    // The expectation depends on the machine. If it has network addresses, they must replace the
    // old value in the same order. If this list is null, the old value must stay.
    vallist want = get_network_vallist();
    if (want != nullptr) {
        EXPECT_EQ(texts(attrlist_find(list, "IP address")->values), texts(want));
        for (val *v = want; v != nullptr; v = v->next)
            EXPECT_STRNE(v->text, "127.0.0.1");
    } else {
        EXPECT_STREQ(attrlist_getvalue(list, "IP address"), "203.0.113.99");
    }
    vallist_free(want);
    attrlist_free(list);
}

TEST(QvbHost, LibraryFoldersAreSearchedInOrder)
{
    kptest::tempdir dir;
    for (const char *d : {"/one", "/two", "/three"})
        ASSERT_EQ(mkdir((dir.path() + d).c_str(), 0755), 0);
    std::ofstream(dir.path() + "/two/libx.so") << "x";
    std::ofstream(dir.path() + "/three/liby.so") << "y";
    // The folders found are compared as text, so the root is resolved first in case the temporary
    // path runs through a symbolic link.
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    std::string root = real;
    const char *saved = getenv("LD_LIBRARY_PATH");
    // The value is copied because the pointer from getenv may no longer hold it after the setenv
    // below.
    std::string keep = saved ? saved : "";
    setenv("LD_LIBRARY_PATH", (root + "/three").c_str(), 1);
    // The list has an empty entry in the middle and a trailing slash on "/two/". The search must
    // get past the first, and the second must not lead to a doubled slash in the result.
    vallist dirs = vallist_build((root + "/one").c_str(), "", (root + "/two/").c_str(), (char *)nullptr);
    struct {
        const char *name;
        std::string want; // empty: not found
    } cases[] = {
        {"libx.so", root + "/two/"},
        {"liby.so", root + "/three/"},
        {"libz.so", ""},
    };
    logfile log;
    // The result starts as a heap string and goes from round to round, so the function has to deal
    // with an earlier value, also when it finds nothing.
    char *result = strdup("previous");
    for (const auto &c : cases) {
        qvb_get_lib_dir(log.logger, c.name, dirs, &result);
        // Null and an empty string both count as not found.
        EXPECT_EQ(result != nullptr ? result : "", c.want) << c.name;
    }
    free(result);
    vallist_free(dirs);
    if (saved)
        setenv("LD_LIBRARY_PATH", keep.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
    std::string text = log.text();
    // The log names the folder without the trailing slash that the returned path has.
    EXPECT_NE(text.find("Using " + root + "/two as libx.so directory."), std::string::npos) << text;
    EXPECT_NE(text.find("qvb_get_lib_dir: Entering."), std::string::npos);
}

namespace
{

// Fails whenever it is asked for a session key, so that the tests need no key daemon.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

// The backup server's resource database on 127.0.0.1, with one client and two pools.
struct QvbServer : ::testing::Test {
    std::unique_ptr<kptest::resdb_standin> db, agent;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new kptest::resdb_standin(390113, 1));
        agent->route();
        db.reset(new kptest::resdb_standin());
        db->route();
        // One client with two aliases, so that a lookup by alias can be told from one by name.
        db->add({{"type", {"BXR client"}}, {"name", {"mars"}}, {"aliases", {"mars-a.test", "mars-b.test"}}});
        db->add({{"type", {"BXR pool"}}, {"name", {"Default"}}, {"enabled", {"Yes"}}});
        db->add({{"type", {"BXR pool"}}, {"name", {"Off"}}, {"enabled", {"No"}}});
        set_client_cache_update_style(0);
    }
    void TearDown() override
    {
        // The cached host list is dropped along with the servers it came from, so the next test
        // has to ask its own.
        free_client_hostlist_cache();
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
};

} // namespace

TEST_F(QvbServer, TheCanonicalClientNameComesFromTheServer)
{
    char *name = nullptr;
    // The lookup is made by alias and must return the client's own name: "mars-b.test" gives
    // "mars".
    ASSERT_EQ(qvb_get_canonical_clientname("localhost", "mars-b.test", &name), nullptr);
    EXPECT_STREQ(name, "mars");
    free(name);
    EXPECT_EQ(get_clientname_db(), nullptr); // the lookup's database is put back
    struct {
        const char *server, *client;
        // False means that a null is passed in place of the result pointer, which is refused with
        // a number of its own.
        bool result;
        uint64_t code;
        int msgnum;
    } cases[] = {
        {"", "mars", true, QVB_ERR_MISSING, 68655},
        {nullptr, "mars", true, QVB_ERR_MISSING, 68655},
        {"localhost", "", true, QVB_ERR_MISSING, 68656},
        {"localhost", "mars", false, QVB_ERR_MISSING, 68657},
        {"localhost", "venus.test", true, QVB_ERR_CLIENTNAME, 68658},
    };
    for (const auto &c : cases) {
        // A known starting value shows whether the function writes to the result. It is a string
        // literal and must not be freed.
        char *r = (char *)"untouched";
        qvb_err_t *err = qvb_get_canonical_clientname(c.server, c.client, c.result ? &r : nullptr);
        ASSERT_NE(err, nullptr) << c.msgnum;
        EXPECT_EQ(err->code, c.code) << c.msgnum;
        EXPECT_EQ(err->message->stx.msgnum, c.msgnum);
        EXPECT_EQ(err->component, (uint64_t)QVB_COMP_UTIL);
        // When the server does not know the client, the result must be cleared, so the caller
        // cannot take an old value for an answer.
        if (c.result && c.msgnum == 68658) {
            EXPECT_EQ(r, nullptr);
        }
        qvb_err_free(err);
    }
}

TEST_F(QvbServer, PoolsAreCheckedOnTheServer)
{
    logfile log;
    // The pool exists and is enabled, so no error comes back.
    EXPECT_EQ(qvb_verify_pool_name(log.logger, "localhost", "Default"), nullptr);
    struct {
        const char *server, *pool;
        int msgnum; // -1: the server's own refusal
        const char *text;
    } cases[] = {
        {"localhost", "Off", -1, "Cannot use disabled pool"},
        {"localhost", "Nope", -1, "There is no pool named `Nope'."},
        {nullptr, "Default", 182187, "Unable to determine the Brellix server name."},
        {"localhost", "", 182188, "Unable to determine the Brellix pool name."},
    };
    for (const auto &c : cases) {
        errinfo *e = qvb_verify_pool_name(log.logger, c.server, c.pool);
        ASSERT_NE(e, nullptr) << c.text;
        // For the server's own refusals only the text is compared. The numbers are checked just
        // for a missing server or pool name, which the function reports itself.
        if (c.msgnum > 0) {
            EXPECT_EQ(e->stx.msgnum, c.msgnum);
        }
        EXPECT_NE(std::string(e->text).find(c.text), std::string::npos) << e->text;
        err_free(e);
    }
    // The log keeps the lines of the whole test, so these are looked for as parts of it and not as
    // its full content.
    std::string text = log.text();
    EXPECT_NE(text.find("The 'is_valid_pool' function completed with an error"), std::string::npos) << text;
    EXPECT_NE(text.find("qvb_verify_pool_name: Exiting"), std::string::npos);
}
