// Tests of element identifiers and directory statistics: copies never share
// their data, emptiness looks at path and data, and the counts survive the
// stream, libxml2 and message forms.
#include "quillet/base/elemid.h"
#include "quillet/base/xml_message.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <sstream>
#include <string.h>

TEST(elemid, copies_do_not_share_their_data)
{
    ELEMID a(upath("/data/x"), 4, 0x01020304u);
    // An identifier with data has kind 2, one built from a path alone has kind 1.
    ASSERT_EQ(a.kind(), 2);
    ASSERT_EQ(a.data().size(), 4u);
    ELEMID b(a);
    // Writes into the copy only. If both held the same buffer, the value read back from a below
    // would have changed.
    b.data().dataptr(0)[0] = 0xff;
    uint32_t value;
    memcpy(&value, a.data().dataptr(0), 4);
    EXPECT_EQ(value, 0x01020304u);
    EXPECT_EQ(b.id().unix_image(), "/data/x");

    ELEMID c(upath("/d"), 1);
    ELEMID d(c);
    EXPECT_EQ(d.kind(), 1);
    // A copy of an identifier without data must have none either, not an empty buffer.
    EXPECT_EQ(d.data().get(), nullptr);
}

TEST(elemid, emptiness_and_data_lengths)
{
    // Both parts must be missing: a length of 0 counts as no data, while 4 bytes of data are
    // enough even with an empty path.
    EXPECT_TRUE(ELEMID(upath(), 1).isempty());
    EXPECT_TRUE(ELEMID(upath(), 0, 7).isempty());
    EXPECT_FALSE(ELEMID(upath(), 4, 7).isempty());
    EXPECT_FALSE(ELEMID(upath("/a"), 1).isempty());
    EXPECT_EQ(ELEMID(upath("/a"), 9, 7).data().size(), 4u); // more than a word is cut
    // The low byte is stored first, so 0x0201 becomes 1, 2. Only the two bytes asked for are
    // taken.
    EXPECT_EQ(ELEMID(upath("/a"), 2, 0x0201).data().dataptr(0)[1], 2);

    const ELEMID first(upath("/x"), 1);
    // Fills the array from a named and a temporary identifier, so each element must own its data
    // for delete[] to release it properly.
    ELEMID *arr = new ELEMID[2]{first, ELEMID(upath("/y"), 4, 7)};
    EXPECT_EQ(arr[0].id().unix_image(), "/x");
    EXPECT_EQ(arr[1].data().size(), 4u);
    delete[] arr;
    ELEMID *e = new ELEMID(upath("/a"), 1);
    e->setid(upath("/b/c"));
    EXPECT_EQ(e->id().unix_image(), "/b/c");
    delete e;
}

TEST(dirstats, stream_round_trip_and_forms)
{
    dirstats s;
    EXPECT_EQ(s.numdirs, 0);
    s.numdirs = 1;
    s.numfiles = 2;
    // The fraction .6 shows how the three forms differ: the stream keeps 3.6, the message rounds
    // to 4 and the XML element cuts to 3.
    s.numbytes = 3.6;
    std::stringstream io;
    s.write(io);
    EXPECT_EQ(io.str(), "1\n2\n3.6\n");
    dirstats back;
    back.read(io);
    EXPECT_EQ(back.numdirs, 1);
    EXPECT_EQ(back.numfiles, 2);
    EXPECT_DOUBLE_EQ(back.numbytes, 3.6);

    xml_messagep m = s.tomessage();
    EXPECT_EQ(m->name, "dirstats");
    EXPECT_EQ(m->get("numbytes"), "4"); // "%.0f" rounds
    EXPECT_EQ(m->get("numfiles"), "2");

    xmlNodePtr n = s.toxmlelement();
    // xmlGetProp returns a new string, which the caller has to release with xmlFree apart from the
    // node.
    xmlChar *bytes = xmlGetProp(n, reinterpret_cast<const xmlChar *>("numbytes"));
    EXPECT_STREQ(reinterpret_cast<const char *>(bytes), "3"); // the fraction is cut
    xmlFree(bytes);
    EXPECT_STREQ(reinterpret_cast<const char *>(n->name), "dirstats");
    xmlFreeNode(n);
}
