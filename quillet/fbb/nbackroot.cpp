// The root cycle of a file-based backup: its start, its end with the
// metadata commit of the asset, and its answers for the parallel paths.
#include "quillet/fbb/nbackroot.h"

#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/filetime.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/container/ucontainer.h"
#include "quillet/cycles/backrand.h"
#include "quillet/cycles/nbackdata.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/cycleviews.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/retentiontypes.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/workelem.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <unistd.h>
#include <vector>

MEMMAN_POOLED(nbackroot)

namespace
{

void say(int channel, const char *fmt, const char *a = "")
{
    if (output::global() != nullptr) output::global()->print(channel, fmt, a);
}

ustring infopath(const workelem *w)
{
    if (w == nullptr) return "NULL";
    if (w->direlemp) return w->direlemp->getpath().image('/');
    return w->path.image('/');
}

// The backup a message names: its label, unless the run has none of its own
// (empty, or the placeholder "NAH" of a run without work order), then its
// save set id.
ustring backupname(const utar_flags_info *flags, const workelem *w)
{
    if (!flags->label.empty() && flags->label != ustring("NAH")) return flags->label;
    if (w != nullptr && !w->assetname.empty()) return w->assetname;
    return flags->label;
}

} // namespace

nbackroot::nbackroot(context *c, mulqueue *queue, workelem *w)
    : multivolumeroot(c, queue, true), BackCycle(nullptr, c, w)
{
    rootinfo = this;
    track = -1;
    if (tracing())
        debug::print("nbackroot::nbackroot (this:%p) constructor '%s'", (void *)this, infopath(w).c_str());
}

nbackroot::~nbackroot()
{
    // The paths' last cycles still post to the pool and report to this root: every pool thread
    // ends here, while this object is whole (drain gives up once the run is final, and never
    // waits for the fixed threads).
    if (pool != nullptr) {
        pool->drain();
        pool->destroyPool();
    }
    debug::print("nbackroot::~nbackroot:%p with info:%p and destroy_workelem:%d", (void *)this, (void *)info,
                 (int)destroy_workelem);
    if (info != nullptr && destroy_workelem) delete info;
    info = nullptr;
}

bool nbackroot::tracing() const
{
    return (debugslot(2) & 32) != 0;
}

void nbackroot::init()
{
    if (tracing()) debug::print("nbackroot::init (this:%p)", (void *)this);
    if (flags->backupstate != 2 && init_partial()) return;
    if (flags->randchunk >= 1) {
        delete info;
        info = nullptr;
        destroy_workelem = false;
        (new backrand(this))->onqueued();
        return;
    }
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        debug::print("nbackroot::init -- Throwing exception EXC_CANCEL");
        throw connerror(EXC_CANCEL);
    }
    if (info == nullptr) {
        debug::print("nbackroot::init -- Empty work elem");
        throw connerror(EXC_CANCEL);
    }
    // A child that fails at once can end the root inside the calls below.
    const bool trace = tracing();
    if (info->isapi) {
        DoISAPIBackup();
    } else if (flags->makeview) {
        // No child will report back: the root ends the loop itself, or the
        // loop would wait for ever.
        DoMakeview();
        tail(true);
        return;
    } else if (useTargetDrivenBackup()) {
        if (!flags->backup_prefix.empty() && info->direlemp) info->path = info->direlemp->getpath();
        stringlist targets;
        if (BackCycle::ctx->runstate != nullptr) targets = BackCycle::ctx->runstate->roots.sources();
        DoTargetDrivenFileSysBackup_NonZDE(targets);
    } else if (flags->pluginid.variant() == 49) {
        say(1, "Tidewrit backups must be stored on a data target system.");
        throw connerror(EXC_CANCEL);
    } else if (flags->tidewrit_convert) {
        StartConversion();
    } else {
        DoFileSysBackupNonZDE();
    }
    if (trace) debug::print("nbackroot::init -- returning");
}

void nbackroot::DoISAPIBackup()
{
    debug::print("nbackroot::DoISAPIBackup -- info->isapi == true");
    destroy_workelem = false;
    if (info->path.isempty()) {
        debug::print("nbackroot::DoISAPIBackup -- calling nbackdata");
        new nbackdata(this, info, 0, info->isdir, info->use_container);
    } else {
        debug::print("nbackroot::DoISAPIBackup -- calling nbackdir");
        new nbackdir(this, info, 0, false, false, false, false, 0, 0, false, nullptr, false, true, nullptr,
                     nullptr, true);
    }
}

void nbackroot::DoMakeview()
{
    debug::print("nbackroot::DoMakeview -- flags.makeview == true");
    say(3, "<6972>Creating backup view (UEHMVSSV)");
    flags->validate = true;
}

void nbackroot::response(const message &)
{
    if (tracing()) debug::print("nbackroot::response (this:%p)", (void *)this);
    notifyparent();
}

void nbackroot::notifyparent()
{
    if (tracing()) debug::print("nbackroot::notifyparent (this:%p)", (void *)this);
    BackCycle::notifyparent();
}

bool nbackroot::commitmetadata()
{
    context *c = BackCycle::ctx;
    savesetinfo *a = info->asset != nullptr ? info->asset : c->asset(info->assetname);
    if (a == nullptr || !a->fileindex || c->asset(info->assetname) == nullptr) return true;
    ustring path = infopath(info);
    say(3, "Initiating metadata commit for '%s'.", path.c_str());
    cycleviews::foldfor(c, info->assetname);
    ustring nofile;
    // (A path that failed the asset so has said why already.)
    if (a->status != savesetinfo::FAILURE && c->kept_no_file(info->assetname, *a, nofile)) {
        say(1, "%s.", nofile.c_str());
        c->set_asset_backup_status(path, info->assetname, savesetinfo::FAILURE);
        c->set_asset_error(*a, nofile);
        return false;
    }
    if (!c->commit_asset(info)) {
        say(3, "Unable to commit the metadata for '%s'.", path.c_str());
        c->set_asset_backup_status(path, info->assetname, savesetinfo::FAILURE);
        c->set_asset_error(*a, "Unable to commit the metadata.");
        return false;
    }
    say(3, "Metadata committed successfully for '%s'.", path.c_str());
    c->set_asset_backup_status(path, info->assetname, savesetinfo::SUCCESS);
    c->cleanup_changelist_data(info);
    debug::print("Decrementing the value of active container count %d by one.", c->activecontainers.load());
    c->containerended();
    return true;
}

void nbackroot::childdone(cycle *child)
{
    context *c = BackCycle::ctx;
    if (tracing())
        debug::print("nbackroot::childdone (this:%p) (child:%p) hash=%s", (void *)this, (void *)child,
                     child != nullptr ? child->hash.shorthex().c_str() : "<null>");
    if (info != nullptr) {
        savesetinfo *a = c->asset(info->assetname);
        if (a != nullptr && a->firstcontainer && a->firstcontainer.get() != info->container.get())
            info->container = a->firstcontainer;
    }
    if (workcontext *wc = c->work.get()) {
        wc->backupstate = flags->backupstate;
        if (flags->backuptime != 0) wc->backuptime = (uint64_t)flags->backuptime;
    }
    if ((debugslot(26) & 8) && RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        say(2, "simulating cancelation...");
        uapp::cancel(163);
    }
    bool ok = RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
    if (!ok)
        debug::print("nbackroot::childdone %s attempting incomplete backup******************",
                     RunStage::current().stagename(RunStage::stage()).c_str());
    if (flags->tidewrit_convert) {
        ConversionChilddone();
        return;
    }
    c->roothash = child != nullptr ? child->hash : hashcode();
    if (flags->randchunk != 0) {
        say(3, "<7173>RANDCHUNK mode: No backup created");
        tail(ok);
        return;
    }
    if (flags->noroothash) {
        if (flags->backupstate != 1) {
            say(2,
                "<12129>Backup has no root hash -- Data may be reclaimed by GC since backup roothash was not "
                "entered");
            tail(ok);
            return;
        }
        if (output::global() != nullptr)
            output::global()->fatal("Partial backup complete but has no root hash");
        seterror(this, 1, "");
        end();
        return;
    }
    // A directory reports the all-zero hash, so with a container the null
    // root hash alone says nothing: there the backup is empty only when
    // nothing reached the container.
    bool written =
        info != nullptr && info->use_container && info->container && info->container->get_curroffset() > 0;
    if (c->roothash.isnull() && !written) {
        // An asset that already failed has its cause in the log: an empty
        // backup is its consequence, not a second cause.
        savesetinfo *failed = info != nullptr ? c->asset(info->assetname) : nullptr;
        if (failed != nullptr && failed->status != savesetinfo::FAILURE && failed->status != 13)
            failed = nullptr;
        if (output::global() != nullptr && failed != nullptr)
            output::global()->fatal("The backup of '%s' failed; no backup was created.",
                                    failed->assetname.c_str());
        else if (output::global() != nullptr)
            output::global()->fatal("<12128>Attempted to create a backup with no data, failing.");
        RunStage::current().startTermination(171, "create a backup with no data?", true);
        seterror(this, 1, "");
        end();
        return;
    }

    // Sealing.
    bool is_zqr = flags->zqr && flags->zqr_index > 0;
    retentiontypes kinds(flags->retention_type);
    if (!kinds.error.empty()) say(3, "<7567>%s -- Ignored.", kinds.error.c_str());
    if ((uint32_t)flags->backup_type > 13)
        say(3, "<7567>%s -- Ignored.",
            ustring::sprintf("Invalid backup type: %u", (unsigned)flags->backup_type).c_str());
    if (tracing())
        debug::print("nbackroot::childdone label='%s', backuptag='%s', taghash=%d", flags->label.c_str(),
                     flags->backuptag.c_str(), 0);
    if (!conversion_done && info != nullptr && info->use_container && flags->pluginid.variant() != 3) {
        debug::print(
            "nbackroot::childdone:%p calling finalizeucontainer(%p, true) before sealing backup with peld",
            (void *)this, (void *)info->container.get());
        if (!ok) {
            // A run that was stopped keeps its asset from being recorded as
            // successful: nothing is committed for it.
            if (c->asset(info->assetname) != nullptr)
                c->set_asset_backup_status(infopath(info), info->assetname, savesetinfo::CANCELED);
        } else if (!commitmetadata()) {
            // The failed asset fails the run, but the loop is not abandoned:
            // its done element carries the error.
            seterror(this, 1, "Exception occurred in committing metadata.");
            ok = false;
        }
    }
    if (flags->restore_backup_expirestime)
        say(2, "No expires time in backup metadata, setting backup expires time from flags");
    bool validexpiry = false;
    uint64_t expiry = filetime_parseexpiry((uint64_t)flags->expires, validexpiry);
    if (!validexpiry)
        say(1, "%s",
            ustring::sprintf("Invalid expiration value specified (%lu) -- Backup will not expire",
                             (unsigned long)flags->expires)
                .c_str());
    else if (c->work)
        c->work->expiretime = expiry;
    // A backup that completed before the stop was taken is kept, not sealed as
    // failed: with several assets, any of them.
    bool kept = false;
    for (auto &e : c->assets)
        if (e.second != nullptr && e.second->complete) kept = true;
    if (is_zqr && !ok && !kept) {
        if (output::global() != nullptr)
            output::global()->fatal("Backup '%s' to ZQR not sealed due to previous errors",
                                    backupname(flags, info).c_str());
        seterror(this, 1, "");
        end();
        return;
    }
    uint32_t number = c->work ? c->work->sequence : 0;
    uint64_t created = c->work ? c->work->backuptime : 0;
    ustring stamp = created != 0 ? datetime(created).to_string(false) : ustring();
    if (is_zqr) {
        debug::print("nbackroot::childdone Preparing primary seal for ZQR: ok: %d, '%s'", (int)ok,
                     flags->label.c_str());
        debug::print("nbackroot::childdone: backup created %d, id %s, seq %u, status %d, using %d",
                     (int)(created != 0), stamp.c_str(), (unsigned)number, (int)ok, (int)is_zqr);
        debug::print("nbackroot::childdone: ZQR temp to final rename with overwrite %d", 0);
        debug::print("nbackroot::childdone: retval %d", 1);
        if (debugslot(26) & 16) {
            say(2, "ZQR rename failure simulation");
            if (output::global() != nullptr)
                output::global()->fatal("ZQR rename failure - backup will be deleted");
            removebackup(number, created, stamp);
            seterror(this, 1, "");
            end();
            return;
        }
    }
    debug::print("nbackroot::childdone: final seal (isZQR %d, ok %d)", (int)is_zqr, (int)ok);
    debug::print("nbackroot::childdone: backup #%u(%u), id %s(%s), sealed %d, status %d", (unsigned)number,
                 (unsigned)number, stamp.c_str(), stamp.c_str(), (int)is_zqr, (int)ok);
    tail(ok);
}

void nbackroot::removebackup(uint32_t number, uint64_t created, const ustring &stamp)
{
    context *c = BackCycle::ctx;
    savesetinfo *a = info != nullptr ? c->asset(info->assetname) : nullptr;
    // The asset's backup is going away: it must not stay recorded as made.
    if (a != nullptr) c->set_asset_backup_status(infopath(info), info->assetname, savesetinfo::FAILURE);
    if (number == 0 || created == 0) {
        debug::print("nbackroot::childdone: Unable to delete backup '%s' after error: id #%u, timestamp '%s'",
                     flags->label.c_str(), (unsigned)number, stamp.c_str());
        return;
    }
    ustring name = ustring::sprintf("backup #%u timestamp %s", (unsigned)number, stamp.c_str());
    debug::print("nbackroot::childdone: deleting %s", name.c_str());
    // What makes the backup restorable on the appliance: the asset's metadata
    // file first, then its containers.
    std::vector<ustring> files;
    if (a != nullptr) {
        if (!a->metafilepath.empty()) files.push_back(a->metafilepath);
        for (const ustring &cname : a->containernames)
            files.push_back(context::slashjoin(a->datafolder, cname));
    }
    const ucontainer::zqrservices *zs = ucontainer::get_zqrservices();
    ustring failure;
    if (a == nullptr || zs == nullptr || zs->unlink == nullptr || c->zqconn == nullptr)
        failure = "no appliance connection";
    for (size_t i = 0; failure.empty() && i < files.size(); i++) {
        uint32_t rc = 0;
        if (!zs->unlink(c->zqconn->handle(), files[i], &rc))
            failure =
                zs->errortext != nullptr ? ustring(zs->errortext(rc)) : ustring::sprintf("%u", (unsigned)rc);
    }
    if (failure.empty())
        say(3, "Deleted %s", name.c_str());
    else
        say(2, ustring::sprintf("Unable to delete invalid %%s: '%s'", failure.c_str()).c_str(), name.c_str());
}

void nbackroot::tail(bool ok)
{
    if (tracing())
        debug::print("nbackroot::childdone -- %s %s", ok ? "added top level" : "root hash NOT added",
                     BackCycle::ctx->roothash.hexdigest().c_str());
    say(3, "nbackroot::childdone -- adding TODO_DONE");
    end();
}

void nbackroot::end()
{
    cycle::add(context::K_DONE, nullptr);
    notifyparent();
}

ucontainer::basep nbackroot::nextcontainer(workelem *w)
{
    return BackCycle::ctx->initnextucontainer(w, 0, w->assetname);
}

void nbackroot::pathended(const ustring &assetname, const ustring &lasterror, bool failed)
{
    multivolumeroot::pathended(assetname, lasterror, failed);
    context *c = BackCycle::ctx;
    ustring key = assetname;
    savesetinfo *a = c->asset(key);
    if (a == nullptr) {
        for (auto &e : c->assets)
            if (e.second->assetname.equalnocase(assetname)) {
                key = e.first;
                a = e.second;
                break;
            }
    }
    if (a == nullptr) return;
    if (!failed && lasterror.empty()) return;
    // A backup that completed before the run was stopped carries no error, nor
    // does a cancelled one: its path ended because of the cancel.
    if (a->complete || a->status == savesetinfo::CANCELED) return;
    char host[256] = {0};
    ::gethostname(host, sizeof(host) - 1);
    fbb_set_alert_code("ABF0001", &a->alert);
    fbb_set_alert_argument("assetName", a->assetname.c_str(), &a->alert);
    fbb_set_alert_argument("hostName", host, &a->alert);
    fbb_set_alert_argument("backupTime", a->backuptime.c_str(), &a->alert);
    fbb_set_alert_argument("errString", lasterror.c_str(), &a->alert);
    if (failed) c->set_asset_backup_status(a->assetname, key, savesetinfo::FAILURE);
}
