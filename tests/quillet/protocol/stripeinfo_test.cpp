// Stripe information: the 160-byte image with its parity group at 16, the
// names of kinds, states and modes, kind lookup by text and file name, the
// parity group operations with their warnings, validation reports, and the
// text and XML forms.
#include "quillet/protocol/stripeinfo.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

tstripeinfo stripe(uint32_t n, tstripekind kind = tstripekind::hashatomdata)
{
    return tstripeinfo(tstripeid::make(1, 2, n), kind, tnodeid(tdatacenter(1), 2), 3, 0xabcd);
}

TEST(StripeInfoTest, ImageLayout)
{
    tstripeinfo s = stripe(0x10);
    s.setparity(tstripekind::hashatomdata, 2, 6);
    s.parity[0] = 0x1122334455667788ull;
    s.parity.pcount = 1;
    s.flags = tstripeinfo::STFONSSD;
    s.activated = 0x01020304;
    fileref img = s.image();
    ASSERT_EQ(img.size(), 160u);
    const unsigned char *b = img.data();
    uint64_t id;
    memcpy(&id, b, 8);
    EXPECT_EQ(id, tstripeid::make(1, 2, 0x10).value());
    EXPECT_EQ(b[8], 2);                    // kind
    EXPECT_EQ(b[9], 0x02);                 // node id, low byte first
    EXPECT_EQ(b[11], 0x01);                // data centre
    EXPECT_EQ(b[13], 3);                   // disk
    EXPECT_EQ(b[14], 4);                   // flags
    EXPECT_EQ(b[15], tstripestate::READY); // state
    EXPECT_EQ(b[16], 0x88);                // the group's first member
    EXPECT_EQ(b[16 + 64], 2);              // placemode
    EXPECT_EQ(b[16 + 65], 2);              // group kind
    EXPECT_EQ(b[16 + 66], 1);              // pcount
    EXPECT_EQ(b[16 + 68], 6);              // pmax
    EXPECT_EQ(b[86], 0xcd);                // the word
    EXPECT_EQ(b[90], 0x04);                // activation
    for (int i = 94; i < 160; i++)
        EXPECT_EQ(b[i], 0) << i;
    tstripeinfo back = tstripeinfo::fromimage(b);
    EXPECT_EQ(back.parity, s.parity);
    EXPECT_EQ(back.stripeid(), s.stripeid());
    back.clearword();
    EXPECT_EQ(+back.word, 0u);
}

TEST(StripeInfoTest, DefaultsAndNullTest)
{
    tstripeinfo s;
    EXPECT_TRUE(s.isnull());
    EXPECT_EQ(+s.state, tstripestate::ONLINE);
    s.setparity(tstripekind::localparity, 0);
    EXPECT_FALSE(s.isnull());
    EXPECT_EQ(+s.parity.pmax, 8);
    tstripesummary sum;
    EXPECT_EQ(+sum.skind, tstripekind::DATA);
    EXPECT_EQ(+sum.state, tstripestate::OFFLINE);
    tstripesummary of(stripe(4));
    EXPECT_EQ(+of.disknum, 3u);
}

TEST(StripeInfoTest, KindsStatesAndModesByName)
{
    EXPECT_STREQ(tstripekind(9).shortname(), "LPAR");
    EXPECT_STREQ(tstripekind(13).longname(), "deletestripe");
    EXPECT_STREQ(tstripekind(14).shortname(), "UNKN");
    EXPECT_STREQ(tstripekind(200).longname(), "unknown");
    EXPECT_EQ(tstripekind::fromfilename("stripe.PAR").value(), 9);
    EXPECT_EQ(tstripekind::fromfilename("stripe").value(), 0);
    EXPECT_EQ(tstripekind::fromtext("Data").value(), 2);
    EXPECT_EQ(tstripekind::fromtext("HASHCOMPDATASTRIPE").value(), 3);
    EXPECT_EQ(tstripekind::fromtext("none").value(), 0);
    EXPECT_EQ(tstripekind(13).next().value(), 0);
    EXPECT_EQ(tstripekind(4).next().value(), 5);
    EXPECT_EQ(tstripekind::of(14), tstripekind::none);
    EXPECT_EQ(tstripekind(12).indexkind(), 12);
    EXPECT_EQ(tstripekind(14).indexkind(), 0);
    EXPECT_STREQ(tstripestate::name(3), "OFFLINE_MEDIA_ERROR");
    EXPECT_STREQ(tstripestate::name(8), "UNKNOWN");
    EXPECT_EQ(tstripestate::fromtext("restarting"), tstripestate::RESTARTING);
    EXPECT_EQ(tstripestate::fromtext("bogus"), 0);
    EXPECT_STREQ(tsplitstate::name(3), "PARITYSPLITTING_PARENT");
    EXPECT_STREQ(tplacemode::name(6), "FARPPAR2");
    EXPECT_STREQ(tplacemode::name(7), "UNKNOWN");
}

TEST(StripeInfoTest, GroupMembersAddRemoveAndCanAdd)
{
    kptest::logcapture log;
    parityelem g(3, 0, tstripekind::DATA);
    tstripeinfo a = stripe(1), b = stripe(2), c = stripe(3), d = stripe(4);
    g.add(a);
    g.add(a);
    EXPECT_EQ(+g.pcount, 1);
    EXPECT_TRUE(log.has("parityelem::add parity group already contains stripeid=")) << log.all();
    g.add(b);
    g.add(c);
    g.add(d); // full: refused
    EXPECT_EQ(+g.pcount, 3);
    EXPECT_EQ(g.canaddparity(3, 1, tstripekind::hashatomdata, d), 0); // count at the limit
    EXPECT_EQ(g.canaddparity(4, 1, tstripekind::hashatomdata, d), 1);
    EXPECT_EQ(g.canaddparity(4, 1, tstripekind::hashatomdata, a), 2);
    EXPECT_EQ(g.canaddparity(4, 1, tstripekind::hashindex, d), 0);
    EXPECT_TRUE(g.remove(b));
    EXPECT_EQ(+g.pcount, 2);
    EXPECT_EQ((uint64_t)g[0], a.stripeid().value());
    EXPECT_EQ((uint64_t)g[1], c.stripeid().value());
    EXPECT_EQ((uint64_t)g[2], 0u);
    EXPECT_FALSE(g.remove(b));
    EXPECT_TRUE(log.has("parityelem::remove stripe ")) << log.all();
    parityelem placed(8, 3, tstripekind::DATA);
    EXPECT_EQ(placed.canaddparity(8, 2, tstripekind::hashatomdata, a), 0);
    EXPECT_EQ(placed.canaddparity(8, 3, tstripekind::hashatomdata, a), 1);

    tstripeinfo p = stripe(7), q = stripe(8);
    p.setparity(tstripekind::hashatomdata, 0);
    q.setparity(tstripekind::hashatomdata, 0);
    tstripeinfo::makeparitypair(p, q);
    EXPECT_TRUE(p.parity.contains(q.stripeid()));
    EXPECT_TRUE(q.parity.contains(p.stripeid()));
    EXPECT_TRUE(p.paritycountcheck(1));
    EXPECT_FALSE(p.paritycountcheck(2));
    EXPECT_TRUE(p.paritycountcheck(0));
    EXPECT_EQ(p.canaddparity(8, 0, tstripekind::hashatomdata, a, false), 0); // READY: not asked
    EXPECT_EQ(p.canaddparity(8, 0, tstripekind::hashatomdata, a, true), 1);
    p.state = tstripestate::RESTARTING;
    EXPECT_EQ(p.canaddparity(8, 0, tstripekind::hashatomdata, a, false), 1);
}

TEST(StripeInfoTest, ValidationReportsEveryFailure)
{
    kptest::logcapture log;
    PARITYELEM bad(9, 0, 0);
    bad.pcount = 10;
    EXPECT_FALSE(parityelem::validate(bad));
    EXPECT_TRUE(log.has("parityelem::validate pmax value = 9 out of range 0 .. 8")) << log.all();
    EXPECT_TRUE(log.has("parityelem::validate pcount value = 10 out of range 0 .. 9")) << log.all();
    EXPECT_TRUE(parityelem::validate(PARITYELEM()));
    stripelistitem s(stripe(1));
    s.disknum = 17;
    s.state = 8;
    EXPECT_FALSE(s.validate());
    for (const char *text : {"tstripeinfo::validate disknum value = 17", "tstripeinfo::validate stripestate",
                             "stripelistitem::validate errors found in stripe"})
        EXPECT_TRUE(log.has(text)) << text;
}

TEST(StripeInfoTest, EffectiveKindTextAndXml)
{
    tstripeinfo s = stripe(5, tstripekind::localparity);
    s.setparity(tstripekind::hashatomdata, 1, 4);
    EXPECT_EQ(s.effectivekind(), tstripekind::hashatomdata);
    EXPECT_EQ(stripe(5, tstripekind::manage).effectivekind(), tstripekind::manage);
    s.parity.add(stripe(9));
    s.flags = tstripeinfo::STFCHUNKIDS | tstripeinfo::STFDELETEDRECS;
    ustring member = stripe(9).stripeid().image();
    EXPECT_EQ(s.parity.text(),
              ustring::sprintf("[kind=DATA mode=NEARINDX max=4 count=1 group {%s}]", member.c_str()));
    EXPECT_EQ(parityelem().text(), "[kind=NONE mode=ANYWHERE max=8 count=0]");
    EXPECT_NE(s.text().find("flags=[stfchunkids,stfdeletedrecs]"), -1);
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "stripes");
    s.toxml(root);
    xmlBufferPtr buf = xmlBufferCreate();
    xmlNodeDump(buf, nullptr, root, 0, 0);
    std::string xml = (const char *)xmlBufferContent(buf);
    EXPECT_NE(
        xml.find(
            "<parityinfo kind=\"DATA\" mode=\"NEARINDX\" max=\"4\" count=\"1\"><group><safestripe id=\""),
        std::string::npos)
        << xml;
    EXPECT_NE(xml.find("flags=\"stfchunkids,stfdeletedrecs\""), std::string::npos) << xml;
    xmlBufferFree(buf);
    xmlFreeNode(root);
}

} // namespace
