// DIRELEM: the directory element's construction, copy, reset, flags, typed
// records, digests and the in-place readers of its packed records.
#include "quillet/direlem/direlem.h"

#include "quillet/base/associd.h"
#include "quillet/base/debug.h"
#include "quillet/base/fsinfo.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/io/linuxsecurity.h"
#include "quillet/options/uapp.h"

#include <errno.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <time.h>

// Builds directory entries from a stat, a stored attribute record or plain fields, copies and
// compares them, and reads their packed form straight from bytes. An element holds its common
// fields itself, its Unix registers and security object in impl, and the rest in a list of typed
// records reached through dirrecs(). The initialising methods clear or overwrite the basic fields
// first and write the time records last, because the time rule looks at the directory bit.
// syncdirrecs later turns the remaining fields into typed records. The static readers at the end
// need no element: they walk raw record bytes through one bounds-checked reader. The static
// switches affect every element in the process.
bool DIRELEM::traceelem = false;
bool DIRELEM::tracemeta = false;
bool DIRELEM::tracepacked = false;
// When set, capture_security returns before touching the file, so the element keeps whatever
// security object it already had.
bool DIRELEM::ignoreacls = false;
bool DIRELEM::ignorerwxmapping = false;
// Makes set_ext_times store an access time of 0 for files as well as for directories, unless
// keepatime is set too.
bool DIRELEM::atimezero = false;
// Wins over both reasons for zeroing an access time: with it set, even a directory's access time
// is stored as given.
bool DIRELEM::keepatime = false;
// Turns the setters of the time, text and entry-type records into no-ops. getrecord12 then answers
// true with an empty text, so callers need no separate case for it. Other typed records are still
// written.
bool DIRELEM::noextrecs = false;

namespace
{

// "YYYY-MM-DD HH:MM:SS UTC" of seconds since 1970 (negative before).
ustring utctext(int64_t seconds)
{
    time_t t = (time_t)seconds;
    struct tm tm;
    char b[64];
    // gmtime_r gives null when the year does not fit its field, and strftime gives 0 when the text
    // does not fit. Either way the plain number of seconds is printed, so the buffer is filled
    // before it is read.
    if (gmtime_r(&t, &tm) == nullptr || strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        snprintf(b, sizeof b, "%lld seconds since 1970", (long long)seconds);
    return ustring(b);
}

// The element keeps a time as unsigned 32-bit seconds since 1970: one
// outside (before 1970, or from 2106-02-07 06:28:16 UTC on) is kept as the
// nearest it can hold, and said, never wrapped to another date.
uint32_t keptseconds(int64_t seconds, const char *which, const upath &path)
{
    // The range test runs on the signed 64-bit value, before the narrowing cast. -5 is kept as 0
    // and 4294967296 as 4294967295, while 4294967295 itself passes unchanged and without a
    // message.
    if (seconds >= 0 && seconds <= (int64_t)UINT32_MAX) return (uint32_t)seconds;
    uint32_t kept = seconds < 0 ? 0 : UINT32_MAX;
    uapp::outputprint(2,
                      "The %s time of '%s' (%s) lies outside the times a backup keeps (%s to %s): it is kept "
                      "as %s.",
                      which, path.unix_image().c_str(), utctext(seconds).c_str(), utctext(0).c_str(),
                      utctext(UINT32_MAX).c_str(), utctext(kept).c_str());
    return kept;
}

// Long-record header fields.
constexpr uint32_t longheader = 38;
// Fixed part of a short record. It ends at the name, or at an 8-byte size when the 32-bit size at
// offset 24 is 0xFFFFFFFF. In the long form that 8-byte size belongs to the header, which is why
// longheader is 8 larger.
constexpr uint32_t shortheader = 30;

// Copies n bytes at off of f to dst when they lie wholly inside f.
bool readat(const fileref &f, uint64_t off, void *dst, uint32_t n)
{
    // The offset is compared with the size before subtracting, because the subtraction is unsigned
    // and would wrap. With 100 bytes of data, 4 bytes at offset 98 leave a room of 2 and are
    // refused; 2 bytes at 98 are read.
    if (!f.get() || off > f.size64() || f.size64() - off < n) return false;
    f.get()->getslice64((fileoffset)off, n, dst);
    return true;
}

// Overwrites bytes in place under the same bounds rule as readat and never extends the data. A
// caller that has just read the same range can therefore ignore the answer.
bool writeat(fileref &f, uint64_t off, const void *src, uint32_t n)
{
    if (!f.get() || off > f.size64() || f.size64() - off < n) return false;
    f.get()->setslice64((fileoffset)off, n, src);
    return true;
}

// The common reflected CRC-32, worked out bit by bit without a table. 0u - (c & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is applied without a branch. The
// text "123456789" gives 0xCBF43926, and no bytes give 0.
uint32_t crc32of(const unsigned char *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

} // namespace

// ---------------------------------------------------------------- memory

direlemimpl::direlemimpl() : unixreg(), restoremode(0), winattr(0), blocks512(-1) {}

// Space comes from memman under a label and a size. The matching operator delete passes the same
// label and the size the compiler supplies, so the two must be changed together.
void *direlemimpl::operator new(size_t size)
{
    return memman::getspace(size, "direlemimpl");
}

void direlemimpl::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "direlemimpl");
}

void *DIRELEM::operator new(size_t size)
{
    return memman::getspace(size, "DIRELEM");
}

void DIRELEM::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "DIRELEM");
}

// ---------------------------------------------------------------- construction

DIRELEM::DIRELEM() : impl(nullptr)
{
    // One slot is reserved ahead; add_attrkind drops repeated values, so the list grows only when
    // an element meets a second distinct code.
    attrkinds.reserve(1);
    init_defaults();
}

// The starting values of every new element, in one place; the members are
// built first, the attribute block is hung on last.
void DIRELEM::init_defaults()
{
    // Overwrites the pointer without freeing an earlier block, so this method belongs in a
    // constructor only. Calling it on a living element would lose its block; reset is the way to
    // empty one.
    impl = new direlemimpl;
    file_hash = hashcode();
    base_mtime_ = 0;
    base_attr = 0;
    kind = kind_unix;
    winrecbyte = 0;
    winclass = 0;
    spare40 = 156; // a percentage of -100: listings show none for it
    recordsize_ = 0;
    cachestate = 0;
    prevcontainer = 0;
    prevoffset = 0;
    prevlength = 0;
    useelemloc = 1;
    extattr2 = 0;
    extattr3 = 0;
    aclcaptured = 1;
    extattr4 = 0;
    nominalsize = 0;
    spare232 = 0;
    hfsflag = 0;
}

// Delegates to the default constructor first, because assignment writes through impl and that
// block has to exist by then.
DIRELEM::DIRELEM(const DIRELEM &o) : DIRELEM()
{
    *this = o;
}

// A constructor has no answer to return, so a path that cannot be read shows in bit 0x01 of
// extattr3. An element with that bit set compares unequal to everything.
DIRELEM::DIRELEM(const upath &p, bool ismapi, bool follow) : DIRELEM()
{
    if (!initialize_path(p, ismapi, follow)) extattr3 |= 0x01;
}

DIRELEM::~DIRELEM()
{
    delete impl;
}

DIRELEMp::~DIRELEMp() = default;

// The copy's own records: changing them through the copy (a view's set, a
// dependency hash appended) must leave the original alone. Views replace a
// payload handle rather than write into it, so payloads stay shared, except
// the dependency hashes, which grow in place.
static dirrecref ownrecord(const dirrecref &src)
{
    // The new record has the source's kind but its own handle. For every kind except the
    // dependency hashes the payload stays shared with the source.
    dirrecref r = dirrec::create(src->kind);
    // add_dephash appends to the payload in place. Sharing it would make a hash added to the copy
    // appear in the original too, so the bytes are copied into a new list, which also has room to
    // grow.
    if (src->kind == dirrec::KIND_DEPHASH) {
        uint32_t n = src->payload.size();
        fileref own;
        own.create_filelist(n > 40 ? n : 40);
        if (n > 0) own.append_fileref(src->payload);
        r->setdata(own);
    } else {
        r->setdata(src->getdata());
    }
    return r;
}

static void copyrecords(dirreclist &to, const dirreclist &from)
{
    // The target is emptied before the source is read, so the two lists must be different ones;
    // the self-assignment test in operator= ensures that.
    to.clear();
    for (size_t i = 0; i < from.size(); i++) {
        dirrecref src = from.at(i);
        if (src.isnull()) continue;
        to.add(ownrecord(src));
    }
}

DIRELEM &DIRELEM::operator=(const DIRELEM &o)
{
    if (&o == this) return *this;
    path = o.path;
    copyfields(o);
    copyrecords(impl->dirrecs, o.impl->dirrecs);
    return *this;
}

// Moves the path and the records out of o but copies the other fields. Afterwards o has no records
// and its path is no longer to be relied on, so it should be assigned, reset or destroyed before
// it is used as an element again.
void DIRELEM::take(DIRELEM &o)
{
    if (&o == this) return;
    path = std::move(o.path);
    copyfields(o);
    // The records change hands as they are; a dependency-hash record still
    // gets a payload of its own that can grow, as a copy's would. Adding
    // them one by one keeps a list without empty entries and with dependency
    // hashes only in front as it is: such a list changes hands whole.
    dirreclist &to = impl->dirrecs;
    dirreclist &from = o.impl->dirrecs;
    bool whole = true;
    // Looks for anything that adding one by one would change. A list of dependency hashes followed
    // by two other records passes; one with a null entry, or with dependency hashes after the
    // first position, is rebuilt by the loop at the end.
    for (size_t i = 0; i < from.size() && whole; i++) {
        const dirrecref r = from.at(i);
        whole = !r.isnull() && (i == 0 || r->kind != dirrec::KIND_DEPHASH);
    }
    to.clear();
    if (whole) {
        // The target has just been cleared, so the swap hands over the records and leaves the
        // source empty in one step.
        to.swap(from);
        if (to.size() > 0 && to.at(0)->kind == dirrec::KIND_DEPHASH) {
            // Only the first record needs replacing. The list is rebuilt in its old order with the
            // new hash record in front, and the other handles are passed on as they are.
            dirreclist rest;
            rest.add(ownrecord(to.at(0)));
            for (size_t i = 1; i < to.size(); i++)
                rest.add(to.at(i));
            to.swap(rest);
        }
        return;
    }
    for (size_t i = 0; i < from.size(); i++) {
        dirrecref src = from.at(i);
        if (src.isnull()) continue;
        to.add(src->kind == dirrec::KIND_DEPHASH ? ownrecord(src) : src);
    }
    from.clear();
}

// Copies everything except the path and the typed records, which operator= and take treat
// differently. A new field that a copy must carry has to be added here, since neither caller
// copies fields itself.
void DIRELEM::copyfields(const DIRELEM &o)
{
    file_hash = o.file_hash;
    base_mtime_ = o.base_mtime_;
    base_attr = o.base_attr;
    recordsize_ = o.recordsize_;
    nominalsize = o.nominalsize;
    file_name = o.file_name;
    kind = o.kind;
    spare40 = o.spare40;
    winclass = o.winclass;
    winrecbyte = o.winrecbyte;
    extattr2 = o.extattr2;
    extattr3 = o.extattr3;
    // Only the low three bits come from the source; the target keeps its own higher bits.
    extattr4 = (extattr4 & ~0x07) | (o.extattr4 & 0x07);
    impl->unixreg = o.impl->unixreg;
    impl->restoremode = o.impl->restoremode;
    impl->winattr = o.impl->winattr;
    impl->security = o.impl->security;
    security_left = o.security_left;
    reused_digest = o.reused_digest;
    impl->blocks512 = o.impl->blocks512;
    // shared_ptr assignment takes the new reference before dropping the old one.
    dataloc = o.dataloc;
    metaloc = o.metaloc;
    metadataid = o.metadataid;
    recordfile_ = o.recordfile_;
    cachestate = o.cachestate;
    skipped_errors = o.skipped_errors;
    change_state = o.change_state;
    known_unchanged = o.known_unchanged;
    fromwalk = o.fromwalk;
    hoststat = o.hoststat;
    compareid = o.compareid;
    prevcontainer = o.prevcontainer;
    prevoffset = o.prevoffset;
    useelemloc = o.useelemloc;
}

bool DIRELEM::hasdirrec34() const
{
    return hasdirrec(dirrec::KIND_REGIONS);
}

// Empties the element for reuse, but not to the state a constructor leaves: kind becomes 0 rather
// than kind_unix and spare40 becomes 0 rather than 156. With keepdirrecs the typed records
// survive, so records of the earlier contents are still found.
void DIRELEM::reset(bool keepdirrecs)
{
    base_mtime_ = 0;
    base_attr = 0;
    nominalsize = 0;
    recordsize_ = 0;
    file_hash = hashcode();
    file_name = ustring();
    path.clear();
    // Clears the marked-directory bit and the bit that a stat or set_winattr sets. The mapi bit
    // 0x02 is left as it was.
    extattr2 &= ~0x09;
    kind = 0;
    winclass = 0;
    spare40 = 0;
    impl->unixreg = direlemimpl::unixregs();
    impl->restoremode = 0;
    impl->blocks512 = -1;
    dataloc.reset();
    metadataid.reset();
    impl->security.release();
    security_left = 0;
    reused_digest = ustring();
    spare232 = 0;
    fromwalk = 0;
    hoststat = 0;
    compareid = 0;
    if (!keepdirrecs) impl->dirrecs.clear();
}

void DIRELEM::set_fields(const hashcode &h, uint32_t ctime, uint32_t atime, uint32_t mtime, uint64_t size,
                         uint8_t attr, const ustring &name)
{
    // Resets the element, hash included, so the hash has to be assigned after this call and not
    // before it.
    set_fields_nohash(ctime, atime, mtime, size, attr, name);
    file_hash = h;
}

void DIRELEM::set_fields_nohash(uint32_t ctime, uint32_t atime, uint32_t mtime, uint64_t size, uint8_t attr,
                                const ustring &name)
{
    reset(false);
    recordsize_ = nominalsize = size;
    // Must come before set_ext_times, which asks isdir() whether to drop the access time.
    base_attr = attr;
    base_mtime_ = mtime;
    file_name = name;
    set_ext_times(ctime, atime, 0);
}

bool DIRELEM::issafename(const ustring &name)
{
    // A name with a NUL inside is refused below however it begins, so its
    // text up to the NUL decides nothing wrongly here.
    const char *p = name.c_str();
    if (name.empty() || isdotordotdot(p)) return false;
    return memchr(p, '/', name.length()) == nullptr && memchr(p, 0, name.length()) == nullptr;
}

bool DIRELEM::set_from_record(const upath &p, const attrrecord &r, uint8_t attr)
{
    // Runs before the checks, so a refused record leaves an emptied element and not the values of
    // an earlier one.
    reset(false);
    // The name and path come from backup data and are restored to later: an
    // element that could step out of its parent is refused here.
    ustring name = p.stripdir();
    bool safe = issafename(name) && p.getimpl() != nullptr;
    if (safe) {
        // The last name alone is not enough: a ".." anywhere in the path would also lead out of
        // the parent. For "/a/../b" the name "b" passes, but the element ".." has the record
        // refused. A NUL is refused because system calls would see the path end there.
        for (const ustring &e : p.getimpl()->elements())
            if (e == ustring(".") || e == ustring("..") || memchr(e.c_str(), 0, e.length())) safe = false;
    }
    if (!safe) {
        debug::print("DIRELEM::set_from_record refusing unsafe name '%s' of '%s'", name.c_str(),
                     p.unix_image().c_str());
        return false;
    }
    path = p;
    setpath51();
    file_name = name;
    kind = kind_unixsp;
    base_attr = attr | attr_block;
    base_mtime_ = r.mtime;
    file_hash = r.hash;
    recordsize_ = nominalsize = r.size;
    impl->unixreg.st_uid = r.uid;
    impl->unixreg.st_gid = r.gid;
    impl->unixreg.st_mode = impl->restoremode = r.mode;
    impl->unixreg.st_ino = (uint32_t)r.inode;
    impl->unixreg.st_nlink = r.nlink;
    impl->unixreg.st_dev = r.dev;
    impl->unixreg.st_rdev = r.rdev;
    impl->blocks512 = -1;
    // The type bits are added before set_ext_times below, so a directory record gets its access
    // time zeroed like one read from disk.
    if (r.type == 2) base_attr |= attr_dir;
    if (r.type == 3) base_attr |= attr_link;
    set_ext_times(r.ctime, r.atime, 0);
    return true;
}

// Sets path and name, then stats the path. The answer is kept in bit 0x01 of extattr3 as well as
// returned, so later comparisons know that the fields were never filled. A missing path still
// leaves an element with a valid path and name.
bool DIRELEM::initialize_path(const upath &p, bool ismapi, bool follow)
{
    if (traceelem) debug::print("DIRELEM::initialize(%s)", p.unix_image().c_str());
    path = p;
    setpath51();
    // The root has no last component to strip, so its name is set to "/" by hand.
    file_name = p.isroot() ? ustring("/") : p.stripdir();
    setbit(extattr2, 0x02, ismapi);
    bool found = restat(false, follow);
    setbit(extattr3, 0x01, !found);
    // Done after restat because initialize_stat sets the kind to kind_unix and rebuilds base_attr
    // from nothing. Set earlier, the mapi kind and the directory bit would be lost. A path without
    // '<' or '>' counts as a directory here.
    if (ismapi) {
        set_mapi();
        ustring image = p.unix_image();
        if (!strchr(image.c_str(), '<') && !strchr(image.c_str(), '>')) base_attr |= attr_dir;
    }
    return !(extattr3 & 0x01);
}

// Takes a stat the caller already made, which saves a system call. The caller answers for it
// belonging to this element's path, since the security capture opens that path again.
bool DIRELEM::restat_from(const struct stat &st, bool noacl)
{
    if (nodata() || dont_stat() || path.isempty()) return extattr3 & 0x02;
    setpath51();
    return initialize_stat(st, noacl);
}

bool DIRELEM::restat(bool noacl, bool follow)
{
    // Elements without data, or marked not to be looked at, are left untouched. The answer is then
    // the no-data flag, so true here does not mean that a stat was made.
    if (nodata() || dont_stat() || path.isempty()) return extattr3 & 0x02;
    setpath51();
    struct stat st;
    ustring image = path.unix_image();
    int rc = follow ? ::stat(image.c_str(), &st) : ::lstat(image.c_str(), &st);
    if (rc != 0) {
        // Only the flag changes on failure; size, times and mode keep their earlier values.
        extattr3 |= 0x01;
        return false;
    }
    return initialize_stat(st, noacl);
}

bool DIRELEM::initialize_stat(const struct stat &st, bool noacl)
{
    // Plain assignment: bits from an earlier stat are dropped and everything below adds to a fresh
    // value. file_name must be set by now, since the "." and ".." test reads it.
    base_attr = isdotname() ? attr_dontstat : 0;
    uint32_t type = st.st_mode & S_IFMT;
    if (type == S_IFSOCK) {
        base_attr |= attr_dontstat;
        debug::print("Skipping socket '%s'", path.unix_image().c_str());
    }
    nominalsize = recordsize_ = (uint64_t)st.st_size;
    bool special = false;
    if (type == S_IFLNK)
        base_attr |= attr_link;
    else if (type == S_IFDIR)
        base_attr |= attr_dir;
    else if (type != S_IFREG) {
        // Devices, FIFOs and sockets have no content to store, so their size is forced to 0
        // whatever the stat says.
        nominalsize = recordsize_ = 0;
        special = true;
    }
    extattr2 |= 0x08;
    // 0x80 is the owner's write permission (octal 0200). Mode 0444 is marked read-only, 0644 is
    // not; group and other write bits play no part.
    if (!(st.st_mode & 0x80)) base_attr |= attr_readonly;
    base_attr |= attr_block;
    base_mtime_ = keptseconds((int64_t)st.st_mtime, "modification", path);
    set_ext_times(keptseconds((int64_t)st.st_ctime, "change", path),
                  keptseconds((int64_t)st.st_atime, "access", path), 0);
    kind = kind_unix;
    // Sixteen bits hold both the file type and the permissions. restoremode starts out equal to
    // the mode and may be replaced by capture_security below, so this has to come first.
    impl->unixreg.st_mode = impl->restoremode = (uint16_t)st.st_mode;
    impl->unixreg.st_uid = st.st_uid;
    impl->unixreg.st_gid = st.st_gid;
    impl->unixreg.st_dev = (uint32_t)st.st_dev;
    impl->unixreg.st_ino = (uint32_t)st.st_ino;
    impl->unixreg.st_nlink = (uint32_t)st.st_nlink;
    impl->unixreg.st_rdev = (uint32_t)st.st_rdev;
    impl->blocks512 = (int64_t)st.st_blocks;
    // The backup stores the names of the owners and groups it met, so that
    // ownership can be restored by name on another host.
    userid::instance()->learn((int)st.st_uid);
    groupid::instance()->learn((int)st.st_gid);
    security_left = 0;
    // Needs path, mode and the link and directory bits, all of which are set above.
    if (!noacl) capture_security((uint32_t)st.st_dev);
    // More than one link, or a special file, selects the kind that is_special tests for.
    // Directories usually have several links and land here too, which is why is_special also looks
    // at the file type.
    if (st.st_nlink > 1 || special) kind = kind_unixsp;
    // A restore relinks names by {device, inode}: an inode number cut to 32
    // bits could join two different files. Devices keep st_rdev for their number.
    removedirrec(dirrec::KIND_INODE64);
    // For inode 0x100000005 set_inode64 puts 1 in st_rdev and 5 in st_ino, and the flag record
    // says that st_rdev holds the upper half. Any flag left from an earlier stat was removed just
    // above, since it would turn a plain st_rdev into inode bits.
    if (!special && (uint64_t)st.st_ino > 0xFFFFFFFFull) {
        set_inode64((uint64_t)st.st_ino);
        unsigned char on = 1;
        fileref flag;
        flag.create_filemem_copy(&on, 1);
        dirrec_pack::packbase(dirrecs(), dirrec::KIND_INODE64).set(flag);
    }
    return true;
}

// Joins a parent and this element's name without changing the element. With pathisfull the parent
// already is the whole path and the name is ignored.
upath DIRELEM::calculate_file_path(const upath &parentpath, bool pathisfull) const
{
    if (traceelem)
        debug::print("DIRELEM::calculate_file_path(), path='%s', file_name='%s'",
                     parentpath.unix_image().c_str(), file_name.c_str());
    upath result = [&]() -> upath {
        if (pathisfull) return parentpath;
        const upath_base *parent = parentpath.getimpl();
        // Every record read from a stream or a directory listing comes here
        // with an empty parent: "/" and the name parse to one rooted element,
        // built here without the text.
        if (parent != nullptr && parent->kind() == upath::unixkind && parent->elements().empty() &&
            parent->attributes() == 0 && !file_name.empty() && !file_name.containschar('/'))
            return upath::rootedentry(file_name);
        // Everything else is joined as text and parsed, so a name holding slashes becomes several
        // elements: "/a" and "b/c" give "/a/b/c". That is why the short way above insists on a
        // name without a slash.
        ustring text = parentpath.unix_image();
        text += "/";
        text += file_name;
        return upath(text, upath::unixkind);
    }();
    if (traceelem)
        debug::print("DIRELEM::calculate_file_path(), returning '%s'", result.unix_image().c_str());
    return result;
}

// ---------------------------------------------------------------- fields

void DIRELEM::sethash(const hashcode &h, bool alsometadataid)
{
    // The element's own hash changes even when the metadata location turns out to be missing
    // below.
    file_hash = h;
    if (!alsometadataid) return;
    if (!metadataid) {
        ustring shortform = location_types::MetadataId(h).shortimage();
        ustring msg =
            ustring::sprintf("Attempted to assign hashcode '%s' to the MetadataId for '%s', but the "
                             "MetadataLocation does not exist.",
                             shortform.c_str(), path.unix_image().c_str());
        // An element without a metadata location cannot be found again: the run ends (171).
        if (output *o = output::global()) {
            o->fatal("%s", msg.c_str());
        } else {
            uapp::outputprint(0, "%s", msg.c_str());
            RunStage &stage = RunStage::current();
            stage.startTermination(171, "Fatal error encountered", true);
            stage.setStageFinal("Fatal error encountered", true);
        }
        return;
    }
    metadataid->metadataid = location_types::MetadataId(h);
}

// Returns the text from the last dot on, the dot included. Dots before the last slash do not
// count: "a.tar.gz" gives ".gz", "v1.2/readme" gives nothing, and ".profile" is all extension.
ustring DIRELEM::getextension() const
{
    const char *s = file_name.c_str();
    const char *slash = strrchr(s, '/');
    const char *dot = strrchr(slash ? slash : s, '.');
    return dot ? ustring(dot) : ustring();
}

// Sets a kind only where there was none, so an element already of another kind keeps it.
void DIRELEM::set_unixattrs(uint16_t mode, uint32_t uid, uint32_t gid)
{
    impl->unixreg.st_mode = impl->restoremode = mode;
    impl->unixreg.st_uid = uid;
    impl->unixreg.st_gid = gid;
    if (kind == kind_none) kind = kind_unix;
}

void DIRELEM::set_fstype(uint32_t dev)
{
    raisekind();
    impl->unixreg.st_dev = dev;
}

void DIRELEM::set_inode_low(uint32_t ino)
{
    raisekind();
    impl->unixreg.st_ino = ino;
}

void DIRELEM::set_links(uint32_t n)
{
    raisekind();
    impl->unixreg.st_nlink = n;
}

void DIRELEM::set_rdev(uint32_t r)
{
    raisekind();
    impl->unixreg.st_rdev = r;
}

// Looks at the newer-numbered record first: two bytes at offset 2, used only when the payload has
// at least 10 bytes. A missing or shorter one falls back to the first four bytes of the other
// record, and without either the answer is 3.
int DIRELEM::reparsetype() const
{
    dirreclist *list = const_cast<dirreclist *>(dirrecs());
    fileref p;
    unsigned char b[4];
    if (dirrec_pack::packbase(list, dirrec::KIND_REPARSE2).get(p) && p.size() >= 10) {
        p.get()->getslice(2, 2, b);
        uint16_t t;
        memcpy(&t, b, 2);
        return t;
    }
    if (dirrec_pack::packbase(list, dirrec::KIND_REPARSE).get(p) && p.size() >= 4) {
        p.get()->getslice(0, 4, b);
        uint32_t t;
        memcpy(&t, b, 4);
        return (int)t;
    }
    return 3;
}

bool DIRELEM::set_dataextents(const dataextents &map)
{
    // An empty map has no image, so there is nothing to store. Both refusals come before the old
    // record is removed, so an element keeps the map it had.
    if (map.count() == 0 || map.count() > max_dataextents) return false;
    fileref image;
    // The image is a 32-byte header and 16 bytes per extent: three extents need 80 bytes.
    image.create_filelist(32 + 16 * (uint32_t)map.count());
    map.image(image);
    removedirrec(dirrec::KIND_DATAEXTENTS);
    return dirrec_pack::packbase(dirrecs(), dirrec::KIND_DATAEXTENTS).set(image);
}

bool DIRELEM::get_dataextents(dataextents &map) const
{
    map.clear();
    fileref image;
    if (!dirrec_pack::packbase(const_cast<dirreclist *>(dirrecs()), dirrec::KIND_DATAEXTENTS).get(image))
        return false;
    ustring where = path.unix_image();
    if (!map.parse(ustring("DIRELEM::get_dataextents"), where, image, false) || map.count() == 0) {
        map.clear();
        return false;
    }
    // Extents out of order would put data in the wrong places; lengths past
    // the file's end would make a file larger than it was.
    bool fits = map.isinorder();
    // The length is tested against the file size first, so the subtraction in the last test cannot
    // go negative and no sum can overflow. In a file of 100 bytes, an extent at 90 of length 20 is
    // refused because 90 > 80; length 10 fits exactly.
    for (const dataextent &e : map.extents())
        if (e.offset < 0 || e.length < 0 || map.get_filesize() < 0 || e.length > map.get_filesize() ||
            e.offset > map.get_filesize() - e.length)
            fits = false;
    if (!fits) {
        debug::print("DIRELEM::get_dataextents(%s): refusing extents that are not in order inside the file",
                     where.c_str());
        map.clear();
        return false;
    }
    return true;
}

// Joins the two registers whatever they hold. For a device, st_rdev is its device number, so
// callers wanting a real inode use effective_inode.
uint64_t DIRELEM::get_inode64() const
{
    return ((uint64_t)impl->unixreg.st_rdev << 32) | impl->unixreg.st_ino;
}

void DIRELEM::set_inode64(uint64_t ino)
{
    // A device number with no inode beside it is probably a real one, and the next lines overwrite
    // it; the warning is the only trace left of that.
    if (impl->unixreg.st_rdev != 0 && impl->unixreg.st_ino == 0)
        debug::warning("INTERNAL: 64 bit inode number possibly overwrote valid rdev:%d value.",
                       (int)impl->unixreg.st_rdev);
    raisekind();
    impl->unixreg.st_rdev = (uint32_t)(ino >> 32);
    impl->unixreg.st_ino = (uint32_t)ino;
}

// The upper half counts only when the flag record is present. Without it st_rdev may be a device
// number and the 32-bit st_ino is the whole inode.
uint64_t DIRELEM::effective_inode() const
{
    dirrec_pack::inode64_data v(const_cast<dirreclist *>(dirrecs()));
    return v.get() ? get_inode64() : impl->unixreg.st_ino;
}

void DIRELEM::set_inodeinfo(uint32_t dev, uint64_t ino, uint32_t nlink)
{
    kind = kind_unixsp;
    impl->unixreg.st_dev = dev;
    set_inode64(ino);
    impl->unixreg.st_nlink = nlink;
}

void DIRELEM::set_winattr(uint32_t w)
{
    // Keeps the four bits that do not come from Windows attributes and replaces the rest by bits
    // 0, 1, 2 and 4 of w. The full value stays available in winattr.
    base_attr = (base_attr & (attr_link | attr_internal | attr_dontstat | attr_block)) | (w & 0x17);
    impl->winattr = w;
    extattr2 |= 0x08;
}

void DIRELEM::capture_security(uint32_t dev)
{
    // Clears the mark that the capture is still owed, also when it is skipped or fails, so
    // resolve_security does not try again on every read.
    security_left = 0;
    if (ignoreacls || islink()) return;
    linuxsecurity sec;
    // Cleared so that the code recorded after a failure belongs to this attempt and not to some
    // earlier call.
    errno = 0;
    if (sec.init(path.unix_image(), isdir(), xattrlist(fstypename(dev)))) {
        impl->restoremode = (uint16_t)linuxsecurity::restoremode(sec.object(), impl->unixreg.st_mode);
        impl->security = sec.object();
    } else {
        add_attrkind((uint32_t)errno, 1);
        aclcaptured = 0;
    }
}

void DIRELEM::resolve_security() const
{
    // What the record and every reader of the object get is the capture the
    // walk would have made: a reused digest stands only for the index's
    // comparison.
    if (security_left != 0) const_cast<DIRELEM *>(this)->capture_security(impl->unixreg.st_dev);
}

// May read the file system although it is const: a capture that was put off is made here, from the
// element's present path. The answer is true even when the object is empty.
bool DIRELEM::getsecurity(fileref &out) const
{
    resolve_security();
    out = impl->security;
    return true;
}

bool DIRELEM::setsecurity(const fileref &s)
{
    // An object given from outside replaces the owed capture; otherwise the next getsecurity would
    // overwrite it with the file's own.
    security_left = 0;
    impl->security = s;
    return true;
}

// Drops the location and the typed records made from it together, so a stale record cannot bring
// the old location back.
void DIRELEM::cleardataloc()
{
    dataloc.reset();
    removelocrecs();
}

void DIRELEM::setmetadataid(const baselocation &b)
{
    // The old record and pointer go first and a new object is filled. Copies share the pointer, so
    // writing into the old object would change their location too.
    clearmetadataid();
    auto n = std::make_shared<baselocation>();
    n->media = b.media;
    n->metadataid = b.metadataid;
    metadataid = n;
}

void DIRELEM::clearmetadataid()
{
    removedirrec(dirrec::KIND_METALOC);
    metadataid.reset();
}

void DIRELEM::add_attrkind(uint32_t code, uint8_t flag)
{
    // The flag sits above the low 24 bits of the code: errno 13 with flag 1 is kept as 0x0100000D.
    // The same code with another flag is a separate entry.
    uint32_t v = code | ((uint32_t)flag << 24);
    for (uint32_t k : attrkinds)
        if (k == v) return;
    attrkinds.push_back(v);
}

// ---------------------------------------------------------------- flags

void DIRELEM::set_isdirlink(bool dir)
{
    if (dir) base_attr |= attr_dir;
    base_attr &= ~attr_link;
}

void DIRELEM::set_marked_dir()
{
    base_attr |= attr_dir;
    extattr2 |= 0x01;
}

void DIRELEM::set_mapi()
{
    extattr2 |= 0x02;
    kind = kind_mapi;
    base_attr |= attr_block;
}

// True for the explicit flag, and for a FIFO of a Unix kind even when the flag is clear.
bool DIRELEM::nodata() const
{
    return (extattr3 & 0x02) || (isunix() && (impl->unixreg.st_mode & S_IFMT) == S_IFIFO);
}

void DIRELEM::set_nodata(bool on)
{
    setbit(extattr3, 0x02, on);
    // needsdata asks for content of kind_winnt elements, so leaving that kind stops it from asking
    // here.
    if (on && kind == kind_winnt) kind = kind_fat32;
}

void DIRELEM::clear_fifo_if_nodata()
{
    if (!nodata()) return;
    debug::print("st_mode = %x", impl->unixreg.st_mode);
    // 0x1000 is the FIFO type, and no other Unix file type contains that bit. Mode 0x11A4 becomes
    // 0x1A4, a mode without a type; afterwards nodata depends on the explicit flag alone.
    impl->unixreg.st_mode &= ~0x1000;
    debug::print("st_mode = %x", impl->unixreg.st_mode);
}

bool DIRELEM::isunix() const
{
    return kind == kind_unix || kind == kind_unixsp || kind == kind_unix11 || kind == kind_unix21;
}

bool DIRELEM::isdotname() const
{
    // Asked for every entry: no string is made for the comparison.
    return file_name.isdotordotdot();
}

bool DIRELEM::iskind34() const
{
    return kind == kind_fat32 || kind == kind_winnt || winclass != 0;
}

bool DIRELEM::is_special() const
{
    uint32_t type = impl->unixreg.st_mode & S_IFMT;
    return kind == kind_unixsp && type != S_IFREG && type != S_IFLNK && type != S_IFDIR;
}

// Tells whether content is expected. Directories and special files are excluded first, then only
// Unix kinds and kind_winnt remain.
bool DIRELEM::needsdata() const
{
    return !isdir() && !is_special() && (isunix() || kind == kind_winnt);
}

bool DIRELEM::isnullhashspecial() const
{
    return file_hash.isnull() && (is_special_nonlink() || nodata());
}

// Tries the strongest evidence first: a window class or record type 7 on a one-element path, then
// type 8 on a two-element path. Failing these, the drive or volume element has to be the last one,
// so "C:" alone is a root while "C:" followed by a directory is not.
bool DIRELEM::isdriveroot() const
{
    uint8_t type = 0;
    uint64_t a, b;
    bool has23 = const_cast<DIRELEM *>(this)->get23(type, a, b);
    int n = path.numelems();
    if ((winclass != 0 || (has23 && type == 7)) && n == 1) return true;
    if (has23 && type == 8 && n == 2) return true;
    int i = path.elemindex(upath_base::type_drive);
    if (i < 0) i = path.elemindex(upath_base::type_volume);
    if (i < 0) return false;
    if (kind == kind_none) uapp::outputprint(5, "Interpreting NONE kind as drive designator");
    return i == n - 1;
}

bool DIRELEM::isshareroot() const
{
    return path.numelems() == 2 && path.elemindex(upath_base::type_uncserver) == 0 &&
           path.elemindex(upath_base::type_uncshare) == 1;
}

// Groups kind numbers into families 1 to 3. An unlisted kind gives 0, so two unknown kinds would
// look alike to a caller comparing families.
int DIRELEM::platformfamily(int k)
{
    switch (k) {
    case 1:
    case 2:
    case 6:
    case 10:
        return 1;
    case 3:
    case 4:
    case 37:
    case 40:
        return 2;
    case 9:
        return 3;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- typed records

void DIRELEM::set_ext_times(uint32_t ctime, uint32_t atime, uint32_t extra)
{
    if (noextrecs) return;
    // isdir() reads base_attr, so the directory bit must be set before this is called. Reading a
    // directory can itself move its access time, and the zero keeps that out of the record.
    if ((isdir() || atimezero) && !keepatime) atime = 0;
    dirrec_pack::exttime_data(dirrecs()).set(ctime, atime, extra);
}

void DIRELEM::setrecord12(const ustring &text)
{
    if (noextrecs) return;
    dirrec_pack::text12_data(dirrecs()).set(text);
}

bool DIRELEM::getrecord12(ustring &text) const
{
    if (noextrecs) {
        text = ustring();
        return true;
    }
    return dirrec_pack::text12_data(const_cast<dirreclist *>(dirrecs())).get(text);
}

void DIRELEM::set_dirrec19(uint32_t value)
{
    dirrec_pack::tarhardlink_data(dirrecs()).set(value);
}

uint8_t DIRELEM::getflag_byte() const
{
    return dirrec_pack::tarhardlink_data(const_cast<dirreclist *>(dirrecs())).get() ? 1 : 0;
}

bool DIRELEM::getrecord20(ustring &text) const
{
    return dirrec_pack::backuptag_data(const_cast<dirreclist *>(dirrecs())).get(text);
}

bool DIRELEM::check21() const
{
    return hasdirrec(dirrec::KIND_RAW21);
}

bool DIRELEM::get21(fileref &out) const
{
    return dirrec_pack::packbase(const_cast<dirreclist *>(dirrecs()), dirrec::KIND_RAW21).get(out);
}

void DIRELEM::set23(uint8_t type, uint64_t a, uint64_t b)
{
    if (noextrecs) return;
    dirrec_pack::entrytype_data(dirrecs()).set(type, a, b);
}

bool DIRELEM::get23(uint8_t &type, uint64_t &a, uint64_t &b) const
{
    return dirrec_pack::entrytype_data(const_cast<dirreclist *>(dirrecs())).get(type, a, b);
}

bool DIRELEM::is23type(uint8_t t) const
{
    uint8_t type;
    uint64_t a, b;
    return get23(type, a, b) && type == t;
}

void DIRELEM::set_inodedata(int recordkind)
{
    if (recordkind == kind_unixsp) return;
    const direlemimpl::unixregs &u = impl->unixreg;
    // With all four registers zero no record is written, so a missing record and an all-zero one
    // mean the same.
    if (!u.st_dev && !u.st_ino && !u.st_nlink && !u.st_rdev) return;
    unsigned char block[16];
    // Each word packs two registers, the first named in the low half. On a little-endian machine
    // the 16 bytes read as device, inode, link count, rdev, four bytes each.
    uint64_t w0 = ((uint64_t)u.st_ino << 32) | u.st_dev;
    uint64_t w1 = ((uint64_t)u.st_rdev << 32) | u.st_nlink;
    memcpy(block, &w0, 8);
    memcpy(block + 8, &w1, 8);
    dirrec_pack::inode_data(dirrecs()).set(block);
}

bool DIRELEM::getdirstats(uint64_t &size, uint64_t &dirs, uint64_t &files) const
{
    return dirrec_pack::dirstats_data(const_cast<dirreclist *>(dirrecs())).get(size, dirs, files);
}

void DIRELEM::setdirstats(uint64_t size, uint64_t dirs, uint64_t files)
{
    dirrec_pack::dirstats_data(dirrecs()).set(size, dirs, files);
}

void DIRELEM::set_winrecord()
{
    dirrec_pack::winrec_data(dirrecs()).set(winrecbyte, extattr4 & 0x01, extattr4 & 0x02);
}

bool DIRELEM::setpath51()
{
    dirrec_pack::path_data(dirrecs()).set(path);
    return true;
}

bool DIRELEM::getpath51(upath &out) const
{
    return dirrec_pack::path_data(const_cast<dirreclist *>(dirrecs())).get(out);
}

bool DIRELEM::hasdirrec(int32_t k) const
{
    return dirrecs()->has(k);
}

// Answers whether there was a record to remove; absence is not an error, so callers use it freely
// before setting a new one.
bool DIRELEM::removedirrec(int32_t k)
{
    if (!hasdirrec(k)) return false;
    dirrecs()->remove(k);
    return true;
}

void DIRELEM::removelocrecs()
{
    // The list knows the kinds it holds: an element without them is not read.
    dirreclist &list = *dirrecs();
    list.remove(dirrec::KIND_CONTAINERLOC);
    list.remove(dirrec::KIND_LOCCHK);
    list.remove(dirrec::KIND_LOCATION);
}

// Returns how many hashes there were before this one, which is its zero-based position: the first
// call gives 0, the second 1. get_hash_off counts from 1, since its number 0 is the record's own
// hash.
uint32_t DIRELEM::add_dephash(const hashcode &h)
{
    dirrecref r = dirrecs()->find(dirrec::KIND_DEPHASH);
    if (r.isnull()) {
        r = dirrec::create(dirrec::KIND_DEPHASH);
        dirrecs()->add(r);
    }
    uint32_t before = r->payload.size() / hashcode::length;
    r->payload.append(h.bytes, hashcode::length);
    return before;
}

void DIRELEM::add_dirstats(const DIRELEM &child)
{
    if (!child.isdir()) {
        add_dirstats_values(0, 0, 1);
        return;
    }
    // A child directory passes its whole subtree up, and the directory itself adds one. A child
    // with 500 bytes, 2 directories and 7 files adds 500, 3 and 7. A child therefore has to be
    // complete before it is added to its parent.
    uint64_t size = 0, dirs = 0, files = 0;
    child.getdirstats(size, dirs, files);
    add_dirstats_values(size, dirs + 1, files);
}

void DIRELEM::add_dirstats_values(uint64_t a, uint64_t b, uint64_t c)
{
    uint64_t size = 0, dirs = 0, files = 0;
    getdirstats(size, dirs, files);
    setdirstats(size + a, dirs + b, files + c);
}

// Brings the typed records up to date with the fields, which later changes to those fields do not
// do by themselves. The size record is written only when the two sizes differ, and the registers
// only when the record kind is not kind_unixsp.
void DIRELEM::syncdirrecs(int recordkind, bool nometadataid)
{
    if (recordsize_ != nominalsize) dirrec_pack::filesize_data(dirrecs()).set(nominalsize);
    if (recordkind != kind_unixsp) {
        set_inodedata(recordkind);
        if (recordkind == kind_winnt) set_winrecord();
    }
    dirrec_pack::flags_data(dirrecs()).set(useelemloc);
    if (dataloc) dirrec_pack::location_data(dirrecs()).set(*dataloc);
    if (metadataid && !nometadataid) dirrec_pack::metaloc_data(dirrecs()).set(*metadataid);
}

// ---------------------------------------------------------------- queries

ustring DIRELEM::truncatedname(int limit) const
{
    int len = file_name.length();
    if (len <= limit) return file_name;
    if (traceelem) debug::print("truncating long file name to %d bytes,  original length=%d", limit, len);
    const char *s = file_name.c_str();
    const char *dot = strrchr(s, '.');
    // The extension is kept and the stem shortened: "photograph.jpeg" with a limit of 10 has a
    // 5-byte extension, keeps 5 bytes and becomes "photo.jpeg". An extension as long as the limit
    // or longer would leave no stem, so it is dropped and the name is simply cut.
    int extlen = dot ? (int)(s + len - dot) : 0;
    if (extlen >= limit) extlen = 0;
    int keep = limit - extlen;
    // Never end inside a multibyte character: back off continuation bytes.
    while (keep > 0 && ((unsigned char)s[keep] & 0xC0) == 0x80)
        keep--;
    ustring result(s, keep);
    if (extlen) result += ustring(s + len - extlen, extlen);
    if (traceelem) debug::print("new length = %d filename=%s", result.length(), result.c_str());
    return result;
}

uint32_t DIRELEM::filecache_extflags() const
{
    uint32_t f = 0;
    if (extattr3 & 0x04) f |= 1;
    if (extattr3 & 0x40) f |= 2;
    if (isdir()) f |= 4;
    return f;
}

// Digests modification time, size, attribute byte and names into one index key. The layout decides
// which stored entries are found again, so a changed order, width or separator makes existing keys
// miss.
void DIRELEM::indexhashwith(const ustring &parentdir, bool withuid, hashcode &out) const
{
    unsigned char fields[25];
    uint64_t size = isdir() ? 0 : (uint64_t)(uint32_t)nominalsize;
    uint32_t ext = filecache_extflags();
    memcpy(fields, &base_mtime_, 4);
    memcpy(fields + 4, &size, 8);
    memcpy(fields + 12, &base_attr, 1);
    // The extra flags take part only when one is set, so a file without them has a 13-byte prefix.
    // The flags make it 17 and the inode adds 8, which is the most the 25-byte array holds.
    if (ext) memcpy(fields + 13, &ext, 4);
    size_t used = ext ? 17 : 13;
    if (compareid) {
        uint64_t ino = effective_inode();
        memcpy(fields + used, &ino, 8);
        used += 8;
    }
    ustring image = path.unix_image();
    char owner[64];
    int n =
        withuid ? snprintf(owner, sizeof owner, "(%u,%u,%u)", get_uid(), get_gid(), (unsigned)get_mode()) : 0;
    // The digest is of these bytes in this order. An entry's look-up and
    // the update of its record digest the same bytes one after the other:
    // the second takes the digest the first made.
    thread_local std::string last;
    thread_local hashcode lastdigest;
    std::string bytes((const char *)fields, used);
    bytes.append(parentdir.c_str(), (size_t)parentdir.length());
    bytes.append("/", 1);
    bytes.append(image.c_str(), (size_t)image.length());
    bytes.append(owner, (size_t)n);
    // An empty saved string means that this thread has digested nothing yet, since real input has
    // at least 13 bytes. The whole input is compared, so a changed field cannot pick up the old
    // digest.
    if (!last.empty() && bytes == last) {
        out = lastdigest;
        return;
    }
    out = lowhash_digest(bytes.data(), (uint32_t)bytes.size());
    last.swap(bytes);
    lastdigest = out;
}

void DIRELEM::indexhash(const ustring &parentdir, hashcode &out) const
{
    indexhashwith(parentdir, true, out);
}

void DIRELEM::indexhash_nouid(const ustring &parentdir, hashcode &out) const
{
    indexhashwith(parentdir, false, out);
}

ustring DIRELEM::protection_image() const
{
    // Ten characters and the terminator. Bits are tested from the owner's read bit 0x100
    // downwards, so mode 0754 of a directory gives "drwxr-xr--". A link is tested first and shows
    // as 'l' even with the directory bit set.
    char s[11] = "----------";
    if (islink())
        s[0] = 'l';
    else if (isdir())
        s[0] = 'd';
    uint32_t mode = get_mode();
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        if (mode & (0x100u >> i)) s[1 + i] = rwx[i];
    return ustring(s);
}

bool DIRELEM::operator==(const DIRELEM &o) const
{
    const char *why = nullptr;
    // An element whose path could not be read has meaningless fields, so it equals nothing, itself
    // included. The hash, owner and permissions are not compared; a link count going from 1 to 2
    // can still differ through the kind.
    if ((extattr3 & 0x01) || (o.extattr3 & 0x01))
        why = "1";
    else if (kind != o.kind)
        why = "2";
    else if (base_mtime_ != o.base_mtime_)
        why = "3";
    else if (base_attr != o.base_attr)
        why = "4";
    else if (!file_name.equalnocase(o.file_name))
        why = "5";
    else if (path != o.path)
        why = "6";
    else if (nominalsize != o.nominalsize)
        why = "7";
    if (why && traceelem) debug::print("DIRELEM::operator== %s ", why);
    return why == nullptr;
}

bool DIRELEM::sameunixdevice(const DIRELEM &o) const
{
    // An element that is not of a Unix kind has no device to compare and matches anything. The
    // other side not being Unix is merely printed, and the registers are compared all the same.
    if (!isunix()) return true;
    if (!o.isunix()) printf("Not unix other: %d %s\n", o.kind, o.path.unix_image().c_str());
    return impl->unixreg.st_dev == o.impl->unixreg.st_dev;
}

bool DIRELEM::recentenough(uint32_t t)
{
    static std::once_flag once;
    static time_t first;
    // The clock is read once per process, so every element is judged against the same moment
    // however long the run takes. 2592000 seconds are 30 days. A time of 0 passes, and so does one
    // later than the first call.
    std::call_once(once, [] { first = time(nullptr); });
    return t == 0 || (int64_t)first - (int64_t)t < 2592000;
}

ustring DIRELEM::safename(const ustring &name)
{
    std::string s = name.tostdstring();
    // strchr also finds the terminator, so a NUL would count as a listed character; the second
    // test leaves it alone. "a:b?.txt" becomes "a_b_.txt", and the length does not change.
    for (char &c : s)
        if (strchr("\\/:*?\"<>|", c) && c != 0) c = '_';
    return ustring(s.c_str(), (int)s.size());
}

int DIRELEM::report_error(const char *what, bool warning) const
{
    // Saved first, because the output call may change errno before it is printed or returned. With
    // errno 0 nothing is printed and 0 is returned.
    int e = errno;
    if (e != 0)
        uapp::outputprint(6, "direlem %s:%s \"%s\", LastError=%d (%s)", warning ? "warning" : "error", what,
                          path.unix_image().c_str(), e, strerror(e));
    return e;
}

// Reads one item of a run: a 4-byte length, a kind byte, then the content. The offset moves on
// only on success, so a caller can loop until false. A length of 12 at offset 0 yields bytes 5 to
// 16 and leaves the offset at 17.
bool DIRELEM::extract_extrametadata(const fileref &data, uint32_t &offset, uint8_t &kind, fileref &result)
{
    if (tracemeta)
        debug::print("  DIRELEM::extract_extrametadata(data.size=%d, off=%d)", (int)data.size(), (int)offset);
    if (offset >= data.size()) return false;
    unsigned char hdr[5];
    uint32_t len;
    // A damaged length is refused rather than read past the end.
    if (!readat(data, offset, hdr, 5)) return false;
    memcpy(&len, hdr, 4);
    // The header read has shown that five bytes follow the offset, so this subtraction cannot
    // wrap, whereas adding len to the offset could.
    if (len > data.size() - offset - 5) return false;
    kind = hdr[4];
    result = data.slice(offset + 5, len);
    offset += 5 + len;
    if (tracemeta)
        debug::print("  DIRELEM::extract_extrametadata returning kind=%d, res.length=%d, new off=%d", kind,
                     (int)result.size(), (int)offset);
    return true;
}

bool DIRELEM::locate_security_object(const fileref &metadata)
{
    uint64_t size = metadata.size();
    if (tracemeta) debug::print("  DIRELEM::locate_security_object(metadata.size=%d)", (int)size);
    uint64_t off = 0;
    while (off + 20 <= size) {
        uint32_t id, attrs, namesize;
        uint64_t datasize;
        readat(metadata, off, &id, 4);
        readat(metadata, off + 4, &attrs, 4);
        readat(metadata, off + 8, &datasize, 8);
        readat(metadata, off + 16, &namesize, 4);
        if (tracemeta)
            debug::print("  DIRELEM::locate_security_object: StreamID=%d, namesize=%d, datasize=%d", (int)id,
                         (int)namesize, (int)datasize);
        off += 20;
        if (namesize > size - off || datasize > size - off - namesize) break;
        if (namesize == 0 && id == 3) {
            if (tracemeta) debug::print("DIRELEM::locate_security_object: FOUND ACL, size=%d", (int)datasize);
            impl->security = metadata.slice((uint32_t)off, (uint32_t)datasize);
            return true;
        }
        // The metadata holds a data stream's header but not its content.
        if (namesize != 0 || id != 1) off += namesize + datasize;
        if (tracemeta)
            debug::print("  DIRELEM::locate_security_object: bottom of loop, off=%d, size=%d", (int)off,
                         (int)size);
    }
    return false;
}

ustring DIRELEM::fstypename(uint32_t dev)
{
    // Every element captured asks this; the classification caches the
    // mount table and reads it again only for a device not known yet.
    return file_system_info::systemtype(dev);
}

// The names are NUL-separated in one block, and sizeof includes the last terminator as well.
// Another file system type gives an empty handle, that is, no extra names.
fileref DIRELEM::xattrlist(const ustring &fstype)
{
    static const char cifs[] = "system.cifs_ntsd\0user.cifs.dosattrib\0user.cifs.creationtime";
    static const char nfs4[] = "system.nfs4_acl";
    fileref out;
    if (fstype == ustring("cifs"))
        out.create_filemem_copy(cifs, sizeof cifs);
    else if (fstype == ustring("nfs4"))
        out.create_filemem_copy(nfs4, sizeof nfs4);
    return out;
}

// ---------------------------------------------------------------- packed records

int64_t DIRELEM::packed_length(const fileref &f, uint64_t off)
{
    unsigned char h[shortheader + 8];
    if (!readat(f, off, h, 24)) return -1;
    if (h[23] == 0xFE || h[23] == 0xFF) {
        uint16_t len;
        memcpy(&len, h + 20, 2);
        // A stream walker skips by this length: one that cannot hold its own
        // header or reaches past the data marks a damaged record.
        if (len < longheader || len > f.size64() - off) return -1;
        return len;
    }
    if (!readat(f, off, h, shortheader)) return -1;
    uint32_t size32;
    memcpy(&size32, h + 24, 4);
    // A short record with a 9-byte name and a small size takes 30 + 9 = 39 bytes. An attribute
    // block of 12 bytes adds its 2-byte prefix and itself, giving 53.
    uint64_t len = shortheader + (size32 == 0xFFFFFFFFu ? 8 : 0) + h[29];
    if (h[28] & attr_block) {
        unsigned char kl[2];
        if (!readat(f, off + len, kl, 2)) return -1;
        len += 2;
        uint32_t blocklen = kl[1];
        // One byte holds block lengths up to 254; 0xFF says that the real length follows in four
        // bytes.
        if (kl[1] == 0xFF) {
            if (!readat(f, off + len, &blocklen, 4)) return -1;
            len += 4;
        }
        len += blocklen;
    }
    if (len > f.size64() - off) return -1;
    return (int64_t)len;
}

// Gives the offset of the first typed record of a long record, past the name and the attribute
// block. Short records, a zero in byte 22 and a position at or past the record's end give -1.
int64_t DIRELEM::packed_firstrec(const fileref &f, uint64_t off)
{
    unsigned char h[longheader];
    if (!readat(f, off, h, longheader)) return -1;
    if (h[23] != 0xFE && h[23] != 0xFF) return -1;
    uint16_t reclen;
    memcpy(&reclen, h + 20, 2);
    if (h[22] == 0) return -1;
    uint64_t pos = off + longheader + h[29];
    if (h[28] & attr_block) {
        unsigned char kl[2];
        if (!readat(f, pos, kl, 2)) return -1;
        pos += 2;
        uint32_t blocklen = kl[1];
        if (kl[1] == 0xFF) {
            if (!readat(f, pos, &blocklen, 4)) return -1;
            pos += 4;
        }
        pos += blocklen;
    }
    if (pos >= off + reclen || pos >= f.size64()) return -1;
    return (int64_t)pos;
}

// Looks only at the first typed record, because dependency hashes are kept at the front of the
// list. Any other kind there means a count of 0. A trailing part of a hash is dropped by the
// division.
uint32_t DIRELEM::packed_dephashcount(const fileref &f, uint64_t off)
{
    int64_t first = packed_firstrec(f, off);
    unsigned char rh[3];
    if (first < 0 || !readat(f, (uint64_t)first, rh, 3) || rh[2] != dirrec::KIND_DEPHASH) return 0;
    uint16_t len;
    memcpy(&len, rh, 2);
    // Only hashes that lie inside the data count.
    uint64_t room = f.size64() - (uint64_t)first - 3;
    if (len > room) len = (uint16_t)room;
    return len / hashcode::length;
}

int64_t DIRELEM::packed_length_count(const fileref &f, uint64_t off, uint32_t &count)
{
    // The record's own hash is the one added, so the count is at least 1 even when the length
    // comes back as -1.
    count = packed_dephashcount(f, off) + 1;
    return packed_length(f, off);
}

int64_t DIRELEM::get_hash_off(const fileref &f, uint64_t off, int number)
{
    if (number < 0) return -1;
    if (number == 0) return (int64_t)off;
    if ((uint32_t)number > packed_dephashcount(f, off)) return -1;
    int64_t first = packed_firstrec(f, off);
    if (tracepacked)
        debug::print("DIRELEM::get_hash_off(): The number %d sub-hash front offset %d", number, (int)first);
    // Skips the 3-byte record header, then number - 1 whole hashes; number 1 is the first
    // dependency hash.
    int64_t result = first + 3 + (int64_t)hashcode::length * (number - 1);
    if (tracepacked)
        debug::print("DIRELEM::get_hash_off(): The number %d real sub-hash offset %d", number, (int)result);
    return result;
}

const unsigned char *DIRELEM::hash_at(const fileref &f, uint64_t off, int number)
{
    int64_t at = get_hash_off(f, off, number);
    // Number 0 comes back from get_hash_off without any look at the data, so the end of the hash
    // is checked here before a pointer is given out.
    if (at < 0 || (uint64_t)at + hashcode::length > f.size64()) return nullptr;
    return record_bytes(f, (uint64_t)at);
}

const unsigned char *DIRELEM::record_bytes(const fileref &f, uint64_t off)
{
    if (!f.get() || off >= f.size64() || off > UINT32_MAX) return nullptr;
    return f.dataptr((uint32_t)off);
}

// Uses the first four bytes of the hash as the key. A null hash would give all such records one
// key, so they are told apart by a CRC over the header and name instead, cut to the bytes present.
uint32_t DIRELEM::record_key(const fileref &f, uint64_t off)
{
    unsigned char h[longheader];
    uint64_t left = f.size64() > off ? f.size64() - off : 0;
    if (left >= hashcode::length) {
        readat(f, off, h, hashcode::length);
        hashcode hc(h);
        if (!hc.isnull()) {
            uint32_t key;
            memcpy(&key, h, 4);
            return key;
        }
    }
    uint64_t n = longheader;
    if (left >= longheader) {
        readat(f, off, h, longheader);
        n += h[29];
    }
    if (n > left) n = left;
    ustring bytes;
    f.getdata_at((uint32_t)off, (uint32_t)n, bytes);
    return crc32of((const unsigned char *)bytes.c_str(), (size_t)n);
}

// Writes a new size and returns how much the stored value grew, so that a caller can correct a
// total: 1000 replaced by 1500 gives 500. 0 means an unchanged size or a record too short to
// patch.
int64_t DIRELEM::patch_size(fileref &f, uint64_t off, uint64_t size, bool longform)
{
    unsigned char h[longheader];
    if (!readat(f, off, h, 24)) return 0;
    if (h[23] == 0xFE || h[23] == 0xFF) {
        uint64_t old;
        if (!readat(f, off + 30, &old, 8)) return 0;
        writeat(f, off + 30, &size, 8);
        return (int64_t)(size - old);
    }
    uint32_t old32;
    if (!readat(f, off + 24, &old32, 4)) return 0;
    if (old32 != 0xFFFFFFFFu && !longform) {
        uint32_t n = (uint32_t)size;
        writeat(f, off + 24, &n, 4);
        return (int64_t)n - (int64_t)old32;
    }
    uint64_t old;
    if (!readat(f, off + shortheader, &old, 8)) return 0;
    writeat(f, off + shortheader, &size, 8);
    return (int64_t)(size - old);
}

bool DIRELEM::patch_internal(fileref &f, uint64_t off)
{
    // The attribute byte is at offset 28 in both record forms, so no look at the marker is needed.
    uint8_t attr;
    if (!readat(f, off + 28, &attr, 1)) return false;
    attr |= attr_internal;
    return writeat(f, off + 28, &attr, 1);
}

bool DIRELEM::patch_marker(fileref &f, uint64_t off)
{
    uint8_t marker;
    if (!readat(f, off + 23, &marker, 1)) return false;
    // Turns a long record's 0xFE into 0xFF. The readers accept both values, so the record keeps
    // its form and length.
    marker |= 0x01;
    return writeat(f, off + 23, &marker, 1);
}

// A strict ordering for sorting: elements without a data location come after those with one and
// count as equal among themselves. Testing a first also keeps two such elements from each claiming
// to precede the other.
bool DIRELEM::compare_by_dataoffset(const refcounter<DIRELEM> &a, const refcounter<DIRELEM> &b)
{
    if (a.isnull() || !a->dataloc) return false;
    if (b.isnull() || !b->dataloc) return true;
    return a->dataloc->abs_offset < b->dataloc->abs_offset;
}
