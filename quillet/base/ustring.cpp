// The counted string: bodies and their sharing, the UTF-8 rules, comparison and
// hashing, search, substrings, case, classification, numbers and formatting.
#include "quillet/base/ustring.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include <memory>
#include <utility>

#include "quillet/base/xslots.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/wstring.h"
#include "quillet/base/fileref.h"
#include "quillet/base/runstage.h"

namespace {

// Encoding detection off: every text is handled as plain bytes.
bool detectionoff()
{
    return (debugslot(21) & 0x400) != 0;
}

// 8-bit texts that are not UTF-8 are refused by comparison, classification and case.
bool refuse8bit()
{
    return (debugslot(18) & 0x10000) != 0;
}

const unsigned char leadmask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
const unsigned char leadmark[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// The code point at p and p moved past it; 0 (and p unmoved) at the terminator.
inline uint32_t takecp(const char *&p)
{
    if (*p == 0) return 0;
    if ((unsigned char)*p < 0x80) return (unsigned char)*p++;
    uint32_t c = utf8decode(p, nullptr);
    p = utf8next(p);
    return c;
}

// Writes cp in its long form (1 to 6 bytes); returns the count.
int encodelong(uint32_t cp, char *out)
{
    int n = utf8cplen(cp);
    if (n == 1) {
        out[0] = (char)cp;
        return 1;
    }
    for (int i = n - 1; i > 0; i--) {
        out[i] = (char)(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = (char)(leadmark[n] | (cp & leadmask[n]));
    return n;
}

// Both texts of kind 1, compared as wide strings: with case folding like
// wcscasecmp, or exactly like wcscmp. The result's sign orders them.
int widecompare(const char *a, const char *b, bool nocase)
{
    for (;;) {
        // The same 7-bit byte on both sides is the same character in any case.
        if (*a == *b && (unsigned char)*a < 0x80) {
            if (*a == 0) return 0;
            a++;
            b++;
            continue;
        }
        uint32_t ca = takecp(a), cb = takecp(b);
        if (nocase && ca != cb) {
            ca = (uint32_t)towlower((wint_t)ca);
            cb = (uint32_t)towlower((wint_t)cb);
        }
        if (ca == 0 || ca != cb) return ca < cb ? -1 : ca > cb ? 1 : 0;
    }
}

// The C library's lower-case table of the current locale (what tolower reads),
// fetched once per operation instead of once per byte.
class lowertable {
public:
#ifdef __GLIBC__
    lowertable() : table(*__ctype_tolower_loc()) {}
    int operator()(unsigned char c) const { return table[c]; }

private:
    const int32_t *table;
#else
    int operator()(unsigned char c) const { return ::tolower(c); }
#endif
};

// Byte-wise equality of two kind-0/2 texts, case folded or exact.
bool bytesequal(const ustring &a, const ustring &b, bool nocase)
{
    int n = a.length();
    if (n == 0) return b.length() == 0;
    if (b.length() == 0) return false;
    const unsigned char *pa = (const unsigned char *)a.c_str();
    const unsigned char *pb = (const unsigned char *)b.c_str();
    if (pa == pb) return true;
    if (n != b.length()) return false;
    if (!nocase) return memcmp(pa, pb, n) == 0;
    lowertable lower;
    for (int i = 0; i < n; i++)
        if (pa[i] != pb[i] && lower(pa[i]) != lower(pb[i])) return false;
    return true;
}

// Byte-wise ordering of two texts, case folded or exact.
bool bytesless(const ustring &a, const ustring &b, bool nocase)
{
    if (a.length() == 0) return b.length() != 0;
    if (b.length() == 0) return false;
    const unsigned char *pa = (const unsigned char *)a.c_str();
    const unsigned char *pb = (const unsigned char *)b.c_str();
    if (pa == pb) return false;
    int n = a.length() < b.length() ? a.length() : b.length();
    lowertable lower;
    for (int i = 0; i < n; i++) {
        int ca = pa[i], cb = pb[i];
        if (nocase) {
            ca = lower(pa[i]);
            cb = lower(pb[i]);
        }
        if (ca != cb) return ca < cb;
    }
    return a.length() < b.length();
}

// The bucket hash over a sequence s[0..n-1] (s[n] reads as 0).
template <class At> uint32_t hashseq(int n, At s)
{
    uint32_t h;
    if (n <= 5) {
        h = 111u * n + 13u * s(0) + s(n > 1 ? n - 1 : 0);
    } else if (n <= 16) {
        h = 111u * n + s(0) + 2u * s(1) + 4u * s(2) + 8u * s(3) + 16u * s(4) + 32u * s(5) + 64u * s(n - 5) +
            128u * s(n - 1);
    } else {
        h = (uint32_t)n;
        for (int i = 0; i < 12; i++) h = 2u * h + 13u * s(i) + s(n - i);
    }
    return h;
}

// Classification of the characters of a string: the byte test for kinds 0 and
// 2, the wide test for multibyte text, false for an empty or refused text.
template <class Test> bool everychar(const ustring &s, Test test)
{
    if (s.empty()) return false;
    int kind = s.encodingkind();
    if (kind == 2 && refuse8bit()) return false;
    int n = s.charcount(), i = 0;
    if (kind == 1) {
        const char *p = s.c_str();
        while (i < n) {
            if (!test(i, takecp(p), n)) return false;
            i++;
        }
        return true;
    }
    for (; i < n; i++)
        if (!test(i, (uint32_t)s.at(i), n)) return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------- UTF-8 rules

int utf8seqlen(unsigned char lead)
{
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    return 6;
}

bool utf8isvalidseq(const unsigned char *s, int len)
{
    unsigned char a;
    const unsigned char *p = s + len;
    switch (len) {
    default:
        return false;
    case 4:
        if ((a = *--p) < 0x80 || a > 0xBF) return false;
        [[fallthrough]];
    case 3:
        if ((a = *--p) < 0x80 || a > 0xBF) return false;
        [[fallthrough]];
    case 2:
        if ((a = *--p) > 0xBF) return false;
        switch (*s) {
        case 0xE0:
            if (a < 0xA0) return false;
            break;
        case 0xF0:
            if (a < 0x90) return false;
            break;
        case 0xF4:
            // A byte below 0x80 is no continuation byte after any lead.
            if (a < 0x80 || a > 0x8F) return false;
            break;
        default:
            if (a < 0x80) return false;
        }
        [[fallthrough]];
    case 1:
        if (*s >= 0x80 && *s < 0xC2) return false;
    }
    return *s <= 0xF4;
}

bool utf8isvalid(const char *s, int n)
{
    const unsigned char *p = (const unsigned char *)s, *end = p + n;
    while (p < end) {
        int len = utf8seqlen(*p);
        if (len > end - p || !utf8isvalidseq(p, len)) return false;
        p += len;
    }
    return true;
}

uint32_t utf8classify(const char *s, int n)
{
    const unsigned char *p = (const unsigned char *)s;
    int i = 0;
    // Plain 7-bit text is by far the most common; test 8 bytes at a time.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    for (; i < n; i++)
        if (p[i] >= 0x80) break;
    if (i >= n) return utf8plain;
    return utf8isvalid(s, n) ? utf8multi : utf8other;
}

const char *utf8next(const char *p)
{
    unsigned char c = (unsigned char)*p;
    if (c == 0) return p;
    if (c < 0x80) return p + 1;
    if (c >= 0xC0) {
        int len = utf8seqlen(c);
        const char *q = p + 1;
        // A cut-off sequence must not carry the walk past the terminator.
        while (--len > 0 && *q != 0) q++;
        return q;
    }
    const char *q = p + 1;
    while (*q != 0 && (unsigned char)*q < 0xC0) q++;
    return q;
}

const char *utf8prev(const char *start, const char *p)
{
    if (p <= start) return p;
    const char *q = p - 1;
    while (q > start && ((unsigned char)*q & 0xC0) == 0x80) q--;
    return q;
}

uint32_t utf8decode(const char *p, bool *malformed)
{
    unsigned char c = (unsigned char)*p;
    if (c == 0 || c >= 0xFE) return utf8nochar;
    int len = utf8seqlen(c);
    uint32_t cp = c & leadmask[len];
    for (int i = 1; i < len; i++) {
        unsigned char b = (unsigned char)p[i];
        if (b < 0x80 || b > 0xBF) {
            if (malformed) *malformed = true;
            return utf8nochar;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

int utf8encode(uint32_t cp, char *out)
{
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | ((cp >> 18) & 0x07));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

int utf8cplen(uint32_t cp)
{
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    if (cp < 0x200000) return 4;
    if (cp < 0x4000000) return 5;
    return 6;
}

bool isdot(const char *s)
{
    return s && s[0] == '.' && s[1] == 0;
}

bool isdotordotdot(const char *s)
{
    return s && s[0] == '.' && (s[1] == 0 || (s[1] == '.' && s[2] == 0));
}

bool isslash(const char *s)
{
    return s && s[0] == '/' && s[1] == 0;
}

// ---------------------------------------------------------------- bodies

stringbase::stringbase(int n) : text(reinterpret_cast<char *>(this + 1)), length(n), encodingflags(0)
{
    text[n] = 0;
}

stringbase::~stringbase() = default;

stringbase *stringbase::make(int n)
{
    return ::new (memman::getspace(blocksize(n), "stringbase")) stringbase(n);
}

void stringbase::operator delete(stringbase *p, std::destroying_delete_t)
{
    size_t size = blocksize(p->length);
    p->~stringbase();
    memman::freespace(p, size, "stringbase");
}

// ---------------------------------------------------------------- construction

ustring::ustring(const char *s)
{
    if (s == nullptr || *s == 0) return;
    size_t n = strlen(s);
    stringbase *b = stringbase::make((int)n);
    memcpy(b->text, s, n);
    body.adopt(b);
}

ustring::ustring(const char *s, int n)
{
    if (s == nullptr || n <= 0 || *s == 0) return;
    stringbase *b = stringbase::make(n);
    strncpy(b->text, s, (size_t)n);
    body.adopt(b);
}

ustring::ustring(char c, int n)
{
    if (n < 1) return;
    stringbase *b = stringbase::make(n);
    memset(b->text, c, (size_t)n);
    body.adopt(b);
}

ustring::ustring(const std::string &s) : ustring(s.c_str()) {}

ustring::ustring(const fileref &f)
{
    int n = (int)f.size();
    if (n <= 0) return;
    stringbase *b = stringbase::make(n);
    if (const char *src = (const char *)f.data()) {
        strncpy(b->text, src, (size_t)n);
    } else {
        f->getslice(0, (uint32_t)n, b->text);
        size_t k = strnlen(b->text, (size_t)n);
        memset(b->text + k, 0, (size_t)n - k);
    }
    body.adopt(b);
}

ustring::ustring(int codeset, const wchar_t *w)
{
    if (codeset != utf8codeset || w == nullptr || *w == 0) return;
    size_t n = 0;
    for (const wchar_t *p = w; *p; p++) n += utf8cplen((uint32_t)*p);
    stringbase *b = stringbase::make((int)n);
    char *out = b->text;
    for (const wchar_t *p = w; *p; p++) out += encodelong((uint32_t)*p, out);
    body.adopt(b);
}

ustring::~ustring() = default;

ustring &ustring::operator=(const char *s)
{
    body = ustring(s).body;
    return *this;
}

void *ustring::operator new(size_t size)
{
    return memman::getspace(size, "ustring");
}

void ustring::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "ustring");
}

csustring::~csustring() = default;

void *csustring::operator new(size_t size)
{
    return memman::getspace(size, "csustring");
}

void csustring::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "csustring");
}

nonreplacable_ustring::~nonreplacable_ustring() = default;

ustrerror::ustrerror(int err)
{
    char buf[256];
    ustring::operator=(ustring(strerror_r(err, buf, sizeof(buf))));
}

ustrerror::~ustrerror() = default;

// ---------------------------------------------------------------- access

int ustring::first() const
{
    return length() ? (unsigned char)body->text[0] : 0;
}

int ustring::last() const
{
    return length() ? (unsigned char)body->text[body->length - 1] : 0;
}

bool ustring::isonechar(char c) const
{
    return length() == 1 && body->text[0] == c;
}

char *ustring::newbuffer(int n)
{
    stringbase *b = stringbase::make(n < 0 ? 0 : n);
    body.adopt(b);
    return b->text;
}

wstring ustring::towstring() const
{
    return wstring(utf8codeset, *this);
}

// ---------------------------------------------------------------- encoding

int ustring::encodingkind() const
{
    if (!body || detectionoff()) return 0;
    uint32_t f = body->encodingflags.load(std::memory_order_relaxed);
    if (f == 0) {
        f = utf8classify(body->text, body->length);
        body->encodingflags.store(f, std::memory_order_relaxed);
    }
    return f == utf8multi ? 1 : f == utf8other ? 2 : 0;
}

int ustring::charcount() const
{
    if (!body) return 0;
    if (encodingkind() != 1) return body->length;
    int n = 0;
    for (const char *p = body->text; *p; p = utf8next(p)) n++;
    return n;
}

// ---------------------------------------------------------------- comparison

bool ustring::equalnocase(const ustring &o) const
{
    int ka = encodingkind();
    if (ka != o.encodingkind()) return false;
    if (ka == 1) return widecompare(c_str(), o.c_str(), true) == 0;
    if (ka == 2 && refuse8bit()) return false;
    return bytesequal(*this, o, true);
}

bool ustring::lessnocase(const ustring &o) const
{
    int ka = encodingkind(), kb = o.encodingkind();
    if (ka == 1 && kb == 1) return widecompare(c_str(), o.c_str(), true) < 0;
    if (refuse8bit() && (ka != kb || ka == 2)) return false;
    return bytesless(*this, o, true);
}

bool ustring::operator==(const ustring &o) const
{
    int ka = encodingkind();
    if (ka != o.encodingkind()) return false;
    if (ka == 1) return widecompare(c_str(), o.c_str(), false) == 0;
    if (ka == 2 && refuse8bit()) return false;
    return bytesequal(*this, o, false);
}

bool ustring::operator<(const ustring &o) const
{
    int ka = encodingkind(), kb = o.encodingkind();
    if (ka == 1 && kb == 1) return widecompare(c_str(), o.c_str(), false) < 0;
    if (refuse8bit() && (ka != kb || ka == 2)) return false;
    return bytesless(*this, o, false);
}

uint32_t ustring::hash() const
{
    const signed char *s = (const signed char *)c_str();
    return hashseq(length(), [s](int i) { return (uint32_t)(int32_t)s[i]; });
}

uint32_t ustring::hashnocase() const
{
    // Unlike hash, this reads every character of the folded text, so keys that
    // differ in a few places only (numbered names) still spread: folded bytes
    // are mixed eight at a time by multiplication, folded code points one by one.
    const uint64_t k = 0xff51afd7ed558ccdull;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (uint64_t)length();
    if (encodingkind() != 1) {
        const unsigned char *s = (const unsigned char *)c_str();
        lowertable lower;
        int n = length(), i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w = 0;
            for (int j = 0; j < 8; j++) w |= (uint64_t)(uint8_t)lower(s[i + j]) << (8 * j);
            h = (h ^ w) * k;
            h ^= h >> 32;
        }
        uint64_t w = 0;
        for (int j = 0; i < n; i++, j++) w |= (uint64_t)(uint8_t)lower(s[i]) << (8 * j);
        h = (h ^ w) * k;
    } else {
        // Multibyte text compares as folded code points up to its first zero
        // byte; the byte length may differ between equal texts, so it is not mixed in.
        h = 0x9e3779b97f4a7c15ull;
        for (const char *p = c_str(); *p;) {
            h = (h ^ (uint32_t)towlower((wint_t)takecp(p))) * k;
            h ^= h >> 29;
        }
    }
    h ^= h >> 29;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 32;
    return (uint32_t)h;
}

// ---------------------------------------------------------------- search

int ustring::find(const ustring &sub, int off) const
{
    if (sub.empty() || off < 0 || off >= length()) return -1;
    const char *hit = strstr(body->text + off, sub.c_str());
    return hit ? (int)(hit - body->text) : -1;
}

bool ustring::containschar(char c) const
{
    return length() > 0 && memchr(body->text, c, (size_t)body->length) != nullptr;
}

int ustring::findchar(int pos, int c) const
{
    if (pos < 0) pos = 0;
    if (pos >= length()) return -1;
    const unsigned char *s = (const unsigned char *)body->text;
    if (c & 0x80) {
        unsigned char b = (unsigned char)~c;
        for (int i = pos; i < body->length; i++)
            if (s[i] != b) return i;
        return -1;
    }
    for (int i = pos; i < body->length; i++)
        if (s[i] == (unsigned char)c) return i;
    return -1;
}

int ustring::rfindchar(int c, int fromend) const
{
    int n = length();
    if (n == 0 || fromend < 0 || fromend >= n) return -1;
    for (int i = n - 1 - fromend; i >= 0; i--)
        if (body->text[i] == (char)c) return i;
    return -1;
}

int ustring::rfindcharat(int pos, int c) const
{
    if (pos < 0 || pos >= length()) return -1;
    const unsigned char *s = (const unsigned char *)body->text;
    if (c & 0x80) {
        unsigned char b = (unsigned char)~c;
        for (int i = pos; i >= 0; i--)
            if (s[i] != b) return i;
        return -1;
    }
    for (int i = pos; i >= 0; i--)
        if (s[i] == (unsigned char)c) return i;
    return -1;
}

bool ustring::hascharinrange(int lo, int hi) const
{
    const unsigned char *s = (const unsigned char *)c_str();
    for (int i = 0; i < length(); i++)
        if (s[i] >= lo && s[i] <= hi) return true;
    return false;
}

// ---------------------------------------------------------------- substrings

ustring ustring::substr(unsigned pos, unsigned n) const
{
    unsigned len = (unsigned)length();
    if (pos >= len) return ustring();
    if (n == 0 || (uint64_t)pos + n > len) n = len - pos;
    if (pos == 0 && n == len) return *this;
    ustring r;
    memcpy(r.newbuffer((int)n), body->text + pos, n);
    return r;
}

ustring ustring::substrsafe(int off, int maxbytes) const
{
    if (off < 0) off = 0;
    if (off >= length()) return ustring();
    if (encodingkind() != 1) return substr((unsigned)off, (unsigned)(maxbytes < 0 ? 0 : maxbytes));
    const char *text = body->text, *end = text + body->length;
    const char *from = text + off;
    while (from < end && ((unsigned char)*from & 0xC0) == 0x80) from++;
    const char *to = from;
    while (to < end && *to) {
        const char *next = utf8next(to);
        if (maxbytes > 0 && next - from > maxbytes) break;
        to = next;
    }
    if (to == from) return ustring();
    ustring r;
    memcpy(r.newbuffer((int)(to - from)), from, (size_t)(to - from));
    return r;
}

ustring ustring::concat_sep(const ustring &a, const ustring &b, char sep)
{
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool addsep = sep != 0 && a.last() != (unsigned char)sep && b.first() != (unsigned char)sep;
    int na = a.length(), nb = b.length();
    ustring r;
    char *out = r.newbuffer(na + nb + (addsep ? 1 : 0));
    memcpy(out, a.c_str(), (size_t)na);
    if (addsep) out[na++] = sep;
    memcpy(out + na, b.c_str(), (size_t)nb);
    return r;
}

ustring &ustring::operator+=(const ustring &o)
{
    *this = concat(*this, o);
    return *this;
}

ustring &ustring::append(const char *s)
{
    *this = concat(*this, ustring(s));
    return *this;
}

ustring &ustring::appendchar(char c)
{
    *this = concatchar(c);
    return *this;
}

ustring ustring::concatchar(char c) const
{
    if (c == 0) return *this;
    int n = length();
    ustring r;
    char *out = r.newbuffer(n + 1);
    memcpy(out, c_str(), (size_t)n);
    out[n] = c;
    return r;
}

// ---------------------------------------------------------------- case

ustring ustring::tolower() const
{
    int kind = encodingkind();
    if (kind == 1) return towstring().tolower().toustring();
    if (empty() || (kind == 2 && refuse8bit())) return *this;
    ustring r;
    char *out = r.newbuffer(length());
    for (int i = 0; i < length(); i++) out[i] = (char)::tolower((signed char)body->text[i]);
    return r;
}

ustring ustring::toupper() const
{
    int kind = encodingkind();
    if (kind == 1) return towstring().toupper().toustring();
    if (empty() || (kind == 2 && refuse8bit())) return *this;
    ustring r;
    char *out = r.newbuffer(length());
    for (int i = 0; i < length(); i++) out[i] = (char)::toupper((signed char)body->text[i]);
    return r;
}

// ---------------------------------------------------------------- classification

bool ustring::isdigits() const
{
    bool wide = encodingkind() == 1;
    return everychar(*this, [wide](int, uint32_t c, int) {
        return wide ? iswdigit((wint_t)c) != 0 : isdigit((int)c) != 0;
    });
}

bool ustring::ishex() const
{
    bool wide = encodingkind() == 1;
    return everychar(*this, [wide](int, uint32_t c, int) {
        return wide ? iswxdigit((wint_t)c) != 0 : isxdigit((int)c) != 0;
    });
}

bool ustring::isnumber() const
{
    bool wide = encodingkind() == 1;
    bool sign = first() == '+' || first() == '-';
    uint32_t lead = 0;
    return everychar(*this, [&](int i, uint32_t c, int n) {
        int k = sign ? i - 1 : i; // position after the sign
        if (k < 0) return n > 1;
        if (k == 0) lead = c;
        if (k == 1 && (c == 'x' || c == 'X') && lead == '0') return true;
        return wide ? iswxdigit((wint_t)c) != 0 : isxdigit((int)c) != 0;
    });
}

bool ustring::isdecimal() const
{
    bool wide = encodingkind() == 1;
    int dots = 0;
    return everychar(*this, [&](int i, uint32_t c, int n) {
        if (i == 0 && (c == '+' || c == '-')) return n > 1;
        if (c == '.') return ++dots <= 1;
        return wide ? iswdigit((wint_t)c) != 0 : isdigit((int)c) != 0;
    });
}

bool ustring::isalpha() const
{
    bool wide = encodingkind() == 1;
    return everychar(*this, [wide](int, uint32_t c, int) {
        return wide ? iswalpha((wint_t)c) != 0 : ::isalpha((int)c) != 0;
    });
}

bool ustring::isprintable() const
{
    bool wide = encodingkind() == 1;
    return everychar(*this, [wide](int, uint32_t c, int) {
        return wide ? iswprint((wint_t)c) != 0 : isprint((int)c) != 0;
    });
}

// ---------------------------------------------------------------- numbers

int ustring::toint(int base) const
{
    if (empty()) return 0;
    int v = 0;
    unsigned u = 0;
    switch (base) {
    case 10:
        return sscanf(c_str(), "%d", &v) == 1 ? v : 0;
    case 8:
        return sscanf(c_str(), "%o", &u) == 1 ? (int)u : 0;
    case 16:
        return sscanf(c_str(), "%x", &u) == 1 ? (int)u : 0;
    }
    return 0;
}

unsigned ustring::touint(int base) const
{
    if (empty()) return 0;
    unsigned u = 0;
    switch (base) {
    case 10:
        return sscanf(c_str(), "%u", &u) == 1 ? u : 0;
    case 8:
        return sscanf(c_str(), "%o", &u) == 1 ? u : 0;
    case 16:
        return sscanf(c_str(), "%x", &u) == 1 ? u : 0;
    }
    return 0;
}

long ustring::tolong(int base) const
{
    if (empty()) return 0;
    long v = 0;
    unsigned long u = 0;
    switch (base) {
    case 10:
        return sscanf(c_str(), "%ld", &v) == 1 ? v : 0;
    case 8:
        return sscanf(c_str(), "%lo", &u) == 1 ? (long)u : 0;
    case 16:
        return sscanf(c_str(), "%lx", &u) == 1 ? (long)u : 0;
    }
    return 0;
}

unsigned long ustring::toulong(int base) const
{
    if (empty()) return 0;
    unsigned long u = 0;
    switch (base) {
    case 10:
        return sscanf(c_str(), "%lu", &u) == 1 ? u : 0;
    case 8:
        return sscanf(c_str(), "%lo", &u) == 1 ? u : 0;
    case 16:
        return sscanf(c_str(), "%lx", &u) == 1 ? u : 0;
    }
    return 0;
}

double ustring::todouble() const
{
    return empty() ? 0.0 : strtod(c_str(), nullptr);
}

int ustring::parseushort(uint16_t &out) const
{
    if (empty() || !isdigits()) return 1;
    unsigned long v = toulong(10);
    if (v > 65535) return 1;
    out = (uint16_t)v;
    return 0;
}

ustring ustring::fromint(int v, int base)
{
    switch (base) {
    case 8:
        return sprintf("%o", (unsigned)v);
    case 10:
        return sprintf("%d", v);
    case 16:
        return sprintf("%x", (unsigned)v);
    }
    return ustring("0");
}

ustring ustring::fromuint(unsigned v, int base)
{
    switch (base) {
    case 8:
        return sprintf("%o", v);
    case 10:
        return sprintf("%u", v);
    case 16:
        return sprintf("%x", v);
    }
    return ustring("0");
}

ustring ustring::fromlong(long v, int base)
{
    switch (base) {
    case 8:
        return sprintf("%lo", (unsigned long)v);
    case 10:
        return sprintf("%ld", v);
    case 16:
        return sprintf("%lx", (unsigned long)v);
    }
    return ustring("0");
}

ustring ustring::fromulong(unsigned long v, int base)
{
    switch (base) {
    case 8:
        return sprintf("%lo", v);
    case 10:
        return sprintf("%lu", v);
    case 16:
        return sprintf("%lx", v);
    }
    return ustring("0");
}

ustring ustring::fromnumberpadded(unsigned long v, int width, int base)
{
    static const char digits[] = "0123456789ABCDEF";
    if (base < 2 || base > 16) base = 10;
    char tmp[72];
    int n = 0;
    for (; v != 0; v /= (unsigned long)base) tmp[n++] = digits[v % (unsigned long)base];
    int total = n > width ? n : width;
    if (total == 0) return ustring();
    ustring r;
    char *out = r.newbuffer(total);
    int pad = total - n;
    memset(out, '0', (size_t)pad);
    for (int i = 0; i < n; i++) out[pad + i] = tmp[n - 1 - i];
    return r;
}

ustring ustring::fromdouble_fixed(int precision, double x)
{
    return sprintf("%.*f", precision, x);
}

// ---------------------------------------------------------------- formatting

ustring ustring::sprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ustring r = sprintfva(fmt, ap);
    va_end(ap);
    return r;
}

ustring ustring::sprintfva(const char *fmt, va_list ap)
{
    constexpr size_t limit = 0x80000;
    if (fmt == nullptr) return ustring();
    size_t size = 8192;
    for (int attempt = 0; attempt < 8; attempt++) {
        std::unique_ptr<char[]> buf(new char[size]);
        va_list aq;
        va_copy(aq, ap);
        int n = vsnprintf(buf.get(), size, fmt, aq);
        va_end(aq);
        if (n >= 0 && (size_t)n < size) return ustring(buf.get());
        size_t next = n >= 0 ? (size_t)n + 1 : size * 2;
        if (next > limit) {
            debug::warning("Maximum buffer size exceeded in ustring::sprintfva()");
            buf[size - 1] = 0;
            return ustring(buf.get());
        }
        size = next;
    }
    return ustring();
}

ustring ustring::wsprintf(const wchar_t *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ustring r = wsprintfva(fmt, ap);
    va_end(ap);
    return r;
}

ustring ustring::wsprintfva(const wchar_t *fmt, va_list ap)
{
    constexpr size_t limit = 0x80000;
    if (fmt == nullptr) return ustring();
    size_t size = 8192;
    for (int attempt = 0; attempt < 8; attempt++) {
        size_t nwide = size / sizeof(wchar_t);
        std::unique_ptr<wchar_t[]> buf(new wchar_t[nwide]);
        buf[0] = 0;
        va_list aq;
        va_copy(aq, ap);
        int n = vswprintf(buf.get(), nwide, fmt, aq);
        va_end(aq);
        if (n >= 0 && (size_t)n < nwide) return ustring(utf8codeset, buf.get());
        size_t next = n >= 0 ? ((size_t)n + 1) * sizeof(wchar_t) : size * 2;
        if (next > limit) {
            debug::error("Maximum buffer size exceeded in ustring::sprintfva()");
            buf[nwide - 1] = 0;
            return ustring(utf8codeset, buf.get());
        }
        size = next;
    }
    return ustring();
}

// ---------------------------------------------------------------- iterator

utf8iter::utf8iter(const ustring &s)
    : str(&s), kind(s.encodingkind()), nchars(s.charcount()), pos(s.empty() ? nullptr : s.c_str())
{
}

utf8iter utf8iter::utf8iter_reverse(const ustring &s)
{
    utf8iter it(s);
    if (it.pos) it.pos = it.end();
    return it;
}

const char *utf8iter::start() const
{
    return str->c_str();
}

const char *utf8iter::end() const
{
    return str->c_str() + str->length();
}

bool utf8iter::samebody(const utf8iter &o) const
{
    return str->body.get() == o.str->body.get();
}

int utf8iter::offset() const
{
    return pos ? (int)(pos - start()) : -1;
}

const char *utf8iter::stepfwd(const char *p) const
{
    if (p >= end()) return end();
    if (!multibyte()) return p + 1;
    const char *q = utf8next(p);
    // A zero byte inside the text still counts as one character.
    if (q == p) q = p + 1;
    return q > end() ? end() : q;
}

const char *utf8iter::stepback(const char *p) const
{
    if (p <= start()) return start();
    if (!multibyte()) return p - 1;
    return utf8prev(start(), p);
}

uint32_t utf8iter::charat(const char *p) const
{
    if (p == nullptr || p >= end()) return utf8nochar;
    if (!multibyte()) return (unsigned char)*p;
    return utf8decode(p, nullptr);
}

uint32_t utf8iter::current() const
{
    return charat(pos);
}

uint32_t utf8iter::next()
{
    uint32_t c = current();
    if (pos) pos = stepfwd(pos);
    return c;
}

uint32_t utf8iter::advance()
{
    if (pos) pos = stepfwd(pos);
    return current();
}

uint32_t utf8iter::prev()
{
    if (pos == nullptr || pos <= start()) return utf8nochar;
    uint32_t c = current();
    pos = stepback(pos);
    return c;
}

uint32_t utf8iter::retreat()
{
    if (pos == nullptr || pos <= start()) return utf8nochar;
    pos = stepback(pos);
    return current();
}

uint32_t utf8iter::peek(int n) const
{
    if (pos == nullptr) return utf8nochar;
    const char *p = pos;
    for (; n > 0; n--) {
        if (p >= end()) return utf8nochar;
        p = stepfwd(p);
    }
    for (; n < 0; n++) {
        if (p <= start()) return utf8nochar;
        p = stepback(p);
    }
    return charat(p);
}

utf8iter &utf8iter::operator+=(int n)
{
    if (pos == nullptr) return *this;
    for (; n > 0 && pos < end(); n--) pos = stepfwd(pos);
    for (; n < 0 && pos > start(); n++) pos = stepback(pos);
    return *this;
}

utf8iter utf8iter::operator+(int n) const
{
    utf8iter it(*this);
    it += n;
    return it;
}

int utf8iter::distance(const utf8iter &from) const
{
    if (!samebody(from) || pos == nullptr || from.pos == nullptr) return 0;
    if (!multibyte()) return (int)(pos - from.pos);
    const char *a = from.pos, *b = pos;
    int sign = 1;
    if (b < a) {
        std::swap(a, b);
        sign = -1;
    }
    int n = 0;
    // Counting a long text must not hold up the end of the run.
    while (a < b && RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        a = stepfwd(a);
        n++;
    }
    return sign * n;
}

ustring utf8iter::text(const utf8iter &a, const utf8iter &b)
{
    if (!a.samebody(b) || a.pos == nullptr || b.pos == nullptr || b.pos <= a.pos) return ustring();
    ustring r;
    memcpy(r.newbuffer((int)(b.pos - a.pos)), a.pos, (size_t)(b.pos - a.pos));
    return r;
}

ustring utf8iter::textof(const utf8iter &a, int n)
{
    return text(a, a + n);
}

ustring utf8iter::textrange(const utf8iter &a, int i, int j)
{
    if (i >= j) return ustring();
    return text(a + i, a + j);
}
