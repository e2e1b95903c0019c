// The choice between block-based and file-based backup for the assets of a
// session: the checks of each asset, the validation of the session and the
// automatic split.
#include "quillet/fbb/techselector.h"

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/savesetinfo.h"

#include <errno.h>
#include <mutex>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

namespace
{

// The path sits in a function-local static, built on first call, and is returned by reference so
// that the setter can replace it in place.
std::string &controlDevice()
{
    static std::string path = "/dev/bxrbbb-control";
    return path;
}

// Compares only the first 18 characters, without regard to case, so "disaster_recovery:\" matches
// whatever follows the colon.
bool isDisasterRecovery(const std::string &name)
{
    return strncasecmp(name.c_str(), "DISASTER_RECOVERY:", 18) == 0;
}

} // namespace

// A null path restores the default. The path is read just once, inside the call_once below, so a
// change after the first driver question has no effect.
void set_bbb_control_device(const char *path)
{
    controlDevice() = path != nullptr ? path : "/dev/bxrbbb-control";
}

// The first caller runs the stat and prints the result. Later callers, from whatever thread, get
// the stored answer without a new stat or message, so a driver loaded during the process's life
// goes unnoticed.
bool is_bbb_driver_installed()
{
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        kpstat st;
        installed = kp_stat(controlDevice().c_str(), &st) == 0;
        msg_print(0, 0, MSG_DEST_STDOUT,
                  installed ? "Block based backup (BBB) driver is installed.\n"
                            : "Block based backup (BBB) driver is not installed.\n");
    });
    return installed;
}

// Keeps a reference to assets, so that map must outlive the selector, while the filters are
// copied. All per-asset checks run here, and select() later works on their results.
TechSelector::TechSelector(const std::vector<std::string> &names, std::map<ustring, savesetinfo *> &assets,
                           const BackupFilters &filters, int technology, TechSelectorHost host)
    : filters_(filters), technology_(technology), assets_(assets), host_(std::move(host))
{
    if (technology == BBB_TECHNOLOGY)
        throw TechSelectException("Block based backup (BBB) is not supported as a technology selection.");
    // Must be set before process_assets, because process_asset reads it to decide whether to ask
    // about clustering.
    clusterHost_ = fbb_cluster_host();
    process_assets(names);
}

void TechSelector::process_assets(const std::vector<std::string> &names)
{
    invalid_.clear();
    for (const std::string &n : names)
        process_asset(n);
}

// Each name ends either in states_ (valid) or, through one of the mark_ methods, in invalid_. The
// checks run from filters to existence to mount table, and the first that fails decides the
// reported reason: an excluded path that doesn't exist is reported as excluded.
void TechSelector::process_asset(const std::string &name)
{
    // The asset's own record: its name, and kind 1 for the disaster-recovery asset.
    auto s = std::make_unique<savesetinfo>(ustring(name.c_str()));
    msg_print(0, 0, MSG_DEST_STDOUT, "Processing asset '%s'.\n", STX_KIND_TEXT, name.c_str());
    // A disaster-recovery name is accepted before the filter, access and mount checks, so its
    // mount type and device stay empty.
    if (isDisasterRecovery(name)) {
        s->kind = 1;
        states_.push_back(std::move(s));
        return;
    }
    file_attributes root;
    root.assetName = name;
    // The filters get the path with one trailing slash: "/data" becomes "/data/", while "/" stays
    // as it is.
    root.path = !name.empty() && name.back() == '/' ? name : name + "/";
    root.isDirectory = 1;
    int global = 0;
    // The asset is dropped when no include filter applies to its root or when an exclude filter
    // does.
    if (filters_.is_include_filter_applicable(root, global) == 0 ||
        filters_.is_exclude_filter_applicable(root, global) != 0) {
        mark_excluded(name);
        msg_print(0, 0, MSG_DEST_STDOUT, "Return due to filter for asset asset '%s'.\n", STX_KIND_TEXT,
                  name.c_str());
        return;
    }
    // The asset's name is its bytes, under any locale.
    if (access(name.c_str(), F_OK) != 0) {
        // errno is handed over at once, before the message calls that could overwrite it.
        mark_inaccessible(name, errno);
        msg_print(0, 0, MSG_DEST_STDOUT, "Return due to access check for asset asset '%s'.\n", STX_KIND_TEXT,
                  name.c_str());
        return;
    }
    int err = 0;
    // The comparison is exact and the first matching entry wins. A name such as "/data/" does not
    // match a mount directory "/data", and its mount type then stays empty.
    for (const kp_fstab *e = getfstab(&err); e != nullptr; e = e->next)
        if (e->ent.mnt_dir != nullptr && name == e->ent.mnt_dir) {
            s->mounttype = e->ent.mnt_type != nullptr ? e->ent.mnt_type : "";
            s->device = e->ent.mnt_fsname != nullptr ? e->ent.mnt_fsname : "";
            break;
        }
    // An empty mount type means that no table entry was found. File-based backup accepts such a
    // folder; under the automatic choice it is refused here.
    if (s->mounttype.empty() && technology_ != FBB_TECHNOLOGY) {
        mark_not_mounted(name);
        return;
    }
    if (clusterHost_) {
        msg_print(0, 0, MSG_DEST_STDOUT, "Asset '%s' is on cluster host.\n", STX_KIND_TEXT, name.c_str());
        if (fbb_clustered_filesystem(name)) {
            s->clustered = true;
            msg_print(0, 0, MSG_DEST_STDOUT, "Asset '%s' is clusterred asset.\n", STX_KIND_TEXT,
                      name.c_str());
        }
    }
    msg_print(0, 0, MSG_DEST_STDOUT, "Asset '%s' added to list.\n", STX_KIND_TEXT, name.c_str());
    states_.push_back(std::move(s));
}

void TechSelector::mark_excluded(const std::string &name)
{
    msg_print(
        0, 53000, MSG_DEST_STDERR,
        "Unable to retrieve information about asset '%s'. Asset has been excluded using filter. Skipping the "
        "asset from the backup.\n",
        STX_KIND_TEXT, name.c_str());
    // Every record with this asset name is updated, not just the first, and null records are
    // passed over.
    for (auto &a : assets_) {
        if (a.second == nullptr || name != a.second->assetname.c_str()) continue;
        fbb_set_alert_code("Skipping the backup for the asset because the asset has been excluded.",
                             &a.second->alert);
        fbb_set_alert_code("ABF0025", &a.second->alert);
        a.second->excludedfolders++;
    }
    invalid_.push_back(name);
}

void TechSelector::mark_not_mounted(const std::string &name)
{
    msg_print(
        0, 53000, MSG_DEST_STDERR,
        "Skipping the asset '%s' from the backup: the folder is not a mount point, so it cannot be backed up "
        "block by block. Give '-a DFA_SI_TECHNOLOGY=fbb' to back it up file by file, or name the mount "
        "point.\n",
        STX_KIND_PATH, name.c_str());
    // The callback may be unset, and calling an empty std::function would throw, hence the test
    // here and in mark_inaccessible.
    if (host_.savePathAlert) fbb_set_alert_code("ABF0004", host_.savePathAlert(name));
    invalid_.push_back(name);
}

// Takes the error number as an argument, so the text printed is that of the failed access call
// whatever happens to errno meanwhile.
void TechSelector::mark_inaccessible(const std::string &name, int err)
{
    msg_print(0, 53000, MSG_DEST_STDERR,
              "Unable to retrieve information about asset '%s', Failed with error code:%d, error message:%s "
              ". Check "
              "if asset name is valid. Skipping the asset from the backup.\n",
              STX_KIND_TEXT, name.c_str(), STX_KIND_INT, inttostr(err), STX_KIND_TEXT, kp_strerror(err));
    if (host_.savePathAlert) fbb_set_alert_code("ABF0004", host_.savePathAlert(name));
    invalid_.push_back(name);
}

// Counts the kinds of asset and returns quietly when they can go together. Otherwise it picks a
// message and an alert code, writes the alert and raises. The tests are ordered: the cluster
// shared volume count matters only once all assets are known to be clustered.
void TechSelector::validate_assets()
{
    size_t n = states_.size(), dr = 0, clustered = 0, csvfs = 0;
    const char *code = nullptr;
    // The message library's structured message, raised below once the alert is written.
    errinfo *e = nullptr;
    std::string list;
    if (n == 0) {
        e = msg_create(0, 53000,
                       "Unable to retrieve information about the assets. Valid asset list is empty.");
        code = "ABF0003";
        for (const std::string &name : invalid_)
            list += (list.empty() ? "" : ", ") + name;
    } else {
        for (const auto &s : states_) {
            dr += s->kind == 1;
            clustered += s->clustered;
            csvfs += s->mounttype.equalnocase("CSVFS");
        }
        // All or none may be disaster-recovery assets. With three assets and one of them disaster
        // recovery, dr is 1 and n is 3, so the session is refused.
        if (dr > 0 && dr != n) {
            e = msg_create(
                197800, 53000,
                "Unable to back up the DISASTER_RECOVERY:\\ asset with other assets in a single command.");
            code = "ABF0025";
        } else if (clustered == 0) {
            return;
        } else if (clustered != n) {
            e = msg_create(
                197800, 53000,
                "Unable to use a single command to backup clustered and non-clustered volumes or disks. "
                "Use a separate save command for clustered and non-clustered types.\n");
            // Reached when some but not all are clustered, for example 1 of 2.
            code = "ABF0028";
        } else if (csvfs == n || csvfs == 0) {
            return;
        } else {
            e = msg_create(
                197800, 53000,
                "Unable to use a single command to backup the cluster shared volumes with other volumes "
                "or disks. Use a separate save command for each volume type.\n");
            code = "ABF0002";
        }
    }
    // Only refused sessions get here, so code and e are both set. The alert file is written first
    // because raise leaves the function by throwing.
    ErrorAlert alert{};
    fbb_set_alert_code(code, &alert);
    fbb_fill_alert_arguments(&alert);
    if (strcmp(code, "ABF0003") == 0) fbb_set_alert_argument("assetList", list.c_str(), &alert);
    fbb_write_alert_file(&alert, nullptr);
    errfailure::raise(e);
}

// Needs the driver, a listed mount type (compared without case) and a device outside two name
// families. Only the device's first 7 characters count: "/dev/sda1" gives "/dev/sd" and is
// refused, "/dev/mapper/x" gives "/dev/ma" and passes.
bool TechSelector::is_bbb_supported(const savesetinfo &s)
{
    static const char *const types[] = {"ext3", "ext4", "xfs", "NTFS", "ReFS", "CSVFS", "mntpt"};
    if (!is_bbb_driver_installed() || s.mounttype.empty()) return false;
    bool supported = false;
    for (const char *t : types)
        supported = supported || s.mounttype.equalnocase(t);
    if (!supported) return false;
    std::string head = std::string(s.device.c_str()).substr(0, 7);
    return !ustring(head.c_str()).equalnocase("/dev/sd") && !ustring(head.c_str()).equalnocase("/dev/hd");
}

// Stops at the first unsupported asset, so fallback_ names that one even if others follow.
bool TechSelector::has_unsupported_asset()
{
    for (const auto &s : states_) {
        msg_print(0, 0, MSG_DEST_STDOUT, "Checking BBB supportability for asset: %s, mount type: %s\n",
                  STX_KIND_TEXT, s->assetname.c_str(), STX_KIND_TEXT, s->mounttype.c_str());
        if (!is_bbb_supported(*s)) {
            // A warning: the backup still runs, but not by the road a user may expect.
            fallback_ = "Session contains unsupported BBB asset '" + std::string(s->assetname.c_str()) +
                        "'. All assets in session will be backed up using FBB.";
            msg_print(0, 52000, MSG_DEST_STDOUT, "Warning: %s\n", STX_KIND_TEXT, fallback_.c_str());
            return true;
        }
    }
    return false;
}

void TechSelector::decide_automatic(std::list<std::string> &fbb, std::list<std::string> &bbb)
{
    // Asked once for the whole session before the loop: a single unsupported asset sends all of
    // them to the file-based list. If all are supported, the lists can still split, since an asset
    // with filters of its own goes file-based alone.
    bool unsupported = has_unsupported_asset();
    for (const auto &s : states_) {
        std::string name = s->assetname.c_str();
        bool file = isDisasterRecovery(name) || filters_.has_filters(name) != 0 || s->mounttype.empty() ||
                    !is_bbb_supported(*s) || unsupported;
        (file ? fbb : bbb).push_back(name);
    }
}

void TechSelector::select(std::map<int, std::list<std::string>> &technologies,
                          std::list<std::string> &invalid, bool &clustered)
{
    technologies.clear();
    // Filled before validation, which may throw, so the caller has the rejected names even then.
    invalid = invalid_;
    validate_assets();
    std::list<std::string> fbb, bbb;
    for (const auto &s : states_) {
        // The flag is only ever raised here, so the caller must initialise it.
        if (!clustered && s->clustered) clustered = true;
        if (technology_ == FBB_TECHNOLOGY) fbb.push_back(s->assetname.c_str());
    }
    if (technology_ != FBB_TECHNOLOGY) decide_automatic(fbb, bbb);
    // A technology without assets gets no key in the map, so a missing key means an empty list.
    if (!fbb.empty()) technologies[FBB_TECHNOLOGY] = fbb;
    if (!bbb.empty()) technologies[BBB_TECHNOLOGY] = bbb;
    // The valid assets are used up here. Another call to select() would find none and raise the
    // empty-list error.
    states_.clear();
}
