// Portable error codes: the errno and resolver tables, the per-thread last
// error, and message texts with their conversion to UTF-8.
#include "liblocal/kp_error.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>

#include <string>
#include <thread>

namespace {

// Checks the error layer from plain number tables up to message texts. The errno and resolver
// conversions come first, then kp_error_set_last, which takes a number together with its kind and
// records the resulting code for the calling thread, and last the texts built from that record.
// Codes are written as literals, so a renumbering in the library fails here. The last error
// outlives a test, so the tests that read it record their own beforehand.
TEST(KpError, ErrnoMappingFollowsTheFixedTables)
{
    struct {
        unsigned int value;
        unsigned int code;
    } from[] = {
        {0, 0},           {E2BIG, 3},       {EINPROGRESS, 29}, {EALREADY, 29}, {EWOULDBLOCK, 8},
        {EOPNOTSUPP, 64}, {EREMOTE, 85},    {ENOENT, 49},      {EXDEV, 84},    {ETIME, 80},
        {EDQUOT, 21},     {ECANCELED, 1},   {123, 1},          {999, 1},       {ENOTBLK, 1},
    };
    for (auto &c : from) EXPECT_EQ(kp_error_from_errno(c.value), c.code) << "errno " << c.value;

    // The way back loses detail: EREMOTE becomes 85 above, yet 85 gives 0 here, meaning no errno
    // value. A large code such as 1000 must give 0 as well.
    struct {
        unsigned int code;
        int value;
    } to[] = {
        {0, 0}, {1, 0}, {2, 0}, {9, EINPROGRESS}, {13, 0}, {25, 0}, {29, EINPROGRESS}, {31, EINVAL},
        {45, 0}, {67, 0}, {76, 0}, {83, 0}, {84, EXDEV}, {85, 0}, {1000, 0},
    };
    for (auto &c : to) EXPECT_EQ(kp_error_to_errno(c.code), c.value) << "code " << c.code;

    // EALREADY becomes 29 and 29 comes back as EINPROGRESS, so a round trip that starts from an
    // errno need not end where it began.
    EXPECT_EQ(kp_error_to_errno(kp_error_from_errno(EALREADY)), EINPROGRESS);
    // Every code with an errno value comes back to itself, except 9, which shares EINPROGRESS with 29.
    for (unsigned int code = 3; code <= 84; code++) {
        int e = kp_error_to_errno(code);
        // Codes without an errno value are skipped, because errno 0 would come back as code 0 and
        // not as the code under test.
        if (e != 0 && code != 9) {
            EXPECT_EQ(kp_error_from_errno((unsigned int)e), code) << "code " << code;
        }
    }
}

TEST(KpError, ResolverAndWindowsResultsMapToCodes)
{
    struct {
        int result;
        unsigned int code;
    } cases[] = {
        {EAI_BADFLAGS, 31}, {EAI_NONAME, 31}, {EAI_AGAIN, 8},       {EAI_FAIL, 45},   {EAI_NODATA, 1},
        {EAI_FAMILY, 7},    {EAI_SOCKTYPE, 76}, {EAI_SERVICE, 31},  {EAI_ADDRFAMILY, 1}, {EAI_MEMORY, 53},
        {EAI_SYSTEM, 1},    {EAI_OVERFLOW, 68}, {0, 1},             {-13, 1},         {5, 1},
    };
    for (auto &c : cases) EXPECT_EQ(kp_error_from_gai(c.result), c.code) << "result " << c.result;
    EXPECT_EQ(kp_error_from_win32(5), 2u);
    EXPECT_EQ(kp_error_from_winsock(10054), 2u);
}

TEST(KpError, SetLastRecordsPerKindAndSetsErrnoOnlyForErrno)
{
    // Cleared first, so that EACCES below can only come from the call.
    errno = 0;
    EXPECT_EQ(kp_error_set_last(EACCES, KP_ERROR_KIND_ERRNO), 4u);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(kp_error_get_last(), 4u);

    errno = 0;
    EXPECT_EQ(kp_error_set_last(EAI_MEMORY, KP_ERROR_KIND_GAI), 53u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(kp_error_get_last(), 53u);

    EXPECT_EQ(kp_error_set_last(5, KP_ERROR_KIND_WIN32), 2u);
    EXPECT_EQ(kp_error_set_last(10054, KP_ERROR_KIND_WINSOCK), 2u);
    // Under kind 9 the same ENOENT gives 1, not the 49 of the errno table, and that 1 replaces the
    // recorded code.
    EXPECT_EQ(kp_error_set_last(ENOENT, 9), 1u);
    EXPECT_EQ(kp_error_get_last(), 1u);
}

TEST(KpError, LastErrorIsKeptPerThread)
{
    kp_error_set_last(ENOENT, KP_ERROR_KIND_ERRNO);
    // The 99 tells a thread that read 0 from one that never stored anything.
    unsigned int fresh = 99, a = 0, b = 0;
    std::thread ta([&] {
        fresh = kp_error_get_last();
        kp_error_set_last(EACCES, KP_ERROR_KIND_ERRNO);
        a = kp_error_get_last();
    });
    std::thread tb([&] {
        kp_error_set_last(EAI_AGAIN, KP_ERROR_KIND_GAI);
        b = kp_error_get_last();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 8u);
    EXPECT_EQ(kp_error_get_last(), 49u);
}

TEST(KpError, MessageTextComesFromTheRecordedKind)
{
    char buf[256];
    kp_error_set_last(ENOENT, KP_ERROR_KIND_ERRNO);
    EXPECT_STREQ(kp_error_get_message(buf, sizeof buf), strerror(ENOENT));
    kp_error_set_last(EAI_NONAME, KP_ERROR_KIND_GAI);
    EXPECT_STREQ(kp_error_get_message(buf, sizeof buf), gai_strerror(EAI_NONAME));
    kp_error_set_last(5, KP_ERROR_KIND_WIN32);
    EXPECT_STREQ(kp_error_get_message(buf, sizeof buf), "Unknown error");

    kp_error_set_last(ENOENT, KP_ERROR_KIND_ERRNO);
    // Both bytes start as 'x', so the zero at the end must have been written by the call: two
    // bytes hold one character and the terminator.
    char small[2] = {'x', 'x'};
    kp_error_get_message(small, sizeof small);
    EXPECT_EQ(small[0], strerror(ENOENT)[0]);
    EXPECT_EQ(small[1], '\0');

    char untouched[4] = "abc";
    EXPECT_EQ(kp_error_get_message(untouched, 0), untouched);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(kp_error_get_message(nullptr, 10), nullptr);
}

TEST(KpError, StrerrorLeavesErrnoAndLastErrorAlone)
{
    kp_error_set_last(EACCES, KP_ERROR_KIND_ERRNO);
    // EPIPE differs from both EACCES and ENOENT, so an errno overwritten with either would show.
    errno = EPIPE;
    EXPECT_STREQ(kp_strerror(ENOENT), strerror(ENOENT));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(kp_error_get_last(), 4u);
    // The bit selects the Windows numbering. Without it, 5 would be EIO, which has a text of its
    // own.
    EXPECT_STREQ(kp_strerror(5 | KP_STRERROR_WIN32_BIT), "Unknown error");
    EXPECT_EQ(kp_error_get_last(), 4u);
}

// The tests run in the C locale, whose code set "ANSI_X3.4-1968" is read as Latin-1.
TEST(KpError, LatinOneBytesOfTheCLocaleBecomeUtf8AndAreNeverCutInHalf)
{
    char buf[64];
    EXPECT_STREQ(_kp_error_render("caf\xe9 cr\xe8me", buf, sizeof buf), "caf\xc3\xa9 cr\xc3\xa8me");
    char five[5];
    EXPECT_STREQ(_kp_error_render("caf\xe9", five, sizeof five), "caf");
    // "caf" takes 3 bytes, the converted letter 2 and the terminator 1, so 6 is the smallest
    // buffer that holds it all. With 5 the letter is dropped whole.
    char six[6];
    EXPECT_STREQ(_kp_error_render("caf\xe9", six, sizeof six), "caf\xc3\xa9");
    EXPECT_STREQ(_kp_error_render(nullptr, buf, sizeof buf), "");
}

}  // namespace
