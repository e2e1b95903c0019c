#include "agent/recover/RecoverDataTarget.h"

#include "agent/backup/main/ErrorAlert.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "bxr/lib/storage/zqsi.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <errno.h>
#include <map>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const size_t PATH_SIZE = 1024;

FwdbConnection *&slot()
{
    static FwdbConnection *connection = nullptr;
    return connection;
}

std::map<std::string, std::string> attributeCopy()
{
    std::map<std::string, std::string> out;
    for (attr *a = get_recover_attrs(); a != nullptr; a = a->next)
        if (a->values != nullptr && out.find(a->name) == out.end()) out[a->name] = a->values->text;
    return out;
}

bool attributeTrue(const char *name)
{
    const char *v = get_recover_attr(name);
    return v != nullptr && strcasecmp(v, "True") == 0;
}

bool oruvelLayout()
{
    return attributeTrue("DFA_SI_USE_ORUVEL");
}

// The identifier names files here and on the data target: only digits of
// the layout's base pass, and only when they fit 64 bits.
bool validIdentifier(const char *id, bool hex, unsigned long long *value)
{
    if (id == nullptr || *id == '\0') return false;
    for (const char *p = id; *p != '\0'; p++)
        if (!(hex ? isxdigit((unsigned char)*p) : isdigit((unsigned char)*p))) return false;
    errno = 0;
    *value = strtoull(id, nullptr, hex ? 16 : 10);
    return errno == 0;
}

errinfo *invalidIdentifier(int msgnum, const char *id, const char *what)
{
    return msg_create(msgnum, 55000, "SSID '%s' is not a valid backup identifier. Failed to create the %s.\n",
                      STX_KIND_TEXT, id, STX_KIND_TEXT, what);
}

errinfo *fillStructure(DataTargetStructure *dt, const char *tag)
{
    if (errinfo *e = get_data_target_structure_from_attr_list(attributeCopy(), dt)) {
        debugprintf("Unable to fill the data target structure from attribute list: %s.\n", e->text);
        return e;
    }
    if (tag != nullptr && *tag != '\0') dt->tag = tag;
    return nullptr;
}

errinfo *putPath(const std::string &path, char *out)
{
    if (path.size() >= PATH_SIZE)
        return msg_create(0, 55000, "The data target path '%s' is too long.\n", STX_KIND_TEXT, path.c_str());
    memcpy(out, path.c_str(), path.size() + 1);
    return nullptr;
}

// The folder of the local copies is used only when it is ours: a folder
// another user could write lets them plant or swap a backup's metadata.
errinfo *ownFolder(const char *folder, std::string &reason)
{
    struct stat st;
    if (lstat(folder, &st) != 0) {
        if (errno != ENOENT || kp_mkdirpath(folder, 0700) != 1 || lstat(folder, &st) != 0) {
            reason = strerror(errno);
            return msg_create(199335, 55000, "Unable to create the local metadata file at path='%s'\n",
                              STX_KIND_TEXT, folder);
        }
    }
    reason = "the folder is not one of this program's own";
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0)
        return msg_create(199335, 55000,
                          "Unable to create the local metadata file at path='%s': the folder is not one of "
                          "this program's own.\n",
                          STX_KIND_TEXT, folder);
    return nullptr;
}

void alertPathFailure(RecoveryResult *result, const char *backupId, const char *assetName, const char *error)
{
    if (result == nullptr) return;
    ErrorAlert *a = &result->alert;
    set_error_alert_code(attributeTrue("DFA_SI_USE_CLOUD") ? "ARF0065" : "ARF0014", a);
    fill_error_alert_arguments(a);
    set_error_alert_argument("backupTime", backupId, a);
    set_error_alert_argument("assetName", assetName != nullptr ? assetName : "", a);
    set_error_alert_argument("errString", error != nullptr ? error : "", a);
}

} // namespace

errinfo *get_password_from_store(attrlist *attributes, std::string *password)
{
    password->clear();
    if (errinfo *e = zq_check_init_connection(attributes, 0, nullptr)) {
        msg_print(38008, e->code, 2, "%s\n", STX_KIND_TEXT, e->text);
        err_free(e);
        return msg_create(
            203616, 55000,
            "Parameter(s) provided has invalid value(s) or parameter('-h %s=the_password' or/and '-h "
            "%s=the_keycoffer_path') is not specified when performing a server independent "
            "recovery. If the latter parameter is not specified, the data target's password will be "
            "retrieved from default keycoffer path.\n",
            STX_KIND_TEXT, "DFA_SI_ZQ_PASSWORD", STX_KIND_TEXT, "DFA_SI_ZQ_KEYCOFFER_PATH");
    }
    if (char *v = attrlist_getvalue(*attributes, "BXR_DFA_SI_ZQ_PASSWORD")) *password = v;
    return nullptr;
}

bool check_data_target_credentials()
{
    if (const char *cert = get_recover_attr("BXR_DFA_SI_ZQ_CERT_LOC")) {
        std::string keep = cert;
        set_recover_attr("zq cert", keep.c_str());
    }
    attrlist copy = attrlist_dup(get_recover_attrs());
    errinfo *e = nullptr;
    if (const char *given = get_recover_attr("BXR_DFA_SI_ZQ_PASSWORD")) {
        std::string keep = given;
        set_recover_attr("password", keep.c_str());
        e = zq_si_check_attrs(copy);
    } else {
        std::string password;
        e = get_password_from_store(&copy, &password);
        if (e == nullptr && !password.empty()) {
            set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", password.c_str());
            set_recover_attr("password", password.c_str());
        }
    }
    attrlist_free(copy);
    if (e == nullptr) return true;
    msg_print(38008, e->code, 2, "%s\n", STX_KIND_TEXT, e->text);
    err_free(e);
    return false;
}

FwdbConnection *data_target_connection()
{
    return slot();
}

errinfo *open_data_target()
{
    if (slot() != nullptr) return nullptr;
    DataTargetStructure dt;
    if (errinfo *e = get_data_target_structure_from_attr_list(attributeCopy(), &dt)) {
        debugprintf("Unable to fill the data target structure from attribute list: %s.\n", e->text);
        return e;
    }
    errinfo *e = create_data_target_connection(&slot(), &dt);
    free_data_target_structure(&dt);
    if (e != nullptr) debugprintf("Unable to create the data target connection. error: %s.\n", e->text);
    return e;
}

void close_data_target()
{
    FwdbConnection *c = slot();
    if (c == nullptr) return;
    close_data_target_connection(c);
    delete c;
    slot() = nullptr;
}

errinfo *get_metadata_path(const char *backupId, char *out, const char *tag)
{
    *out = '\0';
    DataTargetStructure dt;
    if (errinfo *e = fillStructure(&dt, tag)) return e;
    if (backupId == nullptr || *backupId == '\0')
        return msg_create(191483, 55000,
                          "SSID is empty. Failed to create the data target meta_rec file path.\n");
    bool oruvel = oruvelLayout();
    unsigned long long id = 0;
    if (!validIdentifier(backupId, oruvel, &id))
        return invalidIdentifier(191483, backupId, "data target meta_rec file path");
    std::string folder;
    errinfo *e = oruvel ? get_data_target_link_path(&dt, folder) : get_data_target_catalog_dir(&dt, folder);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to create the meta_rec file path on data target device: %s.\n", e->text);
        return e;
    }
    if (oruvel) return putPath(folder + "/" + backupId + "/" + backupId + ".rec", out);
    return putPath(folder + "/1/2.0/meta_rec/_ts10k_" + std::to_string(id / 10000) + "/" +
                       std::to_string(id) + ".rec",
                   out);
}

errinfo *get_data_ss_path(const char *backupId, char *out, const char *tag)
{
    *out = '\0';
    DataTargetStructure dt;
    if (errinfo *e = fillStructure(&dt, tag)) return e;
    if (backupId == nullptr || *backupId == '\0')
        return msg_create(200975, 55000,
                          "SSID is empty. Failed to create the data target data_ss file path.\n");
    unsigned long long id = 0;
    if (!validIdentifier(backupId, false, &id))
        return invalidIdentifier(200975, backupId, "data target data_ss file path");
    std::string folder;
    if (errinfo *e = get_data_target_catalog_dir(&dt, folder)) {
        if (KP_DEBUG_ON(1)) debugprintf("Unable to create the zq path on data target device: %s.\n", e->text);
        return e;
    }
    return putPath(folder + "/1/2.0/data_ss/_ts10k_" + std::to_string(id / 10000) + "/" + std::to_string(id) +
                       ".ss",
                   out);
}

errinfo *get_request_file_path(const char *backupId, char *out)
{
    *out = '\0';
    std::map<std::string, std::string> attributes = attributeCopy();
    if (attributes.empty())
        return msg_create(0, 55000, "Unable to get attribute list: %s.\n", STX_KIND_TEXT,
                          "the recover attribute list is empty");
    DataTargetStructure dt;
    if (errinfo *e = get_data_target_structure_from_attr_list(attributes, &dt)) {
        errinfo *out2 =
            msg_create(0, 55000, "Unable to fill the data target structure from attribute list: %s.\n",
                       STX_KIND_TEXT, e->text);
        err_free(e);
        return out2;
    }
    if (backupId == nullptr || *backupId == '\0')
        return msg_create(0, 55000,
                          "SSID is empty. Failed to create the data target oruvel link json file path.\n");
    unsigned long long id = 0;
    if (!validIdentifier(backupId, true, &id))
        return invalidIdentifier(0, backupId, "data target oruvel link json file path");
    std::string folder;
    if (errinfo *e = get_data_target_link_path(&dt, folder)) {
        errinfo *out2 =
            msg_create(0, 55000, "Unable to create the json file path on data target device : %s.\n",
                       STX_KIND_TEXT, e->text);
        err_free(e);
        return out2;
    }
    return putPath(folder + "/" + backupId + "/" + backupId + ".json", out);
}

errinfo *copy_backup_metadata(const char *backupId, const char *assetName, char *out, size_t size,
                              RecoveryResult *result)
{
    if (size > 0) *out = '\0';
    char remote[PATH_SIZE];
    if (errinfo *e = get_metadata_path(backupId, remote, "")) {
        if (remote[0] == '\0' || isspace((unsigned char)remote[0])) {
            if (KP_DEBUG_ON(1))
                debugprintf("Unable to obtain the backup metadata file pathname on data target. Error: %s.\n",
                            e->text);
            alertPathFailure(result, backupId, assetName, e->text);
            return e;
        }
        err_free(e);
    }
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr || *tmp == '\0' || isspace((unsigned char)*tmp))
        return msg_create(0, 2, "Unable to locate the tmp directory pathname for Fileward.\n");
    std::string folder = std::string(tmp) + "/Images";
    if (KP_DEBUG_ON(1)) debugprintf("Local metadata file pathname '%s'.\n", folder.c_str());
    std::string reason;
    if (errinfo *e = ownFolder(folder.c_str(), reason)) {
        if (result != nullptr) {
            ErrorAlert *a = &result->alert;
            set_error_alert_code("ARF0013", a);
            fill_error_alert_arguments(a);
            set_error_alert_argument("fileOrDirName", folder.c_str(), a);
            set_error_alert_argument("errString", reason.c_str(), a);
        }
        return e;
    }
    // The identifier passed get_metadata_path: digits of the layout's base.
    std::string name = backupId;
    if (oruvelLayout()) name = std::to_string((long long)strtoull(backupId, nullptr, 16));
    std::string local = folder + "/" + name;
    if (local.size() >= size)
        return msg_create(0, 55000, "The local metadata path '%s' is too long.\n", STX_KIND_TEXT,
                          local.c_str());
    if (errinfo *e = open_data_target()) return e;
    // The metadata of a finished backup does not change: a whole copy made
    // before is kept. Only whole copies ever carry the final name.
    struct stat st;
    if (lstat(local.c_str(), &st) != 0) {
        std::string partial = local + ".part";
        unlink(partial.c_str());
        errinfo *e = copy_fwdb_from_zq(*slot(), remote, partial);
        if (e == nullptr && rename(partial.c_str(), local.c_str()) != 0)
            e = msg_create(0, 55000, "Unable to rename '%s' to '%s': %s.\n", STX_KIND_TEXT, partial.c_str(),
                           STX_KIND_TEXT, local.c_str(), STX_KIND_TEXT, strerror(errno));
        if (e != nullptr) {
            unlink(partial.c_str());
            if (KP_DEBUG_ON(1))
                debugprintf("Unable to copy the metadata file from the data target. Error: %s.\n", e->text);
            return e;
        }
    } else if (!S_ISREG(st.st_mode)) {
        return msg_create(0, 55000, "The local metadata path '%s' is not a file.\n", STX_KIND_TEXT,
                          local.c_str());
    }
    memcpy(out, local.c_str(), local.size() + 1);
    if (KP_DEBUG_ON(1))
        debugprintf("Metadata copy for backup ID '%s' has been created at '%s'.\n", backupId, local.c_str());
    return nullptr;
}
