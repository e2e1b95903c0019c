// The transfers of msgpack_base::packbase and the command packers of msgpack_c.

#include "quillet/protocol/msgpack.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"
#include "quillet/base/server_exception.h"

#include <string.h>

// ---- hash information record ----

thashinfo::thashinfo() : thashinfo(hashcode::nullhash(), -1) {}

thashinfo::thashinfo(const hashcode &h, int64_t off) : thashinfo(h, off, tnodeid::none, 0, 0) {}

thashinfo::thashinfo(const hashcode &h, int64_t off, tnodeid hintnode, uint32_t sz, uint8_t kind)
    : offset(off), hint(hintnode.value()), size(sz), type(kind), value(0), flag(0)
{
    memcpy(hash, h.bytes, 20);
}

ustring thashinfo::text() const
{
    return ustring::sprintf("[hash=%s offset=%s hint=%s size=%u type=%s]", hashcode(hash).hexdigest().c_str(),
                            ustring::sprintf("%lld", (long long)offset).c_str(),
                            tnodeid(hint).image().c_str(), size, hashtype_text(type).c_str());
}

namespace msgpack_base
{

// ---- first steps ----

void packbase::command(int dir, uint16_t number)
{
    if (dir == PACK) {
        msg.setflags(message::FLAG_R, false);
        msg.setnumber(number);
        msg.setdata(fileref());
        return;
    }
    if (msg.number() != number) {
        debug::print("%s unpacking wrong command cmd=%d msg=%s", KP_FUNC, number, msg.image().c_str());
        throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    }
}

void packbase::reply(int dir, uint16_t)
{
    if (dir == PACK) msg.setdata(fileref());
}

// ---- header places ----

uint32_t packbase::getword(int where) const
{
    if (where == AUX) return msg.aux();
    if (where == KIND) return msg.kind();
    return msg.arg(where);
}

void packbase::putword(int where, uint32_t v)
{
    if (where == AUX)
        msg.setaux(v);
    else if (where == KIND)
        msg.setkind((uint8_t)v);
    else
        msg.setarg(where, v);
}

void packbase::hashkindarg(int dir, uint8_t &kind)
{
    if (dir == PACK)
        msg.setkind(kind);
    else
        kind = msg.kind() & 0x0F;
}

void packbase::widearg(int dir, int first, uint64_t &v)
{
    if (dir == PACK) {
        putword(first, (uint32_t)v);
        putword(first + 1, (uint32_t)(v >> 32));
    } else {
        v = (uint64_t)getword(first) | (uint64_t)getword(first + 1) << 32;
    }
}

void packbase::doublearg(int dir, int first, double &v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    widearg(dir, first, bits);
    if (dir != PACK) memcpy(&v, &bits, 8);
}

void packbase::stripeidarg(int dir, uint64_t &v)
{
    if (dir == PACK)
        msg.setstripeid(tstripeid(v));
    else
        v = msg.stripeid().value();
}

void packbase::hasharg(int dir, hashcode &h)
{
    uint32_t words[5];
    if (dir == PACK) {
        memcpy(words, h.bytes, 20);
        for (int i = 0; i < 5; i++)
            msg.setarg(i, words[i]);
    } else {
        for (int i = 0; i < 5; i++)
            words[i] = msg.arg(i);
        memcpy(h.bytes, words, 20);
    }
}

void packbase::codearg(int dir, int where, tservercode &v)
{
    if (dir == PACK) {
        putword(where, (uint32_t)(int32_t)(int8_t)v);
        return;
    }
    uint32_t w = getword(where);
    v = (w >= 1 && w <= 13) ? (tservercode)w : SC_DEFAULT;
}

void packbase::twovaluedarg(int dir, int where, ttwovalued &v)
{
    if (dir == PACK)
        putword(where, v == TV_FIRST ? 1 : 0);
    else
        v = getword(where) == 1 ? TV_FIRST : TV_SECOND;
}

void packbase::ipv4arg(int dir, int addrplace, int portplace, ipv4address &a)
{
    if (dir == PACK) {
        putword(addrplace, a.address);
        putword(portplace, a.port);
    } else {
        a.address = getword(addrplace);
        a.port = (uint16_t)getword(portplace);
    }
}

void packbase::ipv6arg(int dir, ipaddress &a)
{
    uint32_t words[4];
    if (dir == PACK) {
        memcpy(words, a.address, 16);
        for (int i = 0; i < 4; i++)
            msg.setarg(i, words[i]);
        msg.setarg(4, a.port);
    } else {
        for (int i = 0; i < 4; i++)
            words[i] = msg.arg(i);
        memcpy(a.address, words, 16);
        a.port = (uint16_t)msg.arg(4);
    }
}

void packbase::timearg(int dir, tservertime &t)
{
    wordarg(dir, ARG6, t.part32);
    widearg(dir, ARG0, t.part64);
}

// ---- data part ----

std::vector<unsigned char> packbase::databytes() const
{
    fileref d = msg.data();
    std::vector<unsigned char> out(d.size());
    if (!out.empty()) d.get()->getslice(0, (uint32_t)out.size(), out.data());
    return out;
}

void packbase::corrupt(const char *what, uint64_t have, uint64_t want)
{
    debug::print("msgpack_base::packbase::%s corrupt data size %llu != %llu msg=%s", what,
                 (unsigned long long)have, (unsigned long long)want, msg.image().c_str());
    msg.seterror(MSG_ERR_CORRUPT_DATA);
}

void packbase::textdata(int dir, ustring &text)
{
    if (dir == PACK) {
        fileref f;
        f.create_filemem_copy(text.c_str(), (uint32_t)text.length());
        msg.setdata(f);
    } else {
        std::vector<unsigned char> b = databytes();
        text = ustring((const char *)b.data(), (int)b.size());
    }
}

void packbase::objectdata(int dir, fileref &object)
{
    if (dir == PACK)
        msg.setdata(object);
    else
        object = msg.data();
}

void packbase::recorddata(int dir, void *rec, uint32_t n)
{
    if (dir == PACK) {
        fileref f;
        f.create_filemem_copy(rec, n);
        msg.setdata(f);
        return;
    }
    uint32_t have = msg.datasize();
    if (have != n) {
        debug::print("msgpack_base::packbase::dataarg unpacking wrong data size %d != %d msg=%s", (int)have,
                     (int)n, msg.image().c_str());
        throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    }
    if (n > 0) msg.data().get()->getslice(0, n, rec);
}

void packbase::twodoublesdata(int dir, double &a, double &b)
{
    unsigned char both[16];
    if (dir == PACK) {
        memcpy(both, &a, 8);
        memcpy(both + 8, &b, 8);
        fileref f;
        f.create_filemem_copy(both, 16);
        msg.setdata(f);
        return;
    }
    uint32_t have = msg.datasize();
    if (have != 16) {
        debug::print("msgpack_base::packbase::dataarg unpacking wrong 2*double data size %d != %zu msg=%s",
                     (int)have, sizeof both, msg.image().c_str());
        throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    }
    msg.data().get()->getslice(0, 16, both);
    memcpy(&a, both, 8);
    memcpy(&b, both + 8, 8);
}

void packbase::addressdata(int dir, ipaddress &a)
{
    if (dir == PACK) {
        msg.setdata(a.tobuffer());
        return;
    }
    unsigned char b[18];
    recorddata(dir, b, sizeof b);
    memcpy(a.address, b, 16);
    memcpy(&a.port, b + 16, 2);
}

namespace
{
fileref newlist()
{
    fileref f;
    f.create_filelist(64, true);
    return f;
}

// Reads one datum that must fill the whole part, or throws 3.
void wholedatum(message &m, const std::vector<unsigned char> &b, tpersistentdata &d, const char *what)
{
    size_t used = 0;
    if (!d.deserialise(b.data(), b.size(), used) || used != b.size()) {
        debug::print("msgpack_base::packbase::%s unpacking bad datum size %zu msg=%s", what, b.size(),
                     m.image().c_str());
        throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    }
}
} // namespace

void packbase::datumdata(int dir, tpersistentdata &d, const char *what)
{
    if (dir == PACK) {
        fileref f = newlist();
        d.serialise(f);
        msg.setdata(f);
    } else {
        wholedatum(msg, databytes(), d, what);
    }
}

void packbase::keydata(int dir, tpersistentkey &k)
{
    datumdata(dir, k, "keydata");
}

void packbase::valuedata(int dir, tpersistentvalue &v)
{
    datumdata(dir, v, "valuedata");
}

void packbase::pairdata(int dir, tpersistentpair &p)
{
    if (dir == PACK) {
        fileref f = newlist();
        p.key.serialise(f);
        p.value.serialise(f);
        msg.setdata(f);
        return;
    }
    std::vector<unsigned char> b = databytes();
    size_t used = 0, used2 = 0;
    if (!p.key.deserialise(b.data(), b.size(), used) ||
        !p.value.deserialise(b.data() + used, b.size() - used, used2) || used + used2 != b.size()) {
        debug::print("%s unpacking bad pair size %zu msg=%s", KP_FUNC, b.size(), msg.image().c_str());
        throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    }
}

namespace
{
void serialiseitem(const tpersistentdata &d, fileref &f)
{
    d.serialise(f);
}
void serialiseitem(const tpersistentpair &p, fileref &f)
{
    p.key.serialise(f);
    p.value.serialise(f);
}
bool readitem(tpersistentdata &d, const unsigned char *p, size_t n, size_t &used)
{
    return d.deserialise(p, n, used);
}
bool readitem(tpersistentpair &pr, const unsigned char *p, size_t n, size_t &used)
{
    size_t a = 0, b = 0;
    if (!pr.key.deserialise(p, n, a) || !pr.value.deserialise(p + a, n - a, b)) return false;
    used = a + b;
    return true;
}
} // namespace

template <class T> void packbase::datumlist(int dir, std::vector<T> &list)
{
    if (dir == PACK) {
        fileref f = newlist();
        f.append_u32((uint32_t)list.size());
        for (const T &item : list)
            serialiseitem(item, f);
        msg.setdata(f);
        return;
    }
    list.clear();
    std::vector<unsigned char> b = databytes();
    if (b.size() < 4) {
        corrupt("datumlist", b.size(), 4);
        return;
    }
    uint32_t count;
    memcpy(&count, b.data(), 4);
    // Every item takes at least 5 bytes: a count the part cannot hold is
    // refused before anything is allocated for it.
    if ((uint64_t)count * 5 > b.size() - 4) {
        corrupt("datumlist", b.size(), 4 + (uint64_t)count * 5);
        return;
    }
    std::vector<T> items(count);
    size_t pos = 4;
    for (uint32_t i = 0; i < count; i++) {
        size_t used = 0;
        if (!readitem(items[i], b.data() + pos, b.size() - pos, used)) {
            corrupt("datumlist", b.size(), pos + 5);
            return;
        }
        pos += used;
    }
    if (pos != b.size()) {
        corrupt("datumlist", b.size(), pos);
        return;
    }
    list.swap(items);
}

void packbase::keylistdata(int dir, std::vector<tpersistentkey> &list)
{
    datumlist(dir, list);
}

void packbase::valuelistdata(int dir, std::vector<tpersistentvalue> &list)
{
    datumlist(dir, list);
}

void packbase::pairlistdata(int dir, std::vector<tpersistentpair> &list)
{
    datumlist(dir, list);
}

bool packbase::listpart(uint32_t n, std::vector<unsigned char> &b, uint32_t &count)
{
    b = databytes();
    count = 0;
    if (b.size() >= 4) memcpy(&count, b.data(), 4);
    // In 64 bits: a count whose size wraps in 32 bits must not pass.
    uint64_t want = 4 + (uint64_t)count * n;
    if (b.size() < 4 || b.size() != want) {
        corrupt("listdata", b.size(), want);
        return false;
    }
    return true;
}

void packbase::listdata(int dir, uint32_t n, std::vector<std::string> &records)
{
    if (dir == PACK) {
        fileref f = newlist();
        f.append_u32((uint32_t)records.size());
        for (const std::string &r : records) {
            // Each record travels as exactly n bytes, cut or zero-padded.
            std::string slot(r.substr(0, n));
            slot.resize(n, '\0');
            f.append(slot.data(), n);
        }
        msg.setdata(f);
        return;
    }
    records.clear();
    std::vector<unsigned char> b;
    uint32_t count;
    if (!listpart(n, b, count)) return;
    records.reserve(count);
    for (uint32_t i = 0; i < count; i++)
        records.emplace_back((const char *)b.data() + 4 + (size_t)i * n, n);
}

template <class T> void packbase::fixedlist(int dir, std::vector<T> &list)
{
    const uint32_t n = sizeof(T);
    if (dir == PACK) {
        fileref f = newlist();
        f.append_u32((uint32_t)list.size());
        for (const T &item : list)
            f.append(&item, n);
        msg.setdata(f);
        return;
    }
    list.clear();
    std::vector<unsigned char> b;
    uint32_t count;
    if (!listpart(n, b, count)) return;
    list.resize(count);
    if (count > 0) memcpy((void *)list.data(), b.data() + 4, (size_t)count * n);
}

void packbase::hashlistdata(int dir, std::vector<hashcode> &list)
{
    static_assert(sizeof(hashcode) == 20, "a hashcode is its 20 bytes");
    fixedlist(dir, list);
}

void packbase::presencelistdata(int dir, std::vector<thashpresence> &list)
{
    fixedlist(dir, list);
}

void packbase::hashinfolistdata(int dir, std::vector<thashinfo> &list)
{
    fixedlist(dir, list);
}

} // namespace msgpack_base

namespace msgpack_c
{
using namespace msgpack_base;

namespace
{
// A number and the header place it travels in.
template <class T> struct placed {
    int where;
    T &v;
};
template <class T> placed<T> at(int where, T &v)
{
    return {where, v};
}
// An IPv4 address and port in two header places.
struct placedv4 {
    int addrplace, portplace;
    ipv4address &a;
};
placedv4 at(int addrplace, int portplace, ipv4address &a)
{
    return {addrplace, portplace, a};
}
// An address as the data part's 18-byte record (in the header it is ipv6arg).
struct asrecord {
    ipaddress &a;
};

// The transfer of each kind of field, chosen by the value's type.
struct fieldwriter {
    packbase &p;
    int dir;

    void operator()(hashcode &h) { p.hasharg(dir, h); }
    void operator()(uint8_t &kind) { p.hashkindarg(dir, kind); } // a hash kind, in the kind byte
    void operator()(tservertime &t) { p.timearg(dir, t); }
    void operator()(ipaddress &a) { p.ipv6arg(dir, a); }
    void operator()(placedv4 f) { p.ipv4arg(dir, f.addrplace, f.portplace, f.a); }
    void operator()(placed<tservercode> f) { p.codearg(dir, f.where, f.v); }
    void operator()(placed<ttwovalued> f) { p.twovaluedarg(dir, f.where, f.v); }
    void operator()(placed<uint64_t> f) { p.widearg(dir, f.where, f.v); }
    void operator()(placed<double> f) { p.doublearg(dir, f.where, f.v); }
    template <class T> void operator()(placed<T> f) { p.numberarg(dir, f.where, f.v); }

    void operator()(fileref &object) { p.objectdata(dir, object); }
    void operator()(ustring &text) { p.textdata(dir, text); }
    void operator()(asrecord f) { p.addressdata(dir, f.a); }
    void operator()(unsigned char (&info)[71]) { p.recorddata(dir, info, PERSISTENTINFO_SIZE); }
    void operator()(tpersistentkey &k) { p.keydata(dir, k); }
    void operator()(tpersistentvalue &v) { p.valuedata(dir, v); }
    void operator()(tpersistentpair &pair) { p.pairdata(dir, pair); }
    void operator()(std::vector<tpersistentkey> &l) { p.keylistdata(dir, l); }
    void operator()(std::vector<tpersistentpair> &l) { p.pairlistdata(dir, l); }
    void operator()(std::vector<hashcode> &l) { p.hashlistdata(dir, l); }
    void operator()(std::vector<thashpresence> &l) { p.presencelistdata(dir, l); }
    void operator()(std::vector<thashinfo> &l) { p.hashinfolistdata(dir, l); }
};

// A message is its number and its fields, in the order they are moved: one
// routine packs or unpacks every request, one every reply.
template <class... F> void request(packbase &p, int dir, uint16_t number, F &&...fields)
{
    p.command(dir, number);
    [[maybe_unused]] fieldwriter put{p, dir};
    (put(std::forward<F>(fields)), ...);
}

template <class... F> void answer(packbase &p, int dir, uint16_t number, F &&...fields)
{
    p.reply(dir, number);
    [[maybe_unused]] fieldwriter put{p, dir};
    (put(std::forward<F>(fields)), ...);
}
} // namespace

void hash_is_present(packbase &p, int dir, hashcode &h)
{
    request(p, dir, MSGNO_HASH_IS_PRESENT, h);
}

void hash_is_present_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_HASH_IS_PRESENT);
}

void add_hash_data(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data)
{
    request(p, dir, MSGNO_ADD_HASH_DATA, h, kind, data);
}

void add_hash_data_reply(packbase &p, int dir, uint32_t &word5)
{
    answer(p, dir, MSGNO_ADD_HASH_DATA, at(ARG5, word5));
}

void get_hash_data(packbase &p, int dir, hashcode &h, uint32_t &aux, int64_t &long5)
{
    request(p, dir, MSGNO_GET_HASH_DATA, h, at(AUX, aux), at(ARG5, long5));
}

void get_hash_data_reply(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word5)
{
    answer(p, dir, MSGNO_GET_HASH_DATA, kind, data, at(ARG5, word5));
}

void gethfscreatetime(packbase &p, int dir)
{
    request(p, dir, MSGNO_GETHFSCREATETIME);
}

void gethfscreatetime_reply(packbase &p, int dir, tservertime &t)
{
    answer(p, dir, MSGNO_GETHFSCREATETIME, t);
}

void stats_data(packbase &p, int dir, ustring &text, bool &kindflag, bool &flag5)
{
    request(p, dir, MSGNO_STATS_DATA, text, at(KIND, kindflag), at(ARG5, flag5));
}

void stats_data_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_STATS_DATA);
}

void lookup_path(packbase &p, int dir, ustring &path, hashcode &h)
{
    request(p, dir, MSGNO_LOOKUP_PATH, path, h);
}

void lookup_path_reply(packbase &p, int dir, fileref &data)
{
    answer(p, dir, MSGNO_LOOKUP_PATH, data);
}

void index_datacenter_map(packbase &p, int dir, tservercode &code5)
{
    request(p, dir, MSGNO_INDEX_DATACENTER_MAP, at(ARG5, code5));
}

void index_datacenter_map_reply(packbase &p, int dir, uint16_t &short5, uint32_t &word6, fileref &data)
{
    answer(p, dir, MSGNO_INDEX_DATACENTER_MAP, at(ARG5, short5), at(ARG6, word6), data);
}

void setsessionprogressinfo(packbase &p, int dir, ustring &text)
{
    request(p, dir, MSGNO_SETSESSIONPROGRESSINFO, text);
}

void setsessionprogressinfo_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_SETSESSIONPROGRESSINFO);
}

void createpersistentatomic(packbase &p, int dir)
{
    request(p, dir, MSGNO_CREATEPERSISTENTATOMIC);
}

void createpersistentatomic(packbase &p, int dir, hashcode &h)
{
    request(p, dir, MSGNO_CREATEPERSISTENTATOMIC, h);
}

void createpersistentatomic_reply(packbase &p, int dir, hashcode &h)
{
    answer(p, dir, MSGNO_CREATEPERSISTENTATOMIC, h);
}

void readpersistentatomic(packbase &p, int dir, hashcode &h, uint64_t &wide5, int32_t &auxint)
{
    request(p, dir, MSGNO_READPERSISTENTATOMIC, h, at(ARG5, wide5), at(AUX, auxint));
}

void readpersistentatomic_reply(packbase &p, int dir, fileref &data)
{
    answer(p, dir, MSGNO_READPERSISTENTATOMIC, data);
}

void writepersistentatomic(packbase &p, int dir, hashcode &h, fileref &data, uint64_t &wide5)
{
    request(p, dir, MSGNO_WRITEPERSISTENTATOMIC, h, data, at(ARG5, wide5));
}

void writepersistentatomic_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_WRITEPERSISTENTATOMIC);
}

void appendpersistentatomic(packbase &p, int dir, hashcode &h, fileref &data)
{
    request(p, dir, MSGNO_APPENDPERSISTENTATOMIC, h, data);
}

void appendpersistentatomic_reply(packbase &p, int dir, uint64_t &wide5)
{
    answer(p, dir, MSGNO_APPENDPERSISTENTATOMIC, at(ARG5, wide5));
}

void truncatepersistentatomic(packbase &p, int dir, hashcode &h, uint64_t &wide5)
{
    request(p, dir, MSGNO_TRUNCATEPERSISTENTATOMIC, h, at(ARG5, wide5));
}

void truncatepersistentatomic_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_TRUNCATEPERSISTENTATOMIC);
}

void createpersistentmap(packbase &p, int dir)
{
    request(p, dir, MSGNO_CREATEPERSISTENTMAP);
}

void createpersistentmap(packbase &p, int dir, hashcode &h)
{
    request(p, dir, MSGNO_CREATEPERSISTENTMAP, h);
}

void createpersistentmap_reply(packbase &p, int dir, hashcode &h)
{
    answer(p, dir, MSGNO_CREATEPERSISTENTMAP, h);
}

void lookuppersistentmap(packbase &p, int dir, hashcode &h, tpersistentkey &key)
{
    request(p, dir, MSGNO_LOOKUPPERSISTENTMAP, h, key);
}

void lookuppersistentmap_reply(packbase &p, int dir, tpersistentvalue &value)
{
    answer(p, dir, MSGNO_LOOKUPPERSISTENTMAP, value);
}

void insertpersistentmap(packbase &p, int dir, hashcode &h, uint16_t &short5, tpersistentpair &pair)
{
    request(p, dir, MSGNO_INSERTPERSISTENTMAP, h, at(ARG5, short5), pair);
}

void insertpersistentmap_reply(packbase &p, int dir, tpersistentvalue &value)
{
    answer(p, dir, MSGNO_INSERTPERSISTENTMAP, value);
}

void erasepersistentmap(packbase &p, int dir, hashcode &h, tpersistentkey &key)
{
    request(p, dir, MSGNO_ERASEPERSISTENTMAP, h, key);
}

void erasepersistentmap_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_ERASEPERSISTENTMAP);
}

void clearpersistentmap(packbase &p, int dir, hashcode &h)
{
    request(p, dir, MSGNO_CLEARPERSISTENTMAP, h);
}

void clearpersistentmap_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_CLEARPERSISTENTMAP);
}

void fillpersistentmap(packbase &p, int dir, hashcode &h, std::vector<tpersistentpair> &pairs)
{
    request(p, dir, MSGNO_FILLPERSISTENTMAP, h, pairs);
}

void fillpersistentmap_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_FILLPERSISTENTMAP);
}

void readpersistentmap(packbase &p, int dir, hashcode &h, int32_t &int6, int32_t &int5,
                       std::vector<tpersistentkey> &keys)
{
    request(p, dir, MSGNO_READPERSISTENTMAP, h, at(ARG6, int6), at(ARG5, int5), keys);
}

void readpersistentmap_reply(packbase &p, int dir, int32_t &int6, std::vector<tpersistentpair> &pairs)
{
    answer(p, dir, MSGNO_READPERSISTENTMAP, at(ARG6, int6), pairs);
}

void getpersistentroot(packbase &p, int dir)
{
    request(p, dir, MSGNO_GETPERSISTENTROOT);
}

void getpersistentroot_reply(packbase &p, int dir, hashcode &h)
{
    answer(p, dir, MSGNO_GETPERSISTENTROOT, h);
}

void getpersistentinfo(packbase &p, int dir, hashcode &h)
{
    request(p, dir, MSGNO_GETPERSISTENTINFO, h);
}

void getpersistentinfo_reply(packbase &p, int dir, unsigned char (&info)[71])
{
    answer(p, dir, MSGNO_GETPERSISTENTINFO, info);
}

void notifypersistentchange(packbase &p, int dir, hashcode &h, uint16_t &short6)
{
    request(p, dir, MSGNO_NOTIFYPERSISTENTCHANGE, h, at(ARG6, short6));
}

void notifypersistentchange_reply(packbase &p, int dir, unsigned char (&info)[71])
{
    answer(p, dir, MSGNO_NOTIFYPERSISTENTCHANGE, info);
}

void setsessioninfo2(packbase &p, int dir, bool &kindflag, ustring &text)
{
    request(p, dir, MSGNO_SETSESSIONINFO2, at(KIND, kindflag), text);
}

void setsessioninfo2_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_SETSESSIONINFO2);
}

void ticketlogin(packbase &p, int dir, hashcode &h, ustring &ticket)
{
    request(p, dir, MSGNO_TICKETLOGIN, h, ticket);
}

void ticketlogin_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_TICKETLOGIN);
}

void vqdping(packbase &p, int dir, fileref &data, uint32_t &word6)
{
    request(p, dir, MSGNO_VQDPING, data, at(ARG6, word6));
}

void vqdping_reply(packbase &p, int dir, double &d01, bool &kindflag, uint32_t &word6, uint32_t &word5,
                   fileref &data)
{
    answer(p, dir, MSGNO_VQDPING, at(ARG0, d01), at(KIND, kindflag), at(ARG6, word6), at(ARG5, word5), data);
}

void syslog_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_SYSLOG);
}

void clientonly_computehash(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word6, uint32_t &w0,
                            uint32_t &w1, uint32_t &w2, uint64_t &wide4)
{
    request(p, dir, MSGNO_CLIENTONLY_COMPUTEHASH, kind, data, at(ARG6, word6), at(ARG0, w0), at(ARG1, w1),
            at(ARG2, w2), at(ARG4, wide4));
}

void clientonly_computehash_reply(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data)
{
    answer(p, dir, MSGNO_CLIENTONLY_COMPUTEHASH, h, kind, data);
}

// The address's family picks the message; unpacking follows the number.
void getserverconnection(packbase &p, int dir, ipaddress &a)
{
    bool v4 = dir == PACK ? a.isv4() : p.msg.number() == MSGNO_GETSERVERCONNECTION;
    if (!v4) {
        getserverconnection6(p, dir, a);
        return;
    }
    ipv4address four = dir == PACK ? a.toipv4() : ipv4address();
    request(p, dir, MSGNO_GETSERVERCONNECTION, at(ARG5, ARG6, four));
    if (dir != PACK) a.setv4(four);
}

void getserverconnection_reply(packbase &p, int dir, ipv4address &first, ipv4address &second)
{
    answer(p, dir, MSGNO_GETSERVERCONNECTION, at(ARG5, ARG6, first), at(ARG0, ARG1, second));
}

void getserverconnection6(packbase &p, int dir, ipaddress &a)
{
    request(p, dir, MSGNO_GETSERVERCONNECTION6, a);
}

void getserverconnection6_reply(packbase &p, int dir, ipaddress &first, ipaddress &second)
{
    answer(p, dir, MSGNO_GETSERVERCONNECTION6, first, asrecord{second});
}

void gethashdatahints(packbase &p, int dir, hashcode &h)
{
    request(p, dir, MSGNO_GETHASHDATAHINTS, h);
}

void gethashdatahints_reply(packbase &p, int dir, int32_t &int6, uint16_t &short5, fileref &data)
{
    answer(p, dir, MSGNO_GETHASHDATAHINTS, at(ARG6, int6), at(ARG5, short5), data);
}

void clientonly_addhollickdata(packbase &p, int dir, int32_t &int6, int32_t &int0, uint32_t &word5,
                               fileref &data)
{
    request(p, dir, MSGNO_CLIENTONLY_ADDHOLLICKDATA, at(ARG6, int6), at(ARG0, int0), at(ARG5, word5), data);
}

void clientonly_addhollickdata_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_CLIENTONLY_ADDHOLLICKDATA);
}

// The stripe travels in the long header: flag X goes on before it.
void clientonly_getndmphistlist(packbase &p, int dir, ustring &text, uint32_t &word5, uint64_t &wide0,
                                uint64_t &wide2, uint64_t &stripe)
{
    request(p, dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST, text, at(ARG5, word5), at(ARG0, wide0),
            at(ARG2, wide2));
    if (dir == PACK) p.msg.setflags(message::FLAG_X, true);
    p.stripeidarg(dir, stripe);
}

void clientonly_getndmphistlist_reply(packbase &p, int dir, ustring &text, uint64_t &wide0, bool &kindflag,
                                      int32_t &int2, uint64_t &wide3)
{
    answer(p, dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST, text, at(ARG0, wide0), at(KIND, kindflag),
           at(ARG2, int2), at(ARG3, wide3));
}

void add_comp_data(packbase &p, int dir, hashcode &h, int32_t &int6, int32_t &int5, fileref &data)
{
    request(p, dir, MSGNO_ADD_COMP_DATA, h, at(ARG6, int6), at(ARG5, int5), data);
}

void add_comp_data_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_ADD_COMP_DATA);
}

void clientonly_ndmphistlistline(packbase &p, int dir, ustring &line)
{
    request(p, dir, MSGNO_CLIENTONLY_NDMPHISTLISTLINE, line);
}

void clientonly_ndmphistlistline_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_CLIENTONLY_NDMPHISTLISTLINE);
}

void getcompdata(packbase &p, int dir, uint8_t &kind, fileref &data)
{
    request(p, dir, MSGNO_GETCOMPDATA, kind, data);
}

void getcompdata_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_GETCOMPDATA);
    if (dir == PACK) p.msg.setarg(6, 0);
}

// The values and the payload share the data part, their length in args[6].
void getcompdata_reply(packbase &p, int dir, uint8_t &kind, std::vector<uint32_t> &values, fileref &payload)
{
    answer(p, dir, MSGNO_GETCOMPDATA, kind);
    if (dir == PACK) {
        fileref f;
        f.create_filelist(64, true);
        f.append_u32((uint32_t)values.size());
        for (uint32_t v : values)
            f.append_u32(v);
        f.append_fileref(payload);
        p.msg.setdata(f);
        p.msg.setarg(6, (uint32_t)(4 + 4 * (uint64_t)values.size()));
        return;
    }
    values.clear();
    payload = fileref();
    fileref d = p.msg.data();
    uint64_t have = d.size();
    uint32_t count = 0;
    if (have >= 4) d.get()->getslice(0, 4, &count);
    uint64_t head = 4 + (uint64_t)count * 4;
    if (have < 4 || head > have || p.msg.arg(6) != head) {
        debug::print("%s corrupt data size %llu, count %u, args[6] %u msg=%s", KP_FUNC,
                     (unsigned long long)have, count, p.msg.arg(6), p.msg.image().c_str());
        p.msg.seterror(MSG_ERR_CORRUPT_DATA);
        return;
    }
    values.resize(count);
    if (count > 0) d.get()->getslice(4, count * 4, values.data());
    if (have > head) payload = d.slice((uint32_t)head, (uint32_t)(have - head));
}

void hashlist_is_present(packbase &p, int dir, hashcode &h, std::vector<hashcode> &hashes)
{
    request(p, dir, MSGNO_HASHLIST_IS_PRESENT, h, hashes);
}

void hashlist_is_present_reply(packbase &p, int dir, std::vector<thashpresence> &answers)
{
    answer(p, dir, MSGNO_HASHLIST_IS_PRESENT, answers);
}

void clientonly_getndmphistlist2(packbase &p, int dir, int32_t &int5)
{
    request(p, dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST2, at(ARG5, int5));
}

void clientonly_getndmphistlist2_reply(packbase &p, int dir, bool &kindflag, uint64_t &wide0)
{
    answer(p, dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST2, at(KIND, kindflag), at(ARG0, wide0));
}

void get_hash_info(packbase &p, int dir, uint32_t &word6, hashcode &h)
{
    request(p, dir, MSGNO_GET_HASH_INFO, at(ARG6, word6), h);
}

void get_hash_info_reply(packbase &p, int dir, int32_t &int6, uint8_t &kind, std::vector<thashinfo> &infos)
{
    answer(p, dir, MSGNO_GET_HASH_INFO, at(ARG6, int6), kind, infos);
}

void clientonly_adecomputehash(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word6,
                               uint32_t &w0, uint32_t &w1, uint32_t &w2)
{
    request(p, dir, MSGNO_CLIENTONLY_ADECOMPUTEHASH, kind, data, at(ARG6, word6), at(ARG0, w0), at(ARG1, w1),
            at(ARG2, w2));
}

void clientonly_adecomputehash_reply(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data)
{
    answer(p, dir, MSGNO_CLIENTONLY_ADECOMPUTEHASH, h, kind, data);
}

void clientonly_getndmphistlist64(packbase &p, int dir, uint64_t &wide0)
{
    request(p, dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST64, at(ARG0, wide0));
}

void clientonly_getndmphistlist64_reply(packbase &p, int dir, bool &kindflag, uint64_t &wide0)
{
    answer(p, dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST64, at(KIND, kindflag), at(ARG0, wide0));
}

void replacepersistentatomic(packbase &p, int dir, hashcode &h, fileref &data)
{
    request(p, dir, MSGNO_REPLACEPERSISTENTATOMIC, h, data);
}

void replacepersistentatomic_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_REPLACEPERSISTENTATOMIC);
}

void secureticketlogin(packbase &p, int dir, ustring &ticket)
{
    request(p, dir, MSGNO_SECURETICKETLOGIN, ticket);
}

void secureticketlogin_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_SECURETICKETLOGIN);
}

void requestlock(packbase &p, int dir, bool &lock, hashcode &key)
{
    request(p, dir, MSGNO_REQUESTLOCK, at(KIND, lock), key);
}

void requestlock_reply(packbase &p, int dir, ustring &text)
{
    answer(p, dir, MSGNO_REQUESTLOCK, text);
}

void requestlock_reply(packbase &p, int dir)
{
    answer(p, dir, MSGNO_REQUESTLOCK);
}

void getvqdinfo::request(int dir, ustring &text, ipv4address &a)
{
    msgpack_c::request(*this, dir, MSGNO_GETVQDINFO, text, at(ARG5, ARG6, a));
}

void getvqdinfo::request6(int dir, ustring &text, ipaddress &a)
{
    msgpack_c::request(*this, dir, MSGNO_GETVQDINFO6, text, a);
}

void getvqdinfo::pack(int dir, ustring &text)
{
    answer(*this, dir, msg.number(), text);
}

// ---- generic packers ----

void generic_bool(packbase &p, int dir, bool &kindflag)
{
    request(p, dir, p.cmd, at(KIND, kindflag));
}

void generic_bool_reply(packbase &p, int dir, fileref &data, uint32_t &word6)
{
    answer(p, dir, p.cmd, data, at(ARG6, word6));
}

void generic_byte_twovalued(packbase &p, int dir, uint32_t &byte, ttwovalued &tv6, int32_t &int5)
{
    request(p, dir, p.cmd, at(KIND, byte), at(ARG6, tv6), at(ARG5, int5));
}

void generic_byte_twovalued_reply(packbase &p, int dir)
{
    answer(p, dir, p.cmd);
}

void generic_code(packbase &p, int dir, tservercode &code5, int32_t &int6)
{
    request(p, dir, p.cmd, at(ARG5, code5), at(ARG6, int6));
}

void generic_code_reply(packbase &p, int dir)
{
    answer(p, dir, p.cmd);
}

namespace
{
// A whole record through the data part: the short form for the IPv4 number
// of the command (v4number), else the full one.
void connectionrecord(packbase &p, int dir, uint16_t v4number, std::string &record)
{
    uint32_t n = p.cmd == v4number ? CONNECTION4_SIZE : CONNECTION_SIZE;
    std::string buf(record.substr(0, n));
    buf.resize(n, '\0');
    p.recorddata(dir, buf.data(), n);
    if (dir != PACK) record = buf;
}
} // namespace

void generic_connection(packbase &p, int dir, std::string &record)
{
    request(p, dir, p.cmd);
    connectionrecord(p, dir, MSGNO_OPENCONNECTION, record);
}

void generic_connection_reply(packbase &p, int dir)
{
    answer(p, dir, p.cmd);
}

void generic_rebuildconnection(packbase &p, int dir, std::string &record)
{
    request(p, dir, p.cmd);
    connectionrecord(p, dir, MSGNO_REBUILDCONNECTION, record);
}

void generic_rebuildconnection_reply(packbase &p, int dir, std::string &record)
{
    answer(p, dir, p.cmd);
    connectionrecord(p, dir, MSGNO_REBUILDCONNECTION, record);
}

void generic_hashlist_reply(packbase &p, int dir, std::vector<hashcode> &hashes, uint32_t &word6)
{
    answer(p, dir, p.cmd, hashes, at(ARG6, word6));
}

void generic_connectionlist_reply(packbase &p, int dir, std::vector<std::string> &records)
{
    answer(p, dir, p.cmd);
    p.listdata(dir, p.cmd == MSGNO_REQUESTCONNECTION ? CONNECTION4_SIZE : CONNECTION_SIZE, records);
}

void generic_nodemap_reply(packbase &p, int dir, uint16_t &short5, int32_t &int6,
                           std::vector<std::string> &records)
{
    answer(p, dir, p.cmd, at(ARG5, short5), at(ARG6, int6));
    p.listdata(dir, p.cmd == MSGNO_GETNODEINDEXMAP ? NODEMAP4_SIZE : NODEMAP_SIZE, records);
}

} // namespace msgpack_c
