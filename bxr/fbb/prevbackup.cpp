// The previous backup of an asset: its id and the asset's level, container
// generations with the periodic dead-space clean-up generation, the
// copy-forward of earlier containers by appliance clones, and the record of
// which backups' catalogues list raw container files.
#include "bxr/fbb/context.h"
#include "quillet/run/workelem.h"
#include "bxr/fbb/savesetinfo.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/emd_element.h"
#include "quillet/io/fileref.h"
#include "quillet/options/utar_flags_info.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrfiles_xml.h"

#include <stdlib.h>

namespace
{

void say(int channel, const char *fmt, const char *a = "", const char *b = "")
{
    if (output::global() != nullptr) output::global()->print(channel, fmt, a, b);
}

} // namespace

bool context::uses_multiple_containers(const ustring &s) const
{
    if (flags->chunkersize == 0) return false;
    savesetinfo *a = asset(s);
    return a != nullptr && !a->cleanup;
}

ustring context::init_prvs_backup_meta(const ustring &p, const ustring &s)
{
    debug::print("context::init_prvs_backup_meta for '%s'", p.c_str());
    ustring r;
    if (flags->backup_level == 0) return r;
    savesetinfo *a = asset(s);
    if (a == nullptr) {
        if (p == "/") return r;
        say(2,
            "Asset '%s' not found in the original target list. Failed to get previous backup metadata. "
            "Asserting",
            p.c_str());
        say(3, "Last successful backup for '%s' not found. Setting level to full.", p.c_str());
        return r;
    }
    r = a->prevbackupid;
    a->level = flags->backup_level;
    say(3, "Last successful backup for the asset '%s' : '%s'", p.c_str(),
        r.empty() ? "Not Available" : r.c_str());
    if (r.empty()) {
        say(3, "Last successful backup for '%s' not found. Setting level to full.", p.c_str());
        a->level = 0;
        a->generation = 0;
        return r;
    }
    int32_t g = abs(a->generation) + 1;
    // A threshold of 0 (or less) never asks for a clean-up generation.
    int32_t threshold = flags->threshold_generation;
    if (flags->chunkersize == 0) {
        a->generation = -g;
    } else if (threshold > 0 && g % threshold == 0) {
        a->cleanup = true;
        a->generation = -g;
    } else {
        a->generation = g;
    }
    return r;
}

bool context::fast_copy_previous_bkp(workelem *w)
{
    debug::print("context::fast_copy_previous_bkp");
    const ustring &s = w->assetname;
    savesetinfo *a = asset(s);
    if (a == nullptr || a->level == 0) return true;
    if (!a->fileindex) return true;
    std::vector<file_index_container> rows = a->fileindex->list_containers(1);
    if (rows.size() < 2) return true;
    int32_t handle = zqconn != nullptr ? zqconn->handle() : 0;
    for (size_t k = 0; k + 1 < rows.size(); k++) {
        const file_index_container &row = rows[k];
        ustring name = a->prevbackupid.empty() ? row.name : row.name.replace(a->prevbackupid, s);
        uint32_t rc = 0;
        zqrpath from{flags->zqr_storageunit, ustring::sprintf("%s/%s", row.path.c_str(), row.name.c_str())};
        zqrpath to{flags->zqr_storageunit, ustring::sprintf("%s/%s", a->datafolder.c_str(), name.c_str())};
        if (!ZQR_Clone2(handle, from, to, 0x400, &rc)) {
            if (output::global() != nullptr)
                output::global()->print(
                    1, "Error occurred during fast copy of previous containers. Error code: %d.", (int)rc);
            set_asset_backup_status(a->assetname, s, 0);
            set_asset_error(*a, "Error occurred during fast copy of previous containers.");
            return false;
        }
        a->containernames.insert(a->containernames.begin() + (long)std::min(k, a->containernames.size()),
                                 name);
        if (!a->fileindex->update_container(row.id, name, a->datafolder, (int64_t)row.size.toulong(10))) {
            say(1, "Error occurred during SQLite update with the container information.");
            set_asset_backup_status(a->assetname, s, 0);
            set_asset_error(*a, "Unable to initialize the metadata.");
            return false;
        }
    }
    return true;
}

void context::load_zqr_files(uint64_t n, const fileref &f)
{
    if (rawformat.count(n) != 0) return;
    zqrfiles_xmlp x(new zqrfiles_xml());
    if (f.get() != nullptr && x->loadXmlBackupFileList(f)) {
        check_for_raw_format(n, *x);
        return;
    }
    debug::print("context::check_for_raw_format: failed to load zqr_files.xml for backup %s",
                 ustring::fromulong((unsigned long)n).c_str());
}

void context::check_for_raw_format(uint64_t n, zqrfiles_xml &x)
{
    if (rawformat.count(n) != 0) return;
    bool raw = false, qmsf = false;
    emd_elementp e;
    for (bool more = x.getFirstEmdElement(e); more && e.get() != nullptr; more = x.getNextEmdElement(e)) {
        if (e->streamType == 2) raw = true;
        if (e->streamType == 3) qmsf = true;
        if (raw && qmsf) {
            say(2, "Backup has mix of raw and QMSF format files. This may affect calculation of container "
                   "offsets.");
            break;
        }
    }
    if ((debugslot(1) & 8) && raw)
        debug::print(
            "context::check_for_raw_format: found raw files, allowing lookups in zqr_files.xml to fail");
    rawformat[n] = raw;
}

bool context::has_raw_files(uint64_t n, bool *known) const
{
    auto it = rawformat.find(n);
    if (known != nullptr) *known = it != rawformat.end();
    return it != rawformat.end() && it->second;
}
