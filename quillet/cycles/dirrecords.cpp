// The directory records of nbackdir: the header and footer a directory
// writes into its container (or copies from the previous backup when the
// file index finds it unchanged), and the entries a caller adds by hand.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/filemem.h"
#include "quillet/base/output.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/base/xmldoc.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdata.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/file_index.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"

#include <inttypes.h>
#include <new>
#include <time.h>

namespace
{
output *out()
{
    return output::global();
}
} // namespace

void nbackdir::container_begindir(const DIRELEMp &element, const char *caller)
{
    container_record(true, element, caller);
}

void nbackdir::container_enddir(const DIRELEMp &element, const char *caller)
{
    container_record(false, element, caller);
}

void nbackdir::container_record(bool header, const DIRELEMp &element, const char *caller)
{
    if (element.get() == nullptr) return;
    ustring p = element->getpath().image('/');
    if (no_container_records) {
        if (header)
            debug::print("nbackdir::container_begindir  No header added to container for '%s'", p.c_str());
        else
            debug::print("nbackdir::container_enddir  No footer added to container for '%s'", p.c_str());
        return;
    }
    if (info->container.get() == nullptr) return;
    // A folder copied whole has its footer in already.
    if (!header && whole_copied) return;
    // Every container has an identifier (its number as text), so each record
    // is first looked up; a full backup's fresh index only answers misses.
    location loc;
    int found = lookup_record(header, element, p, loc);
    place_record(header, found, element, p, loc, caller);
}

bool nbackdir::check_cache(bool begindir, const DIRELEMp &element, const ustring &path)
{
    location loc;
    int found = lookup_record(begindir, element, path, loc);
    return found == 2 ? copy_record(begindir, element, path, loc) : found == 1;
}

void nbackdir::place_record(bool header, int found, const DIRELEMp &element, const ustring &path,
                            location &loc, const char *caller)
{
    if (found == 1 || (found == 2 && copy_record(header, element, path, loc))) return;
    if (header)
        begin_dir(info->container, *element, caller);
    else
        end_dir(info->container, *element, caller, path);
}

int nbackdir::lookup_record(bool begindir, const DIRELEMp &element, const ustring &path, location &loc)
{
    DIRELEM &e = *element;
    if (flags != nullptr && flags->usearchiveattr && (e.get_extattr2() & 0x40) != 0) return 0;
    savesetinfo *a = info->asset;
    if (a == nullptr || !a->fileindex) return 0;
    bool detect = flags != nullptr && flags->detect_acl_changes;
    if ((debugslot(2) & 0x8) != 0)
        debug::print("nbackdir::check_cache(begindir=%d) calling fcache lookup(\"%s\", mtime=%d, "
                     "detect_acl_changes=%d",
                     (int)begindir, path.c_str(), (int)e.base_mtime(), (int)detect);
    // The index keys directories by their path without the trailing separator.
    upath saved = e.getpath();
    if (saved.hastrailingsep()) {
        upath bare = saved;
        bare.settrailingsep(false);
        e.setpath(bare);
    }
    file_metadata md;
    uint8_t present = 0;
    ustring id;
    file_index_change result = file_index_absent;
    try {
        result = a->fileindex->lookup_previous(element, loc, md, present, id);
        // A folder whose attributes, ACLs or change time moved gets a fresh
        // record: the old one would bring back what it held before.
        if (present) result = file_index_check_metadata(result, a->fileindex->get_version(), md, e, detect);
    } catch (const Exception &x) {
        if (output *o = out())
            o->print(3, "Unable to query the metadata for '%s': %s (%d).", path.c_str(), x.what(),
                     x.errcode());
        result = file_index_absent;
        present = 0;
        // Written afresh, the folder is still this backup's to keep.
        id = file_index_path_id(e.getpath());
    }
    e.setpath(saved);
    // A new directory is recorded too: the commit of a carried-over index
    // drops every record this backup did not name, and with a folder's
    // record everything below it.
    ustring why;
    if (begindir && !a->fileindex->keep_current(id, why)) {
        if (output *o = out())
            o->print(1, "Unable to update the metadata for '%s': %s (%d).", path.c_str(), why.c_str(), 0);
        if (cycleassets *r = cycleassets::of(ctx))
            r->fail_asset(saved, info->assetname,
                          ustring::sprintf("Unable to update the metadata. Error: %s", why.c_str()));
    }
    if (result != file_index_unchanged) {
        e.cachestate = present ? 1 : 0;
        debug::print("nbackdir::check_cache(begindir=%d) filename_cache miss %s", (int)begindir,
                     path.c_str());
        debug::print("nbackdir::cache entry is '%s' for %s", present ? "present" : "absent", path.c_str());
        return 0;
    }
    e.cachestate = 2;
    debug::print("Location  header = %" PRId64 ", footer = %" PRId64 ", coverage = %" PRId64
                 ", offset=%" PRId64 ", checksum = %u",
                 loc.header_size, loc.footer_size, loc.coverage_size, loc.abs_offset, loc.chksum);
    // Size-limited containers are not copied into: the hit only marks the element.
    if (uses_size_limited()) return 1;
    if (loc.media == location::media_zqr) {
        if (loc.chksum != 0 && loc.chksum != ucontainer::badchecksum) {
            loc.chktype = 1;
        } else if (loc.chksum == 0 && loc.chktype == 0 && loc.hdrchksum == 0 && loc.bdychksum == 0 &&
                   loc.ftrchksum == 0) {
            // The index keeps one checksum word and no status words, so a
            // region whose lane sum is 0 (a folder holding one empty folder of
            // the same attributes cancels out) reads as unsummed. Its records
            // are written afresh; only a location without a region is worth a
            // warning.
            if (loc.coverage_size > 0)
                debug::print(
                    "nbackdir::check_cache(begindir=%d): %s sums to 0; its records are written afresh",
                    (int)begindir, path.c_str());
            else if (output *o = out())
                o->print(2, "Cache hit for %s has no checksum", path.c_str());
            return 0;
        } else {
            debug::print("nbackdir::check_cache(begindir=%d): Checksum for %s has a %#x value", (int)begindir,
                         path.c_str(), loc.chksum);
            if ((debugslot(10) & 0x2000000) != 0) {
                if (output *o = out())
                    o->print(2,
                             "Ignoring filename cache entry use for '%s' (begindir:%d) because of checksum "
                             "value %#x",
                             path.c_str(), (int)begindir, loc.chksum);
                return 0;
            }
            loc.chktype = 1;
        }
    }
    return 2;
}

bool nbackdir::copy_record(bool begindir, const DIRELEMp &element, const ustring &path, location &loc)
{
    DIRELEM &e = *element;
    ucontainer::base &c = *info->container;
    // The record is copied from the container of the current one's number in
    // the previous backup (the index's backup id, else the container's
    // default). A record the index places in a container of another number
    // would be read from the wrong file: it is written afresh instead.
    uint32_t current = c.getcontainerid();
    if (loc.containerid != 0 && loc.containerid != current) {
        debug::print("nbackdir::check_cache(begindir=%d): %s lies in container %u, not in %u; not copied",
                     (int)begindir, path.c_str(), loc.containerid, current);
        return false;
    }
    loc.containerid = current;
    location from = loc;
    int rc = begindir ? c.synthbegindir(loc, e) : c.synthenddir(loc, e, 0);
    debug::print(
        "nbackdir::check_cache(begindir=%d): ucontainer synthdir_%s %s ret:%d \nfrom_loc: %s \nto_loc: %s",
        (int)begindir, begindir ? "begin" : "end", path.c_str(), rc, from.image(false).c_str(),
        e.location().image(false).c_str());
    return rc == 0;
}

void nbackdir::open_records(bool listed)
{
    DIRELEMp element = info->direlemp;
    // Only a folder whose entries can all be settled in one call, with
    // nothing of its own beside them (no hidden folder, no security child,
    // no second group), holds its header.
    bool may = listed && element.get() != nullptr && !element->islink() && !no_container_records &&
               info->container.get() != nullptr && !manual && traverse_depth >= 2 && !more_dirgroups &&
               hidden_element.get() == nullptr && !skip_contents && walker != nullptr && walker->size() > 0 &&
               walker->size() < (size_t)flush_interval && startfile == filecycle && info->use_container &&
               !journaled() && (debugslot(5) & 0x8000) == 0 && (debugslot(5) & 0x20000) == 0 &&
               !uses_size_limited();
    if (!may) {
        container_begindir(element, "nbackdir::initialize_dir");
        return;
    }
    ustring p = element->getpath().image('/');
    ::location loc;
    int found = lookup_record(true, element, p, loc);
    ucontainer::base &c = *info->container;
    const uint32_t current = c.getcontainerid();
    std::vector<heldentry> &pool = heldpool();
    // Only where the folder would lie where it lay (nothing before it in the
    // container grew or shrank): its entries' records then stay as they are,
    // and one that must be copied entry by entry after all costs no more
    // than it would have. Behind a change every record is rewritten anyway.
    if (found == 2 && loc.media == location::media_zqr &&
        (loc.containerid == 0 || loc.containerid == current) && pool.empty() &&
        c.get_curroffset() == loc.abs_offset) {
        loc.containerid = current;
        held_source = loc;
        header_held = true;
        held = &pool;
        // The place the header's copy gives the folder, which its entries take.
        element->setdataloc(c.copiedheader(loc, *element));
        return;
    }
    place_record(true, found, element, p, loc, "nbackdir::initialize_dir");
}

std::vector<nbackdir::heldentry> &nbackdir::heldpool()
{
    thread_local std::vector<heldentry> pool;
    return pool;
}

void nbackdir::release_held(bool &started)
{
    if (!header_held) return;
    header_held = false;
    DIRELEMp element = info->direlemp;
    ustring p = element->getpath().image('/');
    ::location predicted = element->location();
    ::location loc = held_source;
    place_record(true, 2, element, p, loc, "nbackdir::initialize_dir");
    ::location made = element->location();
    if (made.abs_offset != predicted.abs_offset || made.header_size != predicted.header_size ||
        made.hdrchksum != predicted.hdrchksum)
        debug::print("%s: the header of '%s' lies at %s, not at %s as held", KP_FUNC, p.c_str(),
                     made.image(false).c_str(), predicted.image(false).c_str());
    // The list stays taken (not empty) while the entries go in: no folder
    // a cycle started below may run holds a header before it is cleared.
    std::vector<heldentry> &entries = *held;
    held = nullptr;
    for (heldentry &h : entries) {
        workelem *w = nullptr;
        try {
            w = new workelem(info, h.element->getpath(), h.element, info->asset);
        } catch (const std::bad_alloc &) {
            seterror(this, 1, "nbackdir::release_held Out of Memory");
            ncollected++;
            continue;
        }
        nbackfile::readiness r;
        r.prev = h.prev;
        nbackfile::settled s = started ? nbackfile::settle_no : nbackfile::settle_copy(ctx, w, r);
        if (s != nbackfile::settle_no) {
            settled_entry(h.index, h.element.get(), s);
            settled_in = w->container;
            delete w;
        } else {
            flush_settled();
            started = true;
            start_file_cycle(h.index, w);
        }
    }
    entries.clear();
}

void nbackdir::finish_held(bool &started)
{
    if (!header_held) return;
    ucontainer::base &c = *info->container;
    const uint32_t current = c.getcontainerid();
    // Kept for the next folder of this thread: a fresh list each time costs
    // more in the allocator than the copy saves.
    thread_local std::vector<std::pair<DIRELEM *, const ::location *>> entries;
    entries.clear();
    std::vector<heldentry> &list = *held;
    bool placeable = !started && !list.empty() && !more_dirgroups;
    for (size_t i = 0; placeable && i < list.size(); i++) {
        ::location &l = list[i].prev;
        // As a copy one by one: an object of another container is read again.
        placeable = l.containerid == 0 || l.containerid == current;
        l.containerid = current;
        entries.emplace_back(list[i].element.get(), &l);
    }
    ::location source = held_source;
    int rc = placeable ? c.synthwholedir(source, *info->direlemp, entries) : ucontainer::err_synthdata;
    entries.clear();
    if (rc == ucontainer::err_synthdata) {
        release_held(started);
        return;
    }
    header_held = false;
    whole_copied = true;
    if (rc != 0) {
        if (output *o = out())
            o->print(1, "The copy of unchanged folder '%s' could not be written (%s).",
                     info->direlemp->getpath().image('/').c_str(), ucontainer_errortext(rc).c_str());
        seterror(this, 1, "");
    } else if (debug::global() == nullptr || debug::global()->enabled()) {
        debug::print("nbackdir: '%s' copied whole with its %zu entries",
                     info->direlemp->getpath().image('/').c_str(), list.size());
    }
    for (heldentry &h : list) {
        const DIRELEMp &e = h.element;
        settled_entry(h.index, e.get(),
                      rc == 0 ? nbackfile::settle_placed(ctx, info->assetname, e, e->getpath(), &h.prev)
                              : nbackfile::settle_failed);
    }
    list.clear();
    held = nullptr;
}

bool nbackdir::uses_size_limited() const
{
    return ctx != nullptr && info != nullptr && ctx->asset_rollover(info->assetname);
}

int nbackdir::do_direlem(const upath &fullpath, int attributes, int kind, bool dont_stat, bool follow,
                         DIRELEMp *outelem)
{
    ustring p = fullpath.image('/');
    if ((debugslot(2) & 0x18) != 0)
        debug::print("%s (this:%p) creating and adding DIRELEM with de.fullpath='%s', "
                     "attributes=%d, "
                     "kind=%d, dont_stat=%d, follow=%d, direlemp=%p)",
                     KP_FUNC, (void *)this, p.c_str(), attributes, kind, (int)dont_stat, (int)follow,
                     (void *)outelem);
    DIRELEMp e;
    if (dont_stat) {
        e = DIRELEMp(new DIRELEM());
        e->reset();
        uint32_t now = (uint32_t)time(nullptr);
        e->set_fields(hashcode::nullhash(), now, now, now, 0, (uint8_t)attributes, fullpath.stripdir());
        e->setpath(fullpath);
        if (kind == 1)
            e->set_unixattrs(0666, 0, 0);
        else if (kind == 2)
            e->set_inodeinfo(0, 0, 1);
    } else {
        e = DIRELEMp(new DIRELEM(fullpath, false, follow));
    }
    if (flags != nullptr && flags->mapi) e->set_mapi();
    if (flags != nullptr && flags->from_stdin) {
        e->set_nodata(true);
        if (flags->streamformat_in == 0) e->set_nominalsize(0);
    }
    int index = add_element(e);
    if ((debugslot(2) & 0x8) != 0)
        debug::print("%s (this:%p) added direlem with peld path='%s' to elements at offset %.0f", KP_FUNC,
                     (void *)this, p.c_str(), (double)index);
    if (flags != nullptr && flags->xmlunentitifyvqdpaths) {
        ustring before = e->getname();
        ustring after = xmldoc_unentitify(before);
        if (after != before) {
            e->setname(after);
            debug::print("%s unentitified name '%s' to '%s'", KP_FUNC, before.c_str(), after.c_str());
        }
    }
    if (outelem != nullptr) *outelem = e;
    nforked++;
    return index;
}

void nbackdir::do_file(const ustring &name, int attributes, const fileref &given, bool usecontainer)
{
    // A synthetic file without content is an empty file: nothing on disk
    // stands behind it for a file cycle to read.
    fileref data = given;
    if (data.get() == nullptr && (attributes & 0x20) != 0) data = fileref(new filemem(""));
    ustring sizetext = ustring::sprintf("%" PRIu64, (uint64_t)data.size64());
    debug::print("%s(%s), attr=%d, datasize=%s", KP_FUNC, name.c_str(), attributes, sizetext.c_str());
    bool ismapi = info->direlemp.get() != nullptr && info->direlemp->ismapi();
    upath path(info->path, name);
    DIRELEMp e(new DIRELEM());
    if ((attributes & 0x20) != 0) {
        if (output *o = out())
            o->printlevel(3, 3, "<5084>Sending %s to server (%s bytes)", name.c_str(), sizetext.c_str());
        e->reset();
        uint32_t now = (uint32_t)time(nullptr);
        e->set_fields(hashcode::nullhash(), now, now, now, data.size64(), (uint8_t)attributes, name);
        e->setpath(path);
        if (ismapi) e->set_mapi();
        // Written straight into the container, the entry needs no data child.
        if (usecontainer && info->container.get() != nullptr) {
            writesynthetic(e, data);
            return;
        }
    } else {
        e->setpath(path);
        e->setname(name);
        if (ismapi) e->set_mapi();
    }
    int index = add_element(e);
    workelem *w = nullptr;
    try {
        if (data.get() != nullptr) {
            w = new workelem(info, path, e, filestatsref(), data, info->asset);
            w->use_container = usecontainer ? 1 : 0;
            total += data.size64();
            nforked++;
            new nbackdata(this, w, index, false, usecontainer);
            return;
        }
        w = new workelem(info, path, e, info->asset);
        w->use_container = usecontainer ? 1 : 0;
    } catch (const std::bad_alloc &) {
        delete w;
        seterror(this, 1, "nbackdir::do_file Out of Memory");
        return;
    }
    nforked++;
    if (startfile == nullptr || startfile(this, w, index) == nullptr) {
        // Counted as collected with the error set, as a walked file without a cycle.
        if (output *o = out()) o->print(1, "No file cycle for '%s'.", path.image('/').c_str());
        delete w;
        seterror(this, 1, "");
        ncollected++;
    }
}

int nbackdir::writesynthetic(const DIRELEMp &e, const fileref &data)
{
    if (!writedirect(*e, data)) return -1;
    int index = add_element(e);
    total += data.size64();
    return index;
}

bool nbackdir::writedirect(DIRELEM &e, const fileref &data)
{
    ucontainer::base &c = *info->container;
    ustring dir = info->path.image('/');
    ustring name = e.getname();
    debug::print("nbackdir::do_file ZQR: before beginfile (offset: %" PRId64 ", dir %s)",
                 (int64_t)c.get_curroffset(), dir.c_str());
    int rc = c.beginfile(e, (fileoffset)data.size64(), false);
    if (rc != 0) {
        if (output *o = out())
            o->fatal("nbackdir::do_file: Problem calling beginfile for %s (%s)", name.c_str(),
                     ucontainer_errortext(rc).c_str());
        return false;
    }
    debug::print("nbackdir::do_file ZQR: beginfile (abs_offset_in_container: %ld, dir %s)",
                 (long)e.location().abs_offset, dir.c_str());
    rc = c.appenddata(data, -1);
    if (rc != 0) {
        if (output *o = out())
            o->fatal("nbackdir::do_file: Problem calling appenddata for %s (%s)", name.c_str(),
                     ucontainer_errortext(rc).c_str());
        return false;
    }
    debug::print("nbackdir::do_file ZQR: after appenddata (offset: %" PRId64 ", dir %s)",
                 (int64_t)c.get_curroffset(), dir.c_str());
    rc = c.endfile(e, 0, 0);
    if (rc != 0) {
        if (output *o = out())
            o->fatal("nbackdir::do_file: Problem calling endfile for %s (%s)", name.c_str(),
                     ucontainer_errortext(rc).c_str());
        return false;
    }
    debug::print("nbackdir::do_file ZQR: after endfile (offset: %" PRId64 ", dir %s)",
                 (int64_t)c.get_curroffset(), dir.c_str());
    return true;
}

void nbackdir::do_file_finish()
{
    debug::print("%s (this:%p)", KP_FUNC, (void *)this);
    childdone(nullptr);
}
