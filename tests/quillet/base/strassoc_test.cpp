// The string map with typed access, integer keys, text forms and dump.
#include "quillet/base/strassoc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A missing key, an empty key and text without a leading number all read as 0, so a caller can't
// tell them from a stored "0". Leading blanks are skipped and anything after the number is
// ignored.
TEST(AssocTest, TypedGettersParseLikeScanf)
{
    assoc a;
    a.set("text", "abc");
    a.set("prefix", "12abc");
    a.set("blank", " 7");
    a.set("minus", "-1");
    a.set("zero", "0");
    a.set("two", "2");
    a.set("half", "2.5");
    EXPECT_EQ(a.getint("absent"), 0);
    EXPECT_EQ(a.getint(""), 0);
    EXPECT_EQ(a.getint("text"), 0);
    EXPECT_EQ(a.getint("prefix"), 12);
    EXPECT_EQ(a.getint("blank"), 7);
    // A negative text wraps around in the unsigned getter: -1 becomes 2^32 - 1.
    EXPECT_EQ(a.getuint("minus"), 4294967295u);
    EXPECT_FALSE(a.getbool("zero"));
    EXPECT_TRUE(a.getbool("two"));
    EXPECT_DOUBLE_EQ(a.getdouble("half"), 2.5);
    EXPECT_DOUBLE_EQ(a.getdouble("text"), 0.0);
    // Keys are found without regard to case.
    EXPECT_EQ(a.getint("PREFIX"), 12);
}

TEST(AssocTest, IntegerKeysAndValuesAreDecimalText)
{
    assoc a;
    // An integer key is turned into its decimal text, so 5 and "5" name the same entry, and
    // negative keys work too.
    a.set(5, "x");
    EXPECT_EQ(a.get("5"), ustring("x"));
    EXPECT_EQ(a.get(5), ustring("x"));
    a.set("6", 7);
    EXPECT_EQ(a.getint(6), 7);
    EXPECT_EQ(a.get("6"), ustring("7"));
    a.set(3, "2.5");
    EXPECT_DOUBLE_EQ(a.getdouble(3), 2.5);
    a.set(-4, 9);
    EXPECT_EQ(a.getuint(-4), 9u);
    EXPECT_TRUE(a.getbool(-4));
}

TEST(AssocTest, ExpandAddsPairsAndReportsBadParts)
{
    assoc a;
    a.expand("a=1;b=2", ';');
    EXPECT_EQ(a.get("a"), ustring("1"));
    EXPECT_EQ(a.get("b"), ustring("2"));

    assoc bad;
    testing::internal::CaptureStderr();
    // A part needs exactly one equals sign. "b" has none and "d=x=y" has two, so both are skipped
    // and logged with their zero-based position, while "c=3" between them is still added.
    bad.expand("a=1;b;c=3;d=x=y", ';');
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.count(), 2);
    EXPECT_EQ(bad.get("c"), ustring("3"));
    EXPECT_NE(log.find("bad argument in expand [1]=b (size=4 sep=;=)"), std::string::npos) << log;
    EXPECT_NE(log.find("bad argument in expand [3]=d=x=y (size=4 sep=;=)"), std::string::npos) << log;

    fileref f;
    f.create_filelist(0);
    f.append_ustring("k=v,m=n");
    assoc fromfile;
    fromfile.expand(f, ',');
    EXPECT_EQ(fromfile.get("m"), ustring("n"));
}

TEST(AssocTest, ToFileWritesEveryPairAndReadsBack)
{
    assoc one;
    one.set("a", "1");
    ustring text;
    // Every pair ends with the separator, the last one too. A single pair is used for the exact
    // text, so the order of entries plays no part.
    one.tofile(';').getdata(text);
    EXPECT_EQ(text, ustring("a=1;"));

    assoc many;
    for (int i = 0; i < 50; i++) many.set(ustring::sprintf("key%d", i), i);
    assoc back;
    // The closing separator must not produce an extra or bad entry on the way back, hence exactly
    // 50.
    back.expand(many.tofile('\n'), '\n');
    EXPECT_EQ(back.count(), 50);
    EXPECT_EQ(back.getint("key49"), 49);
}

TEST(AssocTest, DumpWritesTheNameOnlyWhenGiven)
{
    assoc a;
    a.set("k", "v");
    testing::internal::CaptureStderr();
    // An empty name drops just the heading; the pairs are written either way.
    a.dump("");
    std::string unnamed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(unnamed.find("-- dumping"), std::string::npos) << unnamed;
    EXPECT_NE(unnamed.find("   k => v"), std::string::npos) << unnamed;
    testing::internal::CaptureStderr();
    a.dump("attrs");
    std::string named = testing::internal::GetCapturedStderr();
    EXPECT_NE(named.find("-- dumping attrs --"), std::string::npos) << named;
}

TEST(AssocTest, HeapMapsAreSharedByHandles)
{
    // The map is created on the heap because the last handle to let go deletes it. Releasing the
    // first handle lowers the count from 2 to 1, and the value it stored stays readable through
    // the other.
    refcounter<strassoc> h(new strassoc);
    refcounter<strassoc> other(h);
    h->set("shared", "yes");
    h.release();
    EXPECT_EQ(other->get("SHARED"), ustring("yes"));
    EXPECT_EQ(other->getrefcount(), 1);
}

} // namespace
