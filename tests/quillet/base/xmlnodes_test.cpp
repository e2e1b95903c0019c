// XML node lists and XML file detection: attributes and children of a parsed
// element, and the detection over a table of file heads, with xmllint's
// verdict on the same files where it speaks for them.
#include "quillet/base/xmlnodes.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <stdlib.h>

namespace
{

TEST(XmlNodesTest, AttributesAndChildrenByName)
{
    const char *doc = "<root a=\"1\" b=\"2\"><value>x</value><VALUE/><other/>text</root>";
    xmlDocPtr d = xmlReadMemory(doc, (int)strlen(doc), nullptr, nullptr, 0);
    ASSERT_NE(d, nullptr);
    xmlNodePtr root = xmlDocGetRootElement(d);
    std::vector<xmlAttrPtr> attrs{nullptr};
    xmlnode_attributes(root, attrs);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_STREQ((const char *)attrs[1]->name, "b");
    std::vector<xmlNodePtr> kids;
    xmlnode_children(root, kids, ustring("value"));
    EXPECT_EQ(kids.size(), 2u); // letter case ignored
    xmlnode_children(root, kids, ustring());
    EXPECT_EQ(kids.size(), 4u); // every child, the text node too
    xmlnode_children(nullptr, kids, ustring());
    EXPECT_EQ(kids.size(), 4u); // a null node leaves the list alone
    xmlFreeDoc(d);
}

TEST(XmlNodesTest, FilesAreReadOnlyWhenTheyStartLikeXml)
{
    kptest::tempdir dir;
    struct cas {
        const char *name, *content;
        bool accepted;
        int xmllint; // 0 well-formed, 1 not, -1 xmllint not asked
    } cases[] = {
        {"decl", "  \n<?xml version=\"1.0\"?><a/>", true, 1}, // the parser wants the declaration first
        {"decl-first", "<?xml version=\"1.0\"?><a/>", true, 0},
        {"plain", "<config><x/></config>", true, 0},
        {"broken", "<config><x></config>", true, 1}, // starts like XML; the parser judges the rest
        {"empty-tag", "<>", false, 1},
        {"bangs", "<!!>", false, 1},
        {"empty", "", false, 1},
        {"text", "just some words", false, 1},
        {"high", "<\xc3\xa9l/>", false, -1},
        {"unclosed", "<aaaa", false, 1},
        {"space-first", "< a/>", true, 1},
    };
    for (const cas &c : cases) {
        std::string path = dir.file(c.name);
        std::ofstream(path) << c.content;
        ustring out("unchanged");
        EXPECT_EQ(xmlfile_read(ustring(path.c_str()), out), c.accepted) << c.name;
        EXPECT_EQ(out, c.accepted ? c.content : "unchanged") << c.name;
        if (c.xmllint >= 0) {
            int r = system(("xmllint --noout " + path + " 2>/dev/null").c_str());
            EXPECT_EQ(r == 0 ? 0 : 1, c.xmllint) << c.name;
        }
    }
    ustring out;
    EXPECT_FALSE(xmlfile_read(ustring(dir.file("missing").c_str()), out));
}

} // namespace
