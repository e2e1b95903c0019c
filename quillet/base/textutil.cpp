// The ustring operations that treat a text as a path, rewrite, quote or encode
// it, format numbers for people, and read or write it from files and streams.
#include <ctype.h>
#include <stdlib.h>
#include <limits.h>
#include <string.h>

#include <istream>
#include <new>
#include <ostream>
#include <string>

#include "liblocal/kp_base64.h"
#include "quillet/base/xslots.h"
#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/base/filereader.h"
#include "quillet/base/filewriter.h"

namespace {

// A copy of the n bytes at s as a new string (empty for n 0).
ustring bytes(const char *s, int n)
{
    if (n <= 0) return ustring();
    ustring r;
    memcpy(r.newbuffer(n), s, (size_t)n);
    return r;
}

// The search is bounded by length(), so an empty string gives -1. extension relies on that -1 to
// compare positions when a path has no slash.
int lastof(const ustring &s, char c)
{
    const char *p = (const char *)memrchr(s.c_str(), c, (size_t)s.length());
    return p ? (int)(p - s.c_str()) : -1;
}

} // namespace

// ---------------------------------------------------------------- paths

ustring ustring::pathjoin(const ustring &a, const ustring &b)
{
    // When both sides bring a slash, the one of b is dropped, so "/usr/" and "/bin" give
    // "/usr/bin" instead of a doubled slash.
    if (a.last() == '/' && b.first() == '/') return concat(a, b.substr(1));
    return concat_sep(a, b, a.isonechar('/') ? 0 : '/');
}

// A text of at most one character comes back as it is, so "/" stays "/". A longer path that ends
// in a slash gives an empty name: "a/b/" has nothing after its last slash.
ustring ustring::basename() const
{
    if (length() <= 1) return *this;
    int at = lastof(*this, '/');
    if (at < 0) return *this;
    return bytes(c_str() + at + 1, length() - at - 1);
}

// The slash itself is not part of the result. Both "name" and "/name" therefore give an empty
// string, and a caller that must tell the root from no folder has to look at the path itself.
ustring ustring::dirname() const
{
    int at = lastof(*this, '/');
    return at < 0 ? ustring() : bytes(c_str(), at);
}

// The result keeps its dot: "a/b.txt" gives ".txt". A dot before the last slash belongs to a
// folder, so "a.d/b" (dot at 1, slash at 3) has no extension.
ustring ustring::extension() const
{
    int dot = lastof(*this, '.');
    if (dot < 0 || dot < lastof(*this, '/')) return ustring();
    return bytes(c_str() + dot, length() - dot);
}

ustring ustring::stripextension() const
{
    int dot = lastof(*this, '.');
    // A dot at index 0 is part of the name, not the start of an extension, so ".profile" stays
    // whole.
    if (dot <= 0) return *this;
    return bytes(c_str(), dot);
}

ustring ustring::normalizeslashes(bool collapse) const
{
    if (empty()) return *this;
    ustring r;
    char *out = r.newbuffer(length());
    int n = 0;
    for (int i = 0; i < length(); i++) {
        char c = c_str()[i];
        if (c == '\\' || c == '/') {
            // The test looks at what was already written, not at the input, so a mixed run such as
            // "\/" also shrinks to one slash.
            if (collapse && n > 0 && out[n - 1] == '/') continue;
            c = '/';
        }
        out[n++] = c;
    }
    // The buffer was sized for the uncollapsed text. When slashes were dropped, only the n bytes
    // written are copied into a string of the right length.
    return n == length() ? r : bytes(out, n);
}

ustring ustring::unixpath() const
{
    // Backslashes must be turned first, so that pairs they form are collapsed too: "a\\\b" becomes
    // "a///b", then "a//b", then "a/b".
    return replacechar('\\', '/').replaceall("//", "/");
}

void ustring::toslashes()
{
    // An empty string may have no body at all, so there is nothing to rewrite in place.
    if (!body) return;
    for (char *p = body->text; p < body->text + body->length; p++)
        if (*p == ':' || *p == '\\') *p = '/';
}

bool ustring::hasslash() const
{
    return containschar('/') || containschar('\\');
}

// Splits at the first c, or at the last one when last is set; c itself goes to neither side.
// Without a c the whole text goes left and right becomes empty.
void ustring::splitatchar(ustring &left, ustring &right, bool last, char c) const
{
    int at = -1;
    if (last) {
        at = lastof(*this, c);
    } else if (const char *p = (const char *)memchr(c_str(), c, (size_t)length())) {
        at = (int)(p - c_str());
    }
    if (at < 0) {
        left = *this;
        right = ustring();
        return;
    }
    // Both halves are built before either is assigned, because left or right may be this very
    // string.
    ustring l = bytes(c_str(), at), r = bytes(c_str() + at + 1, length() - at - 1);
    left = l;
    right = r;
}

void ustring::splitunescaped(ustring &left, ustring &right, char c) const
{
    const char *s = c_str();
    for (int i = 0; i < length(); i++) {
        // Only the one character before c is looked at, and the backslash stays in the text. With
        // c ';' the text "a\;b;c" splits at index 4 into "a\;b" and "c".
        if (s[i] != c || (i > 0 && s[i - 1] == '\\')) continue;
        ustring l = bytes(s, i), r = bytes(s + i + 1, length() - i - 1);
        left = l;
        right = r;
        return;
    }
    left = *this;
    right = ustring();
}

// out is set on every path, also when the result is false: "." gives false, yet out becomes
// "curr". The result is true for "/" and for names that hold a slash or backslash.
bool ustring::encodepathname(ustring &out) const
{
    if (equalnocase("/")) {
        out = "root";
        return true;
    }
    if (equalnocase(".")) {
        out = "curr";
        return false;
    }
    if (!hasslash()) {
        out = *this;
        return false;
    }
    out = replace("/", "((slash))").replace("\\", "((backslash))");
    return true;
}

int ustring::decodepathname(ustring &out) const
{
    if (equalnocase("root")) {
        out = "/";
        return 0;
    }
    if (equalnocase("curr")) {
        out = ".";
        return 0;
    }
    // Without "((" no token can be present, so the name is passed on unchanged and the result is
    // 0. The result 1 says that replacement was tried, not that a token was found.
    if (find("((") < 0) {
        out = *this;
        return 0;
    }
    out = replace("((slash))", "/").replace("((backslash))", "\\");
    return 1;
}

// ---------------------------------------------------------------- replacement and trimming

ustring ustring::replace(const ustring &pattern, const ustring &replacement) const
{
    if (empty()) return ustring();
    // An empty pattern matches at every position without advancing s, so the loop below would not
    // end.
    if (pattern.empty()) return *this;
    const char *s = c_str();
    const char *hit = strstr(s, pattern.c_str());
    if (hit == nullptr) return *this;
    std::string out;
    out.reserve((size_t)length());
    size_t plen = (size_t)pattern.length();
    while (hit != nullptr) {
        out.append(s, (size_t)(hit - s));
        out.append(replacement.c_str(), (size_t)replacement.length());
        s = hit + plen;
        hit = strstr(s, pattern.c_str());
    }
    // s now stands just behind the last match, and the rest of the text is copied from there.
    out.append(s, (size_t)(c_str() + length() - s));
    return bytes(out.data(), (int)out.size());
}

ustring ustring::replaceall(const ustring &pattern, const ustring &replacement) const
{
    if (empty()) return ustring();
    if (pattern.empty() || pattern == replacement) return *this;
    // Rescanning from the start would never end when the replacement brings the
    // pattern back; such a pair gets one pass instead.
    if (replacement.find(pattern) >= 0) return replace(pattern, replacement);
    ustring cur = *this;
    for (;;) {
        // Each round searches from the start again, because a replacement can form a new match
        // together with the text before it.
        int at = cur.find(pattern);
        if (at < 0) return cur;
        cur = concat(concat(bytes(cur.c_str(), at), replacement),
                     bytes(cur.c_str() + at + pattern.length(), cur.length() - at - pattern.length()));
        if (cur.empty()) return cur;
    }
}

ustring ustring::replacechar(char a, char b) const
{
    if (!containschar(a)) return *this;
    ustring r;
    char *out = r.newbuffer(length());
    for (int i = 0; i < length(); i++) out[i] = c_str()[i] == a ? b : c_str()[i];
    return r;
}

ustring ustring::replacecharwithtext(char c, const ustring &text) const
{
    if (!containschar(c)) return *this;
    std::string out;
    for (int i = 0; i < length(); i++) {
        if (c_str()[i] == c) out.append(text.c_str(), (size_t)text.length());
        else out.push_back(c_str()[i]);
    }
    return bytes(out.data(), (int)out.size());
}

// Mode 1 trims the end, mode 2 both ends, and other modes only the start.
ustring ustring::strip(int mode, char c) const
{
    if (empty()) return ustring();
    const char *s = c_str();
    int from = 0, to = length();
    while (from < to && s[from] == c) from++;
    // A text made only of c is kept whole in mode 1 and becomes empty otherwise. This is what lets
    // striptrailing('/') leave the root path "/" alone.
    if (from == to) return mode == 1 ? *this : ustring();
    // The leading run was counted only to detect the case above; mode 1 keeps it.
    if (mode == 1) from = 0;
    if (mode == 1 || mode == 2)
        while (to > from && s[to - 1] == c) to--;
    if (from == 0 && to == length()) return *this;
    return bytes(s + from, to - from);
}

ustring ustring::striptrailing(char c) const
{
    if (empty() || last() != (unsigned char)c) return *this;
    return strip(1, c);
}

// ---------------------------------------------------------------- quoting and encodings

ustring ustring::quoteifblank() const
{
    if (!containschar(' ')) return *this;
    // The quote character must not occur in the text. A text with a double quote is wrapped in
    // single quotes, and one with both kinds is returned without any.
    bool dq = containschar('"'), sq = containschar('\'');
    if (dq && sq) return *this;
    char q = dq ? '\'' : '"';
    return sprintf("%c%s%c", q, c_str(), q);
}

ustring ustring::escapenonprintable() const
{
    const unsigned char *s = (const unsigned char *)c_str();
    // One byte becomes three ("%09" for a tab), hence two extra bytes for each. The test here must
    // match the one in the writing loop, or the buffer size would be wrong.
    int extra = 0;
    for (int i = 0; i < length(); i++)
        if (s[i] >= 0x80 || !isprint(s[i])) extra += 2;
    if (extra == 0) return *this;
    static const char hex[] = "0123456789ABCDEF";
    ustring r;
    char *out = r.newbuffer(length() + extra);
    for (int i = 0; i < length(); i++) {
        if (s[i] >= 0x80 || !isprint(s[i])) {
            *out++ = '%';
            *out++ = hex[s[i] >> 4];
            *out++ = hex[s[i] & 0xF];
        } else {
            *out++ = (char)s[i];
        }
    }
    return r;
}

ustring ustring::tohex() const
{
    if (empty()) return ustring();
    static const char hex[] = "0123456789abcdef";
    const unsigned char *s = (const unsigned char *)c_str();
    ustring r;
    char *out = r.newbuffer(length() * 2);
    for (int i = 0; i < length(); i++) {
        *out++ = hex[s[i] >> 4];
        *out++ = hex[s[i] & 0xF];
    }
    return r;
}

// Checks form only: a length divisible by 4, known digits, and no digit after the first '='. An
// empty text passes, which is why frombase64 tests for it separately.
bool ustring::isbase64() const
{
    if (length() % 4 != 0) return false;
    bool padding = false;
    const unsigned char *s = (const unsigned char *)c_str();
    for (int i = 0; i < length(); i++) {
        if (s[i] == '=') {
            padding = true;
            continue;
        }
        if (base64_digit(s[i]) < 0 || padding) return false;
    }
    return true;
}

ustring ustring::tobase64() const
{
    if (length() == 0) return ustring();
    char *text = nullptr;
    if (base64_enc(c_str(), &text, (size_t)length(), 0) < 0) throw std::bad_alloc();
    ustring r(text);
    // The encoder allocated the text with malloc, so it is released with free once r holds a copy.
    free(text);
    return r;
}

ustring ustring::frombase64() const
{
    if (!isbase64() || empty()) return ustring();
    const unsigned char *s = (const unsigned char *)c_str();
    std::string out;
    out.reserve((size_t)length() / 4 * 3);
    for (int i = 0; i < length(); i += 4) {
        uint32_t v = 0;
        // Four 6-bit digits make 24 bits, written out as three bytes: "TWFu" gives 0x4D616E, which
        // is "Man". A '=' counts as zero bits.
        for (int k = 0; k < 4; k++) v = (v << 6) | (uint32_t)(s[i + k] == '=' ? 0 : base64_digit(s[i + k]));
        out.push_back((char)(v >> 16));
        out.push_back((char)(v >> 8));
        out.push_back((char)v);
    }
    // Building from c_str() ends the result at the first zero byte. This drops the zeros that
    // padding produced, so "TWE=" gives "Ma"; it also means that the result is text and not
    // arbitrary binary data.
    return ustring(out.c_str());
}

// ---------------------------------------------------------------- numbers for people

ustring ustring::fromdouble(int precision, double x)
{
    ustring s = sprintf("%.*f", precision, x);
    // This debug bit turns the grouping off and leaves the plain number.
    if (debugslot(10) & 0x4000) return s;
    const char *t = s.c_str();
    // Texts such as "inf" or "nan" hold no digits to group and are returned as printed.
    for (int i = 0; i < s.length(); i++)
        if (!isdigit((unsigned char)t[i]) && t[i] != '-' && t[i] != '.') return s;
    int sign = t[0] == '-' ? 1 : 0;
    int dot = lastof(s, '.');
    if (dot < 0) dot = s.length();
    int digits = dot - sign;
    if (digits <= 3) return s;
    // A comma stands before each full group of three except at the very front: 7 digits need (7 -
    // 1) / 3 = 2, so 1234567.5 with precision 1 becomes "1,234,567.5".
    int commas = (digits - 1) / 3;
    ustring r;
    char *out = r.newbuffer(s.length() + commas);
    int o = 0;
    if (sign) out[o++] = '-';
    for (int i = 0; i < digits; i++) {
        // digits - i is how many integer digits are still to come. With 7 digits the commas fall
        // before i = 1 and i = 4.
        if (i > 0 && (digits - i) % 3 == 0) out[o++] = ',';
        out[o++] = t[sign + i];
    }
    memcpy(out + o, t + dot, (size_t)(s.length() - dot));
    return r;
}

// digits is the number of significant digits wanted, and maxunit the index of the largest suffix
// allowed. With digits 3 and maxunit 5, 1536 is divided by 1024 to 1.5, gets 3 - 1 = 2 decimals
// and reads "1.50 KB".
ustring ustring::fromsize(int digits, int maxunit, double x)
{
    static const char *const suffix[] = {" bytes", " KB", " MB", " GB", " TB", " PB"};
    int unit = 0;
    double divisor = 1;
    if (x >= 1024 && maxunit > 0) {
        // The suffix table ends at index 5, so a larger maxunit must not carry unit past it.
        int top = maxunit < 5 ? maxunit : 5;
        divisor = 1024;
        unit = 1;
        while (x >= divisor * 1024 && unit < top) {
            divisor *= 1024;
            unit++;
        }
    }
    x /= divisor;
    int decimals = digits - (x < 10 ? 1 : x < 100 ? 2 : x < 1000 ? 3 : 4);
    if (decimals < 0) decimals = 0;
    // Each unit step stands for about three decimal digits. For plain bytes the limit is 0, so no
    // fraction is shown.
    if (decimals > 3 * unit) decimals = 3 * unit;
    return concat(fromdouble(decimals, x), suffix[unit]);
}

// ---------------------------------------------------------------- reading and writing

ustring ustring::readconfigline(FILE *f, bool cutcomments)
{
    char buf[2048];
    while (f != nullptr && fgets(buf, sizeof(buf), f) != nullptr) {
        int len = (int)strlen(buf);
        if (cutcomments) {
            bool inside = false;
            int quotes = 0, cut = -1, insidehash = -1;
            // Scanning from the end leaves in cut the leftmost '#' that lies outside quotes, as
            // seen from the right. In a "b#c" # d the '#' between the quotes goes to insidehash
            // and the line is cut at the last one.
            for (int i = len - 1; i >= 0; i--) {
                if (buf[i] == '"') {
                    inside = !inside;
                    quotes++;
                } else if (buf[i] == '#') {
                    if (inside) insidehash = i;
                    else cut = i;
                }
            }
            // An odd number of quotes means that the inside and outside seen from the right may be
            // swapped, as when the comment holds a single quote mark. The '#' taken for quoted is
            // then used if it lies further left.
            if (quotes % 2 == 1 && insidehash >= 0 && (cut < 0 || insidehash < cut)) cut = insidehash;
            if (cut >= 0) len = cut;
        }
        while (len > 0 && strchr("\t\n\r ", buf[len - 1]) != nullptr) len--;
        int from = 0;
        while (from < len && (buf[from] == '\t' || buf[from] == ' ')) from++;
        if (from < len) return bytes(buf + from, len - from);
    }
    return ustring();
}

void ustring::readfromstream(std::istream &in)
{
    const char *previous = memman::setclassname("ustringread");
    std::string line;
    std::getline(in, line, in.widen('\n'));
    *this = ustring(line.c_str());
    memman::setclassname(previous);
}

// The length goes on a line of its own and the raw bytes follow with no newline after them: "abc"
// is written as "3", a line break and "abc".
void ustring::writetostream(std::ostream &out) const
{
    out << length() << std::endl;
    for (int i = 0; i < length(); i++) out.put(c_str()[i]);
}

// The record is a 4-byte length in the machine's byte order followed by the bytes without a
// terminator. readfrom expects exactly this layout, so the two must change together.
void ustring::writeto(filewriter &w) const
{
    uint32_t n = (uint32_t)length();
    w.write(&n, 4);
    if (n) w.write(c_str(), n);
}

void ustring::readfrom(filereader &r)
{
    uint32_t n = 0;
    r.read(&n, 4);
    *this = ustring();
    // A length beyond what the object still holds is a damaged record: it
    // must not become a giant allocation or a read past the content.
    if (n == 0 || n > (uint64_t)INT_MAX || n > r.remaining()) return;
    r.read(newbuffer((int)n), n);
}

void ustring::wipe()
{
    if (body) memset(body->text, '*', (size_t)body->length);
    *this = ustring();
}

ustring ustring::frompath(const ustring &path)
{
    return path.unixpath();
}

bool ustring::isplainpath() const
{
    for (int i = 0; i < length(); i++) {
        int b = at(i);
        // What remains allowed below 128 is '-', '.', '/', digits, letters and '_'. Blanks,
        // quotes, ':', backslash and the other ASCII punctuation are refused; an empty text
        // passes.
        if (b <= 44 || (b >= 58 && b <= 64) || (b >= 91 && b <= 94) || b == 96 || (b >= 123 && b <= 127))
            return false;
    }
    return true;
}
