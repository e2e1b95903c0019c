// The data target of the served images: the JSON disk map of the raw and
// file-list appliance types, the password handed over by the parent, and
// the connection to the appliance, an NFS server or the cloud gateway.
#include "agentbase/appcommon/AgentStringCrypt.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/dfa_zq.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libnm.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "iscsi/IscsiTarget.h"
#include "libbqnfs/bq_nfs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_vallist.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/comssl.h"

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <optional>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

namespace
{

std::wstring to_wide(const char *s, size_t max)
{
    std::vector<wchar_t> w(max + 1, 0);
    size_t n = 0;
    if (s != nullptr && *s != '\0') kp_utf8s_to_wcs(w.data(), s, w.size(), &n);
    return std::wstring(w.data());
}

char *dup_or_null(const char *s)
{
    return s != nullptr ? strdup(s) : nullptr;
}

char *dup_nonempty(const std::string &s)
{
    return s.empty() ? nullptr : strdup(s.c_str());
}

// Appends text to the list.
void add_option(vallist *list, const std::string &text)
{
    val **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = val_new(text.c_str());
}

void wipe_free(char *s)
{
    if (s == nullptr) return;
    memset(s, 0, strlen(s));
    free(s);
}

void free_target(fsys_handle *target)
{
    if (target == nullptr) return;
    zqinfo *z = (zqinfo *)target->info;
    if (z != nullptr) {
        zq_obj_settings *obj = z->obj;
        xfree_zqinfo(z);
        free(z);
        if (obj != nullptr) {
            free(obj->region);
            free(obj->bucket);
            free(obj->conn_path);
            free(obj->provider);
            free(obj->storage_class);
            free(obj->endpoint);
            free(obj->cert);
            free(obj->credential);
            free(obj->proxy_host);
            free(obj->proxy_port);
            free(obj->proxy_user);
            wipe_free(obj->proxy_password);
            free(obj->proxy_scheme);
            free(obj->proxy_cert);
            free(obj->trace_id);
            free(obj);
        }
    }
    free(target);
}

// The appliance record of the data model wrapped in a target of device kind 1.
fsys_handle *appliance_target(const char *storageHost, const char *user, const char *password, int type,
                              const char *devicePath, const char *certificate,
                              const iscsi_cloud_profile *profile)
{
    zqinfo *z = (zqinfo *)calloc(1, sizeof(zqinfo));
    fsys_handle *h = (fsys_handle *)calloc(1, sizeof(fsys_handle));
    if (z == nullptr || h == nullptr) {
        free(z);
        free(h);
        return nullptr;
    }
    z->cd = -1;
    z->host = dup_or_null(storageHost);
    z->user = dup_or_null(user);
    z->password = dup_or_null(password);
    z->device_path = dup_or_null(devicePath);
    if (certificate != nullptr && *certificate != '\0') z->cert = strdup(certificate);
    z->int1 = type == ISCSI_SRC_APPLIANCE_NOFLAG ? 0 : 1;
    if (profile != nullptr) {
        zq_obj_settings *o = (zq_obj_settings *)calloc(1, sizeof(zq_obj_settings));
        if (o != nullptr) {
            o->region = dup_nonempty(profile->region);
            o->bucket = dup_nonempty(profile->bucket);
            o->conn_path = dup_nonempty(profile->connectionPath);
            o->provider = dup_nonempty(profile->provider);
            o->storage_class = dup_nonempty(profile->storageClass);
            o->endpoint = dup_nonempty(profile->endpoint);
            o->cert = dup_nonempty(profile->buffer);
            if (profile->provider == "OBJECT_STORAGE_PROFILE_AZURE")
                o->credential = dup_nonempty(profile->credential);
            o->flag = 1;
            if (!profile->proxyHost.empty()) {
                o->proxy_host = strdup(profile->proxyHost.c_str());
                o->proxy_port = strdup(std::to_string(profile->proxyPort).c_str());
                o->proxy_user = dup_nonempty(profile->proxyUser);
                std::string pw = profile->proxyPassword;
                size_t n = 0;
                if (!pw.empty()) {
                    std::vector<char> b(pw.begin(), pw.end());
                    b.push_back('\0');
                    base64_dec(b.data(), &n);
                    o->proxy_password = (char *)calloc(size_t(n) + 1, 1);
                    if (o->proxy_password != nullptr) memcpy(o->proxy_password, b.data(), size_t(n));
                    memset(b.data(), 0, b.size());
                }
                o->proxy_scheme = dup_nonempty(profile->proxyScheme);
                o->proxy_cert = dup_nonempty(profile->proxyCertificate);
            }
            z->obj = o;
        }
    }
    h->kind = DEV_TYPE_ZQ;
    h->info = z;
    return h;
}

} // namespace

void load_disk_map(iscsi_connection *c, const char *path)
{
    if (path == nullptr) return;
    // The raw type's password in the map is only as safe as the file: it must be the owner's alone.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int why = errno;
        if (fd >= 0) close(fd);
        errfailure::raise(
            msg_create(3, 55000, "Unable to load JSON file: %s\n", STX_KIND_ERRTEXT, strerror(why)));
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        errfailure::raise(msg_create(3, 55000, "The disk map '%s' may be read or changed by other users.\n",
                                     STX_KIND_TEXT, path));
    }
    json_error_t err;
    json_t *root = json_loadfd(fd, 0, &err);
    close(fd);
    if (root == nullptr)
        errfailure::raise(msg_create(3, 55000, "Unable to load JSON file: %s\n", STX_KIND_ERRTEXT, err.text));
    // The map is released before a refusal of its contents is thrown.
    int missing = 0; // 1: no diskMap, 2: no localStore
    json_t *map = json_object_get(root, "diskMap");
    json_t *local = map != nullptr ? json_object_get(map, "localStore") : nullptr;
    if (map == nullptr || !json_is_object(map)) {
        missing = 1;
    } else if (local == nullptr || !json_is_string(local)) {
        missing = 2;
    } else {
        c->local_store = to_wide(json_string_value(local), ISCSI_TEXT_MAX);
        json_t *raw = json_object_get(map, "bxriscsiRawDiskPath");
        if (raw != nullptr && json_is_string(raw))
            c->raw_disk_path = to_wide(json_string_value(raw), ISCSI_TEXT_MAX);
        else
            TRACE(1, "bxriscsi: Missing ot invalid 'bxriscsiRawDiskPath' key in JSON file.\n");
    }
    json_decref(root);
    if (missing == 1) errfailure::raise(msg_create(3, 55000, "Missing 'diskMap' key in JSON file.\n"));
    if (missing == 2)
        errfailure::raise(msg_create(3, 55000, "Missing or invalid 'localStore' key in JSON file.\n"));
}

char *get_image_password(int type, const char *diskMapPath, iscsi_connection *c)
{
    if (type == ISCSI_SRC_RAW && diskMapPath != nullptr) {
        char *encrypted = kp_alloc_wcs_to_utf8s(c->raw_disk_path.c_str());
        std::vector<char> out(AGENT_DECRYPT_MAX, 0);
        std::string key = std::to_string(hashstr(c->trace_id.c_str(), 0));
        int ok = agent_string_decrypt(c->trace_id.c_str(), out.data(), key.c_str(), 0,
                                      encrypted != nullptr ? encrypted : "");
        free(encrypted);
        char *result = nullptr;
        if (ok == 1)
            result = rapdecrypt(out.data(), rap_default_key());
        else
            msg_print(0, 2, MSG_DEST_STDERR, "Critical error: Failed during decryption");
        memset(out.data(), 0, out.size());
        return result;
    }
    const char *value = kp_getenv("g_pwdenctd");
    if (value == nullptr) {
        kp_printf("ZQ / NFS password not available\n");
        return nullptr;
    }
    return rapdecrypt(value, rap_default_key());
}

dfa_conn *dfa_conn_open(const char *storageHost, const char *imagePath, const char *user,
                        const char *password, int type, const char *devicePath, const char *certificate,
                        const iscsi_cloud_profile *profile)
{
    TRACE(1, "Entering dfa_conn_open\n");
    dfa_conn *d = new dfa_conn;
    std::optional<errfailure> why; // the library's failure that failed the connection
    bool failed = false;
    switch (type) {
    case ISCSI_SRC_APPLIANCE:
    case ISCSI_SRC_APPLIANCE_NOFLAG:
    case ISCSI_SRC_CLOUD_TIER:
        d->kind = 0;
        break;
    case ISCSI_SRC_QMSF:
        d->kind = 5;
        break;
    case ISCSI_SRC_RAW:
        d->kind = 6;
        break;
    case ISCSI_SRC_CIFS:
        d->kind = 1;
        break;
    case ISCSI_SRC_NFS:
        d->kind = 2;
        try {
            errfailure::raise(bq_nfs_connect(storageHost, imagePath, nullptr, 0, 0, user, nullptr,
                                             (void *)password, &d->nfs_fd));
        } catch (const errfailure &x) {
            TRACE(1, "Failed to open NFS connection.\n");
            why = x;
            failed = true;
        }
        break;
    case ISCSI_SRC_CLOUD: {
        d->kind = 3;
        err_free(comssl_init());
        try {
            errfailure::raise(bq_nmcl_init());
        } catch (const errfailure &x) {
            TRACE(1, "Failed to open Cloud connection.\n");
            why = x;
            failed = true;
            break;
        }
        vallist options = nullptr;
        const char *cls = find_clsdir();
        if (cls != nullptr && *cls != '\0') add_option(&options, std::string("cacheLocation=") + cls);
        const char *logs = find_bxrlogsdir();
        if (logs != nullptr && *logs != '\0') add_option(&options, std::string("log_dir=") + logs + "/nmcl");
        try {
            errfailure::raise(bq_nmcl_connect(&d->cloud_mount, storageHost, user, password, options));
        } catch (const errfailure &x) {
            why = x;
            failed = true;
        }
        vallist_free(options);
        break;
    }
    default:
        failed = true;
        break;
    }
    if (!failed && (d->kind == 0 || d->kind == 5 || d->kind == 6)) {
        d->target = appliance_target(storageHost, user, password, type, devicePath, certificate, profile);
        if (d->target == nullptr) {
            dfa_conn_close(d);
            return nullptr;
        }
        if (d->kind != 5) {
            if (!dfa_zq_init(nullptr, 0, nullptr)) {
                msg_print(168551, 55000 + errno, MSG_DEST_STDERR,
                          "Could not initialize the connection information for ZQ.\n");
                dfa_conn_close(d);
                return nullptr;
            }
            // The cloud tier's object library is the installation's, as the appliance library is.
            zqinfo *z = (zqinfo *)d->target->info;
            try {
                errfailure::raise(zq_connection_init(
                    z, z->obj != nullptr ? zq_get_quoralinkobj_lib() : nullptr, 63, 1, 0, 1, 0));
            } catch (const errfailure &x) {
                iscsi_post_failure(MSG_DEST_STDERR | MSG_DEST_LOG, x);
                free_target(d->target);
                d->target = nullptr;
                dfa_conn_close(d);
                return nullptr;
            }
        }
    }
    if (failed) {
        if (why) iscsi_post_failure(MSG_DEST_STDERR | MSG_DEST_LOG, *why);
        msg_print(140293, 55000 + errno, MSG_DEST_STDERR, "Unable to get a connection.\n");
        d->kind = -1;
        dfa_conn_close(d);
        return nullptr;
    }
    d->host = dup_or_null(storageHost);
    d->user = dup_or_null(user);
    d->password = dup_or_null(password);
    TRACE(1, "Exiting dfa_conn_open\n");
    return d;
}

void dfa_conn_close(dfa_conn *d)
{
    TRACE(1, "Exiting dfa_conn_close\n");
    if (d == nullptr) {
        TRACE(1, "No connection available for close.\n");
        return;
    }
    if ((d->kind == 0 || d->kind == 6) && d->target != nullptr)
        err_free(zq_connection_fini((zqinfo *)d->target->info));
    free_target(d->target);
    if (d->kind == 2 && d->nfs_fd >= 0) err_free(bq_nfs_disconnect(d->nfs_fd));
    if (d->kind == 3 && d->cloud_mount != nullptr) err_free(bq_nmcl_disconnect(d->cloud_mount));
    free(d->host);
    free(d->user);
    wipe_free(d->password);
    delete d;
    TRACE(1, "Exiting dfa_conn_close\n");
}

void bxriscsi_dfa_init(iscsi_connection *c, const char *host, const char *user, const char *password,
                       int type, int mode, const char *storageHost, const char *devicePath,
                       const char *certificate, const iscsi_cloud_profile *profile)
{
    TRACE(1, "Entering: bxriscsi_dfa_init.\n");
    (void)host;
    if (c == nullptr) {
        errfailure::raise(msg_create(139251, 55000, "bxriscsi context is null.\n"));
        return; // raise returns only for null
    }
    char *first = c->image_names.empty() ? nullptr : kp_alloc_wcs_to_utf8s(c->image_names[0].c_str());
    c->dfa = dfa_conn_open(storageHost, first != nullptr ? first : "", user, password, type, devicePath,
                           certificate, profile);
    free(first);
    c->open_mode = mode;
    TRACE(1, "Exiting: bxriscsi_dfa_init.\n");
    if (c->dfa == nullptr)
        errfailure::raise(msg_create(140288, 55000, "Unable to get the dfa connection.\n"));
}
