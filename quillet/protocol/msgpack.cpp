// The transfers of msgpack_base::packbase and the command packers of msgpack_c.

#include "quillet/protocol/msgpack.h"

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
        debug::print("msgpack_base::packbase::command unpacking wrong command cmd=%d msg=%s", number,
                     msg.image().c_str());
        throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    }
}

void packbase::reply(int dir, uint16_t)
{
    if (dir == PACK) msg.setdata(fileref());
}

// ---- header places ----

namespace
{
uint32_t getplace(message &m, int where)
{
    if (where == AUX) return m.aux();
    if (where == KIND) return m.kind();
    return m.arg(where);
}

void setplace(message &m, int where, uint32_t v)
{
    if (where == AUX)
        m.setaux(v);
    else if (where == KIND)
        m.setkind((uint8_t)v);
    else
        m.setarg(where, v);
}
} // namespace

void packbase::wordarg(int dir, int where, uint32_t &v)
{
    if (dir == PACK)
        setplace(msg, where, v);
    else
        v = getplace(msg, where);
}

void packbase::intarg(int dir, int where, int32_t &v)
{
    if (dir == PACK)
        setplace(msg, where, (uint32_t)v);
    else
        v = (int32_t)getplace(msg, where);
}

void packbase::shortarg(int dir, int where, uint16_t &v)
{
    if (dir == PACK)
        setplace(msg, where, v);
    else
        v = (uint16_t)getplace(msg, where);
}

void packbase::octetarg(int dir, int where, uint8_t &v)
{
    if (dir == PACK)
        setplace(msg, where, v);
    else
        v = (uint8_t)getplace(msg, where);
}

void packbase::longarg(int dir, int where, int64_t &v)
{
    if (dir == PACK)
        setplace(msg, where, (uint32_t)v);
    else
        v = (int64_t)(int32_t)getplace(msg, where);
}

void packbase::boolarg(int dir, int where, bool &v)
{
    if (dir == PACK)
        setplace(msg, where, v ? 1 : 0);
    else
        v = getplace(msg, where) != 0;
}

void packbase::bytearg(int dir, uint32_t &v)
{
    if (dir == PACK)
        msg.setkind((uint8_t)v);
    else
        v = msg.kind();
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
        setplace(msg, first, (uint32_t)v);
        setplace(msg, first + 1, (uint32_t)(v >> 32));
    } else {
        v = (uint64_t)getplace(msg, first) | (uint64_t)getplace(msg, first + 1) << 32;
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
        setplace(msg, where, (uint32_t)(int32_t)(int8_t)v);
        return;
    }
    uint32_t w = getplace(msg, where);
    v = (w >= 1 && w <= 13) ? (tservercode)w : SC_DEFAULT;
}

void packbase::twovaluedarg(int dir, int where, ttwovalued &v)
{
    if (dir == PACK)
        setplace(msg, where, v == TV_FIRST ? 1 : 0);
    else
        v = getplace(msg, where) == 1 ? TV_FIRST : TV_SECOND;
}

void packbase::ipv4arg(int dir, int addrplace, int portplace, ipv4address &a)
{
    if (dir == PACK) {
        setplace(msg, addrplace, a.address);
        setplace(msg, portplace, a.port);
    } else {
        a.address = getplace(msg, addrplace);
        a.port = (uint16_t)getplace(msg, portplace);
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
        debug::print("msgpack_base::packbase::pairdata unpacking bad pair size %zu msg=%s", b.size(),
                     msg.image().c_str());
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

void hash_is_present(packbase &p, int dir, hashcode &h)
{
    p.command(dir, MSGNO_HASH_IS_PRESENT);
    p.hasharg(dir, h);
}

void hash_is_present_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_HASH_IS_PRESENT);
}

void add_hash_data(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data)
{
    p.command(dir, MSGNO_ADD_HASH_DATA);
    p.hasharg(dir, h);
    p.hashkindarg(dir, kind);
    p.objectdata(dir, data);
}

void add_hash_data_reply(packbase &p, int dir, uint32_t &word5)
{
    p.reply(dir, MSGNO_ADD_HASH_DATA);
    p.wordarg(dir, ARG5, word5);
}

void get_hash_data(packbase &p, int dir, hashcode &h, uint32_t &aux, int64_t &long5)
{
    p.command(dir, MSGNO_GET_HASH_DATA);
    p.hasharg(dir, h);
    p.wordarg(dir, AUX, aux);
    p.longarg(dir, ARG5, long5);
}

void get_hash_data_reply(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word5)
{
    p.reply(dir, MSGNO_GET_HASH_DATA);
    p.hashkindarg(dir, kind);
    p.objectdata(dir, data);
    p.wordarg(dir, ARG5, word5);
}

void gethfscreatetime(packbase &p, int dir)
{
    p.command(dir, MSGNO_GETHFSCREATETIME);
}

void gethfscreatetime_reply(packbase &p, int dir, tservertime &t)
{
    p.reply(dir, MSGNO_GETHFSCREATETIME);
    p.timearg(dir, t);
}

void stats_data(packbase &p, int dir, ustring &text, bool &kindflag, bool &flag5)
{
    p.command(dir, MSGNO_STATS_DATA);
    p.textdata(dir, text);
    p.boolarg(dir, KIND, kindflag);
    p.boolarg(dir, ARG5, flag5);
}

void stats_data_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_STATS_DATA);
}

void lookup_path(packbase &p, int dir, ustring &path, hashcode &h)
{
    p.command(dir, MSGNO_LOOKUP_PATH);
    p.textdata(dir, path);
    p.hasharg(dir, h);
}

void lookup_path_reply(packbase &p, int dir, fileref &data)
{
    p.reply(dir, MSGNO_LOOKUP_PATH);
    p.objectdata(dir, data);
}

void index_datacenter_map(packbase &p, int dir, tservercode &code5)
{
    p.command(dir, MSGNO_INDEX_DATACENTER_MAP);
    p.codearg(dir, ARG5, code5);
}

void index_datacenter_map_reply(packbase &p, int dir, uint16_t &short5, uint32_t &word6, fileref &data)
{
    p.reply(dir, MSGNO_INDEX_DATACENTER_MAP);
    p.shortarg(dir, ARG5, short5);
    p.wordarg(dir, ARG6, word6);
    p.objectdata(dir, data);
}

void setsessionprogressinfo(packbase &p, int dir, ustring &text)
{
    p.command(dir, MSGNO_SETSESSIONPROGRESSINFO);
    p.textdata(dir, text);
}

void setsessionprogressinfo_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_SETSESSIONPROGRESSINFO);
}

void createpersistentatomic(packbase &p, int dir)
{
    p.command(dir, MSGNO_CREATEPERSISTENTATOMIC);
}

void createpersistentatomic(packbase &p, int dir, hashcode &h)
{
    p.command(dir, MSGNO_CREATEPERSISTENTATOMIC);
    p.hasharg(dir, h);
}

void createpersistentatomic_reply(packbase &p, int dir, hashcode &h)
{
    p.reply(dir, MSGNO_CREATEPERSISTENTATOMIC);
    p.hasharg(dir, h);
}

void readpersistentatomic(packbase &p, int dir, hashcode &h, uint64_t &wide5, int32_t &auxint)
{
    p.command(dir, MSGNO_READPERSISTENTATOMIC);
    p.hasharg(dir, h);
    p.widearg(dir, ARG5, wide5);
    p.intarg(dir, AUX, auxint);
}

void readpersistentatomic_reply(packbase &p, int dir, fileref &data)
{
    p.reply(dir, MSGNO_READPERSISTENTATOMIC);
    p.objectdata(dir, data);
}

void writepersistentatomic(packbase &p, int dir, hashcode &h, fileref &data, uint64_t &wide5)
{
    p.command(dir, MSGNO_WRITEPERSISTENTATOMIC);
    p.hasharg(dir, h);
    p.objectdata(dir, data);
    p.widearg(dir, ARG5, wide5);
}

void writepersistentatomic_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_WRITEPERSISTENTATOMIC);
}

void appendpersistentatomic(packbase &p, int dir, hashcode &h, fileref &data)
{
    p.command(dir, MSGNO_APPENDPERSISTENTATOMIC);
    p.hasharg(dir, h);
    p.objectdata(dir, data);
}

void appendpersistentatomic_reply(packbase &p, int dir, uint64_t &wide5)
{
    p.reply(dir, MSGNO_APPENDPERSISTENTATOMIC);
    p.widearg(dir, ARG5, wide5);
}

void truncatepersistentatomic(packbase &p, int dir, hashcode &h, uint64_t &wide5)
{
    p.command(dir, MSGNO_TRUNCATEPERSISTENTATOMIC);
    p.hasharg(dir, h);
    p.widearg(dir, ARG5, wide5);
}

void truncatepersistentatomic_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_TRUNCATEPERSISTENTATOMIC);
}

void createpersistentmap(packbase &p, int dir)
{
    p.command(dir, MSGNO_CREATEPERSISTENTMAP);
}

void createpersistentmap(packbase &p, int dir, hashcode &h)
{
    p.command(dir, MSGNO_CREATEPERSISTENTMAP);
    p.hasharg(dir, h);
}

void createpersistentmap_reply(packbase &p, int dir, hashcode &h)
{
    p.reply(dir, MSGNO_CREATEPERSISTENTMAP);
    p.hasharg(dir, h);
}

void lookuppersistentmap(packbase &p, int dir, hashcode &h, tpersistentkey &key)
{
    p.command(dir, MSGNO_LOOKUPPERSISTENTMAP);
    p.hasharg(dir, h);
    p.keydata(dir, key);
}

void lookuppersistentmap_reply(packbase &p, int dir, tpersistentvalue &value)
{
    p.reply(dir, MSGNO_LOOKUPPERSISTENTMAP);
    p.valuedata(dir, value);
}

void insertpersistentmap(packbase &p, int dir, hashcode &h, uint16_t &short5, tpersistentpair &pair)
{
    p.command(dir, MSGNO_INSERTPERSISTENTMAP);
    p.hasharg(dir, h);
    p.shortarg(dir, ARG5, short5);
    p.pairdata(dir, pair);
}

void insertpersistentmap_reply(packbase &p, int dir, tpersistentvalue &value)
{
    p.reply(dir, MSGNO_INSERTPERSISTENTMAP);
    p.valuedata(dir, value);
}

void erasepersistentmap(packbase &p, int dir, hashcode &h, tpersistentkey &key)
{
    p.command(dir, MSGNO_ERASEPERSISTENTMAP);
    p.hasharg(dir, h);
    p.keydata(dir, key);
}

void erasepersistentmap_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_ERASEPERSISTENTMAP);
}

void clearpersistentmap(packbase &p, int dir, hashcode &h)
{
    p.command(dir, MSGNO_CLEARPERSISTENTMAP);
    p.hasharg(dir, h);
}

void clearpersistentmap_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_CLEARPERSISTENTMAP);
}

void fillpersistentmap(packbase &p, int dir, hashcode &h, std::vector<tpersistentpair> &pairs)
{
    p.command(dir, MSGNO_FILLPERSISTENTMAP);
    p.hasharg(dir, h);
    p.pairlistdata(dir, pairs);
}

void fillpersistentmap_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_FILLPERSISTENTMAP);
}

void readpersistentmap(packbase &p, int dir, hashcode &h, int32_t &int6, int32_t &int5,
                       std::vector<tpersistentkey> &keys)
{
    p.command(dir, MSGNO_READPERSISTENTMAP);
    p.hasharg(dir, h);
    p.intarg(dir, ARG6, int6);
    p.intarg(dir, ARG5, int5);
    p.keylistdata(dir, keys);
}

void readpersistentmap_reply(packbase &p, int dir, int32_t &int6, std::vector<tpersistentpair> &pairs)
{
    p.reply(dir, MSGNO_READPERSISTENTMAP);
    p.intarg(dir, ARG6, int6);
    p.pairlistdata(dir, pairs);
}

void getpersistentroot(packbase &p, int dir)
{
    p.command(dir, MSGNO_GETPERSISTENTROOT);
}

void getpersistentroot_reply(packbase &p, int dir, hashcode &h)
{
    p.reply(dir, MSGNO_GETPERSISTENTROOT);
    p.hasharg(dir, h);
}

void getpersistentinfo(packbase &p, int dir, hashcode &h)
{
    p.command(dir, MSGNO_GETPERSISTENTINFO);
    p.hasharg(dir, h);
}

void getpersistentinfo_reply(packbase &p, int dir, unsigned char (&info)[71])
{
    p.reply(dir, MSGNO_GETPERSISTENTINFO);
    p.recorddata(dir, info, PERSISTENTINFO_SIZE);
}

void notifypersistentchange(packbase &p, int dir, hashcode &h, uint16_t &short6)
{
    p.command(dir, MSGNO_NOTIFYPERSISTENTCHANGE);
    p.hasharg(dir, h);
    p.shortarg(dir, ARG6, short6);
}

void notifypersistentchange_reply(packbase &p, int dir, unsigned char (&info)[71])
{
    p.reply(dir, MSGNO_NOTIFYPERSISTENTCHANGE);
    p.recorddata(dir, info, PERSISTENTINFO_SIZE);
}

void setsessioninfo2(packbase &p, int dir, bool &kindflag, ustring &text)
{
    p.command(dir, MSGNO_SETSESSIONINFO2);
    p.boolarg(dir, KIND, kindflag);
    p.textdata(dir, text);
}

void setsessioninfo2_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_SETSESSIONINFO2);
}

void ticketlogin(packbase &p, int dir, hashcode &h, ustring &ticket)
{
    p.command(dir, MSGNO_TICKETLOGIN);
    p.hasharg(dir, h);
    p.textdata(dir, ticket);
}

void ticketlogin_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_TICKETLOGIN);
}

void vqdping(packbase &p, int dir, fileref &data, uint32_t &word6)
{
    p.command(dir, MSGNO_VQDPING);
    p.objectdata(dir, data);
    p.wordarg(dir, ARG6, word6);
}

void vqdping_reply(packbase &p, int dir, double &d01, bool &kindflag, uint32_t &word6, uint32_t &word5,
                   fileref &data)
{
    p.reply(dir, MSGNO_VQDPING);
    p.doublearg(dir, ARG0, d01);
    p.boolarg(dir, KIND, kindflag);
    p.wordarg(dir, ARG6, word6);
    p.wordarg(dir, ARG5, word5);
    p.objectdata(dir, data);
}

void syslog_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_SYSLOG);
}

void clientonly_computehash(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word6, uint32_t &w0,
                            uint32_t &w1, uint32_t &w2, uint64_t &wide4)
{
    p.command(dir, MSGNO_CLIENTONLY_COMPUTEHASH);
    p.hashkindarg(dir, kind);
    p.objectdata(dir, data);
    p.wordarg(dir, ARG6, word6);
    p.wordarg(dir, ARG0, w0);
    p.wordarg(dir, ARG1, w1);
    p.wordarg(dir, ARG2, w2);
    p.widearg(dir, ARG4, wide4);
}

void clientonly_computehash_reply(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data)
{
    p.reply(dir, MSGNO_CLIENTONLY_COMPUTEHASH);
    p.hasharg(dir, h);
    p.hashkindarg(dir, kind);
    p.objectdata(dir, data);
}

void getserverconnection(packbase &p, int dir, ipaddress &a)
{
    bool v4 = dir == PACK ? a.isv4() : p.msg.number() == MSGNO_GETSERVERCONNECTION;
    if (!v4) {
        getserverconnection6(p, dir, a);
        return;
    }
    p.command(dir, MSGNO_GETSERVERCONNECTION);
    ipv4address four = dir == PACK ? a.toipv4() : ipv4address();
    p.ipv4arg(dir, ARG5, ARG6, four);
    if (dir != PACK) a.setv4(four);
}

void getserverconnection_reply(packbase &p, int dir, ipv4address &first, ipv4address &second)
{
    p.reply(dir, MSGNO_GETSERVERCONNECTION);
    p.ipv4arg(dir, ARG5, ARG6, first);
    p.ipv4arg(dir, ARG0, ARG1, second);
}

void getserverconnection6(packbase &p, int dir, ipaddress &a)
{
    p.command(dir, MSGNO_GETSERVERCONNECTION6);
    p.ipv6arg(dir, a);
}

void getserverconnection6_reply(packbase &p, int dir, ipaddress &first, ipaddress &second)
{
    p.reply(dir, MSGNO_GETSERVERCONNECTION6);
    p.ipv6arg(dir, first);
    p.addressdata(dir, second);
}

void gethashdatahints(packbase &p, int dir, hashcode &h)
{
    p.command(dir, MSGNO_GETHASHDATAHINTS);
    p.hasharg(dir, h);
}

void gethashdatahints_reply(packbase &p, int dir, int32_t &int6, uint16_t &short5, fileref &data)
{
    p.reply(dir, MSGNO_GETHASHDATAHINTS);
    p.intarg(dir, ARG6, int6);
    p.shortarg(dir, ARG5, short5);
    p.objectdata(dir, data);
}

void clientonly_addhollickdata(packbase &p, int dir, int32_t &int6, int32_t &int0, uint32_t &word5,
                               fileref &data)
{
    p.command(dir, MSGNO_CLIENTONLY_ADDHOLLICKDATA);
    p.intarg(dir, ARG6, int6);
    p.intarg(dir, ARG0, int0);
    p.wordarg(dir, ARG5, word5);
    p.objectdata(dir, data);
}

void clientonly_addhollickdata_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_CLIENTONLY_ADDHOLLICKDATA);
}

void clientonly_getndmphistlist(packbase &p, int dir, ustring &text, uint32_t &word5, uint64_t &wide0,
                                uint64_t &wide2, uint64_t &stripe)
{
    p.command(dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST);
    p.textdata(dir, text);
    p.wordarg(dir, ARG5, word5);
    p.widearg(dir, ARG0, wide0);
    p.widearg(dir, ARG2, wide2);
    if (dir == PACK) p.msg.setflags(message::FLAG_X, true);
    p.stripeidarg(dir, stripe);
}

void clientonly_getndmphistlist_reply(packbase &p, int dir, ustring &text, uint64_t &wide0, bool &kindflag,
                                      int32_t &int2, uint64_t &wide3)
{
    p.reply(dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST);
    p.textdata(dir, text);
    p.widearg(dir, ARG0, wide0);
    p.boolarg(dir, KIND, kindflag);
    p.intarg(dir, ARG2, int2);
    p.widearg(dir, ARG3, wide3);
}

void add_comp_data(packbase &p, int dir, hashcode &h, int32_t &int6, int32_t &int5, fileref &data)
{
    p.command(dir, MSGNO_ADD_COMP_DATA);
    p.hasharg(dir, h);
    p.intarg(dir, ARG6, int6);
    p.intarg(dir, ARG5, int5);
    p.objectdata(dir, data);
}

void add_comp_data_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_ADD_COMP_DATA);
}

void clientonly_ndmphistlistline(packbase &p, int dir, ustring &line)
{
    p.command(dir, MSGNO_CLIENTONLY_NDMPHISTLISTLINE);
    p.textdata(dir, line);
}

void clientonly_ndmphistlistline_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_CLIENTONLY_NDMPHISTLISTLINE);
}

void getcompdata(packbase &p, int dir, uint8_t &kind, fileref &data)
{
    p.command(dir, MSGNO_GETCOMPDATA);
    p.hashkindarg(dir, kind);
    p.objectdata(dir, data);
}

void getcompdata_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_GETCOMPDATA);
    if (dir == PACK) p.msg.setarg(6, 0);
}

void getcompdata_reply(packbase &p, int dir, uint8_t &kind, std::vector<uint32_t> &values, fileref &payload)
{
    p.reply(dir, MSGNO_GETCOMPDATA);
    p.hashkindarg(dir, kind);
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
        debug::print("msgpack_c::getcompdata_reply corrupt data size %llu, count %u, args[6] %u msg=%s",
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
    p.command(dir, MSGNO_HASHLIST_IS_PRESENT);
    p.hasharg(dir, h);
    p.hashlistdata(dir, hashes);
}

void hashlist_is_present_reply(packbase &p, int dir, std::vector<thashpresence> &answers)
{
    p.reply(dir, MSGNO_HASHLIST_IS_PRESENT);
    p.presencelistdata(dir, answers);
}

void clientonly_getndmphistlist2(packbase &p, int dir, int32_t &int5)
{
    p.command(dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST2);
    p.intarg(dir, ARG5, int5);
}

void clientonly_getndmphistlist2_reply(packbase &p, int dir, bool &kindflag, uint64_t &wide0)
{
    p.reply(dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST2);
    p.boolarg(dir, KIND, kindflag);
    p.widearg(dir, ARG0, wide0);
}

void get_hash_info(packbase &p, int dir, uint32_t &word6, hashcode &h)
{
    p.command(dir, MSGNO_GET_HASH_INFO);
    p.wordarg(dir, ARG6, word6);
    p.hasharg(dir, h);
}

void get_hash_info_reply(packbase &p, int dir, int32_t &int6, uint8_t &kind, std::vector<thashinfo> &infos)
{
    p.reply(dir, MSGNO_GET_HASH_INFO);
    p.intarg(dir, ARG6, int6);
    p.hashkindarg(dir, kind);
    p.hashinfolistdata(dir, infos);
}

void clientonly_adecomputehash(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word6,
                               uint32_t &w0, uint32_t &w1, uint32_t &w2)
{
    p.command(dir, MSGNO_CLIENTONLY_ADECOMPUTEHASH);
    p.hashkindarg(dir, kind);
    p.objectdata(dir, data);
    p.wordarg(dir, ARG6, word6);
    p.wordarg(dir, ARG0, w0);
    p.wordarg(dir, ARG1, w1);
    p.wordarg(dir, ARG2, w2);
}

void clientonly_adecomputehash_reply(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data)
{
    p.reply(dir, MSGNO_CLIENTONLY_ADECOMPUTEHASH);
    p.hasharg(dir, h);
    p.hashkindarg(dir, kind);
    p.objectdata(dir, data);
}

void clientonly_getndmphistlist64(packbase &p, int dir, uint64_t &wide0)
{
    p.command(dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST64);
    p.widearg(dir, ARG0, wide0);
}

void clientonly_getndmphistlist64_reply(packbase &p, int dir, bool &kindflag, uint64_t &wide0)
{
    p.reply(dir, MSGNO_CLIENTONLY_GETNDMPHISTLIST64);
    p.boolarg(dir, KIND, kindflag);
    p.widearg(dir, ARG0, wide0);
}

void replacepersistentatomic(packbase &p, int dir, hashcode &h, fileref &data)
{
    p.command(dir, MSGNO_REPLACEPERSISTENTATOMIC);
    p.hasharg(dir, h);
    p.objectdata(dir, data);
}

void replacepersistentatomic_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_REPLACEPERSISTENTATOMIC);
}

void secureticketlogin(packbase &p, int dir, ustring &ticket)
{
    p.command(dir, MSGNO_SECURETICKETLOGIN);
    p.textdata(dir, ticket);
}

void secureticketlogin_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_SECURETICKETLOGIN);
}

void requestlock(packbase &p, int dir, bool &lock, hashcode &key)
{
    p.command(dir, MSGNO_REQUESTLOCK);
    p.boolarg(dir, KIND, lock);
    p.hasharg(dir, key);
}

void requestlock_reply(packbase &p, int dir, ustring &text)
{
    p.reply(dir, MSGNO_REQUESTLOCK);
    p.textdata(dir, text);
}

void requestlock_reply(packbase &p, int dir)
{
    p.reply(dir, MSGNO_REQUESTLOCK);
}

void getvqdinfo::request(int dir, ustring &text, ipv4address &a)
{
    command(dir, MSGNO_GETVQDINFO);
    textdata(dir, text);
    ipv4arg(dir, ARG5, ARG6, a);
}

void getvqdinfo::request6(int dir, ustring &text, ipaddress &a)
{
    command(dir, MSGNO_GETVQDINFO6);
    textdata(dir, text);
    ipv6arg(dir, a);
}

void getvqdinfo::pack(int dir, ustring &text)
{
    reply(dir, msg.number());
    textdata(dir, text);
}

// ---- generic packers ----

void generic_bool(packbase &p, int dir, bool &kindflag)
{
    p.command(dir, p.cmd);
    p.boolarg(dir, KIND, kindflag);
}

void generic_bool_reply(packbase &p, int dir, fileref &data, uint32_t &word6)
{
    p.reply(dir, p.cmd);
    p.objectdata(dir, data);
    p.wordarg(dir, ARG6, word6);
}

void generic_byte_twovalued(packbase &p, int dir, uint32_t &byte, ttwovalued &tv6, int32_t &int5)
{
    p.command(dir, p.cmd);
    p.bytearg(dir, byte);
    p.twovaluedarg(dir, ARG6, tv6);
    p.intarg(dir, ARG5, int5);
}

void generic_byte_twovalued_reply(packbase &p, int dir)
{
    p.reply(dir, p.cmd);
}

void generic_code(packbase &p, int dir, tservercode &code5, int32_t &int6)
{
    p.command(dir, p.cmd);
    p.codearg(dir, ARG5, code5);
    p.intarg(dir, ARG6, int6);
}

void generic_code_reply(packbase &p, int dir)
{
    p.reply(dir, p.cmd);
}

namespace
{
// A whole record of n bytes through the data part.
void connectionrecord(packbase &p, int dir, uint32_t n, std::string &record)
{
    std::string buf(record.substr(0, n));
    buf.resize(n, '\0');
    p.recorddata(dir, buf.data(), n);
    if (dir != PACK) record = buf;
}
} // namespace

void generic_connection(packbase &p, int dir, std::string &record)
{
    p.command(dir, p.cmd);
    connectionrecord(p, dir, p.cmd == MSGNO_OPENCONNECTION ? CONNECTION4_SIZE : CONNECTION_SIZE, record);
}

void generic_connection_reply(packbase &p, int dir)
{
    p.reply(dir, p.cmd);
}

void generic_rebuildconnection(packbase &p, int dir, std::string &record)
{
    p.command(dir, p.cmd);
    connectionrecord(p, dir, p.cmd == MSGNO_REBUILDCONNECTION ? CONNECTION4_SIZE : CONNECTION_SIZE, record);
}

void generic_rebuildconnection_reply(packbase &p, int dir, std::string &record)
{
    p.reply(dir, p.cmd);
    connectionrecord(p, dir, p.cmd == MSGNO_REBUILDCONNECTION ? CONNECTION4_SIZE : CONNECTION_SIZE, record);
}

void generic_hashlist_reply(packbase &p, int dir, std::vector<hashcode> &hashes, uint32_t &word6)
{
    p.reply(dir, p.cmd);
    p.hashlistdata(dir, hashes);
    p.wordarg(dir, ARG6, word6);
}

void generic_connectionlist_reply(packbase &p, int dir, std::vector<std::string> &records)
{
    p.reply(dir, p.cmd);
    p.listdata(dir, p.cmd == MSGNO_REQUESTCONNECTION ? CONNECTION4_SIZE : CONNECTION_SIZE, records);
}

void generic_nodemap_reply(packbase &p, int dir, uint16_t &short5, int32_t &int6,
                           std::vector<std::string> &records)
{
    p.reply(dir, p.cmd);
    p.shortarg(dir, ARG5, short5);
    p.intarg(dir, ARG6, int6);
    p.listdata(dir, p.cmd == MSGNO_GETNODEINDEXMAP ? NODEMAP4_SIZE : NODEMAP_SIZE, records);
}

} // namespace msgpack_c
