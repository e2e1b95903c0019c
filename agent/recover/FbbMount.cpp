/*
 * Resolves a mount request to one local file under the tmp folder and then either fills that file
 * from the data target or deletes it. mount_file_backup sets the recover attributes, builds the
 * folder and passes control to mount or unmount, which both take the file name from mountFileName,
 * so an identifier leads to the same name in either direction while the layout attribute is
 * unchanged. A mount opens the connection, gets the remote path, makes the folder, copies, and
 * only then turns the file read-only. Failures travel as errfailure, and the outer function closes
 * the connection if asked before passing them on.
 */
#include "agent/recover/FbbMount.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/recover/RecoverDataTarget.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Bound on a folder name including its terminator: the longest accepted name has 12287 characters.
const size_t NAME_SIZE = 12288;

// Reads the recover attributes, so they must be set before a file name is built. A missing
// attribute means the other layout, and the case of the value does not matter.
bool oruvelLayout()
{
    const char *v = get_recover_attr("DFA_SI_USE_ORUVEL");
    return v != nullptr && strcasecmp(v, "True") == 0;
}

// The mount file's name: the identifier, decimal in the Oruvel layout. The
// identifier has passed valid_backup_identifier.
std::string mountFileName(const char *backupId)
{
    // The identifier is read as hexadecimal and written as decimal, so 1A2B gives the file name
    // 6699. In the other layout the text is used unchanged.
    if (oruvelLayout()) return std::to_string((unsigned long long)strtoull(backupId, nullptr, 16));
    return backupId;
}

// Does nothing without an alert, so callers need not test for one. A null identifier or asset name
// is stored as an empty string; path and error are passed on as they are.
void mountAlert(ErrorAlert *alert, const char *backupId, const char *path, const char *assetName,
                const char *error)
{
    if (alert == nullptr) return;
    set_error_alert_code("ARF0027", alert);
    fill_error_alert_arguments(alert);
    set_error_alert_argument("backupTime", backupId != nullptr ? backupId : "", alert);
    set_error_alert_argument("pathName", path, alert);
    set_error_alert_argument("assetName", assetName != nullptr ? assetName : "", alert);
    set_error_alert_argument("errString", error, alert);
}

// Throws x after the alert names it.
[[noreturn]] void alerted(const errfailure &x, ErrorAlert *alert, const char *backupId, const char *path,
                          const char *assetName)
{
    mountAlert(alert, backupId, path, assetName, x.info()->text);
    throw x;
}

// Deletes the file but leaves its folder in place. A file that is already gone counts as a
// failure, because unlink then fails, so a second unmount of the same backup throws.
void unmount(const std::string &folder, const char *backupId, bool validName, const char *assetName,
             ErrorAlert *alert)
{
    bool validId = valid_backup_identifier(backupId);
    // The raw identifier is used here only to give the error message a path; with an invalid
    // identifier the test below stops before unlink runs.
    std::string file = folder + "/" + (validId ? mountFileName(backupId) : std::string(backupId));
    // Only a file this program names is deleted: never one a crafted name reaches.
    if (!validName || !validId || unlink(file.c_str()) != 0)
        alerted(errfailure::of(msg_create(0, 55000, "Error during deletion of mount file='%s'.\n",
                                          STX_KIND_TEXT, file.c_str())),
                alert, backupId, file.c_str(), assetName);
    msg_print(0, 55000, 130,
              "Unmount operation has been completed successfully : mount file='%s' for file based backup has "
              "been deleted.\n",
              STX_KIND_TEXT, file.c_str());
}

// Copies remote to file under a temporary name renamed into place, so that
// a copy cut short never carries the mount file's name. An existing file is
// kept: a finished backup's metadata does not change.
void copyOnce(const char *remote, const std::string &file)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link with this name also counts as existing and
    // nothing is copied over it.
    if (lstat(file.c_str(), &st) == 0) return;
    // The process id keeps two processes mounting the same backup from writing to one partial
    // file. The unlink that follows clears a leftover from an earlier process that had the same
    // id. The partial file sits in the same folder, as rename cannot cross file systems.
    std::string partial = file + ".part" + std::to_string((long)getpid());
    unlink(partial.c_str());
    try {
        copy_fwdb_from_zq(*data_target_connection(), remote, partial);
    } catch (const errfailure &) {
        unlink(partial.c_str());
        throw;
    }
    if (rename(partial.c_str(), file.c_str()) != 0) {
        // The message is built before the unlink below, which could overwrite errno.
        errfailure x = errfailure::of(msg_create(0, 55000, "Unable to rename '%s' to '%s': %s.\n",
                                                 STX_KIND_TEXT, partial.c_str(), STX_KIND_TEXT, file.c_str(),
                                                 STX_KIND_TEXT, strerror(errno)));
        unlink(partial.c_str());
        throw x;
    }
}

// folder is taken by value because a caller's own mount path may replace it.
void mount(std::string folder, const char *backupId, bool validName, const char *assetName,
           ustring *mountPath, ErrorAlert *alert)
{
    try {
        // Comes first because copyOnce dereferences the data-target connection.
        open_data_target();
    } catch (const errfailure &x) {
        debugprintf("Unable to create a data target connection. err: %s.\n", x.info()->text);
        if (alert != nullptr) {
            set_error_alert_code("ARF0014", alert);
            fill_error_alert_arguments(alert);
            set_error_alert_argument("backupTime", backupId != nullptr ? backupId : "", alert);
            set_error_alert_argument("assetName", assetName != nullptr ? assetName : "", alert);
            set_error_alert_argument("errString", x.info()->text, alert);
        }
        throw;
    }
    char remote[1024];
    try {
        get_metadata_path(backupId, remote, "");
    } catch (const errfailure &x) {
        debugprintf("Unable to create the meta_rec file path on data target device: %s.\n", x.info()->text);
        throw;
    }
    // A path given by the caller replaces the whole default folder, so the folder name then plays
    // no part and validName is not required.
    bool own = mountPath != nullptr && !mountPath->empty();
    if (own) folder = mountPath->c_str();
    struct stat st;
    // The folder is created only when stat does not find it, and 0700 limits a new one to its
    // owner. An invalid name short-circuits the test, so no folder is created for it.
    if ((!own && !validName) || (stat(folder.c_str(), &st) != 0 && kp_mkdirpath(folder.c_str(), 0700) != 1)) {
        if (alert != nullptr) {
            set_error_alert_code("ARF0026", alert);
            fill_error_alert_arguments(alert);
            set_error_alert_argument("backupTime", backupId, alert);
            set_error_alert_argument("pathName", folder.c_str(), alert);
        }
        errfailure::raise(msg_create(94787, 55000, "Unable to create the mount point at path='%s'\n",
                                     STX_KIND_TEXT, folder.c_str()));
    }
    std::string file = folder + "/" + mountFileName(backupId);
    // folder holds its own copy of the text, so overwriting *mountPath is harmless here. It
    // happens before the copy, so the caller sees the file path even if copyOnce throws.
    if (mountPath != nullptr) *mountPath = file.c_str();
    try {
        copyOnce(remote, file);
    } catch (const errfailure &x) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to copy the metadata file from the data target. Error: %s.\n",
                        x.info()->text);
        throw;
    }
    msg_print(0, 55000, 130, "Backup ID %s has been mounted at path='%s' for file based backup.\n",
              STX_KIND_TEXT, backupId, STX_KIND_TEXT, folder.c_str());
    // If this fails, the copied file stays under its final name. A later mount then skips the copy
    // and tries the mode change again.
    if (kp_chmod(file.c_str(), 0444) != 0)
        alerted(
            errfailure::of(msg_create(0, 55000, "Unable to convert the mount file='%s' to read-only mode \n",
                                      STX_KIND_TEXT, file.c_str())),
            alert, backupId, file.c_str(), assetName);
    msg_print(0, 55000, 130, "mount file ='%s' has  been converted to read-only mode.\n", STX_KIND_TEXT,
              file.c_str());
}

} // namespace

bool valid_mount_folder_name(const char *name)
{
    if (name == nullptr || *name == '\0' || strlen(name) >= NAME_SIZE || strstr(name, "..") != nullptr)
        return false;
    // The cast matters: isalnum is undefined for negative values, which a plain char may hold for
    // bytes above 127. For example, db-01.lab passes, while a/b and a..b are refused.
    for (const char *p = name; *p != '\0'; p++)
        if (!isalnum((unsigned char)*p) && *p != '-' && *p != '.') return false;
    return true;
}

void mount_file_backup(attrlist attributes, const char *backupId, const char *folderName, int mode,
                       const char *assetName, ustring *mountPath, ErrorAlert *alert, bool closeConnection)
{
    // Must precede mount and unmount, since the layout that decides the file name is read from
    // these attributes.
    set_recover_attrs(attributes);
    // unmount builds a std::string from the identifier, which a null pointer would make undefined.
    if (backupId == nullptr) backupId = "";
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr || *tmp == '\0' || *tmp == ' ')
        errfailure::raise(msg_create(0, 2, "Could not locate Veltrane Data Manager tmp direc path.\n"));
    bool validName = valid_mount_folder_name(folderName);
    // With tmp folder /tmp and folder name hostA this gives /tmp/FBB/hostA. The name is joined
    // even when invalid; validName travels beside it so that mount and unmount can refuse it with
    // the path in their message.
    std::string folder = std::string(tmp) + "/FBB/" + (folderName != nullptr ? folderName : "");
    if (KP_DEBUG_ON(1)) debugprintf("Mount Path: %s\n", folder.c_str());
    try {
        if (mode == FBB_UNMOUNT) {
            unmount(folder, backupId, validName, assetName, alert);
        } else if (mode == FBB_MOUNT) {
            mount(folder, backupId, validName, assetName, mountPath, alert);
        } else {
            alerted(errfailure::of(msg_create(
                        0, 55000, "Unable to perform mount/unmount operation :Invalid request.\n")),
                    alert, backupId, "", assetName);
        }
    } catch (const errfailure &) {
        if (closeConnection) close_data_target();
        throw;
    }
    if (closeConnection) close_data_target();
}
