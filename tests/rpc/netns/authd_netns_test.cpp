// The mechanism's default source of session keys end to end: a user
// credential asks the local authentication daemon, found through the test
// port mapper on 127.0.0.1:7938, for its session key; the daemon is the
// stand-in made of the server side, registered there under its program.
#include "rpc/lib/authgss.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc_pmap.h"
#include "tests/rpc/lib/peer_proc.h"
#include "tests/rpc/support/authd_standin.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

TEST(AuthdNetns, UserCredentialGetsItsSessionKeyFromTheRegisteredDaemon)
{
    kptest::name_v6_loopback();
    unsetenv(PMAP_ENV_NAME);
    kptest::peer_proc pmapper;
    ASSERT_TRUE(pmapper.start({KP_TEST_PMAPPER}));
    kptest::tempdir dir;
    {
        kptest::authd_standin d(kptest::AUTHD_GOOD, dir.path(), 0, true);
        ASSERT_TRUE(d.ready_ok);
        gsskrzmv1_mech_data md;
        memset(&md, 0, sizeof md);
        md.host = "localhost";
        md.name_form = 1;
        gsskrzmv1_credential *cred = nullptr;
        errinfo *e = gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, &md);
        ASSERT_EQ(e, nullptr) << (e->text != nullptr ? e->text : "");
        EXPECT_EQ(d.proofs_checked, 1);
        ASSERT_EQ(cred->body.type, GSSKRZMV1_CRED_USER_KEY);
        EXPECT_EQ(cred->body.u.user_key.keyid, kptest::AUTHD_KEYID);
        EXPECT_EQ(std::vector<unsigned char>(cred->key, cred->key + cred->keylen), kptest::authd_key(1));
        EXPECT_EQ(cred->qop, gsskrzmv1_qop_row(2));
        gsskrzmv1_release_cred(&cred);
    }
    // withdrawn with the stand-in
    pmap_cache_clear();
    unsetenv(PMAP_ENV_NAME);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, AUTHDPROG, AUTHDVERS, 6), 0);
    rpc_lib_t_clean_afteruse();
}
