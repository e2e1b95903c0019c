// Per-asset state seen from the context: the statistics block of an asset,
// whether it is still active, its backup status with the progress step that
// goes with it, and the removal of a NAS asset's local change-list copy.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/cycleviews.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/run/workelem.h"

#include <errno.h>
#include <unistd.h>

namespace
{

void say(int channel, const char *fmt, const char *a, const char *b = "", const char *c = "")
{
    if (output::global() != nullptr) output::global()->print(channel, fmt, a, b, c);
}

const char *NASPREFIX = "[NAS-Changelist]: ";

} // namespace

savesetinfo *context::asset(const ustring &s) const
{
    auto it = assets.find(s);
    return it == assets.end() ? nullptr : it->second;
}

savesetinfo *context::add_asset(const ustring &s, savesetinfo *a)
{
    auto it = assets.find(s);
    if (it != assets.end()) {
        delete it->second;
        it->second = a;
    } else {
        assets[s] = a;
    }
    if (a->savesetid.empty()) a->savesetid = s;
    return a;
}

backstats *context::getstats(uint32_t i, const ustring &s)
{
    savesetinfo *a = s.empty() ? nullptr : asset(s);
    if (a != nullptr) return a->stats;
    return &statsblocks[i <= 2 ? i : 2];
}

bool context::asset_active(const ustring &s) const
{
    savesetinfo *a = asset(s);
    return a != nullptr && a->active == 1;
}

void context::set_asset_error(savesetinfo &a, const ustring &errstring)
{
    fbb_set_alert_code("ABF0001", &a.alert);
    fbb_set_alert_argument("assetName", a.assetname.c_str(), &a.alert);
    fbb_set_alert_argument("backupTime", a.backuptime.c_str(), &a.alert);
    fbb_set_alert_argument("errString", errstring.c_str(), &a.alert);
}

bool context::kept_no_file(const ustring &s, savesetinfo &a, ustring &why)
{
    cycleviews::foldfor(this, s);
    const backstats *st = a.stats;
    // A share mounted at the asset's path that is not the one listed, a
    // folder whose files all vanished: a success would restore empty folders.
    if (a.level != 0 || st == nullptr || st->dataskipfiles.get() <= 0 || st->filesread.get() > 0 ||
        st->filesreused.get() > 0)
        return false;
    why = ustring::sprintf("No file of '%s' was backed up: each of the %.0f files listed was skipped",
                           a.assetname.c_str(), st->dataskipfiles.get());
    return true;
}

// Records status t of asset a (ptext: the element path for the lines) and
// publishes the step that goes with it; failline is the Error line of a
// failure. recordall also records codes that publish nothing. Once an asset
// has failed, a later success only publishes a failed step: a failure stays
// a failure.
static void apply_backup_status(savesetinfo &a, libappcommon::JobStatus *job, const ustring &ptext, int32_t t,
                                const char *failline, bool recordall)
{
    if (a.complete && t != savesetinfo::SUCCESS) {
        // Its files stay, as its catalogue row names them: a stop taken
        // after the row was written does not undo the backup.
        if (t == savesetinfo::CANCELED)
            say(2, "The backup '%s' of '%s' completed before the cancel was taken; it is kept.",
                a.savesetid.c_str(), a.assetname.c_str());
        else
            debug::print("Backup status of the completed backup of '%s' stays successful.",
                         a.assetname.c_str());
        return;
    }
    ustring m = a.moving_message();
    ustring text = context::step_status_to_string((uint32_t)t, true);
    uint32_t k = t == 3 ? 9 : 7;
    if (a.active == 1) {
        bool failed = t == 0 || t == 3 || t == 13;
        if (failed || t == 1 || recordall) a.status = t;
        if (failed) {
            say(1, failline, a.assetname.c_str(), text.c_str());
            a.active = 0;
            a.publish_progress(job, m, k, true, 3, ustring(), ustring());
        } else if (t == 1) {
            a.publish_progress(job, m, 6, true, 3, ustring(), ustring());
        }
        return;
    }
    if (t != savesetinfo::SUCCESS) a.status = t;
    debug::print("Setting backup status for '%s' to '%s', as one of the sub-assets is unsuccessful.",
                 ptext.c_str(), text.c_str());
    a.publish_progress(job, m, k, true, 3, ustring(), ustring());
}

void context::set_asset_backup_status(const upath &p, const ustring &s, int32_t t)
{
    ustring ptext = p.image('/');
    debug::print("%s '%s'", KP_FUNC, ptext.c_str());
    mtexscope hold(mutexes[0]);
    savesetinfo *a = asset(s);
    if (a == nullptr) {
        say(3,
            "Asset with save set ID '%s' is not found in the original target list. Unable to set the backup "
            "status.",
            s.c_str());
        return;
    }
    upath apath(a->assetname);
    bool inside = p.equals(apath, 2) || p.isunder(apath);
    if (!inside && !a->assetname.equalnocase("DISASTER_RECOVERY:\\")) {
        say(1,
            "Terminating the backup: Invalid asset path: for asset '%s' elementName '%s' while setting to "
            "status '%s'.",
            a->assetname.c_str(), ptext.c_str(), step_status_to_string((uint32_t)t, true).c_str());
        RunStage::current().startTermination(171, "Invalid asset path, while setting the asset status", true);
        return;
    }
    apply_backup_status(*a, jobstatus, ptext, t, "Setting backup status for '%s' to '%s'.", true);
}

void context::set_asset_backup_status(const ustring &p, const ustring &s, int32_t t)
{
    debug::print("%s '%s'", KP_FUNC, p.c_str());
    mtexscope hold(mutexes[0]);
    savesetinfo *a = asset(s);
    if (a == nullptr) {
        say(1, "Asset '%s' is not found in the original target list. Unable to set the backup status.",
            p.c_str());
        RunStage::current().startTermination(171, "Invalid asset path, while setting the asset status", true);
        return;
    }
    apply_backup_status(*a, jobstatus, p, t, "Backup status of asset '%s' is set to '%s'.", false);
}

bool context::cleanup_changelist_data(workelem *w)
{
    const ustring &s = w->assetname, &subasset = w->subasset;
    savesetinfo *a = asset(s);
    const subassetinfo *sub = nullptr;
    if (a != nullptr) {
        auto it = a->subassets.find(subasset);
        if (it != a->subassets.end()) sub = &it->second;
    }
    // An unknown asset or sub-asset has nothing to clean up either.
    if (a == nullptr || sub == nullptr || a->level == 0 || !a->changelistdb || !changelistcleanup) {
        say(3, "%sNo changelist data to cleanup for '%s'.", NASPREFIX, s.c_str());
        return false;
    }
    say(3, "%sInitiating local changelist data cleanup for '%s'.", NASPREFIX, s.c_str());
    int slash = sub->changelistpath.find("/");
    ustring local = chunk_metadata_local_path(slash >= 0 ? sub->changelistpath.substr((unsigned)slash + 1)
                                                         : sub->changelistpath);
    a->changelist.reset();
    a->changelistdb->close();
    a->changelistdb.reset();
    if (local.empty() || unlink(local.c_str()) != 0) {
        say(3, "%sFailed to clean up local changelist data for '%s'.", NASPREFIX, s.c_str());
        return false;
    }
    say(3, "%sSuccessfully cleaned up local changelist data for '%s'.", NASPREFIX, s.c_str());
    return true;
}
