// The appliance file stream on the appliance stand-in: a file written
// through it reads back equal in pieces, also when the appliance delivers
// fewer bytes than asked (the position moves by what was delivered, so
// nothing shifts); a short write and a failed read are errors; seeking
// moves only the position and never before the start.
#include "agent/backup/bbcapture/BQZQStream.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_errinfo.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>

namespace
{

std::string pattern(size_t n)
{
    std::string s(n, 0);
    // The second term shifts each run of 256 bytes by one, so that data displaced by a whole run
    // is noticed: byte 0 is 0, byte 1 is 131 and byte 256 is 1. The pattern repeats after 65536
    // bytes.
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + (i >> 8)) & 0xff);
    return s;
}

struct bqzqstream : ::testing::Test {
    kptest::tempdir dir;
    // Stays -1 if SetUp fails before connecting, and TearDown then skips the disconnect.
    int cd = -1;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        ASSERT_EQ(system(("mkdir -p '" + dir.path() + "/zq1/su'").c_str()), 0);
        ASSERT_EQ(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr),
                  nullptr);
        ASSERT_EQ(bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su"), nullptr);
    }
    void TearDown() override
    {
        // Cleared first, so that a rule left by a test cannot disturb the disconnect.
        faults("");
        if (cd >= 0) err_free(bq_zqcl_disconnect(cd));
        bq_zqcl_fini();
    }
    static void faults(const char *rules)
    {
        auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f(rules), 0) << rules;
    }
    // Writes data through a stream in pieces of piece bytes.
    void store(const std::string &path, const std::string &data, int32_t piece)
    {
        BQZQStream out(cd);
        ASSERT_TRUE(out.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        // Write gets the start of the whole buffer and an offset into it, not an advanced pointer.
        // 300000 bytes in pieces of 65536 make four full writes and a last one of 37856.
        for (size_t at = 0; at < data.size(); at += (size_t)piece) {
            int32_t n = (int32_t)std::min(data.size() - at, (size_t)piece);
            ASSERT_EQ(out.Write((const uint8_t *)data.data(), (int32_t)at, n), n);
        }
        EXPECT_EQ(out.GetPosition(), (int64_t)data.size());
        out.Flush();
        out.Close();
    }
    // Reads the whole file through a stream, asking for piece bytes each time.
    std::string load(const std::string &path, size_t size, int32_t piece)
    {
        BQZQStream in(cd);
        EXPECT_TRUE(in.Open(path.c_str(), O_RDONLY, 0));
        std::string back(size, 0);
        size_t at = 0;
        while (at < size) {
            int32_t n =
                in.Read((uint8_t *)&back[0], (int32_t)at, (int32_t)std::min(size - at, (size_t)piece));
            // Zero or a negative count ends the loop, so a file that is too short cannot keep it
            // running.
            if (n <= 0) break;
            at += (size_t)n;
            EXPECT_EQ(in.GetPosition(), (int64_t)at);
        }
        // Cut to what was really read; otherwise the zeros it was filled with would stand in for
        // missing data.
        back.resize(at);
        in.Close();
        return back;
    }
};

} // namespace

TEST_F(bqzqstream, a_file_reads_back_equal_also_when_the_appliance_delivers_short)
{
    std::string data = pattern(300000);
    ASSERT_NO_FATAL_FAILURE(store("su/image.vhdx", data, 65536));
    EXPECT_EQ(kptest::filetext(dir.path() + "/zq1/su/image.vhdx"), data);
    struct row {
        const char *faults;
        int32_t piece;
    } rows[] = {
        {"", 65536},
        {"zqp_read#1=short:100", 65536},
        {"zqp_read#2-4=short:7", 4096},
        {"zqp_read#1+=short:1000", 65536},
    };
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(faults(r.faults));
        EXPECT_EQ(load("su/image.vhdx", data.size(), r.piece), data) << r.faults;
    }
}

TEST_F(bqzqstream, failures_are_errors_with_their_texts)
{
    std::string data = pattern(5000);
    ASSERT_NO_FATAL_FAILURE(store("su/f", data, 5000));
    BQZQStream s(cd);
    ASSERT_TRUE(s.Open("su/f", O_RDWR, 0));
    ASSERT_NO_FATAL_FAILURE(faults("zqp_read=5003"));
    uint8_t buf[100];
    try {
        s.Read(buf, 0, 100);
        ADD_FAILURE() << "a failed read returned";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "BQZQStream::Read error.");
    }
    EXPECT_EQ(s.GetPosition(), 0);
    struct row {
        const char *faults;
    } writes[] = {{"zqp_write=5003"}, {"zqp_write=short:10"}};
    // A refused write and one that takes 10 of 100 bytes give the same error, and neither moves
    // the position.
    for (const row &r : writes) {
        ASSERT_NO_FATAL_FAILURE(faults(r.faults));
        try {
            s.Write(buf, 0, 100);
            ADD_FAILURE() << r.faults << ": the write returned";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "BQZQStream::WriteFile error") << r.faults;
        }
        EXPECT_EQ(s.GetPosition(), 0) << r.faults;
    }
    // Lifted before Close, so that the rules meant for the writes are gone by then.
    ASSERT_NO_FATAL_FAILURE(faults(""));
    s.Close();
    BQZQStream missing(cd);
    // A file that does not exist makes Open return false, where reads and writes throw.
    EXPECT_FALSE(missing.Open("su/none", O_RDONLY, 0));
}

TEST_F(bqzqstream, seeking_moves_the_position_within_the_stream)
{
    BQZQStream s(cd);
    // The length alone is enough for seeking, so no file is opened.
    s.SetLength(1000);
    struct row {
        int64_t offset;
        int32_t origin;
        int64_t want; // -1: refused
    } rows[] = {{10, 0, 10}, {5, 1, 15}, {0, 2, 1000}, {-1000, 2, 0}, {-1, 0, -1}, {-1, 1, -1}, {7, 9, 7}};
    // The rows build on each other: 10 from the start, 5 further to 15, the end at 1000, and 1000
    // back to 0. From there both steps to -1 are refused and leave the position alone. The unknown
    // origin 9 then gives 7, which at position 0 is the same counted from the start or from the
    // current position.
    for (const row &r : rows) {
        int64_t before = s.GetPosition();
        if (r.want < 0) {
            EXPECT_THROW(s.Seek(r.offset, r.origin), std::runtime_error);
            EXPECT_EQ(s.GetPosition(), before);
        } else {
            EXPECT_EQ(s.Seek(r.offset, r.origin), r.want);
            EXPECT_EQ(s.GetPosition(), r.want);
        }
    }
    s.SetPosition(42);
    EXPECT_EQ(s.GetPosition(), 42);
}
