// The command object's support operations for restores and listings: the
// path cache, starting locations, the user, group and inode tables read
// from a backup, top-level and entified names, the appliance catalogue
// preload, the choice of the backup to read, the appliance re-login and the
// metadata backup of a replication.
#include "liblocal/kp_funcname.h"
#include "quillet/base/associd.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/container/zqrfiles_xml.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/path2direlemp_table.h"
#include "quillet/restore/readcontext.h"
#include "quillet/restore/sysinfo_read.h"
#include "quillet/restore/utar_commands.h"
#include "zqrmgr/zqr_interface.h"

#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const uint8_t TYPE_METADATA = 8;

// A server-side location naming the directory data dirhash.
::location serverlocation(const hashcode &dirhash)
{
    ::location loc;
    loc.media = ::location::media_peld;
    loc.metadataid = location_types::MetadataId(dirhash);
    return loc;
}

// Just these four plug-in families count as dump-style backups here; find_entified_name gives up
// at once for the others.
bool dumpfamily(int32_t family)
{
    return family == 7000 || family == 8000 || family == 14000 || family == 15000;
}

} // namespace

// Checks the text in one pass and lets the map read the file in a second, so that after a refusal
// the map is empty and never half filled. The map is cleared before the first test, so a false
// return also drops whatever it held before. A null handle is refused, while a file of zero bytes
// passes the loop untouched and gives true.
bool utar_commands::parse_id_table(const fileref &file, associd &map)
{
    map.clear();
    if (file.isnull()) return false;
    ustring bytes;
    file.getdata(bytes);
    const char *p = bytes.c_str();
    const size_t n = (size_t)bytes.length();
    // Every line is checked before one is stored: a damaged table is refused whole.
    for (size_t i = 0; i < n;) {
        // A line runs from i up to but not including end. The last line may lack its newline: end
        // then stops at n, and the step to end + 1 leaves the loop.
        size_t end = i;
        while (end < n && p[end] != '\n')
            end++;
        size_t j = i;
        // A line must be an optional minus, at least one digit and then a colon; empty lines pass.
        // The two signs have different limits: "-2147483648:x" is accepted, "2147483648:x" is
        // refused.
        const bool negative = j < end && p[j] == '-';
        if (negative) j++;
        const size_t digits = j;
        int64_t value = 0;
        // The bound on value ends the loop before the 64-bit number can overflow, however long the
        // digit run is. For "99999999999:x" it stops at 9999999999, with a digit left over where
        // the colon should be, and the range test refuses the line.
        while (j < end && p[j] >= '0' && p[j] <= '9' && value <= 2147483648LL)
            value = value * 10 + (p[j++] - '0');
        // An id is a 32-bit number: a longer one would not name the same owner.
        if (end > i &&
            (j == digits || value > (negative ? 2147483648LL : 2147483647LL) || j >= end || p[j] != ':'))
            return false;
        // A zero byte would end the text early for code that handles it as a C string, so it
        // refuses the table like a malformed line.
        for (size_t k = i; k < end; k++)
            if (p[k] == '\0') return false;
        i = end + 1;
    }
    // Reached when the whole text has passed, so the map reads the file from its start with
    // nothing stored yet.
    map.from_file(file);
    return true;
}

// Gets the pairs by writing the map out in its text form and parsing that again, line by line. A
// null image gives an empty result.
DIRELEM::idnames utar_commands::idnames_of(const associd &map)
{
    DIRELEM::idnames out;
    fileref image = map.to_file();
    ustring text;
    if (!image.isnull()) image.getdata(text);
    const std::string all = text.tostdstring();
    for (size_t i = 0; i < all.size();) {
        size_t end = all.find('\n', i);
        if (end == std::string::npos) end = all.size();
        // The search for the colon runs on past this line, so a hit at or beyond end belongs to a
        // later line. Such a line has no colon of its own and is skipped.
        size_t colon = all.find(':', i);
        // Ids are keyed as unsigned 32-bit numbers: "-2:nobody" is stored under 4294967294. The
        // first colon splits the line, so a name may contain further colons. If an id occurs
        // twice, the later line replaces the earlier name.
        if (colon != std::string::npos && colon < end)
            out[(uint32_t)strtol(all.substr(i, colon - i).c_str(), nullptr, 10)] =
                ustring(all.substr(colon + 1, end - colon - 1).c_str());
        i = end + 1;
    }
    return out;
}

// Feeds the same cache that get_starting_location searches first, so an entry added here shortens
// a later lookup of that path.
bool utar_commands::add_table_entry(const upath &path, const DIRELEMp &element)
{
    return path2direlemp_table::add_table_entry(path, element);
}

// False is not a failure: loc and element are set either way. True means the path itself was
// cached and loc points at it; false means the caller has to walk down from dirhash, starting with
// a blank element.
bool utar_commands::get_starting_location(const upath &path, ::location &loc, DIRELEMp &element,
                                          const hashcode &dirhash)
{
    DIRELEMp cached;
    // An entry may exist and still hold a null element; that counts as a miss, because the lines
    // below dereference it.
    if (path2direlemp_table::find_table_entry(path, cached) && cached) {
        debug::print("%s: Returning location from cache for '%s'", KP_FUNC, path.image('/').c_str());
        loc = cached->location();
        // The caller gets a copy of its own, so changing the element does not alter the cached
        // one.
        element = DIRELEMp(new DIRELEM(*cached));
        return true;
    }
    loc = serverlocation(dirhash);
    element = DIRELEMp(new DIRELEM());
    return false;
}

// start is const and walk moves the iterator it is given, so the walk runs on a copy and the
// caller can begin another search from start.
direlem_iter utar_commands::find_direlem_iter(const direlem_iter &start, const upath &path, upath &found,
                                              ustring &error, bool nocase)
{
    direlem_iter copy(start);
    return walk(copy, path, found, error, flags, nocase);
}

// path is both input and result. The trailing separator is dropped so that "dir/" and "dir" name
// the same starting point.
bool utar_commands::get_frompath(ustring &path)
{
    upath p(ustring::frompath(path), upath::unixkind);
    p.settrailingsep(false);
    path = p.unix_image();
    debug::print("%s frompath = \"%s\"", KP_FUNC, path.c_str());
    return true;
}

// Clears the map before reading, so a missing or damaged table leaves no ids of an earlier backup
// behind. Both cases return false and differ just in the debug line.
bool utar_commands::load_id_table(const backupmeta &b, const char *name, bool userstable)
{
    associd *map = userstable ? static_cast<associd *>(users) : static_cast<associd *>(groups);
    map->clear();
    const upath path(ustring::sprintf(".system_info/%s", name), upath::unixkind);
    fileref table;
    bool read;
    {
        // The block keeps this object alive for the one get_file call; it is destroyed before the
        // table is parsed.
        sysinfo_read reading(ref.ctx);
        read = get_file(b, table, path);
    }
    if (!read) {
        debug::print("%s: no table '%s' in the backup", KP_FUNC, path.image('/').c_str());
        return false;
    }
    if (!parse_id_table(table, *map)) {
        debug::print("%s: table '%s' does not parse", KP_FUNC, path.image('/').c_str());
        return false;
    }
    return true;
}

bool utar_commands::load_id_tables(const backupmeta &b)
{
    // Both results are taken before they are combined. Calling the loaders inside the && would
    // skip the groups table whenever the users table fails.
    bool u = load_id_table(b, "users", true);
    bool g = load_id_table(b, "groups", false);
    return u && g;
}

bool utar_commands::load_id_tables()
{
    // Uses the backup that init_container_backup stored in the context, so that call has to come
    // first. Without a context an empty record is passed on.
    return load_id_tables(ref.ctx != nullptr ? ref.ctx->prevbackup : backupmeta());
}

// Appends to names without clearing it, and names read before an exception stay there. A location
// with no entries counts as a failure, with the reason in error.
bool utar_commands::list_location_entries(const ::location &loc, std::vector<ustring> &names, ustring &error)
{
    // Building the iterator and stepping it are both inside the try, so a standard exception from
    // either becomes a false return with its text in error.
    try {
        direlem_iter it(static_cast<const baselocation &>(loc), ref.hfs);
        if (it.atend()) {
            error = ustring::sprintf("No entries found for location %s", loc.image(false).c_str());
            return false;
        }
        // Positions without an element are passed over, so true does not promise that names has
        // grown.
        for (; !it.atend(); it.next())
            if (it.current()) names.push_back(it.current()->getname());
        return true;
    } catch (const std::exception &x) {
        error = ustring::sprintf("Exception looking up entries for location %s : %s",
                                 loc.image(false).c_str(), x.what());
        return false;
    }
}

// Looks for a top-level entry whose single escaped name stands for a path of several elements, and
// rewrites searchpath in terms of it. If an entry unescapes to "/vol/home", a search for
// "/vol/home/a/b" gives that entry's raw name followed by "a/b", or the raw name alone when
// volumeonly is set. The first matching entry ends the search.
bool utar_commands::find_entified_name(const hashcode &dirhash, const upath &searchpath, ustring &result,
                                       bool volumeonly)
{
    const ustring searchtext = searchpath.image('/');
    if (!dumpfamily(pluginidentity.family()) || pluginidentity.isempty()) {
        debug::print("%s: trying to find entified name in a non-NDMP backup.", KP_FUNC);
        return false;
    }
    debug::print("%s: NDMP backup. Trying entified version of path \"%s\".", KP_FUNC, searchtext.c_str());
    std::vector<ustring> names;
    ustring error;
    if (!list_location_entries(serverlocation(dirhash), names, error)) {
        utar_say(1, "<12481>Unable to retrieve top level listing of hash: %s", dirhash.hexdigest().c_str());
        debug::print("%s: %s", KP_FUNC, error.c_str());
        return false;
    }
    // Both sides are made relative before they are compared, so a leading slash on one of them
    // does not prevent a match.
    upath search(searchpath);
    search.setabsolute(false);
    for (const ustring &raw : names) {
        upath name(ustring::unescapepath(raw), upath::unixkind);
        name.setabsolute(false);
        const int k = name.numelems();
        // k counts the elements after unescaping. One element or none means the entry does not
        // stand for a longer path.
        if (k <= 1) continue;
        const ustring left = name.image('/');
        // The comparison is by whole elements: the first k of the search path against the entry,
        // so "vol/home" does not match "vol/home2". An entry deeper than the search path fails the
        // length test below; right then just serves the debug lines.
        const ustring right =
            k <= search.numelems() ? search.slice(0, k - 1, true).image('/') : search.image('/');
        debug::print("%s: Entified path comparison: '%s' vs '%s'", KP_FUNC, left.c_str(), right.c_str());
        if (!(k <= search.numelems() && left == right)) {
            debug::print("%s: comparison fails: '%s' vs. '%s'", KP_FUNC, left.c_str(), right.c_str());
            continue;
        }
        upath found;
        found.setabsolute(searchpath.isabsolute());
        // The raw name goes in, not the unescaped one, because the backup lists the entry under
        // the raw name.
        found.push_back(raw);
        // Elements before k are already covered by the entry, so copying starts at k.
        if (!volumeonly)
            for (int i = k; i < search.numelems(); i++)
                found.push_back(search.elem(i));
        result = found.image('/');
        debug::print("%s: volume for path \"%s\" was found in backup", KP_FUNC, result.c_str());
        return true;
    }
    debug::print("%s: path \"%s\" not found errcode %s", KP_FUNC, searchtext.c_str(), error.c_str());
    return false;
}

// A backup with index 0 has no catalogue to load and counts as success. Otherwise the parsed
// catalogue is registered together with the backup's creation time, and true is returned after
// that step.
bool utar_commands::preload_zqrfiles_from_peld(const backupmeta &b)
{
    const ustring image = b.image();
    debug::print("%s for: %s", KP_FUNC, image.c_str());
    if (b.zqrindex() == 0) return true;
    fileref file;
    // A failed read, a null handle, an empty file and, inside, a parse failure all end at the one
    // message below.
    if (get_zqrfiles_xml(b, ustring("zqr_files.xml"), file) && !file.isnull() && file.size64() > 0) {
        zqrfiles_xmlp catalogue(new zqrfiles_xml());
        if (catalogue->loadXmlBackupFileList(file)) {
            zqr_interface::set_zqr_files(ustring(std::string(40, '0').c_str()), b.created(), catalogue);
            return true;
        }
    }
    utar_say(1, "<17872>Failed to pre-load zqr_files.xml from peld system_info directory");
    debug::print("Failed to pre-load zqr_files.xml from peld system_info directory for roothashlistrec: %s",
                 image.c_str());
    return false;
}

// Returns a null handle on failure, so callers must test it before use. The try covers just the
// construction; an exception thrown while the list is being parsed passes through to the caller.
zqrfiles_xmlp utar_commands::zqrfiles_from_file(const fileref &file)
{
    zqrfiles_xmlp catalogue;
    try {
        catalogue = zqrfiles_xmlp(new zqrfiles_xml());
    } catch (const std::exception &) {
        utar_say(0, "Restoring a backup from ZQR, but failed to load '.system_info/zqr_files.xml' file found "
                    "inside backup");
        return zqrfiles_xmlp();
    }
    if (!catalogue->loadXmlBackupFileList(file)) {
        utar_say(0,
                 "Restoring a backup from ZQR, but failed to parse '.system_info/zqr_files.xml' file found "
                 "inside backup");
        return zqrfiles_xmlp();
    }
    return catalogue;
}

// Returns 0 when a backup is chosen or was chosen earlier, and 177 when none matches. The marker
// is set just for a backup with a non-zero index and a context, so in other cases a second call
// makes the choice again.
int utar_commands::init_container_backup()
{
    if (containermarker != nullptr) return 0;
    backupmeta chosen;
    // The pick's own result is not needed: a failed pick leaves the empty record.
    selectbackup(chosen, !flags->after.empty() || flags->within != 0, nullptr);
    if (chosen.isnull()) {
        utar_say(1, "<5184>No matching backups found.");
        return 177;
    }
    // Stored before the index is examined, because load_id_tables without an argument reads its
    // backup from here.
    if (ref.ctx != nullptr) ref.ctx->prevbackup = chosen;
    if (chosen.zqrindex() != 0) {
        flags->zqr = true;
        if (ref.ctx != nullptr) containermarker = ref.ctx->currentcontainer;
    }
    return 0;
}

ustring utar_commands::inode_work_file(const ustring &prefix) const
{
    // The prefix comes from the backup: its separators are escaped so that
    // the work file stays one name inside vardir.
    ustring name =
        ustring::sprintf("getinode2hashtable_%d_%s", (int)getpid(), ustring::escapepath(prefix).c_str());
    std::string text = name.tostdstring();
    // 255 bytes is the usual limit for one file name on Linux. The process id stands near the
    // front, so a cut shortens the prefix and still keeps the names of two processes apart.
    if (text.size() > 255) text.resize(255);
    return ustring::pathjoin(flags->vardir, ustring(text.c_str()));
}

// The table is read from the backup into memory, written to a work file and parsed from there,
// because parse_file takes a path. True needs a complete write and a successful parse; the table's
// settings are changed even when a later step fails.
bool utar_commands::get_inode_table(const backupmeta &b)
{
    if (ref.ctx == nullptr) {
        debug::print("%s: no context to hold the table", KP_FUNC);
        return false;
    }
    inode_table &table = ref.ctx->inodetab;
    ustring prefix;
    const ustring dir = get_sysinfo_path("utar_commands::get_inode_table", b, true, prefix);
    const upath path(ustring::sprintf("%s/inode2hash", dir.c_str()), upath::unixkind);

    // One of these four conditions is enough to select the tree form. It is set before parse_file
    // runs further down.
    const bool tree = flags->streamformat_out == 11 || flags->streamformat_in == 11 ||
                      flags->pluginid.variant() == 49 || flags->zqr;
    table.use_inode_tree = tree;
    debug::print("%s Setting inodetab.use_inode_tree = %s", KP_FUNC, tree ? "true" : "false");
    table.TEST_TREE_FORMAT = flags->streamformat_out == 13;

    // Finding the volume is optional: on failure, or with an empty prefix, base_dir_offset keeps
    // its value and the table is still loaded.
    if (flags->zqr) {
        debug::print("%s looking up volume:%s", KP_FUNC, flags->ndmp_prefix.c_str());
        DIRELEMp root = b.todirelem();
        DIRELEM volume(*root);
        ustring error;
        if (!flags->ndmp_prefix.empty() &&
            get_direlem(b.location(), upath(flags->ndmp_prefix, upath::unixkind), volume, error, upath(),
                        false)) {
            table.base_dir_offset = (uint64_t)volume.location().abs_offset;
            debug::print("%s Saved offset (%ld) for volume:%s", KP_FUNC, (long)table.base_dir_offset,
                         flags->ndmp_prefix.c_str());
        } else {
            debug::print("%s Failed to find volume %s in previos (base) backup", KP_FUNC,
                         flags->ndmp_prefix.c_str());
        }
    }

    sysinfo_read reading(ref.ctx);
    fileref image;
    if (!get_file(b, image, path)) {
        debug::print("%s failed to read %s", KP_FUNC, path.image('/').c_str());
        return false;
    }
    if (flags->vardir.empty()) {
        debug::print("%s: no vardir for the work file", KP_FUNC);
        return false;
    }
    const ustring work = inode_work_file(flags->ndmp_prefix);
    // O_EXCL makes an existing file of this name an error instead of overwriting it, O_NOFOLLOW
    // refuses a symbolic link in the last path element, and mode 0600 limits access to the owner.
    int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        debug::print("%s cannot create %s: %s", KP_FUNC, work.c_str(), strerror(errno));
        return false;
    }
    ustring bytes;
    image.getdata(bytes);
    bool written = true;
    // A write may take fewer bytes than offered, so each round goes on from done. An interrupted
    // call is repeated; a result of zero ends the loop as a failure, since repeating it might
    // never finish.
    for (size_t done = 0; done < (size_t)bytes.length();) {
        ssize_t w = ::write(fd, bytes.c_str() + done, (size_t)bytes.length() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            written = false;
            break;
        }
        done += (size_t)w;
    }
    // Some file systems report a failed write at close, so its result counts too.
    if (::close(fd) != 0) written = false;
    debug::print("%s using %s", KP_FUNC, work.c_str());
    // An incomplete file is not parsed. The work file is removed whatever the outcome, which is
    // why the result is kept in a variable first.
    bool parsed = written && table.parse_file(work);
    ::unlink(work.c_str());
    if (parsed) {
        debug::print("%s parsed table successfully", KP_FUNC);
        if (debugslot(2) & 0x1000) table.debug_dump();
    } else {
        debug::print("%s got %d bytes of data, but could not parse", KP_FUNC, (int)bytes.length());
    }
    return parsed;
}

// Decides by probing: the answer is whether the entry "directory/2" can be looked up in the
// backup. With the prefix "vol1" the path becomes "vol1/directory/2".
bool utar_commands::is_inode_dumpformat(const hashcode &dirhash, const ::pluginid &plugin)
{
    const ustring pid = ustring::sprintf("%d-%s", plugin.number(), plugin.name().c_str());
    debug::print("%s pid=%s", KP_FUNC, pid.c_str());
    if (debugslot(22) & 0x100) return false;
    // The lookup is made for number -1, for family 7000 and for variant 3; other plug-ins get
    // false without reading the backup.
    if (plugin.number() != -1 && plugin.family() != 7000 && plugin.variant() != 3) return false;
    upath path(ustring("directory/2"), upath::unixkind);
    if (!flags->ndmp_prefix.empty()) path = upath(flags->ndmp_prefix, upath::unixkind) / path;
    debug::print("%s looking up %s", KP_FUNC, path.image('/').c_str());
    const ::location loc = serverlocation(dirhash);
    DIRELEM element;
    ustring error;
    bool found = get_direlem(loc, path, element, error, upath(), false);
    debug::print("%s pid=%s ret:%d", KP_FUNC, pid.c_str(), (int)found);
    return found;
}

bool utar_commands::login_to_zqr(uint32_t zqrindex)
{
    if (zqrindex == 0) return true;
    debug::print("%s zqrindex:%d streamformat-in:%d", KP_FUNC, (int)zqrindex, flags->streamformat_in);
    debug::print("%s found non-zero zqrindex %d in backup, logging into the zqr", KP_FUNC, (int)zqrindex);
    flags->zqr = true;
    const int32_t variant = flags->pluginid.variant();
    if (variant == 16 || variant == 48 || flags->streamformat_in == 12) {
        // Set before the restart, so variants 16 and 48 go into it with the same input format as a
        // run that already had 12.
        flags->streamformat_in = 12;
        utar_say(3, "<9936>Relogging into Server to support ZQR restore");
        if (ref.ctx == nullptr || !ref.ctx->restart_chunker(ref.path)) {
            utar_say(1, "<9937>Unable to relog into Server to support ZQR restore");
            return false;
        }
    }
    if (ref.ctx != nullptr && ref.ctx->zdemgr != nullptr)
        debug::print("utar_commands:: zqr is not enabled");
    else
        debug::print("%s no chunking-engine manager is held", KP_FUNC);
    return false;
}

// out is written just before true is returned, so a caller's record survives a false result.
bool utar_commands::newest_metadata_backup(backupmeta &out)
{
    backupmetalist list;
    if (!get_backuplist(list, flags->incpartials, 1, true)) return false;
    // Only a record that is a metadata backup answers, whatever the list's source returned.
    for (const backupmeta &b : list.records)
        if (b.backuptype().type() == TYPE_METADATA) {
            out = b;
            return true;
        }
    return false;
}

// A list that already holds a metadata backup is left alone. Otherwise the newest one takes the
// last place: A, B, C becomes A, B, M, and an empty list becomes M. If none is found, A, B, C
// becomes A, B, while a single record stays.
void utar_commands::add_metadata_backup(backupmetalist &list)
{
    for (const backupmeta &b : list.records)
        if (b.backuptype().type() == TYPE_METADATA) return;
    backupmeta metadata;
    if (newest_metadata_backup(metadata)) {
        if (list.records.empty())
            list.records.push_back(metadata);
        else
            list.records.back() = metadata;
        utar_say(3, "Adding Metadata Backup %s to list of backups to replicate.",
                 metadata.savesetid().shortimage().c_str());
    } else if (list.count() >= 2) {
        list.records.pop_back();
    }
}
