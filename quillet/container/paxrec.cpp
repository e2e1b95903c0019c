// The attribute set of container objects and its pax record form: setters and
// getters, the record writer and reader, and the debug listing.
#include "quillet/container/paxrec.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

paxrec::paxrec(uint32_t nbuckets, bool locked) : tassoc<ustring, fileref>(nbuckets, locked) {}

paxrec::~paxrec() {}

void *paxrec::operator new(size_t size)
{
    return memman::getspace(size, "paxrec");
}

void paxrec::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "paxrec");
}

void paxrec::setulong(const ustring &name, uint64_t value)
{
    if (name.length() == 0) return;
    // Written backwards into the end of the buffer: every object of a parse
    // sets a few numbers, and a formatted print costs more than the rest.
    char text[24];
    char *p = text + sizeof text;
    do {
        *--p = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    fileref f;
    f.create_filemem_copy(p, (uint32_t)(text + sizeof text - p));
    set(name, f);
}

bool paxrec::getulong(const ustring &name, uint64_t &out) const
{
    fileref value;
    return lookup(name, value) && parseulong(value, out);
}

bool paxrec::parseulong(const fileref &value, uint64_t &out)
{
    uint32_t n = value.size();
    if (n == 0) return false;
    // Numbers are short: they are read from a copy on the stack rather than
    // from a new string, as this runs for every attribute query of a parse.
    char text[32];
    const unsigned char *p = value.data();
    if (p != nullptr && n < sizeof text) {
        memcpy(text, p, n);
        text[n] = 0;
        out = strtoul(text, nullptr, 10);
        return true;
    }
    ustring copy;
    value.getdata(copy);
    if (copy.length() == 0) return false;
    out = strtoul(copy.c_str(), nullptr, 10);
    return true;
}

void paxrec::setbytes(const ustring &name, const ustring &value)
{
    if (name.length() == 0) return;
    fileref f;
    f.create_filemem_string(value);
    set(name, f);
}

void paxrec::setfile(const ustring &name, const fileref &value)
{
    if (name.length() == 0) return;
    set(name, value);
}

bool paxrec::getbytes(const ustring &name, fileref &out) const
{
    return lookup(name, out);
}

bool paxrec::gettext(const ustring &name, ustring &out) const
{
    fileref f;
    if (!lookup(name, f)) return false;
    if (f.isnull() || f.size() == 0)
        out = ustring();
    else
        f.getdata(out);
    return true;
}

bool paxrec::has(const ustring &name) const
{
    return contains(name);
}

void paxrec::remove(const ustring &name)
{
    if (name.length() == 0) return;
    erase(name);
}

uint32_t paxrec::recordlength(uint32_t namevalue)
{
    auto digits = [](uint32_t x) {
        uint32_t d = 1;
        while (x >= 10) {
            x /= 10;
            d++;
        }
        return d;
    };
    uint32_t b = namevalue + 3;
    uint32_t len = b + digits(b);
    while (len < b + digits(len))
        len++;
    return len;
}

bool paxrec::writepax(fileref &out) const
{
    out.create_filelist(0);
    for (const ustring &name : keys()) {
        if (name.length() == 0) continue;
        fileref value;
        if (!lookup(name, value)) continue; // removed meanwhile by another thread
        uint32_t len = recordlength(name.length() + value.size());
        // The name is bytes, not C text: appended by its length.
        std::string head = std::to_string(len);
        head += ' ';
        head.append(name.c_str(), static_cast<size_t>(name.length()));
        head += '=';
        out.append(head.data(), static_cast<uint32_t>(head.size()));
        if (!value.isnull() && value.size() > 0) out.append_fileref(value);
        out.append_byte('\n');
    }
    return true;
}

int64_t paxrec::parseone(const fileref &buffer, const unsigned char *bytes, uint32_t size, uint32_t p)
{
    const unsigned char *sp = static_cast<const unsigned char *>(memchr(bytes + p, ' ', size - p));
    if (sp == nullptr) return 0;
    uint32_t s = static_cast<uint32_t>(sp - bytes);
    if (s + 1 >= size) return 0;
    const unsigned char *eq = static_cast<const unsigned char *>(memchr(bytes + s + 1, '=', size - s - 1));
    if (eq == nullptr) return 0;
    uint32_t e = static_cast<uint32_t>(eq - bytes);

    uint32_t i = p;
    while (i < s && (bytes[i] == ' ' || bytes[i] == '\0'))
        i++;
    uint64_t len = 0;
    bool anydigit = false;
    for (; i < s && bytes[i] >= '0' && bytes[i] <= '9'; i++) {
        anydigit = true;
        len = len * 10 + (bytes[i] - '0');
        // A length past the buffer is malformed however many digits follow.
        if (len > size) return 0;
    }
    if (!anydigit || len == 0) return 0;
    uint64_t last = p + len - 1;
    if (last >= size || bytes[last] != '\n' || e >= last) return 0;

    ustring name(reinterpret_cast<const char *>(bytes + s + 1), static_cast<int>(e - s - 1));
    fileref value = buffer.slice(e + 1, static_cast<uint32_t>(last - e - 1));
    set(name, value);
    return static_cast<int64_t>(len);
}

bool paxrec::readpax(const fileref &buffer)
{
    if (buffer.isnull()) return true;
    uint32_t size = buffer.size();
    // Scanning needs the bytes in memory; the values still slice the buffer itself.
    ustring copy;
    const unsigned char *bytes = buffer.data();
    if (bytes == nullptr && size > 0) {
        buffer.getdata(copy);
        bytes = reinterpret_cast<const unsigned char *>(copy.c_str());
    }
    uint32_t p = 0;
    while (p < size) {
        int64_t len = parseone(buffer, bytes, size, p);
        if (len <= 0) break;
        p += static_cast<uint32_t>(len);
    }
    return p == size;
}

void paxrec::log(const ustring &objectname) const
{
    debug::print("%s pax records for '%s'", KP_FUNC, objectname.c_str());
    for (const ustring &name : keys()) {
        ustring text;
        if (!gettext(name, text)) continue;
        if (utf8isvalid(text.c_str(), static_cast<int>(text.length())))
            debug::print("%s  pax record '%s'='%s'", KP_FUNC, name.c_str(), text.c_str());
        else
            debug::print("%s  pax record '%s' with binary value", KP_FUNC, name.c_str());
    }
}
