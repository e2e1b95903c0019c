// The server-independent description of an appliance device on the
// local-folder appliance stand-in: the members from the session attributes,
// the save set's data path the appliance session itself writes to, the
// storage node name lower-cased, and the certificate copied only when given.
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{

using namespace zqfix;

class ApplianceDevice : public Appliance
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        attrlist_set(&attrs, "Disable DFA-ZQ", "False");
        attrlist_set(&attrs, "Server independent device path", "/su1/dev");
        attrlist_set(&attrs, "Server independent savetime", "20050");
        get_bxr_t_varp()->si_mode = 1;
    }
    void TearDown() override
    {
        get_bxr_t_varp()->si_mode = 0;
        Appliance::TearDown();
    }
    static void release(mm_device_info *d)
    {
        __krzm_xdr_free(mmdbxdr::thunk<mm_device_info, xdr_mm_device_info>, d);
    }
};

kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

TEST_F(ApplianceDevice, DescribesTheSaveSetsDataFile)
{
    // The appliance session writes the save set's data file; the description must lead a reader to it.
    index_handle *h = session(1);
    ASSERT_NE(h, nullptr);
    char data[ZQ_PATH_SIZE];
    ASSERT_EQ(zq_get_ss_path2(h->clnt, 20050, data, sizeof data), nullptr);
    std::string l = local(data);
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + l + "')\" && printf 'save stream' > '" + l + "'").c_str()),
              0);
    EXPECT_EQ(index_end(h, 0), nullptr);

    mm_handle mh = {};
    mm_device_info d = {};
    errinfo *e = mm_get_device_info(&mh, attrs, &d, id(7));
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_STREQ(d.ssfile, data);
    std::ifstream in(local(d.ssfile));
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "save stream");

    EXPECT_STREQ(d.snode, "client-a");
    EXPECT_STREQ(d.device, "/su1/dev");
    EXPECT_STREQ(d.dev_host, "zq1");
    EXPECT_STREQ(d.media_type, "Dovrel");
    EXPECT_STREQ(d.family, "disk");
    EXPECT_STREQ(d.user, "backup");
    EXPECT_STREQ(d.password, attrlist_getvalue(attrs, "password")); // still enciphered
    EXPECT_STRNE(d.password, "s3cret");
    EXPECT_STREQ(d.appl_host, "zq1");
    EXPECT_STREQ(d.appl_path, "/su1/dev");
    EXPECT_EQ(d.cert, nullptr);
    EXPECT_EQ(d.n[0], 262144ul);
    EXPECT_EQ(d.n[1], 2097152000ul);
    EXPECT_EQ(d.n[4], 131072ul);
    release(&d);
}

TEST_F(ApplianceDevice, HostNameCertificateAndDataPathErrors)
{
    char me[65] = "";
    gethostname(me, 64);
    std::string lower = me;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    struct row {
        const char *label, *auth, *cert, *savetime;
        std::string snode;
        const char *want_cert;
        const char *error; // part of the message, or null for success
    } rows[] = {
        {"mixed-case client", "Client-A", "PEM", "20050", "client-a", "PEM", nullptr},
        {"empty client", "", "", "20050", lower, nullptr, nullptr},
        {"no save time", "client-a", nullptr, "", "", nullptr, "Server independent savetime"},
        {"bad save time", "client-a", nullptr, "12x", "", nullptr, "not a valid number"},
    };
    for (const row &r : rows) {
        attrlist_set(&attrs, "auth index", r.auth);
        attrlist_set(&attrs, "Server independent savetime", r.savetime);
        if (r.cert != nullptr) attrlist_set(&attrs, "zq cert", r.cert);
        mm_handle mh = {};
        mm_device_info d = {};
        d.cert = (char *)"stale";
        errinfo *e = mm_get_device_info(&mh, attrs, &d, id(1));
        if (r.error == nullptr) {
            ASSERT_EQ(e, nullptr) << r.label << ": " << e->text;
            EXPECT_EQ(d.snode, r.snode) << r.label;
            if (r.want_cert != nullptr) {
                EXPECT_STREQ(d.cert, r.want_cert) << r.label;
            } else {
                EXPECT_EQ(d.cert, nullptr) << r.label;
            }
            EXPECT_NE(d.ssfile, nullptr) << r.label;
            release(&d);
        } else {
            ASSERT_NE(e, nullptr) << r.label;
            EXPECT_NE(strstr(e->text, r.error), nullptr) << r.label << ": " << e->text;
            EXPECT_EQ(d.snode, nullptr) << r.label; // nothing is left filled
            EXPECT_EQ(d.ssfile, nullptr) << r.label;
            err_free(e);
        }
    }
}

} // namespace
