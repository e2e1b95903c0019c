// Media descriptions: field names and the shared "media" element.
#include "zqrmgr/mediadesc.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace
{

TEST(MediaDescTest, FieldNamesAndSharedElement)
{
    EXPECT_STREQ(mediafield_name(9).c_str(), "streamdesc");
    EXPECT_STREQ(mediafield_name(21).c_str(), "password");
    EXPECT_STREQ(mediafield_name(23).c_str(), "end_of_attr_enum");
    EXPECT_STREQ(mediafield_name(24).c_str(), "unassigned");
    EXPECT_STREQ(mediafield_name(-1).c_str(), "unassigned");

    mediadesc fresh;
    EXPECT_STREQ(fresh.media->name.c_str(), "media");
    EXPECT_EQ(fresh.media->count(), 0);
    EXPECT_TRUE(fresh.stream.get() == nullptr);

    xml_messagep element(new xml_message(ustring("media")));
    int before = element->getrefcount();
    mediadesc a(element), b(element);
    EXPECT_EQ(element->getrefcount(), before + 2);
    a.media->setattr(mediafield_name(mediadesc::f_path), ustring("/x"));
    EXPECT_STREQ(b.media->get(ustring("path")).c_str(), "/x");
}

} // namespace
