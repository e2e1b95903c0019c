// The archive listing's route for NDMP backups: the request's start point
// among the root's filer-path directories, and for dump-format backups the
// walk of the requested path from inode 2 by decoding the dump directory
// data of the backup, then the target directory through the dump display.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/container/dumpformat.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/dumpdisplay.h"
#include "quillet/restore/list_archive.h"
#include "quillet/restore/path2direlemp_table.h"
#include "quillet/restore/readcontext.h"
#include "quillet/restore/utar_commands.h"
#include "zqrmgr/zqr_interface.h"

#include <optional>
#include <time.h>

using namespace dumpformat;

namespace
{

// Bit 1 of debug slot 2 switches on the step-by-step messages of the container read below.
bool tracing02()
{
    return (debugslot(2) & 1) != 0;
}

// Where the lookups below an element start: its metadata location.
::location lookupbase(const DIRELEM &below)
{
    ::location loc = below.location();
    // The assignment goes through the base type, so just the baselocation part is replaced by the
    // metadata location; what ::location adds beyond it stays the element's own.
    if (std::shared_ptr<baselocation> meta = below.getmetadataid()) static_cast<baselocation &>(loc) = *meta;
    return loc;
}

// Sets the exit code of a failed container read; it ends the running stage.
void failrun(const char *reason)
{
    // Exit code 161 is shared by the seek, getobj and getdata failures of the container read. The
    // call does not leave the caller, which must still return false itself.
    RunStage::current().startTermination(161, ustring(reason), true);
}

} // namespace

// Control passes through three gates: the plug-in variant and family, the start-point search, and
// the lookup of the inode-2 element. A false from the last gate comes after root and path may have
// been moved, so the caller's catalogue listing continues from the start point with the shortened
// path. result is set just where true is returned.
bool list_archive::ndmp_route(const backupmeta &b, DIRELEM &root, upath &path, bool &result)
{
    // Variant 49 qualifies with any family, variant 3 with these four alone. The dump walk is
    // narrower still: get_inode2_de accepts family 7000 with variant 3, and the other combinations
    // end up in the catalogue listing.
    const int32_t variant = pluginid.variant(), family = pluginid.family();
    const bool ndmpfamily = family == 7000 || family == 8000 || family == 14000 || family == 15000;
    if (!(variant == 49 || (variant == 3 && ndmpfamily))) return false;
    // Copied before the start-point search shortens path; the dump listing needs the full request
    // for its messages and for the "path" attribute of the XML tree.
    const upath requested(path);
    get_ndmp_startpoint_and_path(root, path);
    DIRELEM e;
    if (!get_inode2_de(root, e)) return false;
    // The request counts as handled although nothing was listed: returning true with a false
    // result keeps the caller from trying the catalogue listing after this message.
    if (b.kind != backupmeta::kind_server) {
        utar_say(1, "Listing catalog-based Netapp backups is currently not supported");
        result = false;
        return true;
    }
    // The test is on requested, since path may be empty by now: a request for "/" or for the start
    // point itself leaves no names behind. The search also made path relative, which is undone
    // here.
    if (!requested.isempty()) path.setabsolute(true);
    ndmp_listing_active = true;
    result = ls_dumpformat(b, root, e, path, requested);
    return true;
}

// Runs in two steps: check that the work-results file exists, then scan the direct children of
// root for the filer path that holds the request. An early return, be it for a missing file, an
// empty path, no match or an exception, leaves root and startpath as they were.
void list_archive::get_ndmp_startpoint_and_path(DIRELEM &root, upath &path)
{
    utar_flags_info *flags = commands->options();
    hfs_info *hfs = commands->account().hfs;
    readcontext *ctx = commands->account().ctx;
    {
        // The work-results file is found by the plain catalogue walk.
        std::optional<readcontext::prep_for_sysinfo> plain;
        // Held in an optional because ctx may be null; the enclosing block ends the plain-walk
        // preparation before the children of root are scanned.
        if (ctx != nullptr) plain.emplace(*ctx);
        const upath results(ustring(".system_info/workresults.xml"), upath::unixkind);
        debug::print("%s looking up %s", KP_FUNC, results.image('/').c_str());
        try {
            direlem_iter start(root, hfs, false);
            upath found;
            ustring error;
            direlem_iter at =
                commands->find_direlem_iter(start, results, found, error, !flags->case_sensitive);
            // The element itself is not used. Finding it is what tells that this backup has start
            // points to search for.
            if (at.atend() || !at.current()) return;
        } catch (const std::exception &x) {
            debug::print("%s: %s", KP_FUNC, x.what());
            return;
        }
    }
    // "/" lies under no particular start point, so it is treated as the empty path and root stays
    // where it is.
    if (path.image('/') == ustring("/")) path = upath();
    if (path.isempty()) return;
    DIRELEMp winner;
    ustring winnerpath;
    // Starts below any possible element count, so the first match is taken. Later ones must be
    // strictly longer, which keeps the earlier of two equally long matches.
    int winnerlength = -1;
    try {
        for (direlem_iter it(root, hfs, false); !it.atend(); it.next()) {
            DIRELEMp child = it.current();
            if (!child || !child->isdir()) continue;
            // Both tests are needed: a directory of the backed-up data that happens to have this
            // name is not internal and remains a candidate.
            if (child->isinternal() && child->getname() == ustring(".system_info")) continue;
            ustring filer;
            // The filer path is kept in two ways: with variant 49 it is the child's name in
            // escaped form, otherwise it is the data of the child's directory record 33. A child
            // without that record is passed over, and one with null data yields an empty
            // candidate, which the test below rejects.
            if (pluginid.variant() == 49) {
                filer = ustring::unescapepath(child->getname());
            } else {
                dirrecref r33 = child->dirrecs()->find(33);
                if (r33.isnull()) continue;
                fileref data = r33->getdata();
                if (!data.isnull()) data.getdata(filer);
            }
            const upath candidate(filer, upath::unixkind);
            if (candidate.isempty() || !(candidate == path || path.isunder(candidate))) continue;
            // The deepest start point wins. For the request /vol/v1/q/f with candidates /vol/v1
            // and /vol/v1/q, the second has more elements and replaces the first, whichever order
            // they come in.
            if (candidate.numelems() > winnerlength) {
                winnerlength = candidate.numelems();
                winner = DIRELEMp(new DIRELEM(*child));
                winnerpath = filer;
            }
        }
    } catch (const std::exception &x) {
        // A scan that breaks off is discarded whole, even if a match was already found, since a
        // deeper one might have followed.
        debug::print("%s: %s", KP_FUNC, x.what());
        return;
    }
    if (!winner) return;
    // Escaped again because init_container later looks this path up in the backup to get the
    // volume element, and there the filer path is one directory name.
    startpath = upath(ustring::escapepath(winnerpath), upath::unixkind);
    debug::print("%s found direlem for %s, location=%s", KP_FUNC, winnerpath.c_str(),
                 winner->gethash().shorthex().c_str());
    // Drops the elements covered by the winner, counted in the same way as winnerlength:
    // /vol/v1/q/f below /vol/v1/q leaves f, relative to the new root.
    path = path.slice(winnerlength, path.numelems(), true);
    path.setabsolute(false);
    root = *winner;
}

// Looks up the object path of inode 2 below root and copies the element found there into e. False
// means that this is no dump listing, not that the run failed; exceptions of the lookup are logged
// and count as not found.
bool list_archive::get_inode2_de(const DIRELEM &root, DIRELEM &e)
{
    // Bit 0x100 of debug slot 22 turns the dump listing off, so that such backups are listed
    // through the catalogue instead.
    if (debugslot(22) & 0x100) return false;
    if (!(pluginid.family() == 7000 && pluginid.variant() == 3)) return false;
    // Kept in the member, since init_container repeats this lookup after it has settled the volume
    // element; this method therefore has to run first.
    inode2path = inode_to_objectpath(2, KIND_DIRECTORY, false);
    debug::print("%s looking up %s", KP_FUNC, inode2path.image('/').c_str());
    utar_flags_info *flags = commands->options();
    try {
        direlem_iter start(root, commands->account().hfs, false);
        upath found;
        ustring error;
        direlem_iter at =
            commands->find_direlem_iter(start, inode2path, found, error, !flags->case_sensitive);
        if (at.atend() || !at.current()) return false;
        e = *at.current();
    } catch (const std::exception &x) {
        debug::print("%s: %s", KP_FUNC, x.what());
        return false;
    }
    // The medium of the inode-2 element decides this option for the run, and it is cleared as well
    // as set here.
    flags->zqr = e.location().media == ::location::media_zqr;
    return true;
}

// Resolves findpath name by name to an inode, then feeds that directory's data to the display,
// which produces the entries. Failures while resolving return false at once and print no tree;
// failures while displaying just make the result false, so what was collected is still printed,
// with the totals if requested.
bool list_archive::ls_dumpformat(const backupmeta &key, const DIRELEM &dumproot, DIRELEM &e,
                                 const upath &findpath, const upath &fullpath)
{
    utar_flags_info *flags = commands->options();
    const ustring full = fullpath.image('/');
    utar_say(3, "<8510>Processing NetApp listing '%s'", full.c_str());
    debug::print("%s '%s' de:%s de.hash:%s de.loc:%s", KP_FUNC, full.c_str(), e.getname().c_str(),
                 e.gethash().shorthex().c_str(), e.location().image(true).c_str());
    // Must come before e is used for reading: it may replace e with a freshly looked-up inode-2
    // element. If no container can be opened, traverse_chunks falls back to the data reader.
    init_container(e, key, dumproot);
    const bool xml = commands->isxml();
    xml_messagep browse(new xml_message(ustring("browse")));
    browse->setattr(ustring("path"), full);
    // The request's XML document is the listing: it is printed, not dropped.
    auto printbrowse = [&]() {
        if (xml) utar_say(4, "%s", browse->simage(ustring("\n"), true).c_str());
    };

    // An empty path shows the root directory alone, as a made-up element stamped with the current
    // time. No dump data is read, and the totals are not reached.
    if (findpath.isempty()) {
        DIRELEM top;
        const uint32_t now = (uint32_t)time(nullptr);
        top.set_fields_nohash(now, now, now, 0, 16, ustring("/"));
        top.set_isdir(true);
        if (xml) {
            xml_messagep x = top.listing_xml(ustring(), true, nullptr, nullptr, nullptr);
            if (!x.isnull()) browse->children.push_back(x);
            printbrowse();
        } else {
            DIRELEM::listingcolumns cols;
            cols.path = ustring("/");
            cols.recordform = flags->web_format;
            // Plain output shows the bare "/" after the inode column, verbose output the full line
            // after it, and web format the record without that column.
            ustring text = flags->verbose || flags->web_format ? top.listing_line(cols) : ustring("/");
            if (!flags->web_format)
                text = ustring::concat(ustring::sprintf("%10llu ", (unsigned long long)top.effective_inode()),
                                       text);
            utar_say(4, "%s", text.c_str());
        }
        return true;
    }

    // Names come from the directory data, elements from inode paths below dumproot. For /a/b the
    // root element is skipped, a is searched in the data of inode 2 and gives, say, 71; the
    // element of inode 71 is fetched, and b is searched in its data.
    uint32_t curinode = 2;
    // Taken after init_container, so that it belongs to the element e now holds.
    hashcode curhash = e.gethash();
    for (int i = 0; i < findpath.numelems(); i++) {
        const ustring name = findpath.elem(i);
        debug::print("%s findpath in loop findpath[%d]='%s' curhash:%s", KP_FUNC, i, name.c_str(),
                     curhash.shorthex().c_str());
        // The root of a rooted path is inode 2 itself.
        if (name.empty() || name == ustring("/")) continue;
        // Goes in as the inode of the directory searched and comes back as that of the name. A
        // failed search can set it to 0, hence the copy; curinode moves on once the child's
        // element is in hand.
        uint32_t found = curinode;
        if (!find_in_directory(curhash, e, name, found)) {
            utar_say(1, "<8511>Unable to find path \"%s\".", findpath.image('/').c_str());
            return false;
        }
        // The directory form is used for the last name too, so the target of the request is looked
        // up as a directory like those above it.
        const upath inodepath = inode_to_objectpath(found, KIND_DIRECTORY, false);
        debug::print("%s  foundinode:%x(%d) %s findpath[%d]='%s'", KP_FUNC, found, (int)found,
                     inodepath.image('/').c_str(), i, name.c_str());
        DIRELEM next(dumproot);
        ustring error;
        if (!commands->get_direlem(lookupbase(dumproot), inodepath, next, error, upath(), false)) {
            utar_say(1, "<5186>\"%s\" not found in backup. (%s)", inodepath.image('/').c_str(),
                     error.c_str());
            return false;
        }
        e = next;
        curinode = found;
        curhash = e.gethash();
        debug::print("%s Found inode %x(%d) for path %s", KP_FUNC, found, (int)found, name.c_str());
    }
    debug::print("%s Found inode %x(%d) for path %s", KP_FUNC, curinode, (int)curinode,
                 findpath.image('/').c_str());

    // A type map that cannot be loaded is merely logged; the display then works with typemap as it
    // was left.
    fileref typemap;
    if (pluginid.family() == 7000 && !display::load_typemap(commands, dumproot, typemap))
        debug::print("Could not initialize type map data from %s", "inode.type.map");
    bool result = true;
    {
        // Clamped before the cast: a setting of -1 would otherwise become 4294967295.
        const uint32_t threshold =
            flags->netapp_browse_threshold > 0 ? (uint32_t)flags->netapp_browse_threshold : 0;
        const bool fast = flags->fast_netapp_browse;
        display d(xml, flags->verbose != 0, flags->web_format, threshold, commands, dumproot, browse, typemap,
                  fast);
        bool keepgoing = true;
        if (!traverse_chunks(curinode, curhash, e, d, keepgoing)) result = false;
        // Checked apart from the read, because traverse_chunks also returns true when there was no
        // reader and the decoder received nothing.
        if (!d.finished()) result = false;
        if (fast) {
            debug::print("Use fast method to browse NetApp backup");
            // The ordinary browse is the fallback and does not by itself make the result false;
            // missing() is asked after either way.
            if (!d.fast_browse()) {
                utar_say(1, "Could not traverse PELD to get all child direlems");
                d.browse_ordinary();
            }
        }
        // An entry missing from the backup leaves the listing incomplete.
        if (d.missing()) result = false;
    }
    debug::print("%s after search curhash:%s foundinode:%d", KP_FUNC, curhash.shorthex().c_str(),
                 (int)curinode);
    // Changes names inside the tree, so it has to precede the printing. Bit 0x200 of debug slot 29
    // leaves the names uncorrected.
    if (xml && flags->view == utar_flags_info::view_redirect && (debugslot(29) & 0x200) == 0)
        prepend_path_to_listing(browse);
    printbrowse();
    if (flags->totals) {
        const ustring total = ustring::sprintf("%llu", (unsigned long long)commands->totalbytes());
        if (flags->web_format)
            output::printstdout("size: %s\n", total.c_str());
        else
            utar_say(5, "%s bytes total.", total.c_str());
    }
    return result;
}

// Settles client, backup number and volume element in turn, then opens the container that the
// volume element's location names. Nothing is returned: on failure the container member stays
// empty, and traverse_chunks takes that as the sign to use the data reader.
void list_archive::init_container(DIRELEM &e, const backupmeta &key, const DIRELEM &dumproot)
{
    debug::print("%s with loc:%s", KP_FUNC, e.location().image(true).c_str());
    // A second call leaves e untouched as well, so the replacement of e further down happens just
    // on the way to the first successful open.
    if (container) return;
    utar_flags_info *flags = commands->options();
    flags->extract = true;
    if (commands->init_container_backup() != 0 || commands->container() == nullptr) return;
    // The appliance access of the run: the container a restore reads, with
    // its session handle.
    ucontainer::base *access = static_cast<ucontainer::base *>(commands->container());
    readcontext *ctx = commands->account().ctx;
    // The client and backup of the backup selected above; an empty client
    // id opens nothing.
    const backupmeta selected = ctx != nullptr && !ctx->prevbackup.isnull() ? ctx->prevbackup : key;
    ::location at = e.location();
    // The first non-empty client id wins: the element's location, the option, the appliance
    // access, then the read context. The backup number likewise comes from the location unless it
    // is 0, in which case the selected backup supplies it.
    ustring client = at.clientid;
    if (client.empty()) client = flags->clientid;
    if (client.empty()) client = access->clientid;
    if (client.empty() && ctx != nullptr) client = ctx->fill_in_location_clientid_and_backupid(at).clientid;
    const uint64_t number = at.backupid != 0 ? at.backupid : selected.savesetid_value();
    debug::print("%s cid:%s", KP_FUNC, client.c_str());

    ::location vl = volumeelem.location();
    vl.backupid = number;
    volumeelem.set_location(vl, false);
    ustring error;
    if (startpath.isempty()) {
        // No start point: the dump's root is the volume.
        volumeelem = dumproot;
    } else if (!commands->get_direlem(key.location(), startpath, volumeelem, error, upath(), false)) {
        utar_say(1, "Could not retrieve volume level direlem for %s", startpath.image('/').c_str());
        return;
    }
    if (ctx != nullptr)
        ctx->set_location_info(ustring("list_archive::init_container"), key.location(), volumeelem);
    // Lasts only if the lookup below fails; on success e is replaced whole by the inode-2 element.
    e.set_location(volumeelem.location(), false);
    DIRELEM inode2(dumproot);
    if (!commands->get_direlem(lookupbase(dumproot), inode2path, inode2, error, upath(), false)) {
        utar_say(1, "Could not retrieve directory/2 direlem");
        return;
    }
    e = inode2;
    // The container is that of the volume element, not of inode 2; the individual directories are
    // then reached by their offsets in it.
    const unsigned containerid = volumeelem.location().containerid;
    fileref file;
    zqrfiles_xmlp catalogue;
    zqr_interface::open_container(file, access->zqrhandle, flags->zqr_storageunit, client, number,
                                  containerid, ustring("FWDB"), ustring("2.0"), catalogue);
    debug::print("context::open_container qmsf");
    if (file.isnull() || file.get()->iserror(0)) {
        debug::print("%s: container %u of backup %llu cannot be opened", KP_FUNC, containerid,
                     (unsigned long long)number);
        return;
    }
    container =
        ucontainer::basep(new qmsf_container(file, 2, (int)e.location().media, containerid, nullptr, false));
}

// Hands the directory's data to the decoder as a single chunk. True means that no read or decode
// error occurred, not that the directory was complete; callers ask the decoder's finished() for
// that.
bool list_archive::traverse_chunks(uint32_t inode, const hashcode &hash, const DIRELEM &e,
                                   dumpformat_directory &decoder, bool &keepgoing)
{
    debug::print("%s %d : %s de.loc:%s", KP_FUNC, (int)inode, hash.shorthex().c_str(),
                 e.location().image(true).c_str());
    keepgoing = true;
    const uint32_t media = e.location().media;
    fileref file;
    // All three conditions must hold. An element that has a hash goes to the data reader even
    // while the container is open.
    if (hash.isnull() && media >= ::location::media_zqr && container) {
        file.create_filelist(10240);
        if (!read_file_from_ucontainer(e, file)) {
            utar_say(1, "Reading file from ucontainer failed for %d.", (int)inode);
            return false;
        }
    } else {
        // Not in an open container: the data comes through the account's
        // data reader, as the backup's other files do; without one there is
        // nothing to read.
        hfs_info *hfs = commands->account().hfs;
        if (hfs == nullptr || hfs->data == nullptr) return true;
        if (!hfs->data->read(e, file)) {
            utar_say(1, "Reading file from ucontainer failed for %d.", (int)inode);
            return false;
        }
    }
    return decoder.append_chunk(file, keepgoing);
}

// Runs the directory data through a search decoder. inode is left alone if the read fails or the
// data is incomplete, but becomes 0 when the name is absent, since 0 serves as "not found".
bool list_archive::find_in_directory(const hashcode &hash, const DIRELEM &e, const ustring &name,
                                     uint32_t &inode)
{
    search_dir s(name);
    bool keepgoing = true;
    if (!traverse_chunks(inode, hash, e, s, keepgoing)) return false;
    if (!s.finished()) return false;
    inode = s.found();
    return inode > 0;
}

// Seeks to the element's absolute offset and appends object after object to file until the
// element's size is reached. Two counters run: remaining for the whole file and left for the
// current object. With 100000 bytes in objects of 60000 and 40000, remaining is 40000 after the
// first, so another object is fetched, and 0 after the second, which ends the read.
bool list_archive::read_file_from_ucontainer(const DIRELEM &e, fileref &file)
{
    const bool trace = tracing02();
    const ::location at = e.location();
    if (trace) {
        debug::print("%s: direlem absoffset = %s", KP_FUNC,
                     ustring::sprintf("%lld", (long long)at.abs_offset).c_str());
        debug::print("%s: PROCESSING ZQR, path=%s location: %s", KP_FUNC, e.getpath().image('/').c_str(),
                     at.image(true).c_str());
    }
    const ustring path = e.getpath().isempty() ? e.getname() : e.getpath().image('/');
    int rc = container->seekobj(at.abs_offset, 0);
    if (rc != 0) {
        debug::print("%s: processing ucontainer, seek failed: %s", KP_FUNC, ucontainer_errortext(rc).c_str());
        utar_say(0, "Failed to restore file \"%s\", get container offset failed", path.c_str());
        failrun("get ucontainer offset failed for file system restore");
        return false;
    }
    int64_t remaining = (int64_t)e.file_size();
    // An empty file succeeds without data, but after the seek, so a bad offset is still reported
    // for it.
    if (remaining < 1) return true;
    for (;;) {
        if (trace)
            debug::print("%s: Calling getobj(), range size:%s remaining size:%s", KP_FUNC,
                         ustring::sprintf("%llu", (unsigned long long)e.file_size()).c_str(),
                         ustring::sprintf("%lld", (long long)remaining).c_str());
        udirelemp obj;
        fileoffset size = 0;
        rc = container->getobj(obj, size);
        if (rc != 0 || obj.isnull()) {
            debug::print("%s: processing ucontainer, getobj failed: %s", KP_FUNC,
                         ucontainer_errortext(rc).c_str());
            utar_say(0, "Failed to restore file \"%s\", getobj failed", path.c_str());
            failrun("ucontainer offset failed for file system restore");
            return false;
        }
        if (trace)
            debug::print("%s: getobj() returned object name:%s, size:%s, "
                         "location:'%s'",
                         KP_FUNC, obj->getname().c_str(), ustring::sprintf("%lld", (long long)size).c_str(),
                         obj->location().image(true).c_str());
        // Objects without data are passed over, except an ascend object, which ends the file
        // whatever remaining still says.
        if (size < 1) {
            if (obj->isAscend()) {
                debug::print("%s: getobj() returned ascend object; file read "
                             "is complete",
                             KP_FUNC);
                return true;
            }
            continue;
        }
        int64_t left = (int64_t)size;
        // The run's stage is tested before each block, so a termination begun elsewhere stops the
        // read between blocks.
        while (left > 0 && RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
            if (trace)
                debug::print("%s: Calling getdata(), object size:%s sizeleft:%s", KP_FUNC,
                             ustring::sprintf("%lld", (long long)size).c_str(),
                             ustring::sprintf("%lld", (long long)left).c_str());
            fileref data;
            fileoffset offset = 0;
            rc = container->getdata(left, data, offset);
            if (rc == ucontainer::err_endoffile) {
                debug::print("%s: getdata() returned \"pce__end_of_file\"", KP_FUNC);
                // Ends this object, not the file: if bytes are still due, the outer loop asks for
                // the next object.
                break;
            }
            if (rc != 0) {
                debug::print("%s: processing ucontainer, getdata failed: %s", KP_FUNC,
                             ucontainer_errortext(rc).c_str());
                utar_say(0, "Failed to restore file \"%s\", getdata failed", path.c_str());
                failrun("ucontainer getdata failed for file system restore");
                return false;
            }
            const int64_t n = data.isnull() ? 0 : (int64_t)data.size64();
            if (trace)
                debug::print("%s: getdata() returned data size:%s, offset:%s", KP_FUNC,
                             ustring::sprintf("%lld", (long long)n).c_str(),
                             ustring::sprintf("%lld", (long long)offset).c_str());
            // No bytes and no end: the object cannot be read further.
            if (n == 0) break;
            left -= n;
            if (trace)
                debug::print("%s: Adding bytes to output. size:%s", KP_FUNC,
                             ustring::sprintf("%lld", (long long)n).c_str());
            ustring bytes;
            data.getdata(bytes);
            // The length is passed explicitly, since directory data is binary and may contain zero
            // bytes.
            file.append(bytes.c_str(), bytes.length());
            remaining -= n;
        }
        if (remaining < 1) return true;
        // The run left its running stage: the read cannot finish.
        if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) return false;
    }
}
