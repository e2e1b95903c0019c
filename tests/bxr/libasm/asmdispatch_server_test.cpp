// The ACL pass-through setting of the recover server, read from a resource
// database stand-in on 127.0.0.1: each case runs in a child process of its
// own, since the setting is asked once per process; the override answers
// without asking, an unreachable server says why at debug level 1.
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/libasm/asmdispatch.h"
#include "liblocal/debug.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/loopback_names.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

// Runs f in a child process: its exit code, and what it wrote to standard error in *err.
int in_child(const std::function<int()> &f, std::string *err)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        int r = f();
        fflush(stderr);
        _exit(r);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        err->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct AclPassthrough : ::testing::Test {
    std::unique_ptr<kptest::resdb_standin> agent; // the authentication service
    std::unique_ptr<kptest::resdb_standin> db;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new kptest::resdb_standin(390113, 1));
        agent->route();
    }
    void TearDown() override
    {
        RecoverServer = nullptr;
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(AclPassthrough, TheServersSettingIsAskedOncePerProcess)
{
    struct {
        const char *value; // the "ACL passthrough" value of the server's resource, null for none
        int override_set;
        int passes;
        int queries; // resource queries the server saw
    } cases[] = {
        {"Enabled", 0, 1, 1},
        {"Disabled", 0, 0, 1},
        {nullptr, 0, 0, 1},
        {"Disabled", 1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
        db.reset(); // the stand-in of the case before gives up its program first
        db.reset(new kptest::resdb_standin());
        db->route();
        if (c.value != nullptr)
            db->add({{"type", {"BXR"}}, {"name", {"srv1"}}, {"ACL passthrough", {c.value}}});
        else
            db->add({{"type", {"BXR"}}, {"name", {"srv1"}}});
        RecoverServer = (char *)"localhost";
        std::string err;
        int got = in_child(
            [&] {
                set_acl_passthrough_override(c.override_set);
                int first = read_acl_passthrough();
                // a changed setting is not seen again in the same process
                set_acl_passthrough_override(0);
                int second = c.override_set ? first : read_acl_passthrough();
                return first == second ? first : 9;
            },
            &err);
        EXPECT_EQ(got, c.passes) << err;
        EXPECT_EQ(db->calls(RAPPROC_GETIDS), c.queries);
    }
}

TEST_F(AclPassthrough, AnUnreachableServerDoesNotPassAndSaysWhyAtDebugLevelOne)
{
    RecoverServer = (char *)"localhost"; // nothing serves its resource database
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        std::string err;
        int got = in_child(
            [&] {
                Debug = level;
                return read_acl_passthrough();
            },
            &err);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(err.find("Failed to create RAP database connection to server localhost: ") !=
                      std::string::npos,
                  level == 1)
            << err;
    }
    RecoverServer = nullptr;
    std::string err;
    EXPECT_EQ(in_child([] { return read_acl_passthrough(); }, &err), 0);
}

} // namespace
