#include "quillet/base/errfailure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// A procedural failure thrown through the agent and given back to a
// procedural caller keeps its code, its text and its structured message.
TEST(ErrfailureTest, AnErrinfoRaisedAndGivenBackIsTheSameMessage)
{
    EXPECT_NO_THROW(errfailure::raise(nullptr));
    errinfo *e = msg_create(61234, 53001, "cannot open '%s'", STX_KIND_TEXT, "/a/b");
    ASSERT_NE(e, nullptr);
    const int32_t msgnum = e->stx.msgnum;
    errinfo *back = nullptr;
    try {
        errfailure::raise(e);
        FAIL() << "raise returned for an errinfo";
    } catch (const ufailure &x) {
        EXPECT_EQ(x.code(), 53001);
        EXPECT_STREQ(x.what(), "cannot open '/a/b'");
        // A copy of the exception holds its own errinfo.
        errfailure copy = dynamic_cast<const errfailure &>(x);
        back = errfailure::to_errinfo(copy, 99000);
    }
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->code, 53001);
    EXPECT_STREQ(err_text_of(back), "cannot open '/a/b'");
    EXPECT_EQ(back->stx.msgnum, msgnum);
    err_free(back);
}

TEST(ErrfailureTest, AnyOtherExceptionBecomesAnErrinfoOfTheGivenCodeAndItsText)
{
    errinfo *e = errfailure::to_errinfo(std::runtime_error("the volume went away"), 55000);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 55000);
    EXPECT_STREQ(err_text_of(e), "the volume went away");
    err_free(e);
}

// A message made for a failure that is kept or posted, not thrown, is the
// failure raise() would throw.
TEST(ErrfailureTest, AMessageMadeForAKeptFailureIsTheOneRaiseThrows)
{
    errfailure kept = errfailure::of(msg_create(61235, 55000, "no volume '%s'", STX_KIND_TEXT, "sdb1"));
    EXPECT_EQ(kept.code(), 55000);
    EXPECT_STREQ(kept.what(), "no volume 'sdb1'");
    EXPECT_EQ(kept.info()->stx.msgnum, 61235);
    try {
        errfailure::raise(msg_create(61235, 55000, "no volume '%s'", STX_KIND_TEXT, "sdb1"));
        FAIL() << "raise returned for an errinfo";
    } catch (const errfailure &x) {
        EXPECT_EQ(x.code(), kept.code());
        EXPECT_STREQ(x.what(), kept.what());
        EXPECT_STREQ(err_text_of(x.info()), err_text_of(kept.info()));
        EXPECT_EQ(x.info()->stx.msgnum, kept.info()->stx.msgnum);
    }
}
