// The catalogue connection to the appliance stand-in: a pseudo-client opened
// from attributes (the device path given a leading slash, the ciphered
// password deciphered and checked by the stand-in, the client name
// lower-cased) whose operations do nothing; the failures of the attributes
// and of the device path in one table each; the idle-connection setting; the
// cloud settings; the appliance session count.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/storage/dfa_zq.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace
{

using kv = std::vector<std::pair<std::string, std::string>>;

// Owns an attribute list for one scope. The list is handed over by address when it is changed,
// because setting or deleting an attribute may replace its head, so tests must go on using the
// member and not an earlier copy of the pointer.
struct attrs {
    attrlist list = nullptr;
    explicit attrs(const kv &pairs)
    {
        for (const auto &p : pairs)
            attrlist_set(&list, p.first.c_str(), p.second.c_str());
    }
    ~attrs() { attrlist_free(list); }
};

// Enciphers a copy in place with the default key, the form in which the connection expects the
// password attribute. The opening code has to undo it, which the first test checks on the
// resulting device information.
std::string ciphered(const char *clear)
{
    std::string s = clear;
    rap_crypt_keyed(s.data(), rap_default_key());
    return s;
}

// A complete set that connects; the refusal cases start from it and change one thing each. The
// path has no leading slash and the auth index has a capital letter on purpose, so that the
// normalising of both can be seen.
kv good_attrs()
{
    return {{"Server independent device path", "su1/dev"},
            {"hosts", "zq1"},
            {"username", "backup"},
            {"password", ciphered("s3cret")},
            {"Disable DFA-ZQ", "false"},
            {"auth index", "Client-A"}};
}

// Gives 0 for no error, so a missing error shows up as a wrong number and not as a crash. The
// error is not freed here.
int msgnum(errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

class Zqconn : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        // Parents come before children, because mkdir creates only the last part of a path.
        for (const char *d : {"/zq1", "/zq1/.zqpstub", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.path() + d).c_str(), 0755);
        // The stand-in then accepts only the deciphered password.
        std::string cmd = "printf 'backup:%s\\n' \"$(openssl passwd -6 -salt ab s3cret)\" > '" + dir.path() +
                          "/zq1/.zqpstub/users'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(Zqconn, OpensAPseudoClientWhoseOperationsDoNothing)
{
    attrs a(good_attrs());
    CLIENT *c = nullptr;
    errinfo *e = zq_pconn(a.list, &c);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(is_zq_connection(c));
    zq_private *p = zq_get_private(c);
    ASSERT_NE(p, nullptr);
    zqinfo *z = (zqinfo *)p->target->info;
    EXPECT_EQ(p->target->kind, DEV_TYPE_ZQ);
    // The attribute was given as su1/dev; the slash is added both here and in the connection's own
    // attribute copy, checked below, so the two agree.
    EXPECT_STREQ(z->device_path, "/su1/dev");
    EXPECT_STREQ(z->password, "s3cret");
    EXPECT_EQ(z->cd, -1);
    // Without a file tag attribute the auth index is used, with its case kept. Only the client
    // name below is lower-cased.
    EXPECT_STREQ(z->file_tag, "Client-A");
    EXPECT_STREQ(attrlist_getvalue(p->attrs, "Server independent device path"), "/su1/dev");
    EXPECT_STREQ(get_client_name(c), "client-a");
    EXPECT_EQ(p->inconsistency, 0u);
    // The caller's list is not changed.
    EXPECT_STREQ(attrlist_getvalue(a.list, "auth index"), "Client-A");
    // The open connection counts as one appliance session until it is destroyed. The later checks
    // for 0 rely on each test closing what it opened.
    EXPECT_EQ(dfa_zq_count(), 1);
    struct timeval tv = {1, 0};
    // The call succeeds with null procedures and buffers because the pseudo-client sends nothing.
    // Code written for a real RPC client can thus run unchanged, but success here says nothing
    // about the appliance.
    EXPECT_EQ(CLNT_CALL(c, 5, nullptr, nullptr, nullptr, nullptr, tv), RPC_SUCCESS);
    XDR *xdrs = nullptr;
    EXPECT_EQ(CLNT_CONTROL(c, CLGET_XDRS, &xdrs), 1);
    // The control request itself reports success, but there is no stream behind the pseudo-client,
    // so callers have to expect null.
    EXPECT_EQ(xdrs, nullptr);
    EXPECT_EQ(CLNT_FREERES(c, nullptr, nullptr), 1);
    CLNT_DESTROY(c);
    EXPECT_EQ(dfa_zq_count(), 0);

    // In server-independent mode the file-system save keeps the name's case.
    bxr_t *t = get_bxr_t_varp();
    // These settings live outside the test and steer the next open: with both set, the name stays
    // Client-A instead of becoming client-a. The mode is put back at the end so that later
    // connections are lower-cased again.
    t->appid = 1;
    t->si_mode = 1;
    ASSERT_EQ(zq_pconn(a.list, &c), nullptr);
    EXPECT_STREQ(get_client_name(c), "Client-A");
    clntzq_destroy(c);
    t->si_mode = 0;
}

TEST_F(Zqconn, RefusedConnections)
{
    struct {
        const char *what;
        kv change;       // set these
        const char *cut; // then remove this attribute, or null
        // A positive value is the exact message number. The value -1 accepts any error, and 0
        // means that the message text is compared instead.
        int msg;
        // Refusals for missing or wrong attributes set the output to null. Those for the password
        // or the device path come after the pseudo-client was made, so it stays in the output and
        // the caller must destroy it.
        bool client_left; // the pseudo-client stays in the output
    } cases[] = {
        {"DFA-ZQ not disabled", {}, "Disable DFA-ZQ", 115061, false},
        {"DFA-ZQ enabled", {{"Disable DFA-ZQ", "Yes"}}, nullptr, 115061, false},
        {"DFA-ZQ disabled in a form the reader does not know", {{"Disable DFA-ZQ", "0"}}, nullptr, 0, false},
        {"no device path", {}, "Server independent device path", 106852, false},
        {"no host", {}, "hosts", 106838, false},
        {"no password", {}, "password", 106840, false},
        {"fibre channel without service", {{"enable fibre channel", "Yes"}}, nullptr, 115062, false},
        {"wrong password", {{"password", ciphered("other")}}, nullptr, -1, true},
        {"lock-file device path",
         {{"Server independent device path", "/su1/dev.lck"}},
         nullptr,
         140947,
         true},
        {"dot device path", {{"Server independent device path", ".."}}, nullptr, -1, true},
        {"missing device path", {{"Server independent device path", "/su1/nothere"}}, nullptr, -1, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        attrs a(good_attrs());
        for (const auto &p : k.change)
            attrlist_set(&a.list, p.first.c_str(), p.second.c_str());
        if (k.cut != nullptr) attr_delete(&a.list, k.cut);
        // Starts as a non-null pointer that is not a client, so a null afterwards proves that the
        // function wrote the output. It must never be used as a client.
        CLIENT *c = reinterpret_cast<CLIENT *>(&a);
        errinfo *e = zq_pconn(a.list, &c);
        ASSERT_NE(e, nullptr);
        if (k.msg > 0) {
            EXPECT_EQ(msgnum(e), k.msg) << e->text;
        }
        if (k.msg == 0) {
            EXPECT_STREQ(e->text,
                         "The value '0' of the attribute 'Disable DFA-ZQ' must be 'True' or 'False'.\n");
        }
        EXPECT_EQ(c != nullptr, k.client_left);
        // Called in every case, so it also has to accept null. The count after it shows that a
        // refused connection leaves no session behind.
        clntzq_destroy(c);
        EXPECT_EQ(dfa_zq_count(), 0);
    }
}

TEST(ZqconnAttrs, DeviceInfoChecksTheRequiredAttributesInOrder)
{
    attrs a(kv{{"password", "x"}});
    // A non-null start value again, so that the null below can only come from the failing call.
    fsys_handle *h = reinterpret_cast<fsys_handle *>(&a);
    EXPECT_EQ(msgnum(get_device_info(a.list, &h)), 106852);
    EXPECT_EQ(h, nullptr);
    attrlist_set(&a.list, "Server independent device path", "/d");
    // Missing host and user together: only the host is reported.
    EXPECT_EQ(msgnum(get_device_info(a.list, &h)), 106838);
    // Stores the name with a null value, which must be treated like an absent attribute.
    attrlist_set(&a.list, "hosts", nullptr);
    EXPECT_EQ(msgnum(get_device_info(a.list, &h)), 106838) << "a name without a value is missing";
    attrlist_set(&a.list, "hosts", "zq1");
    attrlist_set(&a.list, "username", "u");
    // The values mix True, Yes and yes, and all are read as 1. An explicit file tag fills the
    // field that the auth index fills in the connection test.
    attrlist_set(&a.list, "zq file tag", "tag1");
    attrlist_set(&a.list, "zq file tag value", "True");
    attrlist_set(&a.list, "read only", "Yes");
    attrlist_set(&a.list, "enable auto recall", "yes");
    attrlist_set(&a.list, "enable fibre channel", "Yes");
    attrlist_set(&a.list, "fibre channel hostname", "fc1");
    attrlist_set(&a.list, "ENCRYPTION_STRENGTH", "high");
    attrlist_set(&a.list, "zq cert", "CERT");
    ASSERT_EQ(get_device_info(a.list, &h), nullptr);
    zqinfo *z = (zqinfo *)h->info;
    EXPECT_STREQ(z->file_tag, "tag1");
    EXPECT_EQ(z->file_tag_value, 1);
    EXPECT_EQ(z->read_only, 1);
    EXPECT_EQ(z->auto_recall, 1);
    EXPECT_EQ(z->fc_flag, 1);
    EXPECT_STREQ(z->fc_service, "fc1");
    EXPECT_STREQ(z->cert, "CERT");
    // This one attribute is also exported to the process environment, so it outlasts the handle
    // freed below.
    EXPECT_STREQ(getenv("ENCRYPTION_STRENGTH"), "high");
    zq_free_device_info(h);
}

TEST(ZqconnAttrs, MaxIdleConnections)
{
    EXPECT_EQ(get_max_idle_conns(nullptr), 1u);
    // An absent setting gives the default 1, but a value that is not wholly a valid number gives
    // 0. So 7x is not read as 7, and 99999999999 gives 0 because it is above the 32-bit limit of
    // 4294967295.
    struct {
        const char *value;
        uint32_t want;
    } cases[] = {{nullptr, 1}, {"abc", 0}, {"5", 5}, {"-3", 0}, {"7x", 0}, {"99999999999", 0}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value ? k.value : "absent");
        attrs a(kv{{"hosts", "h"}});
        if (k.value != nullptr) attrlist_set(&a.list, "quoralink max idle conns", k.value);
        EXPECT_EQ(get_max_idle_conns(a.list), k.want);
    }
}

TEST(ZqconnAttrs, CloudSettings)
{
    kv base = {{"DFA_SI_CLOUD_BUCKET", "b"},
               {"DFA_SI_CLOUD_CONNECTION_PATH", "/p"},
               {"DFA_SI_CLOUD_PROVIDER", "OBJECT_STORAGE_PROFILE_S3"},
               {"DFA_SI_CLOUD_STORAGE_CLASS", "std"},
               {"DFA_SI_CLOUD_REGION", "r1"},
               {"DFA_SI_CLOUD_ENDPOINT", "e1"},
               {"DFA_SI_CLOUD_BUFFER", "CERT"},
               {"DFA_SI_CLOUD_PROXYUSERT", "pu"},
               {"TRACE_ID", "t1"}};
    // Each case removes at most one attribute from a complete S3 set. The last two show that the
    // certificate and the region are required for S3 but not for Azure.
    struct {
        const char *cut;
        const char *provider;
        const char *missing; // word of the message, or null for success
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {"DFA_SI_CLOUD_BUCKET", nullptr, "bucket"},
        {"DFA_SI_CLOUD_STORAGE_CLASS", nullptr, "storage class"},
        {"DFA_SI_CLOUD_BUFFER", nullptr, "cert"},
        {"DFA_SI_CLOUD_REGION", nullptr, "region"},
        {"DFA_SI_CLOUD_BUFFER", "OBJECT_STORAGE_PROFILE_AZURE", nullptr},
        {"DFA_SI_CLOUD_REGION", "OBJECT_STORAGE_PROFILE_AZURE", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.cut ? k.cut : "-") + " " + (k.provider ? k.provider : ""));
        attrs a(base);
        if (k.cut) attr_delete(&a.list, k.cut);
        if (k.provider) attrlist_set(&a.list, "DFA_SI_CLOUD_PROVIDER", k.provider);
        zqinfo z;
        // Zeroed because the checks below read the obj pointer after a failure too, and the
        // release at the end runs on both paths.
        memset(&z, 0, sizeof z);
        errinfo *e = get_cloud_information(a.list, &z);
        if (k.missing != nullptr) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(std::string(e->text), std::string("The cloud ") + k.missing +
                                                " was not specified during a server independent "
                                                "operation.");
            EXPECT_EQ(z.obj, nullptr);
        } else {
            ASSERT_EQ(e, nullptr) << e->text;
            ASSERT_NE(z.obj, nullptr);
            EXPECT_STREQ(z.obj->bucket, "b");
            EXPECT_STREQ(z.obj->proxy_user, "pu");
            EXPECT_STREQ(z.obj->trace_id, "t1");
            EXPECT_EQ(z.obj->flag, 1);
        }
        free_cloud_information(&z);
    }
}

TEST(DfaZq, SessionCount)
{
    EXPECT_EQ(dfa_zq_count(), 0);
    // Ending a session when none is open must leave the count at 0; if it went below, the next
    // session would be counted wrongly.
    dfa_zq_done();
    EXPECT_EQ(dfa_zq_count(), 0);
    ASSERT_EQ(dfa_zq_init(nullptr, 0, nullptr), 1);
    EXPECT_EQ(dfa_zq_count(), 1);
    dfa_zq_done();
    EXPECT_EQ(dfa_zq_count(), 0);
}

} // namespace

TEST_F(Zqconn, LoggingToTheApplianceWithoutARecordUsesTheThreadsCatalogueConnection)
{
    mif_t *m = get_mif_t_varp();
    // The thread's connection must be empty at first, or the next check would log through it
    // instead of getting the error for having neither a record nor a connection.
    ASSERT_EQ(m->clnt, nullptr);
    EXPECT_EQ(msgnum(zq_log_to_zqos("no session", nullptr)), 171562);
    attrs a(good_attrs());
    CLIENT *c = nullptr;
    ASSERT_EQ(zq_pconn(a.list, &c), nullptr);
    m->clnt = c;
    errinfo *e = zq_log_to_zqos("catalogue session line", nullptr);
    EXPECT_EQ(e, nullptr) << (e ? e->text : "");
    // Taken out before the client is destroyed, because the thread's state outlives this test and
    // would otherwise keep a dangling pointer.
    m->clnt = nullptr;
    clntzq_destroy(c);
    std::ifstream log(dir.path() + "/zq1/.zqpstub/appliance.log");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A log that does not exist gives an empty text, so the search below fails as it
    // should.
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("catalogue session line"), std::string::npos) << text;
}
