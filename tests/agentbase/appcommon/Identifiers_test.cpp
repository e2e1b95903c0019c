// Identifiers and digest texts, checked against openssl, sha1sum and basenc
// on the same bytes, and the text routines' cases.
#include "agentbase/appcommon/Identifiers.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>

using namespace libappcommon;

namespace
{

// A file of the test holding bytes, for the command-line tools.
std::string write_bytes(kptest::tempdir &dir, const std::string &name, const std::string &bytes)
{
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string first_word(const std::string &line)
{
    return line.substr(0, line.find_first_of(" \n"));
}

// Texts of lengths 0 to 3 (every padding case), a byte of 0xFF and a longer one.
const std::string samples[] = {"",
                               "a",
                               "ab",
                               "abc",
                               std::string("\xfb\xff", 2),
                               std::string(1, '\0'),
                               "/data/home\xe9/\xff",
                               std::string(1000, 'x')};

} // namespace

TEST(Identifiers, digests_and_base64_agree_with_the_command_line_tools)
{
    kptest::tempdir dir;
    int n = 0;
    for (const std::string &s : samples) {
        std::string path = write_bytes(dir, "s" + std::to_string(n++), s);
        std::string b64 = kptest::command_output("basenc --base64url -w0 " + path);
        EXPECT_EQ(base64UrlEncode(reinterpret_cast<const unsigned char *>(s.data()), (uint32_t)s.size()), b64)
            << path;
        EXPECT_EQ(sha1HexText(s), first_word(kptest::command_output("sha1sum " + path))) << path;
        std::string sha256 =
            kptest::command_output("openssl dgst -sha256 -binary " + path + " | basenc --base64url -w0");
        EXPECT_EQ(sha256Base64Url(s), sha256) << path;
        EXPECT_EQ(sha256.size(), 44u);
        EXPECT_EQ(sha256.back(), '=');
        // The UUID text of a non-empty text is its SHA-1 prefix, hyphenated.
        if (!s.empty()) {
            std::string h = sha1HexText(s);
            EXPECT_EQ(makeUuidText(s), h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
                                           h.substr(16, 4) + "-" + h.substr(20, 12));
        }
    }
    EXPECT_EQ(base64UrlEncode(nullptr, 0), "");
    EXPECT_EQ(base64UrlEncode(reinterpret_cast<const unsigned char *>("\xfb\xff"), 2), "-_8=");
    EXPECT_EQ(base64UrlEncode(reinterpret_cast<const unsigned char *>("\0"), 1), "AA==");
}

TEST(Identifiers, natural_ids_and_uuid_texts)
{
    EXPECT_EQ(makeNaturalId("a", 1, "bc"), "R01ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=");
    EXPECT_EQ(makeNaturalId("a", -12, "bc"), "R0-12ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=");
    EXPECT_EQ(makeNaturalId("", 0, ""), "R00" + sha256Base64Url(""));
    EXPECT_EQ(makeUuidText("abc"), "a9993e36-4706-816a-ba3e-25717850c26c");
    EXPECT_EQ(makeUuidText("abc"), makeUuidText("abc"));

    std::set<std::string> random;
    for (int i = 0; i < 16; i++) {
        std::string u = makeUuidText("");
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        for (size_t at : {8, 13, 18, 23})
            EXPECT_EQ(u[at], '-') << u;
        random.insert(u);
    }
    EXPECT_EQ(random.size(), 16u);
}

TEST(Identifiers, fnv1a_widens_bytes_as_signed)
{
    EXPECT_EQ(fnv1aHashText("abc"), "440920331");
    EXPECT_EQ(fnv1aHashText("\xe9"), "3958606660");
    EXPECT_EQ(fnv1aHashText(""), "2166136261");
    EXPECT_EQ(fnv1aHashText(nullptr), "2166136261");
}

TEST(Identifiers, short_identifiers_and_trace_tags)
{
    struct {
        const char *id, *shortid;
    } cases[] = {{"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "ddddeeeeeeeeeeee"},
                 {"ab-cd", "abcd"},
                 {"abc", "abcabc"},
                 {"", ""},
                 {"x-", "x"},
                 {"-y", "y"}};
    for (const auto &t : cases)
        EXPECT_EQ(shortIdentifier(t.id), t.shortid) << t.id;
    EXPECT_EQ(makeTraceTag("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), "TRACE_ID:ddddeeeeeeeeeeee");
    EXPECT_EQ(makeTraceJobTag("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "j1-j2-j3"),
              "TRACE_ID:ddddeeeeeeeeeeee;JOB_ID:j2j3");
}

TEST(Identifiers, text_routines)
{
    struct {
        const char *host, *instance, *name;
    } sql[] = {{"db1.zone1", "MSSQLSERVER", "db1"},
               {"db1.zone1", "SALES", "db1\\SALES"},
               {"db1.zone1", "mssqlserver", "db1\\mssqlserver"},
               {"db2", "SALES", "db2\\SALES"},
               {"", "SALES", "kept"},
               {"db1", "", "kept"}};
    for (const auto &t : sql) {
        std::string name = "kept";
        makeSqlInstanceName(t.host, t.instance, name);
        EXPECT_EQ(name, t.name) << t.host << " " << t.instance;
    }
    struct {
        const char *text, *inside;
    } braced[] = {{"{abc}", "abc"},    {"{}", ""},         {"abc", "abc"},  {"{abc", "invalid"},
                  {"abc}", "invalid"}, {"}x{", "invalid"}, {"", "unknown"}, {"a{b{c}d}e", "b{c}d"}};
    for (const auto &t : braced)
        EXPECT_EQ(extractBraced(t.text), t.inside) << t.text;

    std::string four = std::string(400, 'b');
    EXPECT_EQ(keepLast400(four), four);
    EXPECT_EQ(keepLast400("a" + four), four);
    EXPECT_EQ(keepLast400("xy"), "xy");
    EXPECT_TRUE(hasText("x"));
    EXPECT_FALSE(hasText(""));
    EXPECT_FALSE(hasText(nullptr));
    EXPECT_EQ(stringFromC(nullptr), "");
    EXPECT_EQ(stringFromC("abc"), "abc");
}
