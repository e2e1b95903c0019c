// XML parsing: the standard parser keeps entities as written, keeps the first
// run of character data, skips comments, declarations and CDATA and builds
// only the first top-level element; hostile texts fail cleanly; the legacy
// tokenizer's forms; the session-ticket search; XML files; and rendered
// parses accepted by xmllint.
#include "quillet/base/xml_message.h"
#include "quillet/io/xmlfile.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace
{

// dir is declared before log because log's initialiser asks dir for a path. Members die in reverse
// order, so the log file is closed before dir goes.
class XmlParseTest : public testing::Test
{
  protected:
    // The switches are static and shared by all messages, so one left on could change later tests.
    // Googletest runs this even after a failed ASSERT has left the test body.
    void TearDown() override { xml_message::switches = {false, false, false, false, false, false, false}; }

    // Differs from legacy in the last two flags alone. Children are built here although the last
    // flag is false, while in the memory-file constructor below false leaves them out.
    static xml_messagep parsed(const char *text)
    {
        return xml_messagep(new xml_message(ustring(text), true, true, false));
    }
    static xml_messagep legacy(const char *text)
    {
        return xml_messagep(new xml_message(ustring(text), true, false, true));
    }
    static std::string textof(const xml_messagep &e) { return std::string(ustring(e->text).c_str()); }

    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

TEST_F(XmlParseTest, StandardParserKeepsTextAsWritten)
{
    // The closing tag reads rooot, yet the message must count as valid: the end-tag name is not
    // held against the open element. The byte order mark must be skipped too.
    xml_messagep m =
        parsed("\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><root a=\"x &amp; y\" b='2'>first"
               "<child n=\"1\"/><![CDATA[dropped]]>second<!-- c2 --><child n=\"2\">t</child></rooot>"
               "<other/>");
    ASSERT_TRUE(m->valid);
    EXPECT_STREQ(m->name.c_str(), "root");
    EXPECT_STREQ(m->get(ustring("a")).c_str(), "x &amp; y");
    EXPECT_STREQ(m->get(ustring("b")).c_str(), "2");
    // The first run ends at the child element, so neither the CDATA text nor second is appended.
    EXPECT_EQ(textof(m), "first");
    ASSERT_EQ(m->children.size(), 2u);
    EXPECT_STREQ(m->children[1]->get(ustring("n")).c_str(), "2");
    EXPECT_EQ(textof(m->children[1]), "t");
    EXPECT_GT(m->bytesizeof(0), 0);
}

TEST_F(XmlParseTest, EmptyOrDeclarationOnlyTextLeavesTheElementUnnamed)
{
    for (const char *text : {"   \n ", "<?xml version=\"1.0\"?>"}) {
        xml_messagep m = parsed(text);
        EXPECT_TRUE(m->name.empty()) << text;
    }
    EXPECT_TRUE(log.has("invalid xml name"));
}

TEST_F(XmlParseTest, HostileTextsFailWithTheParseErrorTrace)
{
    std::string deep;
    for (int i = 0; i < 5000; i++)
        deep += "<a>";
    // In turn: an attribute without a value, a tag cut off, a quote that runs to the end of the
    // text, a cut-off tag after an entity, and 5000 nested elements without an end tag. deep must
    // not change once its pointer is stored here.
    const char *cases[] = {"<root a>", "<root", "<root a=\"1></root>", "<r>&amp;lt;<unclosed", deep.c_str()};
    for (const char *text : cases) {
        xml_messagep m = parsed(text);
        EXPECT_FALSE(m->valid) << text;
        xml_messagep l = legacy(text);
        (void)l; // the legacy parser must merely end cleanly
    }
    EXPECT_TRUE(log.has("xml_message::parse parse error:"));
}

TEST_F(XmlParseTest, ShallowParseOfAZeroEndedMemoryFileKeepsTheSourceAndNoChildren)
{
    const char text[] = "<top k=\"v\"><c/></top>";
    fileref f;
    // sizeof counts the terminating zero, so the file holds 22 bytes for 21 characters of XML, and
    // the parser must not take the zero for trailing text.
    f.create_filemem_copy(text, sizeof text);
    xml_messagep m(new xml_message(f, true, true, false));
    EXPECT_TRUE(m->valid);
    EXPECT_EQ(m->children.size(), 0u);
    // Compares pointers: the message refers to the same file object, not to a copy. The next
    // message parses that file again, so it must stay readable.
    EXPECT_EQ(m->source.get(), f.get());
    xml_messagep deep(new xml_message(f, true, true, true));
    EXPECT_EQ(deep->children.size(), 1u);
}

TEST_F(XmlParseTest, LegacyTokenizerForms)
{
    xml_messagep m =
        legacy("<?xml version=\"1.0\"?>\n<r flag a=\"1 2\">\n  <c x=\"y\" />\n  <d/>\n  some text\n</r>");
    EXPECT_TRUE(m->valid);
    EXPECT_STREQ(m->name.c_str(), "r");
    EXPECT_STREQ(m->get(ustring("flag")).c_str(), "1");
    EXPECT_STREQ(m->get(ustring("a")).c_str(), "1 2");
    ASSERT_EQ(m->children.size(), 2u);
    EXPECT_STREQ(m->children[0]->name.c_str(), "c");
    EXPECT_STREQ(m->children[0]->get(ustring("x")).c_str(), "y");
    // Without a space before "/>" the slash stays in the name and the element stays open.
    EXPECT_STREQ(m->children[1]->name.c_str(), "d/");
    EXPECT_EQ(textof(m->children[1]), "some text");
    // Once text has begun, a start tag inside it stays literal.
    EXPECT_EQ(textof(legacy("<v>hello <b> world</v>")), "hello <b> world");

    xml_message::switches.alttokenizer = true;
    xml_messagep alt = legacy("<r a=\"1\"><c b=\"2\" /></r>");
    EXPECT_TRUE(alt->valid);
    ASSERT_EQ(alt->children.size(), 1u);
    EXPECT_STREQ(alt->children[0]->get(ustring("b")).c_str(), "2");
}

TEST_F(XmlParseTest, PlainTicketSearchKeepsTheStartTagAndText)
{
    // The ticket runs from the start tag through the text and stops before the end tag, with
    // attributes and quotes kept as written.
    xml_messagep m = parsed("<session-ticket id=\"5\" path=\"/a\">body</session-ticket><more/>");
    EXPECT_STREQ(m->ticket.c_str(), "<session-ticket id=\"5\" path=\"/a\">body");
    xml_messagep withchild = parsed("<session-ticket id=\"5\"><x/></session-ticket>");
    EXPECT_TRUE(withchild->ticket.empty());
    EXPECT_TRUE(log.has("found x child element in session-ticket, ignoring."));
}

TEST_F(XmlParseTest, AnInvalidSecureTicketIsDroppedAndNeverLogged)
{
    const char *secret = "<secure_st_connection version=\"3\"><session_ticket client_id=\"TOPSECRETVALUE\"/>"
                         "</secure_st_connection>";
    xml_messagep m = parsed(secret);
    // The wrapper is well-formed XML, so a bad ticket does not make the message invalid; it shows
    // as an empty ticket field.
    EXPECT_TRUE(m->valid);
    EXPECT_TRUE(m->ticket.empty());
    // The trace gives the ticket's length in place of its text, which keeps the client id out of
    // the log.
    EXPECT_TRUE(log.has("secure session ticket has an invalid format ticket=length="));
    EXPECT_FALSE(log.has("TOPSECRETVALUE"));
}

TEST_F(XmlParseTest, ExtractTicketFindsSecureThenPlainTickets)
{
    // Works on the raw text without a message object, so the line break and the child element come
    // back unchanged, and the end tag is included, unlike in the ticket field above.
    ustring text("<a><secure_st_connection version=\"2\">\n<x/></secure_st_connection></a>");
    EXPECT_STREQ(xml_message::extract_ticket(text).c_str(),
                 "<secure_st_connection version=\"2\">\n<x/></secure_st_connection>");
    EXPECT_STREQ(xml_message::extract_ticket(ustring("<a><Session-Ticket id=\"1\"/></a>")).c_str(),
                 "<Session-Ticket id=\"1\"/>");
    // A ticket inside a comment is text to the tokenizer: it is still found,
    // and only the parse of the ticket decides what it is worth.
    EXPECT_FALSE(xml_message::extract_ticket(ustring("<!-- <session-ticket id=\"1\"/> -->")).empty());
    EXPECT_TRUE(xml_message::extract_ticket(ustring("<a/>")).empty());
}

TEST_F(XmlParseTest, ReadXmlFileAndRenderAsXmllintAccepts)
{
    std::string path = dir.file("in.xml");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << "<cat v=\"1\"><e n=\"a &lt; b\"/><e n=\"&quot;q&quot;\">x &amp; y</e></cat>";
    xml_messagep m = read_xmlfile(ustring(path.c_str()), ustring("catalogue"));
    ASSERT_TRUE(m.get() != nullptr);
    EXPECT_EQ(m->children.size(), 2u);
    std::string out = dir.file("out.xml");
    std::ofstream(out) << m->simage(ustring("\n"), true).c_str();
    int rc = -1;
    std::string res = kptest::shell("xmllint --noout " + out, &rc);
    EXPECT_EQ(rc, 0) << res;
    // Catches double escaping: the attribute is held as a &lt; b, and writing it out as &amp;lt;
    // would make xmllint return a &lt; b.
    EXPECT_EQ(kptest::shell("xmllint --xpath 'string(/cat/e[1]/@n)' " + out), "a < b");

    EXPECT_TRUE(
        read_xmlfile(ustring(dir.file("missing.xml").c_str()), ustring("catalogue")).get() ==
        nullptr);
    EXPECT_TRUE(log.has("Unable to open catalogue file"));
}

} // namespace
