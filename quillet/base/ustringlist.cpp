// String lists, and the ustring operations that cut a text into a list.
#include "quillet/base/ustringlist.h"

#include <string.h>

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/upath.h"

struct stringlist::stringlistimpl {
    std::vector<ustring> elems;

    static void *operator new(size_t size) { return memman::getspace(size, "stringlistimpl"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "stringlistimpl"); }
};

namespace {

// The static empty strings handed out for reads outside a list; one per kind
// of read, so no caller's mistake in one shows up in another.
const ustring &emptyat()
{
    static const ustring empty;
    return empty;
}

const ustring &emptyfront()
{
    static const ustring empty;
    return empty;
}

const ustring &emptyback()
{
    static const ustring empty;
    return empty;
}

// A piece of a text as its own (always non-null) body.
ustring piece(const char *text, int from, int len)
{
    ustring r;
    memcpy(r.newbuffer(len), text + from, (size_t)len);
    return r;
}

} // namespace

// ---------------------------------------------------------------- lifecycle

stringlist::stringlist(const stringlist &o) : impl(nullptr)
{
    *this = o;
}

stringlist &stringlist::operator=(const stringlist &o)
{
    if (&o == this) return *this;
    destroy();
    stringlistimpl *n = new stringlistimpl;
    if (o.impl) {
        n->elems.reserve(o.impl->elems.size());
        n->elems.insert(n->elems.end(), o.impl->elems.begin(), o.impl->elems.end());
    } else {
        n->elems.reserve(1);
    }
    impl = n;
    return *this;
}

stringlist::stringlist(stringlist &&o) noexcept : impl(o.impl)
{
    o.impl = nullptr;
}

stringlist &stringlist::operator=(stringlist &&o) noexcept
{
    if (&o == this) return *this;
    destroy();
    impl = o.impl;
    o.impl = nullptr;
    return *this;
}

stringlist::~stringlist()
{
    destroy();
}

void stringlist::destroy()
{
    stringlistimpl *old = __atomic_exchange_n(&impl, nullptr, __ATOMIC_SEQ_CST);
    delete old;
}

stringlist::stringlist(const std::vector<ustring> &v) : impl(new stringlistimpl)
{
    impl->elems.reserve(v.empty() ? 1 : v.size());
    impl->elems.insert(impl->elems.end(), v.begin(), v.end());
}

stringlist::stringlist(std::vector<ustring> &&v) : impl(new stringlistimpl)
{
    impl->elems = std::move(v);
    if (impl->elems.empty()) impl->elems.reserve(1);
}

stringlist::stringlist(const std::vector<upath> &paths) : impl(new stringlistimpl)
{
    impl->elems.reserve(paths.empty() ? 1 : paths.size());
    for (const upath &p : paths) impl->elems.push_back(p.image('/'));
}

std::vector<ustring> stringlist::tovector() const
{
    return impl ? impl->elems : std::vector<ustring>();
}

// ---------------------------------------------------------------- access

uint32_t stringlist::size() const
{
    return impl ? (uint32_t)impl->elems.size() : 0;
}

const ustring &stringlist::operator[](unsigned i) const
{
    if (!impl) return emptyat();
    if (i >= impl->elems.size()) {
        debug::print("stringlist::[] index %ld >= this->size() %ld", (long)i, (long)impl->elems.size());
        return emptyat();
    }
    return impl->elems[i];
}

const ustring &stringlist::front() const
{
    return impl && !impl->elems.empty() ? impl->elems.front() : emptyfront();
}

const ustring &stringlist::back() const
{
    return impl && !impl->elems.empty() ? impl->elems.back() : emptyback();
}

bool stringlist::contains(const ustring &value) const
{
    if (!impl) return false;
    for (const ustring &e : impl->elems)
        if (e.equalnocase(value)) return true;
    return false;
}

// ---------------------------------------------------------------- changes

void stringlist::push_back(const ustring &value)
{
    if (!impl) {
        impl = new stringlistimpl;
        impl->elems.reserve(1);
    }
    impl->elems.push_back(value);
}

void stringlist::insert(unsigned index, const ustring &value)
{
    if (!impl) {
        impl = new stringlistimpl;
        impl->elems.reserve(1);
    }
    if (index > impl->elems.size()) index = (unsigned)impl->elems.size();
    impl->elems.insert(impl->elems.begin() + index, value);
}

void stringlist::append(const stringlist &o)
{
    if (!impl) {
        impl = new stringlistimpl;
        impl->elems.reserve(1);
    }
    if (!o.impl || o.impl->elems.empty()) return;
    // Appending a list to itself must not walk the vector it is growing.
    std::vector<ustring> add = o.impl->elems;
    impl->elems.insert(impl->elems.end(), add.begin(), add.end());
}

void stringlist::reserve(unsigned n)
{
    if (!impl) impl = new stringlistimpl;
    impl->elems.reserve(n ? n : 1);
}

void stringlist::clear()
{
    if (impl) impl->elems.clear();
}

void stringlist::pop_back()
{
    if (impl && !impl->elems.empty()) impl->elems.pop_back();
}

// ---------------------------------------------------------------- output

void stringlist::dump(const char *name) const
{
    debug::print("-- dumping %s stringlist --", name ? name : "");
    for (uint32_t i = 0; i < size(); i++) debug::print("   '%s'", impl->elems[i].c_str());
}

ustring stringlist::join(char sep, unsigned n) const
{
    uint32_t count = size();
    if (count == 0) return ustring();
    uint32_t k = n == 0 ? 1 : (n < count ? n : count);
    static const char more[] = " ...";
    size_t total = k - 1 + (k < count ? sizeof(more) - 1 : 0);
    for (uint32_t i = 0; i < k; i++) total += (size_t)impl->elems[i].length();
    ustring r;
    char *out = r.newbuffer((int)total);
    for (uint32_t i = 0; i < k; i++) {
        const ustring &e = impl->elems[i];
        memcpy(out, e.c_str(), (size_t)e.length());
        out += e.length();
        if (i + 1 < k) *out++ = sep;
    }
    if (k < count) memcpy(out, more, sizeof(more) - 1);
    return r;
}

// ---------------------------------------------------------------- producers

stringlist ustring::split(const ustring &seps, bool keep) const
{
    stringlist out;
    int n = length();
    if (n == 0) return out;
    const char *text = c_str();
    // A path is cut into its names for every entry a restore makes: the
    // separators are looked up in a table, and the pieces are counted first
    // so that the list is made once, at its size.
    bool issepchar[256] = {};
    const char *s = seps.c_str();
    for (int k = 0; k < seps.length(); k++)
        issepchar[(unsigned char)s[k]] = true;
    size_t count = 1;
    for (int i = 0; i < n; i++)
        if (issepchar[(unsigned char)text[i]]) count += keep ? 2 : 1;
    std::vector<ustring> pieces;
    pieces.reserve(count + 1);
    int start = 0;
    for (int i = 0; i < n; i++) {
        char c = text[i];
        bool issep = issepchar[(unsigned char)c];
        bool lastbyte = i == n - 1;
        if (!issep && !lastbyte) continue;
        pieces.push_back(piece(text, start, issep ? i - start : i + 1 - start));
        if (issep && keep) pieces.push_back(ustring(c, 1));
        if (issep && lastbyte) pieces.push_back(piece(text, 0, 0));
        start = i + 1;
    }
    return stringlist(std::move(pieces));
}

namespace {

stringlist tokenizetext(const ustring &s, char sep, bool collapse, bool leading, bool quoted)
{
    stringlist out;
    out.reserve(1);
    const char *text = s.c_str();
    int n = s.length(), p = 0;
    if (leading && n > 0 && text[0] == sep) out.push_back(ustring(sep, 1));
    while (p < n && text[p] == sep) p++;
    while (p < n) {
        int q = p;
        bool dq = false, sq = false;
        for (; q < n; q++) {
            char c = text[q];
            if (quoted && c == '"' && !sq) dq = !dq;
            else if (quoted && c == '\'' && !dq) sq = !sq;
            else if (c == sep && !dq && !sq) break;
        }
        ustring token = piece(text, p, q - p);
        p = q + 1;
        if (collapse)
            while (p < n && text[p] == sep) p++;
        out.push_back(token);
    }
    return out;
}

} // namespace

stringlist ustring::tokenize(char sep, bool collapse, bool leading) const
{
    if (!body) return stringlist();
    return tokenizetext(*this, sep, collapse, leading, false);
}

stringlist ustring::tokenizequoted(char sep, bool collapse, bool leading) const
{
    if (!body) return stringlist();
    return tokenizetext(*this, sep, collapse, leading, true);
}

stringlist ustring::splitfirst(char sep, bool keepleft) const
{
    stringlist out;
    out.reserve(2);
    const char *text = c_str();
    int n = length();
    int at = -1;
    for (int i = (n > 0 && text[0] == sep) ? 1 : 0; i < n; i++) {
        if (text[i] == sep) {
            at = i;
            break;
        }
    }
    if (at < 0) {
        out.push_back(*this);
        out.push_back(ustring());
    } else if (keepleft) {
        out.push_back(piece(text, 0, at + 1));
        out.push_back(piece(text, at + 1, n - at - 1));
    } else {
        out.push_back(piece(text, 0, at));
        out.push_back(piece(text, at, n - at));
    }
    return out;
}
