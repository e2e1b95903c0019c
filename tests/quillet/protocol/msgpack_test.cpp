// Message packing: values survive a pack and an unpack through every kind of
// place, the first step of a request resets a reused message, a request of
// another command and a fixed record of the wrong size are refused with
// server_exception 3, damaged list parts (short, one byte long, a count whose
// size wraps in 32 bits) set error 19 and leave the caller's list empty, and
// the data parts are byte for byte what python's struct module builds; every
// packer, request and reply, packed with fixed values gives the header and
// data bytes it has always given and unpacks into values that pack the same.
#include "quillet/base/hashtype.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/base/server_exception.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"

#include <array>
#include <gtest/gtest.h>
#include <string.h>
#include <tuple>

using namespace msgpack_base;
using namespace msgpack_c;

namespace
{

// Makes a hash of twenty consecutive byte values, so a shifted or swapped byte is easy to see:
// seed 0x40 gives 40, 41 and so on up to 53. The cast makes values past 0xFF wrap to 0.
hashcode somehash(unsigned char seed)
{
    unsigned char b[20];
    for (int i = 0; i < 20; i++)
        b[i] = (unsigned char)(seed + i);
    return hashcode(b);
}

// Takes the length from the string and not from a terminator, so parts with zero bytes inside
// arrive whole.
fileref bytesof(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// Reads a data part back into a string. The empty check keeps get() from being used when there is
// nothing to read, as with a message that carries no data.
std::string content(const fileref &f)
{
    std::string s(f.size(), '\0');
    if (!s.empty()) f.get()->getslice(0, (uint32_t)s.size(), s.data());
    return s;
}

// The loop variable is unsigned so that bytes from 0x80 up print as two digits. A signed char
// would be widened with its sign, and 0xff would come out as ffffffff.
std::string hex(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        out += ustring::sprintf("%02x", c).c_str();
    return out;
}

// Keys made here have type 1 and values type 2. That number is the byte that follows the length of
// a datum in the expected images.
tpersistentkey key(const std::string &s)
{
    return tpersistentkey(1, bytesof(s));
}

tpersistentvalue value(const std::string &s)
{
    return tpersistentvalue(2, bytesof(s));
}

} // namespace

// Uses one message for the whole test, so each pack works on what the step before left behind.
// Where a result could already hold the expected value by chance, a second variable with another
// starting value receives the unpacked one.
TEST(msgpack, values_round_trip_through_every_place)
{
    message m;
    packbase p(m);
    hashcode h = somehash(7);
    uint8_t kind = 0x19; // high bits are not part of a hash kind
    fileref data = bytesof("chunk");
    // The same function packs and unpacks, and the direction argument decides which way the values
    // move. Packing a request also writes the command number into the message, and unpacking
    // relies on that number being there.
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
    // The value has a single bit set, just above the low 32, so what is stored is 0. Putting
    // 0xFFFFFFFF into the argument by hand then shows the other half of the rule: it comes back as
    // -1 and not as 4294967295.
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
    // The stripe id lives in the long part of the header, so packing it must also turn on flag X.
    // A 64-bit value takes two arguments, low half first: 0x1122334455667788 puts 0x55667788 into
    // argument 0 and 0x11223344 into argument 1.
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
    // The bool travels in the kind byte and the double in the first two arguments. a6 comes before
    // a5 in the parameter list although it is stored behind it, so the order of parameters is not
    // the order of places.
    vqdping_reply(p, PACK, d, b, a6, a5, data);
    double d2 = 0;
    bool b2 = false;
    vqdping_reply(p, UNPACK, d2, b2, a6, a5, data2);
    EXPECT_EQ(d2, 12.5);
    EXPECT_TRUE(b2);
    tservercode c = SC_13;
    index_datacenter_map(p, PACK, c);
    // The code is overwritten by hand between pack and unpack. 14 comes back as SC_DEFAULT,
    // whereas 4 maps to SC_4, so an unexpected number does not reach the caller as a made-up enum
    // value.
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
    // The caller makes the same call for both address forms. The number that packing chose is in
    // the message, and unpacking has to accept either one.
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
    // Starts as true so that an unpack which forgot to write the flag would be caught.
    bool lock2 = true;
    requestlock(p, UNPACK, lock2, h2);
    EXPECT_FALSE(lock2);
    EXPECT_EQ(h2, h);
}

// The message starts as a used reply, with another number, flag R and data. Packing a request has
// to clear these, since a leftover flag R would make the request look like an answer.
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

// These refusals are thrown as exceptions, unlike the damaged lists of the next test, which are
// recorded in the message.
TEST(msgpack, refused_unpacks_throw_invalid_parameters)
{
    kptest::logcapture log;
    message m = message::newbody(MSGNO_HASH_IS_PRESENT);
    packbase p(m);
    ustring path;
    hashcode h;
    // Written out instead of EXPECT_THROW because the code inside the exception is checked as
    // well. FAIL() leaves the test when nothing is thrown.
    try {
        lookup_path(p, UNPACK, path, h);
        FAIL() << "wrong command unpacked";
    } catch (const server_exception &e) {
        EXPECT_EQ(e.code(), MSG_ERR_INVALID_PARAMETERS);
    }
    // The cmd in the log line is the command the caller asked for, LOOKUP_PATH = 42, not the
    // number 1 that the message carries.
    EXPECT_TRUE(log.has("msgpack_base::packbase::command unpacking wrong command cmd=42"));

    // One byte less than the fixed record of 71. The message still has the number of
    // HASH_IS_PRESENT, and the log line shows that the size is what gets refused, not the command.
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
    // A datum is a four-byte length, a type byte and the bytes. The first part claims 9 bytes and
    // has 3, the second claims 1 and has 2. The literals contain zero bytes, so their sizes are
    // passed: 4 + 1 + 3 = 8 and 4 + 1 + 2 = 7. They are split after \x01 because a, b and c are
    // hex digits and would otherwise become part of the escape.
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

// A damaged list does not throw. The packer sets the error in the message and hands back an empty
// list, so a caller has to look at error() to tell damage from a list with no entries.
TEST(msgpack, damaged_lists_set_corrupt_data_and_stay_empty)
{
    kptest::logcapture log;
    // Takes the four bytes as they lie in memory, which is the order of the wire on a
    // little-endian machine. The explicit length keeps the zero bytes.
    auto le32 = [](uint32_t v) { return std::string((const char *)&v, 4); };
    // A hash list is a four-byte count followed by 20 bytes per hash. Two hashes need 4 + 2 * 20 =
    // 44 bytes, and the parts here have 45 and 43, so the size must fit exactly and not merely be
    // large enough.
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
        // Starts with three entries, so the emptiness checked below must come from the unpack and
        // not from the way the list was made.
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
    // Argument 6 holds the byte size of the count and its values together: 4 + 4 * n. Here it says
    // 8, which agrees with the length of the part but not with the count of 1000, so the count has
    // to be checked against both.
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

// The expected bytes come from a second implementation, so a mistake made in the same way in
// packing and unpacking cannot hide here. The < in the format strings means little-endian without
// padding.
TEST(msgpack, data_parts_match_python_struct_images)
{
    message m;
    packbase p(m);
    hashcode h = somehash(0);
    int32_t i6 = -2;
    // The second pair has an empty key. It still takes five bytes, a length of 0 and the type, so
    // an empty datum remains distinct from a missing one.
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
    // compare() gives true for equal data, not zero as strcmp does.
    EXPECT_TRUE(back[0].key.compare(pairs[0].key));
    EXPECT_TRUE(back[1].value.compare(pairs[1].value));
    EXPECT_TRUE(back[1].key.compare(pairs[1].key));

    // One record takes 46 bytes: 20 for the hash, then 8 for the offset, 4 for the hint, 4 for the
    // size, 1 for the type, 8 for the value and 1 for the flag. The last two are not given to the
    // constructor and are expected to be 0.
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
    // The hint prints as 1.2 because the text splits 0x00010002 into its high and low 16 bits.
    EXPECT_EQ(std::string(infoback[0].text().c_str()),
              "[hash=000102030405060708090a0b0c0d0e0f10111213 offset=4096 hint=1.2 size=512 type=" +
                  std::string(hashtype_text(1).c_str()) + "]");
}

// ---- every packer on the wire ----

namespace
{

// The header as it lies in memory, as the runs of bytes that differ from a
// fresh message's ("@<offset>:<bytes>"), then the data part.
std::string image(const message &m)
{
    // Provides the defaults to compare with. Bytes equal to the default are left out of the image,
    // so the origin node does not show although it is not zero, and a field packed with its
    // default value leaves no mark.
    message fresh;
    const unsigned char *was = (const unsigned char *)&fresh.ensure_body()->hdr;
    const unsigned char *now = (const unsigned char *)&m.ensure_body()->hdr;
    std::string out;
    // The loop has no step of its own: an equal byte moves on by one, and a differing run is
    // printed and then skipped as a whole. A default byte inside a value splits it into two runs.
    // The double 2.5 shows only as @34:0440, because its first six bytes are zero.
    for (size_t i = 0; i < sizeof(msgheader);) {
        if (now[i] == was[i]) {
            i++;
            continue;
        }
        size_t end = i;
        while (end < sizeof(msgheader) && now[end] != was[end])
            end++;
        if (!out.empty()) out += " ";
        out += ustring::sprintf("@%zu:", i).c_str() + hex(std::string((const char *)now + i, end - i));
        i = end;
    }
    // The bar is written even when both sides are empty, so a plain "|" means that neither header
    // nor data was touched.
    return out + "|" + hex(content(m.data()));
}

// The address bytes count up from 20 to 2f and the port follows as 3412, least significant byte
// first. This is not a mapped IPv4 address, so getserverconnection has to take the 6 form for it.
ipaddress six()
{
    ipaddress a;
    for (int i = 0; i < 16; i++)
        a.address[i] = (unsigned char)(0x20 + i);
    a.port = 0x1234;
    return a;
}

// The address goes in through setv4. Where a packer stores the full 16-byte form, as
// getserverconnection6_reply does in its data, it shows with the ffff mark of a mapped IPv4
// address.
ipaddress four()
{
    ipaddress a;
    a.setv4(ipv4address(0x0a000001u, 0x2345));
    return a;
}

// A log entry that stores its text as the data part.
struct textentry {
    std::string text;
    void store(fileref &f) const { f = bytesof(text); }
    void load(const fileref &f) { text = content(f); }
};

// Packs the fixed values with f (command number cmd for the generic packers),
// unpacks them into fresh values, packs those again: both images must agree.
// Returns the first image.
template <class F, class... V> std::string wire(uint16_t cmd, F f, V... fixed)
{
    // The types V are deduced from the values in the table, and unpacking writes into variables of
    // those types. That is why the cases contain casts such as (uint8_t)0x09: a plain 9 would be
    // an int, which a reference to uint8_t cannot bind to.
    message first;
    packbase p1(first, cmd);
    f(p1, PACK, fixed...);
    // Value-initialized, so nothing of the fixed values can leak into the second pack. What
    // arrives in the second image has been through the first message.
    std::tuple<V...> back{};
    std::apply([&](V &...v) { f(p1, UNPACK, v...); }, back);
    message again;
    packbase p2(again, cmd);
    std::apply([&](V &...v) { f(p2, PACK, v...); }, back);
    // Compares images and not the values themselves, so the types need no comparison operator. A
    // field that unpacking drops shows up here even when the first image is right.
    EXPECT_EQ(image(again), image(first));
    EXPECT_EQ(first.error(), 0);
    return image(first);
}

struct wirecase {
    const char *name;
    // A plain function pointer, which a lambda without captures converts to. The values of a case
    // must therefore come from constants or functions at namespace scope, or be written inside the
    // lambda. Packing happens when the test calls it, not when the table is built.
    std::string (*pack)();
    // Offsets are decimal and bytes are hex. hash_is_present reads @24:01 for command number 1,
    // then @28 with the twenty hash bytes that fill arguments 0 to 4. The multi-byte command 426
    // appears as @24:aa01.
    const char *bytes;
};

const hashcode H = somehash(0x40);
fileref data()
{
    return bytesof("object");
}
const ustring TEXT("some text");
tpersistentkey key()
{
    return tpersistentkey(1, bytesof("key"));
}

tpersistentvalue value()
{
    return tpersistentvalue(2, bytesof("value"));
}

// As a datum pair this becomes 03000000 01 6b6579 and 05000000 02 76616c7565: length, type and
// bytes of the key, then the same for the value.
tpersistentpair pair()
{
    return tpersistentpair{key(), value()};
}
// The low byte differs from the rest so that order and width can be read from the image: W5
// appears as 05555555, and a 16-bit 0x5505 as 0555. The digits 5 and 6 match the arguments where
// these values mostly go, at offsets 28 + 5 * 4 = 48 and 52.
const uint32_t W5 = 0x55555505, W6 = 0x66666606, WA = 0xaaaaaa0a;
// Negative on purpose: they must show as fbffffff and faffffff, the full 32 bits, and come back
// with their sign.
const int32_t I5 = -5, I6 = -6;
const uint64_t WIDE = 0x0123456789abcdefull;
typedef std::array<unsigned char, 71> inforec;

// The bytes run from 1 to 70 * 3 + 1 = 211, so none wraps and no two are alike. A record that is
// shifted or cut short gives a different image.
inforec info()
{
    inforec r;
    for (size_t i = 0; i < r.size(); i++)
        r[i] = (unsigned char)(i * 3 + 1);
    return r;
}

// The packers take a reference to a C array of 71 bytes, but such an array can be neither passed
// by value nor assigned as a whole. wire() therefore carries a std::array, and this views its
// storage as the array type. The result refers to r and lives no longer than it does.
unsigned char (&asarray(inforec &r))[71]
{
    return *(unsigned char(*)[71])r.data();
}

// Gives one hash marked present and one not, so both values of the byte behind each 20-byte hash
// appear in the image.
std::vector<thashpresence> answers()
{
    thashpresence a;
    memcpy(a.hash, somehash(0x60).bytes, 20);
    a.present = 1;
    thashpresence b;
    memcpy(b.hash, somehash(0x70).bytes, 20);
    b.present = 0;
    return {a, b};
}

// The second entry is default-constructed and pins those defaults on the wire: a zero hash, then
// twelve ff bytes for an offset of -1 and a hint of none, and zeros for the rest.
std::vector<thashinfo> infos()
{
    thashinfo a(somehash(0x50), 4096, tnodeid(7), 300, 9);
    a.value = 0x1122334455667788ull;
    a.flag = 3;
    return {a, thashinfo()};
}

// The second record has a zero byte inside, which the explicit length of 7 keeps, so a packer that
// stopped at the zero would lose "ond". Records are filled up with zeros to the width of the
// command: 18 bytes for REQUESTCONNECTION and 14 for GETNODEINDEXMAP.
const std::vector<std::string> RECORDS{"first record", std::string("sec\0ond", 7)};

// For packers that know their own command, so 0 is passed. __VA_OPT__ drops the comma for packers
// without values. Commas inside braces among the values do no harm, since __VA_ARGS__ puts them
// together again, but the packer argument itself may have them only inside parentheses. An
// overloaded packer is wrapped in a lambda, because its bare name does not tell the template which
// function is meant.
#define WIRE(packer, ...) [] { return wire(0, packer __VA_OPT__(, ) __VA_ARGS__); }
// For the generic packers, which take their command from packbase. The command also selects the
// record width: the same text fills 18 bytes under OPENCONNECTION and 30 under OPENCONNECTION6.
// Replies do not write the number, so their images have no entry at offset 24.
#define WIREAS(cmd, packer, ...) [] { return wire(cmd, packer __VA_OPT__(, ) __VA_ARGS__); }

// clang-format off
const wirecase cases[] = {
    {"hash_is_present", WIRE(hash_is_present, H), "@24:01 @28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"hash_is_present_reply", WIRE(hash_is_present_reply), "|"},
    {"add_hash_data", WIRE(add_hash_data, H, (uint8_t)0x09, data()), "@24:02 @27:09404142434445464748494a4b4c4d4e4f50515253|6f626a656374"},
    {"add_hash_data_reply", WIRE(add_hash_data_reply, W5), "@48:05555555|"},
    {"get_hash_data", WIRE(get_hash_data, H, WA, (int64_t)-77), "@16:0aaaaaaa @24:03 @28:404142434445464748494a4b4c4d4e4f50515253b3ffffff|"},
    {"get_hash_data_reply", WIRE(get_hash_data_reply, (uint8_t)3, data(), W5), "@27:03 @48:05555555|6f626a656374"},
    {"gethfscreatetime", WIRE(gethfscreatetime), "@24:04|"},
    {"gethfscreatetime_reply", WIRE(gethfscreatetime_reply, tservertime{W6, WIDE}), "@28:efcdab8967452301 @52:06666666|"},
    {"stats_data", WIRE(stats_data, TEXT, true, true), "@24:0d @27:01 @48:01|736f6d652074657874"},
    {"stats_data_reply", WIRE(stats_data_reply), "|"},
    {"lookup_path", WIRE(lookup_path, ustring("/a/path"), H), "@24:2a @28:404142434445464748494a4b4c4d4e4f50515253|2f612f70617468"},
    {"lookup_path_reply", WIRE(lookup_path_reply, data()), "|6f626a656374"},
    {"index_datacenter_map", WIRE(index_datacenter_map, SC_12), "@24:6c @48:0c|"},
    {"index_datacenter_map_reply", WIRE(index_datacenter_map_reply, (uint16_t)0x5505, W6, data()), "@48:0555 @52:06666666|6f626a656374"},
    {"setsessionprogressinfo", WIRE(setsessionprogressinfo, TEXT), "@24:9c|736f6d652074657874"},
    {"setsessionprogressinfo_reply", WIRE(setsessionprogressinfo_reply), "|"},
    {"createpersistentatomic", WIRE([](packbase &p, int dir) { createpersistentatomic(p, dir); }), "@24:9f|"},
    {"createpersistentatomic(h)", WIRE([](packbase &p, int dir, hashcode &h) { createpersistentatomic(p, dir, h); }, H), "@24:9f @28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"createpersistentatomic_reply", WIRE(createpersistentatomic_reply, H), "@28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"readpersistentatomic", WIRE(readpersistentatomic, H, WIDE, I5), "@16:fbffffff @24:a0 @28:404142434445464748494a4b4c4d4e4f50515253efcdab8967452301|"},
    {"readpersistentatomic_reply", WIRE(readpersistentatomic_reply, data()), "|6f626a656374"},
    {"writepersistentatomic", WIRE(writepersistentatomic, H, data(), WIDE), "@24:a1 @28:404142434445464748494a4b4c4d4e4f50515253efcdab8967452301|6f626a656374"},
    {"writepersistentatomic_reply", WIRE(writepersistentatomic_reply), "|"},
    {"appendpersistentatomic", WIRE(appendpersistentatomic, H, data()), "@24:a2 @28:404142434445464748494a4b4c4d4e4f50515253|6f626a656374"},
    {"appendpersistentatomic_reply", WIRE(appendpersistentatomic_reply, WIDE), "@48:efcdab8967452301|"},
    {"truncatepersistentatomic", WIRE(truncatepersistentatomic, H, WIDE), "@24:a3 @28:404142434445464748494a4b4c4d4e4f50515253efcdab8967452301|"},
    {"truncatepersistentatomic_reply", WIRE(truncatepersistentatomic_reply), "|"},
    {"createpersistentmap", WIRE([](packbase &p, int dir) { createpersistentmap(p, dir); }), "@24:a4|"},
    {"createpersistentmap(h)", WIRE([](packbase &p, int dir, hashcode &h) { createpersistentmap(p, dir, h); }, H), "@24:a4 @28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"createpersistentmap_reply", WIRE(createpersistentmap_reply, H), "@28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"lookuppersistentmap", WIRE(lookuppersistentmap, H, key()), "@24:a5 @28:404142434445464748494a4b4c4d4e4f50515253|03000000016b6579"},
    {"lookuppersistentmap_reply", WIRE(lookuppersistentmap_reply, value()), "|050000000276616c7565"},
    {"insertpersistentmap", WIRE(insertpersistentmap, H, (uint16_t)0x5505, pair()), "@24:a6 @28:404142434445464748494a4b4c4d4e4f505152530555|03000000016b6579050000000276616c7565"},
    {"insertpersistentmap_reply", WIRE(insertpersistentmap_reply, value()), "|050000000276616c7565"},
    {"erasepersistentmap", WIRE(erasepersistentmap, H, key()), "@24:a7 @28:404142434445464748494a4b4c4d4e4f50515253|03000000016b6579"},
    {"erasepersistentmap_reply", WIRE(erasepersistentmap_reply), "|"},
    {"clearpersistentmap", WIRE(clearpersistentmap, H), "@24:a8 @28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"clearpersistentmap_reply", WIRE(clearpersistentmap_reply), "|"},
    {"fillpersistentmap", WIRE(fillpersistentmap, H, std::vector<tpersistentpair>{pair(), pair()}), "@24:a9 @28:404142434445464748494a4b4c4d4e4f50515253|0200000003000000016b6579050000000276616c756503000000016b6579050000000276616c7565"},
    {"fillpersistentmap_reply", WIRE(fillpersistentmap_reply), "|"},
    {"readpersistentmap", WIRE(readpersistentmap, H, I6, I5, std::vector<tpersistentkey>{key(), key()}), "@24:aa @28:404142434445464748494a4b4c4d4e4f50515253fbfffffffaffffff|0200000003000000016b657903000000016b6579"},
    {"readpersistentmap_reply", WIRE(readpersistentmap_reply, I6, std::vector<tpersistentpair>{pair()}), "@52:faffffff|0100000003000000016b6579050000000276616c7565"},
    {"getpersistentroot", WIRE(getpersistentroot), "@24:ab|"},
    {"getpersistentroot_reply", WIRE(getpersistentroot_reply, H), "@28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"getpersistentinfo", WIRE(getpersistentinfo, H), "@24:ac @28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"getpersistentinfo_reply", WIRE([](packbase &p, int dir, inforec &r) { getpersistentinfo_reply(p, dir, asarray(r)); }, info()), "|0104070a0d101316191c1f2225282b2e3134373a3d404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9da0a3a6a9acafb2b5b8bbbec1c4c7cacdd0d3"},
    {"notifypersistentchange", WIRE(notifypersistentchange, H, (uint16_t)0x6606), "@24:ad @28:404142434445464748494a4b4c4d4e4f50515253 @52:0666|"},
    {"notifypersistentchange_reply", WIRE([](packbase &p, int dir, inforec &r) { notifypersistentchange_reply(p, dir, asarray(r)); }, info()), "|0104070a0d101316191c1f2225282b2e3134373a3d404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9da0a3a6a9acafb2b5b8bbbec1c4c7cacdd0d3"},
    {"setsessioninfo2", WIRE(setsessioninfo2, true, TEXT), "@24:bc @27:01|736f6d652074657874"},
    {"setsessioninfo2_reply", WIRE(setsessioninfo2_reply), "|"},
    {"ticketlogin", WIRE(ticketlogin, H, ustring("ticket")), "@24:d0 @28:404142434445464748494a4b4c4d4e4f50515253|7469636b6574"},
    {"ticketlogin_reply", WIRE(ticketlogin_reply), "|"},
    {"vqdping", WIRE(vqdping, data(), W6), "@24:d8 @52:06666666|6f626a656374"},
    {"vqdping_reply", WIRE(vqdping_reply, 2.5, true, W6, W5, data()), "@27:01 @34:0440 @48:0555555506666666|6f626a656374"},
    {"syslog", WIRE([](packbase &p, int dir, textentry &e) { msgpack_c::syslog(p, dir, e); }, textentry{"a log line"}), "@24:ee|61206c6f67206c696e65"},
    {"syslog_reply", WIRE(syslog_reply), "|"},
    {"clientonly_computehash", WIRE(clientonly_computehash, (uint8_t)4, data(), W6, 0x10101010u, 0x11111111u, 0x12121212u, WIDE), "@24:1801 @27:04101010101111111112121212 @44:efcdab896745230106666666|6f626a656374"},
    {"clientonly_computehash_reply", WIRE(clientonly_computehash_reply, H, (uint8_t)4, data()), "@27:04404142434445464748494a4b4c4d4e4f50515253|6f626a656374"},
    {"getserverconnection(v4)", WIRE(getserverconnection, four()), "@24:2601 @48:0a @51:014523|"},
    {"getserverconnection(v6)", WIRE(getserverconnection, six()), "@24:aa01 @28:202122232425262728292a2b2c2d2e2f3412|"},
    {"getserverconnection_reply", WIRE(getserverconnection_reply, ipv4address(0x0a000002u, 81), ipv4address(0x0a000003u, 82)), "@28:0a @31:0352 @48:0a @51:0251|"},
    {"getserverconnection6", WIRE(getserverconnection6, six()), "@24:aa01 @28:202122232425262728292a2b2c2d2e2f3412|"},
    {"getserverconnection6_reply", WIRE(getserverconnection6_reply, six(), four()), "@28:202122232425262728292a2b2c2d2e2f3412|00000000000000000000ffff0100000a4523"},
    {"gethashdatahints", WIRE(gethashdatahints, H), "@24:3b01 @28:404142434445464748494a4b4c4d4e4f50515253|"},
    {"gethashdatahints_reply", WIRE(gethashdatahints_reply, I6, (uint16_t)0x5505, data()), "@48:0555 @52:faffffff|6f626a656374"},
    {"clientonly_addhollickdata", WIRE(clientonly_addhollickdata, I6, (int32_t)-100, W5, data()), "@24:5a01 @28:9cffffff @48:05555555faffffff|6f626a656374"},
    {"clientonly_addhollickdata_reply", WIRE(clientonly_addhollickdata_reply), "|"},
    {"clientonly_getndmphistlist", WIRE(clientonly_getndmphistlist, TEXT, W5, WIDE, (uint64_t)0xfedcba9876543210ull, (uint64_t)0x77), "@21:02 @24:6501 @28:efcdab89674523011032547698badcfe @48:05555555 @56:77|736f6d652074657874"},
    {"clientonly_getndmphistlist_reply", WIRE(clientonly_getndmphistlist_reply, TEXT, WIDE, true, (int32_t)-2, (uint64_t)0x3333333344444444ull), "@27:01efcdab8967452301feffffff4444444433333333|736f6d652074657874"},
    {"add_comp_data", WIRE(add_comp_data, H, I6, I5, data()), "@24:7001 @28:404142434445464748494a4b4c4d4e4f50515253fbfffffffaffffff|6f626a656374"},
    {"add_comp_data_reply", WIRE(add_comp_data_reply), "|"},
    {"clientonly_ndmphistlistline", WIRE(clientonly_ndmphistlistline, ustring("a history line")), "@24:7501|6120686973746f7279206c696e65"},
    {"clientonly_ndmphistlistline_reply", WIRE(clientonly_ndmphistlistline_reply), "|"},
    {"getcompdata", WIRE(getcompdata, (uint8_t)5, data()), "@24:8c01 @27:05|6f626a656374"},
    {"getcompdata_reply(empty)", WIRE([](packbase &p, int dir) { getcompdata_reply(p, dir); }), "|"},
    {"getcompdata_reply", WIRE([](packbase &p, int dir, uint8_t &k, std::vector<uint32_t> &v, fileref &f) { getcompdata_reply(p, dir, k, v, f); }, (uint8_t)6, std::vector<uint32_t>{1, 0x20000, 3}, data()), "@27:06 @52:10|030000000100000000000200030000006f626a656374"},
    {"hashlist_is_present", WIRE(hashlist_is_present, H, std::vector<hashcode>{somehash(1), somehash(2), somehash(3)}), "@24:9601 @28:404142434445464748494a4b4c4d4e4f50515253|030000000102030405060708090a0b0c0d0e0f101112131402030405060708090a0b0c0d0e0f101112131415030405060708090a0b0c0d0e0f10111213141516"},
    {"hashlist_is_present_reply", WIRE(hashlist_is_present_reply, answers()), "|02000000606162636465666768696a6b6c6d6e6f7071727301707172737475767778797a7b7c7d7e7f8081828300"},
    {"clientonly_getndmphistlist2", WIRE(clientonly_getndmphistlist2, I5), "@24:9701 @48:fbffffff|"},
    {"clientonly_getndmphistlist2_reply", WIRE(clientonly_getndmphistlist2_reply, true, WIDE), "@27:01efcdab8967452301|"},
    {"get_hash_info", WIRE(get_hash_info, W6, H), "@24:9901 @28:404142434445464748494a4b4c4d4e4f50515253 @52:06666666|"},
    {"get_hash_info_reply", WIRE(get_hash_info_reply, I6, (uint8_t)2, infos()), "@27:02 @52:faffffff|02000000505152535455565758595a5b5c5d5e5f606162630010000000000000070000002c010000098877665544332211030000000000000000000000000000000000000000ffffffffffffffffffffffff0000000000000000000000000000"},
    {"clientonly_adecomputehash", WIRE(clientonly_adecomputehash, (uint8_t)4, data(), W6, 0x10101010u, 0x11111111u, 0x12121212u), "@24:9a01 @27:04101010101111111112121212 @52:06666666|6f626a656374"},
    {"clientonly_adecomputehash_reply", WIRE(clientonly_adecomputehash_reply, H, (uint8_t)4, data()), "@27:04404142434445464748494a4b4c4d4e4f50515253|6f626a656374"},
    {"clientonly_getndmphistlist64", WIRE(clientonly_getndmphistlist64, WIDE), "@24:9c01 @28:efcdab8967452301|"},
    {"clientonly_getndmphistlist64_reply", WIRE(clientonly_getndmphistlist64_reply, true, WIDE), "@27:01efcdab8967452301|"},
    {"replacepersistentatomic", WIRE(replacepersistentatomic, H, data()), "@24:a301 @28:404142434445464748494a4b4c4d4e4f50515253|6f626a656374"},
    {"replacepersistentatomic_reply", WIRE(replacepersistentatomic_reply), "|"},
    {"secureticketlogin", WIRE(secureticketlogin, ustring("secure ticket")), "@24:c401|736563757265207469636b6574"},
    {"secureticketlogin_reply", WIRE(secureticketlogin_reply), "|"},
    {"requestlock", WIRE(requestlock, true, H), "@24:c601 @27:01404142434445464748494a4b4c4d4e4f50515253|"},
    {"requestlock_reply(text)", WIRE([](packbase &p, int dir, ustring &t) { requestlock_reply(p, dir, t); }, ustring("locked")), "|6c6f636b6564"},
    {"requestlock_reply", WIRE([](packbase &p, int dir) { requestlock_reply(p, dir); }), "|"},
    {"getvqdinfo.request", WIRE([](packbase &p, int dir, ustring &t, ipv4address &a) { getvqdinfo(p.msg).request(dir, t, a); }, TEXT, ipv4address(0x0a000004u, 83)), "@24:2b01 @48:0a @51:0453|736f6d652074657874"},
    {"getvqdinfo.request6", WIRE([](packbase &p, int dir, ustring &t, ipaddress &a) { getvqdinfo(p.msg).request6(dir, t, a); }, TEXT, six()), "@24:ab01 @28:202122232425262728292a2b2c2d2e2f3412|736f6d652074657874"},
    {"getvqdinfo.pack", WIRE([](packbase &p, int dir, ustring &t) { getvqdinfo(p.msg).pack(dir, t); }, ustring("the vqd")), "|74686520767164"},
    {"generic_bool", WIREAS(MSGNO_GETVQDINFO, generic_bool, true), "@24:2b01 @27:01|"},
    {"generic_bool_reply", WIREAS(MSGNO_GETVQDINFO, generic_bool_reply, data(), W6), "@52:06666666|6f626a656374"},
    {"generic_byte_twovalued", WIREAS(MSGNO_SYSLOG, generic_byte_twovalued, 0xffu, TV_FIRST, I5), "@24:ee @27:ff @48:fbffffff01|"},
    {"generic_byte_twovalued(second)", WIREAS(MSGNO_SYSLOG, generic_byte_twovalued, 7u, TV_SECOND, I5), "@24:ee @27:07 @48:fbffffff|"},
    {"generic_byte_twovalued_reply", WIREAS(MSGNO_SYSLOG, generic_byte_twovalued_reply), "|"},
    {"generic_code", WIREAS(MSGNO_SYSLOG, generic_code, SC_3, I6), "@24:ee @48:03 @52:faffffff|"},
    {"generic_code_reply", WIREAS(MSGNO_SYSLOG, generic_code_reply), "|"},
    {"generic_connection", WIREAS(MSGNO_OPENCONNECTION6, generic_connection, std::string("a connection")), "@24:ae01|6120636f6e6e656374696f6e000000000000000000000000000000000000"},
    {"generic_connection(v4)", WIREAS(MSGNO_OPENCONNECTION, generic_connection, std::string("a connection")), "@24:2001|6120636f6e6e656374696f6e000000000000"},
    {"generic_connection_reply", WIREAS(MSGNO_OPENCONNECTION, generic_connection_reply), "|"},
    {"generic_rebuildconnection", WIREAS(MSGNO_REBUILDCONNECTION6, generic_rebuildconnection, std::string("rebuilt")), "@24:af01|72656275696c740000000000000000000000000000000000000000000000"},
    {"generic_rebuildconnection(v4)", WIREAS(MSGNO_REBUILDCONNECTION, generic_rebuildconnection, std::string("rebuilt")), "@24:2101|72656275696c740000000000000000000000"},
    {"generic_rebuildconnection_reply", WIREAS(MSGNO_REBUILDCONNECTION, generic_rebuildconnection_reply, std::string("rebuilt")), "|72656275696c740000000000000000000000"},
    {"generic_hashlist_reply", WIREAS(MSGNO_SYSLOG, generic_hashlist_reply, std::vector<hashcode>{somehash(9)}, W6), "@52:06666666|01000000090a0b0c0d0e0f101112131415161718191a1b1c"},
    {"generic_connectionlist_reply", WIREAS(MSGNO_REQUESTCONNECTION6, generic_connectionlist_reply, RECORDS), "|020000006669727374207265636f7264000000000000000000000000000000000000736563006f6e640000000000000000000000000000000000000000000000"},
    {"generic_connectionlist_reply(v4)", WIREAS(MSGNO_REQUESTCONNECTION, generic_connectionlist_reply, RECORDS), "|020000006669727374207265636f7264000000000000736563006f6e640000000000000000000000"},
    {"generic_nodemap_reply", WIREAS(MSGNO_SYSLOG, generic_nodemap_reply, (uint16_t)0x5505, I6, RECORDS), "@48:0555 @52:faffffff|020000006669727374207265636f72640000000000000000000000000000736563006f6e6400000000000000000000000000000000000000"},
    {"generic_nodemap_reply(v4)", WIREAS(MSGNO_GETNODEINDEXMAP, generic_nodemap_reply, (uint16_t)0x5505, I6, RECORDS), "@48:0555 @52:faffffff|020000006669727374207265636f72640000736563006f6e6400000000000000"},
};
// clang-format on

} // namespace

TEST(msgpack, every_packer_keeps_its_bytes_and_unpacks_back)
{
    // Each pack() call checks the round trip inside wire() and returns the image for the
    // comparison with the table. The trace names the case in failures from either place.
    for (const wirecase &c : cases) {
        SCOPED_TRACE(c.name);
        // The streamed text is evaluated only on failure and packs the case once more, printing
        // its name and actual bytes together. The left side is a std::string, so contents are
        // compared and not pointers.
        EXPECT_EQ(c.pack(), c.bytes) << "WIRE " << c.name << " " << c.pack();
    }
}
