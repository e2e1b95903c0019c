// XML elements: names, escaping and entities, attributes, trees and rendering
// (checked against xmllint).
#include "quillet/base/filemem.h"
#include "quillet/base/xml_message.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/io/shell.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

class XmlMessageTest : public testing::Test
{
  protected:
    void TearDown() override { xml_message::escapehighchars = false; }

    // Writes text to a file of the test folder and returns its path.
    std::string save(const std::string &name, const ustring &text)
    {
        std::string path = dir.file(name);
        std::ofstream(path) << text.c_str();
        return path;
    }
    static std::string run(const std::string &cmd, int *rc) { return kptest::shell(cmd, rc); }

    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

xml_messagep element(const char *name)
{
    return xml_messagep(new xml_message(name));
}

fileref textof(const char *s)
{
    fileref f;
    f.create_filemem((uint32_t)strlen(s));
    memcpy(f.data(), s, strlen(s));
    return f;
}

TEST_F(XmlMessageTest, NamesArePrintableAsciiWithoutQuotesOrLeadingDigit)
{
    struct {
        const char *name;
        bool valid;
    } cases[] = {{"", false},        {"a1", true},    {"1a", false},  {"a=b", false},
                 {"a'b", false},     {"a b", false},  {"a\"", false}, {"caf\xc3\xa9", false},
                 {"ns:x-y.z", true}, {"a\x7f", false}};
    for (const auto &c : cases) {
        log.clear();
        EXPECT_EQ(xml_message::validname(c.name), c.valid) << c.name;
        EXPECT_EQ(log.has("invalid xml name"), !c.valid) << c.name;
    }
}

TEST_F(XmlMessageTest, CharactersAndStringsAreEscapedByTheTable)
{
    struct {
        const char *text;
        bool slashes;
        const char *escaped;
    } cases[] = {
        {"a/b", true, "a&#x2f;b"},
        {"a/b", false, "a/b"},
        {"a\\b", true, "a&#x5c;b"},
        {"\t\n\r", false, "&#x09;&#x0a;&#x0d;"},
        {"<&\"'>", false, "&lt;&amp;&quot;&apos;&gt;"},
        {"caf\xc3\xa9", false, "caf\xc3\xa9"},
        {"\xc2\x85", false, "&#x85;"},
        {"\xef\xb7\x95", false, "&#xfdd5;"},          // U+FDD5
        {"\xf0\x9f\x98\x80", false, "&#x1f600;"},     // U+1F600
        {"\xe2\x82\xac", false, "\xe2\x82\xac"},      // U+20AC stays UTF-8
        {"\xff<a/\x01", true, "\xff&lt;a&#x2f;\x01"}, // not UTF-8: markup only
    };
    for (const auto &c : cases)
        EXPECT_STREQ(xml_message::entitify(c.text, c.slashes).c_str(), c.escaped) << c.text;

    EXPECT_STREQ(xml_message::entitify_char(0xE9, false).c_str(), "\xc3\xa9");
    xml_message::escapehighchars = true;
    EXPECT_STREQ(xml_message::entitify_char(0xE9, false).c_str(), "&#xe9;");
    EXPECT_STREQ(xml_message::entitify("caf\xc3\xa9", false).c_str(), "caf&#xe9;");
}

TEST_F(XmlMessageTest, EntitiesDecodeOrGiveAQuestionMarkWithTheirMessage)
{
    struct {
        const char *entity;
        const char *text;
        const char *message; // expected error text, or null for none
    } cases[] = {
        {"&#65;", "A", nullptr},
        {"&#x41;", "A", nullptr},
        {"&#xe9;", "\xc3\xa9", nullptr},
        {"&#X41;", "?", "invalid numeric entity"},
        {"&#-5;", "?", "invalid numeric entity"},
        {"&#x1F600;", "?", nullptr},
        {"&aMp;", "&", nullptr},
        {"&apos;", "'", nullptr},
        {"&gt;", ">", nullptr},
        {"&AMP;", "?", "invalid predefined entity"},
        {"&nbsp;", "?", "invalid predefined entity"},
        {"&;", "?", "invalid xml entity"},
        {"amp;", "?", "invalid xml entity"},
    };
    for (const auto &c : cases) {
        log.clear();
        EXPECT_STREQ(xml_message::convert_fromentity(c.entity).c_str(), c.text) << c.entity;
        if (c.message)
            EXPECT_EQ(log.count(c.message), 1) << c.entity << log.all();
        else
            EXPECT_FALSE(log.has("convert_fromentity")) << c.entity << log.all();
    }
    EXPECT_STREQ(xml_message::unentitify("a&lt;b&amp;c&#x2f;").c_str(), "a<b&c/");
    EXPECT_STREQ(xml_message::unentitify("fish & chips").c_str(), "fish & chips");
}

TEST_F(XmlMessageTest, AttributesAreStoredEscapedAndSized)
{
    xml_messagep e = element("e");
    EXPECT_TRUE(e->valid);
    EXPECT_EQ(e->bytesize, 7);
    e->setattr("k", "<a & \"b\">");
    EXPECT_STREQ(e->get("k").c_str(), "&lt;a &amp; &quot;b&quot;&gt;");
    EXPECT_EQ(e->bytesize, 7 + 1 + 29 + 4);
    e->setattr("K", "xy"); // same name, another case: replaced
    EXPECT_EQ(e->count(), 1);
    EXPECT_STREQ(e->get("k").c_str(), "xy");
    EXPECT_EQ(e->bytesize, 41 + 2 - 9); // the old value counts at its decoded length
    e->setattr("bad name", "v");
    EXPECT_FALSE(e->contains("bad name"));
    EXPECT_TRUE(log.has("xml_message::validname('bad name') invalid xml name"));

    // The map's own set stores through setattr too.
    e->expand(ustring("p=1<2;q=x"), ';');
    EXPECT_STREQ(e->get("p").c_str(), "1&lt;2");

    xml_messagep other = element("o");
    other->setattr("k", "theirs");
    other->setattr("n", "a&b");
    xml_message::merge_attributes(*e, *other, false);
    EXPECT_STREQ(e->get("k").c_str(), "xy");
    EXPECT_STREQ(e->get("n").c_str(), "a&amp;b"); // stored as it stood, not escaped again
    xml_message::merge_attributes(*e, *other, true);
    EXPECT_STREQ(e->get("k").c_str(), "theirs");

    e->dump_attributes("title");
    EXPECT_TRUE(log.has("-------- title ------------"));
    EXPECT_TRUE(log.has("  n =>a&amp;b"));
}

TEST_F(XmlMessageTest, RenderingFollowsTheLayoutRules)
{
    xml_messagep empty = element("e");
    EXPECT_STREQ(empty->simage("\n", true).c_str(), "<e />\n");

    xml_messagep p = element("p");
    p->setattr("a", "");
    xml_messagep c = element("c");
    c->text = textof("t&amp;x");
    p->children.push_back(c);
    p->children.push_back(element("d"));
    p->children.push_back(xml_messagep()); // empty handles are skipped
    EXPECT_STREQ(p->simage("\n", true).c_str(), "<p a=\"\">\n  <c>t&amp;x</c>\n  <d />\n</p>\n");
    EXPECT_STREQ(p->simage("\n", false).c_str(), "<p a=\"\">\n<c>t&amp;x</c>\n<d />\n</p>\n");

    fileref shallow;
    p->image(shallow, false, "", "\n", true);
    EXPECT_EQ(ustring(shallow), ustring("<p a=\"\" />\n"));

    // Text and children: the text comes last, right before the closing tag.
    p->text = textof("tail");
    EXPECT_STREQ(p->simage("\n", true).c_str(), "<p a=\"\">\n  <c>t&amp;x</c>\n  <d />\ntail</p>\n");
    p->image(shallow, false, "", "\n", true);
    EXPECT_EQ(ustring(shallow), ustring("<p a=\"\">\n  <c>t&amp;x</c>\n  <d />\ntail</p>\n"));

    // A text of no bytes with children closes on its own indented line.
    xml_messagep q = element("q");
    q->text = textof("");
    q->children.push_back(element("r"));
    fileref nested;
    q->image(nested, true, "  ", "\n", true);
    EXPECT_EQ(ustring(nested), ustring("  <q>\n    <r />\n  </q>\n"));
}

TEST_F(XmlMessageTest, RenderedTreesAreWellFormedForXmllint)
{
    xml_messagep root = element("catalogue");
    root->setattr("title", "Q&A <\"all\"> 'of' it");
    root->setattr("path", "/data/caf\xc3\xa9\t1");
    for (int i = 0; i < 3; i++) {
        xml_messagep item = element("item");
        item->setattr("n", ustring::fromint(i));
        item->text = textof(xml_message::entitify("a<b>&c", false).c_str());
        root->children.push_back(item);
    }
    std::string path = save("out.xml", root->simage("\n", true));
    int rc;
    std::string out = run("xmllint --noout " + path, &rc);
    EXPECT_EQ(rc, 0) << out;
    out = run("xmllint --xpath 'string(/catalogue/@title)' " + path, &rc);
    EXPECT_EQ(out, "Q&A <\"all\"> 'of' it");
    out = run("xmllint --xpath 'string(/catalogue/item[3])' " + path, &rc);
    EXPECT_EQ(out, "a<b>&c");
    out = run("xmllint --xpath 'string(/catalogue/@path)' " + path, &rc);
    EXPECT_EQ(out, "/data/caf\xc3\xa9\t1");
}

TEST_F(XmlMessageTest, TreesAreSearchedCopiedAndFlattened)
{
    xml_messagep root = element("root");
    xml_messagep a = element("a"), b = element("B"), c = element("c"), a2 = element("a");
    root->children = {a, a2, element("z")};
    a->children.push_back(b);
    b->children.push_back(c);
    c->setattr("v", "1");
    c->text = textof("body");

    EXPECT_EQ(root->child("A").get(), a.get());
    EXPECT_FALSE(root->child("nothing"));
    EXPECT_EQ(root->descendant("a/b\\C").get(), c.get());
    EXPECT_EQ(root->descendant("").get(), root.get());
    EXPECT_FALSE(root->descendant("a//b"));
    EXPECT_FALSE(root->descendant("/a"));
    EXPECT_FALSE(root->descendant("a/x/c"));
    EXPECT_EQ(root->children_named("a", false).size(), 2u);
    ASSERT_EQ(root->children_named("a", true).size(), 1u);
    EXPECT_STREQ(root->children_named("a", true)[0]->name.c_str(), "z");

    xml_messagep deep = xml_message::clone(*a, true);
    xml_messagep flat = xml_message::clone(*c, false);
    EXPECT_NE(deep.get(), a.get());
    ASSERT_EQ(deep->children.size(), 1u);
    EXPECT_NE(deep->children[0].get(), b.get());
    xml_messagep copiedc = deep->descendant("B/c");
    ASSERT_TRUE(copiedc);
    EXPECT_NE(copiedc->text.get(), c->text.get());
    EXPECT_EQ(ustring(copiedc->text), ustring("body"));
    EXPECT_STREQ(copiedc->get("v").c_str(), "1");
    EXPECT_EQ(flat->text.get(), c->text.get());
    EXPECT_TRUE(flat->children.empty());

    // copyinto an existing element keeps its own attribute values.
    xml_messagep into = element("mine");
    into->setattr("v", "kept");
    xml_message::copyinto(*c, into, false);
    EXPECT_STREQ(into->get("v").c_str(), "kept");
    EXPECT_STREQ(into->name.c_str(), "mine");

    xml_elementmap map;
    xml_message::flatten_elements(root, map, true);
    EXPECT_EQ(map.get("c").get(), c.get());
    EXPECT_EQ(map.get("a").get(), a2.get()); // the later one replaces
    EXPECT_EQ(log.count("xml_message::flatten_elements() Element a multiply defined"), 1) << log.all();
    xml_message::flatten_elements(xml_messagep(), map, true);
}

TEST_F(XmlMessageTest, LastHandleDestroysTheElementAndUnsharedChildren)
{
    xml_messagep kept = element("kept");
    {
        xml_messagep root = element("root");
        root->children.push_back(kept);
        root->children.push_back(element("dropped"));
        EXPECT_EQ(kept->getrefcount(), 2);
    }
    EXPECT_EQ(kept->getrefcount(), 1);
}

TEST_F(XmlMessageTest, InvalidCharactersAreFound)
{
    struct {
        const char *text;
        bool check;
        bool invalid;
    } cases[] = {{"a\tb\nc\r", true, false},    {"\xc2\x85", true, false},     {"a\x01", false, true},
                 {"\xef\xbf\xbe", false, true}, {"\xed\xa0\x80", false, true}, {"\xff", true, true},
                 {"plain", true, false}};
    for (const auto &c : cases)
        EXPECT_EQ(xml_message::has_invalid_xml_chars(c.text, c.check), c.invalid) << c.text;
    EXPECT_TRUE(log.has("path contains invalid utf8 chars."));
}

TEST_F(XmlMessageTest, FramedHexRoundTripsAndRefusesBadFrames)
{
    EXPECT_STREQ(xml_message::hexify("AB", '@').c_str(), "@4142@");
    EXPECT_STREQ(xml_message::hexify("", '@').c_str(), "");
    EXPECT_STREQ(xml_message::hexify_bytes("\x00\xff", 2, '@').c_str(), "@00ff@");
    EXPECT_STREQ(xml_message::hexify_bytes(nullptr, 2, '@').c_str(), "");
    EXPECT_STREQ(xml_message::unhex("@4142@", '@').c_str(), "AB");
    EXPECT_STREQ(xml_message::unhex("@4a4B@", '@').c_str(), "JK");
    for (const char *bad : {"@414@", "@4G@", "4142", "@4142", "@@", ""})
        EXPECT_STREQ(xml_message::unhex(bad, '@').c_str(), bad);
    ustring withnul = xml_message::unhex("@610062@", '@');
    ASSERT_EQ(withnul.length(), 3);
    EXPECT_EQ(memcmp(withnul.c_str(), "a\0b", 3), 0);

    EXPECT_TRUE(xml_message::starts_with_tag("<Session x=1>", "session"));
    EXPECT_TRUE(xml_message::starts_with_tag("<session", "session"));
    EXPECT_FALSE(xml_message::starts_with_tag("<sess", "session"));
    EXPECT_FALSE(xml_message::starts_with_tag("<sessiox>", "session"));
    EXPECT_FALSE(xml_message::starts_with_tag(" <session>", "session"));
}

TEST_F(XmlMessageTest, FileContentIsEscapedAcrossSlices)
{
    std::string body(3000, 'x');
    for (size_t i = 0; i < body.size(); i += 7)
        body[i] = '<';
    size_t lts = 0;
    for (char ch : body)
        lts += ch == '<';
    fileref f = textof(body.c_str());
    ustring escaped = xml_message::entitify_file(f);
    EXPECT_EQ((size_t)escaped.length(), body.size() + 3 * lts);
    EXPECT_STREQ(xml_message::unentitify(escaped).c_str(), body.c_str());
    EXPECT_TRUE(xml_message::entitify_file(fileref()).empty());
}

} // namespace
