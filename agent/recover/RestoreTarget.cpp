// The restore target of a file-based recovery: the read-only and mount-table
// checks, folder creation, the symbolic links recorded with the backup and
// the folder the recovery writes into.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "bxr/browser/mountentry.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_place.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{

// Empty components are dropped, so "/a//b/" gives "a" and "b", while "" and "/" give an empty
// list. The loop runs while at <= s.size() and ends because the last component sets at one past
// the end.
std::vector<std::string> splitPath(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t slash = s.find('/', at);
        if (slash == std::string::npos) slash = s.size();
        if (slash > at) out.push_back(s.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// A link's recorded path must stay below the destination: relative, with no
// "." or ".." component.
bool safeLinkKey(const std::string &key)
{
    if (key.empty() || key[0] == '/') return false;
    // Whole components are compared, so "a/../b" is refused but "..a/b" passes. A doubled slash
    // inside the key, as in "a//b", is accepted because splitPath drops the empty part.
    for (const std::string &part : splitPath(key))
        if (part == "." || part == "..") return false;
    return true;
}

} // namespace

// Refuses a read-only file system and, only when inPlace is set, a path for which the mount table
// yields no device and mount point. alert may be null; it is filled for the read-only case alone,
// so after the mount-table refusal the caller has only the printed message.
bool checkRestoreTarget(const ustring &backupTime, const ustring &path, ErrorAlert *alert, bool inPlace)
{
    kpstatvfs st;
    // Only a successful query that reports read-only refuses the path. When the query fails, the
    // check passes and the restore goes on.
    if (kp_statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0) {
        FBB_PRINT(1, "Unable to recover a backup to read-only file system.\n");
        if (alert != nullptr) {
            set_error_alert_code("ARF0002", alert);
            fill_error_alert_arguments(alert);
            set_error_alert_argument("backupTime", backupTime.c_str(), alert);
            set_error_alert_argument("volumeName", path.c_str(), alert);
        }
        return false;
    }
    if (!inPlace) return true;
    char *device = nullptr, *mountPoint = nullptr;
    find_mount_entry(path.c_str(), &device, &mountPoint);
    // Both strings must be present. The result is kept in found because they are freed before it
    // is tested.
    bool found = device != nullptr && mountPoint != nullptr;
    free(device);
    free(mountPoint);
    if (!found) {
        msg_print(136779, 55000, 1, "Path %s is not a valid destination.Please perform alternate restore. \n",
                  STX_KIND_TEXT, path.c_str());
        return false;
    }
    return true;
}

// Cuts the text before its second colon: "a:b:c" becomes "a:b". With fewer than two colons the
// text comes back unchanged.
ustring trimAfterSecondColon(const ustring &text)
{
    std::string s = text.tostdstring();
    size_t first = s.find(':');
    if (first == std::string::npos) return text;
    size_t second = s.find(':', first + 1);
    if (second == std::string::npos) return text;
    return ustring(s.substr(0, second));
}

// An attribute that is not set counts as false; the value is compared without regard to case.
bool is_oruvel_backup()
{
    const char *v = get_recover_attr("DFA_SI_USE_ORUVEL");
    return v != nullptr && strcasecmp(v, "True") == 0;
}

bool FbbRecoveryTask::safeElementName(const ustring &name)
{
    return DIRELEM::issafename(name);
}

bool FbbRecoveryTask::createDirectory(const ustring &path)
{
    // From the top down each level is opened (or made) from the one above, without following a user's
    // link; no road by the path is left.
    if (folderChain.reach(chainTop(), path.tostdstring(), true, chainRootLinks()) >= 0) return true;
    // Read before anything else is called, since the reporting below may change errno.
    int e = errno;
    if (!folderChain.refusal.empty()) {
        tellRefusal();
        fillAlert("ARF0013", {{"fileOrDirName", path.c_str()}, {"errString", folderChain.refusal.c_str()}});
        return false;
    }
    // reach can return -1 without setting errno, for example for a folder outside the top. ENOENT
    // then stands in, so that the message still names an error.
    if (e == 0) e = ENOENT;
    const std::string text = kp_strerror(e);
    FBB_PRINT(1, "Unable to create the directory '%s': %s.\n", path.c_str(), text.c_str());
    fillAlert("ARF0013", {{"fileOrDirName", path.c_str()}, {"errString", text.c_str()}});
    return false;
}

int FbbRecoveryTask::symlinkInChain(const std::string &target, const std::string &link)
{
    // Made in its folder reached through the folder chain, never through the link's path.
    std::string leaf;
    const int folder = parentInChain(link, leaf);
    if (folder < 0) {
        tellRefusal();
        // The callers print errno after a failure, so it must not be left at zero here.
        if (errno == 0) errno = ENOENT;
        return -1;
    }
    return kp_place_node(folder, leaf.c_str(), target.c_str(), 0, 0, KP_PLACE_FREE, nullptr, nullptr);
}

// Stops at the first link that fails; the links made before it stay in place.
bool FbbRecoveryTask::createSymbolicLinks(const std::map<ustring, ustring> &map)
{
    for (const auto &entry : map) {
        const std::string key = entry.first.tostdstring();
        std::string link = options.targetPath.tostdstring() + "/" + key;
        // Starts as a failure, so a refused key such as "../x" reaches the same error branch as a
        // failed link, with EINVAL as its reason.
        int rc = -1;
        // A recorded path that leaves the destination is refused like a failed link.
        if (!safeLinkKey(key))
            errno = EINVAL;
        else
            rc = symlinkInChain(entry.second.tostdstring(), link);
        if (rc != 0) {
            FBB_PRINT(1, "Unable to create symbolic link. Error: %s.\n", kp_strerror(errno));
            fillAlert("ARF0008", {{"backupTime", backup.backupTime.c_str()}});
            return false;
        }
        FBB_TRACE("\nSymbolic link created successfully link: '%s'.", key.c_str());
    }
    return true;
}

// Unlike createSymbolicLinks, this goes on after a failure: each path is tried, and the result is
// false if one or more of them failed.
bool FbbRecoveryTask::createP2PSymbolicLinks(const std::vector<upath> &paths,
                                             const std::map<ustring, ustring> &map, const ustring &source)
{
    bool ok = true;
    for (const upath &p : paths) {
        ustring text = p.image('/');
        auto found = map.find(text);
        if (found == map.end()) {
            FBB_PRINT(1, "Unable to find  file %s in P2P symlink json file.\n", text.c_str());
            ok = false;
            continue;
        }
        std::string key = source.tostdstring() + "/" + text.tostdstring();
        std::string link =
            trimAfterSecondColon(ustring(options.targetPath.tostdstring() + "/" + key)).tostdstring();
        const char *linkTarget = found->second.c_str();
        // An absolute source gives key a leading slash, so one is removed before the check:
        // "/data" with "a/b" is tested as "data/a/b". An empty source with "/a" gives "//a", which
        // still starts with a slash afterwards and is refused. key holds at least the joining
        // slash, so key[0] exists.
        if (!safeLinkKey(trimTrailingSlashes(key).substr(key[0] == '/' ? 1 : 0))) {
            FBB_PRINT(1, "Unable to create symbolic link Target : %s , Link : %s", linkTarget, link.c_str());
            ok = false;
            continue;
        }
        size_t slash = link.rfind('/');
        // Cutting at the second colon can leave link without a slash, as when the target path
        // starts "a:b:c"; the parent is then the current folder.
        std::string parent = (slash == std::string::npos ? std::string(".") : link.substr(0, slash)) + "/";
        // The parent folders are made first, because symlinkInChain needs an open folder to place
        // the link in.
        if (!createDirectory(ustring(parent))) {
            FBB_PRINT(1, "Unable to create symbolic link Target : %s , Link : %s", linkTarget, link.c_str());
            ok = false;
            continue;
        }
        if (symlinkInChain(linkTarget, link) != 0) {
            FBB_PRINT(1, "Unable to create symbolic link Target : %s , Link : %s . Error code: %s.\n",
                      linkTarget, link.c_str(), kp_strerror(errno));
            ok = false;
        } else {
            FBB_TRACE("\nSymbolic link created successfully link: '%s'.", linkTarget);
        }
    }
    return ok;
}

bool FbbRecoveryTask::ensureRecoveryPath(const ustring &path, bool createParent)
{
    // Passing false for inPlace limits this to the read-only check; the mount table is not
    // consulted.
    if (!checkRestoreTarget(backup.backupTime, path, &result.alert, false)) return false;
    char dir[12288];
    // If the parent cannot be worked out, dir becomes empty. With createParent set,
    // createDirectory then fails, since the folder chain does not reach an empty path.
    if (kp_path_dirname(path.c_str(), dir, sizeof(dir)) != 0) dir[0] = 0;
    if (createParent) return createDirectory(ustring(dir));
    return true;
}

bool FbbRecoveryTask::validateRestoreTarget(const DIRELEM &root, ustring &targetOut)
{
    const std::string D = options.targetPath.tostdstring();
    const std::string S = backup.assetName.tostdstring();
    std::string N = root.getname().tostdstring();
    std::shared_ptr<location> loc = root.getdataloc();
    // An element without a data location is treated like one at offset zero.
    const bool atZero = !loc || loc->abs_offset == 0;
    std::string R = D, C = D, P;
    // With no destination, or one equal to the asset name regardless of case, the asset's own path
    // is what gets checked below, whatever R becomes.
    if (D.empty() || strcasecmp(D.c_str(), S.c_str()) == 0) {
        R = atZero && !N.empty() && N != "/" ? S : "/";
        P = "/";
        C = S;
        if (options.fileLevel) R = D.empty() ? S : S + S;
    } else {
        // The plain join relies on the asset name's own leading slash: "/out" and "/data" give
        // "/out/data". The other form adds the slash itself, so "/out" and "db1" give "/out/db1".
        if (options.fileLevel && options.keepHierarchy) R = is_oruvel_backup() ? D + "/" + S : D + S;
        if (atZero) {
            if (N == "/" || N.empty()) {
                for (const std::string &part : splitPath(S))
                    nameList.push_back(ustring(part));
            } else {
                P = "/";
                nameList.push_back(ustring("/"));
            }
        }
    }
    // The target ends in a slash from here on. It is handed out before the checks, so the caller
    // has it even when they fail.
    if (R.empty() || R.back() != '/') R += "/";
    targetOut = ustring(R);
    if (!checkRestoreTarget(backup.backupTime, ustring(C), &result.alert, options.inPlace)) {
        FBB_PRINT(1, "The restore target '%s' is not valid. The recovery operation is unsuccessful.",
                  R.c_str());
        fillAlert("ARF0009", {{"targetPath", R.c_str()}});
        return false;
    }
    if (!options.fileLevel && kp_mkdirpath(R.c_str(), 0755) == 0 && !dir_exists(R.c_str())) {
        int e = errno;
        FBB_PRINT(
            1,
            "The restore target does not exist. Unable to create the restore target '%s'. Error Code: %d, "
            "Error Message: %s",
            R.c_str(), e, kp_strerror(e));
        fillAlert("ARF0010", {{"targetPath", R.c_str()}});
        return false;
    }
    // At offset zero the name is replaced by "/". An element named "x" therefore matches the "/"
    // put into nameList above.
    if (N.empty() || atZero)
        N = "/";
    else
        N = trimTrailingSlashes(N);
    if (!is_oruvel_backup()) {
        // Each entry of nameList must equal N, ignoring case, and root must be a directory. With
        // an empty list neither is tested.
        for (uint32_t i = 0; i < nameList.size(); i++) {
            if (!root.isdir()) {
                FBB_TRACE("The restore target is not exist, create restore target %s failed.",
                          backup.backupTime.c_str());
                return false;
            }
            if (strcasecmp(N.c_str(), nameList[i].c_str()) != 0) {
                FBB_TRACE("The content of the backup: %s container is invalid.", backup.backupTime.c_str());
                return false;
            }
        }
    }
    (void)P;
    return true;
}
