// The registration parameters of an account and the login checks made
// before its credential is stored.
#include "agent/controller/RegistrationParms.h"

#include "agent/controller/MessageVersion.h"
#include "agent/controller/ModuleFailure.h"
#include "bxr/fh/lib/bsm_snap.h"
#include "bxr/lib/storage/zqsi.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/errfailure.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

using modulefailure::fail;
using modulefailure::logging;

#define ZQAM_TEXT_PARM(name)                                                                                 \
    const qvb_parms_list_def def_##name = {#name, QVB_PARM_STRING, nullptr, QVB_PARM_SUPPORTED}
ZQAM_TEXT_PARM(DEVICE_HOST);
ZQAM_TEXT_PARM(DEVICE_HOST_SECONDARY);
ZQAM_TEXT_PARM(DEVICE_PATH);
ZQAM_TEXT_PARM(DEVICE_PATH_SECONDARY);
ZQAM_TEXT_PARM(QUORALINK_USER);
ZQAM_TEXT_PARM(QUORALINK_USER_SECONDARY);
ZQAM_TEXT_PARM(QUORALINK_PASSWORD);
ZQAM_TEXT_PARM(QUORALINK_PASSWORD_SECONDARY);
ZQAM_TEXT_PARM(QUORALINK_CERT);
ZQAM_TEXT_PARM(DEVICE_FC_SERVICE);
ZQAM_TEXT_PARM(DEVICE_FC_SERVICE_SECONDARY);
ZQAM_TEXT_PARM(DEVICE_POOL);
ZQAM_TEXT_PARM(DEVICE_POOL_SECONDARY);
ZQAM_TEXT_PARM(ZQVDISK_USER);
ZQAM_TEXT_PARM(ZQVDISK_USER_SECONDARY);
ZQAM_TEXT_PARM(RWL_MGMT_HOST);
ZQAM_TEXT_PARM(RWL_USER);
ZQAM_TEXT_PARM(ORACLE_USER);
ZQAM_TEXT_PARM(GRID_USER);
ZQAM_TEXT_PARM(RMAN_CATALOG_USER);
ZQAM_TEXT_PARM(KEYCOFFER_PATH);
#undef ZQAM_TEXT_PARM
const qvb_parms_list_def def_QUORALINK_FC = {"QUORALINK_FC", QVB_PARM_BOOL, "FALSE", QVB_PARM_SUPPORTED};
const qvb_parms_list_def def_QUORALINK_FC_SECONDARY = {"QUORALINK_FC_SECONDARY", QVB_PARM_BOOL, "FALSE",
                                                       QVB_PARM_SUPPORTED};

} // namespace

const qvb_parms_list_def *const zqam_registration_parm_defs[] = {&def_DEVICE_HOST,
                                                                 &def_DEVICE_HOST_SECONDARY,
                                                                 &def_DEVICE_PATH,
                                                                 &def_DEVICE_PATH_SECONDARY,
                                                                 &def_QUORALINK_USER,
                                                                 &def_QUORALINK_USER_SECONDARY,
                                                                 &def_QUORALINK_PASSWORD,
                                                                 &def_QUORALINK_PASSWORD_SECONDARY,
                                                                 &def_QUORALINK_CERT,
                                                                 &def_DEVICE_FC_SERVICE,
                                                                 &def_DEVICE_FC_SERVICE_SECONDARY,
                                                                 &def_QUORALINK_FC,
                                                                 &def_QUORALINK_FC_SECONDARY,
                                                                 &def_DEVICE_POOL,
                                                                 &def_DEVICE_POOL_SECONDARY,
                                                                 &def_ZQVDISK_USER,
                                                                 &def_ZQVDISK_USER_SECONDARY,
                                                                 &def_RWL_MGMT_HOST,
                                                                 &def_RWL_USER,
                                                                 &def_ORACLE_USER,
                                                                 &def_GRID_USER,
                                                                 &def_RMAN_CATALOG_USER,
                                                                 &def_KEYCOFFER_PATH,
                                                                 nullptr};

namespace
{

const int errorCode = 53000;
const int infoCode = 50000;
const int infoDestinations = 137;

// One text parameter read from the list: null when unset or empty.
struct Value {
    char *text = nullptr;
    ~Value() { free(text); }
    bool given() const { return text != nullptr && *text != '\0'; }
};

[[noreturn]] void listFailed(qvb_logger_t *logger, qvb_err_t *err)
{
    errinfo *e = qvb_err_dup(err);
    qvb_err_free(err);
    // The library's own failure, written to logger on its way up like one made here.
    logging(logger, [&] { errfailure::raise(e); });
    fail(logger, 0, errorCode, "The parameter list could not be read.\n");
}

// The exit line of a function, written however it leaves.
struct exitLine {
    qvb_logger_t *logger;
    const char *fn;
    ~exitLine() { qvb_logger_printf(logger, 5, "%s: Exiting.", fn); }
};

std::string key(const char *name, int secondary)
{
    return secondary ? std::string(name) + "_SECONDARY" : std::string(name);
}

// Reads name; a value that passes kind and max_len is added to *out and traced.
void readChecked(qvb_logger_t *logger, qvb_parms_list_t *list, const std::string &name, int kind,
                 size_t max_len, attrlist *out, Value &v, bool &found)
{
    found = false;
    qvb_err_t *err = qvb_parms_list_get(list, name.c_str(), &v.text);
    if (err != nullptr) listFailed(logger, err);
    if (zqam_validate_parm_value(v.text, kind, max_len)) {
        attrlist_set(out, name.c_str(), v.text);
        found = true;
    }
}

[[noreturn]] void failure(qvb_logger_t *logger, int number, const char *form, const char *arg = nullptr)
{
    if (arg != nullptr) fail(logger, number, errorCode, form, STX_KIND_TEXT, arg);
    fail(logger, number, errorCode, form);
}

// A copy of password in the legacy obfuscated form the connection attributes carry.
std::string obscured(const char *password)
{
    std::string copy = password != nullptr ? password : "";
    rap_crypt_keyed(&copy[0], rap_default_key());
    return copy;
}

void shred(std::string &s)
{
    if (!s.empty()) explicit_bzero(&s[0], s.size());
}

// Frees conn after zeroing its password values.
void dropConnection(attrlist conn, const char *name)
{
    attr *a = attrlist_find(conn, name);
    for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
        explicit_bzero(v->text, strlen(v->text));
    attrlist_free(conn);
}

// The connection dropped (its password values zeroed) and the obscured copy
// shredded when the login call's block is left, whatever it throws.
struct droppedConnection {
    attrlist conn;
    const char *name;
    std::string *copy;
    ~droppedConnection()
    {
        dropConnection(conn, name);
        if (copy != nullptr) shred(*copy);
    }
};

} // namespace

int zqam_validate_parm_value(const char *value, int kind, size_t max_len)
{
    if (value == nullptr || *value == '\0' || strlen(value) > max_len) return 0;
    switch (kind) {
    case ZQAM_PARM_PATH:
        return value[0] == '/' && value[1] != '\0';
    case ZQAM_PARM_BOOL:
        return strcasecmp(value, "True") == 0 || strcasecmp(value, "False") == 0;
    case ZQAM_PARM_NUMBER:
        for (const char *p = value; *p; p++)
            if (!isdigit((unsigned char)*p)) return 0;
        return 1;
    default:
        return 1;
    }
}

void read_registration_parms(qvb_logger_t *logger, int secondary, int type, int *fc, int *nothing,
                             attrlist *out, qvb_parms_list_t *list)
{
    static const char fn[] = "read_registration_parms";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    exitLine leaving{logger, fn};
    Value host, path, user, pool, fcService, store;
    bool hasHost = false, hasPath = false, hasUser = false, hasPool = false, hasService = false,
         hasStore = false;
    int fcOn = 0;
    // Other types have no host parameter: the list's lookup error is the result.
    std::string hostKey = type == 3                ? "RWL_MGMT_HOST"
                          : type >= 1 && type <= 6 ? key("DEVICE_HOST", secondary)
                                                   : "";
    std::string serviceKey = key("DEVICE_FC_SERVICE", secondary);
    std::string switchKey = key("QUORALINK_FC", secondary);

    [&] {
        readChecked(logger, list, hostKey, ZQAM_PARM_HOST, 64, out, host, hasHost);
        if (hasHost)
            qvb_logger_printf(logger, 5, "%s: The %s host '%s' has been found.", fn,
                              type == 3 ? "Rewindel management" : "Device", host.text);
        switch (type) {
        case 1:
            readChecked(logger, list, key("DEVICE_PATH", secondary), ZQAM_PARM_PATH, 12288, out, path,
                        hasPath);
            if (hasPath)
                qvb_logger_printf(logger, 5, "%s: Device pathname '%s' has been found.", fn, path.text);
            readChecked(logger, list, key("QUORALINK_USER", secondary), ZQAM_PARM_USER, 32, out, user,
                        hasUser);
            if (hasUser)
                qvb_logger_printf(logger, 5, "%s: Quoralink username '%s' has been found.", fn, user.text);
            break;
        case 2:
            readChecked(logger, list, key("DEVICE_POOL", secondary), ZQAM_PARM_POOL, 12288, out, pool,
                        hasPool);
            if (hasPool)
                qvb_logger_printf(logger, 5, "%s: ZQ VDISK device pool '%s' has been found.", fn, pool.text);
            readChecked(logger, list, key("ZQVDISK_USER", secondary), ZQAM_PARM_USER, 32, out, user, hasUser);
            if (hasUser)
                qvb_logger_printf(logger, 5, "%s: ZQ VDISK username '%s' has been found.", fn, user.text);
            break;
        case 3:
            readChecked(logger, list, "RWL_USER", ZQAM_PARM_USER, 32, out, user, hasUser);
            if (hasUser)
                qvb_logger_printf(logger, 5, "%s: %s '%s' has been found.", fn, "Rewindel username",
                                  user.text);
            break;
        default: {
            static const char *const names[] = {"ORACLE_USER", "GRID_USER", "RMAN_CATALOG_USER"};
            static const char *const traces[] = {"%s: Oracle user '%s' has been found.",
                                                 "%s: Oracle Grid user '%s' has been found.",
                                                 "%s: RMAN catalog database user '%s' has been found."};
            int at = type - 4;
            readChecked(logger, list, names[at], ZQAM_PARM_USER, 32, out, user, hasUser);
            if (!user.given())
                *nothing = 1;
            else if (hasUser)
                qvb_logger_printf(logger, 5, traces[at], fn, user.text);
        }
        }
        if (type == 1 || type == 2) {
            qvb_err_t *err = qvb_parms_list_get(list, serviceKey.c_str(), &fcService.text);
            if (err != nullptr) listFailed(logger, err);
            if (fcService.given() && !isblank((unsigned char)fcService.text[0])) {
                if (strlen(fcService.text) > 63) fcService.text[63] = '\0';
                hasService = true;
                qvb_logger_printf(logger, 5, "%s: Device FC service '%s' has been found.", fn,
                                  fcService.text);
            }
            if ((err = qvb_parms_list_get(list, switchKey.c_str(), &fcOn)) != nullptr)
                listFailed(logger, err);
            if (fcOn)
                qvb_logger_printf(logger, 5, "%s: %s QUORALINK_FC 'TRUE' has been found.", fn,
                                  secondary ? "Secondary" : "Primary");
        }
        readChecked(logger, list, "KEYCOFFER_PATH", ZQAM_PARM_PATH, 12288, out, store, hasStore);
        if (hasStore)
            qvb_logger_printf(logger, 5, "%s: Keycoffer pathname '%s' has been found.", fn, store.text);

        bool secondaryEmpty = !secondary || (!hasHost && !fcOn && !hasService);
        switch (type) {
        case 1:
            *nothing = (!hasPath && !hasUser && secondaryEmpty) ? 1 : 0;
            if (!hasHost)
                failure(logger, 159419, "Valid %s hostname must be present in the configuration file.\n",
                        "device");
            else if (!hasPath)
                failure(logger, 159420, "Valid device pathname must be present in the configuration file.\n");
            else if (!hasUser)
                failure(logger, 159421,
                        "Valid Quoralink username must be present in the configuration file.\n");
            break;
        case 2:
            *nothing = (!hasPool && !hasUser && secondaryEmpty) ? 1 : 0;
            if (!hasHost) {
                failure(logger, 159419, "Valid %s hostname must be present in the configuration file.\n",
                        "device");
                break;
            }
            if (!hasPool) attrlist_set(out, key("DEVICE_POOL", secondary).c_str(), nullptr);
            if (!hasUser)
                failure(logger, 159422,
                        "Valid ZQ VDISK username must be present in the configuration file.\n");
            break;
        case 3:
            if (!secondary) {
                if (!hasHost && !hasUser) {
                    *nothing = 1;
                    failure(logger, 159419, "Valid %s hostname must be present in the configuration file.\n",
                            "Rewindel management");
                    break;
                }
                *nothing = 0;
            }
            if (!hasHost)
                failure(logger, 159419, "Valid %s hostname must be present in the configuration file.\n",
                        "Rewindel management");
            else if (!hasUser)
                failure(logger, 171989, "A valid value for '%s' must be present in the configuration file.\n",
                        "Rewindel username");
            break;
        default:
            if (!hasHost)
                failure(logger, 159419, "Valid %s hostname must be present in the configuration file.\n",
                        "device");
            else if (!hasUser && type == 4)
                failure(logger, 171990,
                        "A valid Oracle username must be present in the configuration file.\n");
            else if (!hasUser && type == 5)
                failure(logger, 171991,
                        "A valid Oracle Grid username must be present in the configuration file.\n");
            else if (!hasUser)
                failure(logger, 172700,
                        "A valid RMAN catalog username must be present in the configuration file.\n");
        }
        if (!hasStore) attrlist_set(out, "KEYCOFFER_PATH", nullptr);
        if ((type == 1 || type == 2) && fcOn) {
            if (!hasService) {
                failure(logger, 159424, "Valid FC service name must be present when '%s' is set to TRUE.\n",
                        switchKey.c_str());
            }
            *fc = 1;
            attrlist_set(out, serviceKey.c_str(), fcService.text);
        }
    }();
}

void ping_device_host_and_verify_dev_path_secure(qvb_logger_t *logger, const char *host,
                                                 const char *device_path, const char *fc_host, int fc_enabled,
                                                 const char *user, const char *password, const char *cert)
{
    static const char fn[] = "ping_device_host_and_verify_dev_path_secure";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    exitLine leaving{logger, fn};
    char *info = build_zq_client_info(getApplicationName().c_str(), nullptr, getModuleVersion().c_str());
    std::string pw = obscured(password);
    attrlist conn = nullptr;
    attrlist_set(&conn, "hosts", host);
    attrlist_set(&conn, "username", user);
    attrlist_set(&conn, "password", pw.c_str());
    shred(pw);
    if (cert != nullptr && *cert != '\0') attrlist_set(&conn, "zq cert", cert);
    attrlist_set(&conn, "dovrel client information", info);
    if (fc_enabled) {
        attrlist_set(&conn, "enable fibre channel", "Yes");
        attrlist_set(&conn, "fibre channel hostname", fc_host);
    }
    free(info);
    bool refused = false;
    std::string why;
    {
        droppedConnection drop{conn, "password", nullptr};
        try {
            errfailure::raise(zq_verify_device_path_access(conn, device_path));
        } catch (const errfailure &x) {
            refused = true;
            why = x.what();
        }
    }
    if (refused) {
        if (!why.empty())
            qvb_logger_printf(logger, 5, "%s: Error message from zq_verify_device_path_access(): %s\n", fn,
                              why.c_str());
        fail(logger, 202782, errorCode,
             "Unable to verify the Quoralink credentials for access to the device path '%s' on "
             "device host '%s' because of an error: %s.              \nPossible reasons for the "
             "issue: \n1. Veltrane Dovrel '%s' might not be reachable. Turn on the Veltrane "
             "Dovrel if it is turned off. \n2.             The password for Veltrane Dovrel "
             "device host '%s' might have been updated after the set keycoffer request. Retry "
             "the set keycoffer request.              \n3. Veltrane Dovrel might have been "
             "disabled. Log in to the ZQ device host '%s' as user '%s' and run the quoralink "
             "enable command. \n",
             STX_KIND_TEXT, device_path != nullptr ? device_path : "", STX_KIND_TEXT,
             host != nullptr ? host : "", STX_KIND_TEXT, why.c_str(), STX_KIND_TEXT,
             host != nullptr ? host : "", STX_KIND_TEXT, host != nullptr ? host : "", STX_KIND_TEXT,
             host != nullptr ? host : "", STX_KIND_TEXT, user != nullptr ? user : "");
    }
}

void ping_device_host_and_verify_dev_path(qvb_logger_t *logger, const char *host, const char *device_path,
                                          const char *fc_host, int fc_enabled, const char *user,
                                          const char *password)
{
    ping_device_host_and_verify_dev_path_secure(logger, host, device_path, fc_host, fc_enabled, user,
                                                password, nullptr);
}

void ping_zqvdisk_host(qvb_logger_t *logger, const char *host, const char *, const char *user,
                       const char *password)
{
    static const char fn[] = "ping_zqvdisk_host";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    exitLine leaving{logger, fn};
    std::string pw = obscured(password);
    attrlist conn = nullptr;
    attrlist_set(&conn, "zq vdisk host", host);
    attrlist_set(&conn, "zq vdisk username", user);
    attrlist_set(&conn, "zq vdisk password", pw.c_str());
    shred(pw);
    bool refused = false;
    std::string why;
    {
        droppedConnection drop{conn, "zq vdisk password", nullptr};
        try {
            errfailure::raise(zqvdisk_ping_device(conn));
        } catch (const errfailure &x) {
            refused = true;
            why = x.what();
        }
    }
    if (refused) {
        if (!why.empty())
            qvb_logger_printf(logger, 5, "%s: Error message from zqvdisk_ping_device(): %s\n", fn,
                              why.c_str());
        fail(logger, 177965, errorCode,
             "Error occurred in verifying the ZQ vdisk credentials for access to the "
             "device host '%s': %s.\n",
             STX_KIND_TEXT, host != nullptr ? host : "", STX_KIND_TEXT, why.c_str());
    } else {
        msg_print(177966, infoCode, infoDestinations,
                  "Logging in to the device host '%s' with ZQ vdisk credentials was successful.\n",
                  STX_KIND_TEXT, host != nullptr ? host : "");
    }
}

void ping_rwl_host(qvb_logger_t *logger, const char *host, const char *user, const char *password)
{
    static const char fn[] = "ping_rwl_host";
    qvb_logger_printf(logger, 5, "%s: Entering.", fn);
    exitLine leaving{logger, fn};
    std::string pw = obscured(password);
    attrlist conn = nullptr;
    attrlist_set(&conn, "BXR_SNAP_TYPE", "ambrisol");
    attrlist_set(&conn, "Server independent client direct", "True");
    attrlist_set(&conn, "rwl management host", host);
    attrlist_set(&conn, "rwl username", user);
    attrlist_set(&conn, "rwl password", pw.c_str());
    bool refused = false;
    std::string why;
    {
        droppedConnection drop{conn, "rwl password", &pw};
        try {
            errfailure::raise(BSM_PingRWL(conn));
        } catch (const errfailure &x) {
            refused = true;
            why = x.what();
        }
    }
    if (refused) {
        if (!why.empty())
            qvb_logger_printf(logger, 2, "%s: Error message from BSM_PingRWL(): %s\n", fn, why.c_str());
        fail(logger, 177878, errorCode,
             "Unable to log in to the Rewindel host '%s' with Rewindel credentials.\n", STX_KIND_TEXT,
             host != nullptr ? host : "");
    } else {
        msg_print(177879, infoCode, infoDestinations,
                  "Logging in to the Rewindel host '%s' with Rewindel credentials was successful.\n",
                  STX_KIND_TEXT, host != nullptr ? host : "");
    }
}
