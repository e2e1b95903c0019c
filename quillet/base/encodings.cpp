// The locale's character set, the encodings of paths and names, and the
// mapping of a language and region to a locale name.
#include "quillet/base/encodings.h"

#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/base/xml_message.h"

#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

struct state {
    ustring localecs;          // character set of the locale; empty until determined
    ustring note;              // the last detection message
    ustring fspaths = "UTF-8"; // encoding of file-system paths
    ustring names = "UTF-8";   // encoding of names
};

state &current()
{
    static state s;
    return s;
}

bool isnamechar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '.';
}

bool isblank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

bool encodings::set_env_locale_cs(const ustring &cs)
{
    state &s = current();
    if (!s.localecs.empty()) return false;
    if (!cs.empty()) {
        s.note = ustring::sprintf("encodings::set_env_locale_cs('%s')", cs.c_str());
        s.localecs = cs;
        return false;
    }
    if (FILE *p = popen("/usr/bin/locale -k LC_CTYPE 2>/dev/null", "r")) {
        char piece[79];
        while (fgets(piece, sizeof piece, p) != nullptr) {
            const char *open = strstr(piece, "charmap=\"");
            if (open == nullptr) continue;
            s.note = ustring::sprintf("encodings::set_env_locale_cs: found charmap '%s'", piece);
            const char *value = open + 9;
            const char *close = strrchr(value, '"');
            s.localecs = close ? ustring(value, (int)(close - value)) : ustring(value);
            break;
        }
        // Drain the rest so the command never blocks on a full pipe.
        while (fgets(piece, sizeof piece, p) != nullptr) {
        }
        pclose(p);
    }
    if (s.localecs.empty()) {
        s.localecs = ustring("LANG").getenv();
        s.note = ustring::sprintf("encodings::set_env_locale_cs: using LANG='%s'", s.localecs.c_str());
    }
    return !s.localecs.empty();
}

ustring encodings::localecharset()
{
    if (current().localecs.empty()) set_env_locale_cs(ustring());
    return current().localecs;
}

void encodings::flushnote()
{
    state &s = current();
    if (s.note.empty()) return;
    debug::print("%s", s.note.c_str());
    s.note = ustring();
}

ustring encodings::decode(const ustring &value)
{
    std::string out;
    const char *v = value.c_str();
    size_t n = (size_t)value.length();
    for (size_t i = 0; i < n; i++) {
        if (v[i] == '&') {
            const char *semi = (const char *)memchr(v + i + 1, ';', n - i - 1);
            if (semi != nullptr) {
                size_t len = (size_t)(semi - (v + i)) + 1;
                out += xml_message::convert_fromentity(ustring(v + i, (int)len)).c_str();
                i += len - 1;
                continue;
            }
        }
        out += v[i];
    }
    return ustring(out);
}

bool encodings::parseelement(const char *text, size_t n, const ustring &attribute, bool &found,
                             ustring &value)
{
    found = false;
    size_t i = 0;
    while (i < n && isblank(text[i]))
        i++;
    static const char tag[] = "<encodings";
    if (n - i < sizeof tag - 1 || memcmp(text + i, tag, sizeof tag - 1) != 0) return false;
    i += sizeof tag - 1;
    if (i < n && !isblank(text[i]) && text[i] != '/' && text[i] != '>') return false;
    for (;;) {
        while (i < n && isblank(text[i]))
            i++;
        if (i >= n) return false; // the element never ends
        if (text[i] == '/' || text[i] == '>') return true;
        size_t start = i;
        while (i < n && isnamechar(text[i]))
            i++;
        if (i == start) return false;
        std::string name(text + start, i - start);
        while (i < n && isblank(text[i]))
            i++;
        if (i >= n || text[i] != '=') return false;
        i++;
        while (i < n && isblank(text[i]))
            i++;
        if (i >= n || (text[i] != '"' && text[i] != '\'')) return false;
        char quote = text[i++];
        const char *close = (const char *)memchr(text + i, quote, n - i);
        if (close == nullptr) return false;
        if (!found && ustring(name) == attribute) {
            found = true;
            value = decode(ustring(text + i, (int)(close - (text + i))));
        }
        i = (size_t)(close - text) + 1;
    }
}

namespace
{

// The document a document argument names: its own text, or the content of the
// regular file it names. False when it is neither.
bool documenttext(const ustring &docarg, std::string &text)
{
    if (docarg.empty()) return false;
    ustring trimmed = docarg.strip(2, ' ');
    if (trimmed.length() > 0 && trimmed.c_str()[0] == '<' &&
        strncmp(trimmed.c_str() + 1, "encodings", 9) == 0) {
        text = trimmed.c_str();
        return true;
    }
    struct stat st;
    if (trimmed.stat(&st, sizeof st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size > encodings::maxdocument) return false;
    FILE *f = fopen(trimmed.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[4096];
    size_t got;
    text.clear();
    while ((got = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= (size_t)encodings::maxdocument)
        text.append(buf, got);
    fclose(f);
    return text.size() <= (size_t)encodings::maxdocument;
}

} // namespace

bool encodings::lookup(const ustring &docarg, const ustring &attribute, ustring &value)
{
    std::string text;
    if (!documenttext(docarg, text)) return false;
    bool found = false;
    ustring v;
    if (!parseelement(text.data(), text.size(), attribute, found, v) || !found) return false;
    value = v;
    return true;
}

void encodings::lookupbuffer(const ustring &attribute, ustring &value, const fileref &buffer)
{
    if (buffer.get() == nullptr || buffer.size64() == 0) {
        value = ustring("UTF-8");
        return;
    }
    if (buffer.size64() > (uint64_t)maxdocument) return;
    ustring text;
    buffer.getdata(text);
    bool found = false;
    ustring v;
    if (!parseelement(text.c_str(), (size_t)text.length(), attribute, found, v)) return;
    if (!found && !parseelement(text.c_str(), (size_t)text.length(), "codepage-ansi", found, v)) return;
    if (found) value = v;
}

void encodings::init(const ustring &docarg)
{
    state &s = current();
    if (!lookup(docarg, "fs-paths", s.fspaths)) s.fspaths = ustring("UTF-8");
    if (!lookup(docarg, "names", s.names)) s.names = ustring("UTF-8");
}

void encodings::init(const ustring &docarg, const fileref &buffer)
{
    state &s = current();
    if (!lookup(docarg, "fs-paths", s.fspaths)) lookupbuffer("fs-paths", s.fspaths, buffer);
    if (!lookup(docarg, "names", s.names)) lookupbuffer("names", s.names, buffer);
}

fileref encodings::tobuffer()
{
    xml_message e("encodings");
    // setattr escapes the values and refuses invalid names.
    e.setattr("fs-paths", current().fspaths);
    e.setattr("names", current().names);
    return e.fimage("\n", false);
}

ustring encodings::fspaths()
{
    return current().fspaths;
}

ustring encodings::names()
{
    return current().names;
}

ustring encodings::encodingof(int id)
{
    if (id == FSPATHS) return current().fspaths;
    if (id == NAMES) return current().names;
    return ustring("UTF-8");
}

void encodings::reset()
{
    current() = state();
}

ustring localemapping(const ustring &language, const ustring &region)
{
    if (language.empty() || region.empty()) {
        debug::print("Invalid (empty) language or region string (language: %s, region: %s)", language.c_str(),
                     region.c_str());
        return ustring();
    }
    ustring result = ustring::sprintf("%s_%s", language.c_str(), region.toupper().c_str());
    if (!result.empty()) debug::print("Locale string mapping successful: %s", result.c_str());
    return result;
}
