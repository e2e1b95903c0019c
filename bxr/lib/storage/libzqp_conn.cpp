/*
** libzqp connections: the configuration record built from host, user,
** password, storage unit, certificate and the environment's encryption and
** address-family choices, the connect with its compatibility check, object
** targets, and the disconnect. Passwords are never traced and are cleared
** from every configuration copy once the connect has returned.
*/
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

static errinfo *host_msg(int msgid, int code, const char *form, const char *host)
{
    return msg_create(msgid, code, form, STX_KIND_HOST, nz(host));
}

int zqcl_ip_family_from_env(void)
{
    const char *v = getenv("QUORALINK_IP_FAMILY_MODE");
    if (v == nullptr || *v == '\0' || strcmp(v, " ") == 0) return 51;
    int fam = 51;
    if (strcasecmp(v, "PREFER_IPV6") == 0)
        fam = 2;
    else if (strcasecmp(v, "PREFER_IPV4") == 0)
        fam = 1;
    else if (strcasecmp(v, "ONLY_IPV4") == 0)
        fam = 16;
    else if (strcasecmp(v, "ONLY_IPV6") == 0)
        fam = 32;
    if (zqcl_dbg(3, 0x4)) debugprintf("bq_zqcl_connect_with_config call: IP='%s' (x%x)\n", v, fam);
    return fam;
}

void zqcl_encryption_from_env(uint8_t *flag, int *strength)
{
    *flag = 0;
    *strength = 2;
    const char *def = getenv("ENCRYPT_USING_DEFAULT_VALUES");
    const char *str = getenv("ENCRYPTION_STRENGTH");
    const char *auth = getenv("ENCRYPTION_AUTH_MODE");
    if (auth != nullptr && zqcl_dbg(3, 0x4)) debugprintf("ENCRYPTION_AUTH_MODE=%s\n", auth);
    if (def == nullptr) return;
    if (strcasecmp(def, "TRUE") == 0 || strcasecmp(def, "Yes") == 0) {
        *flag = 1;
        *strength = 2;
    } else if (strcasecmp(def, "FALSE") == 0 && str != nullptr && *str != '\0') {
        *flag = 1;
        if (strcasecmp(str, "HIGH") == 0)
            *strength = 2;
        else if (strcasecmp(str, "MEDIUM") == 0 || strcasecmp(str, "LOW") == 0)
            *strength = 1;
        else
            *strength = atoi(str);
    }
}

errinfo *bq_zqcl_connect_ex_secure(int *cd, const char *host, const char *user, const char *password,
                                   const char *storage_unit, const char *cert, zqcl_compat_check check)
{
    if (cd != nullptr) *cd = -1;
    if (user == nullptr)
        return msg_create(159389, 10022, "The username is missing for the connection to the Dovrel host.");
    if (password == nullptr)
        return msg_create(159390, 10022, "The password is missing for the connection to the Dovrel host.");
    if (zqcl_dbg(3, 0x4)) debugprintf("bq_zqcl_connect entry: host=%s\n", nz(host));
    zqcl_connect_config *cfg = (zqcl_connect_config *)xcalloc(1, sizeof *cfg);
    int fam = zqcl_ip_family_from_env();
    errinfo *e = nullptr;
    if (storage_unit != nullptr) {
        if (cert != nullptr) {
            cfg->version = 6;
            kp_strlcpy(cfg->cert, cert, sizeof cfg->cert);
            if (zqcl_dbg(3, 0x4)) debugprintf("ZQP-AUTH-MODE: Using v6 config to connect to ZQ.\n");
        } else {
            cfg->version = 4;
        }
    } else {
        cfg->version = 1;
        if (zqcl_dbg(3, 0x4)) debugprintf("bq_zqcl_connect entry: without storageunit\n");
    }
    if (strlen(user) > 31) {
        e = msg_create(
            159391, 10022,
            "The username is too long for the connection to the Dovrel host. The username must be a "
            "maximum of %d characters: %s\n",
            STX_KIND_INT, "31", STX_KIND_USER, user);
    } else if (strlen(password) > 63) {
        e = msg_create(
            159392, 10022,
            "The password is too long for the connection to the Dovrel host. The password must be a "
            "maximum of %d characters.\n",
            STX_KIND_INT, "63");
    }
    if (e == nullptr) {
        kp_strlcpy(cfg->user, user, sizeof cfg->user);
        kp_strlcpy(cfg->password, password, sizeof cfg->password);
    }
    if (e == nullptr && cfg->version != 1) {
        const char *su = storage_unit;
        while (*su == '/')
            su++;
        size_t n = 0;
        while (n < 50 && su[n] != '\0' && su[n] != '/')
            n++;
        if (n == 50 && su[n] != '\0' && su[n] != '/') {
            e = msg_create(
                201586, 10022,
                "Maximum length of a storage unit name is %d characters. Storage unit name '%s' is too "
                "long.\n",
                STX_KIND_INT, "50", STX_KIND_TEXT, su);
        } else {
            memcpy(cfg->storage_unit, su, n);
            cfg->storage_unit[n] = '\0';
        }
    }
    if (e == nullptr) {
        zqcl_encryption_from_env(&cfg->encrypt, &cfg->strength);
        cfg->auth_mode = cfg->version == 6 ? 1 : 3;
        cfg->ip_family = fam;
        cfg->verify_peer = 1;
        kp_strlcpy(cfg->peer_name, nz(host), sizeof cfg->peer_name);
        e = bq_zqcl_connect_with_config_ex(cd, host, cfg, check);
    }
    explicit_bzero(cfg, sizeof *cfg);
    free(cfg);
    return e;
}

errinfo *bq_zqcl_connect_config_with_cert(int *cd, const char *host, const char *user, const char *password,
                                          const char *storage_unit, const char *cert)
{
    return bq_zqcl_connect_ex_secure(cd, host, user, password, storage_unit, cert, nullptr);
}

errinfo *bq_zqcl_connect_config(int *cd, const char *host, const char *user, const char *password,
                                const char *storage_unit)
{
    return bq_zqcl_connect_ex_secure(cd, host, user, password, storage_unit, nullptr, nullptr);
}

errinfo *bq_zqcl_connect_ex(int *cd, const char *host, const char *user, const char *password,
                            const char *storage_unit, zqcl_compat_check check)
{
    return bq_zqcl_connect_ex_secure(cd, host, user, password, storage_unit, nullptr, check);
}

errinfo *bq_zqcl_connect(int *cd, const char *host, const char *user, const char *password)
{
    return bq_zqcl_connect_ex(cd, host, user, password, nullptr, nullptr);
}

// The library's configuration of version v from the record.
static void build_library_config(const zqcl_connect_config *cfg, int v, zqp_connect_config_t *lc)
{
    memset(lc, 0, sizeof *lc);
    kp_strlcpy(lc->user, cfg->user, sizeof lc->user);
    kp_strlcpy(lc->password, cfg->password, sizeof lc->password);
    if (v != 1) kp_strlcpy(lc->storage_unit, cfg->storage_unit, sizeof lc->storage_unit);
    lc->encrypt = cfg->encrypt;
    lc->strength = cfg->strength;
    // Version 6 verifies the appliance's certificate (mode 1) unless the caller turned it off.
    lc->auth_mode = v == 6 ? (cfg->verify_peer ? 1 : 2) : 3;
    if (v == 6) kp_strlcpy(lc->server_cert, cfg->cert, sizeof lc->server_cert);
    lc->ip_family = cfg->ip_family;
}

static errinfo *map_connect_error(int rc, const char *host, const char *user, const char *unit, bool object)
{
    char *text = bq_zqcl_get_last_error_info(rc, nullptr);
    char num[16];
    snprintf(num, sizeof num, "%d", rc);
    errinfo *e;
    int code = zqcl_error_code(rc);
    if (rc == 5040 && strstr(text, "Can't connect to NFS server") != nullptr)
        e = msg_create(ZQCL_MSG_UNKNOWN_HOST, 292040, "NFS host error: Unable to connect to '%s' ([%d] %s).", STX_KIND_HOST,
                       nz(host), STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
    else if (rc == 5040)
        e = host_msg(
            138838, code,
            "Unable to connect to '%s'. A system function call returned an error. Ensure that Quoralink is "
            "enabled on the Dovrel host.",
            host);
    else if (rc == ZQCL_ERR_NOENT && !object && unit != nullptr && *unit != '\0')
        e = msg_create(ZQCL_MSG_NO_STORAGE_UNIT, code,
                       "Unable to connect to '%s': it has no storage unit '%s'. Check the device path "
                       "(-a DFA_SI_DEVICE_PATH=...) ([%d] %s).",
                       STX_KIND_HOST, nz(host), STX_KIND_TEXT, unit, STX_KIND_INT, num, STX_KIND_ERRTEXT,
                       text);
    else if (rc == 5075 && !object)
        e = msg_create(
            188062, code,
            "Unable to connect to '%s' because user '%s' does not have sufficient access rights or a valid "
            "credential. Please check and try again!",
            STX_KIND_HOST, nz(host), STX_KIND_USER, nz(user));
    else if (rc == 5094)
        e = host_msg(138837, code, "Unable to connect to '%s' due to an invalid username or password.", host);
    else if (rc == 5028 && object)
        e = host_msg(
            138840, code,
            "Unable to connect to storage target '%s' due to RPC connection failure. Validate connection "
            "between the host and storage target.",
            host);
    else
        e = msg_create(138839, code, "Unable to connect to '%s' ([%d] %s).", STX_KIND_HOST, nz(host),
                       STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

// An explicit "version not supported" answer to a version-6 configuration.
static bool version_refused(int rc)
{
    if (rc == ZQCL_ERR_VERSION) return true;
    if (rc != ZQCL_ERR_INVALID) return false;
    char *text = bq_zqcl_get_last_error_info(rc, nullptr);
    bool said = strstr(text, "not supported") != nullptr && strstr(text, "version") != nullptr;
    free(text);
    return said;
}

static errinfo *zqcl_connect_with_config_versions(const char *host, zqcl_connect_config *cfg, int *cd)
{
    if (libzqp.instance < 0)
        return host_msg(108339, 10022, "Unable to connect to '%s' (ZQCL library not initialized).", host);
    if (libzqp.fn.zqp_connect_with_config == nullptr)
        return msg_create(108340, 10022,
                          "LibQuoralink does not support zqp_connect_with_config_fn function.");
    int64_t t0 = kp_time(nullptr);
    if (zqcl_dbg(3, 0x4))
        debugprintf("calling libzqp.connect_with_config_fn(host=%s) t0=%lu\n", nz(host), (unsigned long)t0);
    if (cfg->version != 1 && cfg->version != 4 && cfg->version != 6) {
        char num[16];
        snprintf(num, sizeof num, "%d", cfg->version);
        return msg_create(108341, 10022, "Unable connect to '%s' (version %d is not supported).",
                          STX_KIND_HOST, nz(host), STX_KIND_INT, num);
    }
    zqp_connect_config_t *lc = (zqp_connect_config_t *)xcalloc(1, sizeof *lc);
    build_library_config(cfg, cfg->version, lc);
    if (zqcl_dbg(3, 0x4)) debugprintf("ZQP-AUTH-MODE: Using v%d config to connect to ZQ.\n", cfg->version);
    int rc = libzqp.fn.zqp_connect_with_config(libzqp.instance, host, 0, cfg->version, lc, cd);
    // Only an appliance that does not know version 6 gets the version-4 form: a
    // refused certificate or login must never turn into a password-only connection.
    if (cfg->version == 6 && version_refused(rc)) {
        if (zqcl_dbg(3, 0x4)) debugprintf("ZQP-AUTH-MODE: Retry ZQ connect with v4 config.\n");
        build_library_config(cfg, 4, lc);
        rc = libzqp.fn.zqp_connect_with_config(libzqp.instance, host, 0, 4, lc, cd);
    }
    explicit_bzero(lc, sizeof *lc);
    free(lc);
    errinfo *e = nullptr;
    char *text = nullptr;
    if (rc != 0) {
        if (cd != nullptr) *cd = -1;
        e = map_connect_error(rc, host, cfg->user, cfg->storage_unit, false);
    }
    if (zqcl_dbg(3, 0x4)) {
        text = rc != 0 ? zqcl_errtext(rc) : xstrdup("");
        debugprintf(
            "connect_with_config: after libzqp.connect_with_config_fn, duration=%lu cd=%d for host=%s "
            "err_str='%s'\n",
            (unsigned long)(kp_time(nullptr) - t0), cd != nullptr ? *cd : -1, nz(host), text);
        free(text);
    }
    return e;
}

errinfo *bq_zqcl_connect_with_config_ex(int *cd, const char *host, zqcl_connect_config *cfg,
                                        zqcl_compat_check check)
{
    int local = -1;
    if (cd == nullptr) cd = &local;
    *cd = -1;
    if (zqcl_dbg(3, 0x4)) debugprintf("bq_zqcl_connect_with_config entry: host=%s\n", nz(host));
    errinfo *e = zqcl_connect_with_config_versions(host, cfg, cd);
    explicit_bzero(cfg->password, sizeof cfg->password);
    if (e != nullptr) return e;
    if (check == nullptr) check = bq_zqcl_zqos_compatible;
    errinfo *ce = check(*cd);
    if (ce != nullptr) {
        int failed = *cd;
        errinfo *de = bq_zqcl_disconnect(*cd);
        err_free(de);
        *cd = -1;
        if (zqcl_dbg(1, 0x1))
            debugprintf("ZQOS compatibility check to ZQR host %s failed, cd=%d: %s\n", nz(host), failed,
                        nz(ce->text));
        e = msg_create(130149, ce->code, "Connecting to '%s' failed due to incompatibility: %s",
                       STX_KIND_HOST, nz(host), STX_KIND_ERRINFO, ce);
        err_free(ce);
        return e;
    }
    if (zqcl_dbg(3, 0x4)) debugprintf("bq_zqcl_connect_with_config exit, cd=%d for host=%s\n", *cd, nz(host));
    return nullptr;
}

errinfo *bq_zqcl_connect_with_config(int *cd, const char *host, zqcl_connect_config *cfg)
{
    return bq_zqcl_connect_with_config_ex(cd, host, cfg, nullptr);
}

errinfo *bq_zqcl_zqos_compatible(int cd)
{
    if (libzqp.instance < 0)
        return msg_create(101326, 10022, "ZQOS compatiblity check failed (ZQCL library not initialized).");
    zqcl_version v;
    errinfo *e = bq_zqcl_version(&v);
    if (e != nullptr) return e;
    char libtext[128];
    snprintf(libtext, sizeof libtext, "%u.%u.%u.%u.%s", v.major, v.minor, v.patch, v.engineering, v.build);
    if (libzqp.fn.zqp_zqos_compatible == nullptr) {
        if (zqcl_dbg(1, 0x1))
            debugprintf("libQuoralink version '%s' does not support zqp_zqos_compatible function.\n",
                        libtext);
        return nullptr;
    }
    zqp_system_info_t si;
    memset(&si, 0, sizeof si);
    if (libzqp.fn.zqp_get_system_info != nullptr) libzqp.fn.zqp_get_system_info(cd, &si);
    si.os_version[sizeof si.os_version - 1] = '\0';
    uint8_t compatible = 0;
    int rc = libzqp.fn.zqp_zqos_compatible(cd, &compatible);
    if (zqcl_dbg(3, 0x4))
        debugprintf("zqos_compatible, cd=%d returned errnum=%d, compatible=%d\n", cd, rc, (int)compatible);
    char cdtext[16], num[16];
    snprintf(cdtext, sizeof cdtext, "%d", cd);
    if (rc != 0) {
        snprintf(num, sizeof num, "%d", rc);
        char *text = bq_zqcl_get_last_error_info(rc, nullptr);
        e = msg_create(
            101327, zqcl_error_code(rc),
            "Unable to check compatiblity for libQuoralink version '%s' with '%s' on connection %d ([%d] "
            "%s).\n",
            STX_KIND_TEXT, libtext, STX_KIND_TEXT, si.os_version, STX_KIND_INT, cdtext, STX_KIND_INT, num,
            STX_KIND_ERRTEXT, text);
        free(text);
        return e;
    }
    if (compatible == 0) {
        int a, b, c, d, f;
        if (v.major == 2 && v.minor == 5 &&
            sscanf(si.os_version, "Dovrel OS %d.%d.%d.%d-%d", &a, &b, &c, &d, &f) == 5 && a == 5 && b >= 1 &&
            b <= 4) {
            if (zqcl_dbg(3, 0x4))
                debugprintf("uncaught_compatibility: reset to compatible for ZQOS=%s (%d.%d), Quoralink=%s\n",
                            si.os_version, a, b, libtext);
        } else {
            return msg_create(101328, 12022,
                              "libQuoralink version '%s' is incompatible with '%s' on connection %d.\n",
                              STX_KIND_TEXT, libtext, STX_KIND_TEXT, si.os_version, STX_KIND_INT, cdtext);
        }
    }
    if (zqcl_dbg(3, 0x4)) debugprintf("ZQOS=%s is compatible with Quoralink=%s\n", si.os_version, libtext);
    return nullptr;
}

errinfo *bq_zqcl_connect_object_config(zqcl_object_conn *result, const char *host,
                                       const zqcl_object_config *oc)
{
    if (result == nullptr || host == nullptr || oc == nullptr)
        return msg_create(3, 10022, "Invalid arguments passed to ZQCL library API).");
    result->cd = -1;
    if (zqcl_dbg(3, 0x4))
        debugprintf(
            "bq_zqcl_connect_object_config host: %s, entry: %s, provider=%s, region:%s bucket:%s, storage "
            "class:%s, base_path:%s target_path:%s\n",
            host, nz(oc->endpoint), nz(oc->provider), nz(oc->region), nz(oc->bucket), nz(oc->storage_class),
            nz(oc->base_path), nz(oc->target_path));
    if (libzqp.instance < 0)
        return host_msg(108339, 10022, "Unable to connect to '%s' (ZQCL library not initialized).",
                        oc->bucket);
    if (libzqp.fn.zqp_connect_with_config == nullptr)
        return msg_create(108340, 10022,
                          "LibQuoralink does not support zqp_connect_with_config_fn function.");
    zqp_proxy_t proxy;
    memset(&proxy, 0, sizeof proxy);
    if (oc->proxy != nullptr) {
        proxy.scheme = oc->proxy->scheme;
        proxy.certificate = oc->proxy->cert;
        proxy.host = oc->proxy->host;
        proxy.port = oc->proxy->port;
        proxy.user = oc->proxy->user;
        proxy.password = oc->proxy->password;
    }
    int level = Debug > 8 ? 4 : Debug > 4 ? 3 : 1;
    int64_t t0 = kp_time(nullptr);
    int rc;
    int cd = -1;
    if (oc->provider != nullptr && strcmp(oc->provider, "OBJECT_STORAGE_PROFILE_AZURE") == 0) {
        zqp_object_config_azure_t c;
        memset(&c, 0, sizeof c);
        c.endpoint = oc->endpoint;
        c.buffer = oc->cert;
        c.provider = oc->provider;
        c.storage_class = oc->storage_class;
        c.region = oc->region;
        c.bucket = oc->bucket;
        c.base_path = oc->base_path;
        c.target_path = oc->target_path;
        c.temp_folder = oc->temp_folder;
        c.chunk_size = 4194304;
        c.flag1 = oc->flag;
        c.proxy = &proxy;
        c.credential = oc->credential;
        c.log_level = level;
        rc = libzqp.fn.zqp_connect_with_config(libzqp.instance, host, 0, 2, &c, &cd);
    } else {
        zqp_object_config_t c;
        memset(&c, 0, sizeof c);
        c.endpoint = oc->endpoint;
        c.buffer = oc->cert;
        c.provider = oc->provider;
        c.storage_class = oc->storage_class;
        c.region = oc->region;
        c.bucket = oc->bucket;
        c.user = oc->user;
        c.password = oc->password;
        c.base_path = oc->base_path;
        c.target_path = oc->target_path;
        c.temp_folder = oc->temp_folder;
        c.chunk_size = 4194304;
        c.flag1 = oc->flag;
        c.proxy = &proxy;
        c.log_level = level;
        rc = libzqp.fn.zqp_connect_with_config(libzqp.instance, host, 0, 1, &c, &cd);
    }
    if (zqcl_dbg(3, 0x4))
        debugprintf(
            "connect_with_config: after libzqp.connect_with_config_fn, duration=%lu cd=%d for host=%s\n",
            (unsigned long)(kp_time(nullptr) - t0), cd, host);
    if (rc != 0) return map_connect_error(rc, oc->bucket, oc->user, nullptr, true);
    result->cd = cd;
    return nullptr;
}

errinfo *bq_zqcl_connect_test_debug(int *cd, const char *host, const char *user, const char *password)
{
    if (cd != nullptr) *cd = -1;
    if (zqcl_dbg(1, 0x1))
        debugprintf(
            "WARNING: bq_zqcl_connect_test_debug function is intended for testing/debugging only: ZQR "
            "host=%s\n",
            nz(host));
    if (libzqp.instance < 0)
        return host_msg(79166, 10022, "Connecting to '%s' failed (ZQCL library not initialized).", host);
    if (libzqp.fn.zqp_connect_with_user_pwd == nullptr)
        return host_msg(79166, 10022, "Connecting to '%s' failed (ZQCL library not initialized).", host);
    int rc = libzqp.fn.zqp_connect_with_user_pwd(libzqp.instance, host, 0, user, password, cd);
    if (rc == 0) return nullptr;
    if (cd != nullptr) *cd = -1;
    int code = zqcl_error_code(rc);
    if (rc == 5075)
        return msg_create(79167, code,
                          "Connecting to '%s' failed (user '%s' does not have sufficient access rights).",
                          STX_KIND_HOST, nz(host), STX_KIND_USER, nz(user));
    if (rc == 5094)
        return host_msg(79168, code,
                        "Connecting to '%s' failed (an invalid username/password combination was given).",
                        host);
    char num[16];
    snprintf(num, sizeof num, "%d", rc);
    char *text = bq_zqcl_get_last_error_info(rc, nullptr);
    errinfo *e = msg_create(107483, code, "Connecting to '%s' failed [%d] (%s).", STX_KIND_HOST, nz(host),
                            STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

errinfo *bq_zqcl_disconnect(int cd)
{
    if (cd == -1) {
        if (zqcl_dbg(3, 0x4)) debugprintf("%s: invalid cd\n", __func__);
        return msg_create(107485, 10022, "Disconnecting from a ZQR failed (invalid connection descriptor).");
    }
    if (libzqp.instance < 0)
        return msg_create(79170, 10022, "Disconnecting from a ZQR failed (ZQCL library not initialized).");
    int rc = libzqp.fn.zqp_disconnect(cd);
    if (rc != 0) return zqcl_fail(107484, "Disconnecting from a ZQR failed [%d] (%s).", rc, nullptr, nullptr);
    if (zqcl_dbg(3, 0x4)) debugprintf("Disconnected from ZQR\n");
    return nullptr;
}
