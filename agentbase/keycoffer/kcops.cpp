/*
** The thin operations on a bound credential store. They never print to the
** user: the status is the whole result and callers turn it into a message.
*/
#include "agentbase/keycoffer/kcops.h"

#include "liblocal/debug.h"

#include <stdlib.h>
#include <string.h>

#define KC_TRACE(...)                                                                                        \
    do {                                                                                                     \
        if (KP_DEBUG_ON(3)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

namespace
{

const char k_no_param[] = "%s: Keycoffer initialization parameter was not found.\n";

KeycofferApplication *table_of(const keycoffer_init_param *param)
{
    if (param == nullptr || param->app == nullptr) return nullptr;
    return param->app->table;
}

// The table of an operation on an open store, or null (traced) when anything is missing.
KeycofferApplication *open_store(const char *fn, const keycoffer_init_param *param, void **cell)
{
    KeycofferApplication *t = table_of(param);
    if (t == nullptr || cell == nullptr || *cell == nullptr) {
        KC_TRACE(k_no_param, fn);
        return nullptr;
    }
    return t;
}

int outcome(const char *fn, int status, const char *failure, const char *success)
{
    if (status != 0)
        KC_TRACE(failure, fn, status);
    else if (success != nullptr)
        KC_TRACE(success, fn);
    return status;
}

int create_or_open(const char *fn, keycoffer_init_param *param, const char *path, const char *passphrase,
                   int flag, void **cell, bool create)
{
    KeycofferApplication *t = table_of(param);
    if (t == nullptr || param->context == nullptr || cell == nullptr) {
        KC_TRACE(k_no_param, fn);
        return KC_STATUS_REFUSED;
    }
    if (path == nullptr || *path == '\0') {
        KC_TRACE(create ? "%s: Invalid keycoffer path cannot be used to create a keycoffer.\n"
                        : "%s: Invalid keycoffer path cannot be used to open a keycoffer.\n",
                 fn);
        return KC_STATUS_REFUSED;
    }
    int status =
        create ? t->internal_kcf_create(param->context, path, passphrase, static_cast<uint8_t>(flag), cell)
               : t->internal_kcf_open(param->context, path, passphrase, cell);
    if (status != 0) {
        KC_TRACE(create ? "%s: Keycoffer could not be created in the directory '%s'. Error code: %d.\n"
                        : "%s: Keycoffer could not be opened in the directory '%s'. Error code: %d.\n",
                 fn, path, status);
    } else {
        KC_TRACE(create ? "%s: Keycoffer has been created successfully in the directory '%s'.\n"
                        : "%s: Keycoffer has been opened successfully in the directory '%s'.\n",
                 fn, path);
    }
    return status;
}

// Grants or revokes each host of a comma list; single outcomes are traced only.
int each_host(const char *fn, keycoffer_init_param *param, void **cell, const char *list, bool add)
{
    if (list == nullptr || *list == '\0') return KC_STATUS_REFUSED;
    char *copy = strdup(list);
    if (copy == nullptr) return KC_STATUS_REFUSED;
    char *save = nullptr;
    for (char *host = strtok_r(copy, ",", &save); host != nullptr; host = strtok_r(nullptr, ",", &save)) {
        int status = add ? libzq_keycoffer_add_host(param, cell, host)
                         : libzq_keycoffer_remove_host(param, cell, host);
        if (status != 0) {
            char *message = nullptr;
            libzq_keycoffer_get_error_message(param, status, &message);
            KC_TRACE(add ? "%s: Host '%s' could not be granted access to the keycoffer: %s\n"
                         : "%s: Access of host '%s' could not be removed from the keycoffer: %s\n",
                     fn, host, message != nullptr ? message : "");
            libzq_keycoffer_free(param, message);
        } else {
            KC_TRACE(add ? "%s: Host '%s' was granted access to the keycoffer.\n"
                         : "%s: Access of host '%s' was removed from the keycoffer.\n",
                     fn, host);
        }
    }
    free(copy);
    return 0;
}

} // namespace

extern "C" {

int libzq_keycoffer_create(keycoffer_init_param *param, const char *path, const char *passphrase, int flag,
                           void **cell)
{
    return create_or_open("libzq_keycoffer_create", param, path, passphrase, flag, cell, true);
}

int libzq_keycoffer_open(keycoffer_init_param *param, const char *path, const char *passphrase, void **cell)
{
    return create_or_open("libzq_keycoffer_open", param, path, passphrase, 0, cell, false);
}

int libzq_keycoffer_close(keycoffer_init_param *param, void **cell)
{
    static const char fn[] = "libzq_keycoffer_close";
    KeycofferApplication *t = table_of(param);
    if (t == nullptr || cell == nullptr || *cell == nullptr) {
        KC_TRACE("%s: Parameters needed for closing the keycoffer were not found.\n", fn);
        return KC_STATUS_REFUSED;
    }
    return outcome(fn, t->internal_kcf_close(*cell), "%s: Keycoffer could not be closed. Error code: %d.\n",
                   "%s: Keycoffer has been successfully closed.\n");
}

int libzq_keycoffer_create_item(keycoffer_init_param *param, void **cell, const char *name, const char *value)
{
    static const char fn[] = "libzq_keycoffer_create_item";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    if (name == nullptr || *name == '\0' || value == nullptr || *value == '\0') {
        KC_TRACE("%s: Invalid input is provided to store in the keycoffer.\n", fn);
        return KC_STATUS_REFUSED;
    }
    return outcome(fn, t->internal_kcf_createItem(*cell, name, value, static_cast<uint32_t>(strlen(value))),
                   "%s: Keycoffer could not be updated with the new information. Error code: %d.\n",
                   "%s: Keycoffer has been updated with the new information.\n");
}

int libzq_keycoffer_update_item(keycoffer_init_param *param, void **cell, const char *name, const char *value)
{
    static const char fn[] = "libzq_keycoffer_update_item";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    if (name == nullptr || *name == '\0' || value == nullptr || *value == '\0') {
        KC_TRACE("%s: Invalid input is provided to store in the keycoffer.\n", fn);
        return KC_STATUS_REFUSED;
    }
    return outcome(
        fn, t->internal_kcf_updateItem(*cell, name, value, static_cast<uint32_t>(strlen(value))),
        "%s: Keycoffer could not be updated with a modification to the stored information. Error code: %d.\n",
        "%s: Keycoffer has been updated after editing the stored information.\n");
}

int keycoffer_value_is_ascii(const unsigned char *value, size_t length)
{
    if (value == nullptr || length == 0) return 0;
    for (size_t i = 0; i < length; i++)
        if (value[i] >= 0x80) return 0;
    return 1;
}

int libzq_keycoffer_retrieve_item(keycoffer_init_param *param, void **cell, const char *name, char **value)
{
    static const char fn[] = "libzq_keycoffer_retrieve_item";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    if (name == nullptr || *name == '\0' || value == nullptr) {
        KC_TRACE("%s: Invalid input is provided to search in the keycoffer.\n", fn);
        return KC_STATUS_REFUSED;
    }
    unsigned char *copy = nullptr;
    uint32_t length = 0;
    int status = t->internal_kcf_retrieveItem(*cell, name, &copy, &length);
    if (status != 0)
        return outcome(fn, status,
                       "%s: Keycoffer could not be queried to retrieve the information. Error code: %d.\n",
                       nullptr);
    if (!keycoffer_value_is_ascii(copy, length)) {
        KC_TRACE("%s: The retrieved value from the keycoffer contains non-ASCII characters which are not "
                 "supported.\n",
                 fn);
        // A refused value may still be a secret: it is zeroed before it goes.
        if (copy != nullptr) t->internal_kcf_shredBuffer(copy, length);
        t->internal_kcf_free(copy);
        return KC_STATUS_NOT_ASCII;
    }
    KC_TRACE("%s: Keycoffer has been successfully queried to retrieve the information.\n", fn);
    *value = reinterpret_cast<char *>(copy);
    return 0;
}

int libzq_keycoffer_contains_item(keycoffer_init_param *param, void **cell, const char *name, int *flag)
{
    static const char fn[] = "libzq_keycoffer_contains_item";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    if (name == nullptr || *name == '\0' || flag == nullptr) {
        KC_TRACE("%s: Invalid input is provided to search in the keycoffer.\n", fn);
        return KC_STATUS_REFUSED;
    }
    return outcome(fn, t->internal_kcf_containsItem(*cell, name, flag),
                   "%s: Keycoffer could not be queried to verify the information. Error code: %d.\n",
                   nullptr);
}

int libzq_keycoffer_remove_item(keycoffer_init_param *param, void **cell, const char *name)
{
    static const char fn[] = "libzq_keycoffer_remove_item";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    if (name == nullptr || *name == '\0') {
        KC_TRACE("%s: Invalid input is provided to search in the keycoffer.\n", fn);
        return KC_STATUS_REFUSED;
    }
    return outcome(fn, t->internal_kcf_removeItem(*cell, name),
                   "%s: Keycoffer could not be updated by removing an item. Error code: %d.\n",
                   "%s: Keycoffer has been successfully updated after removing an item.\n");
}

int libzq_keycoffer_set_mode(keycoffer_init_param *param, void **cell, int32_t mode)
{
    static const char fn[] = "libzq_keycoffer_set_mode";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    return outcome(fn, t->internal_kcf_setKeycofferMode(*cell, mode),
                   "%s: Keycoffer access mode could not be updated. Error code: %d.\n", nullptr);
}

int libzq_keycoffer_set_SSV_threshold(keycoffer_init_param *param, void **cell, int32_t threshold)
{
    static const char fn[] = "libzq_keycoffer_set_SSV_threshold";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    return outcome(fn, t->internal_kcf_setSSVThreshold(*cell, threshold),
                   "%s: Keycoffer security level could not be set. Error code: %d.\n",
                   "%s: Keycoffer security level was set successfully.\n");
}

int libzq_keycoffer_get_SSV_threshold(keycoffer_init_param *param, void **cell, int32_t *threshold)
{
    static const char fn[] = "libzq_keycoffer_get_SSV_threshold";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr || threshold == nullptr) return KC_STATUS_REFUSED;
    return outcome(fn, t->internal_kcf_getSSVMinThreshold(*cell, threshold),
                   "%s: Keycoffer system stable value threshold could not be retrieved. Error code: %d.\n",
                   "%s: Keycoffer system stable value threshold was retrieved successfully.\n");
}

int libzq_keycoffer_change_passphrase(keycoffer_init_param *param, void **cell, const char *passphrase)
{
    static const char fn[] = "libzq_keycoffer_change_passphrase";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    return outcome(fn, t->internal_kcf_changePassphrase(*cell, passphrase),
                   "%s: Keycoffer passphrase could not be updated. Error code: %d.\n",
                   "%s: Keycoffer passphrase was updated successfully.\n");
}

int libzq_keycoffer_add_host(keycoffer_init_param *param, void **cell, const char *host)
{
    static const char fn[] = "libzq_keycoffer_add_host";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    if (host == nullptr) {
        KC_TRACE("%s: Invalid input is provided to add a host in the keycoffer.\n", fn);
        return KC_STATUS_REFUSED;
    }
    return outcome(fn, t->internal_kcf_addInstance(*cell, host),
                   "%s: Keycoffer could not be updated by adding a host. Error code: %d.\n",
                   "%s: Keycoffer has been successfully updated after adding a host.\n");
}

int libzq_keycoffer_remove_host(keycoffer_init_param *param, void **cell, const char *host)
{
    static const char fn[] = "libzq_keycoffer_remove_host";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    if (host == nullptr) {
        KC_TRACE("%s: Invalid input is provided to remove a host in the keycoffer.\n", fn);
        return KC_STATUS_REFUSED;
    }
    return outcome(fn, t->internal_kcf_removeInstance(*cell, host),
                   "%s: Keycoffer could not be updated by removing a host. Error code: %d.\n",
                   "%s: Keycoffer has been successfully updated after removing a host.\n");
}

int libzq_keycoffer_list_hosts(keycoffer_init_param *param, void **cell, char **list)
{
    static const char fn[] = "libzq_keycoffer_list_hosts";
    KeycofferApplication *t = open_store(fn, param, cell);
    if (t == nullptr) return KC_STATUS_REFUSED;
    if (list == nullptr) {
        KC_TRACE("%s: Invalid input is provided to list the hosts in the keycoffer.\n", fn);
        return KC_STATUS_REFUSED;
    }
    return outcome(fn, t->internal_kcf_listInstances(*cell, list),
                   "%s: Keycoffer could not be queried to list the hosts. Error code: %d.\n", nullptr);
}

int libzq_keycoffer_add_hosts(keycoffer_init_param *param, void **cell, const char *list)
{
    return each_host("libzq_keycoffer_add_hosts", param, cell, list, true);
}

int libzq_keycoffer_remove_hosts(keycoffer_init_param *param, void **cell, const char *list)
{
    return each_host("libzq_keycoffer_remove_hosts", param, cell, list, false);
}

void revoke_and_grant_access_remote_hosts(keycoffer_init_param *param, void **cell)
{
    static const char fn[] = "revoke_and_grant_access_remote_hosts";
    KC_TRACE("%s: Entering.\n", fn);
    char *list = nullptr;
    int status = libzq_keycoffer_list_hosts(param, cell, &list);
    if (status == 0 && list != nullptr && *list != '\0') {
        KC_TRACE("%s: Hosts that have access to the keycoffer are: %s.\n", fn, list);
        status = libzq_keycoffer_remove_hosts(param, cell, list);
        if (status == 0) status = libzq_keycoffer_add_hosts(param, cell, list);
    }
    if (list != nullptr) libzq_keycoffer_free(param, list);
    KC_TRACE("%s: Exiting with status %d.\n", fn, status);
}

void libzq_keycoffer_get_error_message(keycoffer_init_param *param, int status, char **text)
{
    static const char fn[] = "libzq_keycoffer_get_error_message";
    KeycofferApplication *t = table_of(param);
    if (t == nullptr) {
        KC_TRACE(k_no_param, fn);
        return;
    }
    if (text == nullptr) {
        KC_TRACE("%s: String buffer is invalid.\n", fn);
        return;
    }
    t->internal_kcf_getErrorMessage(status, text);
}

void libzq_keycoffer_free(keycoffer_init_param *param, void *memory)
{
    static const char fn[] = "libzq_keycoffer_free";
    KeycofferApplication *t = table_of(param);
    if (t == nullptr) {
        KC_TRACE(k_no_param, fn);
        return;
    }
    if (memory == nullptr) {
        KC_TRACE("%s: Input buffer is invalid.\n", fn);
        return;
    }
    t->internal_kcf_free(memory);
}

void libzq_keycoffer_shredString(keycoffer_init_param *param, char *text)
{
    static const char fn[] = "libzq_keycoffer_shredString";
    KeycofferApplication *t = table_of(param);
    if (t == nullptr) {
        KC_TRACE(k_no_param, fn);
        return;
    }
    if (text == nullptr) {
        KC_TRACE("%s: Input buffer is invalid.\n", fn);
        return;
    }
    t->internal_kcf_shredString(text);
}

int libzq_backup_keycoffer(keycoffer_init_param *, void **)
{
    KC_TRACE("%s: Automatic backup of the keycoffer files is not supported.\n", "libzq_backup_keycoffer");
    return 0;
}

} // extern "C"

std::string libzq_keycoffer_status_text(keycoffer_init_param *param, int status)
{
    char *text = nullptr;
    libzq_keycoffer_get_error_message(param, status, &text);
    std::string out = text != nullptr ? text : "";
    if (text != nullptr) libzq_keycoffer_free(param, text);
    return out;
}
