// Tests of the id-to-name maps stored with a backup: the stored lines, reading
// them back (first name kept, bare ids, quoted colons), and the names the
// system databases give, checked against getent.
#include "quillet/base/associd.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

namespace
{
// The name field of `getent db id`; empty when there is no entry.
std::string getentname(const char *db, int id)
{
    std::string cmd = std::string("getent ") + db + " " + std::to_string(id);
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::string();
    char buf[1024] = "";
    if (fgets(buf, sizeof buf, p) == nullptr) buf[0] = '\0';
    pclose(p);
    std::string line(buf);
    return line.substr(0, line.find(':'));
}

fileref textfile(const char *text)
{
    fileref f;
    f.create_filemem_cstr(text);
    return f;
}

ustring content(const fileref &f)
{
    ustring s;
    f.getdata(s);
    return s;
}

// An id no user or group has on this machine.
const int unknownid = 64999;
} // namespace

TEST(associd, names_from_the_system_databases)
{
    userid users;
    groupid groups;
    users.learn(65534);
    users.learn(0);
    users.learn(unknownid);
    groups.learn(0);
    EXPECT_EQ(std::string(users.nameof(65534).c_str()), getentname("passwd", 65534));
    EXPECT_EQ(std::string(users.nameof(0).c_str()), getentname("passwd", 0));
    EXPECT_EQ(std::string(groups.nameof(0).c_str()), getentname("group", 0));
    ASSERT_EQ(getentname("passwd", unknownid), "");
    EXPECT_EQ(users.nameof(unknownid), "");
    EXPECT_EQ(users.count(), 3); // an unknown id is stored with an empty name

    users.setresolve(false);
    users.clear();
    users.learn(0);
    EXPECT_EQ(users.nameof(0), "");
}

TEST(associd, stored_form_round_trip)
{
    userid a;
    a.learn(65534);
    a.add(7, "seven");
    a.add(7, "other"); // an existing name is kept
    ustring stored = content(a.to_file());
    EXPECT_NE(stored.find("7:seven\n"), -1);
    EXPECT_NE(stored.find(ustring::sprintf("65534:%s\n", getentname("passwd", 65534).c_str())), -1);

    userid b;
    EXPECT_EQ(b.from_file(a.to_file()), 1);
    EXPECT_EQ(b.count(), 2);
    EXPECT_EQ(b.nameof(7), "seven");
    EXPECT_EQ(b.nameof(65534), a.nameof(65534));
}

TEST(associd, reading_stored_lines)
{
    userid empty;
    EXPECT_EQ(content(empty.to_file()), "");
    EXPECT_EQ(empty.from_file(empty.to_file()), 1);
    EXPECT_EQ(empty.count(), 0);

    userid m;
    EXPECT_EQ(m.from_file(textfile("0:root\n0:other\n42\n\n5:a:b\n6:\"x:y\"\nz:w\n")), 1);
    EXPECT_EQ(m.nameof(0), "root");         // the first name of an id is kept
    EXPECT_EQ(m.nameof(42), "");            // a bare id, empty name
    EXPECT_EQ(m.count(), 4);                // 0, 42, 5, 6: "z" reads as id 0, which keeps root
    EXPECT_EQ(m.nameof(5), "a");            // cut at the colon
    EXPECT_NE(m.nameof(6).find("x:y"), -1); // a quoted colon does not cut

    m.clear();
    EXPECT_EQ(m.count(), 0);
    m.from_file(textfile("1:one\n"));
    EXPECT_EQ(m.nameof(0), ""); // not in the file
    m.learn(0);
    EXPECT_EQ(std::string(m.nameof(0).c_str()), getentname("passwd", 0));
}

TEST(associd, process_wide_instances)
{
    userid *u = userid::instance();
    EXPECT_EQ(userid::instance(), u);
    groupid *g = groupid::instance();
    EXPECT_EQ(groupid::instance(), g);
    userid::shutdown();
    groupid::shutdown();
    userid::shutdown(); // nothing left: no effect
}
