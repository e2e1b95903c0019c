#include "agent/recover/RecoverDataTarget.h"

#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/keycoffer/kcpassword.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/zqsi.h"
#include "liblocal/debug.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <optional>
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
// Flag word bit of the session parameters: read ahead from the cloud tier.
const uint32_t CLOUD_READ_AHEAD = 0x8000000;

FwdbConnection *&slot()
{
    static FwdbConnection *connection = nullptr;
    return connection;
}

std::map<std::string, std::string> attributeCopy()
{
    return recover_attribute_copy();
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

void invalidIdentifier(int msgnum, const char *id, const char *what)
{
    errfailure::raise(msg_create(msgnum, 55000,
                                 "SSID '%s' is not a valid backup identifier. Failed to create the %s.\n",
                                 STX_KIND_TEXT, id, STX_KIND_TEXT, what));
}

void fillStructure(DataTargetStructure *dt, const char *tag)
{
    try {
        get_data_target_structure_from_attr_list(attributeCopy(), dt);
    } catch (const errfailure &x) {
        debugprintf("Unable to fill the data target structure from attribute list: %s.\n", x.info()->text);
        throw;
    }
    if (tag != nullptr && *tag != '\0') dt->tag = tag;
}

void putPath(const std::string &path, char *out)
{
    if (path.size() >= PATH_SIZE)
        errfailure::raise(
            msg_create(0, 55000, "The data target path '%s' is too long.\n", STX_KIND_TEXT, path.c_str()));
    memcpy(out, path.c_str(), path.size() + 1);
}

// The folder of the local copies is used only when it is ours: a folder
// another user could write lets them plant or swap a backup's metadata.
void ownFolder(const char *folder, std::string &reason)
{
    struct stat st;
    if (lstat(folder, &st) != 0) {
        if (errno != ENOENT || kp_mkdirpath(folder, 0700) != 1 || lstat(folder, &st) != 0) {
            reason = strerror(errno);
            errfailure::raise(msg_create(199335, 55000,
                                         "Unable to create the local metadata file at path='%s'\n",
                                         STX_KIND_TEXT, folder));
        }
    }
    reason = "the folder is not one of this program's own";
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0)
        errfailure::raise(
            msg_create(199335, 55000,
                       "Unable to create the local metadata file at path='%s': the folder is not "
                       "one of this program's own.\n",
                       STX_KIND_TEXT, folder));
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

void get_password_from_store(attrlist *attributes, std::string *password)
{
    password->clear();
    try {
        errfailure::raise(zq_check_init_connection(attributes, 0, nullptr));
    } catch (const errfailure &x) {
        // A library loaded from a second file is no fault of the parameters: its own line says what is.
        // A store bound under the host's former name: its own line names the command that binds it again.
        const int number = x.info()->stx.msgnum;
        if (number == 207020 || number == KC_MSG_UNBOUND) throw;
        msg_print(38008, x.info()->code, 2, "%s\n", STX_KIND_TEXT, x.info()->text);
        ErrorAlert alert{};
        set_error_alert_code("ARF0019", &alert);
        fill_error_alert_arguments(&alert);
        write_error_alert_file(&alert);
        kc_password_missing(203616, "recovery", "-h");
    }
    if (char *v = attrlist_getvalue(*attributes, "BXR_DFA_SI_ZQ_PASSWORD")) *password = v;
}

namespace
{

// The storage layer's form of a password: the resource-attribute cipher.
std::string obscured(const std::string &clear)
{
    std::string s = clear;
    rap_crypt_keyed(&s[0], rap_default_key());
    return s;
}

void wipeText(std::string &s)
{
    explicit_bzero(&s[0], s.size());
}

} // namespace

bool check_data_target_credentials()
{
    if (const char *cert = get_recover_attr("BXR_DFA_SI_ZQ_CERT_LOC")) {
        std::string keep = cert;
        set_recover_attr("zq cert", keep.c_str());
    }
    attrlist copy = attrlist_dup(get_recover_attrs());
    try {
        // BXR_DFA_SI_ZQ_PASSWORD is kept readable on both roads; the storage
        // layer's "password" and its own copies carry the cipher form.
        if (const char *given = get_recover_attr("BXR_DFA_SI_ZQ_PASSWORD")) {
            std::string hidden = obscured(given);
            set_recover_attr("password", hidden.c_str());
            attrlist_set(&copy, "BXR_DFA_SI_ZQ_PASSWORD", hidden.c_str());
            wipeText(hidden);
            errfailure::raise(zq_si_check_attrs(copy));
        } else {
            std::string password;
            get_password_from_store(&copy, &password);
            if (!password.empty()) {
                char *clear = rapdecrypt(password.c_str(), rap_default_key());
                set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", clear);
                explicit_bzero(clear, strlen(clear));
                free(clear);
                set_recover_attr("password", password.c_str());
            }
            wipeText(password);
        }
    } catch (const errfailure &x) {
        attrlist_free(copy);
        msg_print(38008, x.info()->code, 2, "%s\n", STX_KIND_TEXT, x.info()->text);
        return false;
    }
    attrlist_free(copy);
    return true;
}

void export_encryption_settings()
{
    for (const char *name : {"ENCRYPT_USING_DEFAULT_VALUES", "ENCRYPTION_STRENGTH"}) {
        const char *value = get_recover_attr(name);
        if (value == nullptr || *value == '\0') continue;
        std::string pair = std::string(name) + "=" + value;
        kp_putenv2(pair.c_str());
    }
}

void set_cloud_attributes()
{
    const RecoveryRequest *request = run_identity().request.get();
    if (request == nullptr || request->cloud == nullptr) return;
    const RequestCloud &c = *request->cloud;
    set_recover_attr("DFA_SI_USE_CLOUD", "True");
    set_recover_attr("DFA_SI_CLOUD_REGION", c.region.c_str());
    set_recover_attr("DFA_SI_CLOUD_BUCKET", c.cloudUnitBucketName.c_str());
    set_recover_attr("DFA_SI_CLOUD_CONNECTION_PATH", c.connectionPath.c_str());
    set_recover_attr("DFA_SI_CLOUD_PROVIDER", c.provider.c_str());
    set_recover_attr("DFA_SI_CLOUD_STORAGE_CLASS", c.storageClass.c_str());
    set_recover_attr("DFA_SI_CLOUD_ENDPOINT", c.endPoint.c_str());
    struct {
        const char *name;
        const std::string &value;
    } optional[] = {
        {"DFA_SI_CLOUD_BUFFER", c.cert},
        {"DFA_SI_CLOUD_PROXYHOST", c.proxyHost},
    };
    for (auto &o : optional)
        if (!o.value.empty()) set_recover_attr(o.name, o.value.c_str());
    if (c.proxyPort > 0) set_recover_attr("DFA_SI_CLOUD_PROXYPORT", std::to_string(c.proxyPort).c_str());
    if (!c.proxyUsername.empty()) set_recover_attr("DFA_SI_CLOUD_PROXYUSERT", c.proxyUsername.c_str());
    if (!c.proxyPassword.empty()) {
        std::string clear = c.proxyPassword;
        size_t length = 0;
        base64_dec(clear.data(), &length);
        set_recover_attr("DFA_SI_CLOUD_PROXYPASSWORD", std::string(clear.data(), length).c_str());
        // The clear password stays only in the attribute the cloud layer reads.
        memset(clear.data(), 0, clear.size());
    }
    struct {
        const char *name;
        const std::string &value;
    } rest[] = {
        {"DFA_SI_CLOUD_PROXYSCHEME", c.proxyScheme},
        {"DFA_SI_CLOUD_PROXYCERT", c.proxyCert},
        {"DFA_SI_CLOUD_CREDENTIAL", c.credential},
    };
    for (auto &o : rest)
        if (!o.value.empty()) set_recover_attr(o.name, o.value.c_str());
    set_recover_attr("DFA_SI_CLOUD_READ_AHEAD", "False");
    msg_print(0, 0, 1, "Cloud information has been successfully stored'.\n");
}

std::map<std::string, std::string> recover_attribute_copy()
{
    std::map<std::string, std::string> out;
    for (attr *a = get_recover_attrs(); a != nullptr; a = a->next)
        if (a->values != nullptr && out.find(a->name) == out.end()) out[a->name] = a->values->text;
    return out;
}

bool valid_backup_identifier(const char *id)
{
    unsigned long long value = 0;
    return validIdentifier(id, oruvelLayout(), &value);
}

FwdbConnection *data_target_connection()
{
    return slot();
}

void open_data_target()
{
    if (slot() != nullptr) return;
    DataTargetStructure dt;
    try {
        get_data_target_structure_from_attr_list(attributeCopy(), &dt);
    } catch (const errfailure &x) {
        debugprintf("Unable to fill the data target structure from attribute list: %s.\n", x.info()->text);
        throw;
    }
    try {
        slot() = create_data_target_connection(&dt);
    } catch (const errfailure &x) {
        free_data_target_structure(&dt);
        debugprintf("Unable to create the data target connection. error: %s.\n", x.info()->text);
        throw;
    }
    free_data_target_structure(&dt);
}

FwdbConnection &connected_data_target()
{
    open_data_target();
    if (slot() == nullptr)
        errfailure::raise(msg_create(203053, 55000, "Unable to create a data target connection.\n"));
    return *slot();
}

void close_data_target()
{
    FwdbConnection *c = slot();
    if (c == nullptr) return;
    close_data_target_connection(c);
    delete c;
    slot() = nullptr;
}

void close_target_manager(zqr_target_mgr *manager)
{
    if (manager != nullptr) {
        // An opened manager logs off first: destroying it alone would leave
        // its appliance session and the session layer running.
        if (manager->handle() > 0) manager->close(true);
        delete manager;
    }
    close_data_target();
}

void get_metadata_path(const char *backupId, char *out, const char *tag)
{
    *out = '\0';
    DataTargetStructure dt;
    fillStructure(&dt, tag);
    if (backupId == nullptr || *backupId == '\0')
        errfailure::raise(msg_create(
            191483, 55000, "SSID is empty. Failed to create the data target meta_rec file path.\n"));
    bool oruvel = oruvelLayout();
    unsigned long long id = 0;
    if (!validIdentifier(backupId, oruvel, &id))
        return invalidIdentifier(191483, backupId, "data target meta_rec file path");
    std::string folder;
    try {
        folder = oruvel ? get_data_target_link_path(&dt) : get_data_target_catalog_dir(&dt);
    } catch (const errfailure &x) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to create the meta_rec file path on data target device: %s.\n",
                        x.info()->text);
        throw;
    }
    if (oruvel) return putPath(folder + "/" + backupId + "/" + backupId + ".rec", out);
    putPath(folder + "/1/2.0/meta_rec/_ts10k_" + std::to_string(id / 10000) + "/" + std::to_string(id) +
                ".rec",
            out);
}

void get_data_ss_path(const char *backupId, char *out, const char *tag)
{
    *out = '\0';
    DataTargetStructure dt;
    fillStructure(&dt, tag);
    if (backupId == nullptr || *backupId == '\0')
        errfailure::raise(msg_create(200975, 55000,
                                     "SSID is empty. Failed to create the data target data_ss file path.\n"));
    unsigned long long id = 0;
    if (!validIdentifier(backupId, false, &id))
        return invalidIdentifier(200975, backupId, "data target data_ss file path");
    std::string folder;
    try {
        folder = get_data_target_catalog_dir(&dt);
    } catch (const errfailure &x) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to create the zq path on data target device: %s.\n", x.info()->text);
        throw;
    }
    putPath(folder + "/1/2.0/data_ss/_ts10k_" + std::to_string(id / 10000) + "/" + std::to_string(id) + ".ss",
            out);
}

void get_request_file_path(const char *backupId, char *out)
{
    *out = '\0';
    std::map<std::string, std::string> attributes = attributeCopy();
    if (attributes.empty())
        errfailure::raise(msg_create(0, 55000, "Unable to get attribute list: %s.\n", STX_KIND_TEXT,
                                     "the recover attribute list is empty"));
    DataTargetStructure dt;
    try {
        get_data_target_structure_from_attr_list(attributes, &dt);
    } catch (const errfailure &x) {
        errfailure::raise(msg_create(0, 55000,
                                     "Unable to fill the data target structure from attribute list: %s.\n",
                                     STX_KIND_TEXT, x.info()->text));
    }
    if (backupId == nullptr || *backupId == '\0')
        errfailure::raise(msg_create(
            0, 55000, "SSID is empty. Failed to create the data target oruvel link json file path.\n"));
    unsigned long long id = 0;
    if (!validIdentifier(backupId, true, &id))
        return invalidIdentifier(0, backupId, "data target oruvel link json file path");
    std::string folder;
    try {
        folder = get_data_target_link_path(&dt);
    } catch (const errfailure &x) {
        errfailure::raise(msg_create(0, 55000,
                                     "Unable to create the json file path on data target device : %s.\n",
                                     STX_KIND_TEXT, x.info()->text));
    }
    putPath(folder + "/" + backupId + "/" + backupId + ".json", out);
}

void copy_backup_metadata(const char *backupId, const char *assetName, char *out, size_t size,
                          RecoveryResult *result)
{
    if (size > 0) *out = '\0';
    char remote[PATH_SIZE];
    try {
        get_metadata_path(backupId, remote, "");
    } catch (const errfailure &x) {
        if (remote[0] == '\0' || isspace((unsigned char)remote[0])) {
            if (KP_DEBUG_ON(1))
                debugprintf("Unable to obtain the backup metadata file pathname on data target. Error: %s.\n",
                            x.info()->text);
            alertPathFailure(result, backupId, assetName, x.info()->text);
            throw;
        }
    }
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr || *tmp == '\0' || isspace((unsigned char)*tmp))
        errfailure::raise(msg_create(0, 2, "Unable to locate the tmp directory pathname for Fileward.\n"));
    std::string folder = std::string(tmp) + "/Images";
    if (KP_DEBUG_ON(1)) debugprintf("Local metadata file pathname '%s'.\n", folder.c_str());
    std::string reason;
    try {
        ownFolder(folder.c_str(), reason);
    } catch (const errfailure &) {
        if (result != nullptr) {
            ErrorAlert *a = &result->alert;
            set_error_alert_code("ARF0013", a);
            fill_error_alert_arguments(a);
            set_error_alert_argument("fileOrDirName", folder.c_str(), a);
            set_error_alert_argument("errString", reason.c_str(), a);
        }
        throw;
    }
    // The identifier passed get_metadata_path: digits of the layout's base.
    std::string name = backupId;
    if (oruvelLayout()) name = std::to_string((long long)strtoull(backupId, nullptr, 16));
    std::string local = folder + "/" + name;
    if (local.size() >= size)
        errfailure::raise(msg_create(0, 55000, "The local metadata path '%s' is too long.\n", STX_KIND_TEXT,
                                     local.c_str()));
    open_data_target();
    // The metadata of a finished backup does not change: a whole copy made
    // before is kept. Only whole copies ever carry the final name.
    struct stat st;
    if (lstat(local.c_str(), &st) != 0) {
        // Each run copies under a name of its own: two restores of one backup
        // at once each rename a whole copy into place.
        std::string partial = local + ".part.XXXXXX";
        int held = mkostemp(&partial[0], O_CLOEXEC);
        if (held < 0)
            errfailure::raise(msg_create(0, 55000, "Unable to create '%s': %s.\n", STX_KIND_TEXT,
                                         partial.c_str(), STX_KIND_TEXT, strerror(errno)));
        close(held);
        std::optional<errfailure> failure;
        try {
            copy_fwdb_from_zq(*slot(), remote, partial);
        } catch (const errfailure &x) {
            failure = x;
        }
        if (!failure && rename(partial.c_str(), local.c_str()) != 0)
            failure = errfailure::of(msg_create(0, 55000, "Unable to rename '%s' to '%s': %s.\n",
                                                STX_KIND_TEXT, partial.c_str(), STX_KIND_TEXT, local.c_str(),
                                                STX_KIND_TEXT, strerror(errno)));
        if (failure) {
            unlink(partial.c_str());
            if (KP_DEBUG_ON(1))
                debugprintf("Unable to copy the metadata file from the data target. Error: %s.\n",
                            failure->info()->text);
            throw *failure;
        }
    } else if (!S_ISREG(st.st_mode)) {
        errfailure::raise(msg_create(0, 55000, "The local metadata path '%s' is not a file.\n", STX_KIND_TEXT,
                                     local.c_str()));
    }
    memcpy(out, local.c_str(), local.size() + 1);
    if (KP_DEBUG_ON(1))
        debugprintf("Metadata copy for backup ID '%s' has been created at '%s'.\n", backupId, local.c_str());
}

void remove_clone_files(const char *backupId, uint64_t keep, std::vector<uint64_t> &clones)
{
    std::vector<uint64_t> list;
    list.swap(clones);
    try {
        open_data_target();
    } catch (const errfailure &x) {
        debugprintf("Unable to obtain the dovrel connection for data target. err = %s.\n", x.info()->text);
        err_print(x.info());
        throw;
    }
    DataTargetStructure dt;
    fillStructure(&dt, nullptr);
    free_data_target_structure(&dt);
    char metadata[PATH_SIZE], saveSet[PATH_SIZE];
    try {
        get_metadata_path(backupId, metadata, "");
    } catch (const errfailure &x) {
        debugprintf("Unable to obtain the backup metadata file path on the data target. err = %s.\n",
                    x.info()->text);
        err_print(x.info());
        throw;
    }
    try {
        get_data_ss_path(backupId, saveSet, "");
    } catch (const errfailure &x) {
        debugprintf("Unable to obtain the backup ss file path on the data target. err = %s.\n",
                    x.info()->text);
        throw;
    }
    std::string metadataFolder = metadata, saveSetFolder = saveSet;
    metadataFolder.erase(metadataFolder.rfind('/') + 1);
    saveSetFolder.erase(saveSetFolder.rfind('/') + 1);
    // The backup's own files are never a clone's, whatever keep says.
    uint64_t own = strtoull(backupId, nullptr, 10); // decimal: get_data_ss_path took it
    for (uint64_t clone : list) {
        if (clone == keep || clone == own) continue;
        std::string name = std::to_string(clone);
        for (const std::string &file : {saveSetFolder + name + ".ss", metadataFolder + name + ".rec"}) {
            // A deletion that fails is told and the others go on.
            try {
                fsys_handle *h = slot()->storage();
                if (h == nullptr)
                    errfailure::raise(msg_create(0, 55000, "The data target connection is closed.\n"));
                errfailure::raise(fsys_unlink(h, file.c_str()));
            } catch (const errfailure &x) {
                debugprintf("Unable to delete the clone file '%s'. error = %s \n", file.c_str(),
                            x.info()->text);
                err_print(x.info());
            }
        }
    }
}

void fill_session_parameters(zqr_params *out, const DataTargetParams &params)
{
    out->libraryMemorySize = 0x4000000;
    out->queueCapacity = 6;
    out->streamBufferSize = 0x40000;
    out->flags = 0;
    out->zqpInstance = params.clientInstance;
    out->applicationName = ustring::sprintf("Garrison %s %s", "<modulename>", "<version>");
    out->slowConnectSeconds = 0;
    out->encryptionStrength = params.encryptionStrength.c_str();
    out->secureConnection = strcasecmp(params.encryptionStrength.c_str(), "NONE") != 0;
    if (attributeTrue("QUORALINK_COMPRESSED_RESTORE")) out->flags |= ZQR_FLAG_READ_OPEN_OPTION;
    if (attributeTrue("DFA_SI_CLOUD_READ_AHEAD")) out->flags |= CLOUD_READ_AHEAD;
}
