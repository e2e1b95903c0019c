// The module library's credential-store operations: entry names built from a
// credential's attributes, stores created, opened with retries and checked,
// and one credential stored or removed.
#include "agent/controller/KeycofferSecrets.h"

#include "agent/controller/ModuleFailure.h"
#include "agent/controller/ModuleUtils.h"
#include "agentbase/keycoffer/kcops.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "agentbase/keycoffer/kcstable.h"
#include "agentbase/keycoffer/kcstore.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"

#include <ctype.h>
#include <errno.h>
#include <new>
#include <optional>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using modulefailure::fail;
using modulefailure::logging;

const int storeErrorCode = 53000;

std::string storePath(const char *folder, const char *name)
{
    std::string path = std::string(folder != nullptr ? folder : "") + "/" + name;
    if (path.size() > 12287) path.resize(12287);
    return path;
}

} // namespace

void zqam_internal_check_keycoffer_version(qvb_logger_t *logger, const char *folder)
{
    static const char fn[] = "zqam_internal_check_keycoffer_version";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    if (param == nullptr)
        fail(logger, 182242, storeErrorCode,
             "Keycoffer version could not be determined due to an error: %s.\n", STX_KIND_TEXT,
             strerror(errno));
    std::string path = storePath(folder, ZQAM_KEYCOFFER_FILE);
    try {
        errfailure::raise(libzq_keycoffer_initialize(nullptr, &param, 0));
        void *cell = nullptr;
        int status = libzq_keycoffer_open(param, path.c_str(), nullptr, &cell);
        if (status == 0) {
            libzq_keycoffer_close(param, &cell);
        } else {
            std::optional<std::string> version;
            // A corrupt or tampered store may only be one of an older format.
            if (status == -39 || status == -60) {
                try {
                    version = get_keycoffer_file_version(folder, ZQAM_KEYCOFFER_FILE);
                } catch (const errfailure &x) {
                    const char *why = *x.what() != '\0' ? x.what() : "Invalid error string or version found.";
                    qvb_logger_printf(logger, 5,
                                      "%s: Keycoffer file version could not be determined. Error: %s.\n", fn,
                                      why);
                    throw;
                }
            }
            if (version && (strtol(version->c_str(), nullptr, 10) <= 3)) {
                int number = (int)strtol(version->c_str(), nullptr, 10);
                qvb_logger_printf(
                    logger, 5,
                    "%s: The keycoffer version %d ('%s') in the directory '%s' is outdated. The minimum "
                    "required version is %d. Upgrade the keycoffer by running the import tool.\n",
                    fn, number, version->c_str(), folder, 4);
                errfailure::raise(msg_create(
                    181101, storeErrorCode,
                    "The keycoffer version '%s' in the directory '%s' is outdated. The minimum "
                    "required version is %d. Upgrade the keycoffer by running the import tool.\n",
                    STX_KIND_TEXT, version->c_str(), STX_KIND_TEXT, folder, STX_KIND_INT, inttostr(4)));
            } else if (status == KC_STATUS_UNBOUND) {
                const char *dflt = find_keycofferdir();
                bool own = folder != nullptr && (dflt == nullptr || strcmp(folder, dflt) != 0);
                kc_raise_unbound(path.c_str(), nullptr, nullptr, nullptr, own ? folder : nullptr);
            } else {
                errfailure::raise(msg_create(
                    182243, storeErrorCode,
                    "Error encountered while retrieving information from the keycoffer '%s': %s.\n",
                    STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT,
                    libzq_keycoffer_status_text(param, status).c_str()));
            }
        }
    } catch (const errfailure &x) {
        // The library's answer is logged once, here, and thrown.
        libzq_keycoffer_destroy(param);
        qvb_logger_error_line_level(logger, 5, x.info());
        qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
        throw;
    }
    libzq_keycoffer_destroy(param);
    qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
}

void zqam_internal_open_keycoffer(qvb_logger_t *logger, const char *fn, keycoffer_init_param *param,
                                  const char *folder, const char *path, const char *passphrase, void **cell)
{
    const char *mode = passphrase != nullptr ? "administrative" : "system";
    // Spreads processes that open the same store at once over the pauses.
    kp_ts_srand((unsigned int)kp_time(nullptr));
    for (int left = 3;;) {
        qvb_logger_printf(logger, 5, "%s: Trying to open the keycoffer in %s mode.", fn, mode);
        int status = libzq_keycoffer_open(param, path, passphrase, cell);
        if (status == 0) break;
        libzq_keycoffer_close(param, cell);
        *cell = nullptr;
        if (--left == 0)
            fail(logger, 146774, storeErrorCode,
                 "Error encountered while opening the keycoffer in the directory '%s': %s\n", STX_KIND_TEXT,
                 folder, STX_KIND_TEXT, libzq_keycoffer_status_text(param, status).c_str());
        qvb_logger_printf(logger, 5, "%s: Keycoffer could not be opened. Retrying in a while.", fn);
        kp_thread_sleep((unsigned int)(kp_ts_rand() % 3) * 1000);
    }
    if (passphrase != nullptr)
        qvb_logger_printf(logger, 5, "%s: Keycoffer '%s' has been opened in administrative mode.", fn, path);
    else
        qvb_logger_printf(logger, 5, "%s: Keycoffer '%s' has been opened successfully in system mode.", fn,
                          path);
}

void zqam_internal_delete_secret(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                 const char *host, const char *item, const char *alt, int older)
{
    static const char fn[] = "zqam_internal_delete_secret";
    std::string path = storePath(folder, older ? ZQAM_OLD_KEYCOFFER_FILE : ZQAM_KEYCOFFER_FILE);
    logging(logger, [&] { zqam_internal_check_keycoffer_version(logger, folder); });

    void *cell = nullptr;
    zqam_internal_open_keycoffer(logger, fn, param, folder, path.c_str(), nullptr, &cell);

    int status = libzq_keycoffer_remove_item(param, &cell, item);
    if (status != 0) {
        qvb_logger_printf(logger, 5, "%s: Secret name cannot be removed from the keycoffer %s.", fn,
                          path.c_str());
        if (alt != nullptr && *alt != '\0') status = libzq_keycoffer_remove_item(param, &cell, alt);
    }
    if (status == 0) {
        qvb_logger_printf(logger, 5,
                          "%s: Keycoffer '%s' has been successfully updated after removing the information.",
                          fn, path.c_str());
        libzq_backup_keycoffer(param, &cell);
    }
    libzq_keycoffer_close(param, &cell);
    if (status == 0) {
        qvb_logger_printf(logger, 5,
                          "%s: Information has been deleted from the keycoffer in the directory '%s'.", fn,
                          folder);
        return;
    }
    fail(logger, 102469, storeErrorCode,
         "Error encountered while removing a keycoffer entry for the device host '%s': %s\n", STX_KIND_TEXT,
         host, STX_KIND_TEXT, libzq_keycoffer_status_text(param, status).c_str());
}

int is_name_in_list(const char *list, const char *name)
{
    if (list == nullptr || *list == '\0' || name == nullptr) return 0;
    for (const char *start = list;;) {
        const char *comma = strchr(start, ',');
        size_t len = comma != nullptr ? (size_t)(comma - start) : strlen(start);
        if (zqam_names_equal(start, len, name)) return 1;
        if (comma == nullptr) return 0;
        start = comma + 1;
    }
}

int zqam_host_in_list(const char *list, const char *host)
{
    return is_name_in_list(list, host);
}

namespace
{

const int fatalErrorCode = 55000;
const int infoCode = 50000;
const int infoDestinations = 137;

// Absent, empty or starting with a blank.
const char *present(attrlist attrs, const char *name)
{
    const char *value = attrlist_getvalue(attrs, name);
    if (value == nullptr || *value == '\0' || isblank((unsigned char)*value)) return nullptr;
    return value;
}

// A value of the credential's attributes that is missing or unusable.
[[noreturn]] void lack(int msgid, const char *text, int code = storeErrorCode)
{
    errfailure::raise(msg_create(msgid, code, text));
    throw std::bad_alloc();
}

// The store folder an attribute list names, or the default one, as
// check_keycoffer_access leaves it.
std::string storeFolder(qvb_logger_t *logger, const char *fn, attrlist attrs, bool *byDefault)
{
    const char *given = present(attrs, "KEYCOFFER_PATH");
    *byDefault = given == nullptr;
    std::string folder = given != nullptr ? given : find_keycofferdir();
    if (*byDefault)
        qvb_logger_printf(logger, 5,
                          "%s: Valid keycoffer pathname was not provided. Using the default pathname '%s'.",
                          fn, folder.c_str());
    return folder;
}

// check_keycoffer_access on a copy: the folder is trimmed in the copy alone.
int accessOf(std::string &folder, const char *name)
{
    std::vector<char> copy(folder.begin(), folder.end());
    copy.push_back('\0');
    int result = check_keycoffer_access(copy.data(), name, W_OK);
    folder = copy.data();
    return result;
}

// Throw the failures of a store that cannot be used.
void notAccessible()
{
    errfailure::raise(msg_create(126679, storeErrorCode,
                                 "Keycoffer cannot be accessed by the user ID '%ld'.\n", STX_KIND_LONG,
                                 longtostr((long)getuid())));
}

void notThere(const std::string &folder)
{
    errfailure::raise(msg_create(102062, storeErrorCode, "Keycoffer does not exist in the directory '%s'.\n",
                                 STX_KIND_TEXT, folder.c_str()));
}

// A zero-filled context bound to the default library folder, destroyed with the object.
struct storeContext {
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    void bind()
    {
        if (param == nullptr)
            errfailure::raise(
                msg_create(157887, storeErrorCode, "Keycoffer initialization parameter was not found.\n"));
        errfailure::raise(libzq_keycoffer_initialize(nullptr, &param, 0));
    }
    ~storeContext() { libzq_keycoffer_destroy(param); }
};

void zeroSecret(char *secret)
{
    if (secret != nullptr) explicit_bzero(secret, strlen(secret));
}

// The caller's secret zeroed and the exit line written, however the function leaves.
struct secretExit {
    qvb_logger_t *logger;
    const char *fn;
    char *secret;
    ~secretExit()
    {
        zeroSecret(secret);
        qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
    }
};

/*
** A store bound to this host under a former host name opens for no one here
** (its pass phrase is one of its own items): it is renamed aside, kept for
** that name, so that a new store can be made. True when it was.
*/
bool setAsideUnbound(qvb_logger_t *logger, keycoffer_init_param *param, const std::string &folder)
{
    std::string path = storePath(folder.c_str(), ZQAM_KEYCOFFER_FILE);
    void *cell = nullptr;
    int status = libzq_keycoffer_open(param, path.c_str(), nullptr, &cell);
    if (status == 0) libzq_keycoffer_close(param, &cell);
    if (status != KC_STATUS_UNBOUND) return false;
    std::string kept;
    for (int n = 1;; n++) {
        kept = std::string(ZQAM_KEYCOFFER_FILE) + ".former" + (n > 1 ? "." + std::to_string(n) : "");
        if (!keycoffer_file_exists(folder.c_str(), kept.c_str()) &&
            !keycoffer_file_exists(folder.c_str(), (kept + KC_COMPANION).c_str()))
            break;
    }
    logging(logger,
            [&] { operate_on_keycoffer(folder.c_str(), ZQAM_KEYCOFFER_FILE, kept.c_str(), KC_OP_RENAME); });
    char *node = nullptr;
    get_node_name(&node);
    msg_print(207441, infoCode, MSG_DEST_STDERR | MSG_DEST_LOG,
              "The credential store '%s' was bound to this host under a former host name: it is kept as '%s' "
              "and a new one is made for '%s'; store again the other passwords it held.\n",
              STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, storePath(folder.c_str(), kept.c_str()).c_str(),
              STX_KIND_TEXT, node != nullptr ? node : "");
    free(node);
    return true;
}

// The shared steps of storing one named secret into the folder's store.
void storeNamed(qvb_logger_t *logger, const char *fn, attrlist attrs, const char *host, const char *name,
                const char *secret, bool database)
{
    bool byDefault = false;
    std::string folder = storeFolder(logger, fn, attrs, &byDefault);
    if (database)
        qvb_logger_printf(
            logger, 5,
            "%s: Storing information for the database user in the keycoffer in the directory '%s'.", fn,
            folder.c_str());
    else
        qvb_logger_printf(logger, 5,
                          "%s: Storing information for the host '%s' in the keycoffer in the directory '%s'.",
                          fn, host, folder.c_str());
    qvb_logger_printf(logger, 5, "%s: Checking the keycoffer permissions in the directory '%s'.", fn,
                      folder.c_str());
    int access = accessOf(folder, ZQAM_KEYCOFFER_FILE);
    storeContext context;
    logging(logger, [&] { context.bind(); });
    if (access == 0 && geteuid() == 0 && setAsideUnbound(logger, context.param, folder)) access = 2;
    if (access == 0) {
        if (database)
            qvb_logger_printf(
                logger, 5,
                "%s: Existing keycoffer is found in the directory '%s'. Updating the keycoffer with "
                "new information for the database user.",
                fn, folder.c_str());
        else
            qvb_logger_printf(
                logger, 5,
                "%s: Existing keycoffer is found in the directory '%s'. Updating the keycoffer with "
                "new information for the device host '%s'.",
                fn, folder.c_str(), host);
    } else if (access != 2) {
        logging(logger, notAccessible);
    } else if (geteuid() != 0) {
        fail(logger, 173990, storeErrorCode,
             "Keycoffer does not exist in the directory '%s'. Ensure that the %s creates "
             "the keycoffer by running the administration -L or --createKC command.\n",
             STX_KIND_TEXT, folder.c_str(), STX_KIND_TEXT, "root user");
    } else {
        qvb_logger_printf(logger, 5, "%s: Creating a keycoffer in the directory '%s'.", fn, folder.c_str());
        zqam_internal_create_keycoffer(logger, context.param, folder.c_str(), getgid());
    }
    zqam_internal_store_secret(logger, context.param, folder.c_str(), host, name, secret);
}

} // namespace

void zqam_format_secret_key(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = buf != nullptr && size > 0 ? vsnprintf(buf, size, format, ap) : -1;
    va_end(ap);
    if (n < 0 || (size_t)n > size - 1) {
        if (buf != nullptr && size > 0) buf[0] = '\0';
        lack(173237, "The input attributes to the secret key are too long.", fatalErrorCode);
    }
}

void zqam_build_secret_keys(attrlist attrs, int secondary, int type, const char **host, char *name,
                            char *composite, size_t composite_size)
{
    const bool second = secondary != 0;
    const char *found = nullptr;
    if (host != nullptr) *host = nullptr;
    if (composite != nullptr && composite_size > 0) memset(composite, 0, composite_size);
    const char *applianceHost = second ? "DEVICE_HOST_SECONDARY" : "DEVICE_HOST";
    switch (type) {
    case 1:
    case 2: {
        found = present(attrs, applianceHost);
        if (found == nullptr) lack(203411, "The Veltrane Dovrel hostname is missing.");
        if (type == 1) {
            const char *user = present(attrs, second ? "QUORALINK_USER_SECONDARY" : "QUORALINK_USER");
            if (user == nullptr) lack(203412, "The Veltrane Quoralink username is missing.");
            const char *device = present(attrs, second ? "DEVICE_PATH_SECONDARY" : "DEVICE_PATH");
            if (device == nullptr) lack(203413, "The Veltrane Dovrel device pathname is missing.");
            zqam_format_secret_key(name, 1024, "%s@%s", user, found);
            if (composite != nullptr)
                zqam_format_secret_key(composite, composite_size, "%s:%s:%s", found, device, user);
        } else {
            const char *user = present(attrs, second ? "ZQVDISK_USER_SECONDARY" : "ZQVDISK_USER");
            if (user == nullptr) lack(203414, "The Veltrane Dovrel VDISK username is missing.");
            const char *pool = present(attrs, second ? "DEVICE_POOL_SECONDARY" : "DEVICE_POOL");
            zqam_format_secret_key(name, 1024, "%s@%s", user, found);
            if (composite != nullptr) {
                if (pool != nullptr)
                    zqam_format_secret_key(composite, composite_size, "VDISK:%s:%s:%s", found, pool, user);
                else
                    zqam_format_secret_key(composite, composite_size, "VDISK:%s:%s", found, user);
            }
        }
        break;
    }
    case 3: {
        if (second) lack(173242, "Secondary Rewindel parameters are not supported.");
        found = present(attrs, "RWL_MGMT_HOST");
        if (found == nullptr) lack(173243, "The Rewindel management hostname is missing.");
        const char *user = present(attrs, "RWL_USER");
        if (user == nullptr) lack(173244, "The Rewindel username is missing.");
        zqam_format_secret_key(name, 1024, "%s@%s", user, found);
        if (composite != nullptr) zqam_format_secret_key(composite, composite_size, "RWL:%s:%s", found, user);
        break;
    }
    case 4:
    case 5:
    case 6: {
        found = present(attrs, applianceHost);
        if (found == nullptr) lack(173245, "Device hostname is missing.");
        static const struct {
            const char *key, *text;
            int msgid;
        } users[] = {{"ORACLE_USER", "The Oracle username is missing.", 173246},
                     {"GRID_USER", "The Oracle Grid username is missing.", 173247},
                     {"RMAN_CATALOG_USER", "The RMAN catalog database username is missing.", 173248}};
        const auto &row = users[type - 4];
        const char *user = present(attrs, row.key);
        if (user == nullptr) lack(row.msgid, row.text);
        zqam_format_secret_key(name, 1024, "%s@%s", user, found);
        break;
    }
    case 7: {
        found = present(attrs, "TVX_HOST");
        if (found == nullptr) lack(173249, "The TVX_HOST parameter is missing.", fatalErrorCode);
        const char *user = present(attrs, "TVX_USER");
        if (user == nullptr) lack(173249, "The TVX_USER parameter is missing.", fatalErrorCode);
        const char *tenant = present(attrs, "TVX_TENANT");
        if (tenant == nullptr) lack(173249, "The TVX_TENANT parameter is missing.", fatalErrorCode);
        zqam_format_secret_key(name, 1024, "%s@%s@%s", user, found, tenant);
        break;
    }
    case 8: {
        found = present(attrs, "CERT_HOST");
        if (found == nullptr) lack(173249, "The CERT_HOST parameter is missing.", fatalErrorCode);
        const char *kind = present(attrs, "CERT_TYPE");
        if (kind == nullptr) lack(173249, "The CERT_TYPE parameter is missing.", fatalErrorCode);
        zqam_format_secret_key(name, 1024, "%s@%s", kind, found);
        break;
    }
    default:
        errfailure::raise(msg_create(203415, storeErrorCode, "The Veltrane Dovrel user type %d is invalid.",
                                     STX_KIND_INT, inttostr(type)));
        return;
    }
    if (host != nullptr) *host = found;
}

void zqam_internal_create_keycoffer(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                    gid_t gid)
{
    void *cell = nullptr;
    try {
        libzq_create_keycoffer_store_passphrase(param, &cell, folder, ZQAM_KEYCOFFER_FILE, nullptr);
        update_keycoffer_permissions(folder, ZQAM_KEYCOFFER_FILE, gid, 1);
    } catch (const errfailure &x) {
        if (cell != nullptr) libzq_keycoffer_close(param, &cell);
        qvb_logger_error_line_level(logger, 5, x.info());
        throw;
    }
    if (cell != nullptr) libzq_keycoffer_close(param, &cell);
}

void zqam_internal_store_secret(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                const char *host, const char *name, const char *secret)
{
    static const char fn[] = "zqam_internal_store_secret";
    logging(logger, [&] { zqam_internal_check_keycoffer_version(logger, folder); });
    std::string path = storePath(folder, ZQAM_KEYCOFFER_FILE);
    qvb_logger_printf(logger, 5, "%s: Opening keycoffer '%s' to store secret '%s'.", fn, path.c_str(), name);
    void *cell = nullptr;
    zqam_internal_open_keycoffer(logger, fn, param, folder, path.c_str(), nullptr, &cell);
    int exists = 0;
    int status = libzq_keycoffer_contains_item(param, &cell, name, &exists);
    if (status == 0 && exists) {
        qvb_logger_printf(logger, 5, "%s: Updating the entry in the keycoffer '%s'.", fn, path.c_str());
        status = libzq_keycoffer_update_item(param, &cell, name, secret);
    } else {
        qvb_logger_printf(logger, 5, "%s: Creating an entry in the keycoffer '%s'.", fn, path.c_str());
        status = libzq_keycoffer_create_item(param, &cell, name, secret);
    }
    if (status != 0) {
        libzq_keycoffer_close(param, &cell);
        fail(logger, 102467, storeErrorCode,
             "Error encountered while updating the keycoffer for the device host '%s': %s\n", STX_KIND_TEXT,
             host != nullptr ? host : "", STX_KIND_TEXT, libzq_keycoffer_status_text(param, status).c_str());
    }
    qvb_logger_printf(logger, 5, "%s: Keycoffer '%s' has been successfully updated.", fn, path.c_str());
    libzq_backup_keycoffer(param, &cell);
    libzq_keycoffer_close(param, &cell);
    qvb_logger_printf(
        logger, 5, "%s: New information has been stored in the keycoffer in the directory '%s'.", fn, folder);
}

void zqam_store_keycoffer_secrets(qvb_logger_t *logger, attrlist attrs, char *secret, int type, int secondary)
{
    static const char fn[] = "zqam_store_keycoffer_secrets";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    secretExit leaving{logger, fn, secret};
    char name[1024] = {};
    const char *host = nullptr;
    logging(logger, [&] { zqam_build_secret_keys(attrs, secondary, type, &host, name, nullptr, 0); });
    storeNamed(logger, fn, attrs, host, name, secret, false);
}

void db_store_keycoffer_secrets(qvb_logger_t *logger, attrlist attrs, char *secret)
{
    static const char fn[] = "db_store_keycoffer_secrets";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    secretExit leaving{logger, fn, secret};
    char name[1024] = {};
    const char *user = present(attrs, "DB_USER");
    logging(logger, [&] {
        if (user == nullptr) lack(190087, "The Database User is missing.");
        zqam_format_secret_key(name, sizeof name, "%s", user);
    });
    storeNamed(logger, fn, attrs, "", name, secret, true);
}

void zqam_delete_keycoffer_secrets(qvb_logger_t *logger, attrlist attrs, int type, int secondary)
{
    static const char fn[] = "zqam_delete_keycoffer_secrets";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    char name[1024] = {}, composite[1024] = {};
    const char *host = nullptr;
    // The exit line comes before the error line here, as the module log has always had it.
    auto leaveOnFailure = [&](auto step) {
        try {
            step();
        } catch (const errfailure &x) {
            qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
            qvb_logger_error_line_level(logger, 5, x.info());
            throw;
        }
    };
    leaveOnFailure(
        [&] { zqam_build_secret_keys(attrs, secondary, type, &host, name, composite, sizeof composite); });
    bool byDefault = false;
    std::string folder = storeFolder(logger, fn, attrs, &byDefault);
    std::string older = byDefault ? find_keycofferdir_old() : folder;
    qvb_logger_printf(logger, 5,
                      "%s: Deleting information for the host '%s' from the keycoffer in the directory '%s'.",
                      fn, host, folder.c_str());
    qvb_logger_printf(logger, 5, "%s: Checking the keycoffer permissions in the directory '%s'.", fn,
                      folder.c_str());
    storeContext context;
    leaveOnFailure([&] { context.bind(); });

    // The current store, then the one of releases before 3.5; either removal is enough.
    std::optional<errfailure> outcome[2];
    for (int older_store = 0; older_store < 2; older_store++) {
        std::string &where = older_store ? older : folder;
        const char *file = older_store ? ZQAM_OLD_KEYCOFFER_FILE : ZQAM_KEYCOFFER_FILE;
        if (older_store)
            qvb_logger_printf(logger, 5,
                              "%s: Accessing the pre-3.5 release keycoffer files in the directory '%s'.", fn,
                              older.c_str());
        int access = accessOf(where, file);
        try {
            if (access == 0) {
                qvb_logger_printf(
                    logger, 5,
                    older_store ? "%s: Pre-3.5 release keycoffer is found in the directory '%s'. Deleting "
                                  "information for the device host '%s' from the keycoffer."
                                : "%s: Existing keycoffer is found in the directory '%s'. Deleting "
                                  "information for the device host '%s' from the keycoffer.",
                    fn, where.c_str(), host);
                zqam_internal_delete_secret(logger, context.param, where.c_str(), host, name, composite,
                                            older_store);
            } else {
                try {
                    access == 2 ? notThere(where) : notAccessible();
                } catch (const errfailure &x) {
                    qvb_logger_printf(logger, 5, "%s: %s", fn, x.what());
                    throw;
                }
            }
        } catch (const errfailure &x) {
            outcome[older_store] = x;
        }
    }
    if (outcome[0] && outcome[1]) {
        qvb_logger_error_line_level(logger, 0, outcome[0]->info());
        qvb_logger_error_line_level(logger, 0, outcome[1]->info());
        try {
            lack(165038, "Unregister operation failed for the keycoffer.\n");
        } catch (const errfailure &x) {
            qvb_logger_error_line_level(logger, 5, x.info());
            qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
            throw;
        }
    }
    qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
}

void zqam_create_keycoffer_or_update_permissions(qvb_logger_t *logger, const char *folder, gid_t gid)
{
    static const char fn[] = "zqam_create_keycoffer_or_update_permissions";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    std::string where = folder != nullptr ? folder : "";
    qvb_logger_printf(logger, 5, "%s: Creating or updating a keycoffer in the directory '%s'.", fn,
                      where.c_str());
    qvb_logger_printf(logger, 5, "%s: Checking the keycoffer permissions in the directory '%s'.", fn,
                      where.c_str());
    int access = accessOf(where, ZQAM_KEYCOFFER_FILE);
    try {
        if (access == 2) {
            storeContext context;
            context.bind();
            qvb_logger_printf(logger, 5, "%s: Creating a keycoffer in the directory '%s'.", fn,
                              where.c_str());
            zqam_internal_create_keycoffer(logger, context.param, where.c_str(), gid);
            msg_print(
                126677, infoCode, infoDestinations,
                "Keycoffer has been successfully created in the directory '%s' with group ownership %d.\n",
                STX_KIND_TEXT, where.c_str(), STX_KIND_INT, inttostr((int)gid));
        } else if (access == 0) {
            qvb_logger_printf(logger, 5, "%s: Existing keycoffer has been found in the directory '%s'.", fn,
                              where.c_str());
            msg_print(126675, infoCode, infoDestinations,
                      "Existing keycoffer has been found in the directory '%s'.\n", STX_KIND_TEXT,
                      where.c_str());
            update_keycoffer_permissions(where.c_str(), ZQAM_KEYCOFFER_FILE, gid, 0);
            msg_print(
                126676, infoCode, infoDestinations,
                "Permissions of the keycoffer in the directory '%s' have been successfully updated with "
                "group ownership %d.\n",
                STX_KIND_TEXT, where.c_str(), STX_KIND_INT, inttostr((int)gid));
        } else {
            notAccessible();
        }
    } catch (const errfailure &x) {
        qvb_logger_error_line_level(logger, 5, x.info());
        qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
        throw;
    }
    qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
}
