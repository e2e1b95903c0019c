// Plug-in ids, the plug-in id filter, work-order ids, client strings, numeric
// ids and the client-OS and plug-in type name tables.
#include "quillet/base/pluginid.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

namespace
{

// Only ASCII digits count: a localised digit must not turn into a number.
bool alldecimal(const ustring &text)
{
    if (text.empty()) return false;
    for (int i = 0; i < text.length(); i++)
        if (text.at(i) < '0' || text.at(i) > '9') return false;
    return true;
}

// The value of an all-decimal text; false when it does not fit in 32 bits.
bool decimalvalue(const ustring &text, int32_t &out)
{
    // strtoll sets errno on overflow but does not reset it on success, so an old value has to go
    // first. Callers run alldecimal beforehand, because strtoll itself would take leading blanks
    // and a sign; that is also why no lower bound is tested. "2147483647" passes, "2147483648"
    // gives false and leaves out untouched.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != 0 || v > INT32_MAX) return false;
    out = (int32_t)v;
    return true;
}

// Indexed by family / 1000.
const char *const clientosnames[] = {
    "none",     "Linux",    "Solaris",
    "Windows",  "HP-UX",    "AIX",
    "MacOSX",   "Netapp",   "Fennick/QLX/Solvane",
    "qmvdebug", "Novell",   "FreeBSD",
    "SCO",      "UnixWare", "Garnetta",
    "zfs",
};
const int32_t clientoscount = (int32_t)(sizeof clientosnames / sizeof clientosnames[0]);

// Plug-in types 1 to 56; the few numbers outside that range are handled
// apart in plugintype_name.
const char *const plugintypenames[] = {
    "file system",         "network filer",        "block volume",         "system state",
    "relational database", "mail server",          "collaboration portal", "directory service",
    "document database",   "business suite",       "hypervisor image",     "virtual machine",
    "cluster volume",      "database log",         "archive log",          "application snapshot",
    "bare-metal recovery", "boot volume",          "key-value store",      "message queue",
    "content repository",  "search index",         "object store",         "mailbox items",
    "public folders",      "calendar store",       "configuration store",  "certificate store",
    "system registry",     "event logs",           "cloud share",          "network share",
    "container volume",    "container image",      "distributed store",    "column store",
    "in-memory database",  "time-series database", "graph database",       "spatial database",
    "data warehouse",      "transaction log",      "database copy",        "replica",
    "data stream",         "named pipe",           "tape image",           "disk image",
    "changed blocks",      "changed files",        "backup catalogue",     "metadata",
    "file index",          "application module",   "custom module",        "scripted module",
};
const int32_t plugintypecount = (int32_t)(sizeof plugintypenames / sizeof plugintypenames[0]);
static_assert(sizeof plugintypenames / sizeof plugintypenames[0] == 56, "one name per plug-in type 1 to 56");

} // namespace

// ---------------------------------------------------------------- name tables

ustring clientos_name(int32_t family)
{
    // 3000 gives index 3, "Windows"; 3001 is no whole family and 16000 lies one past the table, so
    // both give the empty text. A negative number has to be caught too, since -1000 divides evenly
    // and would index before the table.
    if (family < 0 || family % 1000 != 0 || family / 1000 >= clientoscount) return ustring();
    return ustring(clientosnames[family / 1000]);
}

ustring plugintype_name(int32_t type)
{
    switch (type) {
    case -1:
        return ustring("unset");
    case 0:
        return ustring("generic");
    case 101:
        return ustring("engine client");
    case 102:
        return ustring("engine copy");
    case 103:
        return ustring("engine replication");
    case 999:
        return ustring("any plug-in");
    default:
        break;
    }
    if (type >= 1 && type <= plugintypecount) return ustring(plugintypenames[type - 1]);
    return ustring();
}

// ---------------------------------------------------------------- pluginid

pluginid::pluginid() : idnumber(-1) {}

pluginid::pluginid(const ustring &name, int32_t number) : idname(name), idnumber(number) {}

pluginid::pluginid(int32_t number) : idnumber(number)
{
    int32_t v = variant();
    // 1005 has variant 5 and is named "relational database". The number -1 leaves the remainder
    // -1, which plugintype_name would call "unset"; skipping negatives keeps the name empty, so
    // that pluginid(-1) equals emptyid().
    if (v != 999 && v >= 0) idname = plugintype_name(v);
}

pluginid pluginid::fromparts(int32_t family, int32_t variant)
{
    // Wrapping, not overflow: a nonsense pair must not be undefined behaviour.
    pluginid id(ustring(), (int32_t)((uint32_t)family + (uint32_t)variant));
    // The unsigned comparison drops negative variants as well as 999 and above in one test, as -1
    // turns into 4294967295. The name follows the variant handed in, not the remainder of the sum:
    // 2000 and 101 give number 2101, "engine client".
    if ((uint32_t)variant < 999u) id.idname = plugintype_name(variant);
    return id;
}

ustring pluginid::text() const
{
    return ustring::sprintf("%d-%s", idnumber, idname.c_str());
}

bool pluginid::operator==(const pluginid &o) const
{
    return idname.equalnocase(o.idname) && idnumber == o.idnumber;
}

bool pluginid::isempty() const
{
    return idnumber == -1 && idname.empty();
}

const pluginid &pluginid::emptyid()
{
    // A local static is built on the first call, under the language's own guard against concurrent
    // first calls, so other static objects may use the constant while they are being constructed.
    static const pluginid id;
    return id;
}

const pluginid &pluginid::id0()
{
    static const pluginid id(0);
    return id;
}

const pluginid &pluginid::id101()
{
    static const pluginid id(101);
    return id;
}

const pluginid &pluginid::id102()
{
    static const pluginid id(102);
    return id;
}

// ---------------------------------------------------------------- pluginidlist

pluginidlist::pluginidlist() : exclude(false) {}

pluginidlist::pluginidlist(const stringlist &texts, bool excluding) : exclude(false)
{
    parse(texts, excluding);
}

pluginidlist::~pluginidlist() = default;

int pluginidlist::parse(const stringlist &texts, bool excluding)
{
    // The mode belongs to the list as a whole: a second parse adds to ids and rejected, but it
    // also switches the meaning of the entries already there. Call clear first to start afresh.
    exclude = excluding;
    int examined = 0;
    for (unsigned i = 0; i < texts.size(); i++, examined++) {
        const ustring &text = texts[i];
        int32_t number = 0;
        if (alldecimal(text) && decimalvalue(text, number)) {
            ids.push_back(pluginid(number));
            continue;
        }
        // A bad text does not end the loop: "1001", "abc" and "2x" leave one entry, two quoted
        // texts in rejected and a return value of 3.
        rejected += ustring::sprintf("\"%s\" ", text.c_str());
        debug::print("Plugin-id code must be in decimal value. (error=%s)", text.c_str());
    }
    return examined;
}

bool pluginidlist::excludes(int32_t id) const
{
    // Needed for the inclusion mode, where an empty list matches nothing and the last line would
    // stop every id.
    if (ids.empty()) return false;
    // For id 1005 the family is 1000 and the variant 5, so an entry 1000 covers the types of that
    // family and an entry 5 covers that type in any family. An entry 0 matches the ids 0 to 999
    // through their family and whole thousands through their variant.
    const int32_t family = id / 1000 * 1000, variant = id % 1000;
    bool matched = false;
    for (const pluginid &entry : ids) {
        int32_t n = entry.number();
        if (n == id || n == family || n == variant) {
            matched = true;
            break;
        }
    }
    return exclude ? matched : !matched;
}

void pluginidlist::clear()
{
    ids.clear();
    exclude = false;
    rejected = ustring();
}

pluginidlist &pluginidlist::filter()
{
    static pluginidlist list;
    return list;
}

void *pluginidlist::operator new(size_t size)
{
    return memman::getspace(size, "pluginidlist");
}

void pluginidlist::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "pluginidlist");
}

// ---------------------------------------------------------------- clientinfo

clientinfo::clientinfo() {}

clientinfo::clientinfo(const ustring &f1)
{
    fields[0] = f1;
}

clientinfo::clientinfo(const ustring &f1, const ustring &f2)
{
    fields[0] = f1;
    fields[1] = f2;
}

clientinfo::clientinfo(const ustring &f1, const ustring &f2, const ustring &f3, const ustring &f4)
{
    fields[0] = f1;
    fields[1] = f2;
    fields[2] = f3;
    fields[3] = f4;
}

ustring clientinfo::field(int n) const
{
    return n >= 1 && n <= 4 ? fields[n - 1] : ustring("0");
}

void clientinfo::setfield(int n, const ustring &text)
{
    if (n >= 1 && n <= 4) {
        fields[n - 1] = text;
        return;
    }
    for (ustring &f : fields)
        f = "0";
}

bool clientinfo::isset(int n) const
{
    if (n == 0) return true;
    if (n < 1 || n > 4) return false;
    const ustring &f = fields[n - 1];
    return !f.empty() && !f.equalnocase(ustring("0"));
}

bool clientinfo::isdefault() const
{
    return fields[0].empty() || fields[0] == "0";
}

const clientinfo &clientinfo::defaultinfo()
{
    static const clientinfo info(ustring("0"));
    return info;
}

// ---------------------------------------------------------------- wid

wid::wid() : widnumber(-1) {}

wid::wid(const ustring &text) : widnumber(-1)
{
    parse(text);
}

wid::wid(const ustring &text, int32_t number) : widnumber(-1)
{
    parse(text);
    // Overrides a number found in the text: "job#7" with 12 becomes name "job", number 12. A tail
    // that is no number stays in the name, so for "job#x" with 12 text(true) gives "job#x#12".
    widnumber = number;
}

void wid::parse(const ustring &text)
{
    // The unsplit result is stored first, so that each early return below leaves a complete id:
    // "job#" and "job#3000000000" end up as whole names with number -1.
    widname = text;
    widnumber = -1;
    int hash = text.rfindchar('#');
    if (hash < 0) return;
    ustring tail = text.substr((unsigned)hash + 1);
    int32_t number = 0;
    if (hash + 1 >= text.length() || !alldecimal(tail) || !decimalvalue(tail, number)) return;
    // substr reads a length of 0 as "to the end": an empty head is built by hand.
    widname = hash > 0 ? text.substr(0, (unsigned)hash) : ustring();
    widnumber = number;
}

wid wid::cod()
{
    return wid(ustring::sprintf("COD-%lu", (unsigned long)time(nullptr)));
}

wid wid::nah()
{
    return wid(ustring::sprintf("NAH-%lu", (unsigned long)time(nullptr)));
}

bool wid::isnah() const
{
    return widname.length() >= 4 && widname.substr(0, 4).equalnocase(ustring("NAH-"));
}

ustring wid::text(bool withnumber) const
{
    if (withnumber && hasnumber()) return ustring::sprintf("%s%s%d", widname.c_str(), "#", widnumber);
    return widname;
}

bool wid::operator==(const wid &o) const
{
    return widname.equalnocase(o.widname) && widnumber == o.widnumber;
}

bool wid::isdefault() const
{
    // An empty name is enough, even with a number: "#12" is default. "0#5" is not, because
    // defaultid() has number -1.
    return widname.empty() || *this == defaultid();
}

uint32_t wid::hash() const
{
    // Case must not matter here because operator== ignores it; equal ids with different hashes
    // would be lost in a hash table.
    return text(true).hashnocase();
}

namespace
{

// Labels end up in names of stored objects: no path separators, no blanks.
ustring labelsafe(const ustring &text)
{
    return text.replacechar('/', '_').replacechar(' ', '_');
}

} // namespace

ustring wid::label(const pluginid &id, int32_t sequence) const
{
    // Work order "job#7", plug-in id 1005 and sequence 2 give "job#7-1005-relational_database#2".
    // The replacement runs last, so it covers the plug-in type name too.
    ustring out = text(true);
    if (id != pluginid::emptyid()) {
        if (!out.empty()) out.appendchar('-');
        out += id.text();
    }
    if (sequence >= 0) out += ustring::sprintf("#%d", sequence);
    return labelsafe(out);
}

ustring wid::clientlabel(const pluginid &id, const clientinfo &client, int32_t sequence) const
{
    ustring out = label(id, sequence);
    if (!client.isset(2)) return out;
    // The head is taken from the label, not from text(), and the client
    // field is made safe too, so the client label is as safe as the label.
    ustring field = labelsafe(client.field(2));
    // labelsafe swaps one character for one, so the length of text(true) still marks where its
    // part ends in the label. With client field "db 1" the label
    // "job#7-1005-relational_database#2" is cut after five characters and becomes
    // "job#7-db_1-1005-relational_database#2".
    int headlength = text(true).length();
    // Has to be handled before the cut: substr takes the length 0 as "to the end" and would return
    // the whole label as the head.
    if (headlength == 0) return ustring::concat(field, out);
    ustring result = out.substr(0, (unsigned)headlength);
    result.appendchar('-');
    result += field;
    result += out.substr((unsigned)headlength);
    return result;
}

const wid &wid::defaultid()
{
    static const wid id(ustring("0"));
    return id;
}

const wid &wid::browseid()
{
    static const wid id(ustring("Browse"));
    return id;
}

const wid &wid::nahid()
{
    static const wid id(ustring("NAH"));
    return id;
}

// ---------------------------------------------------------------- numericid

numericid::numericid(const ustring &text) : idvalue(0)
{
    set(text);
}

void numericid::set(const ustring &text)
{
    idvalue = 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || v < INT32_MIN || v > INT32_MAX) return;
    // Widening through int64_t keeps the sign: -1 is stored as 18446744073709551615, where a step
    // through uint32_t would give 4294967295.
    idvalue = (uint64_t)(int64_t)v;
}

ustring numericid::text() const
{
    return ustring::sprintf("%llu", (unsigned long long)idvalue);
}
