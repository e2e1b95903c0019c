/*
** Appliance secrets in the shared credential store. A secret leaves here
** only obscured, and every clear copy is zeroed before it is freed.
*/
#include "agentbase/keycoffer/kcsecrets.h"

#include "agentbase/keycoffer/kcops.h"
#include "agentbase/keycoffer/kcstable.h"
#include "agentbase/keycoffer/kcstore.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_string.h"
#include "quillet/base/errfailure.h"

#include <ctype.h>
#include <errno.h>
#include <optional>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

#define KC_TRACE(...)                                                                                        \
    do {                                                                                                     \
        if (KP_DEBUG_ON(3)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

namespace
{

const int k_no_entries = -35;
const int k_corrupt = -39;
const int k_tampered = -60;
const size_t k_key_size = 1024;

// The text of a failure, for the faces that answer a text (caller frees).
char *error_text(const std::exception &x)
{
    errinfo *e = errfailure::to_errinfo(x, KC_ERROR_CODE);
    char *out = strdup(e->text != nullptr ? e->text : "");
    err_free(e);
    return out;
}

// A store folder as callers give it: blanks around it and trailing slashes dropped.
std::string trimmed(const char *folder)
{
    if (folder == nullptr) return "";
    std::string copy = folder;
    remove_buffering_space(&copy[0]);
    copy.resize(strlen(copy.c_str()));
    if (!copy.empty()) {
        rmdirsep(&copy[0], '/');
        copy.resize(strlen(copy.c_str()));
    }
    return copy;
}

// One binding with at most one open store, released whatever happens.
struct Session {
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    void *cell = nullptr;
    bool bound = false;
    // Throws errfailure when the library cannot be bound.
    void bind(const char *library)
    {
        if (param == nullptr) kc_fail(157887, "Keycoffer initialization parameter was not found.\n");
        errfailure::raise(libzq_keycoffer_initialize(library, &param, 0));
        bound = true;
    }
    std::string status_text(int status) { return libzq_keycoffer_status_text(param, status); }
    void close()
    {
        if (cell != nullptr) libzq_keycoffer_close(param, &cell);
        cell = nullptr;
    }
    // Zeroes and frees a value the library handed out.
    void shred(char *value)
    {
        if (value == nullptr) return;
        libzq_keycoffer_shredString(param, value);
        libzq_keycoffer_free(param, value);
    }
    ~Session()
    {
        close();
        libzq_keycoffer_destroy(param);
    }
};

// Throws errfailure when the store or the crypto library is older than the binding needs.
void check_versions(const char *library)
{
    errfailure::raise(get_libcsp_version(library, KC_LIBRARY_NAME, "keycoffer_getVersionString", "4.", 1));
    errfailure::raise(get_libcsp_version(library, KC_CRYPTO_LIBRARY, "obscurel_getVersionString", "3.", 0));
}

void retrieve_secret(const char *library, const char *store, const char *host, const char *device,
                     const char *user, attrlist attrs, unsigned kind, char **secret);
void retrieve_db_secret(const char *library, const char *store, const char *user, char **secret);
void store_secret(const char *library, const char *store, const char *entry, const char *value);
void delete_secret(const char *library, const char *store, const char *entry);

} // namespace

void kc_raise_unbound(const char *path, const char *host, const char *user, const char *device,
                      const char *folder)
{
    auto given = [](const char *v, const char *placeholder) {
        return std::string(v != nullptr && *v != '\0' ? v : placeholder);
    };
    std::string unit = given(device, "<unit>");
    unit.erase(0, unit.find_first_not_of('/'));
    std::string command = "keladmin keycoffer -set -d=" + given(host, "<host>") +
                          " -u=" + given(user, "<user>") + " -s=/" + unit;
    if (folder != nullptr && *folder != '\0') command += std::string(" -l=") + folder;
    char *node = nullptr;
    get_node_name(&node);
    errfailure made = kc_failure(KC_MSG_UNBOUND,
                                 "The credential store '%s' was bound to this host under a former host name, "
                                 "not '%s': run '%s' to store the password again for this host.\n",
                                 STX_KIND_TEXT, path != nullptr ? path : "", STX_KIND_TEXT,
                                 node != nullptr ? node : "", STX_KIND_TEXT, command.c_str());
    free(node);
    throw made;
}

extern "C" {

void rap_obscure_string(char *text)
{
    if (text == nullptr) return;
    setrapcryptkey(rap_default_key());
    rap_crypt_single(text);
}

int keycoffer_file_exists(const char *folder, const char *name)
{
    std::string path = std::string(folder != nullptr ? folder : "") + "/" + (name != nullptr ? name : "");
    return access(path.c_str(), F_OK) == 0 ? 1 : 0;
}

int check_keycoffer_access(char *folder, const char *name, int mode)
{
    if (folder != nullptr) {
        size_t n = strlen(folder);
        while (n > 0 && (folder[n - 1] == '/' || isblank((unsigned char)folder[n - 1])))
            folder[--n] = '\0';
    }
    return check_keycoffer_file_access(folder, name, mode);
}

int check_keycoffer_file_access(const char *folder, const char *name, int mode)
{
    std::string path = std::string(folder != nullptr ? folder : "") + "/" + (name != nullptr ? name : "");
    if (access(path.c_str(), F_OK) != 0) return 2;
    return access(path.c_str(), mode) == 0 ? 0 : 13;
}

// The faces that procedural code and the agent call (bxr/lib/storage reads the appliance
// secrets here): each answers its failure as the errinfo, or the text, it always has.
errinfo *zq_retrieve_keycoffer_secrets_by_parameters(const char *library, const char *store, const char *host,
                                                     const char *device, const char *user, attrlist attrs,
                                                     unsigned kind, char **secret)
{
    try {
        retrieve_secret(library, store, host, device, user, attrs, kind, secret);
    } catch (const std::exception &x) {
        return errfailure::to_errinfo(x, KC_ERROR_CODE);
    }
    return nullptr;
}

errinfo *db_retrieve_keycoffer_secrets_by_parameters(const char *library, const char *store, const char *user,
                                                     char **secret)
{
    try {
        retrieve_db_secret(library, store, user, secret);
    } catch (const std::exception &x) {
        return errfailure::to_errinfo(x, KC_ERROR_CODE);
    }
    return nullptr;
}

char *db_retrieve_keycoffer_secrets_text(const char *library, const char *store, const char *user,
                                         char **secret)
{
    try {
        retrieve_db_secret(library, store, user, secret);
    } catch (const std::exception &x) {
        return error_text(x);
    }
    return nullptr;
}

char *zq_store_keycoffer_secrets(const char *library, const char *store, const char *entry, const char *value)
{
    try {
        store_secret(library, store, entry, value);
    } catch (const std::exception &x) {
        return error_text(x);
    }
    return nullptr;
}

char *zq_delete_keycoffer_secrets(const char *library, const char *store, const char *entry)
{
    try {
        delete_secret(library, store, entry);
    } catch (const std::exception &x) {
        return error_text(x);
    }
    return nullptr;
}

} // extern "C"

namespace
{

void retrieve_secret(const char *library, const char *store, const char *host, const char *device,
                     const char *user, attrlist attrs, unsigned kind, char **secret)
{
    static const char fn[] = "zq_retrieve_keycoffer_secrets_by_parameters";
    if (secret == nullptr)
        kc_fail(126734,
                "The internal input argument is invalid. Error encountered while retrieving information "
                "from the keycoffer for the device host '%s'.\n",
                STX_KIND_TEXT, host != nullptr ? host : "");
    if (*secret != nullptr) {
        explicit_bzero(*secret, strlen(*secret));
        free(*secret);
        *secret = nullptr;
    }
    if (host == nullptr || *host == '\0')
        kc_fail(143320, "The %s host is required to retrieve information from the keycoffer.\n",
                STX_KIND_TEXT, kind == KC_KIND_REWINDEL ? "Rewindel management" : "Device");
    bool no_device = device == nullptr || *device == '\0';
    if (no_device && kind == KC_KIND_APPLIANCE)
        KC_TRACE("%s: Valid device path was not provided. Ignoring it during information retrieval from the "
                 "keycoffer.\n",
                 fn);
    if (no_device && kind == KC_KIND_VDISK)
        KC_TRACE(
            "%s: Valid device poolname was not provided. Ignoring it during information retrieval from the "
            "keycoffer.\n",
            fn);
    if (user == nullptr || *user == '\0') {
        switch (kind) {
        case KC_KIND_APPLIANCE:
            kc_fail(102464, "Quoralink username is required to retrieve information from the keycoffer.\n");
        case KC_KIND_VDISK:
            kc_fail(126735, "ZQ VDISK username is required to retrieve information from the keycoffer.\n");
        case KC_KIND_REWINDEL:
            kc_fail(143321, "%s is required to retrieve information from the keycoffer.\n", STX_KIND_TEXT,
                    "Rewindel username");
        case KC_KIND_DATAMGMT:
            kc_fail(143321, "%s is required to retrieve information from the keycoffer.\n", STX_KIND_TEXT,
                    "Data Management username");
        default:
            break;
        }
        user = "";
    }
    std::string folder = trimmed(store);
    if (folder.empty()) {
        const char *dflt = find_keycofferdir();
        folder = dflt != nullptr ? dflt : "";
        msg_print(103081, 50000, MSG_DEST_STDOUT,
                  "Keycoffer path was not provided. Using the default path '%s'.\n", STX_KIND_TEXT,
                  folder.c_str());
    }
    const char *tenant = nullptr, *cert_type = nullptr;
    if (kind == KC_KIND_DATAMGMT || kind == KC_KIND_CERT) {
        const char *attr = kind == KC_KIND_DATAMGMT ? "TVX_TENANT" : "CERT_TYPE";
        const char *v = attrs != nullptr ? attrlist_getvalue(attrs, attr) : nullptr;
        if (v == nullptr || *v == '\0')
            kc_fail(173298, "'%s' is required to retrieve information from the keycoffer.\n", STX_KIND_TEXT,
                    attr);
        (kind == KC_KIND_DATAMGMT ? tenant : cert_type) = v;
    }
    KC_TRACE(
        "%s: Retrieving information for the device host '%s' from the keycoffer in the directory '%s'.\n", fn,
        host, folder.c_str());
    check_versions(library);

    char key[k_key_size] = {}, older[k_key_size] = {};
    switch (kind) {
    case KC_KIND_DATAMGMT:
        snprintf(key, sizeof key, "%s@%s@%s", user, host, tenant);
        break;
    case KC_KIND_CERT:
        snprintf(key, sizeof key, "%s@%s", cert_type, host);
        break;
    case KC_KIND_ZQCERT:
        snprintf(key, sizeof key, "zqcert@%s", host);
        break;
    default:
        snprintf(key, sizeof key, "%s@%s", user, host);
        break;
    }
    if (kind == KC_KIND_APPLIANCE)
        snprintf(older, sizeof older, "%s:%s:%s", host, no_device ? "" : device, user);
    else if (kind == KC_KIND_VDISK && !no_device)
        snprintf(older, sizeof older, "VDISK:%s:%s:%s", host, device, user);
    else if (kind == KC_KIND_VDISK)
        snprintf(older, sizeof older, "VDISK:%s:%s", host, user);
    else if (kind == KC_KIND_REWINDEL)
        snprintf(older, sizeof older, "RWL:%s:%s", host, user);

    const char *file = keycoffer_file_exists(folder.c_str(), KC_STORE_NAME)         ? KC_STORE_NAME
                       : keycoffer_file_exists(folder.c_str(), KC_STORE_NAME_ADMIN) ? KC_STORE_NAME_ADMIN
                                                                                    : nullptr;
    if (file == nullptr)
        kc_fail(102062, "Keycoffer does not exist in the directory '%s'.\n", STX_KIND_TEXT, folder.c_str());
    std::string path = folder + "/" + file;
    KC_TRACE("%s: Opening the keycoffer '%s' and looking for '%s'.\n", fn, path.c_str(), key);
    char *node = nullptr;
    get_node_name(&node);
    if (node != nullptr)
        KC_TRACE("%s: Active hostname that is accessing the keycoffer is '%s'.\n", fn, node);
    else
        KC_TRACE("%s: Active hostname that is accessing the keycoffer could not be found.\n", fn);

    std::optional<errfailure> failure; // the open's or the retrieval's, thrown once the store is closed
    try {
        Session s;
        s.bind(library);
        {
            int status = libzq_keycoffer_open(s.param, path.c_str(), nullptr, &s.cell);
            if (status != 0) {
                s.cell = nullptr;
                std::string why = s.status_text(status);
                const char *dflt = find_keycofferdir();
                bool own_folder = dflt == nullptr || trimmed(dflt) != folder;
                if (status == KC_STATUS_UNBOUND)
                    kc_raise_unbound(path.c_str(), host, kind == KC_KIND_APPLIANCE ? user : nullptr,
                                     kind == KC_KIND_APPLIANCE && !no_device ? device : nullptr,
                                     own_folder ? folder.c_str() : nullptr);
                failure =
                    status == k_corrupt || status == k_no_entries
                        ? kc_failure(
                              202127,
                              "Error occurred during information retrieval from the keycoffer '%s' for "
                              "device "
                              "host '%s': %s. The drive that contains the keycoffer might be full, causing "
                              "possible corruption of the keycoffer. Try the operation again after you "
                              "reconfigure the keycoffer. \n",
                              STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, host, STX_KIND_TEXT, why.c_str())
                        : kc_failure(
                              3,
                              "Error occurred during information retrieval from the keycoffer '%s' for "
                              "device "
                              "host '%s': %s.\n",
                              STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, host, STX_KIND_TEXT, why.c_str());
                if (status == k_tampered || status == k_corrupt) {
                    try {
                        std::string version = get_keycoffer_file_version(folder.c_str(), file);
                        if (version[0] >= '0' && version[0] <= '9' && atoi(version.c_str()) <= 3)
                            failure = kc_failure(
                                181101,
                                "The keycoffer version '%s' in the directory '%s' is outdated. The minimum "
                                "required version is %d. Upgrade the keycoffer by running the import tool.\n",
                                STX_KIND_TEXT, version.c_str(), STX_KIND_TEXT, folder.c_str(), STX_KIND_INT,
                                "4");
                    } catch (const errfailure &x) {
                        KC_TRACE("%s: Keycoffer file version could not be determined. Error: %s\n", fn,
                                 x.info()->text != nullptr ? x.info()->text : "");
                        failure = x;
                    }
                }
            } else {
                KC_TRACE("%s: Keycoffer '%s' has been successfully opened.\n", fn, path.c_str());
                char *value = nullptr;
                status = libzq_keycoffer_retrieve_item(s.param, &s.cell, key, &value);
                if (status != 0 && older[0] != '\0') {
                    KC_TRACE("%s: Unable to retrieve a pre-3.5 item from the keycoffer. Error code: %d. "
                             "Retrying the "
                             "retrieval.\n",
                             fn, status);
                    status = libzq_keycoffer_retrieve_item(s.param, &s.cell, older, &value);
                }
                if (status != 0) {
                    KC_TRACE("%s: Unable to retrieve an item from the keycoffer. Error code: %d.\n", fn,
                             status);
                    std::string why = s.status_text(status);
                    failure =
                        status == KC_STATUS_UNBOUND && node != nullptr
                            ? kc_failure(
                                  138849,
                                  "Error encountered while retrieving information from the keycoffer for the "
                                  "device host '%s': %s\nEnsure that the hostname '%s' is granted access to "
                                  "the keycoffer by running the zqamadmin -G command.\n",
                                  STX_KIND_TEXT, host, STX_KIND_TEXT, why.c_str(), STX_KIND_TEXT, node)
                            : kc_failure(
                                  102466,
                                  "Error encountered while retrieving information from the keycoffer for the "
                                  "device host '%s': %s\n",
                                  STX_KIND_TEXT, host, STX_KIND_TEXT, why.c_str());
                } else {
                    rap_obscure_string(value);
                    *secret = strdup(value);
                    KC_TRACE(
                        "%s: Information for the device host '%s' has been successfully retrieved from the "
                        "keycoffer in the directory '%s'.\n",
                        fn, host, folder.c_str());
                }
                s.shred(value);
            }
        }
    } catch (...) { // the binding's failure, once the host name is freed
        free(node);
        throw;
    }
    free(node);
    if (failure) throw *failure;
}

void retrieve_db_secret(const char *library, const char *store, const char *user, char **secret)
{
    static const char fn[] = "db_retrieve_keycoffer_secrets_by_parameters";
    if (secret != nullptr && *secret != nullptr) {
        explicit_bzero(*secret, strlen(*secret));
        free(*secret);
        *secret = nullptr;
    }
    if (user == nullptr || *user == '\0')
        kc_fail(190097, "DB_USER paramter is required to retrieve information from the keycoffer.\n");
    std::string folder = trimmed(store);
    check_versions(library);
    char key[k_key_size] = {};
    snprintf(key, sizeof key, "%s", user);
    std::string path = folder + "/" + KC_STORE_NAME;
    Session s;
    s.bind(library);
    int status = libzq_keycoffer_open(s.param, path.c_str(), nullptr, &s.cell);
    if (status != 0) {
        s.cell = nullptr;
        kc_fail(190098,
                "Error encountered while retrieving information from the keycoffer '%s' for the database "
                "user '%s': %s\n",
                STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, user, STX_KIND_TEXT,
                s.status_text(status).c_str());
    }
    char *value = nullptr;
    status = libzq_keycoffer_retrieve_item(s.param, &s.cell, key, &value);
    if (status != 0) {
        KC_TRACE("%s: Unable to retrieve a item from the keycoffer. Error code: %d.\n", fn, status);
        return;
    }
    if (secret != nullptr) *secret = strdup(value);
    KC_TRACE("%s: Information for the database user '%s' has been successfully retrieved from the keycoffer "
             "in the "
             "directory '%s'.\n",
             fn, user, folder.c_str());
    s.shred(value);
}

void store_secret(const char *library, const char *store, const char *entry, const char *value)
{
    static const char fn[] = "zq_store_keycoffer_secrets";
    std::string folder = trimmed(store);
    std::string path = folder + "/" + KC_STORE_NAME;
    Session s;
    s.bind(library);
    KC_TRACE("%s: Checking the keycoffer permissions in the directory '%s'.", fn, folder.c_str());
    int access_status = check_keycoffer_file_access(folder.c_str(), KC_STORE_NAME, W_OK);
    if (access_status == 13)
        kc_fail(126679, "Keycoffer cannot be accessed by the user ID '%ld'.\n", STX_KIND_LONG,
                longtostr(static_cast<long>(getuid())));
    if (access_status == 2) {
        KC_TRACE("%s: Creating a keycoffer in the directory '%s'.", fn, folder.c_str());
        libzq_create_keycoffer_store_passphrase(s.param, &s.cell, folder.c_str(), KC_STORE_NAME, nullptr);
        update_keycoffer_permissions(folder.c_str(), KC_STORE_NAME, getgid(), 1);
        s.close();
    } else {
        KC_TRACE("%s: Existing keycoffer is found in the directory '%s'.", fn, folder.c_str());
    }
    int status = libzq_keycoffer_open(s.param, path.c_str(), nullptr, &s.cell);
    if (status != 0) {
        s.cell = nullptr;
        kc_fail(203615, "Error encountered while retrieving information from the keycoffer '%s': %s\n",
                STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, s.status_text(status).c_str());
    }
    int present = 0;
    status = libzq_keycoffer_contains_item(s.param, &s.cell, entry, &present);
    if (status == 0 && present) {
        KC_TRACE("%s: Updating the entry in the keycoffer '%s'.", fn, path.c_str());
        status = libzq_keycoffer_update_item(s.param, &s.cell, entry, value);
    } else if (status == 0) {
        KC_TRACE("%s: Creating an entry in the keycoffer '%s'.", fn, path.c_str());
        status = libzq_keycoffer_create_item(s.param, &s.cell, entry, value);
    }
    if (status != 0)
        kc_fail(146774, "Error encountered while opening the keycoffer in the directory '%s': %s\n",
                STX_KIND_TEXT, folder.c_str(), STX_KIND_TEXT, s.status_text(status).c_str());
    KC_TRACE("%s: Keycoffer '%s' has been successfully updated.", fn, path.c_str());
    libzq_backup_keycoffer(s.param, &s.cell);
}

void delete_secret(const char *library, const char *store, const char *entry)
{
    static const char fn[] = "zq_delete_keycoffer_secrets";
    std::string folder = trimmed(store);
    std::string path = folder + "/" + KC_STORE_NAME;
    Session s;
    s.bind(library);
    KC_TRACE("%s: Checking the keycoffer permissions in the directory '%s'.", fn, folder.c_str());
    if (check_keycoffer_file_access(folder.c_str(), KC_STORE_NAME, W_OK) != 0)
        kc_fail(102062, "Keycoffer does not exist in the directory '%s'.\n", STX_KIND_TEXT, folder.c_str());
    int status = libzq_keycoffer_open(s.param, path.c_str(), nullptr, &s.cell);
    if (status != 0) {
        s.cell = nullptr;
        kc_fail(203615, "Error encountered while opening the keycoffer '%s': %s\n", STX_KIND_TEXT,
                path.c_str(), STX_KIND_TEXT, s.status_text(status).c_str());
    }
    int present = 0;
    status = libzq_keycoffer_contains_item(s.param, &s.cell, entry, &present);
    if (status != 0)
        kc_fail(146774, "Error encountered while opening the keycoffer in the directory '%s': %s\n",
                STX_KIND_TEXT, folder.c_str(), STX_KIND_TEXT, s.status_text(status).c_str());
    if (!present) {
        KC_TRACE("%s: Entry '%s' does not exist in the keycoffer '%s'. Nothing to delete.", fn, entry,
                 path.c_str());
        return;
    }
    KC_TRACE("%s: Removing the entry '%s' from the keycoffer '%s'.", fn, entry, path.c_str());
    status = libzq_keycoffer_remove_item(s.param, &s.cell, entry);
    if (status != 0)
        kc_fail(146774,
                "Error encountered while removing the entry '%s' from the keycoffer in the "
                "directory '%s': %s\n",
                STX_KIND_TEXT, entry, STX_KIND_TEXT, folder.c_str(), STX_KIND_TEXT,
                s.status_text(status).c_str());
    KC_TRACE("%s: Keycoffer entry '%s' has been successfully removed from '%s'.", fn, entry, path.c_str());
    libzq_backup_keycoffer(s.param, &s.cell);
}

} // namespace
