// Persistent-map datums and their serialised form.

#include "quillet/protocol/persistentdata.h"

#include "quillet/base/memman.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

tpersistentdata::~tpersistentdata() = default;

namespace
{

fileref bytesof(const void *p, uint32_t n)
{
    fileref f;
    if (n > 0) f.create_filemem_copy(p, n);
    return f;
}

const char *const kindnames[] = {"none",  "string(",  "raw(",      "hash(",   "bool(",     "char(",
                                 "uchar(", "short(",   "ushort(",   "int(",    "uint(",     "long(",
                                 "ulong(", "longlong(", "ulonglong(", "float(", "double(",   "nodeid(",
                                 "stripeid(", "datacenterid("};

bool issigned(uint8_t k)
{
    return k == 5 || k == 7 || k == 9 || k == 11 || k == 13;
}

std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

} // namespace

tpersistentdata::tpersistentdata(const ustring &text) : kind(T_STRING), bytes(bytesof(text.c_str(), (uint32_t)text.length())) {}
tpersistentdata::tpersistentdata(const fileref &raw) : kind(T_RAW)
{
    if (raw.size() > 0) bytes.create_filemem_clone(raw);
}
tpersistentdata::tpersistentdata(const thashreference &h) : kind(T_HASH), bytes(bytesof(&h, thashreference::SIZE)) {}
tpersistentdata::tpersistentdata(tnodeid v) : kind(T_NODEID)
{
    uint32_t x = v.value();
    bytes = bytesof(&x, 4);
}
tpersistentdata::tpersistentdata(tstripeid v) : kind(T_STRIPEID)
{
    uint64_t x = v.value();
    bytes = bytesof(&x, 8);
}
tpersistentdata::tpersistentdata(tdatacenter v) : kind(T_DATACENTERID)
{
    uint16_t x = v.value();
    bytes = bytesof(&x, 2);
}
tpersistentdata::tpersistentdata(bool v) : kind(T_BOOL)
{
    uint8_t x = v ? 1 : 0;
    bytes = bytesof(&x, 1);
}
tpersistentdata::tpersistentdata(signed char v) : kind(T_CHAR), bytes(bytesof(&v, 1)) {}
tpersistentdata::tpersistentdata(unsigned char v) : kind(T_UCHAR), bytes(bytesof(&v, 1)) {}
tpersistentdata::tpersistentdata(short v) : kind(T_SHORT)
{
    int32_t x = v;
    bytes = bytesof(&x, 4);
}
tpersistentdata::tpersistentdata(unsigned short v) : kind(T_USHORT), bytes(bytesof(&v, 2)) {}
tpersistentdata::tpersistentdata(int v) : kind(T_INT), bytes(bytesof(&v, 4)) {}
tpersistentdata::tpersistentdata(unsigned int v) : kind(T_UINT), bytes(bytesof(&v, 4)) {}
tpersistentdata::tpersistentdata(int64_t v) : kind(T_LONGLONG), bytes(bytesof(&v, 8)) {}
tpersistentdata::tpersistentdata(uint64_t v) : kind(T_ULONGLONG), bytes(bytesof(&v, 8)) {}
tpersistentdata::tpersistentdata(float v) : kind(T_FLOAT), bytes(bytesof(&v, 4)) {}
tpersistentdata::tpersistentdata(double v) : kind(T_DOUBLE), bytes(bytesof(&v, 8)) {}

std::string tpersistentdata::raw() const
{
    std::string s(datasize(), '\0');
    if (!s.empty()) bytes.get()->getslice(0, (uint32_t)s.size(), &s[0]);
    return s;
}

namespace
{
// The n bytes of d when its kind is one of kinds and it holds exactly n.
template <class T> bool fixed(const tpersistentdata &d, std::initializer_list<uint8_t> kinds, uint32_t n, T &out)
{
    bool ok = false;
    for (uint8_t k : kinds)
        ok = ok || d.kind == k;
    if (!ok || d.datasize() != n) return false;
    std::string b = d.raw();
    memcpy(&out, b.data(), n);
    return true;
}

// The integer value of an integer datum, signed or not, from all its bytes.
bool integer(const tpersistentdata &d, int64_t &sv, uint64_t &uv)
{
    std::string b = d.raw();
    switch (d.kind) {
    case 5: if (b.size() != 1) return false; sv = (signed char)b[0]; return true;
    case 6: if (b.size() != 1) return false; uv = (unsigned char)b[0]; return true;
    case 7: case 9: { int32_t x; if (b.size() != 4) return false; memcpy(&x, b.data(), 4); sv = x; return true; }
    case 8: { uint16_t x; if (b.size() != 2) return false; memcpy(&x, b.data(), 2); uv = x; return true; }
    case 10: { uint32_t x; if (b.size() != 4) return false; memcpy(&x, b.data(), 4); uv = x; return true; }
    case 11: case 13: if (b.size() != 8) return false; memcpy(&sv, b.data(), 8); return true;
    case 12: case 14: if (b.size() != 8) return false; memcpy(&uv, b.data(), 8); return true;
    default: return false;
    }
}
} // namespace

bool tpersistentdata::get(ustring &out) const
{
    if (kind != T_STRING) return false;
    std::string b = raw();
    out = ustring(b);
    return true;
}
bool tpersistentdata::get(thashreference &out) const { return fixed(*this, {T_HASH}, 21, out); }
bool tpersistentdata::get(tnodeid &out) const
{
    uint32_t v;
    if (!fixed(*this, {T_NODEID}, 4, v)) return false;
    out = tnodeid(v);
    return true;
}
bool tpersistentdata::get(tstripeid &out) const
{
    uint64_t v;
    if (!fixed(*this, {T_STRIPEID}, 8, v)) return false;
    out = tstripeid(v);
    return true;
}
bool tpersistentdata::get(tdatacenter &out) const
{
    uint16_t v;
    if (!fixed(*this, {T_DATACENTERID}, 2, v)) return false;
    out = tdatacenter(v);
    return true;
}
bool tpersistentdata::get(bool &out) const
{
    uint8_t v;
    if (!fixed(*this, {T_BOOL}, 1, v)) return false;
    out = v != 0;
    return true;
}
bool tpersistentdata::get(signed char &out) const { return fixed(*this, {T_CHAR}, 1, out); }
bool tpersistentdata::get(unsigned char &out) const { return fixed(*this, {T_UCHAR}, 1, out); }
bool tpersistentdata::get(short &out) const
{
    int64_t sv = 0;
    uint64_t uv = 0;
    if ((kind != T_SHORT && kind != T_CHAR) || !integer(*this, sv, uv)) return false;
    out = (short)sv;
    return true;
}
bool tpersistentdata::get(unsigned short &out) const
{
    int64_t sv = 0;
    uint64_t uv = 0;
    if ((kind != T_USHORT && kind != T_UCHAR) || !integer(*this, sv, uv)) return false;
    out = (unsigned short)uv;
    return true;
}
bool tpersistentdata::get(int &out) const
{
    int64_t sv = 0;
    uint64_t uv = 0;
    if ((kind != T_INT && kind != T_SHORT && kind != T_CHAR) || !integer(*this, sv, uv)) return false;
    out = (int)sv;
    return true;
}
bool tpersistentdata::get(unsigned int &out) const
{
    int64_t sv = 0;
    uint64_t uv = 0;
    if ((kind != T_UINT && kind != T_USHORT && kind != T_UCHAR) || !integer(*this, sv, uv)) return false;
    out = (unsigned int)uv;
    return true;
}
bool tpersistentdata::get(int64_t &out) const
{
    int64_t sv = 0;
    uint64_t uv = 0;
    if (!isinteger() || !issigned(kind) || !integer(*this, sv, uv)) return false;
    out = sv;
    return true;
}
bool tpersistentdata::get(uint64_t &out) const
{
    int64_t sv = 0;
    uint64_t uv = 0;
    if (!isinteger() || issigned(kind) || !integer(*this, sv, uv)) return false;
    out = uv;
    return true;
}
bool tpersistentdata::get(float &out) const { return fixed(*this, {T_FLOAT}, 4, out); }
bool tpersistentdata::get(double &out) const
{
    float f;
    if (fixed(*this, {T_FLOAT}, 4, f)) {
        out = f;
        return true;
    }
    return fixed(*this, {T_DOUBLE}, 8, out);
}

ustring tpersistentdata::valuetext() const
{
    int64_t sv = 0;
    uint64_t uv = 0;
    switch (kind) {
    case T_NONE: return ustring();
    case T_STRING: return ustring(raw());
    case T_RAW: return "...";
    case T_HASH: {
        thashreference h;
        return get(h) ? h.image() : ustring();
    }
    case T_BOOL: {
        bool b = false;
        get(b);
        return b ? "true" : "false";
    }
    case T_FLOAT:
    case T_DOUBLE: {
        double d = 0;
        get(d);
        return ustring::sprintf("%f", d);
    }
    case T_NODEID: {
        tnodeid v;
        return get(v) ? v.image() : ustring();
    }
    case T_STRIPEID: {
        tstripeid v;
        return get(v) ? v.image() : ustring();
    }
    case T_DATACENTERID: {
        tdatacenter v;
        return get(v) ? v.image() : ustring();
    }
    default:
        if (kind > T_DATACENTERID) return "unknown data type";
        if (!integer(*this, sv, uv)) return ustring();
        if (kind == T_ULONG) return ustring::sprintf("%lu", (unsigned long)uv);
        if (kind == T_ULONGLONG) return ustring::sprintf("%ld", (long)uv);
        return issigned(kind) ? ustring::sprintf("%ld", (long)sv) : ustring::sprintf("%lu", (unsigned long)uv);
    }
}

ustring tpersistentdata::image() const
{
    ustring out(kind <= T_DATACENTERID ? kindnames[kind] : "unknown(");
    out += valuetext();
    out += ")";
    return out;
}

bool tpersistentdata::parse(const ustring &text)
{
    std::string t = trimmed(std::string(text.c_str(), (size_t)text.length()));
    if (t.empty() || t.back() != ')') return false;
    int k = 0;
    for (int i = 1; i <= T_DATACENTERID; i++)
        if (t.compare(0, strlen(kindnames[i]), kindnames[i]) == 0 && t.size() > strlen(kindnames[i])) {
            k = i;
            break;
        }
    if (k == 0) return false;
    std::string v = trimmed(t.substr(strlen(kindnames[k]), t.size() - 1 - strlen(kindnames[k])));
    tpersistentdata d;
    auto asinteger = [&v](long lo, long hi, long &out) {
        char *end = nullptr;
        errno = 0;
        long x = strtol(v.c_str(), &end, 0);
        if (v.empty() || *end != 0 || errno != 0 || x < lo || x > hi) return false;
        out = x;
        return true;
    };
    long x = 0;
    switch (k) {
    case T_STRING: d = tpersistentdata(ustring(v)); break;
    case T_RAW: return false;
    case T_HASH: {
        thashreference h{ustring(v)};
        if (h.kind == 0) return false;
        d = tpersistentdata(h);
        break;
    }
    case T_BOOL: d = tpersistentdata(!strcasecmp(v.c_str(), "true") || v == "1" || !strcasecmp(v.c_str(), "yes")); break;
    case T_CHAR: if (!asinteger(-128, 127, x)) return false; d = tpersistentdata((signed char)x); break;
    case T_UCHAR: if (!asinteger(0, 255, x)) return false; d = tpersistentdata((unsigned char)x); break;
    case T_SHORT: if (!asinteger(-32768, 32767, x)) return false; d = tpersistentdata((short)x); break;
    case T_USHORT: if (!asinteger(0, 65535, x)) return false; d = tpersistentdata((unsigned short)x); break;
    case T_INT: if (!asinteger(INT32_MIN, INT32_MAX, x)) return false; d = tpersistentdata((int)x); break;
    case T_UINT: if (!asinteger(0, UINT32_MAX, x)) return false; d = tpersistentdata((unsigned int)x); break;
    case T_LONG:
    case T_LONGLONG: {
        if (!asinteger(LONG_MIN, LONG_MAX, x)) return false;
        int64_t y = x;
        d = tpersistentdata(k, bytesof(&y, 8));
        break;
    }
    case T_ULONG:
    case T_ULONGLONG: {
        char *end = nullptr;
        errno = 0;
        unsigned long y = strtoul(v.c_str(), &end, 0);
        if (v.empty() || *end != 0 || errno != 0 || v[0] == '-') return false;
        uint64_t z = y;
        d = tpersistentdata(k, bytesof(&z, 8));
        break;
    }
    case T_FLOAT:
    case T_DOUBLE: {
        char *end = nullptr;
        double y = strtod(v.c_str(), &end);
        if (v.empty() || *end != 0) return false;
        d = k == T_FLOAT ? tpersistentdata((float)y) : tpersistentdata(y);
        break;
    }
    case T_NODEID: {
        tnodeid n{ustring(v)};
        if (n.isnone()) return false;
        d = tpersistentdata(n);
        break;
    }
    case T_STRIPEID: {
        tstripeid n{ustring(v)};
        if (n.isnone()) return false;
        d = tpersistentdata(n);
        break;
    }
    default: {
        tdatacenter n{ustring(v)};
        if (n.isnone()) return false;
        d = tpersistentdata(n);
        break;
    }
    }
    kind = d.kind;
    bytes = d.bytes;
    return true;
}

bool tpersistentdata::compare(const tpersistentdata &o) const
{
    if (kind == o.kind) return raw() == o.raw();
    if (isinteger() && o.isinteger()) {
        int64_t as = 0, bs = 0;
        uint64_t au = 0, bu = 0;
        if (!integer(*this, as, au) || !integer(o, bs, bu)) return false;
        bool sa = issigned(kind), sb = issigned(o.kind);
        if (sa && sb) return as == bs;
        if (!sa && !sb) return au == bu;
        if (sa) return as >= 0 && (uint64_t)as == bu;
        return bs >= 0 && (uint64_t)bs == au;
    }
    if (isfloating() && o.isfloating()) {
        double a = 0, b = 0;
        return get(a) && o.get(b) && a == b;
    }
    return false;
}

ustring tpersistentdata::text() const
{
    ustring t = ustring::sprintf("kind=%u size=%u", kind, datasize());
    uint32_t n = datasize() < 16 ? datasize() : 16;
    if (n == 0) return t;
    unsigned char head[16];
    bytes.get()->getslice(0, n, head);
    t += " ";
    for (uint32_t i = 0; i < n; i++)
        t += ustring::sprintf("%02x", head[i]);
    return t;
}

void tpersistentdata::serialise(fileref &out) const
{
    uint32_t n = datasize();
    out.append_u32(n);
    out.append_byte(kind);
    if (n > 0) out.append_fileref(bytes);
}

bool tpersistentdata::deserialise(const unsigned char *p, size_t n, size_t &used)
{
    if (n < 5) return false;
    uint32_t len;
    memcpy(&len, p, 4);
    if ((uint64_t)len + 5 > n) return false;
    kind = p[4];
    if (len == 0) {
        bytes = fileref();
    } else {
        fileref f;
        f.create_filemem_copy(p + 5, len);
        bytes = f;
    }
    used = (size_t)len + 5;
    return true;
}

void *tpersistentkey::operator new(size_t size)
{
    return memman::getspace(size, "tpersistentkey");
}

void tpersistentkey::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "tpersistentkey");
}

void *tpersistentvalue::operator new(size_t size)
{
    return memman::getspace(size, "tpersistentvalue");
}

void tpersistentvalue::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "tpersistentvalue");
}
