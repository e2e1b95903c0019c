// The recover session through the backup server daemon stand-in on
// 127.0.0.1 (found through the thread's port-mapper cache, credentials from
// the authentication stand-in): the bind with a given client and server
// starts a browse session for that client under the user's name, a refused
// start is reported and leaves client and server cleared, the renewal ends
// the session and starts it again, and the tear-down of the browse ends it.
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

using kptest::no_session_key;

// Every peer allows AUTH_UNIX alone: the stand-in holds no key of its own.
using kptest::unix_table;

struct RecoverSession : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
        Quit = 0;
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        set_recover_attr("RESTORE_STEP", "Browsing");
        server_type = bxr_backup_server_type_get();
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    }
    void TearDown() override
    {
        free_recover_session();
        bxr_backup_server_type_set(server_type);
        bxr_exit();
        set_global_auth_methods(nullptr);
        unsetenv("BXR_DIR_PATH");
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    kptest::tempdir dir;
    int server_type = 0; // the process's server kind before the case
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
};

TEST_F(RecoverSession, BindStartsABrowseSessionForTheClient)
{
    char path[BROWSE_PATH_SIZE] = "/home";
    errinfo *e = bind_recover_server("clientA", "localhost", path, 1, 0);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(recover_client, nullptr);
    EXPECT_STREQ(recover_client, "clientA");
    ASSERT_NE(RecoverServer, nullptr);
    EXPECT_STREQ(RecoverServer, "localhost");
    EXPECT_EQ(Recover_index_type, 1);
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(Recover_user, pw->pw_name);
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.client, "clientA");
        EXPECT_EQ(bxrd.starts, 1);
        ASSERT_NE(bxrd.start.name, nullptr);
        EXPECT_STREQ(bxrd.start.name, pw->pw_name);
        // the recover attributes go with the start
        EXPECT_NE(attrlist_find(bxrd.start.attrs, "RESTORE_STEP"), nullptr);
    }

    // the renewal ends the session and starts it again on the same server
    e = rebindbxr();
    ASSERT_EQ(e, nullptr) << e->text;
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.starts, 2);
        EXPECT_EQ(bxrd.ended, bxrd.sessid);
    }
    EXPECT_STREQ(bxr_get_server(), "localhost");
}

TEST_F(RecoverSession, RefusedStartIsReportedAndForgotten)
{
    bxrd.fail = true;
    char path[BROWSE_PATH_SIZE] = "/";
    kptest::fdcapture err(2, dir.path() + "/stderr");
    errinfo *e = bind_recover_server("clientA", "localhost", path, 1, 0);
    std::string text = err.finish();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 98100);
    err_free(e);
    EXPECT_NE(text.find("Cannot start session with server localhost: "), std::string::npos) << text;
    EXPECT_EQ(recover_client, nullptr);
    EXPECT_EQ(RecoverServer, nullptr);
}

} // namespace
