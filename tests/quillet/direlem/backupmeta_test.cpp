// Tests of backup metadata records: the answers of server-side records, of
// records over a backup object and of empty ones, the derived location, root
// element, image and XML forms, the ordered list and the run's work context.

#include "quillet/direlem/backupmeta.h"

#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace
{

// Engine time counts ten million ticks to the second, so one tick is 100 nanoseconds. The tests
// add bare numbers to a time to move it by ticks, and multiples of TICKS to move it by whole
// seconds.
const uint64_t TICKS = 10000000ULL;
// Engine time of Unix seconds s.
uint64_t ft(uint64_t s)
{
    // 11644473600 is the number of seconds from 1601-01-01 to 1970-01-01. It is added before
    // scaling: 1577836800 becomes 13222310400 seconds, then 132223104000000000 ticks, which fits
    // easily in 64 bits.
    return (s + 11644473600ULL) * TICKS;
}
const uint64_t T2020 = ft(1577836800); // 2020-01-01 00:00:00 UTC

// Fills all 20 bytes of a hash with b, so a test can name the hash it expects by a single byte.
hashcode hashof(unsigned char b)
{
    unsigned char bytes[20];
    memset(bytes, b, sizeof bytes);
    return hashcode(bytes);
}

// Makes a used server-side record. Tests that need more fields set them on the returned copy
// before wrapping it in a backupmeta.
roothashlistrec rec(uint32_t labelnum, uint64_t created, uint32_t extraflags = 0)
{
    roothashlistrec r;
    r.flags = roothashlistrec::F_USED | extraflags;
    r.labelnum = labelnum;
    r.created = created;
    // Setting bit 0x10 keeps the hash from being all zero, even for label number 0. Label 3 gives
    // bytes of 0x13 and label 7 gives 0x17. Labels that differ only in that bit, such as 1 and 17,
    // would share a hash.
    r.roothash = hashof((unsigned char)(labelnum | 0x10));
    return r;
}

// A backup kept by some other store, answering from fixed fields.
class fakebackup : public backupmeta::backupobject
{
  public:
    location_types::SavesetId savesetid() const override { return ssid; }
    uint64_t created() const override { return createdtime; }
    uint64_t expires() const override { return expirytime; }
    int64_t totalbytes() const override { return bytes; }
    ustring label() const override { return labeltext; }
    bool partial() const override { return ispartial; }
    ::backuptype backuptype() const override { return ::backuptype(type); }
    ::retentiontypes retentiontypes() const override { return ::retentiontypes(retention); }
    ::pluginid pluginid() const override { return ::pluginid(pid); }
    // When hasmetadata is false the answer is false and out is left as the caller had it, so a
    // caller must look at the result before using the id.
    bool metadataid(location_types::MetadataId &out) const override
    {
        if (!hasmetadata) return false;
        out = location_types::MetadataId(metahash);
        return true;
    }

    // The fields can be changed after a record has been made over the object. Tests keep their own
    // pointer to it and use that to see which answers are asked for afresh.
    location_types::SavesetId ssid{(uint64_t)42};
    uint64_t createdtime = T2020;
    uint64_t expirytime = 0;
    int64_t bytes = 12345;
    ustring labeltext{"nightly"};
    bool ispartial = true;
    uint32_t type = 4;
    uint8_t retention = retentiontypes::weekly;
    int32_t pid = 3001;
    bool hasmetadata = true;
    hashcode metahash = hashof(0xAB);
};

// Makes a record over a new fake with the given time and save-set id. The local pointer goes away
// on return, so the record's share is what keeps the object alive.
backupmeta objrecord(uint32_t kind, uint64_t created, uint64_t ssid)
{
    auto o = std::make_shared<fakebackup>();
    o->createdtime = created;
    o->ssid = location_types::SavesetId(ssid);
    return backupmeta(kind, o);
}

// Copies into a std::string, so comparisons with literals go by content and the result outlives a
// temporary ustring.
std::string text(const ustring &u)
{
    return u.c_str();
}

} // namespace

// Pins the answer of each getter when there is neither a server record nor an object to ask.
// Callers get zeros and empty values rather than a failure.
TEST(backupmeta, empty_record_answers_defaults)
{
    backupmeta m;
    EXPECT_EQ(m.kind, 0u);
    EXPECT_TRUE(m.record.roothash.isnull());
    EXPECT_TRUE(m.isnull());
    EXPECT_TRUE(m.isempty());
    EXPECT_EQ(text(m.image()), "Backup metadata on UNKNOWN");
    EXPECT_TRUE(m.savesetid().isempty());
    EXPECT_EQ(m.savesetid_value(), 0u);
    EXPECT_EQ(m.created(), 0u);
    EXPECT_EQ(m.totalbytes(), 0);
    EXPECT_TRUE(m.label().empty());
    EXPECT_FALSE(m.isflagged());
    EXPECT_EQ(m.backuptype().type(), 0u);
    // Type 0 counts as valid here. A type byte that is out of range also answers 0 but is not
    // valid, so valid() is what tells the two apart.
    EXPECT_TRUE(m.backuptype().valid());
    EXPECT_EQ(m.pluginid().number(), 0);
    EXPECT_EQ(m.zqrindex(), 0);
    // The empty record answers 1, while a record over an object answers 0 in
    // object_record_asks_the_object. The two defaults are not interchangeable.
    EXPECT_EQ(m.appconsistenttype().value(), 1);
    EXPECT_EQ(m.location().media, (uint32_t)location::media_unknown);
    EXPECT_TRUE(m.location().metadataid.isempty());

    // A kind other than 1 without an object answers the same way.
    backupmeta other(9, std::shared_ptr<backupmeta::backupobject>());
    EXPECT_TRUE(other.isnull());
    EXPECT_EQ(text(other.image()), "Backup metadata on UNKNOWN");
}

TEST(backupmeta, server_record_reads_its_fields)
{
    roothashlistrec r = rec(7, T2020 + 5, roothashlistrec::F_PARTIAL | roothashlistrec::F_WEEKLY |
                                             roothashlistrec::F_YEARLY | roothashlistrec::F_TYPEVALID);
    r.expires = T2020 + 100;
    r.zqrindex = 3;
    r.backuptype = 1;
    r.label = rhlLabel("weekend", nullptr, 5, 6);
    r.label.taghash = 0x42;
    // Newer form: plug-in 2005, tier 2, consistency 3 (file).
    r.backupword = roothashlistrec::W_NEWFORMAT | 2005u | (2u << roothashlistrec::W_TIERSHIFT) |
                   (3u << roothashlistrec::W_APPSHIFT);
    backupmeta m(r, backupmeta::kind_server);

    // A server record has no save-set id of its own to give, so its label number answers in that
    // place, both as text and as a number.
    EXPECT_EQ(text(m.savesetid().image()), "7");
    EXPECT_EQ(m.savesetid_value(), 7u);
    EXPECT_EQ(m.created(), T2020 + 5);
    EXPECT_EQ(m.expires(), T2020 + 100);
    EXPECT_EQ(text(m.label()), "weekend");
    EXPECT_TRUE(m.partial());
    EXPECT_TRUE(m.isflagged());
    EXPECT_EQ(m.backuptype().type(), 1u);
    EXPECT_EQ(m.retentiontypes().bits, retentiontypes::weekly | retentiontypes::yearly);
    EXPECT_EQ(m.pluginid().number(), 2005);
    EXPECT_EQ(m.zqrindex(), 3);
    EXPECT_EQ(m.taghash(), 0x42);
    EXPECT_TRUE(m.istiered());
    EXPECT_EQ(m.appconsistenttype().value(), 3);
    EXPECT_FALSE(m.isnull());

    // Without the type-valid bit the type and appliance index bytes are noise.
    r.flags &= ~roothashlistrec::F_TYPEVALID;
    backupmeta untyped(r, backupmeta::kind_server);
    // The bytes 1 and 3 are still in r. Clearing the one flag is enough to make both answers 0.
    EXPECT_EQ(untyped.backuptype().type(), 0u);
    EXPECT_EQ(untyped.zqrindex(), 0);

    // An out-of-range type byte gives type 0 with an error, not an exception.
    r.flags |= roothashlistrec::F_TYPEVALID;
    // The flag had to be set again first, otherwise the 200 would be ignored as in the untyped
    // record and the range check would not be reached.
    r.backuptype = 200;
    backupmeta bad(r, backupmeta::kind_server);
    EXPECT_EQ(bad.backuptype().type(), 0u);
    EXPECT_FALSE(bad.backuptype().valid());
}

// Each case gives a label length, the precise size, the float size and the expected answer. The
// precise size counts only if it is above zero and the label leaves its bytes free; otherwise the
// float is cut to a whole number, so 99.9 gives 99 and not 100.
TEST(backupmeta, server_total_bytes_follows_label_length_and_size_field)
{
    struct {
        size_t labellen;
        int64_t totalbytes;
        float totalbytes32;
        int64_t expected;
    } cases[] = {
        {48, 5000000000LL, 12.75f, 5000000000LL}, // precise field wins
        {0, 77, 1.5f, 77},
        {48, 0, 12.75f, 12},   // no precise size: the float, truncated
        {48, -3, 99.9f, 99},   // a negative size is no size
        {49, 5000000000LL, 12.75f, 12}, // a full label overlaps the precise field
    };
    for (const auto &c : cases) {
        roothashlistrec r = rec(1, T2020);
        // Clearing the whole text first means no earlier label bytes can add to the length, which
        // must come from labellen alone.
        memset(r.label.text, 0, sizeof r.label.text);
        memset(r.label.text, 'x', c.labellen);
        r.totalbytes = c.totalbytes;
        r.totalbytes32 = c.totalbytes32;
        EXPECT_EQ(backupmeta(r, backupmeta::kind_server).totalbytes(), c.expected)
            << "label " << c.labellen << " totalbytes " << c.totalbytes;
    }
}

// A server record made from a hash alone is judged by that hash. Its flags and label number stay 0
// without making it null.
TEST(backupmeta, root_hash_record_is_null_only_with_null_hash)
{
    EXPECT_TRUE(backupmeta(backupmeta::kind_server, hashcode::nullhash()).isnull());
    backupmeta m(backupmeta::kind_server, hashof(9));
    EXPECT_FALSE(m.isnull());
    EXPECT_EQ(hashcode(m.record.roothash), hashof(9));
    // EXPECT_EQ takes its arguments by reference. The braces hand it a copy of the field instead
    // of the field itself.
    EXPECT_EQ(uint32_t{m.record.flags}, 0u);
    EXPECT_EQ(uint32_t{m.record.labelnum}, 0u);
    EXPECT_TRUE(m.label().empty());
    // The same hash under another kind names nothing without an object.
    EXPECT_TRUE(backupmeta(backupmeta::kind_catalogue, hashof(9)).isnull());
}

TEST(backupmeta, object_record_asks_the_object)
{
    auto o = std::make_shared<fakebackup>();
    o->expirytime = T2020 + 50;
    backupmeta m(backupmeta::kind_catalogue, o);
    EXPECT_EQ(text(m.savesetid().image()), "42");
    EXPECT_EQ(m.savesetid_value(), 42u);
    EXPECT_EQ(m.created(), T2020);
    EXPECT_EQ(m.expires(), T2020 + 50);
    EXPECT_EQ(m.totalbytes(), 12345);
    EXPECT_EQ(text(m.label()), "nightly");
    EXPECT_TRUE(m.partial());
    EXPECT_TRUE(m.isflagged());
    EXPECT_EQ(m.backuptype().type(), 4u);
    EXPECT_EQ(m.retentiontypes().bits, retentiontypes::weekly);
    EXPECT_EQ(m.pluginid().number(), 3001);
    // The fake overrides nothing for this and the next four answers, so they are what a record
    // over an object gives when the object has no say in them.
    EXPECT_EQ(m.zqrindex(), 1);
    EXPECT_EQ(m.taghash(), 0);
    EXPECT_FALSE(m.istiered());
    EXPECT_EQ(m.appconsistenttype().value(), 0);
    EXPECT_EQ(m.sealstate().value, sealstate::complete);
    // The embedded server record stays blank, yet the whole is not null. With an object present,
    // the object's save-set id decides, as emptying it further down shows.
    EXPECT_TRUE(m.record.roothash.isnull());
    EXPECT_FALSE(m.isnull());

    // Copies share the object.
    backupmeta copy = m;
    // The change is made through o after the copy was taken. Seeing it through the copy proves
    // that the label is read from the shared object on each call and not kept in the record.
    o->labeltext = "changed";
    EXPECT_EQ(text(copy.label()), "changed");

    o->ssid = location_types::SavesetId();
    EXPECT_TRUE(m.isnull());
    // An id that is not wholly a number has the value 0. The leading 12 is not taken from it.
    o->ssid = location_types::SavesetId(ustring("12ab"));
    EXPECT_EQ(m.savesetid_value(), 0u);
}

// The kind picks the medium, and the ids come from the record's hash or from the object. A server
// location carries only the hash as its metadata id, 0x13 for label 3, and leaves the save-set id
// empty although savesetid() would answer 3.
TEST(backupmeta, location_by_kind)
{
    backupmeta server(rec(3, T2020), backupmeta::kind_server);
    location l = server.location();
    EXPECT_EQ(l.media, (uint32_t)location::media_peld);
    EXPECT_EQ(l.metadataid.tohash(), hashof(0x13));
    EXPECT_TRUE(l.savesetid.isempty());

    auto o = std::make_shared<fakebackup>();
    location cat = backupmeta(backupmeta::kind_catalogue, o).location();
    EXPECT_EQ(cat.media, (uint32_t)location::media_cat);
    EXPECT_EQ(cat.metadataid.tohash(), hashof(0xAB));
    EXPECT_TRUE(cat.savesetid == 42u);

    // Kind 7 has no medium of its own, but the object is still asked, so both ids are filled in.
    location other = backupmeta(7, o).location();
    EXPECT_EQ(other.media, (uint32_t)location::media_unknown);
    EXPECT_EQ(other.metadataid.tohash(), hashof(0xAB));
    EXPECT_TRUE(other.savesetid == 42u);

    // Without a metadata id the object's save-set id is not enough.
    o->hasmetadata = false;
    // The object still has save-set id 42, but the result equals a default location: medium and
    // save-set id are dropped along with the missing metadata id.
    location none = backupmeta(backupmeta::kind_catalogue, o).location();
    EXPECT_TRUE(none == location());
}

TEST(backupmeta, todirelem_builds_the_root_directory)
{
    backupmeta server(rec(3, T2020), backupmeta::kind_server);
    DIRELEMp e = server.todirelem();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isdir());
    EXPECT_EQ(e->gethash(), hashof(0x13));
    // ASSERT_TRUE leaves the test when the pointer is null, so the lines below can follow it.
    ASSERT_TRUE(e->getmetadataid());
    EXPECT_EQ(e->getmetadataid()->media, (uint32_t)location::media_peld);
    EXPECT_EQ(e->getmetadataid()->metadataid.tohash(), hashof(0x13));
    ASSERT_TRUE(e->getdataloc());
    // The creation time in ticks serves as the backup id of the data location.
    EXPECT_EQ(e->getdataloc()->backupid, T2020);
    EXPECT_TRUE(e->getdataloc()->clientid.empty());

    // An object record keeps the element's hash null and its catalogue ids.
    backupmeta cat = objrecord(backupmeta::kind_catalogue, T2020 + 1, 8);
    DIRELEMp c = cat.todirelem();
    EXPECT_TRUE(c->isdir());
    EXPECT_TRUE(c->gethash().isnull());
    ASSERT_TRUE(c->getmetadataid());
    EXPECT_EQ(c->getmetadataid()->media, (uint32_t)location::media_cat);
    EXPECT_EQ(c->getdataloc()->backupid, T2020 + 1);
}

TEST(backupmeta, image_per_kind)
{
    // 61 seconds past midnight must print as 00:01:01. The image shows the first five bytes of the
    // hash, ten hex digits, and then dots.
    roothashlistrec r = rec(7, T2020 + 61 * TICKS);
    r.roothash = hashof(0xC5);
    EXPECT_EQ(text(backupmeta(r, backupmeta::kind_server).image()),
              "Backup metadata on PELD, labelnum=7, roothash=c5c5c5c5c5..., mtime=2020-01-01 00:01:01");

    auto o = std::make_shared<fakebackup>();
    backupmeta m(backupmeta::kind_catalogue, o);
    // The medium's wording is taken from location().image itself, so this test pins only what
    // follows it. The fake's expiry of 0 prints as NullValue.
    std::string expected = "Backup metadata on " + text(m.location().image(false)) +
                           ", SavesetId=42, label=nightly, clientSaveTime=2020-01-01 00:00:00, expires=NullValue";
    EXPECT_EQ(text(m.image()), expected);
}

// Times are cut to whole seconds before comparing. T2020 + TICKS - 1 is the last tick of the same
// second, so neither record is older, while one tick more makes the first one older. A creation
// time of 0 gets no special treatment and is older than 2020.
TEST(backupmeta, isolder_compares_whole_seconds)
{
    struct {
        uint64_t a, b;
        bool older;
    } cases[] = {
        {T2020, T2020 + TICKS, true},
        {T2020 + TICKS, T2020, false},
        {T2020, T2020 + TICKS - 1, false}, // same second
        {0, T2020, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(backupmeta::isolder(backupmeta(rec(1, c.a), 1), backupmeta(rec(2, c.b), 1)), c.older)
            << c.a << " vs " << c.b;
}

TEST(backupmeta, xml_of_server_record)
{
    // The two extra ticks vanish from created, which is in Unix seconds, and survive in
    // created_prectime, which is the full engine time in hex.
    roothashlistrec r = rec(9, T2020 + 2, roothashlistrec::F_DAILY | roothashlistrec::F_TYPEVALID);
    r.label = rhlLabel("lbl", nullptr, 4, 5);
    r.label.taghash = 6;
    r.backuptype = 1;
    r.zqrindex = 2;
    r.expires = T2020 + 3 * TICKS;
    r.totalbytes = 1000;
    // The plug-in number sits unshifted at the bottom of the word, with the tier, the consistency
    // and the percentage shifted above it. A wrong shift or mask would show up in pid, tier,
    // appconsistent or percentnew.
    r.backupword = roothashlistrec::W_NEWFORMAT | roothashlistrec::W_ENCRYPTED | 2005u |
                   (1u << roothashlistrec::W_TIERSHIFT) | (2u << roothashlistrec::W_APPSHIFT) |
                   (37u << roothashlistrec::W_PERCENTSHIFT);
    backupmeta m(r, backupmeta::kind_server);
    // The arguments are the backup tag, the switch for the detailed form, and the application
    // version. The empty version is what comes out as "unavailable".
    xml_messagep x = m.xml(ustring("tagA"), true, ustring());
    ASSERT_TRUE(x);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"pid", "2005"},
        {"pidnum", "2005"},
        {"ispresentbytes", "0"},
        {"percentnew", "37"},
        {"newformat", "1"},
        {"isencrypted", "1"},
        {"backuptype_internal", "incremental"},
        {"label", "lbl"},
        {"rhllabel_taghash", "6"},
        {"rhllabel_aux1", "4"},
        {"rhllabel_aux2", "5"},
        {"labelnum", "9"},
        {"created", "1577836800"},
        {"created_prectime", text(ustring::sprintf("%#lx", (unsigned long)(T2020 + 2)))},
        {"totalbytes", "1000"},
        {"expires", "1577836803"},
        {"retentiontype", "daily"},
        {"partial", "0"},
        {"backuptype", "Incremental"},
        {"zqrindex", "2"},
        {"appconsistent", "app"},
        {"tier", "1"},
        {"appversion", "unavailable"},
        {"backuptag", "tagA"},
    };
    for (const auto &w : want) {
        // Asking contains as well tells a missing key from one with a wrong value.
        EXPECT_TRUE(x->contains(ustring(w.first.c_str()))) << w.first;
        EXPECT_EQ(text(x->get(ustring(w.first.c_str()))), w.second) << w.first;
    }
    // The detailed form of a server record names its label number, not a save-set id, even though
    // savesetid() has an answer.
    EXPECT_FALSE(x->contains(ustring("savesetid")));
    EXPECT_NE(text(m.xmlimage(ustring("tagA"), true, ustring())).find("labelnum=\"9\""), std::string::npos);
}

TEST(backupmeta, xml_of_object_record_without_detail)
{
    backupmeta m = objrecord(backupmeta::kind_catalogue, T2020, 55);
    xml_messagep x = m.xml(ustring(), false, ustring("2.1"));
    EXPECT_EQ(text(x->get(ustring("savesetid"))), "55");
    EXPECT_EQ(text(x->get(ustring("pid"))), "3001");
    // An expiry of 0 stays 0 in both forms. Shifted to Unix time like other values it would land
    // before 1970.
    EXPECT_EQ(text(x->get(ustring("expires"))), "0");
    EXPECT_EQ(text(x->get(ustring("expires_prectime"))), "0");
    EXPECT_EQ(text(x->get(ustring("zqrindex"))), "1");
    EXPECT_EQ(text(x->get(ustring("appconsistent"))), "not_available");
    EXPECT_EQ(text(x->get(ustring("appversion"))), "2.1");
    // These keys belong to the detailed form or, for backuptag, to a call that passes a tag. This
    // call asks for neither.
    for (const char *absent : {"label", "labelnum", "newformat", "backuptype_internal", "backuptag"})
        EXPECT_FALSE(x->contains(ustring(absent))) << absent;

    // Another kind over the same object names no save-set id in its form.
    backupmeta plain = objrecord(7, T2020, 55);
    EXPECT_FALSE(plain.xml(ustring(), false, ustring())->contains(ustring("savesetid")));
}

// Order 1 is newest first and order 2 oldest first, with equal times settled by save-set id in the
// same direction. Ids compare as numbers: at time 20 the falling order is 10, 9, 3, where text
// would put 10 last. The times are a few ticks apart, so sorting goes by the full time and not by
// the whole seconds of isolder.
TEST(backupmetalist, sorts_by_time_then_saveset_id)
{
    backupmetalist l;
    l.push_back(objrecord(6, 10, 1));
    l.push_back(objrecord(6, 30, 2));
    l.push_back(objrecord(6, 20, 3));
    l.push_back(objrecord(6, 20, 10));
    l.push_back(objrecord(6, 20, 9));
    EXPECT_EQ(l.order, 0);

    // The list is captured by reference, so each call reads the order as it stands then.
    auto ids = [&l]() {
        std::vector<uint64_t> v;
        for (const backupmeta &m : l.records)
            v.push_back(m.savesetid_value());
        return v;
    };
    l.sort(1);
    EXPECT_EQ(l.order, 1);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{2, 10, 9, 3, 1}));
    l.sort(2);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 3, 9, 10, 2}));

    // Sorting to the order the list is already in leaves it as it stands,
    // even when its records were changed behind its back.
    std::swap(l.records[0], l.records[4]);
    // The list already has order 2, so nothing moves and the swapped ends, 2 and 1, stay swapped.
    // Code that changes records directly cannot rely on a repeated sort to the same order.
    l.sort(2);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{2, 3, 9, 10, 1}));

    // Appending makes the list unsorted again.
    l.push_back(objrecord(6, 5, 4));
    EXPECT_EQ(l.order, 0);
    // Order -1 also puts the oldest first, so the new record at time 5 leads. The value asked for
    // is kept in order as it is.
    l.sort(-1);
    EXPECT_EQ(l.order, -1);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{4, 1, 3, 9, 10, 2}));
}

TEST(backupmetalist, from_and_to_root_hash_list)
{
    // The records go in out of time order on purpose, since the list arranges them itself.
    roothashlist list(4);
    ASSERT_TRUE(list.add(rec(1, T2020 + 30)));
    ASSERT_TRUE(list.add(rec(2, T2020 + 10)));
    ASSERT_TRUE(list.add(rec(3, T2020 + 20)));

    backupmetalist l(list, backupmeta::kind_server);
    ASSERT_EQ(l.count(), 3u);
    EXPECT_EQ(l.order, 0);
    for (uint32_t i = 0; i < 3; i++) {
        roothashlistrec r;
        // The comparison is with the list's own record at i and not with the order of the add
        // calls, which would be 1, 2, 3 where the list holds 2, 3, 1.
        ASSERT_TRUE(list.getrecord(&r, i));
        EXPECT_EQ(l.records[i].kind, 1u);
        EXPECT_EQ(uint32_t{l.records[i].record.labelnum}, uint32_t{r.labelnum});
        EXPECT_EQ(uint64_t{l.records[i].record.created}, uint64_t{r.created});
    }

    backupmeta out = objrecord(6, 1, 1);
    // Three records have indexes 0 to 2, so 3 is just past the end. Starting out with kind 6 makes
    // any write by the failed call visible.
    EXPECT_FALSE(l.get(3, out));
    EXPECT_EQ(out.kind, 6u); // untouched
    ASSERT_TRUE(l.get(2, out));
    EXPECT_EQ(out.kind, 1u);
    EXPECT_EQ(uint32_t{out.record.labelnum}, uint32_t{l.records[2].record.labelnum});

    // Back to a list: every server record, the list keeping itself oldest first;
    // a record without a label number has no place in it.
    l.push_back(backupmeta());
    roothashlist back = l.toroothashlist();
    ASSERT_TRUE(back.hasstorage());
    EXPECT_EQ(back.count(), 3u);
    roothashlistrec first;
    ASSERT_TRUE(back.getrecord(&first, 0));
    // Label 2 has the earliest time, T2020 + 10, so it comes first. The latest time is that of
    // label 1.
    EXPECT_EQ(uint32_t{first.labelnum}, 2u);
    EXPECT_EQ(back.mostRecentTime(), T2020 + 30);
}

TEST(backupmetalist, print_logs_one_line_per_record)
{
    // The capture has to exist before print is called for the lines to be counted.
    kptest::logcapture log;
    backupmetalist l;
    l.push_back(backupmeta(rec(5, T2020), 1));
    l.push_back(backupmeta());
    l.print();
    EXPECT_EQ(log.count("Backup metadata on PELD, labelnum=5"), 1) << log.all();
    EXPECT_EQ(log.count("Backup metadata on UNKNOWN"), 1) << log.all();
}

TEST(workcontext, starts_at_zero_and_lives_while_held)
{
    int ownerstandin = 0;
    // The address of an int serves as owner because the test only compares the pointer. This holds
    // only as long as workcontext does not read through it.
    context *owner = reinterpret_cast<context *>(&ownerstandin);
    workcontextref run(new workcontext(owner));
    EXPECT_EQ(run->backuptime, 0u);
    EXPECT_EQ(run->expiretime, 0u);
    EXPECT_EQ(run->sequence, 0u);
    EXPECT_EQ(run->backupstate, 0u);
    EXPECT_EQ(run->sealtime, 0u);
    EXPECT_EQ(run->owner, owner);
    EXPECT_EQ(run->getrefcount(), 1);
    {
        // The second reference shares the object: the count rises to 2, and the sequence written
        // through it is seen through run. Leaving the block gives the count back without ending
        // the object.
        workcontextref ctx = run;
        ctx->sequence = 12;
        EXPECT_EQ(run->getrefcount(), 2);
    }
    EXPECT_EQ(run->sequence, 12u);
    EXPECT_EQ(run->getrefcount(), 1);
}
