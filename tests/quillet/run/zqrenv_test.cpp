// The run's data-target connection against the appliance stand-in: the
// parameters the options give, a connect whose password travels in its
// resource-attribute form and is decoded under the key setting (and wiped
// once the open returned), a refused login, and QMSF and raw containers
// created on the appliance and read back through the appliance's reader.
#include "liblocal/kp_rapcrypt.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/raw_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/direlem.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/zqrenv.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/zqrmgr/zqrio_fixture.h"
#include "zqrmgr/zqr_interface.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// The stand-in keeps crypt(3) hashes; this one is of "Sec-ret9".
const char *hashed = "$6$kptestsalt$/yLwG8nhihuoYYaSk2S6hsdKJbpibigvxzYgexcY60A8pCkXv6gEZu8CMIwphUkElqAq."
                     "FffzrJyIRHNjGZip0";

// A manager whose password copy a test can look at after the connect.
class peekmgr : public zqr_target_mgr
{
  public:
    using zqr_target_mgr::zqr_target_mgr;
    std::string password() const { return m_Password.c_str(); }
};

// The resource-attribute form of clear under the current key setting.
std::string encoded(const char *clear)
{
    std::string s = clear;
    rap_crypt_keyed(s.data(), rap_default_key());
    return s;
}

class targetenv : public zqrtest::stream_appliance
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    kptest::logcapture log;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(stream_appliance::SetUp());
        clear_zqr_catalogues();
        unsetenv("RAP_CRYPT_KEY");
        mkdir(host().c_str(), 0755);
        mkdir((host() + "/.zqpstub").c_str(), 0700);
        FILE *f = fopen((host() + "/.zqpstub/users").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "backup:%s\n", hashed);
        fclose(f);
        flags.zqr_server = host().c_str();
        flags.zqr_user_name = "backup";
        flags.zqr_password = encoded("Sec-ret9").c_str();
        flags.zqr_storageunit = "su";
        flags.zqr_encrypt_strength = "NONE";
        flags.app_id = "1";
        flags.version_number = "2.0";
        flags.clientid = "host7";
        flags.zqr_tag = "host7";
    }
    void TearDown() override
    {
        unsetenv("RAP_CRYPT_KEY");
        clear_zqr_catalogues();
        stream_appliance::TearDown();
    }
};

TEST_F(targetenv, parameters_follow_the_options)
{
    flags.zqr_queue_size = 33;
    flags.libzq_instance = 4;
    struct {
        const char *strength;
        uint8_t secure;
    } cases[] = {{"NONE", 0}, {"HIGH", 1}, {"none", 1}};
    for (auto &k : cases) {
        flags.zqr_encrypt_strength = k.strength;
        zqr_params p = target_params(flags);
        EXPECT_EQ(p.secureConnection, k.secure) << k.strength;
        EXPECT_STREQ(p.encryptionStrength.c_str(), k.strength);
        EXPECT_EQ(p.libraryMemorySize, 0x4000000);
        EXPECT_EQ(p.streamBufferSize, 0x40000);
        EXPECT_EQ(p.queueCapacity, 33);
        EXPECT_EQ(p.zqpInstance, 4);
        EXPECT_STREQ(p.applicationName.c_str(), "Garrison <modulename> <version>");
    }
}

TEST_F(targetenv, the_encoded_password_connects_and_is_wiped_after_the_open)
{
    peekmgr m(target_params(flags), "su");
    ASSERT_TRUE(connect_target(flags, m));
    EXPECT_GT(m.handle(), 0);
    EXPECT_EQ(m.password().find("Sec-ret9"), std::string::npos);
    EXPECT_TRUE(log.has("Data target connection opened successfully."));
    EXPECT_FALSE(log.has("Sec-ret9"));
    // The clear text is never what the options hold.
    EXPECT_STRNE(flags.zqr_password.c_str(), "Sec-ret9");
    EXPECT_TRUE(m.close(true));
}

TEST_F(targetenv, the_key_is_a_setting_and_a_wrong_one_fails_the_login)
{
    setenv("RAP_CRYPT_KEY", "0therK3y", 1);
    EXPECT_STREQ(rap_default_key(), "0therK3");
    // Encoded under the built-in key, decoded under another: refused.
    zqr_target_mgr *m = init_ZQ_ENV(flags);
    EXPECT_EQ(m, nullptr);
    delete m;
    // Encoded under the setting: accepted.
    flags.zqr_password = encoded("Sec-ret9").c_str();
    std::unique_ptr<zqr_target_mgr> ok(init_ZQ_ENV(flags));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->close(true));
}

TEST_F(targetenv, containers_are_created_on_the_appliance_and_read_back)
{
    flags.zqr_use_copy_fwd = false;
    std::unique_ptr<zqr_target_mgr> m(init_ZQ_ENV(flags));
    ASSERT_NE(m, nullptr);
    handle = m->handle();
    ASSERT_TRUE(m->make_dir("/host7"));

    // A kind that is neither QMSF nor raw gives nothing.
    EXPECT_TRUE(create_target_container(13, flags, *m, 1, "c0", "/host7", "t", 0, "").isnull());

    ucontainer::basep q = create_next_target_container(flags, *m, 1, "first", "/host7", "/records", "c1");
    ASSERT_FALSE(q.isnull());
    EXPECT_STREQ(q->clientid.c_str(), "host7");
    EXPECT_STREQ(q->zqrarg1.c_str(), "1");
    EXPECT_STREQ(q->zqrarg2.c_str(), "2.0");
    EXPECT_EQ(q->zqrhandle, m->handle());
    q->finalized = true;
    DIRELEM root, f;
    root.setname(ustring("/"));
    root.set_isdir(true);
    root.set_unixattrs(0755, 0, 0);
    f.setname(ustring("f"));
    f.set_unixattrs(0644, 0, 0);
    ASSERT_EQ(q->begindir(root), 0);
    ASSERT_EQ(q->begindircontent(root), 0);
    ASSERT_EQ(q->beginfile(f, 5, false), 0);
    ASSERT_EQ(q->appenddata(bytes("hello"), -1), 0);
    ASSERT_EQ(q->endfile(f, 0, 0), 0);
    ASSERT_EQ(q->enddir(root, 0), 0);
    EXPECT_EQ(q->get_error(), 0);
    q->close_container();
    q = ucontainer::basep();

    fileref r;
    ASSERT_TRUE(m->init_read(r, "/host7/first", 0, "", "", 0));
    ucontainer::basep back(new qmsf_container(r, 0x2, 2, 1, nullptr, false));
    std::string names;
    for (int guard = 0; guard < 10; guard++) {
        udirelemp e;
        fileoffset size = 0;
        if (back->getobj(e, size) != 0) break;
        names += std::string(e->getname().c_str()) + (e->isAscend() ? "<" : "") + " ";
        if (e->getname() == ustring("f") && !e->isAscend()) {
            fileref data;
            ASSERT_EQ(back->getdata(100, data), 0);
            ustring u;
            data.getdata(u);
            EXPECT_STREQ(u.c_str(), "hello");
        }
    }
    EXPECT_NE(names.find("f "), std::string::npos) << names;
    back = ucontainer::basep();
    r = fileref();

    // Raw: a copy of the QMSF file with two bytes overwritten in place.
    uint64_t size = 0;
    ASSERT_TRUE(m->get_container_stats("/host7/first", size));
    ucontainer::basep raw = create_target_container(CONTAINER_KIND_RAW, flags, *m, 2, "c2", "/host7",
                                                    "caller", size, "/host7/first");
    ASSERT_FALSE(raw.isnull());
    EXPECT_STREQ(raw->backuppath.c_str(), "caller");
    raw->finalized = true;
    EXPECT_TRUE(static_cast<raw_container *>(raw.get())->setdataf(0, bytes("XY"), 0));
    raw->close_container();
    raw = ucontainer::basep();
    std::string first = read_file("host7/first"), copy = read_file("host7/c2");
    ASSERT_EQ(copy.size(), first.size());
    EXPECT_EQ(copy.substr(0, 2), "XY");
    EXPECT_EQ(copy.substr(2), first.substr(2));
    EXPECT_TRUE(m->close(true));
}

// A manager that records what the container operations ask of it.
class recordmgr : public base_target_mgr
{
  public:
    bool set_target_information(const ustring &, const ustring &, const ustring &, const ustring &,
                                const ustring &) override
    {
        return true;
    }
    bool initialize() override { return true; }
    bool deinitialize() override { return true; }
    bool open() override { return true; }
    bool open_with_flag(int64_t) override { return true; }
    bool close(bool) override { return true; }
    bool make_dir(const ustring &) override { return true; }
    bool init_write(fileref &file, const ustring &directory, const ustring &fileName, const ustring &text1,
                    const ustring &text2, const std::map<ustring, ustring> &options, int32_t &handle) override
    {
        calls.push_back(std::string("write ") + directory.c_str() + " " + fileName.c_str() + " " +
                        text1.c_str() + " " + text2.c_str());
        tags = options;
        file.create_filelist(64);
        handle = 9;
        return true;
    }
    bool init_blockwrite(fileref &file, const ustring &directory, const ustring &fileName,
                         uint64_t expectedSize, const ustring &basePath, int32_t &handle) override
    {
        calls.push_back(std::string("block ") + directory.c_str() + " " + fileName.c_str() + " " +
                        std::to_string(expectedSize) + " " + basePath.c_str());
        file.create_filelist(64);
        handle = 9;
        return true;
    }
    bool init_read(fileref &, const ustring &, uint64_t, const ustring &, const ustring &, uint64_t) override
    {
        return false;
    }
    std::vector<std::string> calls;
    std::map<ustring, ustring> tags;
};

TEST(targetcontainers, names_paths_and_tags_reach_the_manager)
{
    kptest::logcapture log;
    kptest::quietflags<utar_flags_info> flags;
    flags.clientid = "host7";
    flags.zqr_tag = "tag7";
    recordmgr m;
    EXPECT_TRUE(create_target_container(13, flags, m, 1, "c0", "/d", "t", 0, "").isnull());
    EXPECT_TRUE(m.calls.empty());

    ucontainer::basep c = create_next_target_container(flags, m, 1, "first", "second", "/records", "c1");
    ASSERT_EQ(m.calls.size(), 1u);
    EXPECT_EQ(m.calls[0], "write second first /records/c1.rec /host7/c1");
    ASSERT_EQ(m.tags.size(), 1u);
    EXPECT_STREQ(m.tags[ustring("ZQ_PLACEMENT_TAG")].c_str(), "tag7");
    EXPECT_STREQ(c->backuppath.c_str(), "c1");
    EXPECT_EQ(c->zqrhandle, 9);

    flags.zqr_use_copy_fwd = true;
    c = create_next_target_container(flags, m, 1, "first", "second", "/records", "c1");
    ASSERT_EQ(m.tags.size(), 2u);
    EXPECT_STREQ(m.tags[ustring("ZQ_USECOPY_FWD")].c_str(), "TRUE");

    c = create_target_container(CONTAINER_KIND_QMSF, flags, m, 1, "cf", "/d", "t", 0, "");
    EXPECT_EQ(m.calls.back(), "write cf cf  ");
    EXPECT_TRUE(m.tags.empty());
    c = create_target_container(CONTAINER_KIND_RAW, flags, m, 1, "cf", "/d", "t", 77, "/base");
    EXPECT_EQ(m.calls.back(), "block /d cf 77 /base");
    EXPECT_STREQ(c->backuppath.c_str(), "t");
}

} // namespace
