// Credential-store maintenance: stable values, pass phrase, security level
// and the access list.
#include "agent/controller/KeycofferMaintenance.h"

#include "agent/controller/KeycofferSecrets.h"
#include "agent/controller/ModuleFailure.h"
#include "agentbase/keycoffer/kcops.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "agentbase/keycoffer/kcstore.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/errfailure.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace
{

using modulefailure::fail;
using modulefailure::logging;

const int errorCode = 53000;
const int infoCode = 50000;
const int infoDestinations = 137;

std::string storePath(const char *folder, const char *file)
{
    return std::string(folder != nullptr ? folder : "") + "/" + (file != nullptr ? file : "");
}

// A bound store context, destroyed with the object.
struct Context {
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    void bind()
    {
        if (param == nullptr)
            errfailure::raise(
                msg_create(157887, errorCode, "Keycoffer initialization parameter was not found.\n"));
        errfailure::raise(libzq_keycoffer_initialize(nullptr, &param, 0));
    }
    ~Context() { libzq_keycoffer_destroy(param); }
};

// A store opened into cell, closed however the step that opened it leaves.
struct OpenStore {
    keycoffer_init_param *param;
    void *cell = nullptr;
    explicit OpenStore(keycoffer_init_param *p) : param(p) {}
    OpenStore(const OpenStore &) = delete;
    OpenStore &operator=(const OpenStore &) = delete;
    ~OpenStore()
    {
        if (cell != nullptr) libzq_keycoffer_close(param, &cell);
    }
};

// A clear text zeroed and freed when it goes.
struct Clear {
    char *text = nullptr;
    ~Clear() { reset(); }
    void reset()
    {
        if (text != nullptr) {
            explicit_bzero(text, strlen(text));
            free(text);
        }
        text = nullptr;
    }
};

// The store's pass phrase read in system mode; the store is left closed.
// Throws 146774 when it cannot be opened; status is not 0 when the entry cannot be read.
void readPhrase(qvb_logger_t *logger, const char *fn, keycoffer_init_param *param, const char *folder,
                const std::string &path, Clear &phrase, int &status)
{
    {
        OpenStore store(param);
        zqam_internal_open_keycoffer(logger, fn, param, folder, path.c_str(), nullptr, &store.cell);
        char *value = nullptr;
        status = libzq_keycoffer_retrieve_item(param, &store.cell, KC_PHRASE_ITEM, &value);
        if (status == 0 && value != nullptr) {
            phrase.text = strdup(value);
            libzq_keycoffer_shredString(param, value);
            libzq_keycoffer_free(param, value);
        } else if (value != nullptr) {
            libzq_keycoffer_free(param, value);
        }
    }
    if (status == 0 && phrase.text == nullptr) status = -1;
}

[[noreturn]] void retrieveFailed(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                 int status)
{
    fail(logger, 171391, errorCode,
         "Error encountered while retrieving an entry from the keycoffer in the directory "
         "'%s': %s\n",
         STX_KIND_TEXT, folder, STX_KIND_TEXT, libzq_keycoffer_status_text(param, status).c_str());
}

// The administrative reopen: the stored pass phrase, then the store opened with it into *cell.
void adminReopen(qvb_logger_t *logger, const char *fn, keycoffer_init_param *param, const char *folder,
                 const std::string &path, void **cell)
{
    Clear phrase;
    int status = 0;
    readPhrase(logger, fn, param, folder, path, phrase, status);
    if (status != 0) retrieveFailed(logger, param, folder, status);
    zqam_internal_open_keycoffer(logger, fn, param, folder, path.c_str(), phrase.text, cell);
}

// The common start of the internal operations: names, access, format check, context.
void internalStart(qvb_logger_t *logger, const char *fn, const char *folder, const char *file, Context &ctx)
{
    if (folder == nullptr || *folder == '\0' || file == nullptr || *file == '\0')
        fail(logger, 168503, errorCode, "Keycoffer directory or keycoffer name is invalid.\n");
    std::vector<char> copy(folder, folder + strlen(folder) + 1);
    int access = check_keycoffer_access(copy.data(), file, W_OK);
    if (access == 2)
        fail(logger, 102062, errorCode, "Keycoffer does not exist in the directory '%s'.\n", STX_KIND_TEXT,
             folder);
    if (access != 0)
        fail(logger, 168501, errorCode, "Keycoffer cannot be accessed by the user ID %ld.\n", STX_KIND_LONG,
             longtostr((long)getuid()));
    qvb_logger_printf(
        logger, 5,
        "%s: Keycoffer is found in the directory '%s'. Updating the system stable values in the "
        "keycoffer.",
        fn, folder);
    zqam_internal_check_keycoffer_version(logger, folder);
    logging(logger, [&] { ctx.bind(); });
}

// The access test of "agents.kcf" shared by listing, granting and revoking.
void checkStore(qvb_logger_t *logger, const char *fn, const char *folder)
{
    qvb_logger_printf(logger, 5, "%s: Checking the keycoffer permissions in the directory '%s'.", fn, folder);
    std::vector<char> copy(folder, folder + strlen(folder) + 1);
    int access = check_keycoffer_access(copy.data(), ZQAM_KEYCOFFER_FILE, W_OK);
    if (access == 2)
        fail(logger, 102062, errorCode, "Keycoffer does not exist in the directory '%s'.\n", STX_KIND_TEXT,
             folder);
    if (access != 0)
        fail(logger, 126679, errorCode, "Keycoffer cannot be accessed by the user ID '%ld'.\n", STX_KIND_LONG,
             longtostr((long)getuid()));
}

void lower(char *text)
{
    for (; text != nullptr && *text; text++)
        *text = (char)tolower((unsigned char)*text);
}

// The obfuscated form turned back into plain text.
char *reveal(const char *obscured)
{
    return rapdecrypt(obscured, rap_default_key());
}

} // namespace

void zqam_internal_update_SSVs(qvb_logger_t *logger, const char *folder, const char *file,
                               const char *passphrase)
{
    static const char fn[] = "zqam_internal_update_SSVs";
    Context ctx;
    internalStart(logger, fn, folder, file, ctx);
    std::string path = storePath(folder, file);
    OpenStore store(ctx.param);
    if (passphrase != nullptr && *passphrase != '\0') {
        Clear clear;
        clear.text = reveal(passphrase);
        qvb_logger_printf(logger, 5, "%s: A valid passphrase was provided for the keycoffer.", fn);
        zqam_internal_open_keycoffer(logger, fn, ctx.param, folder, path.c_str(), clear.text, &store.cell);
    } else {
        adminReopen(logger, fn, ctx.param, folder, path, &store.cell);
    }
}

void zqam_internal_change_kc_passphrase(qvb_logger_t *logger, const char *folder, const char *file,
                                        const char *passphrase)
{
    static const char fn[] = "zqam_internal_change_kc_passphrase";
    Context ctx;
    internalStart(logger, fn, folder, file, ctx);
    if (passphrase == nullptr || *passphrase == '\0')
        fail(logger, 171392, errorCode, "A valid passphrase was not provided for updating the keycoffer.\n");
    Clear clear;
    clear.text = reveal(passphrase);
    qvb_logger_printf(logger, 5, "%s: A valid passphrase was provided for updating the keycoffer.", fn);
    std::string path = storePath(folder, file);
    OpenStore store(ctx.param);
    adminReopen(logger, fn, ctx.param, folder, path, &store.cell);
    int status = libzq_keycoffer_change_passphrase(ctx.param, &store.cell, clear.text);
    if (status == 0) {
        int present = 0;
        int found = libzq_keycoffer_contains_item(ctx.param, &store.cell, KC_PHRASE_ITEM, &present);
        status = found == 0 && present
                     ? libzq_keycoffer_update_item(ctx.param, &store.cell, KC_PHRASE_ITEM, clear.text)
                     : libzq_keycoffer_create_item(ctx.param, &store.cell, KC_PHRASE_ITEM, clear.text);
    }
    if (status != 0)
        fail(logger, 171393, errorCode,
             "Error encountered while updating the passphrase in the keycoffer in the "
             "directory '%s': %s\n",
             STX_KIND_TEXT, folder, STX_KIND_TEXT, libzq_keycoffer_status_text(ctx.param, status).c_str());
}

void zqam_internal_change_SSV_threshold(qvb_logger_t *logger, const char *folder, const char *file, int level)
{
    static const char fn[] = "zqam_internal_change_SSV_threshold";
    Context ctx;
    internalStart(logger, fn, folder, file, ctx);
    std::string path = storePath(folder, file);
    OpenStore store(ctx.param);
    adminReopen(logger, fn, ctx.param, folder, path, &store.cell);
    int status = libzq_keycoffer_set_SSV_threshold(ctx.param, &store.cell, level);
    if (status != 0)
        fail(logger, 171394, errorCode,
             "Error encountered while updating the security level in the keycoffer in the "
             "directory '%s': %s\n",
             STX_KIND_TEXT, folder, STX_KIND_TEXT, libzq_keycoffer_status_text(ctx.param, status).c_str());
    revoke_and_grant_access_remote_hosts(ctx.param, &store.cell);
}

void zqam_update_keycoffer(qvb_logger_t *logger, const char *folder, int kind, attrlist attrs)
{
    static const char fn[] = "zqam_update_keycoffer";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    // Every way out writes the exit line; a failure is thrown after it.
    auto leaving = [&](auto step) {
        try {
            step();
        } catch (const errfailure &) {
            qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
            throw;
        }
    };
    std::string where;
    std::string file;
    // A store name not found: its text is a trace line.
    auto find = [&](const char *candidate) {
        try {
            file = find_keycoffer_name(candidate);
        } catch (const errfailure &x) {
            qvb_logger_printf(logger, 5, "%s: %s", fn, x.what());
            throw;
        }
    };
    leaving([&] {
        if (folder != nullptr) {
            where = folder;
            find(folder);
            return;
        }
        for (const char *candidate : {find_keycofferdir(), find_keycofferdir_old()}) {
            try {
                find(candidate);
                where = candidate;
                return;
            } catch (const errfailure &) {
                // The next folder is tried; after the last, the store is not found.
            }
        }
        fail(logger, 173399, errorCode, "Keycoffer was not found in the directory '%s'.\n", STX_KIND_TEXT,
             find_keycofferdir());
    });
    std::string name = file;
    const char *f = name.c_str(), *d = where.c_str();
    qvb_logger_printf(logger, 5, "%s: Keycoffer '%s' was found in the directory '%s'.", fn, f, d);
    auto passphrase = [&]() -> char * {
        attr *a = attrlist_find(attrs, "KC_PASSPHRASE");
        if (a == nullptr || a->values == nullptr || a->values->text[0] == '\0') {
            qvb_logger_printf(logger, 5, "%s: A valid passphrase was not found for updating the keycoffer.",
                              fn);
            fail(logger, 171385, errorCode, "A valid passphrase was not found for updating the keycoffer.\n");
        }
        rap_crypt_keyed(a->values->text, rap_default_key());
        qvb_logger_printf(logger, 5, "%s: Passphrase encryption was successful.", fn);
        return a->values->text;
    };
    leaving([&] {
        switch (kind) {
        case ZQAM_KC_REFRESH:
            qvb_logger_printf(logger, 5, "%s: Updating the keycoffer '%s' in the directory '%s'.", fn, f, d);
            zqam_internal_update_SSVs(logger, d, f, nullptr);
            msg_print(171383, infoCode, infoDestinations,
                      "The keycoffer '%s' in the directory '%s' has been updated.\n", STX_KIND_TEXT, f,
                      STX_KIND_TEXT, d);
            break;
        case ZQAM_KC_UPGRADE_OLD:
            qvb_logger_printf(
                logger, 5,
                "%s: User trying to upgrade from very old agent, which is not supported. Try upgrading "
                "from prior 2 releases.\n",
                fn);
            fail(logger, 171385, errorCode,
                 "User trying to upgrade from very old agent, which is not supported. Try "
                 "upgrading from prior 2 releases.\n");
        case ZQAM_KC_NEW_PASSPHRASE:
            qvb_logger_printf(logger, 5,
                              "%s: Updating the passphrase in the keycoffer '%s' in the directory '%s'.", fn,
                              f, d);
            zqam_internal_change_kc_passphrase(logger, d, f, passphrase());
            msg_print(171386, infoCode, infoDestinations,
                      "The keycoffer '%s' in the directory '%s' has been updated to use a new passphrase.\n",
                      STX_KIND_TEXT, f, STX_KIND_TEXT, d);
            break;
        case ZQAM_KC_REFRESH_WITH:
            qvb_logger_printf(
                logger, 5,
                "%s: Updating the keycoffer '%s' in the directory '%s' by using the provided passphrase.", fn,
                f, d);
            zqam_internal_update_SSVs(logger, d, f, passphrase());
            msg_print(171387, infoCode, infoDestinations,
                      "The keycoffer '%s' in the directory '%s' has been updated by using the provided "
                      "passphrase.\n",
                      STX_KIND_TEXT, f, STX_KIND_TEXT, d);
            break;
        case ZQAM_KC_SECURITY_LEVEL: {
            qvb_logger_printf(logger, 5,
                              "%s: Updating the security level in the keycoffer '%s' in the directory '%s'.",
                              fn, f, d);
            const char *level = attrlist_getvalue(attrs, "KC_SECURITY_LEVEL");
            int value = level == nullptr                    ? 0
                        : strcasecmp(level, "default") == 0 ? 3
                        : strcasecmp(level, "custom") == 0  ? 1
                                                            : 0;
            if (value == 0) {
                qvb_logger_printf(logger, 5,
                                  "%s: A valid security level was not found for updating the keycoffer.", fn);
                fail(logger, 171388, errorCode,
                     "A valid security level was not found for updating the keycoffer.\n");
            }
            zqam_internal_change_SSV_threshold(logger, d, f, value);
            {
                msg_print(
                    171389, infoCode, infoDestinations,
                    "The security level has been updated in the keycoffer '%s' in the directory '%s'.\n",
                    STX_KIND_TEXT, f, STX_KIND_TEXT, d);
                if (value == 1)
                    msg_print(171390, infoCode, infoDestinations,
                              "With a lower security level, the keycoffer is more vulnerable to external "
                              "threats. Setting "
                              "the security level to the default value for usual keycoffer operations is "
                              "recommended in "
                              "case you are not sure whether you want a lower security level.\n");
            }
            break;
        }
        default:
            break;
        }
    });
    qvb_logger_printf(logger, 5, "%s: Exiting.", fn);
}

void zqam_list_keycoffer_hosts(qvb_logger_t *logger, const char *folder, char **list)
{
    static const char fn[] = "zqam_list_keycoffer_hosts";
    qvb_logger_printf(logger, 5,
                      "%s: Listing the hosts that have access to the keycoffer in the directory '%s'.", fn,
                      folder);
    checkStore(logger, fn, folder);
    qvb_logger_printf(
        logger, 5,
        "%s: Existing keycoffer is found in the directory '%s'. Listing the hosts that have access to "
        "the keycoffer.",
        fn, folder);
    zqam_internal_check_keycoffer_version(logger, folder);
    Context ctx;
    logging(logger, [&] { ctx.bind(); });
    std::string path = storePath(folder, ZQAM_KEYCOFFER_FILE);
    Clear phrase;
    int status = 0;
    readPhrase(logger, fn, ctx.param, folder, path, phrase, status);
    // Without the pass phrase no list can be taken: that is an error, not an empty list.
    if (status != 0) retrieveFailed(logger, ctx.param, folder, status);
    char *hosts = nullptr;
    {
        OpenStore store(ctx.param);
        zqam_internal_open_keycoffer(logger, fn, ctx.param, folder, path.c_str(), phrase.text, &store.cell);
        qvb_logger_printf(logger, 5, "%s: Keycoffer '%s' has been reopened in administrative mode.", fn,
                          path.c_str());
        status = libzq_keycoffer_list_hosts(ctx.param, &store.cell, &hosts);
        if (status != 0)
            fail(logger, 106243, errorCode,
                 "Error encountered while listing the hosts that have access to the keycoffer "
                 "in the directory '%s': %s\n",
                 STX_KIND_TEXT, folder, STX_KIND_TEXT,
                 libzq_keycoffer_status_text(ctx.param, status).c_str());
    }
    *list = strdup(hosts != nullptr ? hosts : "");
    if (hosts != nullptr) libzq_keycoffer_free(ctx.param, hosts);
    qvb_logger_printf(logger, 5, "%s: Hosts that have access to the keycoffer in the directory '%s': %s.", fn,
                      folder, *list);
}

namespace
{

// Adding and removing share everything but the library call and the test afterwards.
void changeHost(qvb_logger_t *logger, const char *fn, keycoffer_init_param *param, const char *folder,
                const char *host, bool add)
{
    zqam_internal_check_keycoffer_version(logger, folder);
    std::string path = storePath(folder, ZQAM_KEYCOFFER_FILE);
    // Closed before the listing below opens the store again.
    {
        OpenStore store(param);
        adminReopen(logger, fn, param, folder, path, &store.cell);
        qvb_logger_printf(logger, 5, "%s: Keycoffer '%s' has been reopened in administrative mode.", fn,
                          path.c_str());
        int status = add ? libzq_keycoffer_add_host(param, &store.cell, host)
                         : libzq_keycoffer_remove_host(param, &store.cell, host);
        if (status != 0) {
            std::string why = libzq_keycoffer_status_text(param, status);
            if (add)
                fail(logger, 102470, errorCode,
                     "Error encountered while granting host '%s' access to the keycoffer in the directory "
                     "'%s': %s\n",
                     STX_KIND_TEXT, host, STX_KIND_TEXT, folder, STX_KIND_TEXT, why.c_str());
            fail(logger, 102471, errorCode,
                 "Error encountered while revoking access from host '%s' to the keycoffer in the directory "
                 "'%s': %s\n",
                 STX_KIND_TEXT, host, STX_KIND_TEXT, folder, STX_KIND_TEXT, why.c_str());
        }
        if (add)
            qvb_logger_printf(
                logger, 5,
                "%s: Keycoffer '%s' has been successfully updated after granting access to the host '%s'.",
                fn, path.c_str(), host);
        else
            qvb_logger_printf(
                logger, 5,
                "%s: Keycoffer '%s' has been successfully updated after removing access of the host '%s'.",
                fn, path.c_str(), host);
    }
    char *list = nullptr;
    zqam_list_keycoffer_hosts(logger, folder, &list);
    int present = zqam_host_in_list(list, host);
    free(list);
    if (add && present) {
        qvb_logger_printf(
            logger, 5,
            "%s: Additional host '%s' has been granted access to the keycoffer in the directory '%s'.", fn,
            host, folder);
        return;
    }
    if (add)
        fail(logger, 106244, errorCode,
             "Error encountered while granting host '%s' access to the keycoffer in the "
             "directory '%s'.\n",
             STX_KIND_TEXT, host, STX_KIND_TEXT, folder);
    if (present)
        fail(logger, 172300, errorCode,
             "Error encountered while revoking access from host '%s' to the keycoffer in "
             "the directory '%s': Local host can not be removed.\n",
             STX_KIND_TEXT, host, STX_KIND_TEXT, folder);
    qvb_logger_printf(
        logger, 5, "%s: Access has been revoked from the host '%s' to the keycoffer in the directory '%s'.",
        fn, host, folder);
}

} // namespace

void zqam_internal_add_host(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                            const char *host)
{
    changeHost(logger, "zqam_internal_add_host", param, folder, host, true);
}

void zqam_internal_remove_host(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                               const char *host)
{
    changeHost(logger, "zqam_internal_remove_host", param, folder, host, false);
}

void zqam_grant_access(qvb_logger_t *logger, const char *folder, char *host, int quiet)
{
    static const char fn[] = "zqam_grant_access";
    qvb_logger_printf(logger, 5, "%s: Granting host '%s' access to the keycoffer in the directory '%s'.", fn,
                      host, folder);
    checkStore(logger, fn, folder);
    qvb_logger_printf(
        logger, 5,
        "%s: Existing keycoffer is found in the directory '%s'. Granting host '%s' access to the "
        "keycoffer.",
        fn, folder, host);
    lower(host);
    Context ctx;
    logging(logger, [&] { ctx.bind(); });
    zqam_internal_add_host(logger, ctx.param, folder, host);
    msg_print(138870, infoCode, infoDestinations,
              "Host '%s' has been granted access to the keycoffer in the directory '%s'.\n", STX_KIND_TEXT,
              host, STX_KIND_TEXT, folder);
    if (quiet == 0)
        msg_print(173991, infoCode, infoDestinations,
                  "Ensure that the %s on host '%s' runs the administration -U or --updateKC command to "
                  "enable backup "
                  "and recovery operations on host '%s'.\n",
                  STX_KIND_TEXT, "root user", STX_KIND_TEXT, host, STX_KIND_TEXT, host);
}

void zqam_revoke_access(qvb_logger_t *logger, const char *folder, char *host)
{
    static const char fn[] = "zqam_revoke_access";
    qvb_logger_printf(logger, 5, "%s: Revoking access to the keycoffer in the directory '%s' from host '%s'.",
                      fn, folder, host);
    checkStore(logger, fn, folder);
    qvb_logger_printf(
        logger, 5,
        "%s: Existing keycoffer is found in the directory '%s'. Revoking access to the keycoffer from "
        "host '%s'.",
        fn, folder, host);
    lower(host);
    Context ctx;
    logging(logger, [&] { ctx.bind(); });
    zqam_internal_remove_host(logger, ctx.param, folder, host);
    msg_print(103079, infoCode, infoDestinations,
              "Revoked access from the host '%s' to the keycoffer in the directory '%s'.\n", STX_KIND_TEXT,
              host, STX_KIND_TEXT, folder);
}
