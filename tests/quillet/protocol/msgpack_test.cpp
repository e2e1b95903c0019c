// Message packing: values survive a pack and an unpack through every kind of
// place, the first step of a request resets a reused message, a request of
// another command and a fixed record of the wrong size are refused with
// server_exception 3, damaged list parts (short, one byte long, a count whose
// size wraps in 32 bits) set error 19 and leave the caller's list empty, and
// the data parts are byte for byte what python's struct module builds.
#include "quillet/base/hashtype.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/base/server_exception.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string.h>

using namespace msgpack_base;
using namespace msgpack_c;

namespace
{

hashcode somehash(unsigned char seed)
{
    unsigned char b[20];
    for (int i = 0; i < 20; i++)
        b[i] = (unsigned char)(seed + i);
    return hashcode(b);
}

fileref bytesof(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

std::string content(const fileref &f)
{
    std::string s(f.size(), '\0');
    if (!s.empty()) f.get()->getslice(0, (uint32_t)s.size(), s.data());
    return s;
}

std::string hex(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        out += ustring::sprintf("%02x", c).c_str();
    return out;
}

tpersistentkey key(const std::string &s)
{
    return tpersistentkey(1, bytesof(s));
}

tpersistentvalue value(const std::string &s)
{
    return tpersistentvalue(2, bytesof(s));
}

} // namespace

TEST(msgpack, values_round_trip_through_every_place)
{
    message m;
    packbase p(m);
    hashcode h = somehash(7);
    uint8_t kind = 0x19; // high bits are not part of a hash kind
    fileref data = bytesof("chunk");
    add_hash_data(p, PACK, h, kind, data);
    EXPECT_EQ(m.number(), MSGNO_ADD_HASH_DATA);
    hashcode h2;
    uint8_t kind2 = 0;
    fileref data2;
    add_hash_data(p, UNPACK, h2, kind2, data2);
    EXPECT_EQ(h2, h);
    EXPECT_EQ(kind2, 9);
    EXPECT_EQ(data2.get(), data.get()); // shared, not copied

    // long: low 32 bits out, sign-extended back; short: low 16 bits.
    uint32_t aux = 5;
    int64_t l = 0x100000000LL;
    get_hash_data(p, PACK, h, aux, l);
    EXPECT_EQ(m.arg(5), 0u);
    m.setarg(5, 0xFFFFFFFFu);
    get_hash_data(p, UNPACK, h2, aux, l);
    EXPECT_EQ(l, -1);
    int32_t i6 = 0;
    uint16_t s5 = 0x2345;
    m.setarg(5, 0x12345);
    fileref none;
    gethashdatahints_reply(p, UNPACK, i6, s5, none);
    EXPECT_EQ(s5, 0x2345);
    s5 = (uint16_t)0x12345;
    gethashdatahints_reply(p, PACK, i6, s5, none);
    EXPECT_EQ(m.arg(5), 0x2345u);

    // wide and the long header's stripe id.
    ustring text("offset");
    uint32_t w5 = 3;
    uint64_t w0 = 0x1122334455667788ULL, w2 = 42, stripe = 0xABCDEF0012345678ULL;
    clientonly_getndmphistlist(p, PACK, text, w5, w0, w2, stripe);
    EXPECT_TRUE(m.flags() & message::FLAG_X);
    EXPECT_EQ(m.arg(0), 0x55667788u);
    EXPECT_EQ(m.arg(1), 0x11223344u);
    ustring t2;
    uint64_t r0 = 0, r2 = 0, rs = 0;
    clientonly_getndmphistlist(p, UNPACK, t2, w5, r0, r2, rs);
    EXPECT_EQ(t2, text);
    EXPECT_EQ(r0, w0);
    EXPECT_EQ(r2, w2);
    EXPECT_EQ(rs, stripe);

    // double, bool and code places.
    double d = 12.5;
    bool b = true;
    uint32_t a6 = 1, a5 = 2;
    vqdping_reply(p, PACK, d, b, a6, a5, data);
    double d2 = 0;
    bool b2 = false;
    vqdping_reply(p, UNPACK, d2, b2, a6, a5, data2);
    EXPECT_EQ(d2, 12.5);
    EXPECT_TRUE(b2);
    tservercode c = SC_13;
    index_datacenter_map(p, PACK, c);
    m.setarg(5, 14);
    index_datacenter_map(p, UNPACK, c);
    EXPECT_EQ(c, SC_DEFAULT);
    m.setarg(5, 4);
    index_datacenter_map(p, UNPACK, c);
    EXPECT_EQ(c, SC_4);

    // An IPv4 address goes as GETSERVERCONNECTION, any other as the 6 form.
    ipaddress v4;
    v4.set("127.0.0.1", 4000);
    getserverconnection(p, PACK, v4);
    EXPECT_EQ(m.number(), MSGNO_GETSERVERCONNECTION);
    ipaddress back;
    getserverconnection(p, UNPACK, back);
    EXPECT_EQ(back.text(), v4.text());
    ipaddress v6;
    v6.set("::1", 4001);
    getserverconnection(p, PACK, v6);
    EXPECT_EQ(m.number(), MSGNO_GETSERVERCONNECTION6);
    getserverconnection(p, UNPACK, back);
    EXPECT_EQ(back.text(), v6.text());

    // A log entry stores and loads itself through the data part.
    struct logentry {
        std::string text;
        void store(fileref &f) const { f = bytesof(text); }
        void load(const fileref &f) { text = content(f); }
    } line{"uplink line"}, lineback;
    syslog(p, PACK, line);
    EXPECT_EQ(m.number(), MSGNO_SYSLOG);
    syslog(p, UNPACK, lineback);
    EXPECT_EQ(lineback.text, "uplink line");

    // Lock requests carry the direction in the kind byte.
    bool lock = false;
    requestlock(p, PACK, lock, h);
    EXPECT_EQ(m.kind(), 0);
    bool lock2 = true;
    requestlock(p, UNPACK, lock2, h2);
    EXPECT_FALSE(lock2);
    EXPECT_EQ(h2, h);
}

TEST(msgpack, request_packed_over_a_reply_resets_it)
{
    message m = message::newbody(MSGNO_LOOKUP_PATH);
    m.setflags(message::FLAG_R, true);
    m.setdata(bytesof("old reply"));
    packbase p(m);
    hashcode h = somehash(1);
    hash_is_present(p, PACK, h);
    EXPECT_FALSE(m.flags() & message::FLAG_R);
    EXPECT_EQ(m.number(), MSGNO_HASH_IS_PRESENT);
    EXPECT_EQ(m.datasize(), 0u);

    // A reply keeps number and flags and drops the data.
    m.setdata(bytesof("x"));
    m.setflags(message::FLAG_R, true);
    hash_is_present_reply(p, PACK);
    EXPECT_TRUE(m.flags() & message::FLAG_R);
    EXPECT_EQ(m.datasize(), 0u);
}

TEST(msgpack, refused_unpacks_throw_invalid_parameters)
{
    kptest::logcapture log;
    message m = message::newbody(MSGNO_HASH_IS_PRESENT);
    packbase p(m);
    ustring path;
    hashcode h;
    try {
        lookup_path(p, UNPACK, path, h);
        FAIL() << "wrong command unpacked";
    } catch (const server_exception &e) {
        EXPECT_EQ(e.code(), MSG_ERR_INVALID_PARAMETERS);
    }
    EXPECT_TRUE(log.has("msgpack_base::packbase::command unpacking wrong command cmd=42"));

    m.setdata(bytesof(std::string(70, 'i')));
    unsigned char info[71];
    EXPECT_THROW(getpersistentinfo_reply(p, UNPACK, info), server_exception);
    EXPECT_TRUE(log.has("unpacking wrong data size 70 != 71"));

    double a, b;
    m.setdata(bytesof(std::string(15, 'd')));
    EXPECT_THROW(p.twodoublesdata(UNPACK, a, b), server_exception);
    EXPECT_TRUE(log.has("wrong 2*double data size 15 != 16"));

    // A datum whose length runs past the part, and one with bytes left over.
    tpersistentvalue v;
    for (std::string part : {std::string("\x09\0\0\0\x01"
                                         "abc",
                                         8),
                             std::string("\x01\0\0\0\x01"
                                         "ab",
                                         7)}) {
        m.setdata(bytesof(part));
        EXPECT_THROW(lookuppersistentmap_reply(p, UNPACK, v), server_exception);
    }
}

TEST(msgpack, damaged_lists_set_corrupt_data_and_stay_empty)
{
    kptest::logcapture log;
    auto le32 = [](uint32_t v) { return std::string((const char *)&v, 4); };
    struct Case {
        const char *what;
        std::string part;
    } cases[] = {
        {"three bytes", "abc"},
        {"one byte past the records", le32(2) + std::string(41, 'h')},
        {"one byte short", le32(2) + std::string(39, 'h')},
        // 0x0CCCCCCD * 20 is 0x100000004: 4 + count * 20 wraps to 8 in 32 bits.
        {"count whose size wraps", le32(0x0CCCCCCDu) + le32(0)},
    };
    for (const Case &c : cases) {
        message m = message::newbody(MSGNO_HASHLIST_IS_PRESENT);
        m.setdata(bytesof(c.part));
        packbase p(m);
        hashcode h;
        std::vector<hashcode> list(3);
        hashlist_is_present(p, UNPACK, h, list);
        EXPECT_EQ(m.error(), MSG_ERR_CORRUPT_DATA) << c.what;
        EXPECT_TRUE(list.empty()) << c.what;
    }

    // Persistent datum lists: a count the part cannot hold, a truncated item.
    for (std::string part : {le32(0x40000000u), le32(1) + std::string("\x05\0\0\0\x01"
                                                                      "ab",
                                                                      7)}) {
        message m = message::newbody(MSGNO_READPERSISTENTMAP);
        m.setdata(bytesof(part));
        packbase p(m);
        int32_t i6 = 0;
        std::vector<tpersistentpair> pairs(2);
        readpersistentmap_reply(p, UNPACK, i6, pairs);
        EXPECT_EQ(m.error(), MSG_ERR_CORRUPT_DATA);
        EXPECT_TRUE(pairs.empty());
    }

    // GETCOMPDATA's values must fit the part and agree with args[6].
    message m = message::newbody(MSGNO_GETCOMPDATA);
    m.setdata(bytesof(le32(1000) + le32(7)));
    m.setarg(6, 8);
    packbase p(m);
    uint8_t kind;
    std::vector<uint32_t> values{1};
    fileref payload;
    getcompdata_reply(p, UNPACK, kind, values, payload);
    EXPECT_EQ(m.error(), MSG_ERR_CORRUPT_DATA);
    EXPECT_TRUE(values.empty());
}

TEST(msgpack, data_parts_match_python_struct_images)
{
    message m;
    packbase p(m);
    hashcode h = somehash(0);
    int32_t i6 = -2;
    std::vector<tpersistentpair> pairs{{key("k1"), value("v")}, {key(""), value("xyz")}};
    readpersistentmap_reply(p, PACK, i6, pairs);
    std::string got = hex(content(m.data()));
    std::string want =
        kptest::shell("python3 -c \"import struct;"
                      "d=lambda k,b: struct.pack('<IB',len(b),k)+b;"
                      "print((struct.pack('<I',2)+d(1,b'k1')+d(2,b'v')+d(1,b'')+d(2,b'xyz')).hex())\"");
    EXPECT_EQ(got, want);

    // Unpacking replaces what the caller's list held.
    std::vector<tpersistentpair> back(5);
    int32_t r6 = 0;
    readpersistentmap_reply(p, UNPACK, r6, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(r6, -2);
    EXPECT_TRUE(back[0].key.compare(pairs[0].key));
    EXPECT_TRUE(back[1].value.compare(pairs[1].value));
    EXPECT_TRUE(back[1].key.compare(pairs[1].key));

    std::vector<thashinfo> infos{thashinfo(h, 4096, tnodeid(0x00010002u), 512, 1)};
    uint8_t kind = 1;
    get_hash_info_reply(p, PACK, i6, kind, infos);
    want = kptest::shell(
        "python3 -c \"import struct;"
        "print((struct.pack('<I',1)+bytes(range(20))+struct.pack('<qIIBQB',4096,0x10002,512,1,0,0))"
        ".hex())\"");
    EXPECT_EQ(hex(content(m.data())), want);
    std::vector<thashinfo> infoback;
    get_hash_info_reply(p, UNPACK, i6, kind, infoback);
    ASSERT_EQ(infoback.size(), 1u);
    EXPECT_EQ(std::string(infoback[0].text().c_str()),
              "[hash=000102030405060708090a0b0c0d0e0f10111213 offset=4096 hint=1.2 size=512 type=" +
                  std::string(hashtype_text(1).c_str()) + "]");
}
