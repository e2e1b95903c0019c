// Where an element's data and metadata are stored (as location values built
// from its fields and attached to it), the extra metadata that follows its
// packed record in a metadata stream, and the listing forms of an element.

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

// Works out where an element's data and metadata lie, reads the extra metadata behind its packed
// record, and renders the element as XML, record text or a listing line. Stored location values
// take precedence; without one, location() and metalocation() derive a value from file_hash. The
// setters keep private copies in dataloc and metaloc, and those for the data also drop the
// element's location records so that old records cannot outlive the new value. The metadata
// readers first run initialize, whose end position is where the extra sections begin. The listing
// forms draw on the fields that initialize filled in.
bool DIRELEM::listhexnames = false;
// When set, listing_xml puts a name XML cannot carry into the output unescaped.
bool DIRELEM::listrawnames = false;
// Read by listing_xml; listing_line goes by cols.statistics instead.
bool DIRELEM::liststatistics = false;

namespace
{

// "YYYY-MM-DD hh:mm:ss" of seconds since 1970, in UTC so that listings made
// on machines in different zones compare equal.
ustring datetext(uint32_t seconds)
{
    // The unsigned 32-bit input reaches from 1970-01-01 00:00:00 for 0 to 2106-02-07 06:28:15 for
    // 4294967295.
    time_t t = (time_t)seconds;
    struct tm tmv;
    if (!gmtime_r(&t, &tmv)) return ustring("NullValue");
    return ustring::sprintf("%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                            tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

// Falls back to the number when there is no table or the id is not in it. The number is printed
// signed, so id 4294967294 shows as -2.
ustring idname(const DIRELEM::idnames *names, uint32_t id)
{
    if (names) {
        auto it = names->find(id);
        if (it != names->end()) return it->second;
    }
    return ustring::sprintf("%d", (int)id);
}

// substr takes a length of 0 as "to the end"; an empty piece must stay empty.
ustring piece(const ustring &text, int from, int count)
{
    return count <= 0 ? ustring() : text.substr((unsigned)from, (unsigned)count);
}

// Each mark ends its own line, since record_text appends it as the last piece of the record. A
// code outside 1 to 3 counts as unchanged.
const char *markof(int changecode)
{
    switch (changecode) {
    case 1:
        return "mark:deleted\n";
    case 2:
        return "mark:new\n";
    case 3:
        return "mark:modified\n";
    default:
        return "mark:none\n";
    }
}

} // namespace

// Walks the extra-metadata sections of in from off, tracing under who; visit
// (kind, section) answers true to stop. False when a section is damaged.
template <class visitor>
static bool walkextrametadata(const fileref &in, uint32_t off, const char *who, visitor visit)
{
    // The loop has no step of its own: extract_extrametadata must move off past the section it
    // hands back. With off already at the end nothing is visited and the answer is true, so a
    // record without extra metadata is not taken for damage.
    while (off < in.size()) {
        uint8_t metakind = 0;
        fileref section;
        if (!DIRELEM::extract_extrametadata(in, off, metakind, section)) return false;
        // An empty section of kind 0 ends the walk without being visited, yet the result is still
        // true. Sections behind it are not looked at.
        if (metakind == 0 && section.size() == 0) {
            if (DIRELEM::tracemeta)
                debug::print("%s: extra metadata presection size=0, avoiding zero-byte file bug in TamselFS, "
                             "aborting search for ACL",
                             who);
            break;
        }
        if (DIRELEM::tracemeta)
            debug::print("%s: metadatakind=%d, size=%d", who, (int)metakind, (int)section.size());
        bool done = visit(metakind, section);
        if (DIRELEM::tracemeta)
            debug::print("%s: bottom of loop, off=%d, size=%d", who, (int)off, (int)in.size());
        if (done) break;
    }
    return true;
}

std::shared_ptr<::location> DIRELEM::newlocation(const ::location &l)
{
    // Not make_shared: the object itself must come from the pool under its tag.
    return std::shared_ptr<::location>(new ::location(l));
}

::location DIRELEM::location() const
{
    ::location loc;
    if (dataloc) {
        loc = *dataloc;
    } else if (!file_hash.isnull()) {
        loc.media = ::location::media_peld;
        loc.format = ::location::format_peld;
    }
    // Set last and in every case, so a stored dataloc cannot bring along the hash of some other
    // element.
    loc.metadataid = location_types::MetadataId(file_hash);
    return loc;
}

::location DIRELEM::metalocation() const
{
    ::location loc;
    if (metaloc) {
        loc = *metaloc;
    } else if (!file_hash.isnull()) {
        loc.media = ::location::media_peld;
        loc.format = ::location::format_peld;
    }
    loc.metadataid = location_types::MetadataId(file_hash);
    return loc;
}

// An inconsistent location is stored all the same; check merely adds a trace line. The element
// keeps its own copy of loc.
void DIRELEM::set_location(const ::location &loc, bool check)
{
    // Stale records would otherwise win over the new location when the
    // element is packed and read back.
    removelocrecs();
    dataloc = newlocation(loc);
    // The images are built only for a trace that is written.
    if (check && (debug::global() == nullptr || debug::global()->enabled()) && !loc.is_consistent())
        debug::print("%s not consistent '%s' loc:%s", KP_FUNC, path.unix_image().c_str(),
                     loc.image(false).c_str());
}

// Takes over the caller's object when the caller is its sole owner, and copies it otherwise. This
// keeps dataloc unshared, so that set_location_at may change it in place without altering another
// holder's value. A null pointer clears dataloc, and l is empty afterwards on each path.
void DIRELEM::setdataloc(std::shared_ptr<::location> &&l)
{
    if (!l || l.use_count() == 1)
        dataloc = std::move(l);
    else {
        dataloc = newlocation(*l);
        l.reset();
    }
}

// Gives the same result as taking location(), changing media and abs_offset and storing it, but
// reuses the object in dataloc when nobody else holds it. With a file hash and no dataloc, a call
// with media 3 and offset 4096 leaves format_peld from the hash, media 3 and abs_offset 4096.
void DIRELEM::set_location_at(uint32_t media, int64_t offset)
{
    removelocrecs();
    // A stream reader places every object it reads: the value location()
    // would give is built once, where it is kept.
    if (!dataloc || dataloc.use_count() != 1) {
        // Keeps the shared value alive while dataloc moves to a new object; the other holders go
        // on seeing the old one.
        std::shared_ptr<::location> held = dataloc;
        dataloc = std::shared_ptr<::location>(new ::location());
        if (held) {
            *dataloc = *held;
        } else if (!file_hash.isnull()) {
            dataloc->media = ::location::media_peld;
            dataloc->format = ::location::format_peld;
        }
    }
    // Must follow the copy above, which would otherwise bring back the old metadataid.
    dataloc->metadataid = location_types::MetadataId(file_hash);
    dataloc->media = media;
    dataloc->abs_offset = offset;
}

void DIRELEM::set_metalocation(const ::location &loc, bool check)
{
    // Taken before metaloc is replaced, because the closing trace shows the old and the new value
    // together.
    ustring before = metalocation().image(false);
    // The kind 26, 36 and 45 records describe the data, not the metadata:
    // dropping them here would lose the data's container id on the next pack.
    metaloc = newlocation(loc);
    if (check && !loc.is_consistent())
        debug::print("DIRELEM::set_location not consistent '%s' loc:%s", path.unix_image().c_str(),
                     loc.image(false).c_str());
    debug::print("DIRELEM::set_location loc:%s new loc %s", before.c_str(), loc.image(false).c_str());
}

ustring DIRELEM::datalocation_image() const
{
    return ustring::sprintf("dataloc:(%s)", location().image(false).c_str());
}

// Shows metadataid, which applydirrecs takes from the metadata location record, and not metaloc.
// Without one the parentheses stay empty.
ustring DIRELEM::metalocation_image() const
{
    return ustring::sprintf("metaloc:(%s)", metadataid ? metadataid->image().c_str() : "");
}

// Reads one record and places its data at the running offset, for streams whose objects lie back
// to back. With offset 1000 and a coverage_size of 300, this element lands at 1000 and offset
// becomes 1300 for the next one. When the record is refused, offset stays as it was.
bool DIRELEM::initialize_placed(const fileref &in, uint64_t &pos, const upath &parent, int64_t &offset)
{
    if (!initialize(in, pos, parent, false)) return false;
    ::location loc = location();
    // loc is a copy, so its coverage_size is still there for the addition below after set_location
    // has dropped the records it came from.
    loc.abs_offset = offset;
    set_location(loc, true);
    offset += loc.coverage_size;
    return true;
}

// Parses the record at the start of in, then may search the sections behind it for a security
// object. found tells that the object came from those sections, so it stays false when the record
// itself carried one. The result is false for a bad record or a damaged section; finding nothing
// is no failure.
bool DIRELEM::initialize_oruvelmetadata(const fileref &in, bool &found, const upath &p, bool pathisfull)
{
    if (tracemeta)
        debug::print("%s(tgtdata.size=%d, path=%s, pathisfull=%d)", KP_FUNC, (int)in.size(),
                     p.unix_image().c_str(), (int)pathisfull);
    found = false;
    uint64_t pos = 0;
    if (!initialize(in, pos, p, pathisfull)) return false;
    bool ok = true;
    bool holdssecurity = !impl->security.isnull() && impl->security.size() > 0;
    // Kind 11 keeps looking: its record may carry a security object that the
    // extra metadata replaces.
    if ((!holdssecurity || kind == kind_unix11) && (kind == kind_unix11 || kind == kind_winnt)) {
        uint32_t off = (uint32_t)pos;
        if (tracemeta)
            debug::print("%s: Looking for ACL in extra metadata (name='%s', "
                         "kind=%d, off=%d)",
                         KP_FUNC, file_name.c_str(), (int)kind, (int)off);
        ok = walkextrametadata(in, off, "DIRELEM::initialize_oruvelmetadata",
                               [&](uint8_t metakind, const fileref &section) {
                                   // Sections of kind 0 and kind 1 are both tried, and the first
                                   // that locate_security_object accepts ends the walk.
                                   if (kind == kind_winnt && (metakind == 0 || metakind == 1) &&
                                       locate_security_object(section)) {
                                       found = true;
                                       return true;
                                   }
                                   return false;
                               });
    }
    if (tracemeta)
        debug::print("%s returning found=%d, impl->security.size()=%d", KP_FUNC, (int)found,
                     (int)impl->security.size());
    return ok;
}

// Adds up the extra metadata by kind: sections of kind 0 with 100 and 20 bytes and one of kind 1
// with 40 give presize 120 and postsize 40. A bad record leaves both at 0. A damaged section gives
// false, with the sums reached before it still in place.
bool DIRELEM::get_prepost_metadata(const fileref &in, const upath &p, bool pathisfull, uint64_t &presize,
                                   uint64_t &postsize)
{
    if (tracemeta)
        debug::print("%s(tgtdata.size=%d, path=%s, pathisfull=%d)", KP_FUNC, (int)in.size(),
                     p.unix_image().c_str(), (int)pathisfull);
    presize = postsize = 0;
    uint64_t pos = 0;
    if (!initialize(in, pos, p, pathisfull)) return false;
    uint32_t off = (uint32_t)pos;
    if (tracemeta)
        debug::print("%s: Looking for pre and post metadata (name='%s', kind=%d, off=%d)", KP_FUNC,
                     file_name.c_str(), (int)kind, (int)off);
    bool ok = walkextrametadata(in, off, "DIRELEM::get_prepost_metadata",
                                [&](uint8_t metakind, const fileref &section) {
                                    if (metakind == 0)
                                        presize += section.size();
                                    else if (metakind == 1)
                                        postsize += section.size();
                                    // Never stops early, since a later section may add to either
                                    // sum.
                                    return false;
                                });
    if (tracemeta) debug::print("%s returning presize=%d, postsize=%d", KP_FUNC, (int)presize, (int)postsize);
    return ok;
}

bool DIRELEM::set_backuptag(const ustring &tag)
{
    dirrec_pack::backuptag_data(dirrecs()).set(tag);
    return true;
}

// A strict ordering fit for sorting: null handles go last, and two nulls or two equal names are
// less in neither direction. Names compare byte by byte, so "B" comes before "a".
bool DIRELEM::compare_by_name(const refcounter<DIRELEM> &a, const refcounter<DIRELEM> &b)
{
    if (a.isnull()) return false;
    if (b.isnull()) return true;
    return strcmp(a->file_name.c_str(), b->file_name.c_str()) < 0;
}

// The name, recordid and internal attributes do not depend on detail; the ownership, size and date
// attributes do. A null name table is allowed and leaves ids as numbers.
xml_messagep DIRELEM::listing_xml(const ustring &base, bool detail, const idnames *users,
                                  const idnames *groups, const idnames *fstypes) const
{
    xml_messagep x(new xml_message(isdir() ? "dir" : "file"));
    bool mapi = ismapi() || kind == kind_mapi;
    ustring name = file_name;
    ustring recordid;
    bool hasrecordid = false;
    if (mapi) {
        // A mapi name may carry its record id in angle brackets. For "Report<0042>", open is 6 and
        // close is 11, which gives recordid "0042" and name "Report"; text after the bracket is
        // dropped. The id is cut out first because name is then overwritten.
        int open = name.findchar(0, '<');
        int close = open >= 0 ? name.findchar(open + 1, '>') : -1;
        if (close > open) {
            recordid = piece(name, open + 1, close - open - 1);
            name = piece(name, 0, open);
            hasrecordid = true;
        }
    }
    ustring full = ustring::pathjoin(base, name);
    // A name with bytes XML cannot carry would make the whole listing
    // unreadable, so it is escaped unless raw names were asked for.
    bool unfit = xml_message::has_invalid_xml_chars(full, true);
    x->setattr("name", unfit && !listrawnames ? full.escapenonprintable() : full);
    // Tested by flag and not by content, so that "<>" in a name still yields an empty recordid
    // attribute.
    if (hasrecordid) x->setattr("recordid", recordid);
    if (unfit && listhexnames) x->setattr("bname", full.tohex());
    x->setattr("internal", ustring::sprintf("%d", isinternal() ? 1 : 0));
    if (detail) {
        if (mapi) x->setattr("fstype", "mapi");
        x->setattr("protection", protection_image());
        x->setattr("user", idname(users, impl->unixreg.st_uid));
        x->setattr("group", idname(groups, impl->unixreg.st_gid));
        x->setattr("size", ustring::sprintf("%llu", (unsigned long long)nominalsize));
        x->setattr("date", datetext(base_mtime_));
        // Zero means no inode was recorded: applydirrecs clears the inode fields when a record
        // brings none.
        if (impl->unixreg.st_ino != 0) x->setattr("inode", ustring::sprintf("%u", impl->unixreg.st_ino));
        x->setattr("links", ustring::sprintf("%u", impl->unixreg.st_nlink));
        bool unixkind =
            kind == kind_unix || kind == kind_unixsp || kind == kind_unix11 || kind == kind_unix21;
        // The table is keyed by device number. A mapi element has its fstype already, and a device
        // missing from the table leaves the attribute out.
        if (!mapi && unixkind && fstypes) {
            auto it = fstypes->find(impl->unixreg.st_dev);
            if (it != fstypes->end()) x->setattr("fstype", it->second);
        }
    }
    uint64_t laidout = 0, dirs = 0, nondirs = 0;
    if (isdir() && liststatistics && getdirstats(laidout, dirs, nondirs)) {
        x->setattr("layedoutsize", ustring::sprintf("%llu", (unsigned long long)laidout));
        x->setattr("dircount", ustring::sprintf("%llu", (unsigned long long)dirs));
        x->setattr("nondircount", ustring::sprintf("%llu", (unsigned long long)nondirs));
    }
    return x;
}

// Unlike the record form of listing_line, this one adds the hash, mhash and mark lines, and takes
// the path text from the caller.
ustring DIRELEM::record_text(const ustring &pathtext, const idnames *users, const idnames *groups,
                             int changecode, const ustring &oldmhash) const
{
    bool noprivilege = file_hash.isnull() && location().media == ::location::media_peld;
    ustring protection = noprivilege ? ustring("Insufficient Privilege") : protection_image();
    // Without a metadataid the mhash line repeats the file hash.
    ustring mhash = metadataid ? metadataid->metadataid.hexdigest() : file_hash.hexdigest();
    ustring mark = markof(changecode);
    // The old hash goes in front of the mark: code 3 with oldmhash "ab12" ends the record in
    // "omhash:ab12" and then "mark:modified", each on its own line.
    if (changecode == 3 && !oldmhash.empty())
        mark = ustring::concat(ustring::sprintf("omhash:%s\n", oldmhash.c_str()), mark);
    // The unnamed strings live until this statement ends, so their c_str() pointers hold for the
    // call; keeping such a pointer in a variable beforehand would leave it dangling.
    return ustring::sprintf("record:\nprotection:%s\nuser:%s\ngroup:%s\nsize:%s\ndate:%s\npath:%s\nhash:%s\n"
                            "mhash:%s\n%s%s",
                            protection.c_str(), idname(users, impl->unixreg.st_uid).c_str(),
                            idname(groups, impl->unixreg.st_gid).c_str(),
                            ustring::sprintf("%llu", (unsigned long long)nominalsize).c_str(),
                            datetext(base_mtime_).c_str(), pathtext.c_str(), file_hash.hexdigest().c_str(),
                            mhash.c_str(), isinternal() ? "internal:\n" : "", mark.c_str());
}

// Builds the line from left to right, each optional column switched by its own field of cols.
ustring DIRELEM::listing_line(const listingcolumns &cols) const
{
    bool noprivilege =
        cols.privilegecheck && file_hash.isnull() && location().media == ::location::media_peld;
    ustring protection = noprivilege ? ustring("Insufficient Privilege") : protection_image();
    ustring user = idname(cols.users, impl->unixreg.st_uid);
    ustring group = idname(cols.groups, impl->unixreg.st_gid);
    ustring size = ustring::sprintf("%llu", (unsigned long long)nominalsize);
    ustring date = datetext(base_mtime_);
    ustring shown = cols.path.empty() ? path.unix_image() : cols.path;
    // The record form returns here, so the optional columns and the link target appear in the
    // plain line alone.
    if (cols.recordform)
        return ustring::sprintf("record:\nprotection:%s\nuser:%s\ngroup:%s\nsize:%s\ndate:%s\npath:%s\n%s",
                                protection.c_str(), user.c_str(), group.c_str(), size.c_str(), date.c_str(),
                                shown.c_str(), isinternal() ? "internal:\n" : "");

    ustring line;
    if (cols.statistics) {
        uint64_t laidout = 0, dirs = 0, nondirs = 0;
        if (isdir() && getdirstats(laidout, dirs, nondirs))
            line = ustring::sprintf("[l:%5s d:%5s nd:%7s] ",
                                    ustring::sprintf("%llu", (unsigned long long)laidout).c_str(),
                                    ustring::sprintf("%llu", (unsigned long long)dirs).c_str(),
                                    ustring::sprintf("%llu", (unsigned long long)nondirs).c_str());
        else
            line = ustring("[       --                 ] ");
    }
    if (cols.dependency)
        line = ustring::concat(line, ustring::sprintf("%5d [%4d %5d%s] ", cols.depnumber, cols.depindex,
                                                      cols.depcount, cols.depnote.c_str()));
    if (cols.sizecolumn) line = ustring::concat(line, ustring::sprintf("%10lld ", (long long)cols.sizevalue));
    ustring percent;
    // A negative percent means there is no figure. Both forms are five characters wide up to 100,
    // so 7 gives three spaces and "7%", and the date column stays aligned.
    if (cols.percentage)
        percent = cols.percent < 0 ? ustring("  -- ") : ustring::sprintf(" %3d%%", cols.percent);
    ustring times;
    if (cols.exttimes) {
        uint32_t ctime = 0, atime = 0, third = 0;
        // The third value is printed as a plain number, not as a date. The dashes use the 19
        // characters of a date text to hold the columns in place.
        if (get_ext_times32(ctime, atime, third))
            times = ustring::sprintf(" %s %s %12s", datetext(ctime).c_str(), datetext(atime).c_str(),
                                     ustring::sprintf("%u", third).c_str());
        else
            times = ustring::sprintf(" %19s %19s %12s", "--", "--", "--");
    }
    if (islink()) shown = ustring::concat(shown, ustring::concat(ustring(" -> "), cols.linktarget));
    // A '+' after the protection says the element carries captured ACLs or
    // extended attributes, which the protection text cannot show.
    const char *secmark = !impl->security.isnull() && impl->security.size() > 0 ? "+" : "";
    return ustring::concat(line, ustring::sprintf("%s%s %8s/%-8s %10s%s %s%s %s", protection.c_str(), secmark,
                                                  user.c_str(), group.c_str(), size.c_str(), percent.c_str(),
                                                  date.c_str(), times.c_str(), shown.c_str()));
}

// Answers the file type bits, with bit 0 added for a directory: 0x4001 for a directory, 0x8000 for
// a regular file, 0xA000 for a symbolic link when follow is false. An empty path or a failed call
// gives 0.
uint32_t lstat_path(const upath &p, bool follow)
{
    ustring text = p.unix_image();
    if (text.empty()) return 0;
    struct stat st;
    if ((follow ? stat(text.c_str(), &st) : lstat(text.c_str(), &st)) != 0) return 0;
    return (st.st_mode & 0xF000) | (S_ISDIR(st.st_mode) ? 1u : 0u);
}

// Here bit 0 marks a regular file, so one gives 0x8001 and a directory 0x4000; the results of
// lstat_path must not be tested the same way. Links are followed, and a dangling one gives 0.
uint32_t stat_isregular(const upath &p)
{
    ustring text = p.unix_image();
    if (text.empty()) return 0;
    struct stat st;
    if (stat(text.c_str(), &st) != 0) return 0;
    return (st.st_mode & 0xF000) | (S_ISREG(st.st_mode) ? 1u : 0u);
}

// Uses lstat so that a dangling link counts as present: its name is taken even though its target
// is missing. Any lstat failure reads as absent.
bool path_exists(const upath &p)
{
    ustring text = p.unix_image();
    struct stat st;
    return !text.empty() && lstat(text.c_str(), &st) == 0;
}

bool DIRELEM::exists() const
{
    return path_exists(path);
}

// Renames the element itself, both path and file_name, to the first free numbered name in its
// directory. The present name is not tried, even if it is free. With an empty extension, "data"
// becomes "data(1)", or "data(2)" when "data(1)" exists.
upath DIRELEM::uniquename()
{
    ustring name = file_name.empty() ? path.stripdir() : file_name;
    ustring ext = name.extension();
    // The number goes between stem and extension. The stem is empty when the extension makes up
    // the whole name, which is why piece is used here.
    ustring stem = piece(name, 0, name.length() - ext.length());
    upath dir = path.parent();
    // A directory holds finitely many entries, so a free number is found
    // long before the counter wraps.
    for (uint32_t n = 1; n != 0; n++) {
        ustring candidate = ustring::concat(ustring::concat(stem, ustring::sprintf("(%u)", n)), ext);
        upath p(dir, candidate);
        if (!path_exists(p)) {
            path = p;
            file_name = candidate;
            break;
        }
    }
    return path;
}
