// The XML element: attributes, trees, rendering, escaping and entity decoding.
#include "quillet/base/xml_message.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <stdio.h>
#include <string.h>
#include <string>
#include <strings.h>

bool xml_message::escapehighchars = false;

namespace
{

// The code point at s[i] (a byte for text that is not multibyte UTF-8); i
// moves past it. A zero byte inside the text is the code point 0.
uint32_t codepointat(const char *s, int len, int &i, bool multibyte)
{
    unsigned char b = (unsigned char)s[i];
    if (!multibyte || b < 0x80) {
        i++;
        return b;
    }
    int n = utf8seqlen(b);
    if (i + n > len) n = len - i;
    uint32_t cp = utf8decode(s + i, nullptr);
    i += n > 0 ? n : 1;
    return cp;
}

void appendhex(std::string &out, const char *fmt, uint32_t c)
{
    char buf[24];
    snprintf(buf, sizeof(buf), fmt, (unsigned long)c);
    out += buf;
}

void appendutf8(std::string &out, uint32_t c)
{
    char buf[8];
    int n = utf8encode(c, buf);
    out.append(buf, (size_t)n);
}

// The escaping table of one code point, appended to out.
void escapeinto(std::string &out, uint32_t c, bool escapeslashes)
{
    if (c > 0xFF && c >= 0xFDD0 && c <= 0xFDDF) return appendhex(out, "&#x%lx;", c);
    if (c > 0xFFFF) return appendhex(out, "&#x%lx;", c);
    if (c >= 0x100) return appendutf8(out, c);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return appendhex(out, "&#x%02lx;", c);
    if (c >= 0x7F && xml_message::escapehighchars) return appendhex(out, "&#x%02lx;", c);
    if ((c == '/' || c == '\\') && escapeslashes) return appendhex(out, "&#x%02lx;", c);
    switch (c) {
    case '"':
        out += "&quot;";
        return;
    case '&':
        out += "&amp;";
        return;
    case '\'':
        out += "&apos;";
        return;
    case '<':
        out += "&lt;";
        return;
    case '>':
        out += "&gt;";
        return;
    default:
        break;
    }
    if (c >= 0xA0) return appendutf8(out, c);
    out += (char)c;
}

ustring fromstd(const std::string &s)
{
    if (s.empty()) return ustring();
    ustring r;
    memcpy(r.newbuffer((int)s.size()), s.data(), s.size());
    return r;
}

std::string entitifystd(const ustring &text, bool escapeslashes)
{
    std::string out;
    int len = text.length();
    const char *s = text.c_str();
    out.reserve((size_t)len + 16);
    int kind = text.encodingkind();
    if (kind == 2) {
        // Not UTF-8: only the markup characters are touched, bytes pass as they are.
        for (int i = 0; i < len; i++) {
            char c = s[i];
            switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '/':
            case '\\':
                if (escapeslashes)
                    appendhex(out, "&#x%02lx;", (unsigned char)c);
                else
                    out += c;
                break;
            default:
                out += c;
                break;
            }
        }
        return out;
    }
    for (int i = 0; i < len;)
        escapeinto(out, codepointat(s, len, i, kind == 1), escapeslashes);
    return out;
}

// Appends a string's bytes to a file object.
void put(fileref &out, const ustring &s)
{
    if (s.length() > 0) out.append(s.c_str(), (uint32_t)s.length());
}

void put(fileref &out, const char *s)
{
    out.append(s, (uint32_t)strlen(s));
}

// Writes each attribute as it is visited, under the map's lock, so the
// rendering shows one consistent state of the map.
class attrwriter : public tassoc<ustring, ustring>::iterator
{
  public:
    explicit attrwriter(fileref &out) : out(out) {}
    void visit(const ustring &key, const ustring &value) override
    {
        put(out, " ");
        put(out, key);
        if (value.empty()) {
            put(out, "=\"\"");
        } else if (value.first() == '"') {
            put(out, "=");
            put(out, value);
        } else {
            put(out, "=\"");
            put(out, value);
            put(out, "\"");
        }
    }

  private:
    fileref &out;
};

} // namespace

// ---------------------------------------------------------------- handles

xml_messagep::~xml_messagep() = default;

void *xml_messagep::operator new(size_t size)
{
    return memman::getspace(size, "xml_messagep");
}

void xml_messagep::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "xml_messagep");
}

// ---------------------------------------------------------------- construction

xml_message::xml_message() : intern(true), legacy(false), bytesize(0), valid(false), ticketsearch(true)
{
    children.reserve(1);
}

xml_message::xml_message(const ustring &name)
    : intern(true), legacy(false), name(name), bytesize(name.length() + 6), valid(true), ticketsearch(true)
{
    children.reserve(1);
    validname(name);
}

xml_message::~xml_message()
{
    text.release();
    source.release();
    ticket = ustring();
    name = ustring();
    for (xml_messagep &c : children)
        c.release();
    children.clear();
}

void *xml_message::operator new(size_t size)
{
    return memman::getspace(size, "xml_message");
}

void xml_message::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "xml_message");
}

// ---------------------------------------------------------------- attributes

void xml_message::storeescaped(const ustring &key, const ustring &escaped)
{
    ustring old;
    if (assoc::lookup(key, old))
        bytesize += escaped.length() - unentitify(old).length();
    else
        bytesize += key.length() + escaped.length() + 4;
    strassoc::set(key, escaped);
}

void xml_message::setattr(const ustring &key, const ustring &value)
{
    if (!validname(key)) return;
    storeescaped(key, entitify(value, false));
}

void xml_message::set(const ustring &key, const ustring &value)
{
    setattr(key, value);
}

void xml_message::merge_attributes(xml_message &dest, const xml_message &source, bool overwrite)
{
    for (const ustring &key : source.keys()) {
        ustring value;
        if (!source.lookup(key, value)) continue;
        if (overwrite || !dest.contains(key)) dest.storeescaped(key, value);
    }
}

void xml_message::dump_attributes(const ustring &title) const
{
    debug::print("-------- %s ------------", title.c_str());
    for (const ustring &key : keys())
        debug::print("  %s =>%s\n", key.c_str(), get(key).c_str());
}

void xml_message::bytesizeiter::visit(const ustring &key, const ustring &value)
{
    element->bytesize += key.length() + value.length() + 4;
}

// ---------------------------------------------------------------- trees

xml_messagep xml_message::child(const ustring &wanted) const
{
    for (const xml_messagep &c : children)
        if (c && c->name.equalnocase(wanted)) return c;
    return xml_messagep();
}

xml_messagep xml_message::descendant(const ustring &path)
{
    xml_messagep at(this);
    if (path.empty()) return at;
    const char *s = path.c_str();
    int len = path.length();
    int start = 0;
    for (int i = 0; i <= len; i++) {
        if (i < len && s[i] != '/' && s[i] != '\\') continue;
        at = at->child(ustring(s + start, i - start));
        if (!at) return at;
        start = i + 1;
    }
    return at;
}

std::vector<xml_messagep> xml_message::children_named(const ustring &wanted, bool exclude) const
{
    std::vector<xml_messagep> out;
    for (const xml_messagep &c : children)
        if (c && c->name.equalnocase(wanted) != exclude) out.push_back(c);
    return out;
}

xml_messagep xml_message::copyinto(const xml_message &source, xml_messagep &dest, bool deep)
{
    if (!dest) dest = xml_messagep(new xml_message(source.name));
    merge_attributes(*dest, source, false);
    if (!deep) {
        dest->text = source.text;
        return dest;
    }
    fileref copy;
    if (source.text) {
        copy.create_filemem(source.text.size());
        source.text->getdata(copy.data());
    }
    dest->text = copy;
    for (const xml_messagep &c : source.children) {
        if (!c) continue;
        xml_messagep sub;
        copyinto(*c, sub, true);
        dest->children.push_back(sub);
    }
    return dest;
}

xml_messagep xml_message::clone(const xml_message &source, bool deep)
{
    xml_messagep dest;
    return copyinto(source, dest, deep);
}

void xml_message::flatten_elements(const xml_messagep &element, xml_elementmap &map, bool warn)
{
    if (!element) return;
    if (warn && map.contains(element->name))
        debug::print("%s() Element %s multiply defined", KP_FUNC, element->name.c_str());
    map.set(element->name, element);
    for (const xml_messagep &c : element->children)
        flatten_elements(c, map, warn);
}

// ---------------------------------------------------------------- rendering

int32_t xml_message::bytesizeof(int depth) const
{
    int32_t n = bytesize;
    if (text) n += (int32_t)text.size();
    if (!children.empty()) {
        n += name.length() + 1;
        for (const xml_messagep &c : children)
            if (c) n += 2 * depth + c->bytesizeof(depth + 1) + 1;
    }
    return n;
}

void xml_message::render(fileref &out, bool deep, const ustring &indentin, const ustring &newline,
                         bool indentflag) const
{
    ustring indent = indentflag ? indentin : ustring();
    put(out, indent);
    put(out, "<");
    put(out, name);
    attrwriter w(out);
    assoc::foreach (w);
    bool hastext = text && text.size() != 0;
    if (!(deep && !children.empty()) && !hastext) {
        put(out, " />");
        put(out, newline);
        return;
    }
    put(out, ">");
    if (!children.empty() || !text) {
        put(out, newline);
        ustring inner = ustring::concat(indent, "  ");
        for (const xml_messagep &c : children)
            if (c) c->render(out, true, inner, newline, indentflag);
    }
    if (hastext) {
        out->append(text);
        put(out, ustring::sprintf("</%s>%s", name.c_str(), newline.c_str()));
    } else {
        put(out, ustring::sprintf("%s</%s>%s", indent.c_str(), name.c_str(), newline.c_str()));
    }
}

void xml_message::image(fileref &out, bool deep, const ustring &indent, const ustring &newline,
                        bool indentflag) const
{
    out.create_filelist(deep ? (uint32_t)bytesizeof(0) + 100 : 1024);
    render(out, deep, indent, newline, indentflag);
}

fileref xml_message::fimage(const ustring &newline, bool indentflag) const
{
    fileref out;
    image(out, true, ustring(), newline, indentflag);
    return out;
}

ustring xml_message::simage(const ustring &newline, bool indentflag) const
{
    ustring s;
    fimage(newline, indentflag).getdata(s);
    return s;
}

// ---------------------------------------------------------------- names and characters

bool xml_message::validname(const ustring &n)
{
    bool ok = n.length() > 0 && !(n.first() >= '0' && n.first() <= '9');
    for (int i = 0; ok && i < n.length(); i++) {
        int b = n.at(i);
        if (b < 0x21 || b > 0x7E || b == '=' || b == '\'' || b == '"') ok = false;
    }
    if (!ok) debug::error("xml_message::validname('%s') invalid xml name", n.c_str());
    return ok;
}

ustring xml_message::entitify_char(uint32_t c, bool escapeslashes)
{
    std::string out;
    escapeinto(out, c, escapeslashes);
    return fromstd(out);
}

ustring xml_message::entitify(const ustring &text, bool escapeslashes)
{
    return fromstd(entitifystd(text, escapeslashes));
}

ustring xml_message::entitify_file(const fileref &file)
{
    std::string out;
    uint32_t size = file.size();
    char buf[1024];
    for (uint32_t at = 0; at < size;) {
        uint32_t n = size - at < sizeof(buf) ? size - at : (uint32_t)sizeof(buf);
        file->getslice(at, n, buf);
        ustring piece;
        memcpy(piece.newbuffer((int)n), buf, n);
        out += entitifystd(piece, false);
        at += n;
    }
    return fromstd(out);
}

ustring xml_message::convert_fromentity(const ustring &entity)
{
    const char *s = entity.c_str();
    int len = entity.length();
    if (len <= 2 || s[0] != '&' || s[len - 1] != ';') {
        debug::error("xml_message::convert_fromentity('%s') invalid xml entity", s);
        return ustring("?");
    }
    if (s[1] == '#') {
        long value;
        int got;
        if (s[2] == 'x') {
            unsigned int hex = 0;
            got = sscanf(s + 3, "%x", &hex);
            value = (long)hex;
        } else {
            int dec = 0;
            got = sscanf(s + 2, "%d", &dec);
            value = dec;
        }
        // A negative number names no character at all.
        if (got != 1 || value < 0) {
            debug::error("xml_message::convert_fromentity('%s') invalid numeric entity", s);
            return ustring("?");
        }
        if (value <= 127) return ustring((char)value, 1);
        if (value > 0xFFFF) return ustring("?");
        char buf[8];
        int n = utf8encode((uint32_t)value, buf);
        return ustring(buf, n);
    }
    static const struct {
        char second;
        const char *entity;
        const char *text;
    } named[] = {{'a', "&amp;", "&"},
                 {'a', "&apos;", "'"},
                 {'g', "&gt;", ">"},
                 {'l', "&lt;", "<"},
                 {'q', "&quot;", "\""}};
    for (const auto &e : named)
        if (s[1] == e.second && strcasecmp(s, e.entity) == 0) return ustring(e.text);
    debug::error("xml_message::convert_fromentity('%s') invalid predefined entity", s);
    return ustring("?");
}

ustring xml_message::unentitify(const ustring &text)
{
    const char *s = text.c_str();
    int len = text.length();
    if (memchr(s, '&', (size_t)len) == nullptr) return text;
    std::string out;
    out.reserve((size_t)len);
    for (int i = 0; i < len; i++) {
        const char *semi = s[i] == '&' ? (const char *)memchr(s + i, ';', (size_t)(len - i)) : nullptr;
        if (semi == nullptr) {
            out += s[i];
            continue;
        }
        int n = (int)(semi - (s + i)) + 1;
        ustring decoded = convert_fromentity(ustring(s + i, n));
        out.append(decoded.c_str(), (size_t)decoded.length());
        i += n - 1;
    }
    return fromstd(out);
}

bool xml_message::has_invalid_xml_chars(const ustring &text, bool checkutf8)
{
    int kind = text.encodingkind();
    if (checkutf8 && kind == 2) {
        debug::print("%s: path contains invalid utf8 chars.", KP_FUNC);
        return true;
    }
    const char *s = text.c_str();
    int len = text.length();
    for (int i = 0; i < len;) {
        uint32_t c = codepointat(s, len, i, kind == 1);
        if (c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x84) ||
            (c >= 0x86 && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) ||
            c == 0xFFFE || c == 0xFFFF)
            return true;
    }
    return false;
}

ustring xml_message::hexify(const ustring &text, char delim)
{
    if (text.empty()) return ustring();
    return hexify_bytes(text.c_str(), (uint32_t)text.length(), delim);
}

ustring xml_message::hexify_bytes(const void *buf, uint32_t len, char delim)
{
    static char table[256][3];
    static bool built = [] {
        for (int i = 0; i < 256; i++)
            snprintf(table[i], 3, "%02x", i);
        return true;
    }();
    (void)built;
    if (buf == nullptr || len == 0) return ustring();
    ustring r;
    char *out = r.newbuffer((int)(2 * len + 2));
    const unsigned char *in = (const unsigned char *)buf;
    out[0] = delim;
    for (uint32_t i = 0; i < len; i++)
        memcpy(out + 1 + 2 * i, table[in[i]], 2);
    out[2 * len + 1] = delim;
    return r;
}

ustring xml_message::unhex(const ustring &text, char delim)
{
    int len = text.length();
    if (len < 3 || len % 2 != 0 || text.first() != (unsigned char)delim ||
        text.last() != (unsigned char)delim)
        return text;
    auto digit = [](int c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int n = (len - 2) / 2;
    std::string out((size_t)n, '\0');
    for (int i = 0; i < n; i++) {
        int hi = digit(text.at(1 + 2 * i)), lo = digit(text.at(2 + 2 * i));
        if (hi < 0 || lo < 0) return text;
        out[(size_t)i] = (char)(hi << 4 | lo);
    }
    return fromstd(out);
}

bool xml_message::starts_with_tag(const ustring &text, const ustring &tag)
{
    return text.length() > tag.length() && text.first() == '<' &&
           strncasecmp(text.c_str() + 1, tag.c_str(), (size_t)tag.length()) == 0;
}
