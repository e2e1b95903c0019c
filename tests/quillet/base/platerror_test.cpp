/*
 * Checks the engine's failure classes: how a code becomes text, when errno is taken, how the stack
 * is recorded and how all of them are caught as standard exceptions. A platerror turns one number
 * into a signal, exit-code or system text, while uexception records the call stack and
 * unix_exception puts an errno text in front of it. Where a test relies on errno, it sets it right
 * before the object is built, since the constructor reads it and a call in between could change
 * it. The last test throws each kind and reads code and text back through ufailure.
 */
#include "quillet/base/platerror.h"

#include <errno.h>
#include <functional>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

TEST(PlaterrorTest, DescribeChoosesSignalExitCodeOrSystemText)
{
    // Codes from 0x10000 up mean a signal, so 0x10009 is signal 9, and one without a name, like
    // 200, ends after "exit". 205 and 214 are plugin errors, shown as the code less 200 in two
    // digits. 186 has no text of its own and reads as "other exit", while 150, 215 and -1 fall
    // through to the system's text.
    struct row {
        long code;
        std::string text;
    } rows[] = {
        {0x10000 + 9, "Signal 9 exit - Killed"},
        {0x10000 + 15, "Signal 15 exit - Terminated"},
        {0x10000 + 200, "Signal 200 exit"},
        {0, "code 0: success"},
        {171, "code 171: externally aborted by INT or TERM signals"},
        {164, "code 164: internal failure"},
        {186, "code 186: other exit (186)"},
        {205, "code 205: plugin error 05"},
        {214, "code 214: plugin error 14"},
        {150, std::string("code 150: ") + strerror(150)},
        {215, std::string("code 215: ") + strerror(215)},
        {ENOENT, "code 2: No such file or directory"},
        {-1, std::string("code -1: ") + strerror(-1)},
    };
    for (const row &r : rows)
        EXPECT_STREQ(platerror(platerror::GENERAL, r.code).describe().c_str(), r.text.c_str());
}

TEST(PlaterrorTest, CodeComesFromErrnoExceptForGivenCodes)
{
    errno = EACCES;
    platerror e(platerror::FILEIO);
    EXPECT_EQ(e.code(), EACCES);
    EXPECT_EQ(e.kind, platerror::FILEIO);
    // Set again so that a usable errno is at hand: the GIVEN kind without a code must still answer
    // -1 and not pick it up.
    errno = EACCES;
    EXPECT_EQ(platerror(platerror::GIVEN).code(), -1);
    EXPECT_EQ(platerror(platerror::SOCKET, 104).code(), 104);
}

// One real frame a level in every build type: the volatile keeps an optimiser from turning the
// recursion into a loop.
__attribute__((noinline)) int depth(int n, uexception *out)
{
    // The stack is recorded at the deepest level and copied out, so it can be read after those
    // frames have returned.
    if (n == 0) {
        *out = uexception();
        return 0;
    }
    volatile int below = depth(n - 1, out);
    return below + 1;
}

TEST(UexceptionTest, StackTextHasOneLineAFrameAndKeepsTheInnermost100)
{
    uexception shallow;
    ASSERT_GT(shallow.framecount(), 0);
    std::string text = shallow.backtrace().c_str();
    std::string prefix = "[" + std::to_string(getpid()) + "] | ";
    // A reverse search limited to position 0 is a test for "starts with".
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, (size_t)shallow.framecount());
    // The first line holds exactly 16 characters between its prefix and the newline.
    EXPECT_EQ(text.find('\n') - prefix.size(), 16u);

    uexception deep;
    // 150 nested calls plus the callers of the test exceed the limit, so the frame count stops at
    // 100.
    EXPECT_GT(depth(150, &deep), 0);
    EXPECT_EQ(deep.framecount(), 100);
    uexception copy(deep);
    EXPECT_STREQ(copy.backtrace().c_str(), deep.backtrace().c_str());
}

TEST(UnixExceptionTest, CarriesErrnoTextAndStorageFailures)
{
    errno = ENOSPC;
    unix_exception full;
    EXPECT_EQ(full.error(), ENOSPC);
    EXPECT_TRUE(full.isstoragefailure());
    // The error text has a line to itself ahead of the stack lines, each of which starts with the
    // process id in brackets.
    std::string text = full.backtrace().c_str();
    EXPECT_EQ(text.rfind("Unix exception No space left on device\n[", 0), 0u) << text;
    // I/O errors and a read-only file system count as storage failures just like a full disk; a
    // refused permission does not.
    EXPECT_TRUE(unix_exception(EIO).isstoragefailure());
    EXPECT_TRUE(unix_exception(EROFS).isstoragefailure());
    EXPECT_FALSE(unix_exception(EACCES).isstoragefailure());
    EXPECT_STREQ(unix_exception(ENOENT).text().c_str(), "No such file or directory");
    try {
        throw unix_exception(EPERM);
    } catch (const uexception &e) {
        // Caught as the base class, the object still gives the text with the errno line first.
        EXPECT_EQ(std::string(e.backtrace().c_str()).rfind("Unix exception Operation not permitted\n", 0),
                  0u);
    }
}

// Every engine failure reads whole through one std::exception handler: the
// code it was raised with and its one-line text.
TEST(UfailureTest, EngineFailuresAreStandardExceptionsWithCodeAndText)
{
    struct row {
        std::function<void()> raise;
        int64_t code;
        std::string text;
    };
    const row rows[] = {
        {[] { throw platerror(platerror::GIVEN, ENOENT); }, ENOENT, "code 2: No such file or directory"},
        {[] { throw unix_exception(ENOSPC); }, ENOSPC, "No space left on device"},
        {[] { throw uexception(); }, 0, "internal exception"},
    };
    for (const row &r : rows) {
        try {
            r.raise();
            ADD_FAILURE() << "nothing thrown for " << r.text;
        } catch (const std::exception &e) {
            const ufailure *f = dynamic_cast<const ufailure *>(&e);
            // Stops the test before a failed cast would be dereferenced below.
            ASSERT_NE(f, nullptr) << r.text;
            EXPECT_EQ(f->code(), r.code);
            EXPECT_EQ(std::string(e.what()), r.text);
        }
    }
}

} // namespace
