// Wide strings: shared code-point bodies, the wide list, and the conversions
// between UTF-8, UTF-16 and UTF-32.
#include "quillet/base/wstring.h"

#include <string.h>
#include <wctype.h>

#include <vector>

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"

// ---------------------------------------------------------------- bodies

wstringbase::wstringbase(uint64_t n) : length(n)
{
    chars = (wchar_t *)memman::getspace((n + 1) * sizeof(wchar_t), "wstringbasedata");
    chars[n] = 0;
}

wstringbase::~wstringbase()
{
    memman::freespace(chars, (length + 1) * sizeof(wchar_t), "wstringbasedata");
}

void *wstringbase::operator new(size_t size)
{
    return memman::getspace(size, "wstringbase");
}

void wstringbase::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "wstringbase");
}

// ---------------------------------------------------------------- wstring

wstring::wstring(int codeset, const ustring &s)
{
    if (codeset != ustring::utf8codeset || s.empty()) return;
    int n = s.charcount();
    wchar_t *out = newbuffer((uint64_t)n);
    utf8iter it(s);
    for (int i = 0; i < n; i++) out[i] = (wchar_t)it.next();
}

wstring::wstring(const wchar_t *w)
{
    if (w == nullptr || *w == 0) return;
    size_t n = wcslen(w);
    wmemcpy(newbuffer(n), w, n);
}

wstring::~wstring() = default;

wstring &wstring::operator=(const wstring &o)
{
    body = o.body;
    return *this;
}

wstring &wstring::operator=(wstring &&o) noexcept
{
    body = std::move(o.body);
    return *this;
}

wchar_t *wstring::newbuffer(uint64_t n)
{
    wstringbase *b = new wstringbase(n);
    body = b;
    return b->chars;
}

ustring wstring::toustring() const
{
    return ustring(ustring::utf8codeset, data());
}

void *wstring::operator new(size_t size)
{
    return memman::getspace(size, "wstring");
}

void wstring::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "wstring");
}

int wstring::comparenocase(const wstring &o) const
{
    return wcscasecmp(data(), o.data());
}

int wstring::compare(const wstring &o) const
{
    return wcscmp(data(), o.data());
}

wstring wstring::tolower() const
{
    wstring r;
    if (empty()) return r;
    wchar_t *out = r.newbuffer(length());
    for (uint64_t i = 0; i < length(); i++) out[i] = (wchar_t)towlower((wint_t)data()[i]);
    return r;
}

wstring wstring::toupper() const
{
    wstring r;
    if (empty()) return r;
    wchar_t *out = r.newbuffer(length());
    for (uint64_t i = 0; i < length(); i++) out[i] = (wchar_t)towupper((wint_t)data()[i]);
    return r;
}

void wstring::splitatchar(wstring &left, wstring &right, bool last, wchar_t c) const
{
    const wchar_t *s = data();
    int64_t at = -1;
    for (uint64_t i = 0; i < length(); i++) {
        if (s[i] != c) continue;
        at = (int64_t)i;
        if (!last) break;
    }
    if (at < 0) {
        left = *this;
        right = wstring();
        return;
    }
    wstring l, r;
    if (at > 0) wmemcpy(l.newbuffer((uint64_t)at), s, (size_t)at);
    uint64_t rest = length() - (uint64_t)at - 1;
    if (rest > 0) wmemcpy(r.newbuffer(rest), s + at + 1, rest);
    left = l;
    right = r;
}

namespace {

template <class Test> bool everywchar(const wstring &w, Test test)
{
    if (w.empty()) return false;
    for (uint64_t i = 0; i < w.length(); i++)
        if (!test(i, (wint_t)w[i], w.length())) return false;
    return true;
}

} // namespace

bool wstring::isdigits() const
{
    return everywchar(*this, [](uint64_t, wint_t c, uint64_t) { return iswdigit(c) != 0; });
}

bool wstring::ishex() const
{
    return everywchar(*this, [](uint64_t, wint_t c, uint64_t) { return iswxdigit(c) != 0; });
}

bool wstring::isnumber() const
{
    bool sign = length() > 0 && (data()[0] == L'+' || data()[0] == L'-');
    wint_t lead = 0;
    return everywchar(*this, [&](uint64_t i, wint_t c, uint64_t n) {
        int64_t k = sign ? (int64_t)i - 1 : (int64_t)i;
        if (k < 0) return n > 1;
        if (k == 0) lead = c;
        if (k == 1 && (c == L'x' || c == L'X') && lead == L'0') return true;
        return iswxdigit(c) != 0;
    });
}

bool wstring::isdecimal() const
{
    int dots = 0;
    return everywchar(*this, [&](uint64_t i, wint_t c, uint64_t n) {
        if (i == 0 && (c == L'+' || c == L'-')) return n > 1;
        if (c == L'.') return ++dots <= 1;
        return iswdigit(c) != 0;
    });
}

bool wstring::isalpha() const
{
    return everywchar(*this, [](uint64_t, wint_t c, uint64_t) { return iswalpha(c) != 0; });
}

bool wstring::isprintable() const
{
    return everywchar(*this, [](uint64_t, wint_t c, uint64_t) { return iswprint(c) != 0; });
}

// ---------------------------------------------------------------- wstringlist

struct wstringlist::wstringlistimpl {
    std::vector<wstring> elems;

    static void *operator new(size_t size) { return memman::getspace(size, "wstringlistimpl"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "wstringlistimpl"); }
};

namespace {
const wstring &emptywstring()
{
    static const wstring empty;
    return empty;
}
} // namespace

wstringlist::wstringlist(const wstringlist &o) : impl(nullptr)
{
    *this = o;
}

wstringlist &wstringlist::operator=(const wstringlist &o)
{
    if (&o == this) return *this;
    destroy();
    impl = new wstringlistimpl;
    if (o.impl) {
        impl->elems.reserve(o.impl->elems.size());
        impl->elems = o.impl->elems;
    } else {
        impl->elems.reserve(1);
    }
    return *this;
}

wstringlist::~wstringlist()
{
    destroy();
}

void wstringlist::destroy()
{
    wstringlistimpl *old = impl;
    impl = nullptr;
    delete old;
}

uint64_t wstringlist::size() const
{
    return impl ? impl->elems.size() : 0;
}

const wstring &wstringlist::operator[](uint64_t i) const
{
    return impl ? impl->elems[i] : emptywstring();
}

const wstring &wstringlist::front() const
{
    return impl ? impl->elems.front() : emptywstring();
}

const wstring &wstringlist::back() const
{
    return impl ? impl->elems.back() : emptywstring();
}

void wstringlist::push_back(const wstring &w)
{
    if (!impl) impl = new wstringlistimpl;
    impl->elems.push_back(w);
}

void wstringlist::pop_back()
{
    if (impl && !impl->elems.empty()) impl->elems.pop_back();
}

void wstringlist::clear()
{
    if (impl) impl->elems.clear();
}

bool wstringlist::contains(const wstring &w) const
{
    if (!impl) return false;
    for (const wstring &e : impl->elems)
        if (e.comparenocase(w) == 0) return true;
    return false;
}

ustring wstringlist::join(char sep) const
{
    ustring r;
    if (!impl) return r;
    for (size_t i = 0; i < impl->elems.size(); i++) {
        if (i > 0) r = ustring::concat(r, ustring(sep, 1));
        r = ustring::concat(r, impl->elems[i].toustring());
    }
    return r;
}

// ---------------------------------------------------------------- UTF conversions

namespace {

// Decodes one well-formed sequence at p (len bytes available); returns the code
// point and its length in *seqlen, or -1 when the sequence is malformed.
int64_t decodeone(const unsigned char *p, int64_t avail, int *seqlen)
{
    int len = utf8seqlen(*p);
    if (len > avail || !utf8isvalidseq(p, len)) return -1;
    uint32_t cp = utf8decode((const char *)p, nullptr);
    *seqlen = len;
    return cp;
}

int64_t textlength(const char *in, int n)
{
    return n < 0 ? (int64_t)strlen(in) : (int64_t)n;
}

int utf8lengthof(uint32_t cp)
{
    return utf8cplen(cp);
}

} // namespace

int utf8toutf16(const char *in, int n, uint16_t *out, int outsize)
{
    if (in == nullptr || outsize < 0 || (out == nullptr && outsize > 0)) return -1;
    const unsigned char *p = (const unsigned char *)in;
    int64_t left = textlength(in, n);
    int units = 0;
    while (left > 0) {
        int len = 0;
        int64_t cp = decodeone(p, left, &len);
        if (cp < 0) return -1;
        p += len;
        left -= len;
        if (cp > 0xFFFF) {
            uint32_t v = (uint32_t)cp - 0x10000;
            if (out && units + 1 < outsize) {
                out[units] = (uint16_t)(0xD800 + (v >> 10));
                out[units + 1] = (uint16_t)(0xDC00 + (v & 0x3FF));
            }
            units += 2;
        } else {
            if (out && units < outsize) out[units] = (uint16_t)cp;
            units += 1;
        }
    }
    return units;
}

int utf16toutf8(const uint16_t *in, int n, char *out, int outsize)
{
    if (in == nullptr || out == nullptr || outsize < 0) return -1;
    int64_t count = n;
    if (n < 0) {
        count = 0;
        while (in[count]) count++;
    }
    int written = 0;
    for (int64_t i = 0; i < count; i++) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = (cp - 0xD800) * 1024 + (in[i + 1] - 0xDC00u) + 0x10000;
            i++;
        }
        char buf[6];
        int len = 0;
        if (cp < 0x80) {
            buf[0] = (char)cp;
            len = 1;
        } else {
            len = utf8encode(cp, buf);
        }
        if (written + len > outsize) break;
        memcpy(out + written, buf, (size_t)len);
        written += len;
    }
    return written;
}

int utf8lengthofutf32(const uint32_t *in)
{
    int n = 0;
    if (in == nullptr) return 0;
    for (; *in; in++) n += utf8lengthof(*in);
    return n;
}

int utf8lengthofutf16(const uint16_t *in)
{
    int n = 0;
    if (in == nullptr) return 0;
    for (; *in; in++) {
        uint32_t cp = *in;
        if (cp >= 0xD800 && cp <= 0xDBFF && in[1] >= 0xDC00 && in[1] <= 0xDFFF) {
            cp = (cp - 0xD800) * 1024 + (in[1] - 0xDC00u) + 0x10000;
            in++;
        }
        n += utf8lengthof(cp);
    }
    return n;
}

int utf16lengthofutf8(const char *in, bool *malformed)
{
    if (in == nullptr) return 0;
    const unsigned char *p = (const unsigned char *)in;
    int64_t left = (int64_t)strlen(in);
    int units = 0;
    while (left > 0) {
        int len = 0;
        int64_t cp = decodeone(p, left, &len);
        if (cp < 0) {
            if (malformed) *malformed = true;
            len = 1;
            cp = 0xFFFD;
        }
        p += len;
        left -= len;
        units += cp > 0xFFFF ? 2 : 1;
    }
    return units;
}
