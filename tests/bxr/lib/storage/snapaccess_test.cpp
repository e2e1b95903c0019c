// Snapshot access checks and server lookups against a resource database in
// memory put in as the thread's handle to the server: the administrator
// list, the three privileges, retryable identity errors, host names, and
// the NAS device's management and deciphered credentials.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/storage/snapaccess.h"
#include "liblocal/kp_string.h"
#include "tests/bxr/lib/media/memresdb.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/storage/snapbin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

int num(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

struct server_db {
    kptest::memresdb mem;
    server_db()
    {
        bxr_t *t = get_bxr_t_varp();
        kptest::name_v6_loopback(kptest::snap_getaddrinfo);
        kp_strlcpy(t->svcdb_server, "srv.invalid", sizeof t->svcdb_server);
        t->svcdb = &mem.db;
    }
    ~server_db()
    {
        bxr_t *t = get_bxr_t_varp();
        t->svcdb = nullptr;
        t->svcdb_server[0] = '\0';
    }
};

struct user_rec {
    krzmauth_parms p = {};
    user_rec(const char *user, const char *host, std::vector<const char *> privileges = {})
    {
        p.user = strdup(user);
        p.host = strdup(host);
        attrlist_setlist(&p.attrs, "privileges", nullptr);
        for (const char *v : privileges)
            attrlist_add(&p.attrs, "privileges", v);
    }
    ~user_rec() { free_krzmauth_parms(&p); }
};

TEST(SnapAccess, RetryableIdentityErrors)
{
    struct {
        int code, retry;
    } rows[] = {{-13, 1},   {3000, 1},  {13005, 1}, {23008, 1}, {20008, 1},
                {29008, 1}, {29998, 0}, {21009, 0}, {30008, 0}, {31008, 0},
                {33000, 1}, {12000, 0}, {0, 0},     {15022, 0}, {19008, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(snap_identity_retryable(r.code), r.retry) << r.code;
}

TEST(SnapAccess, AdministratorList)
{
    server_db s;
    user_rec alice("alice", "h1"), bob("bob", "h2");
    EXPECT_EQ(num(snap_admin_check("srv.invalid", &alice.p)), 47366); // no user groups at all
    // The request's host is only its claim: an entry that names a host grants nobody here.
    s.mem.add(attrlist_build("type", "BXR usergroup", nullptr, "name", "Administrators", nullptr, "users",
                             "user=alice,host=*", "user=carol,host=h3", nullptr, nullptr));
    errinfo *e = snap_admin_check("srv.invalid", &alice.p);
    EXPECT_EQ(e, nullptr);
    err_free(e);
    user_rec carol("carol", "h3");
    testing::internal::CaptureStderr();
    e = snap_admin_check("srv.invalid", &carol.p);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(e, nullptr);
    err_free(e);
    testing::internal::CaptureStderr();
    e = snap_admin_check("srv.invalid", &bob.p);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(e, nullptr);
    err_free(e);
    EXPECT_NE(out.find("User \"bob\" on \"h2\" is not in the administrator list of \"srv.invalid\"."),
              std::string::npos)
        << out;
    e = snap_auth_acl("srv.invalid", nullptr);
    EXPECT_EQ(num(e), 47367);
    err_free(e);
    e = snap_auth_acl(nullptr, &s);
    EXPECT_EQ(num(e), 47367);
    err_free(e);
}

TEST(SnapAccess, ThreePrivilegesAreNeeded)
{
    user_rec all("alice", "h1", {"Operate Brellix", "Backup Local Data", "Recover Local Data"});
    user_rec two("bob", "h2", {"Operate Brellix", "Backup Local Data"});
    EXPECT_EQ(snap_user_privileged("srv.invalid", &all.p), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(snap_user_privileged("srv.invalid", &two.p), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        out.find("User bob@h2 does not have \"Operate Brellix\",\"Backup Local Data\" and \"Recover Local "
                 "Data\" privileges on srv.invalid"),
        std::string::npos)
        << out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_bq_permissions(nullptr), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid input arguments"), std::string::npos);
}

TEST(SnapAccess, HostNamesAndResourceManagerMessages)
{
    kptest::name_v6_loopback(kptest::snap_getaddrinfo);
    EXPECT_EQ(check_valid_host(nullptr), nullptr);
    EXPECT_EQ(check_valid_host("localhost"), nullptr);
    errinfo *e = check_valid_host("nosuch.invalid");
    EXPECT_EQ(num(e), 61239);
    err_free(e);
    e = log_brellix_message("a", nullptr, "c");
    EXPECT_EQ(num(e), 47367);
    err_free(e);
}

TEST(SnapAccess, NasManagementAndCredentials)
{
    server_db s;
    auto stored = [](const char *clear) {
        std::string v = clear;
        setrapcryptkey(rap_default_key());
        rap_crypt_single(&v[0]);
        return v;
    };
    std::string mp = stored("MgmtPw1"), fp = stored("FilePw2");
    s.mem.add(attrlist_build("type", "BXR client", nullptr, "name", "nas1", nullptr, "NAS device", "Yes",
                             nullptr, "group", "g1", nullptr, "NAS device management name", "", nullptr,
                             "NAS management user", "root", nullptr, "NAS management password", mp.c_str(),
                             nullptr, "NAS file access password", fp.c_str(), nullptr, nullptr));
    char *name = nullptr, *user = nullptr, *pw = nullptr, *fuser = nullptr, *fpw = nullptr, *ruser = nullptr,
         *rpw = nullptr;
    // The group asked for is not the resource's: asked again without it.
    errinfo *e = get_nas_management_info_from_ss("srv.invalid", 1, "nas1", "other", &name, &user, &pw, &fuser,
                                                 &fpw, &ruser, &rpw);
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(name, "nas1"); // empty management name: the NAS host
    EXPECT_STREQ(user, "root");
    EXPECT_STREQ(pw, "MgmtPw1");
    EXPECT_EQ(fuser, nullptr);
    EXPECT_STREQ(fpw, "FilePw2");
    EXPECT_EQ(ruser, nullptr);
    EXPECT_EQ(rpw, nullptr);
    for (char *p : {name, user, pw, fuser, fpw, ruser, rpw})
        free(p);
    // Outputs not wanted may be null.
    e = get_nas_management_info_from_ss("srv.invalid", 1, "nas1", "g1", &name, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    EXPECT_EQ(e, nullptr);
    free(name);
    e = get_nas_management_info_from_ss(nullptr, 1, "nas1", nullptr, &name, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    EXPECT_EQ(num(e), 47367);
    err_free(e);
    // Without the client resource only the NAS device resource is asked for, by a handle of its own;
    // a server that cannot be reached is an error.
    testing::internal::CaptureStderr();
    e = get_nas_management_info_from_ss("srv.invalid", 0, "nas1", nullptr, &name, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(name, nullptr);
    err_free(e);
}

struct BrcMeta : mmdbtest::StandinTest {
};

TEST_F(BrcMeta, NoSnapSetOfTheCoverTimeGivesNothing)
{
    free(get_mif_t_varp()->server);
    get_mif_t_varp()->server = strdup("localhost");
    add(mmdbtest::mkss(1, "alpha", "/data", 5000)); // conventional: no PIT save set at 5000
    char *buf = nullptr;
    size_t size = 0;
    errinfo *e = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_brc_meta_for_save_time(5000, "localhost", "alpha", &buf, &size, &e), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(e, nullptr); // no index call was made
}

} // namespace
