// Runtime set-up: port-range entries and excluded ports (tables), the
// environment form, port ranges from a bxrexecd stand-in (the RAP resource
// "BXR system port ranges") and from the environment with bxrexecd
// unreachable, the login token file in a token folder of the test (good,
// refused by the exchange, another owner, open to others, a link, a lock
// held elsewhere, none), the audit poster refused once, and the whole set-up.
#include "bxr/lib/bxr_runtime.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/runtime_ladb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/rpcport.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

int msgnum(errinfo *e)
{
    return e ? e->stx.msgnum : 0;
}

TEST(BxrPorts, RangeEntries)
{
    struct {
        const char *text;
        int low, high; // 0: refused with 4201
    } cases[] = {
        {"1000-2000", 1000, 2000},
        {"3000", 3000, 3000},
        {"1-65535", 1, 65535},
        {"0-10", 0, 0},
        {"10-70000", 0, 0},
        {"3000-2000", 0, 0}, // out of range, reversed
        {"70000", 0, 0},
        {"a-b", 0, 0},
        {"1-2-3", 0, 0},
        {"", 0, 0},
        {"-5", 0, 0},
        {"5-", 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        int low = -1, high = -1;
        errinfo *e = bxrports_parse_range(c.text, &low, &high);
        if (c.low == 0) {
            EXPECT_EQ(msgnum(e), 4201);
            err_free(e);
            continue;
        }
        ASSERT_EQ(e, nullptr);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
}

TEST(BxrPorts, ExcludedEntries)
{
    std::string long_id(257, 'i');
    struct {
        std::string text;
        int msg;
        int port;
    } cases[] = {
        {"svc:7000", 0, 7000},
        {"x:0", 0, 0},
        {":65535", 0, 65535},
        {"nocolon", 101202, 0},
        {long_id + ":1", 101200, 0},
        {std::string(256, 'i') + ":1", 0, 1},
        {"a:70000", 101201, 0},
        {"a:", 101201, 0},
        {"a:12x", 101201, 0},
        {"a:-1", 101201, 0},
        {"a:99999999999999999999", 101201, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        int port = -1;
        char *id = nullptr;
        errinfo *e = bxrports_parse_excluded(c.text.c_str(), &port, &id);
        EXPECT_EQ(msgnum(e), c.msg);
        if (c.msg == 0) {
            EXPECT_EQ(port, c.port);
            ASSERT_NE(id, nullptr);
            EXPECT_EQ(std::string(id), c.text.substr(0, c.text.find(':')));
        }
        err_free(e);
        free(id);
    }
}

TEST(BxrPorts, EnvironmentFormStopsPastItsLimit)
{
    vallist l = nullptr;
    val *tail = nullptr;
    for (int i = 0; i < 1000; i++)
        vallist_append(&l, &tail, ("10000-" + std::to_string(20000 + i)).c_str());
    char *s = bxrports_join(l);
    std::string text = s;
    free(s);
    vallist_free(l);
    EXPECT_GT(text.size(), (size_t)BXRPORTS_ENV_MAX);
    EXPECT_LT(text.size(), (size_t)BXRPORTS_ENV_MAX + 13); // one entry past the limit at most
    EXPECT_EQ(text.back(), ',');
    EXPECT_EQ(text.substr(0, 13), "10000-20000,1");
    char *one = bxrports_join(nullptr);
    EXPECT_STREQ(one, "");
    free(one);
}

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

std::string ranges(int type)
{
    char buf[512];
    rpcport_get_range_string(type, buf, sizeof buf);
    return buf;
}

// The bxrexecd stand-in: the local agent database (RAP) plus procedures 7, 10 and 12.
struct BxrRuntime : ::testing::Test {
    kptest::tempdir dir;
    std::unique_ptr<kptest::resdb_standin> agent;
    int audit_calls = 0, audit_refuse = 0, token_calls = 0, token_result = 0, ticket_calls = 0;
    std::string ticket_key;
    std::string token_text;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new kptest::resdb_standin(390113, 1));
        agent->route();
        agent->auth().proc_hook = [this](uint32_t proc, SVCXPRT *xprt) { return serve(proc, xprt); };
        setenv("BXR_DIR_PATH", root().path().c_str(), 1);
        bxr_backup_server_type_set(BXR_INST_SERVER); // the layout with a token folder
        unsetenv("BXRENV_RPCPORT_SERVICE");
        unsetenv("BXRENV_RPCPORT_CONNECTION");
        rpcport_init();
    }
    void TearDown() override
    {
        rpcport_init();
        unsetenv("BXRENV_RPCPORT_SERVICE");
        unsetenv("BXRENV_RPCPORT_CONNECTION");
        unsetenv("BXR_DIR_PATH");
        set_serialized_token(nullptr);
        set_global_auth_methods(nullptr);
        bxr_p *p = get_bxr_p_varp();
        if (p->p_clnt != nullptr) clnt_destroy_with_auth(&p->p_clnt);
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
    static bool_t xdr_text(XDR *x, void *p) { return __krzm_xdr_string(x, (char **)p, ~0u); }
    struct audit_args {
        char *target;
        errinfo msg;
    };
    static bool_t xdr_audit(XDR *x, void *p)
    {
        audit_args *a = (audit_args *)p;
        return __krzm_xdr_string(x, &a->target, 4096) && xdr_errinfo(x, &a->msg);
    }
    bool serve(uint32_t proc, SVCXPRT *xprt)
    {
        if (proc == BXREXECD_TOKEN_XCHG) {
            char *text = nullptr;
            if (!xprt->xp_ops->xp_getargs(xprt, xdr_text, &text)) return false;
            token_calls++;
            token_text = text ? text : "";
            xprt->xp_ops->xp_freeargs(xprt, xdr_text, &text);
            struct {
                enum_t status;
                char *token;
                errinfo err;
            } r;
            memset(&r, 0, sizeof r);
            r.status = token_result;
            std::string tok = "serialized:" + token_text;
            r.token = &tok[0];
            r.err.code = 12;
            r.err.text = (char *)"refused";
            auto f = [](XDR *x, void *p) -> bool_t {
                auto *q = (decltype(r) *)p;
                if (!__krzm_xdr_enum(x, &q->status)) return 0;
                if (q->status == 0) return __krzm_xdr_string(x, &q->token, ~0u);
                if (q->status == 1) return xdr_errinfo(x, &q->err);
                return 1;
            };
            __krzm_svc_sendreply(xprt, f, &r);
            return true;
        }
        if (proc == BXREXECD_SSN_TICKET) {
            char *key = nullptr;
            if (!xprt->xp_ops->xp_getargs(xprt, xdr_text, &key)) return false;
            ticket_calls++;
            ticket_key = key ? key : "";
            xprt->xp_ops->xp_freeargs(xprt, xdr_text, &key);
            attrlist t = attrlist_build("ticket", "t-1", nullptr, nullptr);
            __krzm_svc_sendreply(xprt, xdr_untyped<attrlist, xdr_attrlist_p>, &t);
            attrlist_free(t);
            return true;
        }
        if (proc == BXREXECD_AUDIT) {
            audit_args a;
            memset(&a, 0, sizeof a);
            if (!xprt->xp_ops->xp_getargs(xprt, xdr_audit, &a)) return false;
            xprt->xp_ops->xp_freeargs(xprt, xdr_audit, &a);
            enum_t result = audit_calls++ < audit_refuse ? 1 : 0;
            __krzm_svc_sendreply(xprt, xdr_untyped<enum_t, __krzm_xdr_enum>, &result);
            return true;
        }
        return false;
    }
    // The folders are worked out once per process: one root for every test of the process.
    static kptest::tempdir &root()
    {
        static kptest::tempdir d;
        return d;
    }
    // The token file's path, its folder made; empty when the process fixed its folders elsewhere.
    std::string token_path()
    {
        const char *d = find_bxrtokendir();
        std::string dd = d ? d : "";
        if (dd.compare(0, root().path().size(), root().path()) != 0) return "";
        std::string cmd = "mkdir -p '" + dd + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        return dd + "/.bxrlogin." + getpwuid(geteuid())->pw_name;
    }
};

std::vector<unsigned> waits; // the pauses asked of the set-up, in ms

void record_wait(unsigned ms)
{
    waits.push_back(ms);
}

// bxrexecd is tried 15 times a second apart with the wait flag, once without
// it, and a reachable one at once; the pauses are recorded, not slept.
TEST_F(BxrRuntime, BxrexecdIsTriedFifteenTimesWithTheWaitFlag)
{
    bxr_runtime_set_wait(record_wait);
    struct {
        const char *host;
        int wait;
        bool reached;
        size_t pauses;
    } cases[] = {
        {"no-such-host.invalid", 1, false, 14},
        {"no-such-host.invalid", 0, false, 0},
        {"localhost", 1, true, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.wait ? " waiting" : ""));
        waits.clear();
        CLIENT *clnt = nullptr;
        errinfo *e = bxrports_connect(c.host, &clnt, c.wait);
        EXPECT_EQ(e == nullptr, c.reached) << (e ? e->text : "");
        EXPECT_EQ(clnt != nullptr, c.reached);
        EXPECT_EQ(waits, std::vector<unsigned>(c.pauses, 1000u));
        err_free(e);
        if (clnt != nullptr) clnt_destroy_with_auth(&clnt);
    }
    bxr_runtime_set_wait(nullptr);
}

TEST_F(BxrRuntime, PortRangesFromBxrexecd)
{
    agent->add({{"type", {"BXR system port ranges"}},
                {"service ports", {"7000-7100", "bad", "7200"}},
                {"connection ports", {"8000-8100"}},
                {"excluded service ports", {"a:7050", "b:70000", "c:7060"}}});
    kptest::fdcapture err(2, dir.file("stderr"));
    errinfo *e = bxrports_init_from_env("localhost", 0);
    std::string said = err.finish();
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_NE(ranges(0).find("7000-7100"), std::string::npos) << ranges(0);
    EXPECT_NE(ranges(0).find("7200-7200"), std::string::npos) << ranges(0);
    EXPECT_NE(ranges(1).find("8000-8100"), std::string::npos) << ranges(1);
    EXPECT_STREQ(getenv("BXRENV_RPCPORT_SERVICE"), "7000-7100,bad,7200,");
    EXPECT_STREQ(getenv("BXRENV_RPCPORT_CONNECTION"), "8000-8100,");
    // The bad exclusion is told with the parser's text; the next one is still excluded.
    EXPECT_NE(said.find("Unable to exclude port (b:70000) from RPC port ranges: Port number is not valid."),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("(c:7060)"), std::string::npos) << said;
}

TEST_F(BxrRuntime, EnvironmentWhenBxrexecdIsUnreachable)
{
    setenv("BXRENV_RPCPORT_SERVICE", "1000-2000,3000,", 1);
    setenv("BXRENV_RPCPORT_CONNECTION", "5000-6000,", 1);
    errinfo *e = bxrports_init_from_env("no-such-host.invalid", 0);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_NE(ranges(0).find("1000-2000"), std::string::npos) << ranges(0);
    EXPECT_NE(ranges(0).find("3000-3000"), std::string::npos) << ranges(0);
    EXPECT_NE(ranges(1).find("5000-6000"), std::string::npos) << ranges(1);
    EXPECT_STREQ(getenv("BXRENV_RPCPORT_SERVICE"), "1000-2000,3000,");
    // Without the environment the failure is returned.
    unsetenv("BXRENV_RPCPORT_SERVICE");
    e = bxrports_init_from_env("no-such-host.invalid", 0);
    EXPECT_EQ(msgnum(e), 145078);
    err_free(e);
    CLIENT *c = nullptr;
    e = bxrports_connect(nullptr, &c, 0);
    EXPECT_EQ(msgnum(e), 86943);
    err_free(e);
    vallist v = nullptr;
    e = bxrports_get(nullptr, "service ports", &v);
    EXPECT_EQ(msgnum(e), 86945);
    err_free(e);
}

TEST_F(BxrRuntime, LoginTokenFile)
{
    std::string path = token_path();
    if (path.empty()) GTEST_SKIP() << "the token folder of this process lies outside the test's folder";
    std::string other = dir.file("elsewhere");
    struct {
        const char *name;
        int mode;        // of the token file; 0: no file
        bool link;       // the token path is a symbolic link to a good file
        uid_t owner;     // -1: the effective user
        bool held;       // another holder keeps the lock
        int result;      // of the exchange
        const char *out; // installed token (null: none)
        int calls;       // exchanges asked for
    } cases[] = {
        {"good", 0600, false, (uid_t)-1, false, 0, "serialized:tok-1", 1},
        {"refused", 0600, false, (uid_t)-1, false, 1, BXR_INVALID_TOKEN, 1},
        {"none", 0, false, (uid_t)-1, false, 0, nullptr, 0},
        {"readable by others", 0644, false, (uid_t)-1, false, 0, BXR_INVALID_TOKEN, 0},
        {"group writable", 0620, false, (uid_t)-1, false, 0, BXR_INVALID_TOKEN, 0},
        {"another owner", 0600, false, (uid_t)65534, false, 0, BXR_INVALID_TOKEN, 0},
        {"link", 0600, true, (uid_t)-1, false, 0, BXR_INVALID_TOKEN, 0},
        {"lock held", 0600, false, (uid_t)-1, true, 0, BXR_INVALID_TOKEN, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != (uid_t)-1 && geteuid() != 0) continue; // giving a file away needs root
        unlink(path.c_str());
        unlink(other.c_str());
        if (c.mode != 0) {
            std::string target = c.link ? other : path;
            std::ofstream(target) << "tok-1";
            chmod(target.c_str(), c.mode);
            if (c.owner != (uid_t)-1) {
                ASSERT_EQ(chown(target.c_str(), c.owner, (gid_t)-1), 0);
            }
            if (c.link) {
                ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
            }
        }
        int holder = -1;
        if (c.held) {
            holder = open((path + ".lck").c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        token_calls = 0;
        token_result = c.result;
        kptest::fdcapture err(2, dir.file("stderr"));
        char *got = bxr_login_token_exchange();
        std::string said = err.finish();
        if (holder >= 0) close(holder);
        if (c.out == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.out);
        }
        free(got);
        EXPECT_EQ(token_calls, c.calls);
        if (c.calls) {
            EXPECT_EQ(token_text, "tok-1");
        }
        if (c.held) {
            EXPECT_NE(said.find("Failed to obtain a lock on the token file"), std::string::npos) << said;
        }
        if (c.mode != 0 && c.calls == 0 && !c.held) {
            EXPECT_NE(said.find("login token file"), std::string::npos) << said;
        }
        // The lock file is private to the user.
        struct stat st;
        if (c.mode != 0 && stat((path + ".lck").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        unlink((path + ".lck").c_str());
    }
}

TEST_F(BxrRuntime, AuditPosterRetriesARefusal)
{
    audit_refuse = 1;
    errinfo *m = msg_create(4711, 0, "audit me");
    errinfo *e = audit_post_to_bxrexecd(m);
    EXPECT_EQ(e, nullptr) << (e ? e->text : "");
    EXPECT_EQ(audit_calls, 2);
    audit_calls = 0;
    audit_refuse = 2; // refused twice: the failure stays
    e = audit_post_to_bxrexecd(m);
    EXPECT_EQ(msgnum(e), 95663);
    EXPECT_EQ(audit_calls, 2);
}

TEST_F(BxrRuntime, WholeSetUp)
{
    agent->add({{"type", {"BXRLA"}},
                {"connection encrypted", {"Enabled"}},
                {"auth methods", {"0.0.0.0/0,bxrauth/oldauth"}}});
    agent->add({{"type", {"BXR system port ranges"}},
                {"service ports", {"7000-7100"}},
                {"connection ports", {"8000-8100"}},
                {"excluded service ports", {"a:7050"}}});
    setenv("BXR_MAST", "BXRINDEXD", 1); // a server daemon: the token file is not read
    std::string path = token_path();
    if (!path.empty()) {
        std::ofstream(path) << "tok-1";
        chmod(path.c_str(), 0600);
    }
    set_connection_encrypt(0);
    EXPECT_EQ(bxr_runtime_init("localhost", 0), 1);
    unsetenv("BXR_MAST");
    EXPECT_EQ(get_connection_encrypt(), 1) << "the local agent's \"connection encrypted\"";
    EXPECT_EQ(token_calls, 0);
    EXPECT_NE(ranges(0).find("7000-7100"), std::string::npos) << ranges(0);
    EXPECT_TRUE(auth_methods_are_set());
    // With a session ticket key the ticket is fetched in place of the token.
    setenv("BXR session ticket key", "job-42", 1);
    EXPECT_EQ(bxr_runtime_init_default("localhost"), 1);
    unsetenv("BXR session ticket key");
    EXPECT_EQ(ticket_calls, 1);
    EXPECT_EQ(ticket_key, "job-42");
    EXPECT_EQ(token_calls, 0);
    set_ssn_ticket(nullptr);
    set_connection_encrypt(0);
}

// Without the local agent's resource the set-up fails and leaves the
// encryption flag as it was; a resource that does not say "Enabled" turns
// it off.
TEST_F(BxrRuntime, WholeSetUpTakesTheEncryptionFlagOfTheLocalAgent)
{
    agent->add({{"type", {"BXR system port ranges"}},
                {"service ports", {"7000-7100"}},
                {"connection ports", {"8000-8100"}},
                {"excluded service ports", {"a:7050"}}});
    setenv("BXR_MAST", "BXRINDEXD", 1);
    set_connection_encrypt(1);
    EXPECT_EQ(bxr_runtime_init("localhost", 0), 0);
    EXPECT_EQ(get_connection_encrypt(), 1);
    agent->add({{"type", {"BXRLA"}}, {"connection encrypted", {"Disabled"}}});
    EXPECT_EQ(bxr_runtime_init("localhost", 0), 1);
    unsetenv("BXR_MAST");
    EXPECT_EQ(get_connection_encrypt(), 0);
}

} // namespace

namespace
{

// The values of attribute name of the first resource of type on the local agent database.
std::string values_of(const char *type, const char *name)
{
    resdb *db = nullptr;
    EXPECT_EQ(bxr_ladb_net("localhost", &db), nullptr);
    attrlist q = attrlist_build("type", type, nullptr, nullptr);
    reslist *l = nullptr;
    EXPECT_EQ(resdb_query(db, q, nullptr, 1, &l), nullptr);
    attrlist_free(q);
    std::string out;
    attr *a = l ? attrlist_find(l->rl_attrs, name) : nullptr;
    for (val *v = a ? a->values : nullptr; v; v = v->next)
        out += std::string(out.empty() ? "" : ",") + v->text;
    reslist_free(l);
    resdb_close(&db);
    return out;
}

TEST_F(BxrRuntime, ServerPutFirstInTheLocalAgentsList)
{
    agent->add({{"type", {"BXRLA"}}, {"servers", {"srv1", "srv2", "srv3"}}, {"name", {"la"}}});
    ASSERT_EQ(update_bxrla_attr("srv2"), nullptr);
    EXPECT_EQ(values_of("BXRLA", "servers"), "srv2,srv1,srv3");
    ASSERT_EQ(update_bxrla_attr("new"), nullptr);
    EXPECT_EQ(values_of("BXRLA", "servers"), "new,srv2,srv1,srv3");
    EXPECT_EQ(values_of("BXRLA", "name"), "la"); // the rest of the resource is kept
}

TEST_F(BxrRuntime, LogDetailsFoundOrCreated)
{
    agent->add({{"type", {"BXRLA"}}, {"administrator", {"root@host"}}});
    agent->add({{"type", {"BXR log"}},
                {"log path", {"/var/log/a.raw"}},
                {"maximum size MB", {"7"}},
                {"maximum versions", {"3"}},
                {"runtime rendered log", {"/var/log/a.log"}},
                {"runtime rollover by size", {"Enabled"}},
                {"runtime rollover by time", {"daily"}}});
    int size = 0, versions = 0, by_size = 0;
    char *rendered = nullptr, *by_time = nullptr;
    EXPECT_EQ(bxrlog_query("/var/log/a.raw", "root", &size, &versions, &rendered, &by_size, &by_time),
              nullptr);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(versions, 3);
    EXPECT_EQ(by_size, 1);
    ASSERT_NE(rendered, nullptr);
    EXPECT_STREQ(rendered, "/var/log/a.log");
    ASSERT_NE(by_time, nullptr);
    EXPECT_STREQ(by_time, "daily");
    free(rendered);
    free(by_time);
    // A new log gets its resource with the defaults and the local agent's administrators.
    EXPECT_EQ(bxrlog_query("/var/log/b.raw", "root", &size, &versions, &rendered, &by_size, &by_time),
              nullptr);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(versions, 10);
    EXPECT_EQ(by_size, 0);
    EXPECT_EQ(rendered, nullptr);
    EXPECT_EQ(by_time, nullptr);
    resdb *db = nullptr;
    ASSERT_EQ(bxr_ladb_net("localhost", &db), nullptr);
    attrlist q = attrlist_build("type", "BXR log", nullptr, "log path", "/var/log/b.raw", nullptr, nullptr);
    reslist *l = nullptr;
    ASSERT_EQ(resdb_query(db, q, nullptr, 1, &l), nullptr);
    attrlist_free(q);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(attrlist_getvalue(l->rl_attrs, "name"), "b.raw");
    EXPECT_STREQ(attrlist_getvalue(l->rl_attrs, "administrator"), "root@host");
    EXPECT_STREQ(attrlist_getvalue(l->rl_attrs, "runtime rollover by size"), "Disabled");
    reslist_free(l);
    resdb_close(&db);
}

} // namespace
