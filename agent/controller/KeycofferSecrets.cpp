// The removal of a device host's secrets from a credential store.
#include "agent/controller/KeycofferSecrets.h"

#include "agent/common/keycoffer/kcops.h"
#include "agent/common/keycoffer/kcstore.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_time.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

const int storeErrorCode = 53000;

std::string storePath(const char *folder, const char *name)
{
    std::string path = std::string(folder != nullptr ? folder : "") + "/" + name;
    if (path.size() > 12287) path.resize(12287);
    return path;
}

// The store's text for status, as an owned copy.
std::string statusText(keycoffer_init_param *param, int status)
{
    char *text = nullptr;
    libzq_keycoffer_get_error_message(param, status, &text);
    std::string out = text != nullptr ? text : "";
    if (text != nullptr) libzq_keycoffer_free(param, text);
    return out;
}

errinfo *logged(qvb_logger_t *logger, errinfo *e)
{
    qvb_logger_error_line_level(logger, 5, e);
    return e;
}

} // namespace

errinfo *zqam_internal_check_keycoffer_version(qvb_logger_t *logger, const char *folder)
{
    static const char fn[] = "zqam_internal_check_keycoffer_version";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    if (param == nullptr)
        return logged(logger, msg_create(182242, storeErrorCode,
                                         "Keycoffer version could not be determined due to an error: %s.\n",
                                         STX_KIND_TEXT, strerror(errno)));
    errinfo *result = libzq_keycoffer_initialize(nullptr, &param, 0);
    std::string path = storePath(folder, ZQAM_KEYCOFFER_FILE);
    if (result == nullptr) {
        void *cell = nullptr;
        int status = libzq_keycoffer_open(param, path.c_str(), nullptr, &cell);
        if (status == 0) {
            libzq_keycoffer_close(param, &cell);
        } else {
            char *version = nullptr;
            errinfo *readErr = nullptr;
            // A corrupt or tampered store may only be one of an older format.
            if (status == -39 || status == -60)
                readErr = get_keycoffer_file_version(folder, ZQAM_KEYCOFFER_FILE, &version);
            if (readErr != nullptr) {
                const char *why = readErr->text != nullptr && *readErr->text
                                      ? readErr->text
                                      : "Invalid error string or version found.";
                qvb_logger_printf(
                    logger, 5, "%s: Keycoffer file version could not be determined. Error: %s.\n", fn, why);
                result = readErr;
            } else if (version != nullptr && (strtol(version, nullptr, 10) <= 3)) {
                int number = (int)strtol(version, nullptr, 10);
                qvb_logger_printf(
                    logger, 5,
                    "%s: The keycoffer version %d ('%s') in the directory '%s' is outdated. The minimum "
                    "required version is %d. Upgrade the keycoffer by running the import tool.\n",
                    fn, number, version, folder, 4);
                result =
                    msg_create(181101, storeErrorCode,
                               "The keycoffer version '%s' in the directory '%s' is outdated. The minimum "
                               "required version is %d. Upgrade the keycoffer by running the import tool.\n",
                               STX_KIND_TEXT, version, STX_KIND_TEXT, folder, STX_KIND_INT, 4);
            } else {
                result = msg_create(
                    182243, storeErrorCode,
                    "Error encountered while retrieving information from the keycoffer '%s': %s.\n",
                    STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, statusText(param, status).c_str());
            }
            free(version);
        }
    }
    libzq_keycoffer_destroy(param);
    if (result != nullptr) qvb_logger_error_line_level(logger, 5, result);
    qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
    return result;
}

errinfo *zqam_internal_delete_secret(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                     const char *host, const char *item, const char *alt, int older)
{
    static const char fn[] = "zqam_internal_delete_secret";
    std::string path = storePath(folder, older ? ZQAM_OLD_KEYCOFFER_FILE : ZQAM_KEYCOFFER_FILE);
    errinfo *e = zqam_internal_check_keycoffer_version(logger, folder);
    if (e != nullptr) return logged(logger, e);

    // Spreads processes that open the same store at once over the pauses.
    kp_ts_srand((unsigned int)kp_time(nullptr));
    void *cell = nullptr;
    for (int left = 3;;) {
        qvb_logger_printf(logger, 5, "%s: Trying to open the keycoffer in system mode.", fn);
        int status = libzq_keycoffer_open(param, path.c_str(), nullptr, &cell);
        if (status == 0) break;
        libzq_keycoffer_close(param, &cell);
        cell = nullptr;
        if (--left == 0)
            return logged(
                logger,
                msg_create(146774, storeErrorCode,
                           "Error encountered while opening the keycoffer in the directory '%s': %s\n",
                           STX_KIND_TEXT, folder, STX_KIND_TEXT, statusText(param, status).c_str()));
        qvb_logger_printf(logger, 5, "%s: Keycoffer could not be opened. Retrying in a while.", fn);
        kp_thread_sleep((unsigned int)(kp_ts_rand() % 3) * 1000);
    }
    qvb_logger_printf(logger, 5, "%s: Keycoffer '%s' has been opened successfully in system mode.", fn,
                      path.c_str());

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
        return nullptr;
    }
    return logged(
        logger,
        msg_create(102469, storeErrorCode,
                   "Error encountered while removing a keycoffer entry for the device host '%s': %s\n",
                   STX_KIND_TEXT, host, STX_KIND_TEXT, statusText(param, status).c_str()));
}

int is_name_in_list(const char *list, const char *name)
{
    if (list == nullptr || *list == '\0' || name == nullptr) return 0;
    std::string copy = list;
    size_t start = 0;
    for (;;) {
        size_t comma = copy.find(',', start);
        if (copy.compare(start, comma == std::string::npos ? std::string::npos : comma - start, name) == 0)
            return 1;
        if (comma == std::string::npos) return 0;
        start = comma + 1;
    }
}

int zqam_host_in_list(const char *list, const char *host)
{
    return is_name_in_list(list, host);
}
