// The backup resources document: a new one and a null handle are both
// empty and give no text; with a child the text is the whole document.
#include "quillet/run/backupresources.h"

#include <gtest/gtest.h>
#include <string>

TEST(backupresources, empty_and_null_documents_give_nothing_to_store)
{
    xml_messagep none;
    EXPECT_TRUE(backup_resources_empty(none));
    EXPECT_TRUE(backup_resources_text(none).isnull());
    xml_messagep doc;
    create_backup_resources(doc);
    ASSERT_FALSE(doc.isnull());
    EXPECT_STREQ(doc->name.c_str(), "resource_identifier_list");
    EXPECT_TRUE(backup_resources_empty(doc));
    EXPECT_TRUE(backup_resources_text(doc).isnull());
}

TEST(backupresources, a_document_with_resources_is_rendered_whole)
{
    xml_messagep doc;
    create_backup_resources(doc);
    xml_message *r = new xml_message(ustring("resource"));
    r->setattr(ustring("id"), ustring("vol-7"));
    doc->children.push_back(xml_messagep(r));
    EXPECT_FALSE(backup_resources_empty(doc));
    fileref t = backup_resources_text(doc);
    ASSERT_FALSE(t.isnull());
    ustring u;
    t.getdata(u);
    std::string text = u.c_str();
    EXPECT_NE(text.find("<resource_identifier_list"), std::string::npos) << text;
    EXPECT_NE(text.find("ver=\"1\""), std::string::npos) << text;
    EXPECT_NE(text.find("<resource id=\"vol-7\""), std::string::npos) << text;
    EXPECT_NE(text.find("\n"), std::string::npos) << text;
}
