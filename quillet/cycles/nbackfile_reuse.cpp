// The file cycle's reuse of the previous backup: the look-up of an entry in
// the previous backup's file index, the copy of an unchanged file's stored
// object inside the appliance, the metadata-only entry of a file whose owner,
// group or mode changed, and the entries a change-list walker carried over.
#include "bxr/fbb/context.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/file_index.h"
#include "quillet/restore/file_metadata.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/workelem.h"

#include <exception>
#include <inttypes.h>

namespace
{
bool trace4()
{
    return (debugslot(2) & 0x4) != 0;
}

uint32_t accesstime(const DIRELEM &de)
{
    uint32_t ctime = 0, atime = 0, third = 0;
    (void)de.get_ext_times32(ctime, atime, third);
    return atime;
}

// The container form a location's container id carries: bits 28-29 the form
// code less 11, bits 30-31 equal to 1 for a file's own container.
bool sameform(uint32_t id, int format, bool runcontainer)
{
    return ((id >> 28) & 3u) == (uint32_t)(format - 11) && (((id >> 30) & 3u) != 1u) == runcontainer;
}

// Enters id into the current backup's record list, so the commit keeps it.
void keep_record(file_index_impl *index, const ustring &id, const ustring &path)
{
    if (index == nullptr || id.empty()) return;
    try {
        index->mark_current(id);
    } catch (const std::exception &x) {
        // Entered already (a cycle that ran its first step twice): nothing lost.
        debug::print("nbackfile: record of '%s' not entered: %s", path.c_str(), x.what());
    }
}
// Where an entry's data lie as its record says. An entry stored without its
// data (in a rolled-over container) is located by its own header object,
// whose checksum is not its data's: the data's region carries none, and is
// checked by the content hash its file object holds.
::location datalocation(const ::location &prev, const file_metadata &md)
{
    ::location data = prev;
    if ((uint32_t)md.dataContainerId == prev.containerid && (int64_t)md.dataOffset == prev.abs_offset)
        return data;
    data.containerid = (uint32_t)md.dataContainerId;
    data.abs_offset = (int64_t)md.dataOffset;
    data.coverage_size = (int64_t)md.dataCoverage;
    data.chksum = data.hdrchksum = data.bdychksum = data.ftrchksum = 0;
    data.header_size = data.footer_size = 0;
    return data;
}
} // namespace

bool nbackfile::check_cache(DIRELEM &de)
{
    const ustring path = info->path.unix_image();
    if (trace4())
        debug::print(
            "nbackfile::check_cache calling fcache lookup(\"%s\", mtime=%d, size=%u), detect_acl_changes=%d",
            path.c_str(), (int)de.base_mtime(), (unsigned)de.file_size(), (int)flags->detect_acl_changes);
    cycleassets *r = run();
    file_index_impl *index = r != nullptr ? r->file_index(info->assetname) : nullptr;
    int result = 0, version = 0;
    uint8_t found = 0;
    ::location prev;
    file_metadata md;
    ustring id;
    if (index != nullptr) {
        try {
            result = index->lookup_previous(info->direlemp, prev, md, found, id);
            version = index->get_version();
        } catch (const std::exception &x) {
            cycleprint(3, "Unable to query the metadata for '%s': %s (%d).", path.c_str(), x.what(), 0);
            found = 0;
        }
    }
    // The walk left this file's attributes and ACLs unread because its
    // change time is from before the previous backup began: that backup's
    // capture still holds for them, as long as the change time is the one it
    // recorded (checked next).
    if (found != 0 && de.security_unread()) de.reuse_security(md.securityHash);
    // What the record's hash leaves out: the change time and, with
    // detect-acl-changes, the attributes and ACLs.
    if (found != 0) result = file_index_check_metadata(result, version, md, de, flags->detect_acl_changes);
    bool exact = false;
    if (found != 0) {
        if (version < 10) {
            exact = result == 2;
        } else if (result == 2 || result == 3) {
            exact = true;
            if (md.dataContainerId == 0 && md.dataOffset == 0) {
                cycleprint(3,
                           "Unable to get the metadata from previous rec file thus setting "
                           "is_entry_exact_match value "
                           "to false to run as modified file backup'%s'.",
                           path.c_str());
                exact = false;
            }
        }
    }
    // A file to be read again is asked whether it can be, before its record
    // is kept: an unreadable one keeps none unless skipped items persist.
    if (!exact) {
        askreadable(de);
        de.resolve_security(); // its record is written afresh
    }
    bool haserrors = !de.skipped_errors.empty();
    if (flags->persist_skipped_items || !haserrors) keep_record(index, id, path);
    if (haserrors) exact = false;

    if (found == 0) {
        de.cachestate = 0;
        return false;
    }
    in_cache = true;
    if (!sameform(prev.containerid, format, use_run_container)) {
        in_cache = false;
        de.cachestate = 1;
        return false;
    }
    if (!exact) {
        de.cachestate = 1;
        return false;
    }
    // An entry written without its data (its data lie in an earlier copy)
    // is carried forward only with the containers that hold that copy.
    const bool rolled = use_run_container && r != nullptr && r->asset_rollover(info->assetname);
    if (!rolled &&
        ((uint32_t)md.dataContainerId != prev.containerid || (int64_t)md.dataOffset != prev.abs_offset)) {
        de.cachestate = 1;
        return false;
    }
    if (flags->detect_acl_changes && trace4())
        debug::print("nbackmain::check_cache detect-acl-changes: security digest %s, stored %s: %s %s",
                     file_index_security_digest(de).c_str(), md.securityHash.c_str(),
                     result == 3 ? "metadata changed" : "unchanged", path.c_str());
    // A link's target and a device's number are not in what the index
    // compares: such entries, which have no data to copy, are written afresh.
    if (de.islink() || de.is_special_nonlink()) {
        de.cachestate = 1;
        return false;
    }
    // A sparse file's new entry would carry today's map over the old data,
    // whose own map is not known here: its data ranges are read again.
    if (result == 3 && de.hasdirrec(dirrec::KIND_DATAEXTENTS)) {
        de.cachestate = 1;
        return false;
    }
    // A rolled-over container carries the object forward unread: it is
    // checked as a copy would be, and a damaged one is read again into this
    // backup. An entry stored without its data has its header object checked
    // by its checksum and the data it names by their content hash.
    ::location data = datalocation(prev, md);
    if (rolled && !container.isnull()) {
        hashcode recorded;
        bool own = data.containerid == prev.containerid && data.abs_offset == prev.abs_offset;
        if (!container->source_intact(data, path, &recorded) ||
            (!own && !container->source_intact(prev, path))) {
            de.cachestate = 1;
            return false;
        }
    }
    de.cachestate = (uint32_t)result;
    debug::print("nbackfile::check_cache filename_cache hit %s", path.c_str());
    if (result == 3) {
        debug::print(
            "nbackfile::check_cache metadata-only change (uid/gid/mode) for '%s': will synthobj data into "
            "new container",
            path.c_str());
        prev = data;
        de.set_prevcontainer((uint32_t)md.dataContainerId);
        de.set_prevoffset(md.dataOffset);
        de.set_prevlength(md.dataCoverage);
        location = prev;
        set_phase(phase_metadataonly);
        recycle(context::K_FILE);
        return true;
    }
    if (rolled) {
        // The rolled-over container already holds the object.
        childdone(this);
        return true;
    }
    isatomic = 0;
    note_hard_link(hash, 0, de);
    cache_atime = flags->detect_acl_changes ? md.accessTime : 0;
    location = prev;
    set_phase(phase_synthfile);
    recycle(context::K_FILE);
    return true;
}

void nbackfile::carry_over(DIRELEM &de)
{
    if (de.known_unchanged == 0) return;
    cycleassets *r = run();
    file_index_impl *index = r != nullptr ? r->file_index(info->assetname) : nullptr;
    if (flags->persist_skipped_items || de.skipped_errors.empty())
        keep_record(index, file_index_path_id(de.getpath()), info->path.unix_image());
    in_cache = true;
    de.cachestate = 2;
    isatomic = 0;
    note_hard_link(hash, 0, de);
    cache_atime = accesstime(de);
    location = de.location();
    set_phase(phase_synthfile);
}

int nbackfile::synthfile(DIRELEM &de)
{
    const ustring path = info->path.unix_image();
    debug::print("nbackfile(%p)::synthfile(%s) media:%s", (void *)this, path.c_str(),
                 ::location::medianame(location.media));
    cycleassets *r = run();
    if (use_run_container) {
        if (container.isnull()) return 0;
        // The old object is taken from the container of the run container's
        // number in the previous backup. One the index places in a container
        // of another number would be read from the wrong file: read afresh.
        uint32_t current = container->getcontainerid();
        if (location.containerid != 0 && location.containerid != current) {
            debug::print("nbackfile::synthfile %s lies in container %u, not in %u; read again", path.c_str(),
                         location.containerid, current);
            return 0;
        }
        location.containerid = current;
        hash = hashcode::nullhash();
        de.set_location(location, false);
        int rc = container->synthobj(de);
        if (rc != 0) {
            ustring code = ustring::sprintf("%d", rc);
            // A damaged previous copy was told by the reuse check: one warning, not two.
            if (rc == ucontainer::err_synthdata)
                debug::print("nbackfile::synthfile: Problem calling synthobj for %s (%s)", path.c_str(),
                             code.c_str());
            else
                cycleprint(2, "nbackfile::synthfile: Problem calling synthobj for %s (%s)", path.c_str(),
                           code.c_str());
            return 0;
        }
        if (debug::global() == nullptr || debug::global()->enabled())
            debug::print("nbackfile::synthfile path=%s synthed from\n    loc:%s to\n    loc:%s", path.c_str(),
                         location.image(false).c_str(), de.location().image(false).c_str());
    } else {
        de.set_location(location, false);
        if (r == nullptr || !r->fastcopy(*info)) {
            cycleprint(2, "nbackfile::synthfile: Problem calling fastcopy for %s", path.c_str());
            return 0;
        }
    }
    ::location now = de.location();
    if (now.abs_offset == location.abs_offset && now.containerid == location.containerid) return 1;
    file_index_impl *index = r != nullptr ? r->file_index(info->assetname) : nullptr;
    try {
        if (index != nullptr) index->update_record(info->direlemp);
    } catch (const std::exception &x) {
        cycleprint(1, "Unable to update the metadata for '%s': %s (%d).", path.c_str(), x.what(), 0);
        fail(ustring::sprintf("Unable to update the metadata. Error: %s", x.what()).c_str());
        return -1;
    }
    return 1;
}

void nbackfile::metadata_only_backup()
{
    if (!info->use_container || stopping()) {
        childdone(this);
        return;
    }
    DIRELEM &de = *info->direlemp;
    cycleassets *r = run();
    if (!take_container(de)) return;
    // The old data stays where the index found it; only a location without
    // a container number takes the run container's.
    if (use_run_container && location.containerid == 0) location.containerid = container->getcontainerid();
    bool rolled = use_run_container && r != nullptr && r->asset_rollover(info->assetname);
    // Nothing is copied into a rolled-over container: the entry's data stays
    // where its previous copy lies, which the prev fields name.
    if (rolled) de.set_useelemloc(0);
    const ustring path = info->path.unix_image();
    // A damaged previous copy is never copied forward, nor named by an entry
    // without data: the file is read again. The data copied keeps the hash
    // recorded for it, checked in the same read.
    hashcode named;
    if (use_run_container &&
        !(rolled ? container->source_intact(location, path, &named)
                 : container->source_intact(location, path, &hash, ucontainer::base::piece_hash))) {
        set_phase(phase_backupfile);
        backupfile_step();
        return;
    }
    debug::print("nbackfile::metadata_only_backup beginfile '%s' size=%" PRIu64 " in container %d old_loc:%s",
                 path.c_str(), (uint64_t)de.file_size(), (int)container->getcontainerid(),
                 location.image(false).c_str());
    // The data's size is the old object's: the header takes the element as it is now.
    int rc = container->beginfile(de, (fileoffset)-1, true);
    if (rc != 0) {
        ustring code = ustring::sprintf("%d", rc);
        if (output *o = output::global())
            o->fatal("nbackfile::metadata_only_backup: beginfile failed for %s (%s)", path.c_str(),
                     code.c_str());
        return;
    }
    if (!rolled) {
        debug::print("nbackfile::metadata_only_backup synthdata '%s' from old_loc:%s", path.c_str(),
                     location.image(false).c_str());
        rc = container->synthdata(location, 2);
        if (rc != 0) {
            ustring code = ustring::sprintf("%d", rc);
            if (output *o = output::global())
                o->fatal("nbackfile::metadata_only_backup: synthdata failed for %s (%s)", path.c_str(),
                         code.c_str());
            return;
        }
    }
    childdone(this);
}

void nbackfile::count(outcome o)
{
    if (counted || ctx == nullptr || info == nullptr) return;
    counted = true;
    // The asset's block (the run's own when the asset has none).
    backstats *s = ctx->getstats(0, info->assetname);
    if (s == nullptr) return;
    atomicdouble &c = o == outcome_read     ? s->filesread
                      : o == outcome_reused ? s->filesreused
                                            : s->filesfailed;
    c.add(1.0);
}
