// Session tickets: privilege texts; secure tickets complete, incomplete and
// invalid (with the line naming the cause, never the ticket's text); writing,
// signed text and conversion to a plain ticket; plain tickets parsed,
// checked and written as well-formed XML.
#include "quillet/base/sessionticket.h"
#include "quillet/base/serverid.h"
#include "quillet/protocol/serverids.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <time.h>

namespace
{

// A fresh fixture object is built for each TEST_F, so every test gets its own folder and its own
// log file in it. The log is declared after dir because its path comes from dir; swapping the two
// would use dir before it is constructed. Log lines add up over a whole test, so a has() check
// after a loop doesn't tell which round wrote the line.
class SessionTicketTest : public testing::Test
{
  protected:
    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

TEST(PermissionsTest, TextsAndSets)
{
    // Words combine from left to right and a minus takes bits away: read is 0x10 and backup 0x20,
    // so "read,backup" gives 0x30. One unknown word voids the whole text, so "read,bogus" gives 0
    // and not 0x10.
    struct pcase {
        const char *text;
        uint32_t set;
    };
    const pcase cases[] = {{"read,backup", 0x30},     {"admin,-delete", 0x10F9},
                           {"+read", 0x10},           {"READ", 0x10},
                           {"read,bogus", 0},         {"", 0},
                           {"superuser", 0xFFFFFFFFu}};
    for (const pcase &c : cases)
        EXPECT_EQ(permissions_fromtext(ustring(c.text)), c.set) << c.text;
    // The two directions are not mirror images. The single bit 0x4 is written as "superuser",
    // while reading "superuser" sets all 32 bits. A bit without a word, such as 0x2, is left out
    // of the text.
    EXPECT_STREQ(permissions_totext(0x4).c_str(), "superuser");
    EXPECT_STREQ(permissions_totext(0x2).c_str(), "");
    EXPECT_STREQ(permissions_totext(0x31).c_str(), "enabled,read,backup");
}

// A secure ticket text with one attribute left out (by name) or changed.
std::string securetext(const std::string &drop = "", const std::string &root = "secure_st_connection",
                       const std::string &version = "2", long start = 0, long end = 0)
{
    // Zero stands for "use the default", which is a span from ten seconds ago to an hour ahead, so
    // a caller can't ask for a literal time of 0.
    long now = (long)time(nullptr);
    if (start == 0) start = now - 10;
    if (end == 0) end = now + 3600;
    // The name is compared in every element, so dropping "version" would remove it from both the
    // root and the payload. The leading space belongs to the attribute, which keeps the markup
    // well formed when one is left out.
    auto attr = [&](const std::string &name, const std::string &value) {
        return name == drop ? std::string() : " " + name + "=\"" + value + "\"";
    };
    std::string t = "<" + root + attr("version", version) + ">";
    t += "<session_ticket" + attr("client_id", "host1") + attr("client_ip", "10.0.0.1") +
         attr("serial_number", "7") + attr("server_ip", "10.0.0.2") +
         attr("valid_time_end", std::to_string(end)) + attr("valid_time_start", std::to_string(start)) + "/>";
    t += "<payload><oruvel_payload" + attr("vqd_id", "42") + attr("id", "99") + attr("overtime", "yes") +
         attr("path", "/acct/sub_1") + attr("permissions", "read,backup") + attr("version", "1") +
         "/></payload>";
    // "signatures" matches no attribute name; it removes the whole element instead.
    if (drop != "signatures")
        t += "<signatures><signature_metadata" + attr("signer_id", "s") + attr("signature", "SIGVALUE") +
             attr("auth_key_id", "k") + attr("auth_algorithm", "rsa") + attr("auth_key_size", "2048") +
             attr("hash_algorithm", "sha256") + "/></signatures>";
    return t + "</" + root + ">";
}

TEST_F(SessionTicketTest, SecureTicketOutcomes)
{
    securesessionticket good(ustring(securetext().c_str()));
    EXPECT_TRUE(good.iscomplete());
    EXPECT_TRUE(good.valid);
    EXPECT_EQ(good.id, 99u);
    EXPECT_EQ(good.permissions, 0x30u);
    EXPECT_TRUE(good.overtime);
    EXPECT_STREQ(good.path.c_str(), "/acct/sub_1");
    // The payload's vqd_id is 42, so with the same mac the number alone decides between the two
    // answers.
    uint8_t mac[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_TRUE(good.matchesserver(tvqdid(42, mac)));
    EXPECT_FALSE(good.matchesserver(tvqdid(43, mac)));

    // Complete and valid are separate results: a ticket with every part present can still fail on
    // a value, as version 3 does, but none of the incomplete ones here is valid. An empty line
    // means no log text is expected. The upper-case root shows that its name is compared without
    // regard to case. The end time is checked against the start, so now - 20 fails after a start
    // of now - 10, while a span that ended 50 seconds ago passes.
    struct scase {
        std::string text;
        bool complete, valid;
        const char *line;
    };
    long now = (long)time(nullptr);
    const scase cases[] = {
        {securetext("", "SECURE_ST_CONNECTION"), true, true, ""},
        {securetext("", "session_ticket"), false, false,
         "root element is session_ticket not secure_st_connection"},
        {securetext("auth_key_size"), false, false, "element_complete auth_key_size attribute is missing"},
        {securetext("signatures"), false, false, "signatures element is missing"},
        {securetext("", "secure_st_connection", "3"), true, false, "bad session ticket version"},
        {securetext("", "secure_st_connection", "2", now - 10, now - 20), true, false, "bad end time"},
        {securetext("", "secure_st_connection", "2", now - 100, now - 50), true, true, ""},
        {"ab", false, false, "invalid xml=length="},
    };
    for (const scase &c : cases) {
        securesessionticket t{ustring(c.text.c_str())};
        EXPECT_EQ(t.iscomplete(), c.complete) << c.text;
        EXPECT_EQ(t.valid, c.valid) << c.text;
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.line;
        }
    }
    // Most of the refused texts above carry this signature value, so the check covers the log
    // lines of all the failures together.
    EXPECT_FALSE(log.has("SIGVALUE"));
}

TEST_F(SessionTicketTest, PathsThatAreNotPlainAreRefused)
{
    // A space, a colon and a tilde each spoil a path. The accepted path further down uses letters
    // of both cases, digits, slash, dot, hyphen and underscore.
    for (const char *p : {"/a b", "/a:b", "/a~b"}) {
        securesessionticket t(2, 1, clientinfo(ustring("c")), ustring(), ustring(), 0, 10, 1, 5, 1,
                              ustring(p), ustring("read"), false, ustring(), ustring(), ustring(), ustring(),
                              ustring(), ustring());
        EXPECT_FALSE(t.valid) << p;
    }
    EXPECT_TRUE(log.has("securesessionticket::isvalid bad path"));
    // Apart from the path this ticket equals the refused ones, so the path alone makes the
    // difference. It is valid although its span, 0 to 10, is long past and overtime is false:
    // valid doesn't depend on the current time.
    securesessionticket ok(2, 1, clientinfo(ustring("c")), ustring(), ustring(), 0, 10, 1, 5, 1,
                           ustring("/Az09/x.y-z_w"), ustring("read"), false, ustring(), ustring(), ustring(),
                           ustring(), ustring(), ustring());
    EXPECT_TRUE(ok.valid);
}

TEST_F(SessionTicketTest, WrittenSignedAndConverted)
{
    securesessionticket t(ustring(securetext().c_str()));
    ustring xml = t.toxml(false);
    std::string path = dir.file("t.xml");
    // The stream is a temporary that closes at the end of this statement, so the text is fully on
    // disk before xmllint opens the file.
    std::ofstream(path) << xml.c_str();
    // Starting from -1 makes the check fail if the helper never stores an exit code.
    int rc = -1;
    std::string res = kptest::shell("xmllint --noout " + path, &rc);
    EXPECT_EQ(rc, 0) << res;
    securesessionticket again(t.toxml(true));
    EXPECT_TRUE(again.valid);
    EXPECT_EQ(again.serialnumber, 7u);

    std::string signedtext = t.signedtext().c_str();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The bracket right after the root name shows that the root's version attribute is not part of
    // the signed text.
    EXPECT_EQ(signedtext.rfind("<secure_st_connection><session_ticket ", 0), 0u) << signedtext;
    EXPECT_EQ(signedtext.find('\n'), std::string::npos);
    EXPECT_EQ(signedtext.find("signature_metadata"), std::string::npos);
    EXPECT_NE(signedtext.find("<oruvel_payload "), std::string::npos);

    securesessionticket span(2, 1, clientinfo(ustring("c")), ustring(), ustring(), 1000, 4600, 1, 5, 1,
                             ustring("/a"), ustring("read"), false, ustring(), ustring(), ustring(),
                             ustring(), ustring(), ustring());
    // The clock is read before the conversion, so the new start can't be earlier. Conversion moves
    // the span to the present and keeps its length: 4600 - 1000 = 3600. Permissions gain the
    // enabled bit, so read (0x10) becomes 0x11.
    long before = (long)time(nullptr);
    sessionticket plain = span.tosessionticket();
    EXPECT_GE(plain.validtimestart, before);
    EXPECT_EQ(plain.validtimeend - plain.validtimestart, 3600);
    EXPECT_EQ(plain.permissions, 0x11u);
}

TEST_F(SessionTicketTest, PlainTicketParsedCheckedAndWritten)
{
    long now = (long)time(nullptr);
    sessionticket t(77, clientinfo(ustring("cl")), 42, false, ustring("/p"), ustring("read"), now - 5,
                    now + 100);
    ustring xml = t.toxml();
    sessionticket back(xml);
    EXPECT_EQ(back.id, 77u);
    EXPECT_EQ(back.permissions, 0x11u);
    uint8_t mac[8] = {0};
    ustring reason;
    EXPECT_TRUE(back.isvalid(tvqdid(42, mac), reason));
    EXPECT_FALSE(back.isvalid(tvqdid(41, mac), reason));
    // The ticket's own number comes first, then the id it was compared with, including six of the
    // mac's bytes.
    EXPECT_STREQ(reason.c_str(), "bad vqdid 42 != 41@00:00:00:00:00:00");

    // The tail begins with the quote that closes the overtime value, so each text below must end
    // inside that attribute.
    std::string tail = "\" path=\"/p\" permissions=\"read\" valid-time-start=\"1\" valid-time-end=\"2\"/>";
    sessionticket badover(
        ustring(("<session-ticket id=\"1\" client-id=\"c\" vqd-id=\"1\" overtime=\"maybe" + tail).c_str()));
    // An overtime value that is neither yes nor no counts as a missing attribute, and the id stays
    // 0 even though the text gives 1.
    EXPECT_EQ(badover.id, 0u);
    EXPECT_TRUE(log.has("session ticket not complete missing attribute 'overtime'"));
    sessionticket hexish(
        ustring(("<session-ticket id=\"12a\" client-id=\"c\" vqd-id=\"1\" overtime=\"no" + tail).c_str()));
    // The id is read up to the first character that isn't a digit; the rest is ignored and the
    // ticket is not refused.
    EXPECT_EQ(hexish.id, 12u);
    sessionticket late(1, clientinfo(ustring("c")), 1, true, ustring("/p"), ustring("read"), now - 100,
                       now - 50);
    // The span ended 50 seconds ago. The flag is looked at on each call, so clearing it changes
    // the answer for the same object.
    EXPECT_TRUE(late.timeok());
    late.overtime = false;
    EXPECT_FALSE(late.timeok());
    sessionticket bad(ustring("<session-ticket id=\"SECRETID"));
    EXPECT_TRUE(log.has("Badly formed xml"));
    EXPECT_FALSE(log.has("SECRETID"));
}

} // namespace
