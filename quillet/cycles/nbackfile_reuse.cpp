// The file cycle's reuse of the previous backup: the look-up of an entry in
// the previous backup's file index, the copy of an unchanged file's stored
// object inside the appliance, the metadata-only entry of a file whose owner,
// group or mode changed, and the entries a change-list walker carried over.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/container/checkedrecord.h"
#include "quillet/cycles/backappend.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/restore/file_index.h"
#include "quillet/restore/file_metadata.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/workelem.h"

#include <exception>
#include <inttypes.h>
#include <sys/stat.h>
#include <vector>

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
// False, after an error line naming the entry, when it could not be: the
// entry would vanish from the backup, which then fails with why.
bool keep_record(file_index_impl *index, const ustring &id, const ustring &path, ustring &why)
{
    if (index == nullptr || id.empty()) return true;
    ustring cause;
    if (index->keep_current(id, cause)) return true;
    cycleprint(1, "Unable to update the metadata for '%s': %s (%d).", path.c_str(), cause.c_str(), 0);
    why = ustring::sprintf("Unable to update the metadata. Error: %s", cause.c_str());
    return false;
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
// What the previous backup's index holds of an entry, and how it compares.
struct previous_copy {
    file_index_change result = file_index_absent;
    int version = 0;
    uint8_t found = 0;
    ::location prev;
    file_metadata md;
    ustring id;
};

// Whether the record matched the entry, its owner, group or mode aside.
bool matched(const previous_copy &p)
{
    return p.result == file_index_unchanged || p.result == file_index_owner_changed;
}

// When the previous backup of w's asset began, in seconds (0: not known).
int64_t previous_start(const workelem *w)
{
    const savesetinfo *a = w != nullptr ? w->asset : nullptr;
    return a != nullptr && a->previouschecked ? a->previouschecked->getstarted() : 0;
}

// The look-up of an entry in the previous backup's index and its compare
// with the entry as the walk saw it; started is when the previous backup
// began (0: not known).
void ask_previous(file_index_impl *index, const DIRELEMp &element, DIRELEM &de, bool detect_acl_changes,
                  int64_t started, const ustring &path, previous_copy &p)
{
    if (index != nullptr) {
        try {
            p.result = index->lookup_previous(element, p.prev, p.md, p.found, p.id);
            p.version = index->get_version();
        } catch (const std::exception &x) {
            cycleprint(3, "Unable to query the metadata for '%s': %s (%d).", path.c_str(), x.what(), 0);
            p.found = 0;
            // Stored afresh, the entry is still this backup's to keep.
            p.id = file_index_path_id(element->getpath());
        }
    }
    // The walk left this file's attributes and ACLs unread because its
    // change time is from before the previous backup began: that backup's
    // capture still holds for them, as long as the change time is the one it
    // recorded (checked next).
    if (p.found != 0 && de.security_unread()) de.reuse_security(p.md.securityHash);
    // What the record's hash leaves out: the change time and, with
    // detect-acl-changes, the attributes and ACLs.
    if (p.found != 0) p.result = file_index_check_metadata(p.result, p.version, p.md, de, detect_acl_changes);
    // Times are kept to the second: an entry the previous backup found
    // changed in a second in which that backup was already running may have
    // been read before a later change in the same second, which left the
    // times it recorded. Its record cannot tell: it is read again.
    if (matched(p) && started > 0 && (int64_t)p.md.creationTime >= started) p.result = file_index_changed;
}

// A record that matches but does not say where its data lie.
bool unlocated(const previous_copy &p)
{
    return p.found != 0 && p.version >= 10 && matched(p) && p.md.dataContainerId == 0 && p.md.dataOffset == 0;
}

// Whether the record stands for the entry as it is now.
bool exact_record(const previous_copy &p)
{
    if (p.found == 0) return false;
    if (p.version < 10) return p.result == file_index_unchanged;
    return matched(p) && !unlocated(p);
}

// Whether the previous object of an exact record can be taken over as it
// lies, in a container of the run's form.
bool takes_over(const previous_copy &p, const DIRELEM &de, bool rolled)
{
    // An entry written without its data (its data lie in an earlier copy)
    // is carried forward only with the containers that hold that copy.
    if (!rolled && ((uint32_t)p.md.dataContainerId != p.prev.containerid ||
                    (int64_t)p.md.dataOffset != p.prev.abs_offset))
        return false;
    // A link's target and a device's number are not in what the index
    // compares: such entries, which have no data to copy, are written afresh.
    if (de.islink() || de.is_special_nonlink()) return false;
    // A sparse file's new entry would carry today's map over the old data,
    // whose own map is not known here: its data ranges are read again.
    if (p.result == file_index_owner_changed && de.hasdirrec(dirrec::KIND_DATAEXTENTS)) return false;
    return true;
}

// A rolled-over container carries the object forward unread: it is checked
// as a copy would be, and a damaged one is read again into this backup. An
// entry stored without its data has its header object checked by its
// checksum and the data it names by their content hash.
bool rolled_intact(ucontainer::base &c, const previous_copy &p, const ustring &path)
{
    ::location data = datalocation(p.prev, p.md);
    ::location prev = p.prev;
    hashcode recorded;
    bool own = data.containerid == prev.containerid && data.abs_offset == prev.abs_offset;
    return c.source_intact(data, path, &recorded) && (own || c.source_intact(prev, path));
}

// Copies the previous object at where into the run container c (joined: in
// a run of objects that lay back to back, appended at c's next flush): 1
// copied, 0 not (the file is read instead), -1 not tried as it lies in a
// container of another number. where takes c's number.
int copy_object(ucontainer::base &c, DIRELEM &de, ::location &where, const ustring &path, bool joined)
{
    // The old object is taken from the container of the run container's
    // number in the previous backup. One the index places in a container
    // of another number would be read from the wrong file: read afresh.
    uint32_t current = c.getcontainerid();
    if (where.containerid != 0 && where.containerid != current) {
        debug::print("nbackfile::synthfile %s lies in container %u, not in %u; read again", path.c_str(),
                     where.containerid, current);
        return -1;
    }
    where.containerid = current;
    de.set_location(where, false);
    int rc = joined ? c.synthrunobj(de) : c.synthobj(de);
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
                     where.image(false).c_str(), de.location().image(false).c_str());
    return 1;
}

// The record of an entry (path) whose copy moved from where is updated;
// false when the index refused it, the error line written and failure the
// asset's failure text.
bool record_moved(file_index_impl *index, const DIRELEMp &element, const ::location &where, const upath &path,
                  ustring &failure)
{
    ::location now = element->location();
    if (now.abs_offset == where.abs_offset && now.containerid == where.containerid) return true;
    try {
        if (index != nullptr) index->update_record(element);
    } catch (const std::exception &x) {
        cycleprint(1, "Unable to update the metadata for '%s': %s (%d).", path.unix_image().c_str(), x.what(),
                   0);
        failure = ustring::sprintf("Unable to update the metadata. Error: %s", x.what());
        return false;
    }
    return true;
}

void add_outcome(context *ctx, const ustring &assetname, nbackfile::outcome o)
{
    // The asset's block (the run's own when the asset has none).
    backstats *s = ctx != nullptr ? ctx->getstats(0, assetname) : nullptr;
    if (s == nullptr) return;
    atomicdouble &c = o == nbackfile::outcome_read     ? s->filesread
                      : o == nbackfile::outcome_reused ? s->filesreused
                                                       : s->filesfailed;
    c.add(1.0);
}
} // namespace

bool nbackfile::check_cache(DIRELEM &de)
{
    const ustring path = info->path.unix_image();
    if (trace4())
        debug::print("%s calling fcache lookup(\"%s\", mtime=%d, size=%u), detect_acl_changes=%d", KP_FUNC,
                     path.c_str(), (int)de.base_mtime(), (unsigned)de.file_size(),
                     (int)flags->detect_acl_changes);
    cycleassets *r = run();
    file_index_impl *index = r != nullptr ? r->file_index(info->assetname) : nullptr;
    previous_copy p;
    ask_previous(index, info->direlemp, de, flags->detect_acl_changes, previous_start(info), path, p);
    bool exact = exact_record(p);
    if (unlocated(p))
        cycleprint(3,
                   "Unable to get the metadata from previous rec file thus setting "
                   "is_entry_exact_match value "
                   "to false to run as modified file backup'%s'.",
                   path.c_str());
    // A file to be read again is asked whether it can be, before its record
    // is kept: an unreadable one keeps none unless skipped items persist.
    if (!exact) {
        askreadable(de);
        de.resolve_security(); // its record is written afresh
    }
    bool haserrors = !de.skipped_errors.empty();
    if (flags->persist_skipped_items || !haserrors) {
        ustring why;
        if (!keep_record(index, p.id, path, why)) {
            fail(why.c_str());
            return true;
        }
        keptid = p.id;
    }
    if (haserrors) exact = false;

    if (p.found == 0) {
        de.cachestate = 0;
        return false;
    }
    in_cache = true;
    if (!sameform(p.prev.containerid, format, use_run_container)) {
        in_cache = false;
        de.cachestate = 1;
        return false;
    }
    const bool rolled = use_run_container && r != nullptr && r->asset_rollover(info->assetname);
    if (!exact || !takes_over(p, de, rolled)) {
        de.cachestate = 1;
        return false;
    }
    if (flags->detect_acl_changes && trace4())
        debug::print("%s detect-acl-changes: security digest %s, stored %s: %s %s", KP_FUNC,
                     file_index_security_digest(de).c_str(), p.md.securityHash.c_str(),
                     p.result == file_index_owner_changed ? "metadata changed" : "unchanged", path.c_str());
    if (rolled && !container.isnull() && !rolled_intact(*container, p, path)) {
        de.cachestate = 1;
        return false;
    }
    de.cachestate = (uint32_t)p.result;
    debug::print("%s filename_cache hit %s", KP_FUNC, path.c_str());
    if (p.result == file_index_owner_changed) {
        debug::print("%s metadata-only change (uid/gid/mode) for '%s': will synthobj data into "
                     "new container",
                     KP_FUNC, path.c_str());
        ::location data = datalocation(p.prev, p.md);
        de.set_prevcontainer((uint32_t)p.md.dataContainerId);
        de.set_prevoffset(p.md.dataOffset);
        de.set_prevlength(p.md.dataCoverage);
        location = data;
        uint32_t ctime = 0, atime = 0, third = 0;
        (void)de.get_ext_times32(ctime, atime, third);
        recheck_data = ctime != p.md.creationTime;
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
    cache_atime = flags->detect_acl_changes ? p.md.accessTime : 0;
    location = p.prev;
    set_phase(phase_synthfile);
    recycle(context::K_FILE);
    return true;
}

bool nbackfile::carry_over(DIRELEM &de)
{
    if (de.known_unchanged == 0) return true;
    cycleassets *r = run();
    file_index_impl *index = r != nullptr ? r->file_index(info->assetname) : nullptr;
    if (flags->persist_skipped_items || de.skipped_errors.empty()) {
        keptid = file_index_path_id(de.getpath());
        ustring why;
        if (!keep_record(index, keptid, info->path.unix_image(), why)) {
            keptid = ustring();
            fail(why.c_str());
            return false;
        }
    }
    in_cache = true;
    de.cachestate = 2;
    isatomic = 0;
    note_hard_link(hash, 0, de);
    cache_atime = accesstime(de);
    location = de.location();
    set_phase(phase_synthfile);
    return true;
}

int nbackfile::synthfile(DIRELEM &de)
{
    const ustring path = info->path.unix_image();
    debug::print("nbackfile(%p)::synthfile(%s) media:%s", (void *)this, path.c_str(),
                 ::location::medianame(location.media));
    cycleassets *r = run();
    if (use_run_container) {
        if (container.isnull()) return 0;
        int copied = copy_object(*container, de, location, path, false);
        if (copied >= 0) hash = hashcode::nullhash();
        if (copied <= 0) return 0;
    } else {
        de.set_location(location, false);
        if (r == nullptr || !r->fastcopy(*info)) {
            cycleprint(2, "nbackfile::synthfile: Problem calling fastcopy for %s", path.c_str());
            return 0;
        }
    }
    ustring failure;
    if (!record_moved(r != nullptr ? r->file_index(info->assetname) : nullptr, info->direlemp, location,
                      info->path, failure)) {
        fail(failure.c_str());
        return -1;
    }
    return 1;
}

bool nbackfile::data_hashes_to(const hashcode &recorded)
{
    // A read-ahead still out owns the opening of the data.
    if (recorded.isnull() || prefetch_ready != nullptr) return false;
    open_datasource();
    if (datasource.isnull() || datasource->iserror(0)) {
        datasource.release();
        return false;
    }
    lowhashimpl *digest = nullptr;
    lowhash_new(&digest);
    std::vector<unsigned char> buf(1 << 20);
    fileoffset at = 0;
    int32_t n = 0;
    while ((n = datasource->readfile((uint32_t)buf.size(), at, buf.data())) > 0) {
        if (lowhash_update(digest, buf.data(), (uint32_t)n) != 1) {
            n = -1;
            break;
        }
        at += n;
    }
    hashcode now;
    bool read = n == 0 && lowhash_final(digest, now.bytes) == 1;
    lowhash_free(digest);
    datasource.release();
    return read && now == recorded;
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
    // Read again, the entry is one with its own data: nothing of it names
    // the previous copy any more.
    auto readagain = [&]() {
        de.set_useelemloc(1);
        de.set_prevcontainer(0);
        de.set_prevoffset(0);
        de.set_prevlength(0);
        de.cachestate = 1;
        set_phase(phase_backupfile);
        backupfile_step();
    };
    hashcode named;
    if (use_run_container &&
        !(rolled ? container->source_intact(location, path, &named,
                                            recheck_data ? ucontainer::base::piece_hash
                                                         : ucontainer::base::piece_object)
                 : container->source_intact(location, path, &hash, ucontainer::base::piece_hash))) {
        readagain();
        return;
    }
    // A moved change time cannot tell a chmod from a chmod and a rewrite
    // with its time put back: data that no longer hash to the stored copy's
    // content hash are read again.
    if (recheck_data && !(use_run_container && data_hashes_to(rolled ? named : hash))) {
        debug::print("%s '%s': its change time moved and its data differ from the stored copy; read again",
                     KP_FUNC, path.c_str());
        hash = hashcode::nullhash();
        readagain();
        return;
    }
    debug::print("%s beginfile '%s' size=%" PRIu64 " in container %d old_loc:%s", KP_FUNC, path.c_str(),
                 (uint64_t)de.file_size(), (int)container->getcontainerid(), location.image(false).c_str());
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
        debug::print("%s synthdata '%s' from old_loc:%s", KP_FUNC, path.c_str(),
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

bool nbackfile::withdraw_record()
{
    if (keptid.empty()) return true;
    cycleassets *r = run();
    file_index_impl *index = r != nullptr ? r->file_index(info->assetname) : nullptr;
    const ustring id = keptid;
    keptid = ustring();
    if (index == nullptr) return true;
    try {
        index->unmark_current(id);
    } catch (const std::exception &x) {
        cycleprint(1, "Unable to update the metadata for '%s': %s (%d).", info->path.unix_image().c_str(),
                   x.what(), 0);
        fail(ustring::sprintf("Unable to update the metadata. Error: %s", x.what()).c_str());
        return false;
    }
    debug::print("nbackfile: the previous record of '%s' is not kept: this backup holds no copy of it",
                 info->path.unix_image().c_str());
    return true;
}

void nbackfile::count(outcome o)
{
    if (counted || ctx == nullptr || info == nullptr) return;
    counted = true;
    add_outcome(ctx, info->assetname, o);
}

nbackfile::settled nbackfile::settle_unchanged(context *ctx, const utar_flags_info *flags, workelem *w)
{
    readiness r;
    settled s = settle_ready(ctx, flags, w, r);
    return s == settle_done ? settle_copy(ctx, w, r) : s;
}

nbackfile::settled nbackfile::settle_ready(context *ctx, const utar_flags_info *flags, workelem *w,
                                           readiness &r)
{
    if (ctx == nullptr || flags == nullptr || w == nullptr || w->direlemp.get() == nullptr) return settle_no;
    DIRELEM &de = *w->direlemp;
    // The plain case only: a regular file, listed by the host's own walk,
    // whose blocks leave no room for holes, and that no rule, option, lock
    // or error sends another way. Everything else takes the file cycle.
    const uint32_t mode = de.get_mode();
    if (!S_ISREG(mode) || de.islink() || de.is_special() || de.get_links() > 1 || de.known_unchanged != 0 ||
        de.hoststat == 0 || de.dont_stat() || de.nodata() || !de.skipped_errors.empty() ||
        de.hasdirrec(dirrec::KIND_REPARSE2) || (de.get_extattr2() & 0x80) != 0 ||
        ((mode & S_ISGID) != 0 && (mode & S_IXGRP) == 0))
        return settle_no;
    const int64_t size = (int64_t)de.file_size();
    if (size > 0 && !(de.get_blocks512() >= 0 && de.get_blocks512() * 512 >= size)) return settle_no;
    if (flags->from_stdin || flags->memmap || flags->windebug ||
        !RunStage::notbeyond(RunStage::RSTAGE_RUNNING))
        return settle_no;
    cycleassets *c = cycleassets::of(ctx);
    cycleasset *a = c != nullptr ? c->find(w->assetname) : nullptr;
    if (a == nullptr || !a->incremental || !a->hasindex || !c->asset_running(w->assetname)) return settle_no;
    if (!w->use_container || w->container.isnull()) return settle_no;
    if (c->longnamepolicy != 0 && de.getname().length() > 255) return settle_no;
    if (ctx->runstate != nullptr && ctx->runstate->streamout.ismember(w->path)) return settle_no;
    if (!c->item_format(w->assetname, w->path).empty()) return settle_no;
    file_index_impl *index = c->file_index(w->assetname);
    if (index == nullptr) return settle_no;

    // What the file cycle does to the element before its look-up.
    ucontainer::base &container = *w->container;
    const ustring path = w->path.unix_image();
    if (flags->chunkersize == 0 && a->mode != 1) de.removepath51();
    {
        ::location loc = de.location();
        loc.containerid = container.getcontainerid();
        de.setdataloc(loc);
    }
    de.removedirrec(dirrec::KIND_DATAEXTENTS);

    previous_copy p;
    ask_previous(index, w->direlemp, de, flags->detect_acl_changes, previous_start(w), path, p);
    const bool rolled = c->asset_rollover(w->assetname);
    if (!exact_record(p) || p.result != file_index_unchanged || !sameform(p.prev.containerid, 11, true) ||
        !takes_over(p, de, rolled))
        return settle_no;
    ustring why;
    if (!keep_record(index, p.id, path, why)) {
        add_outcome(ctx, w->assetname, outcome_failed);
        c->fail_asset(w->path, w->assetname, why);
        return settle_failed;
    }
    if (rolled && !rolled_intact(container, p, path)) return settle_no;
    de.cachestate = (uint32_t)p.result;
    r.prev = p.prev;
    r.rolled = rolled;
    r.path = path;
    return settle_done;
}

nbackfile::settled nbackfile::settle_copy(context *ctx, workelem *w, readiness &r)
{
    if (!r.rolled) {
        // r.prev takes the run container's number as the copy is placed.
        if (copy_object(*w->container, *w->direlemp, r.prev, r.path.empty() ? w->path.unix_image() : r.path,
                        true) <= 0)
            return settle_no;
        return settle_placed(ctx, w->assetname, w->direlemp, w->path, &r.prev);
    }
    return settle_placed(ctx, w->assetname, w->direlemp, w->path, nullptr);
}

nbackfile::settled nbackfile::settle_placed(context *ctx, const ustring &assetname, const DIRELEMp &element,
                                            const upath &path, const ::location *where)
{
    cycleassets *c = cycleassets::of(ctx);
    cycleasset *a = c != nullptr ? c->find(assetname) : nullptr;
    if (a == nullptr) return settle_failed;
    // A copy that was made (none into a rolled-over container) moves the record with it.
    ustring failure;
    if (where != nullptr && !record_moved(c->file_index(assetname), element, *where, path, failure)) {
        add_outcome(ctx, assetname, outcome_failed);
        c->fail_asset(path, assetname, failure);
        return settle_failed;
    }
    // What the file cycle's start and end count and publish.
    a->publications++;
    backappend::publish_moving(ctx, assetname);
    a->bytes += (int64_t)element->file_size();
    add_outcome(ctx, assetname, outcome_reused);
    a->finishedfiles++;
    a->report_progress();
    return settle_done;
}
