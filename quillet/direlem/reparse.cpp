// Reparse points: the type table, the process-wide options, the reparse data
// kept in an element's typed records, the traversal and restore decisions, and
// the platform layer, which on this system never finds a reparse point.
#include "quillet/direlem/reparse.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/options/uapp.h"

#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

// The options; written once before the cycles run.
uint32_t optmode = ReparsePoints::mode_linksandtargets; // restore mode
// Compared with a caller's depth in ShouldTraverseReparsePoint, where a depth equal to the limit
// is already refused. The initial 0 therefore stops symbolic links, junctions and mount points
// even at depth 0 until SetRestoreOptions stores a larger value.
uint32_t optlimit = 0;                                  // traversal limit
bool optdereference = false;                            // follow symbolic links
bool optonefs = false;                                  // stay on the volume
bool optflag5 = false;                                  // carried for the platform layer
uint32_t optvalue6 = 0;                                 // carried for the platform layer
bool reparsetrace = false;                              // the reparse trace switch

const int channel_info = 3;

// Indexed directly by the numeric REPARSE_ code, so the order must follow the enum in the header:
// entry 3 is REPARSE_NONE and entry 12 is REPARSE_NON_MSFT. A new type needs its name at the
// matching position, or the names after it shift in traces and output lines.
const char *const typenames[] = {
    "REPARSE_USER_SYMLINK_DIR",
    "REPARSE_USER_DIR_JUNCTION",
    "REPARSE_SYSTEM_DIR_JUNCTION",
    "REPARSE_NONE",
    "REPARSE_USER_MOUNT_POINT",
    "REPARSE_USER_SYMLINK_FILE",
    "REPARSE_SYSTEM_SYMLINK_DIR",
    "REPARSE_DEDUP",
    "REPARSE_DFS",
    "REPARSE_SIS",
    "REPARSE_CLUSTERSHAREDVOL",
    "REPARSE_UNKNOWN_MSFT",
    "REPARSE_NON_MSFT",
};

// Kind-46 layout: u16 0, u16 type, u16 target length L, L bytes, u32 attributes.
const uint32_t rec46head = 6;
// The bytes of a record apart from its text: three 16-bit fields make the 6-byte head, and the
// 32-bit attributes after the text add 4. It is also the size of a record with an empty target,
// hence the smallest one the reader accepts.
const uint32_t rec46fixed = 10;
// Kind-18 layout: u32 type, then the target text.
const uint32_t rec18head = 4;

// Copying through memcpy allows any alignment of b, which matters because fields are read at
// arbitrary offsets of a byte buffer. The value is taken in the machine's byte order, matching the
// memcpy calls that write the record. The caller must have checked that two bytes are there.
uint16_t take16(const unsigned char *b)
{
    uint16_t v;
    memcpy(&v, b, 2);
    return v;
}

// As take16, for four bytes. The attributes follow a text of arbitrary length, so their offset is
// often not a multiple of four.
uint32_t take32(const unsigned char *b)
{
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

// Bytes up to the first NUL: a stored text never carries one on purpose.
std::string textof(const unsigned char *b, uint32_t n)
{
    // The search is limited to n because the buffer need not hold a terminator; without a NUL all
    // n bytes are the text. For the bytes "ab", NUL, "c" with n = 4 the result is "ab".
    const void *nul = memchr(b, 0, n);
    return std::string((const char *)b, nul ? (const char *)nul - (const char *)b : n);
}

// The returned pointer refers to characters owned by keep, so it is valid only while keep lives
// and is not changed. A print call that shows two paths needs two separate holders; sharing one
// would let the second conversion overwrite the first.
const char *pathtext(const upath &p, ustring &keep)
{
    keep = p.unix_image();
    return keep.c_str();
}

} // namespace

// ---------------------------------------------------------------- entries

ReparsePoints::LinkEntry::LinkEntry(uint32_t type, const upath &target) : type(type), target(target) {}

// The parameter order differs from the order of use: second comes before target. Both are upath,
// so swapped arguments would compile and silently exchange the resolved path with the link's
// target.
ReparsePoints::TargetEntry::TargetEntry(uint32_t type, const upath &second, const upath &target,
                                        uint32_t attrs)
    : LinkEntry(type, target), second(second), attrs(attrs)
{
}

uint32_t ReparsePoints::TargetEntry::Get(upath &secondout, uint32_t *attrsout, upath *targetout) const
{
    secondout = second;
    if (attrsout != nullptr) *attrsout = attrs;
    if (targetout != nullptr) *targetout = target;
    return type;
}

ReparsePoints::ReparsePoints(const upath &volume) : volumepath(volume)
{
    // Nothing on this platform is a reparse point, so the counts stay 0.
    int total = 0, nonmsft = 0, dedupsis = 0;
    ustring v;
    uapp::outputprint(channel_info,
                      "Processed %d Reparse Points on %s (%d were non-msft, %d were WinDedup or WinSIS)",
                      total, pathtext(volume, v), nonmsft, dedupsis);
}

// ---------------------------------------------------------------- types

const char *ReparsePoints::TypeName(uint32_t type)
{
    // The bound is computed from the table, so codes 0 to 12 index it and 13 or above take the
    // fallback. This matters for types read from stored records, which can hold any number.
    if (type < sizeof typenames / sizeof typenames[0]) return typenames[type];
    return "REPARSE_UNKNOWN";
}

// Besides feeding IsLinkType, the answer decides in ShouldTraverseReparsePoint whether the
// parent's volume or the path's own volume is compared with the target's.
bool ReparsePoints::IsDirectoryType(uint32_t type)
{
    switch (type) {
    case REPARSE_USER_SYMLINK_DIR:
    case REPARSE_USER_DIR_JUNCTION:
    case REPARSE_SYSTEM_DIR_JUNCTION:
    case REPARSE_USER_MOUNT_POINT:
    case REPARSE_SYSTEM_SYMLINK_DIR:
    case REPARSE_CLUSTERSHAREDVOL:
        return true;
    default:
        return false;
    }
}

bool ReparsePoints::IsLinkType(uint32_t type)
{
    return IsDirectoryType(type) || type == REPARSE_USER_SYMLINK_FILE;
}

// ---------------------------------------------------------------- options

void ReparsePoints::SetRestoreOptions(uint32_t mode, uint32_t limit, bool dereference, bool onefilesystem,
                                      bool flag5, uint32_t value6)
{
    // An out-of-range mode is dropped alone; the remaining options of the same call are still
    // stored. With mode 7 and limit 5, the old mode stays and the limit becomes 5.
    if (mode <= mode_linksasfilesfolders) optmode = mode;
    optlimit = limit;
    optdereference = dereference;
    optonefs = onefilesystem;
    optflag5 = flag5;
    optvalue6 = value6;
    if (reparsetrace)
        debug::print("%s() to %d, %d, %d %d", KP_FUNC, (int)optmode, (int)optlimit, (int)optdereference,
                     (int)optonefs);
}

uint32_t ReparsePoints::restoremode()
{
    return optmode;
}

uint32_t ReparsePoints::traversallimit()
{
    return optlimit;
}

bool ReparsePoints::dereference()
{
    return optdereference;
}

bool ReparsePoints::onefilesystem()
{
    return optonefs;
}

bool ReparsePoints::flag5()
{
    return optflag5;
}

uint32_t ReparsePoints::value6()
{
    return optvalue6;
}

void ReparsePoints::settracing(bool on)
{
    reparsetrace = on;
}

bool ReparsePoints::tracing()
{
    return reparsetrace;
}

ustring ReparsePoints::AttrsText(uint32_t attrs)
{
    char b[16];
    // The text is "0x", eight hexadecimal digits and a terminator, 11 bytes in all, so it fits the
    // buffer for every 32-bit value.
    snprintf(b, sizeof b, "0x%08x", attrs);
    return ustring(b);
}

// ---------------------------------------------------------------- element data

bool ReparsePoints::SaveReparsePointDataToDirelem(DIRELEM &element, const upath &target, uint32_t type,
                                                  uint32_t attrs)
{
    ustring image = target.unix_image();
    ustring where;
    pathtext(element.getpath(), where);
    // The reader refuses longer targets; writing one would lose the link.
    if ((uint32_t)image.length() > maxtarget) {
        if (reparsetrace)
            debug::print("%s(%s) target of %d bytes is too long", KP_FUNC, where.c_str(), image.length());
        return false;
    }
    // From here the length is at most maxtarget (4095), so the 16-bit length field below holds it
    // without loss.
    uint32_t l = (uint32_t)image.length();
    // The zero fill supplies the leading 16-bit 0 of the layout, which no later line writes. For
    // the target "/data" L is 5 and the buffer has 15 bytes: type at 2, length at 4, text at 6 to
    // 10, attributes at 11 to 14.
    std::vector<unsigned char> b(rec46fixed + l, 0);
    // The type field is 16 bits wide, which is ample for the codes 0 to 12; a larger type would
    // lose its upper half here.
    uint16_t t16 = (uint16_t)type, l16 = (uint16_t)l;
    memcpy(&b[2], &t16, 2);
    memcpy(&b[4], &l16, 2);
    if (l) memcpy(&b[rec46head], image.c_str(), l);
    memcpy(&b[rec46head + l], &attrs, 4);
    fileref payload;
    payload.create_filemem_copy(b.data(), (uint32_t)b.size());
    // A fresh record: an existing one may be shared with another element.
    element.dirrecs()->remove(dirrec::KIND_REPARSE2);
    dirrec_pack::packbase(element.dirrecs(), dirrec::KIND_REPARSE2).set(payload);
    if (reparsetrace)
        debug::print("%s(%s) target='%s', type=%s, targAttrs='%s'", KP_FUNC, where.c_str(), image.c_str(),
                     TypeName(type), AttrsText(attrs).c_str());
    return true;
}

bool ReparsePoints::GetReparsePointDataFromDirelem(const DIRELEM &element, upath &target, uint32_t &type,
                                                   uint32_t *attrs)
{
    // These outputs are set before any lookup, so a failed read still leaves them defined.
    // CreateReparsePoint relies on that. The target is not reset: it keeps the caller's value
    // unless a usable text is found.
    type = REPARSE_NONE;
    if (attrs != nullptr) *attrs = 0;
    ustring where;
    pathtext(element.getpath(), where);
    dirreclist *list = const_cast<dirreclist *>(element.dirrecs());
    bool found = false;

    fileref p46;
    if (dirrec_pack::packbase(list, dirrec::KIND_REPARSE2).get(p46)) {
        uint32_t n = p46.size();
        uint32_t l = 0;
        unsigned char head[rec46head];
        // The head is read only when the payload can hold a whole record; otherwise l stays 0 and
        // the record is refused below. With the 15-byte record for "/data", l = 5 passes because
        // 10 + 5 is not above 15, while a stored length of 6 would need 16 bytes and is refused.
        // Since l comes from 16 bits, the sum cannot overflow.
        if (n >= rec46fixed) {
            p46.get()->getslice(0, rec46head, head);
            l = take16(head + 4);
        }
        // The stored length comes from backup data: it must fit the payload.
        if (n < rec46fixed || l > maxtarget || rec46fixed + l > n) {
            if (reparsetrace)
                debug::print("%s(%s) refused a reparse record of %u "
                             "bytes with a target of %u bytes",
                             KP_FUNC, where.c_str(), n, l);
        } else {
            // One read fetches the text and the four attribute bytes behind it; the checks above
            // guarantee that both lie within the payload.
            std::vector<unsigned char> t(l + 4);
            p46.get()->getslice(rec46head, l + 4, t.data());
            type = take16(head + 2);
            target = upath(ustring(textof(t.data(), l)), upath::unixkind);
            // The attributes are located by the stored length l, not by the length of the
            // converted text, which textof may have cut at a NUL.
            if (attrs != nullptr) *attrs = take32(t.data() + l);
            found = true;
        }
    }

    // A kind-46 record that was refused also leads here, not just an absent one, so an element
    // carrying both forms can still be read from the older one.
    if (!found) {
        if (reparsetrace)
            debug::print("%s(%s) has no current reparse record, trying "
                         "the older form",
                         KP_FUNC, where.c_str());
        fileref p18;
        // The size test must come before the subtraction below, which is unsigned and would wrap
        // for a payload under four bytes. This form stores no length: the text is whatever follows
        // the type, so a 9-byte payload has a 5-byte target. It has no attributes either, and
        // *attrs stays 0.
        if (dirrec_pack::packbase(list, dirrec::KIND_REPARSE).get(p18) && p18.size() >= rec18head) {
            unsigned char head[rec18head];
            p18.get()->getslice(0, rec18head, head);
            type = take32(head);
            uint32_t l = p18.size() - rec18head;
            if (l <= maxoldtarget) {
                // The extra byte keeps the vector non-empty when l is 0, so textof always gets a
                // valid pointer.
                std::vector<unsigned char> t(l + 1);
                if (l) p18.get()->getslice(rec18head, l, t.data());
                target = upath(ustring(textof(t.data(), l)), upath::unixkind);
            } else if (reparsetrace) {
                debug::print("%s(%s) ignored an older target of %u bytes", KP_FUNC, where.c_str(), l);
            }
            // Set even when the text was too long to use: the caller then gets true with the
            // stored type and its own target value unchanged.
            found = true;
        }
    }

    if (!found) {
        if (reparsetrace)
            debug::print("%s(%s) is a reparse point but didn't have a "
                         "matching DIRREC",
                         KP_FUNC, where.c_str());
        return false;
    }
    if (reparsetrace) {
        ustring t;
        debug::print("%s(%s) returning target='%s', type=%s, "
                     "targAttrs='%s'",
                     KP_FUNC, where.c_str(), pathtext(target, t), TypeName(type),
                     AttrsText(attrs != nullptr ? *attrs : 0).c_str());
    }
    return true;
}

void ReparsePoints::DelReparsePointDataFromDirelem(DIRELEM &element)
{
    if (reparsetrace) {
        ustring where;
        debug::print("%s(%s)", KP_FUNC, pathtext(element.getpath(), where));
    }
    element.dirrecs()->remove(dirrec::KIND_REPARSE2);
}

uint32_t ReparsePoints::ReadFromPath(const upath &path, DIRELEM &element)
{
    uint32_t type = platform_reparsetype(path);
    // An ordinary object leaves the element untouched. With this platform layer every path ends
    // here, so the marking and saving below do not run.
    if (type == REPARSE_NONE) return type;
    element.set_extflag5(true);
    element.setreparsetag(type);
    upath target;
    uint32_t attrs = 0;
    platform_reparsetarget(path, target, attrs);
    SaveReparsePointDataToDirelem(element, target, type, attrs);
    return type;
}

// ---------------------------------------------------------------- restore

bool ReparsePoints::RestoreAsLink(uint32_t type)
{
    return IsLinkType(type) && (optmode == mode_linksandtargets || optmode == mode_linksonly);
}

int ReparsePoints::CreateReparsePoint(uint32_t type, const upath &link, const upath &target,
                                      const fileref &data, uint32_t attrs)
{
    (void)data;
    if (reparsetrace) {
        ustring l, t;
        debug::print("%s(), repType='%s' link='%s' tgtpath='%s' rpAttrs=%s", KP_FUNC, TypeName(type),
                     pathtext(link, l), pathtext(target, t), AttrsText(attrs).c_str());
    }
    // The result depends on the type alone. Link types give create_notpossible, while REPARSE_NONE
    // and the remaining vendor types fall to create_unsupported.
    switch (type) {
    case REPARSE_DEDUP:
        // The data of a deduplicated file is restored as ordinary contents.
        return create_done;
    case REPARSE_USER_SYMLINK_DIR:
    case REPARSE_USER_DIR_JUNCTION:
    case REPARSE_SYSTEM_DIR_JUNCTION:
    case REPARSE_USER_MOUNT_POINT:
    case REPARSE_USER_SYMLINK_FILE:
    case REPARSE_SYSTEM_SYMLINK_DIR:
        return create_notpossible;
    default:
        return create_unsupported;
    }
}

bool ReparsePoints::CreateReparsePoint(const DIRELEM &element, createflags &flags, const upath &linkpath)
{
    // Clears what an earlier call may have left, so the caller can reuse one flags object for
    // several elements.
    flags = createflags();
    if (reparsetrace) {
        ustring where;
        debug::print("%s() called for reparse point (%s).", KP_FUNC, pathtext(element.getpath(), where));
    }
    upath target;
    uint32_t type = REPARSE_NONE, attrs = 0;
    // The result need not be tested: without a usable record the type stays REPARSE_NONE, which
    // the typed form answers with create_unsupported, and this call returns false.
    GetReparsePointDataFromDirelem(element, target, type, &attrs);
    fileref data;
    dirrec_pack::packbase(const_cast<dirreclist *>(element.dirrecs()), dirrec::KIND_REPARSE2).get(data);
    int r = CreateReparsePoint(type, linkpath, target, data, attrs);
    // With the results the typed form gives on this platform, a deduplicated element is the one
    // case that returns true, with flags.made set; link types end in the default branch.
    switch (r) {
    case create_done:
        flags.made = true;
        return true;
    case create_existing:
        flags.made = flags.existing = true;
        return true;
    case create_deferred:
        flags.deferred = true;
        return false;
    default:
        return false;
    }
}

int ReparsePoints::restore_sislink(const DIRELEM &element)
{
    if (reparsetrace) {
        ustring where;
        debug::print("%s (%s)", KP_FUNC, pathtext(element.getpath(), where));
    }
    return 0;
}

// ---------------------------------------------------------------- paths and lists

bool ReparsePoints::IsRecycleBinPath(const upath &path)
{
    // The recycle bin itself, as a path of two elements, does not count; only something below it
    // does. The test also ensures that the element at index 1 exists before it is read.
    if (path.numelems() <= 2) return false;
    ustring second = path.elem(1);
    static const ustring bin("$RECYCLE.BIN");
    // "$Recycle.Bin" matches in a Windows path but not in a path of another kind, where the
    // comparison is exact.
    if (path.kind() == upath::windowskind) return second.equalnocase(bin);
    return strcmp(second.c_str(), bin.c_str()) == 0;
}

bool ReparsePoints::ListContains(const std::vector<uint32_t> &list, uint32_t value)
{
    for (uint32_t v : list)
        if (v == value) return true;
    return false;
}

void ReparsePoints::DumpLinks(const std::map<upath, LinkEntry> &links, const char *title, int n)
{
    debug::print("%s", title ? title : "");
    int shown = 0;
    for (const auto &e : links) {
        // Testing before printing means the closing line appears only when an entry is really left
        // over. With n = 2, two entries print without it and three entries print two lines and
        // then it. With n = 0, a non-empty map gives only the title and that line.
        if (shown >= n) {
            debug::print("  ...more...");
            break;
        }
        ustring l, t;
        debug::print("  %s [%s] -> %s", pathtext(e.first, l), TypeName(e.second.type),
                     pathtext(e.second.target, t));
        shown++;
    }
}

void ReparsePoints::DumpLinks(const std::map<upath, TargetEntry> &links, const char *title, int n)
{
    debug::print("%s", title ? title : "");
    int shown = 0;
    for (const auto &e : links) {
        if (shown >= n) {
            debug::print("  ...more...");
            break;
        }
        upath second, target;
        uint32_t attrs = 0;
        // The second path is fetched because Get requires an output for it; it is not printed.
        uint32_t type = e.second.Get(second, &attrs, &target);
        ustring l, t;
        debug::print("  %s [%s] targ='%s', targAttrs='%s'", pathtext(e.first, l), TypeName(type),
                     pathtext(target, t), AttrsText(attrs).c_str());
        shown++;
    }
}

// ---------------------------------------------------------------- platform layer

uint32_t ReparsePoints::platform_reparsetype(const upath &)
{
    return REPARSE_NONE;
}

bool ReparsePoints::platform_reparsetarget(const upath &, upath &target, uint32_t &attrs)
{
    target = upath();
    attrs = 0;
    return false;
}

bool ReparsePoints::platform_samevolume(const upath &, const upath &)
{
    // As a result, the one-file-system option makes ShouldTraverseReparsePoint refuse every type
    // that reaches its volume test, whatever the two paths are.
    return false;
}

ustring ReparsePoints::platform_volumename(const upath &)
{
    return ustring();
}

int ReparsePoints::platform_readdata(const upath &, fileref &out)
{
    out.release();
    return 13;
}

int ReparsePoints::platform_writedata(const upath &, const fileref &)
{
    return 1;
}

int ReparsePoints::platform_deletedata(const upath &)
{
    return 0;
}

uint32_t ReparsePoints::platform_volumeserial(const upath &)
{
    return 0;
}

uint32_t ReparsePoints::platform_traversallimit()
{
    // The same variable that traversallimit() returns, so both always agree.
    return optlimit;
}

void ReparsePoints::platform_flushvolumes() {}

// ---------------------------------------------------------------- decisions

bool PathsOnSameVolume(const upath &a, const upath &b)
{
    bool trace = ReparsePoints::tracing();
    ustring at, bt;
    if (trace) debug::print("%s(%s, %s) called", __func__, pathtext(a, at), pathtext(b, bt));
    bool same = ReparsePoints::platform_samevolume(a, b);
    if (trace) debug::print("%s() Paths %s on same volume", __func__, same ? "ARE" : "ARE NOT");
    return same;
}

// The tests run in a fixed order and the first that applies decides: vendor objects that hold file
// data, depth, the dereference option, the type, and last the volume.
bool ShouldTraverseReparsePoint(const upath &path, uint32_t type, const upath &target, int depth)
{
    ustring p;
    pathtext(path, p);
    // These stand for file contents rather than a redirection to follow, so they pass before the
    // depth test and are accepted even with a limit of 0.
    if (type == ReparsePoints::REPARSE_DEDUP || type == ReparsePoints::REPARSE_SIS) return true;
    // Both sides are widened to a signed 64-bit type because comparing int with uint32_t directly
    // would turn a depth of -1 into 4294967295 and count it as over the limit. With a limit of 3,
    // depths 0, 1 and 2 go on and 3 is refused.
    if ((int64_t)depth >= (int64_t)ReparsePoints::traversallimit()) {
        if (ReparsePoints::tracing())
            debug::print("Reparse Point Traversal limit reached -- not traversing '%s'", p.c_str());
        return false;
    }
    // Only the two user symbolic link types count here. REPARSE_SYSTEM_SYMLINK_DIR does not, so it
    // is refused by the type test further down even when dereference is on.
    bool symlink =
        type == ReparsePoints::REPARSE_USER_SYMLINK_DIR || type == ReparsePoints::REPARSE_USER_SYMLINK_FILE;
    if (symlink && !ReparsePoints::dereference()) {
        uapp::outputprint(channel_info,
                          "Not traversing '%s' since it's a '%s' and 'dereference' flag not specified",
                          p.c_str(), ReparsePoints::TypeName(type));
        return false;
    }
    if (type == ReparsePoints::REPARSE_NON_MSFT) return false;
    // What remains after this test is a user symbolic link with dereference on, a user junction or
    // a user mount point. Everything else is refused, including system junctions and REPARSE_NONE.
    if (!symlink && type != ReparsePoints::REPARSE_USER_DIR_JUNCTION &&
        type != ReparsePoints::REPARSE_USER_MOUNT_POINT) {
        uapp::outputprint(channel_info, "Not traversing '%s' since it's of type '%s'", p.c_str(),
                          ReparsePoints::TypeName(type));
        return false;
    }
    // Without the option the target's volume does not matter, so the comparison is skipped
    // entirely.
    if (!ReparsePoints::onefilesystem()) {
        if (ReparsePoints::tracing())
            debug::print("%s(%s): Traversing ('--one-file-system' not specified)", __func__, p.c_str());
        return true;
    }
    // A directory point lives on its parent's volume; a file link on its own.
    upath from = ReparsePoints::IsDirectoryType(type) ? path.parent() : path;
    if (PathsOnSameVolume(from, target)) return true;
    uapp::outputprint(channel_info, "Not traversing '%s' due to 'one-file-system' flag", p.c_str());
    return false;
}

bool ShouldRestoreContentsOfReparsePoint(const upath &path, const upath &target, uint32_t type)
{
    (void)target;
    // Mode 2 restores contents just as mode 0 does; the two differ in RestoreAsLink, which is
    // false for mode 2. An ordinary object is restored in every mode, since links-only must not
    // drop plain files.
    bool restore =
        type == ReparsePoints::REPARSE_NONE || ReparsePoints::restoremode() != ReparsePoints::mode_linksonly;
    if (ReparsePoints::tracing()) {
        ustring p;
        debug::print("%s(%s): Returning '%c'", __func__, pathtext(path, p), restore ? 'T' : 'F');
    }
    return restore;
}
