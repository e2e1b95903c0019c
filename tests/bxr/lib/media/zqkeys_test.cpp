// Key files on the appliance stand-in: written, read back and removed, with
// the file name and content checked on the stand-in's folder and the
// permission bits asked for in the stand-in's call trace; short buffers; an overwrite with a shorter value;
// removal of the key folders up to, never past, the layout root; the error paths.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqkeys.h"
#include "bxr/lib/media/zqlayout.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

void faults(const char *rules)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

int msgid(errinfo *e)
{
    int id = e != nullptr ? (int)e->stx.msgnum : 0;
    err_free(e);
    return id;
}

class ZqKeys : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    CLIENT *c = nullptr;
    std::string root;  // the layout root as the appliance names it
    std::string local; // the same folder in the stand-in's tree
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        ASSERT_EQ(system(("mkdir -p '" + dir.path() + "/zq1/su1/dev'").c_str()), 0);
        get_bxr_t_varp()->appid = 1;
        std::string pw = "pw";
        rap_crypt_keyed(pw.data(), rap_default_key());
        attrlist a = nullptr;
        attrlist_set(&a, "Server independent device path", "/su1/dev");
        attrlist_set(&a, "hosts", "zq1");
        attrlist_set(&a, "username", "backup");
        attrlist_set(&a, "password", pw.c_str());
        attrlist_set(&a, "Disable DFA-ZQ", "False");
        attrlist_set(&a, "auth index", "h");
        errinfo *e = zq_pconn(a, &c);
        attrlist_free(a);
        ASSERT_EQ(e, nullptr) << e->text;
        char buf[ZQ_PATH_SIZE];
        OK(zq_get_root_path2(c, buf, sizeof buf));
        root = buf;
        local = dir.path() + "/zq1" + root;
    }
    void TearDown() override
    {
        faults("");
        clntzq_destroy(c);
        get_bxr_t_varp()->appid = 0;
    }
    std::string keys() { return local + "/meta_keys/savesetname"; }
    static std::string content(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static int mode(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    }
    static bool exists(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
};

TEST_F(ZqKeys, WriteReadRemoveRoundTrip)
{
    std::string trace = dir.file("trace");
    kptest::standin_trace(trace);
    OK(zq_write_key(c, 0, "a b/c", "value one"));
    kptest::standin_trace("");
    std::string file = keys() + "/a%20b%2fc";
    EXPECT_EQ(content(file), "value one") << "the value's characters, no NUL";
    EXPECT_EQ(kptest::standin_asked_mode(trace, "zqp_open_file", "/a%20b%2fc"), "0640");
    EXPECT_EQ(kptest::standin_asked_mode(trace, "zqp_mkdir", "/meta_keys/savesetname"), "0750");
    EXPECT_EQ(kptest::standin_asked_mode(trace, "zqp_mkdir", "/meta_keys"), "0750");
    // In the stand-in's folder, which other users may reach, only the owner's bits stay.
    EXPECT_EQ(mode(file), 0600);
    EXPECT_EQ(mode(keys()), 0700);

    char buf[64];
    size_t len = 99;
    OK(zq_read_key(c, 0, "a b/c", buf, sizeof buf, &len));
    EXPECT_EQ(len, 9u);
    EXPECT_STREQ(buf, "value one");

    // Short buffers: size 1 reads nothing; size 4 reads three bytes; both terminated.
    struct {
        size_t size;
        const char *want;
    } cases[] = {{1, ""}, {4, "val"}, {10, "value one"}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.size);
        memset(buf, 'x', sizeof buf);
        OK(zq_read_key(c, 0, "a b/c", buf, k.size, &len));
        EXPECT_EQ(len, strlen(k.want));
        EXPECT_STREQ(buf, k.want);
    }

    // A shorter value replaces the whole old one; an empty value is kept as an empty file.
    OK(zq_write_key(c, 0, "a b/c", "v2"));
    OK(zq_read_key(c, 0, "a b/c", buf, sizeof buf, &len));
    EXPECT_STREQ(buf, "v2");
    EXPECT_EQ(content(file), "v2");
    OK(zq_write_key(c, 0, "empty", ""));
    OK(zq_read_key(c, 0, "empty", buf, sizeof buf, &len));
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(exists(keys() + "/empty"));

    // Two keys: removing one keeps the folder and the other key.
    OK(zq_remove_key(c, 0, "empty"));
    EXPECT_FALSE(exists(keys() + "/empty"));
    OK(zq_read_key(c, 0, "a b/c", buf, sizeof buf, &len));
    EXPECT_STREQ(buf, "v2");

    // The only key: its folders go, the root with its record folder stays.
    ASSERT_EQ(mkdir((local + "/meta_rec").c_str(), 0750), 0);
    OK(zq_remove_key(c, 0, "a b/c"));
    EXPECT_FALSE(exists(local + "/meta_keys"));
    EXPECT_TRUE(exists(local + "/meta_rec"));

    // A key that does not exist is removed with success; reading it fails with not-found.
    OK(zq_remove_key(c, 0, "a b/c"));
    errinfo *e = zq_read_key(c, 0, "a b/c", buf, sizeof buf, &len);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->code >= 10000 && e->code <= 19999 && e->code % 1000 == 2) << e->code;
    EXPECT_EQ(len, 0u);
    err_free(e);
}

TEST_F(ZqKeys, RemovalNeverGoesPastTheLayoutRoot)
{
    OK(zq_write_key(c, 0, "k", "v"));
    OK(zq_remove_key(c, 0, "k"));
    EXPECT_FALSE(exists(local + "/meta_keys"));
    EXPECT_TRUE(exists(local)) << "an empty layout root stays";
    EXPECT_TRUE(exists(dir.path() + "/zq1/su1/dev"));
}

TEST_F(ZqKeys, SharedApplicationsGetGroupWritableBits)
{
    // The bits asked for, as the stand-in's trace shows them.
    for (int app : {69, 70}) {
        SCOPED_TRACE(app);
        get_bxr_t_varp()->appid = app;
        std::string trace = dir.file("trace" + std::to_string(app));
        kptest::standin_trace(trace);
        OK(zq_write_key(c, 0, "k", "v"));
        kptest::standin_trace("");
        EXPECT_EQ(kptest::standin_asked_mode(trace, "zqp_open_file", "/savesetname/k"), "0660");
        EXPECT_EQ(kptest::standin_asked_mode(trace, "zqp_mkdir", "/meta_keys/savesetname"), "0770");
        EXPECT_EQ(kptest::standin_asked_mode(trace, "zqp_mkdir", "/meta_keys"), "0770");
    }
}

TEST_F(ZqKeys, Errors)
{
    char buf[16];
    size_t len = 0;
    EXPECT_EQ(msgid(zq_write_key(c, 1, "k", "v")), 165176);
    EXPECT_EQ(msgid(zq_read_key(c, 1, "k", buf, sizeof buf, &len)), 165176);
    EXPECT_EQ(msgid(zq_remove_key(c, 1, "k")), 165176);
    EXPECT_FALSE(exists(local + "/meta_keys")) << "a refused type creates nothing";

    // Encoding makes a name three times as long: past the whole-path limit.
    std::string longname(1400, '.');
    EXPECT_EQ(msgid(zq_write_key(c, 0, longname.c_str(), "v")), 165177);
    EXPECT_EQ(msgid(zq_read_key(c, 0, longname.c_str(), buf, sizeof buf, &len)), 165177);
    EXPECT_EQ(msgid(zq_remove_key(c, 0, longname.c_str())), 165177);
    std::string fits(4095 - (root.size() + strlen("/meta_keys/savesetname/")), 'a');
    // A path of exactly the limit passes the check (the stand-in then refuses the long file name).
    int at_limit = msgid(zq_write_key(c, 0, fits.c_str(), "v"));
    EXPECT_NE(at_limit, 165177);
    EXPECT_EQ(msgid(zq_write_key(c, 0, (fits + "a").c_str(), "v")), 165177);

    // A failing write is reported, never taken for success.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_write#1+=5913"));
    EXPECT_EQ(msgid(zq_write_key(c, 0, "w", "value")), 165179);
    ASSERT_NO_FATAL_FAILURE(faults(""));

    // A connection that is not the appliance's is refused.
    EXPECT_NE(msgid(zq_write_key(nullptr, 0, "k", "v")), 0);
    EXPECT_NE(msgid(zq_read_key(c, 0, "k", buf, 0, &len)), 0);
}

} // namespace
