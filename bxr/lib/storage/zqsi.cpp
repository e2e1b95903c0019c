/*
** Server-independent appliance access: run attributes turned into the
** connection list, the connect with it, and the connection tests and queries
** the programs run before they touch the appliance.
*/
#include "bxr/lib/storage/zqsi.h"

#include "ZQVDiskSDK/libzqvdisk.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <algorithm>
#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

static bool dbg(int level, int bit)
{
    return Debug > level || (KpTrace & bit) != 0;
}

int zqsi_given(const char *v)
{
    return v != nullptr && *v != '\0' && *v != ' ' && *v != '\t';
}

static bool is_true(const char *v)
{
    return v != nullptr && strcasecmp(v, "True") == 0;
}

static const char *get(attrlist list, const char *name)
{
    return attrlist_getvalue(list, name);
}

// Copies run's value of from into *out as to when it is given.
static void copy_given(attrlist run, const char *from, attrlist *out, const char *to)
{
    const char *v = get(run, from);
    if (zqsi_given(v)) attrlist_set(out, to, v);
}

static bool use_cloud(attrlist list)
{
    return is_true(get(list, "DFA_SI_USE_CLOUD"));
}

/* ---- the connection list ---- */

// One row: the primary run attribute, its secondary form (null: the same name) and the list name.
struct si_row {
    const char *primary;
    const char *secondary;
    const char *name;
};

static void copy_rows(attrlist run, int secondary, const si_row *rows, size_t n, attrlist *out)
{
    for (size_t i = 0; i < n; i++) {
        const char *from = secondary && rows[i].secondary != nullptr ? rows[i].secondary : rows[i].primary;
        const char *v = get(run, from);
        // A password only has to be non-empty: its cipher form may begin with any character.
        bool pw = strstr(rows[i].name, "password") != nullptr;
        if (pw ? (v != nullptr && *v != '\0') : zqsi_given(v)) attrlist_set(out, rows[i].name, v);
    }
}

errinfo *zq_get_connect_bxrattrs(attrlist run, int secondary, int kind, attrlist *out)
{
    static const char fn[] = "zq_get_connect_bxrattrs";
    if (run == nullptr || out == nullptr)
        return msg_create(116366, 53000,
                          "No parameters have been specified to connect to the Veltrane ZQ host.\n");
    attrlist_free(*out);
    *out = nullptr;
    static const si_row quoralink[] = {
        {"BXR_DFA_SI_DEVICE_PATH", "DEVICE_PATH_SECONDARY", ZQSI_DEVICE_PATH},
        {"BXR_DFA_SI_ZQ_USER", "QUORALINK_USER_SECONDARY", ZQSI_USERNAME},
        {"BXR_DFA_SI_ZQ_PASSWORD", "QUORALINK_PASSWORD_SECONDARY", ZQSI_PASSWORD},
        {"BXR_DFA_SI_ZQ_CERT_LOC", "BXR_DFA_SI_ZQ_CERT_LOC", ZQSI_CERT},
    };
    static const si_row vdisk[] = {
        {"BXR_DFA_SI_ZQ_VDISK_POOLNAME", "ZQVDISK_POOL_SECONDARY", "zq vdisk pool"},
        {"BXR_DFA_SI_ZQ_VDISK_USER", "ZQVDISK_USER_SECONDARY", "zq vdisk username"},
        {"BXR_DFA_SI_ZQ_VDISK_PASSWORD", "ZQVDISK_PASSWORD_SECONDARY", "zq vdisk password"},
        {"BXR_DFA_SI_RWL_RESTORE_POOL", "BXR_DFA_SI_RWL_RESTORE_POOL_SECONDARY", "zq vdisk restore pool"},
    };
    static const si_row rewindel[] = {
        {"BXR_DFA_SI_RWL_MGMT_HOST", nullptr, "rwl management host"},
        {"BXR_DFA_SI_RWL_USER", nullptr, "rwl username"},
        {"BXR_DFA_SI_RWL_PASSWORD", nullptr, "rwl password"},
    };
    static const si_row datamgmt[] = {
        {"TVX_HOST", nullptr, "tvx host"},
        {"TVX_PORT", nullptr, "tvx port"},
        {"TVX_DOMAIN", nullptr, "tvx domain"},
        {"TVX_TENANT", nullptr, "tvx tenant"},
        {"TVX_USER", nullptr, "tvx user"},
        {"TVX_PASSWORD", nullptr, "tvx password"},
        {"TVX_MOUNT_TIMEOUT", nullptr, "tvx mount timeout"},
    };
    switch (kind) {
    case ZQSI_USER_QUORALINK:
        copy_rows(run, secondary, quoralink, sizeof quoralink / sizeof quoralink[0], out);
        break;
    case ZQSI_USER_VDISK:
        copy_rows(run, secondary, vdisk, sizeof vdisk / sizeof vdisk[0], out);
        break;
    case ZQSI_USER_REWINDEL:
        if (secondary && dbg(2, 4))
            debugprintf("%s: Failover is not supported for Rewindel parameters. Turning off the failover "
                        "parameter.\n",
                        fn);
        copy_rows(run, 0, rewindel, sizeof rewindel / sizeof rewindel[0], out);
        return nullptr;
    case ZQSI_USER_DATAMGMT: {
        copy_rows(run, 0, datamgmt, sizeof datamgmt / sizeof datamgmt[0], out);
        const char *level = get(run, "TVX_LOG_LEVEL");
        if (zqsi_given(level) && atoi(level) != 0) attrlist_set(out, "tvx log level", level);
        copy_given(run, "TVX_LOG_TAG", out, "tvx log tag");
        copy_given(run, "TVX_MOUNT_FORCE", out, "tvx mount force");
        return nullptr;
    }
    default:
        return nullptr;
    }

    const char *host = get(run, secondary ? "DEVICE_HOST_SECONDARY" : "BXR_DFA_SI_ZQ_HOST");
    if (zqsi_given(host)) {
        attrlist_set(out, ZQSI_HOSTS, host);
        if (kind == ZQSI_USER_VDISK) attrlist_set(out, "zq vdisk host", host);
    }
    copy_given(run, secondary ? "DEVICE_FC_SERVICE_SECONDARY" : "BXR_FC_HOSTNAME", out,
               "fibre channel hostname");
    attrlist_set(out, "enable fibre channel",
                 is_true(get(run, secondary ? "QUORALINK_FC_SECONDARY" : "BXR_ENABLE_FC")) ? "Yes" : "No");
    attrlist_set(out, "enable auto recall", is_true(get(run, "BXR_AUTO_RECALL")) ? "Yes" : "No");
    for (const char *name : {"ENCRYPT_USING_DEFAULT_VALUES", "ENCRYPTION_STRENGTH", "ENCRYPTION_AUTH_MODE"})
        copy_given(run, name, out, name);
    const char *recall_data = get(run, "BXR_AUTO_RECALL_DATA");
    if (recall_data != nullptr && strcasecmp(recall_data, "False") == 0)
        attrlist_set(out, "disable auto recall ss", "Yes");
    copy_given(run, "BXR_ZQ_CLIENT_INFO", out, "dovrel client information");
    const char *tag = get(run, "BXR_ZQ_FILE_TAG");
    if (zqsi_given(tag)) {
        attrlist_set(out, "zq file tag", tag);
        if (is_true(get(run, "BXR_ZQ_FILE_TAG_VALUE"))) attrlist_set(out, "zq file tag value", "True");
    }
    return nullptr;
}

/* ---- connecting ---- */

static errinfo *si_error(int msgid, const char *text)
{
    return msg_create(msgid, 55000, "%s", STX_KIND_TEXT, text);
}

// The host, user and password checks of a connect.
static errinfo *check_login(attrlist conn)
{
    if (!zqsi_given(get(conn, ZQSI_HOSTS)))
        return msg_create(
            102114, 55000,
            "The name of the Veltrane ZQ host was not specified during a server independent backup.\n");
    if (!zqsi_given(get(conn, ZQSI_USERNAME)))
        return msg_create(116368, 55000, "The specified Veltrane ZQ user is invalid.\n");
    const char *pw = get(conn, ZQSI_PASSWORD);
    if (pw == nullptr || *pw == '\0')
        return msg_create(116369, 55000, "The specified Veltrane ZQ password is invalid.\n");
    return nullptr;
}

// The host to dial into *dial (a new text): "ZFC-" and the service name through the Fibre Channel.
static errinfo *dial_host(attrlist conn, char **dial)
{
    *dial = nullptr;
    zqinfo r;
    memset(&r, 0, sizeof r);
    r.host = (char *)get(conn, ZQSI_HOSTS);
    if (attrlist_hasattr(conn, "enable fibre channel", "Yes")) {
        r.fc_service = (char *)get(conn, "fibre channel hostname");
        if (!zqsi_given(r.fc_service))
            return msg_create(116370, 55000,
                              "Specify a Fibre Channel service name to connect through the Fibre Channel.\n");
        r.fc_flag = 1;
    }
    *dial = get_zq_hostname_for_connect(&r);
    return nullptr;
}

// The clear password of conn (a new text), to be released with drop_clear at once after the connect.
static char *clear_password(attrlist conn, const char *name)
{
    const char *pw = get(conn, name);
    return pw != nullptr ? rapdecrypt(pw, rap_default_key()) : xstrdup("");
}

static void drop_clear(char **pw)
{
    if (*pw != nullptr) {
        explicit_bzero(*pw, strlen(*pw));
        free(*pw);
        *pw = nullptr;
    }
}

// A library instance made by the process this one was forked from holds that process's connections.
static void reset_copied_instance(attrlist conn)
{
    pid_t made = bq_zqcl_get_instance_pid();
    if (made < 0 || made == getpid()) return;
    if (dbg(1, 2))
        debugprintf(
            "Running pid = %d. The libzqp instance was copied from the parent process (pid = %d). Close "
            "and remove all copied existing connections before use the instance.\n",
            (int)getpid(), (int)made);
    zq_wrapper_reset(63, (int)get_max_idle_conns(conn));
}

static errinfo *init_plain(attrlist conn)
{
    return bq_zqcl_init_ex(zq_get_quoralink_lib(), 0x1000000, get(conn, "dovrel client information"));
}

errinfo *zq_si_connect(attrlist conn, int *cd, int *lib_init)
{
    *cd = -1;
    *lib_init = 0;
    char *dial = nullptr;
    errinfo *e = check_login(conn);
    if (e != nullptr) return e;
    const char *path = get(conn, ZQSI_DEVICE_PATH);
    if (!zqsi_given(path))
        return msg_create(201526, 55000, "The device path of the Veltrane ZQ host was not specified.\n");
    if (dbg(2, 4)) debugprintf("Device path or storageunit: '%s'.\n", path);
    e = dial_host(conn, &dial);
    if (e != nullptr) return e;

    bool cloud = use_cloud(conn);
    if (cloud) {
        e = bq_zqcl_obj_init(zq_get_quoralinkobj_lib(), 0x1000000, get(conn, "dovrel client information"),
                             find_bxrlogsdir(), "", nullptr);
    } else {
        e = init_plain(conn);
    }
    if (e != nullptr) {
        free(dial);
        return e;
    }
    *lib_init = 1;
    reset_copied_instance(conn);

    char *pw = clear_password(conn, ZQSI_PASSWORD);
    if (cloud) {
        zqcl_object_config oc;
        zqcl_proxy proxy;
        e = zq_si_get_object_config(conn, &oc, &proxy);
        if (e == nullptr) {
            oc.user = get(conn, ZQSI_USERNAME);
            oc.password = pw;
            oc.base_path = "";
            oc.temp_folder = find_bxrtmpdir();
            oc.flag = 1;
            zqcl_object_conn result = {-1};
            e = bq_zqcl_connect_object_config(&result, dial, &oc);
            if (e == nullptr) *cd = result.cd;
        }
    } else {
        e = bq_zqcl_connect_config_with_cert(cd, dial, get(conn, ZQSI_USERNAME), pw, path,
                                             get(conn, ZQSI_CERT));
    }
    drop_clear(&pw);
    free(dial);
    if (e != nullptr) *cd = -1;
    return e;
}

errinfo *zq_si_get_object_config(attrlist attrs, zqcl_object_config *oc, zqcl_proxy *proxy)
{
    memset(oc, 0, sizeof *oc);
    memset(proxy, 0, sizeof *proxy);
    static const char *const empty = "";
    proxy->host = proxy->port = proxy->user = proxy->password = proxy->scheme = proxy->cert = empty;
    oc->proxy = proxy;
    oc->region = get(attrs, "DFA_SI_CLOUD_REGION");
    oc->endpoint = get(attrs, "DFA_SI_CLOUD_ENDPOINT");
    oc->cert = get(attrs, "DFA_SI_CLOUD_BUFFER");
    oc->bucket = get(attrs, "DFA_SI_CLOUD_BUCKET");
    oc->target_path = get(attrs, "DFA_SI_CLOUD_CONNECTION_PATH");
    oc->provider = get(attrs, "DFA_SI_CLOUD_PROVIDER");
    oc->storage_class = get(attrs, "DFA_SI_CLOUD_STORAGE_CLASS");
    bool azure = oc->provider != nullptr && strcmp(oc->provider, "OBJECT_STORAGE_PROFILE_AZURE") == 0;
    struct {
        const char *value;
        bool needed;
        const char *text;
    } checks[] = {
        {oc->bucket, true,
         "The name of the Cloud bucket  was not specified during a server independent backup.\n"},
        {oc->target_path, true,
         "The name of the Cloud target_path  was not specified during a server independent backup.\n"},
        {oc->provider, true,
         "The name of the Cloud provider  was not specified during a server independent backup.\n"},
        {oc->region, !azure,
         "The name of the Cloud region  was not specified during a server independent backup.\n"},
        {oc->endpoint, !azure,
         "The name of the Cloud end_point  was not specified during a server independent backup.\n"},
        {oc->cert, !azure,
         "The name of the Cloud cert  was not specified during a server independent backup.\n"},
        {oc->storage_class, true,
         "The name of the Cloud storage class  was not specified during a server independent backup.\n"},
    };
    for (auto &c : checks)
        if (c.needed && !zqsi_given(c.value)) return si_error(102114, c.text);
    struct {
        const char **to;
        const char *name;
    } optional[] = {
        {&proxy->host, "DFA_SI_CLOUD_PROXYHOST"},     {&proxy->port, "DFA_SI_CLOUD_PROXYPORT"},
        {&proxy->user, "DFA_SI_CLOUD_PROXYUSERT"},    {&proxy->password, "DFA_SI_CLOUD_PROXYPASSWORD"},
        {&proxy->scheme, "DFA_SI_CLOUD_PROXYSCHEME"}, {&proxy->cert, "DFA_SI_CLOUD_PROXYCERT"},
        {&oc->credential, "DFA_SI_CLOUD_CREDENTIAL"},
    };
    for (auto &o : optional) {
        const char *v = get(attrs, o.name);
        if (v != nullptr) *o.to = v;
    }
    return nullptr;
}

// Disconnects cd (its result is returned) and shuts down a library initialised for the call.
static errinfo *finish(int cd, int lib_init)
{
    errinfo *e = cd >= 0 ? bq_zqcl_disconnect(cd) : nullptr;
    if (lib_init) err_free(bq_zqcl_fini());
    return e;
}

errinfo *zq_si_test_connection(attrlist conn)
{
    int cd = -1, lib = 0;
    errinfo *e = zq_si_connect(conn, &cd, &lib);
    if (e != nullptr) {
        if (lib) err_free(bq_zqcl_fini());
        return e;
    }
    return finish(cd, lib);
}

/* ---- tests and queries from the run attributes ---- */

errinfo *zq_si_build_connect_attrs(attrlist *out, attrlist run)
{
    if (run == nullptr) return msg_create(0, 55000, "The attributes list must not be empty.\n");
    copy_given(run, "BXR_DFA_SI_ZQ_HOST", out, ZQSI_HOSTS);
    copy_given(run, "BXR_DFA_SI_ZQ_USER", out, ZQSI_USERNAME);
    const char *pw = get(run, "BXR_DFA_SI_ZQ_PASSWORD");
    if (pw != nullptr && *pw != '\0') attrlist_set(out, ZQSI_PASSWORD, pw);
    copy_given(run, "BXR_DFA_SI_ZQ_CERT_LOC", out, ZQSI_CERT);
    copy_given(run, "BXR_DFA_SI_DEVICE_PATH", out, ZQSI_DEVICE_PATH);
    return nullptr;
}

void zq_si_add_cloud_attrs(attrlist run, attrlist *out)
{
    static const char *const names[] = {
        "DFA_SI_USE_CLOUD",
        "DFA_SI_CLOUD_READ_AHEAD",
        "DFA_SI_CLOUD_REGION",
        "DFA_SI_CLOUD_BUCKET",
        "DFA_SI_CLOUD_CONNECTION_PATH",
        "DFA_SI_CLOUD_PROVIDER",
        "DFA_SI_CLOUD_STORAGE_CLASS",
        "DFA_SI_CLOUD_ENDPOINT",
        "DFA_SI_CLOUD_BUFFER",
        "DFA_SI_CLOUD_PROXYHOST",
        "DFA_SI_CLOUD_PROXYPORT",
        "DFA_SI_CLOUD_PROXYUSERT",
        "DFA_SI_CLOUD_PROXYPASSWORD",
        "DFA_SI_CLOUD_PROXYSCHEME",
        "DFA_SI_CLOUD_PROXYCERT",
        "TRACE_ID",
        "DFA_SI_CLOUD_CREDENTIAL",
    };
    for (const char *name : names) {
        const char *v = get(run, name);
        if (v != nullptr) attrlist_set(out, name, v);
    }
}

errinfo *zq_si_check_attrs(attrlist run)
{
    if (run == nullptr) return msg_create(188939, 55000, "The attributes list should not be NULL.\n");
    attrlist conn = nullptr;
    errinfo *e = zq_si_build_connect_attrs(&conn, run);
    if (e == nullptr) {
        if (use_cloud(run)) {
            zq_si_add_cloud_attrs(run, &conn);
        } else {
            const char *v = get(run, "DFA_SI_USE_CLOUD");
            if (v != nullptr) attrlist_set(&conn, "DFA_SI_USE_CLOUD", v);
        }
        e = zq_si_test_connection(conn);
    }
    attrlist_free(conn);
    return e;
}

// Builds the list from run, connects, runs ask on the connection, then disconnects and unloads.
template <typename F> static errinfo *with_run_connection(attrlist run, F ask)
{
    attrlist conn = nullptr;
    errinfo *e = zq_si_build_connect_attrs(&conn, run);
    int cd = -1, lib = 0;
    if (e == nullptr) e = zq_si_connect(conn, &cd, &lib);
    if (e == nullptr) {
        e = ask(cd);
        errinfo *f = finish(cd, lib);
        // The disconnect's result counts once the question was answered.
        if (e == nullptr)
            e = f;
        else
            err_free(f);
    } else if (lib) {
        err_free(bq_zqcl_fini());
    }
    attrlist_free(conn);
    return e;
}

errinfo *zq_si_get_capability(attrlist run, uint32_t *capability)
{
    *capability = 0;
    return with_run_connection(run, [&](int cd) { return bq_zqcl_get_capability(cd, capability); });
}

errinfo *zq_si_get_retention_info(attrlist run, int *locked)
{
    *locked = 0;
    return with_run_connection(run, [&](int cd) {
        zqcl_retention_info info;
        memset(&info, 0, sizeof info);
        errinfo *e = bq_zqcl_get_retention_info(cd, get(run, "BXR_DFA_SI_DEVICE_PATH"), &info);
        if (e == nullptr && (info.flags & ZQSI_RETENTION_LOCK_FLAG) != 0) *locked = 1;
        return e;
    });
}

// True when the version text's first digit, a '.' and the next digit make at least 5.5.
static bool checks_device_owner(const char *version)
{
    const char *p = version;
    while (*p != '\0' && (*p < '0' || *p > '9'))
        p++;
    if (*p == '\0' || p[1] != '.' || p[2] < '0' || p[2] > '9') return false;
    int major = p[0] - '0', minor = p[2] - '0';
    return major > 5 || (major == 5 && minor >= 5);
}

errinfo *zq_verify_device_path_access(attrlist conn, const char *device_path)
{
    static const char fn[] = "zq_verify_device_path_access";
    if (!zqsi_given(device_path))
        return msg_create(140511, 55000, "The specified Veltrane ZQ device path is not valid.\n");
    char *dial = nullptr;
    errinfo *e = check_login(conn);
    if (e == nullptr) e = dial_host(conn, &dial);
    if (e != nullptr) return e;
    e = init_plain(conn);
    if (e != nullptr) {
        free(dial);
        return e;
    }
    int cd = -1;
    char *pw = clear_password(conn, ZQSI_PASSWORD);
    // The connect itself proves that the user may use the device path.
    e = bq_zqcl_connect_config_with_cert(&cd, dial, get(conn, ZQSI_USERNAME), pw, device_path,
                                         get(conn, ZQSI_CERT));
    drop_clear(&pw);
    free(dial);
    if (e == nullptr) {
        zqcl_system_info info;
        memset(&info, 0, sizeof info);
        errinfo *ie = bq_zqcl_get_system_info(cd, &info);
        if (ie == nullptr) {
            if (dbg(2, 4)) debugprintf("%s: ZQ OS version: '%s'.\n", fn, info.os_version);
            if (!checks_device_owner(info.os_version) && dbg(2, 4))
                debugprintf("%s: '%s' is a previous version that does not allow the software to check if the "
                            "device path belongs to a particular Quoralink username.\n",
                            fn, info.os_version);
        }
        err_free(ie);
        err_free(bq_zqcl_disconnect(cd));
    }
    err_free(bq_zqcl_fini());
    return e;
}

errinfo *zq_get_serial_number(attrlist conn, char **serial, const char *storage_unit)
{
    *serial = nullptr;
    char *dial = nullptr;
    errinfo *e = check_login(conn);
    if (e == nullptr) e = dial_host(conn, &dial);
    if (e != nullptr) return e;
    e = init_plain(conn);
    if (e != nullptr) {
        free(dial);
        return e;
    }
    reset_copied_instance(conn);
    int cd = -1;
    char *pw = clear_password(conn, ZQSI_PASSWORD);
    e = bq_zqcl_connect_config(&cd, dial, get(conn, ZQSI_USERNAME), pw, storage_unit);
    drop_clear(&pw);
    if (e == nullptr) {
        zqcl_system_info info;
        memset(&info, 0, sizeof info);
        e = bq_zqcl_get_system_info(cd, &info);
        if (e != nullptr) {
            msg_print(185706, 55000, 10,
                      "Error occurred during the query of Veltrane ZQ device '%s' for serial number.\n",
                      STX_KIND_HOST, dial);
            err_free(bq_zqcl_disconnect(cd));
        } else if (info.serial[0] == '\0') {
            e = msg_create(185707, 55000, "The serial number is missing for Veltrane ZQ device '%s'.\n",
                           STX_KIND_HOST, dial);
            err_free(bq_zqcl_disconnect(cd));
        } else {
            info.serial[sizeof info.serial - 1] = '\0';
            *serial = xstrdup(info.serial);
            e = bq_zqcl_disconnect(cd);
        }
    }
    free(dial);
    err_free(bq_zqcl_fini());
    return e;
}

char *build_zq_client_info(const char *description, const char *prefix, const char *version)
{
    // Each text is held to 1023 characters, as the library's client information field takes it.
    std::string inner = description != nullptr && *description != '\0' ? description : "database garrison";
    if (prefix != nullptr && *prefix != '\0') inner = std::string(prefix) + " " + inner;
    inner.resize(std::min<size_t>(inner.size(), 1023));
    std::string out = "6|" + inner + " " + (version != nullptr ? version : "") + " (54)";
    out.resize(std::min<size_t>(out.size(), 1023));
    return xstrdup(out.c_str());
}

errinfo *zqvdisk_ping_device(attrlist conn)
{
    static const char fn[] = "zqvdisk_ping_device";
    const char *host = get(conn, "zq vdisk host");
    if (!zqsi_given(host)) host = get(conn, ZQSI_HOSTS);
    if (!zqsi_given(host))
        return msg_create(
            134725, 55000,
            "The name of the ZQ VDISK host was not specified during a server independent backup.\n");
    const char *user = get(conn, "zq vdisk username");
    if (!zqsi_given(user)) return msg_create(134726, 55000, "The required ZQ VDISK user was not supplied.\n");
    if (!zqsi_given(get(conn, "zq vdisk password")))
        return msg_create(134727, 55000, "The required ZQ VDISK password was not supplied.\n");
    unsigned port = ZQSI_VDISK_PORT;
    const char *given = get(conn, ZQSI_VDISK_PORT_NAME);
    char *end = nullptr;
    unsigned long p = zqsi_given(given) ? strtoul(given, &end, 10) : 0;
    if (p > 0 && p <= 65535 && *end == '\0') {
        port = static_cast<unsigned>(p);
    } else if (dbg(2, 4)) {
        debugprintf("%s: Default port %u is being used.\n", fn, port);
    }
    std::string portText = std::to_string(port);

    char prog[256];
    kp_get_progname(prog, sizeof prog);
    int rc = zqv_init(prog);
    if (rc != 0)
        return msg_create(134728, 55000, "ZQ VDISK connection could not be initialized: %s\n", STX_KIND_TEXT,
                          zqv_errstr(rc));
    zqv_instance_t instance = nullptr;
    rc = zqv_instance_create(&instance);
    if (rc != 0)
        return msg_create(134729, 55000, "ZQ VDISK connection instance could not be created: %s\n",
                          STX_KIND_TEXT, zqv_errstr(rc));

    errinfo *e = nullptr;
    zqv_session_t session = nullptr;
    char *pw = clear_password(conn, "zq vdisk password");
    rc = zqv_connect_with_user_pwd(instance, host, port, user, pw, &session);
    drop_clear(&pw);
    if (rc != 0) {
        session = nullptr;
        e = msg_create(
            134730, 55000,
            "Unable to complete the ZQ VDISK connection to '%s' with username '%s' and port %u: %s\n",
            STX_KIND_HOST, host, STX_KIND_USER, user, STX_KIND_UINT, portText.c_str(), STX_KIND_TEXT,
            zqv_errstr(rc));
    } else {
        zqv_system_info info;
        memset(&info, 0, sizeof info);
        rc = zqv_get_system_info(session, host, port, &info);
        if (rc != 0) {
            e = msg_create(134731, 55000,
                           "Unable to retrieve the system information through the ZQ VDISK connection: %s\n",
                           STX_KIND_TEXT, zqv_errstr(rc));
        } else if (dbg(2, 4)) {
            debugprintf("%s: ZQR System [%s] Info retrieved using VDISK credentials: Model: %s, Serial %s, "
                        "Version %s.\n",
                        fn, host, info.model, info.serialno, info.version);
        }
    }
    // A made connection and a made instance are closed on every road; their failures do not change the
    // result.
    if (session != nullptr) {
        rc = zqv_disconnect(session);
        if (rc != 0 && dbg(2, 4))
            debugprintf("%s: Unable to disconnect from ZQ VDISK: %s\n", fn, zqv_errstr(rc));
    }
    rc = zqv_instance_destroy(instance);
    if (rc != 0 && dbg(2, 4))
        debugprintf("%s: Unable to close connection to ZQ VDISK API: %s\n", fn, zqv_errstr(rc));
    return e;
}
