// udirelem: the container's element with its named attributes, its
// constructors and the accessors of the attribute vocabulary.
#include "quillet/container/udirelem.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/timelock.h"
#include "quillet/base/xml_message.h"

#include <string.h>
#include <time.h>

namespace
{

// The attribute names as engine strings, made once: a parse asks for
// several attributes of every object, and a name made from its text for each
// question costs an allocation and a release. Never destroyed, so that an
// element released at exit still finds them.
struct attrnames {
    ustring size{"size"};
    ustring path{"path"};
    ustring headflags{"ORUVEL.headflags"};
    ustring globalflags{"ORUVEL.globalflags"};
    ustring enableextents{"ORUVEL.enable_extents"};
    ustring sortdirectories{"ORUVEL.sort_directories"};
    ustring endobjresult{"ORUVEL.endobj_result"};
    ustring objectpath{"ORUVEL.objectpath"};
    ustring objectname{"ORUVEL.objectname"};
    ustring extents{"ORUVEL.extents"};
    ustring restoredextents{"ORUVEL.restoredextents"};
    ustring deflatten{"ORUVEL.de_flatten"};
    ustring metadata{"ORUVEL.metadata"};
    ustring metadatanum{"ORUVEL.metadatanum"};
};

const attrnames &attr()
{
    static const attrnames *names = new attrnames;
    return *names;
}

const char *const metatypes[udirelem::metatypecount] = {
    "nul", "error", "dephash", "backupexport_metainfo", "directory_streamslice", "pmt_afterlast_value",
};

// A signed number from decimal text with an optional minus sign; false for
// text that is empty or holds anything else.
bool parsesigned(const ustring &text, int64_t &out)
{
    const char *p = text.c_str();
    int n = text.length();
    if (n == 0) return false;
    bool negative = false;
    int i = 0;
    if (p[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i == n) return false;
    uint64_t v = 0;
    for (; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (uint64_t)(p[i] - '0');
    }
    out = negative ? -(int64_t)v : (int64_t)v;
    return true;
}

} // namespace

void *udirelem::operator new(size_t size)
{
    return memman::getspace(size, "udirelem");
}

void udirelem::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "udirelem");
}

udirelem::udirelem(const DIRELEM &element) : DIRELEM(element), attrs(32, true), tag(0)
{
    setsize(isdir() ? 0 : (int64_t)file_size(), true);
}

udirelem::udirelem(const DIRELEMp &element) : attrs(32, true), tag(0)
{
    if (element.get() != nullptr) DIRELEM::operator=(*element.get());
    setsize(isdir() ? 0 : (int64_t)file_size(), true);
}

udirelem::udirelem(const udirelem &other) : DIRELEM(other), attrs(32, true), tag(0)
{
    // The values end up as slices of one buffer, so the copy shares no value
    // object a later setfile on the original could change.
    fileref records;
    other.attrs.writepax(records);
    if (!attrs.readpax(records))
        debug::print("%s(copy constructor) Unable to parse fileref into pax records", KP_FUNC);
}

udirelem::udirelem(const ustring &name, bool isdir, int64_t size) : attrs(32, true), tag(0)
{
    uint32_t now = (uint32_t)timeconv::timenow();
    set_fields(hashcode(), now, now, now, isdir ? 0 : (uint64_t)size, isdir ? attr_dir : 0, name);
    set_unixattrs(isdir ? 0755 : 0644, 0, 0);
    setsize(isdir ? 0 : size, true);
}

udirelem::udirelem(const DIRELEMp &element, const fileref &paxrecords, const upath &parent)
    : attrs(32, true), tag(0)
{
    if (element.get() != nullptr) DIRELEM::operator=(*element.get());
    if (paxrecords.isnull() || paxrecords.size64() == 0) return;
    if (!attrs.readpax(paxrecords)) {
        debug::print("%s() Unable to parse fileref into pax records", KP_FUNC);
        return;
    }
    // A record of global settings describes no element.
    if (attrs.has(attr().globalflags)) return;
    bool flattened = false;
    fileref flat;
    if (attrs.getbytes(attr().deflatten, flat) && !flat.isnull() && flat.size64() > 0) {
        upath keptpath = getpath();
        ustring keptname = getname();
        uint64_t pos = 0;
        flattened = initialize(flat, pos, upath(), false);
        if (!flattened) debug::print("%s() Unable to initial udirelem from flattened data", KP_FUNC);
        DIRELEM::setpath(keptpath);
        if (getname().empty()) setname(keptname);
    }
    ustring text;
    if (attrs.gettext(attr().path, text)) {
        upath p(text, upath::unixkind, 1);
        DIRELEM::setpath(p);
        setname(p.stripdir());
    }
    if (attrs.gettext(attr().objectname, text) && (!text.empty() || flattened)) setname(text);
    if (!parent.isempty()) DIRELEM::setpath(parent / getpath());
}

udirelem::~udirelem() {}

void udirelem::setsize(int64_t size, bool attronly)
{
    if (!attronly) set_nominalsize((uint64_t)size);
    bool cached = headknown && headchanges == attrs.changecount();
    attrs.setulong(attr().size, (uint64_t)size);
    // Another attribute: the head flags as last read still hold.
    if (cached) headchanges = attrs.changecount();
}

int64_t udirelem::getsize() const
{
    uint64_t value = 0;
    if (attrs.has(attr().size) && attrs.getulong(attr().size, value)) return (int64_t)value;
    return (int64_t)file_size();
}

uint64_t udirelem::getheadflags() const
{
    // A parse asks for the flags many times per object: the attribute is
    // looked up and read again only once the attributes have changed.
    uint64_t changes = attrs.changecount();
    if (headknown && changes == headchanges) return headflags;
    fileref value;
    uint64_t flags = 0;
    if (attrs.getbytes(attr().headflags, value) && !value.isnull() && !paxrec::parseulong(value, flags))
        flags = 0;
    headflags = flags;
    headchanges = changes;
    headknown = true;
    return headflags;
}

void udirelem::setheadflags(uint64_t flags)
{
    attrs.setulong(attr().headflags, flags);
    // The text just stored reads back as flags: the next query need not parse it.
    headflags = flags;
    headchanges = attrs.changecount();
    headknown = true;
}

bool udirelem::isDescend() const
{
    return (getheadflags() & headflag_descend) != 0;
}

bool udirelem::isAscend() const
{
    return (getheadflags() & headflag_ascend) != 0;
}

bool udirelem::isContinue() const
{
    return (getheadflags() & headflag_continue) != 0;
}

bool udirelem::isMetadata() const
{
    return (getheadflags() & headflag_meta) != 0;
}

void udirelem::setglobalflags(uint64_t flags)
{
    attrs.setulong(attr().globalflags, flags);
}

void udirelem::setenableextents(bool on)
{
    attrs.setbytes(attr().enableextents, on ? "1" : "0");
}

void udirelem::setsortdirectories(bool on)
{
    attrs.setbytes(attr().sortdirectories, on ? "1" : "0");
}

void udirelem::setendobjresult(int result)
{
    if (result != 0) attrs.setulong(attr().endobjresult, (uint64_t)(uint32_t)result);
}

int udirelem::getendobjresult() const
{
    uint64_t value = 0;
    if (!attrs.getulong(attr().endobjresult, value)) return 0;
    return (int)value;
}

void udirelem::setpath(const ustring &path)
{
    attrs.setbytes(attr().path, path);
}

void udirelem::setobjectpath(const ustring &path)
{
    if (attrs.has(attr().globalflags) || path.empty()) return;
    attrs.setbytes(attr().objectpath, path);
}

void udirelem::setextents(const fileref &extents)
{
    attrs.setfile(attr().extents, extents);
}

bool udirelem::getextents(fileref &out) const
{
    return attrs.getbytes(attr().extents, out);
}

bool udirelem::getrestoredextents(fileref &out) const
{
    if (attrs.getbytes(attr().restoredextents, out)) return true;
    // A sparse file's own map: its stored data is only what its extents hold,
    // so it is read through them and each piece comes with its offset.
    return dirrec_pack::packbase(const_cast<dirreclist *>(dirrecs()), dirrec::KIND_DATAEXTENTS).get(out);
}

bool udirelem::writeattributes(fileref &out)
{
    if (!attrs.has(attr().globalflags) && !getname().empty()) attrs.setbytes(attr().objectname, getname());
    return attrs.writepax(out);
}

void udirelem::setflatten()
{
    // A record is a few hundred bytes: the list starts at that, not at the
    // default step, as every element read from a stream keeps one.
    fileref flat;
    flat.create_filelist(256, true);
    DIRELEM::flatten(flat, 0);
    bool cached = headknown && headchanges == attrs.changecount();
    attrs.setfile(attr().deflatten, flat);
    if (cached) headchanges = attrs.changecount();
}

const char *udirelem::metatypename(int index)
{
    if (index < 0 || index >= metatypecount) return nullptr;
    return metatypes[index];
}

int udirelem::metatypeindex(const ustring &name)
{
    for (int i = 0; i < metatypecount; i++)
        if (name == ustring(metatypes[i])) return i;
    return -1;
}

void udirelem::setmetadata(int type, int64_t number)
{
    const char *name = metatypename(type);
    if (name != nullptr) attrs.setbytes(attr().metadata, name);
    if (number != -1) attrs.setbytes(attr().metadatanum, ustring::sprintf("%lld", (long long)number));
}

bool udirelem::getmetadata(ucontainer::metainfo &out) const
{
    if (!isMetadata()) return false;
    ustring name;
    if (!attrs.gettext(attr().metadata, name)) return true;
    int index = metatypeindex(name);
    if (index < 0 || index == 1) return true;
    int64_t number = -1;
    ustring numtext;
    if (attrs.gettext(attr().metadatanum, numtext) && !parsesigned(numtext, number)) number = -1;
    out.type = index;
    out.number = number;
    return true;
}

bool udirelem::isFile() const
{
    return !isdir() && !ismapi() && !islink() && !is_special_nonlink() && !extflag5();
}

ustring udirelem::xmlimage() const
{
    xml_messagep x = listing_xml(ustring(), true, nullptr, nullptr, nullptr);
    if (x.isnull()) return "NULL";
    ustring text = x->simage("\n", false);
    if (text.empty()) return "NULL";
    return text;
}

bool udirelem::flatten(fileref &out, bool full) const
{
    // flatten only reads the element; the record kind it raises is local to the record.
    const_cast<udirelem *>(this)->DIRELEM::flatten(out, full ? 0 : 2);
    return !out.isnull() && out.size64() > 0;
}
