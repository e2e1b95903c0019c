// Device information without a daemon: the server-independent builder's file
// device (members, the save-set file created 0700 or left as it was), its
// refusals, and the other device and volume operations that answer at once.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_file.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool says(errinfo *e, const char *text)
{
    return e != nullptr && e->text != nullptr && strstr(e->text, text) != nullptr;
}

struct MmdSiMode : ::testing::Test {
    void SetUp() override { get_bxr_t_varp()->si_mode = 1; }
    void TearDown() override { get_bxr_t_varp()->si_mode = 0; }
    kptest::tempdir dir;
};

kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

TEST_F(MmdSiMode, FileDeviceBuilder)
{
    mm_handle h = {};
    attrlist attrs = nullptr;
    attrlist_add(&attrs, "Server independent device path", dir.path().c_str());
    mm_device_info d = {};
    d.user = (char *)"kept"; // members the builder does not write stay as the caller left them
    kpui_t ss = id(0x42);
    ASSERT_EQ(mm_get_device_info(&h, attrs, &d, ss), nullptr);
    char text[KPUI_STRING_SIZE];
    std::string file = dir.path() + "/" + kpui_to_string(&ss, text, 1);
    char me[65] = "";
    gethostname(me, 64);
    EXPECT_STREQ(d.snode, me);
    EXPECT_STREQ(d.device, dir.path().c_str());
    EXPECT_STREQ(d.dev_host, me);
    EXPECT_STREQ(d.media_type, "adv_file");
    EXPECT_STREQ(d.family, "disk");
    EXPECT_STREQ(d.ssfile, file.c_str());
    EXPECT_STREQ(d.user, "kept");
    EXPECT_EQ(d.n[0], 131072ul);
    EXPECT_EQ(d.n[1], 2097152000ul);
    EXPECT_EQ(d.n[4], 131072ul);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_size, 0);
    d.user = nullptr;
    __krzm_xdr_free(mmdbxdr::thunk<mm_device_info, xdr_mm_device_info>, &d);

    // An existing file is opened and closed without change; any "Disable DFA-ZQ" but "False" is a file
    // device.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    {
        FILE *fp = fopen(file.c_str(), "w");
        fputs("data", fp);
        fclose(fp);
    }
    attrlist_add(&attrs, "Disable DFA-ZQ", "True");
    memset(&d, 0, sizeof d);
    ASSERT_EQ(mm_get_device_info(&h, attrs, &d, ss), nullptr);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 4);
    __krzm_xdr_free(mmdbxdr::thunk<mm_device_info, xdr_mm_device_info>, &d);

    // A device folder that cannot hold the file: the message names the path and nothing stays filled.
    attrlist_free(attrs);
    attrs = nullptr;
    std::string missing = dir.path() + "/no/such/folder";
    attrlist_add(&attrs, "Server independent device path", missing.c_str());
    memset(&d, 0, sizeof d);
    errinfo *e = mm_get_device_info(&h, attrs, &d, ss);
    EXPECT_TRUE(says(e, "The server independent DFA device file")) << (e ? e->text : "");
    EXPECT_TRUE(says(e, missing.c_str()));
    EXPECT_EQ(d.snode, nullptr);
    EXPECT_EQ(d.ssfile, nullptr);
    attrlist_free(attrs);
}

TEST_F(MmdSiMode, BuilderRefusals)
{
    mm_handle h = {};
    struct row {
        const char *dfa, *path, *hosts, *user, *password;
        const char *message;
    } rows[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, "The location of the AFTD was not specified"},
        {"True", "", nullptr, nullptr, nullptr, "The location of the AFTD was not specified"},
        {"False", nullptr, "dd", "u", "p", "The device path on the Dovrel host was not specified"},
        {"False", "/dd", nullptr, "u", "p", "The name of the Dovrel host was not specified"},
        {"False", "/dd", "dd", "", "p", "The Dovrel login username is invalid."},
        {"False", "/dd", "dd", "u", "", "The Dovrel login password is invalid."},
    };
    for (const row &r : rows) {
        attrlist attrs = nullptr;
        if (r.dfa) attrlist_add(&attrs, "Disable DFA-ZQ", r.dfa);
        if (r.path) attrlist_add(&attrs, "Server independent device path", r.path);
        if (r.hosts) attrlist_add(&attrs, "hosts", r.hosts);
        if (r.user) attrlist_add(&attrs, "username", r.user);
        if (r.password) attrlist_add(&attrs, "password", r.password);
        mm_device_info d = {};
        errinfo *e = mm_get_device_info(&h, attrs, &d, id(1));
        EXPECT_TRUE(says(e, r.message)) << r.message << ": " << (e ? e->text : "success");
        EXPECT_EQ(d.snode, nullptr);
        attrlist_free(attrs);
    }
}

TEST_F(MmdSiMode, DisableDfaZqIsReadAsAYesNoSetting)
{
    // Any spelling of no asks for the appliance (here refused for its missing
    // host), of yes for the file device; a value the reader does not know is
    // an error, and no device file is made for it.
    mm_handle h = {};
    struct row {
        const char *dfa;
        const char *message; // null: a file device is built
    } rows[] = {
        {"false", "The name of the Dovrel host was not specified"},
        {"FALSE", "The name of the Dovrel host was not specified"},
        {"No", "The name of the Dovrel host was not specified"},
        {"no", "The name of the Dovrel host was not specified"},
        {"true", nullptr},
        {"YES", nullptr},
        {"0", "The value '0' of the attribute 'Disable DFA-ZQ' must be 'True' or 'False'."},
        {"nein", "The value 'nein' of the attribute 'Disable DFA-ZQ' must be 'True' or 'False'."},
        {"", nullptr}, // a value-less attribute is a missing one
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dfa);
        kptest::tempdir device;
        attrlist attrs = nullptr;
        attrlist_add(&attrs, "Disable DFA-ZQ", r.dfa);
        attrlist_add(&attrs, "Server independent device path", device.path().c_str());
        mm_device_info d = {};
        errinfo *e = mm_get_device_info(&h, attrs, &d, id(3));
        if (r.message == nullptr) {
            ASSERT_EQ(e, nullptr) << e->text;
            EXPECT_STREQ(d.media_type, "adv_file");
            __krzm_xdr_free(mmdbxdr::thunk<mm_device_info, xdr_mm_device_info>, &d);
        } else {
            EXPECT_TRUE(says(e, r.message)) << (e ? e->text : "success");
            EXPECT_EQ(d.snode, nullptr);
            EXPECT_TRUE(kp_dir_isempty(device.path().c_str()));
        }
        attrlist_free(attrs);
    }
}

TEST_F(MmdSiMode, OtherOperationsAnswerAtOnce)
{
    EXPECT_TRUE(
        says(mm_get_device_info(nullptr, nullptr, nullptr, id(1)), "Unable to contact bxrmmd, no handle"));
    mm_device_info_v2 v2;
    memset(&v2, 0x5a, sizeof v2);
    mm_device_info_v2 before = v2;
    EXPECT_EQ(mm_get_device_info_v2(nullptr, nullptr, &v2, id(1)), nullptr);
    EXPECT_EQ(memcmp(&v2, &before, sizeof v2), 0);
    mm_device_info_reply_v3 r3 = {};
    ssid_lst l = {nullptr, id(1)};
    EXPECT_EQ(mm_get_device_info_v3(nullptr, nullptr, &r3, &l), nullptr);
    EXPECT_EQ(r3.infos_len, 0u);
    char *a = (char *)"a", *b = (char *)"b", *c = (char *)"c";
    EXPECT_EQ(mm_get_device_and_host(nullptr, &a, &b, &c), nullptr);
    EXPECT_STREQ(b, "b");
    mm_vol_info v = {};
    EXPECT_EQ(mm_get_vol_info(nullptr, 1, &v), nullptr);
    EXPECT_EQ(v.s[0], nullptr);
    EXPECT_EQ(mm_load_backup_image(nullptr, id(2), 1), nullptr);
}

TEST(MmdDeviceInfo, WithoutAHandle)
{
    mm_device_info_v2 v2 = {};
    EXPECT_TRUE(
        says(mm_get_device_info_v2(nullptr, nullptr, &v2, id(1)), "Unable to contact bxrmmd, no handle"));
    char *a, *b, *c;
    EXPECT_TRUE(says(mm_get_device_and_host(nullptr, &a, &b, &c), "Unable to contact bxrmmd, no handle"));
    EXPECT_TRUE(says(mm_load_backup_image(nullptr, id(2), 1), "Unable to contact bxrmmd, no handle"));
}

} // namespace
