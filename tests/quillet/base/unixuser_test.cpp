/*
 * Checks user records and the id-to-name listings against what the C library reports on the
 * machine running the test, so no account name is fixed here except one expected to be absent.
 * Single records are compared field by field with getpwuid. Listings arrive as file data, are
 * turned into text by content() and matched with expectedusers(), which walks the same database
 * with getpwent. That walk has one position for the whole process, so the expected text is always
 * built while no other thread is listing.
 */
#include "quillet/base/memman.h"
#include "quillet/base/unixuser.h"
#include "quillet/base/fileref.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

std::string content(const fileref &f)
{
    // Goes through c_str(), so the result is a copy that outlives text and stops at the first zero
    // byte.
    ustring text;
    f.getdata(text);
    return text.c_str();
}

// The listing the system database gives, built the plain way.
std::string expectedusers()
{
    std::string out;
    // Rewinds the process-wide position; without it the walk could start in the middle and miss
    // entries.
    setpwent();
    while (struct passwd *pw = getpwent())
        out += std::to_string(pw->pw_uid) + ":" + pw->pw_name + "\n";
    endpwent();
    return out;
}

TEST(UnixUserTest, RecordsByIdNameAndCurrentUserAgree)
{
    unixuser me = unixuser::current();
    ASSERT_TRUE(me.found());
    EXPECT_EQ(me.uid, (int32_t)getuid());

    unixuser byid = unixuser::byuid(me.uid);
    unixuser byname = unixuser::byname(me.name);
    // getpwuid may return static storage that a later lookup overwrites, so it is called after the
    // three lookups under test.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    for (const unixuser *u : {&me, &byid, &byname}) {
        EXPECT_STREQ(u->name.c_str(), pw->pw_name);
        EXPECT_STREQ(u->dir.c_str(), pw->pw_dir);
        EXPECT_STREQ(u->shell.c_str(), pw->pw_shell);
        EXPECT_STREQ(u->gecos.c_str(), pw->pw_gecos);
        EXPECT_STREQ(u->passwd.c_str(), pw->pw_passwd);
        EXPECT_EQ(u->gid, (int32_t)pw->pw_gid);
    }
}

TEST(UnixUserTest, UnknownUserGivesAnEmptyRecord)
{
    unixuser u = unixuser::byname("no-such-user-kp");
    EXPECT_FALSE(u.found());
    // A missing user has ids of -1, not 0, since 0 is a real id that belongs to root.
    EXPECT_EQ(u.uid, -1);
    EXPECT_EQ(u.gid, -1);
    EXPECT_TRUE(u.name.empty() && u.passwd.empty() && u.gecos.empty() && u.dir.empty() && u.shell.empty());
    EXPECT_FALSE(unixuser::byuid(0x7ffffff0).found());
}

TEST(UnixDbTest, NamesOfKnownAndUnknownIds)
{
    EXPECT_STREQ(unixdb::username(0).c_str(), getpwuid(0)->pw_name);
    EXPECT_STREQ(unixdb::groupname(0).c_str(), getgrgid(0)->gr_name);
    EXPECT_TRUE(unixdb::username(0x7ffffff0).empty());
    EXPECT_TRUE(unixdb::groupname(0x7ffffff0).empty());
}

TEST(UnixDbTest, ListingsHaveOneIdColonNameLinePerEntry)
{
    EXPECT_EQ(content(unixdb::users()), expectedusers());
    std::string groups = content(unixdb::groups());
    // Only the line of group 0 and the final newline are checked here, while the user listing is
    // compared whole.
    EXPECT_NE(groups.find(std::string("0:") + getgrgid(0)->gr_name + "\n"), std::string::npos);
    EXPECT_EQ(groups.back(), '\n');
}

TEST(UnixDbTest, ListingsInTwoThreadsEachSeeEveryEntryOnce)
{
    memman::init(0, nullptr); // as a program does before its threads allocate
    // Built before the threads start, because its own getpwent walk would move the position they
    // depend on.
    std::string expected = expectedusers();
    std::string a, b;
    // If both threads advanced one shared position, each would get part of the entries; repeated
    // rounds make such an overlap likely to show.
    for (int round = 0; round < 20; round++) {
        std::thread t1([&] { a = content(unixdb::users()); });
        std::thread t2([&] { b = content(unixdb::users()); });
        t1.join();
        t2.join();
        // Asserted only after both joins: a failed ASSERT returns at once, and destroying a thread
        // not yet joined ends the program.
        ASSERT_EQ(a, expected);
        ASSERT_EQ(b, expected);
    }
}

} // namespace
