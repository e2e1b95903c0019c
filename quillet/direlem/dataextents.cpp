// dataextents: the extent map of a sparse or partly written object, its
// binary image and XML form, and the reading of an image from outside.
#include "quillet/direlem/dataextents.h"

#include "liblocal/kp_funcname.h"
#include "liblocal/kp_numtext.h"
#include "quillet/base/debug.h"
#include "quillet/base/ustring.h"
#include "quillet/base/xmldoc.h"
#include "quillet/base/xslots.h"
#include "quillet/options/uapp.h"

#include <algorithm>
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <string>

namespace
{

bool tracing()
{
    return (debugslot(11) & 0x800000) != 0;
}

ustring dec(int64_t v)
{
    return ustring::sprintf("%lld", (long long)v);
}

void put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

const uint32_t header_bytes = 32;
const uint32_t entry_bytes = 16;

// An extent read from outside must lie inside the signed 64-bit offsets, and
// so must the sum of all lengths (used, updated here): every later sum of
// offsets and lengths (usedbytes, contains, the order check, the sweep of
// union and intersection) then stays in range.
bool extentfits(int64_t offset, int64_t length, int64_t &used)
{
    if (offset < 0 || length < 0 || length > INT64_MAX - offset || length > INT64_MAX - used) return false;
    used += length;
    return true;
}

} // namespace

dataextents::dataextents() : filesize(0), lastoff(0), bit_shift(64) {}

dataextents::dataextents(const fileref &file, bool xml) : filesize(0), lastoff(0), bit_shift(64)
{
    parse("dataextents::dataextents", ustring(), file, xml);
}

void dataextents::clear()
{
    list.clear();
    filesize = 0;
    lastoff = 0;
    bit_shift = 64;
}

void dataextents::enter(int64_t offset, int64_t length)
{
    uint64_t bits = (uint64_t)offset | (uint64_t)length;
    int32_t t = bits == 0 ? 64 : __builtin_ctzll(bits);
    if (t < bit_shift) {
        if (tracing()) debug::print("%s: shrinking bit_shift from %d to %d", KP_FUNC, bit_shift, t);
        bit_shift = t;
    }
    int64_t end = (int64_t)((uint64_t)offset + (uint64_t)length);
    if (end > lastoff) lastoff = end;
    if (tracing() && (lastoff >> (bit_shift & 63)) > 2147483647) {
        debug::print("%s: have a big lastoff=%s, bit_shift=%d (okay if last extent)", KP_FUNC,
                     dec(lastoff).c_str(), bit_shift);
    }
    list.push_back(dataextent{offset, length});
}

int64_t dataextents::usedbytes() const
{
    int64_t total = 0;
    for (const auto &e : list)
        total += e.length;
    return total;
}

bool dataextents::contains(int64_t x) const
{
    for (const auto &e : list) {
        if (e.offset <= x && x < e.offset + e.length) return true;
    }
    return false;
}

bool dataextents::isinorder() const
{
    if (list.size() < 2) return true;
    if (list[0].offset < 0) return false;
    for (size_t i = 1; i < list.size(); i++) {
        if (list[i].offset < list[i - 1].offset + list[i - 1].length) return false;
    }
    return true;
}

bool dataextents::operator==(const dataextents &o) const
{
    if (list.size() != o.list.size()) return false;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].offset != o.list[i].offset || list[i].length != o.list[i].length) return false;
    }
    return true;
}

void dataextents::image(fileref &out) const
{
    if (list.empty()) return;
    std::vector<unsigned char> buf(header_bytes + entry_bytes * list.size(), 0);
    put64(&buf[0], image_magic);
    put64(&buf[8], image_version);
    put64(&buf[16], (uint64_t)filesize);
    for (size_t i = 0; i < list.size(); i++) {
        put64(&buf[header_bytes + entry_bytes * i], (uint64_t)list[i].offset);
        put64(&buf[header_bytes + entry_bytes * i + 8], (uint64_t)list[i].length);
    }
    out.append(buf.data(), (uint32_t)buf.size());
    debug::print("%s magic:%s version:%s filesize:%s", KP_FUNC,
                 ustring::sprintf("%llu", (unsigned long long)image_magic).c_str(),
                 ustring::sprintf("%llu", (unsigned long long)image_version).c_str(), dec(filesize).c_str());
}

xml_messagep dataextents::image_xml() const
{
    xml_messagep root(new xml_message(ustring("dataextents")));
    root->setattr("version", "1");
    root->setattr("totalfilesize", dec(filesize));
    for (const auto &e : list) {
        xml_messagep child(new xml_message(ustring("extent")));
        child->setattr("off", dec(e.offset));
        child->setattr("len", dec(e.length));
        root->children.push_back(child);
    }
    return root;
}

bool dataextents::parse(const ustring &label, const ustring &name, const fileref &file, bool xml)
{
    clear();
    if (file.get() == nullptr) return false;
    int32_t size = (int32_t)file.size();
    if (size <= 0) return false;
    if (xml) {
        if (!parsexml(label, name, file)) return false;
        return finishparse(label, name);
    }
    // A header cut short carries no extents and no trustworthy magic.
    if ((uint32_t)size < header_bytes) {
        debug::print("%s(): Invalid binary format, %d bytes is shorter than the header", KP_FUNC, size);
        return false;
    }

    unsigned char head[header_bytes];
    file->getslice(0, header_bytes, head);
    uint64_t magic = get64(head);
    uint64_t version = get64(head + 8);
    if (magic != image_magic || version != image_version) {
        debug::print("%s(): Invalid binary format magic %s, version %s", KP_FUNC,
                     ustring::sprintf("%llx", (unsigned long long)magic).c_str(),
                     ustring::sprintf("%llu", (unsigned long long)version).c_str());
        return false;
    }
    filesize = (int64_t)get64(head + 16);
    if (filesize < 0) {
        debug::print("%s(): Invalid file size %s", KP_FUNC, dec(filesize).c_str());
        clear();
        return false;
    }
    debug::print("%s(%s, \"%s\") magic:%s version:%s filesize:%s", KP_FUNC, label.c_str(), name.c_str(),
                 ustring::sprintf("%llu", (unsigned long long)magic).c_str(),
                 ustring::sprintf("%llu", (unsigned long long)version).c_str(), dec(filesize).c_str());

    uint32_t count =
        (uint32_t)size >= header_bytes + entry_bytes ? ((uint32_t)size - header_bytes) / entry_bytes : 0;
    int64_t used = 0;
    int64_t prevend = 0;
    for (uint32_t i = 0; i < count; i++) {
        unsigned char entry[entry_bytes];
        file->getslice(header_bytes + entry_bytes * i, entry_bytes, entry);
        int64_t offset = (int64_t)get64(entry);
        int64_t length = (int64_t)get64(entry + 8);
        if (!extentfits(offset, length, used)) {
            debug::print("%s(): Invalid dataextent[%d] offset=%s, length=%s", KP_FUNC, (int)i,
                         dec(offset).c_str(), dec(length).c_str());
            clear();
            return false;
        }
        if (prevend > 0) debug::print("   implied block of %s zeros", dec(offset - prevend).c_str());
        debug::print("   dataextent[%d] offset=%s, length=%s (end=%s)", (int)i, dec(offset).c_str(),
                     dec(length).c_str(), dec(offset + length).c_str());
        enter(offset, length);
        prevend = offset + length;
    }
    if (filesize - prevend > 0)
        debug::print("   implied block of %s zeros at end", dec(filesize - prevend).c_str());
    double percent = filesize > 0 ? (double)(uint64_t)used / (double)filesize * 100.0 : 0.0;
    debug::print("   Disk-Used:%s bytes, Disk-Size:%s bytes, PercentUsed=%.2f%%", dec(used).c_str(),
                 dec(filesize).c_str(), percent);

    return finishparse(label, name);
}

bool dataextents::finishparse(const ustring &label, const ustring &name)
{
    if (!isinorder())
        uapp::outputprint(2, "<12542>Extents for \"%s\" are not in ascending offset order", name.c_str());
    if (hasoverlapping()) uapp::outputprint(2, "<12543>Extents for \"%s\" are overlapping", name.c_str());
    debug::print("dataextents::parse(%s, \"%s\") DONE lastoff:%s bit_shift:%d bitvect_size:%d bytes",
                 label.c_str(), name.c_str(), dec(lastoff).c_str(), bit_shift,
                 (int32_t)((uint64_t)lastoff >> ((bit_shift + 3) & 63)));
    return true;
}

namespace
{

// The value of attribute name of node as the engine reads numbers (leading
// blanks skipped, text after the digits ignored, no digits read as 0); false
// when absent. range is cleared for a number beyond the signed 64-bit values,
// which must not be taken as the nearest one that fits.
bool numattr(xmlnode node, const char *name, int64_t &out, bool &range)
{
    if (!xmlnode_hasprop(node, name)) return false;
    ustring v = xmlnode_getprop(node, name);
    const char *p = v.c_str();
    while (isspace((unsigned char)*p))
        p++;
    int error = 0;
    out = kp_strtoi64(p, nullptr, 10, &error);
    if (error == ERANGE) range = false;
    return true;
}

bool named(xmlnode node, const char *name)
{
    return xmlnode_iselement(node) && xmlnode_name(node).equalnocase(ustring(name));
}

} // namespace

bool dataextents::parsexml(const ustring &label, const ustring &name, const fileref &file)
{
    clear();
    debug::print("%s(%s:\"%s\")", KP_FUNC, label.c_str(), name.c_str());
    if (file.get() == nullptr || (int32_t)file.size() <= 0) return false;
    std::string content((size_t)file.size(), '\0');
    file->getslice(0, file.size(), &content[0]);
    // The document reader takes no network and no external entities: the map
    // describes one object and must not pull in anything else.
    xmldoc doc(ustring(content.data(), (int)content.size()));
    xmlnode root = doc.root();
    if (xmlnode_isnull(root) || !named(root, "dataextents")) return false;
    int64_t total = 0;
    bool inrange = true;
    if (!numattr(root, "totalfilesize", total, inrange)) total = 0;
    filesize = total;
    debug::print("%s totalfilesize=%s", KP_FUNC, dec(filesize).c_str());
    int64_t used = 0;
    bool valid = inrange && total >= 0;
    xmlnodelist children = xmlnode_children(root);
    for (int i = 0; valid && i < children.size(); i++) {
        xmlnode child = children.at(i);
        if (!named(child, "extent")) continue;
        int64_t off = 0, len = 0;
        if (!numattr(child, "off", off, inrange) || !numattr(child, "len", len, inrange)) continue;
        debug::print("dataextents::extent -- offset=%s, length=%s", dec(off).c_str(), dec(len).c_str());
        valid = inrange && extentfits(off, len, used);
        if (valid) enter(off, len);
    }
    if (!valid || !inrange) {
        debug::print("%s invalid extent map: a value is negative or out of range", KP_FUNC);
        clear();
        return false;
    }
    debug::print("%s done", KP_FUNC);
    if (!isinorder()) debug::print("%s NOTE! parsed extents are not in order", KP_FUNC);
    return true;
}

namespace
{

const char *tf(bool b)
{
    return b ? "true" : "false";
}

// The iterator's extent as "[off=%s, len=%s]" fields, "(end)" when exhausted.
ustring iterimage(const std::vector<dataextent> &v, size_t i)
{
    if (i >= v.size()) return ustring("[off=(end), len=(end)]");
    return ustring::sprintf("[off=%s, len=%s]", dec(v[i].offset).c_str(), dec(v[i].length).c_str());
}

} // namespace

dataextents dataextents::do_operator(const dataextents &ex1, const dataextents &ex2, int op)
{
    dataextents r;
    bool t = tracing();
    debug::print("%s: ex1 count=%s, ex2 count=%s operator=%s (%d)", KP_FUNC,
                 dec((int64_t)ex1.list.size()).c_str(), dec((int64_t)ex2.list.size()).c_str(),
                 op == 1 ? "AND" : "OR", op);
    auto sortedcopy = [](const std::vector<dataextent> &v) {
        std::vector<dataextent> c = v;
        std::stable_sort(c.begin(), c.end(),
                         [](const dataextent &a, const dataextent &b) { return a.offset < b.offset; });
        return c;
    };
    std::vector<dataextent> l1 = ex1.list, l2 = ex2.list;
    if (!ex1.isinorder()) {
        debug::print("%s: dataextents vector ex1 was out of order, creating a sorted copy", KP_FUNC);
        l1 = sortedcopy(ex1.list);
    }
    if (!ex2.isinorder()) {
        debug::print("%s: dataextents vector ex2 was out of order, creating a sorted copy", KP_FUNC);
        l2 = sortedcopy(ex2.list);
    }

    auto inside = [](const dataextent &e, int64_t x) { return e.offset <= x && x < e.offset + e.length; };
    int64_t cur = 0, start = 0;
    bool collecting = false;
    size_t i1 = 0, i2 = 0;
    while (i1 < l1.size() && i2 < l2.size()) {
        const dataextent &a = l1[i1], &b = l2[i2];
        if (t)
            debug::print("%s: begin loop with cur_offset=%s, iter1 [off=%s, len=%s], iter2 "
                         "[off=%s, len=%s], maxoffset=%s",
                         KP_FUNC, dec(cur).c_str(), dec(a.offset).c_str(), dec(a.length).c_str(),
                         dec(b.offset).c_str(), dec(b.length).c_str(), dec(INT64_MAX).c_str());
        bool in1 = inside(a, cur), in2 = inside(b, cur);
        if (!in1 && !in2) {
            if (collecting) {
                if (t)
                    debug::print("%s: adding extent(%s, %s) due to discontinuity", KP_FUNC,
                                 dec(start).c_str(), dec(cur - start).c_str());
                r.enter(start, cur - start);
                start = 0;
            }
            cur = std::min(a.offset, b.offset);
            in1 = inside(a, cur);
            in2 = inside(b, cur);
            collecting = false;
            if (t) debug::print("%s: adjusted cur_offset to %s", KP_FUNC, dec(cur).c_str());
        }
        bool use = op == 1 ? (in1 && in2) : (in1 || in2);
        if (t) debug::print("%s: is_in_1=%s, is_in_2=%s, use_area=%s", KP_FUNC, tf(in1), tf(in2), tf(use));
        int64_t end1 = in1 ? a.offset + a.length : a.offset;
        int64_t end2 = in2 ? b.offset + b.length : b.offset;
        int64_t boundary = std::min(end1, end2);
        if (t)
            debug::print("%s: add extent? collection_mode=%s, collection_start=%s, end_used1=%s, "
                         "end_used2=%s",
                         KP_FUNC, tf(collecting), dec(start).c_str(), dec(end1).c_str(), dec(end2).c_str());
        if (use) {
            if (!collecting) {
                collecting = true;
                start = cur;
            }
        } else if (collecting) {
            if (t)
                debug::print("%s: adding extent(%s, %s) due to hitting non-use area", KP_FUNC,
                             dec(start).c_str(), dec(cur - start).c_str());
            r.enter(start, cur - start);
            start = 0;
            collecting = false;
        }
        cur = boundary;
        // An extent ending at the boundary is done. Ending before it happens
        // only in maps with negative lengths or overlaps; passing such an
        // extent too keeps the sweep moving.
        if (a.offset + a.length <= cur) {
            i1++;
            if (t) debug::print("%s: incremented iter1, now %s", KP_FUNC, iterimage(l1, i1).c_str());
        }
        if (b.offset + b.length <= cur) {
            i2++;
            if (t) debug::print("%s: incremented iter2, now %s", KP_FUNC, iterimage(l2, i2).c_str());
        }
    }

    // What remains of the list that was not used up.
    bool use1 = i1 < l1.size();
    const std::vector<dataextent> &rest = i1 >= l1.size() ? l2 : l1;
    size_t ri = i1 >= l1.size() ? i2 : i1;
    if (t)
        debug::print("%s: after loop, collection_mode=%s, collection_start=%s, cur_offset=%s, "
                     "use_iter1=%s",
                     KP_FUNC, tf(collecting), dec(start).c_str(), dec(cur).c_str(), tf(use1));
    if (collecting) {
        if (op == 1) {
            if (t) debug::print("%s: terminating collection for AND case", KP_FUNC);
        } else if (ri < rest.size() && inside(rest[ri], cur)) {
            cur = rest[ri].offset + rest[ri].length;
            if (t) debug::print("%s: adjusting current offset for OR case to end of extent", KP_FUNC);
        } else if (t) {
            debug::print("%s: no current offset adjustment needed for OR case", KP_FUNC);
        }
        if (cur - start != 0) {
            if (t)
                debug::print("%s: adding extent(%s, %s) due to leaving loop in collection mode", KP_FUNC,
                             dec(start).c_str(), dec(cur - start).c_str());
            r.enter(start, cur - start);
        } else if (t) {
            debug::print("%s: not adding 0-length extent", KP_FUNC);
        }
    }
    if (op == 1) {
        if (t) debug::print("%s: not adding non-common extents since this is for AND operation", KP_FUNC);
    } else {
        if (collecting && ri < rest.size() && rest[ri].offset + rest[ri].length <= cur) ri++;
        debug::print("%s: there are %s remaining extents", KP_FUNC, ri < rest.size() ? "more" : "no");
        for (; ri < rest.size(); ri++) {
            if (t) debug::print("%s: copy extent at offset %s", KP_FUNC, dec(rest[ri].offset).c_str());
            r.enter(rest[ri].offset, rest[ri].length);
        }
    }
    debug::print("%s: completed with %s resulting extents:", KP_FUNC, dec((int64_t)r.list.size()).c_str());
    for (size_t i = 0; i < r.list.size(); i++)
        debug::print("   dataextents[%s] offset=%s, length=%s (end=%s)", dec((int64_t)i).c_str(),
                     dec(r.list[i].offset).c_str(), dec(r.list[i].length).c_str(),
                     dec(r.list[i].offset + r.list[i].length).c_str());
    return r;
}

dataextents &dataextents::operator|=(const dataextents &o)
{
    *this = do_operator(*this, o, 0);
    return *this;
}

dataextents &dataextents::operator&=(const dataextents &o)
{
    *this = do_operator(*this, o, 1);
    return *this;
}

const dataextents &dataextents::empty()
{
    static const dataextents none;
    return none;
}
