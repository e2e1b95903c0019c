// The save session's XDR stream as a write-only stream: an image written
// through it over a descriptor's XDR stream reaches the file whole and its
// byte count is the image's size; a put that leaves the counter short is
// retried by one flush only; reads and seeks are refused before any XDR call.
#include "agent/backup/bbcapture/XdrDfaStream.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// A stream kind whose puts count only what the test lets them and whose
// flush counts the rest, so short counters can be made.
struct counting {
    uint64_t *counter = nullptr;
    int putsLeft = 1000;     // puts that succeed
    unsigned shortBy = 0;    // bytes a put leaves out of the counter
    unsigned flushGives = 0; // bytes a flush adds to the counter
    int flushes = 0, gets = 0;
};
counting *kind(XDR *x)
{
    return static_cast<counting *>(x->x_private);
}
bool_t put(XDR *x, const char *, unsigned int n)
{
    counting *c = kind(x);
    if (c->putsLeft-- <= 0) return 0;
    if (c->counter != nullptr) *c->counter += n - c->shortBy;
    return 1;
}
bool_t get(XDR *x, char *, unsigned int)
{
    kind(x)->gets++;
    return 0;
}
bool_t control(XDR *x, int request, void *info)
{
    counting *c = kind(x);
    if (request == XDR_CTL_BYTECOUNTER) c->counter = static_cast<uint64_t *>(info);
    if (request == XDR_CTL_FLUSH) {
        c->flushes++;
        if (c->counter != nullptr) *c->counter += c->flushGives;
    }
    return 1;
}

XDR fake(counting &c, xdr_ops &ops)
{
    memset(&ops, 0, sizeof ops);
    ops.x_putbytes = put;
    ops.x_getbytes = get;
    ops.x_control = control;
    XDR x;
    memset(&x, 0, sizeof x);
    x.x_op = XDR_ENCODE;
    x.x_ops = &ops;
    x.x_private = &c;
    return x;
}

} // namespace

TEST(XdrDfaStream, an_image_written_through_a_descriptors_xdr_stream_reaches_the_file_whole)
{
    kptest::tempdir dir;
    int fd = open(dir.file("save").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    XDR x;
    ASSERT_TRUE(xdrfd_create(&x, fd, XDR_ENCODE));
    std::string image;
    for (int i = 0; i < 300000; i++)
        image += (char)(i * 7 + (i >> 10));
    {
        XdrDfaStream s(&x);
        EXPECT_FALSE(s.CanRead());
        EXPECT_FALSE(s.CanSeek());
        EXPECT_TRUE(s.CanWrite());
        for (size_t at = 0; at < image.size(); at += 65536) {
            int32_t n = (int32_t)std::min(image.size() - at, (size_t)65536);
            EXPECT_EQ(s.Write((const uint8_t *)image.data(), (int32_t)at, n), n);
        }
        s.Flush();
        EXPECT_EQ(s.GetBytesWritten(), (int64_t)image.size());
        xdr_destroy(&x);
    }
    close(fd);
    EXPECT_EQ(kptest::filetext(dir.file("save")), image);
}

TEST(XdrDfaStream, a_short_counter_is_retried_by_one_flush_only)
{
    struct row {
        int putsLeft;
        unsigned shortBy, flushGives;
        bool ok;
        int flushes;
    } rows[] = {
        {10, 0, 0, true, 0},   // the counter grew by the count at once
        {10, 40, 40, true, 1}, // the flush brought the rest
        {10, 40, 10, false, 1},
        {0, 0, 0, false, 0}, // the put was refused
    };
    for (const row &r : rows) {
        counting c;
        c.putsLeft = r.putsLeft;
        c.shortBy = r.shortBy;
        c.flushGives = r.flushGives;
        xdr_ops ops;
        XDR x = fake(c, ops);
        XdrDfaStream s(&x);
        uint8_t data[100] = {};
        if (r.ok) {
            EXPECT_EQ(s.Write(data, 0, 100), 100);
            EXPECT_EQ(s.GetBytesWritten(), 100);
        } else {
            try {
                s.Write(data, 0, 100);
                ADD_FAILURE() << "a short put returned";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "xdrdfastream::putbytes encountered error.");
            }
        }
        EXPECT_EQ(c.flushes, r.flushes);
    }
}

TEST(XdrDfaStream, reads_and_seeks_are_refused_before_any_xdr_call)
{
    counting c;
    xdr_ops ops;
    XDR x = fake(c, ops);
    XdrDfaStream s(&x);
    uint8_t b[4];
    try {
        s.Read(b, 0, 4);
        ADD_FAILURE() << "a read returned";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "XdrDfaStream::Read operation not supported on Write only stream.");
    }
    EXPECT_EQ(c.gets, 0);
    for (int origin : {0, 1, 2})
        try {
            s.Seek(0, origin);
            ADD_FAILURE() << "a seek returned";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "XdrDfaStream::Seek operation not supported, stream continous.");
        }
    s.SetPosition(7);
    EXPECT_EQ(s.GetPosition(), 7);
    uint64_t stats = 9;
    s.GetWriteStats(stats); // no save file record behind this stream
    EXPECT_EQ(stats, 0u);
}
