/*
** Connections and appliance facts, storage units, stream counts and
** file-system statistics, tokens and snapshots of our appliance client library.
*/
#include <crypt.h>
#include "platform/quoralink/ql_internal.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

/* The connect entry is shared by zqp_connect_with_config and the object library's form. */
STUB_FN(g_fn_connect, "zqp_connect_with_config");

namespace {

/* Text of a fixed-size field that may lack its terminator. */
std::string field(const char *p, size_t size)
{
    return std::string(p, strnlen(p, size));
}

/* The first component of a storage-unit text ("/su/x" gives "su"). */
std::string first_component(const std::string &text)
{
    size_t s = text.find_first_not_of('/');
    if (s == std::string::npos) return "";
    size_t e = text.find('/', s);
    return text.substr(s, e == std::string::npos ? std::string::npos : e - s);
}

bool valid_unit_name(const std::string &u)
{
    return !u.empty() && u.size() <= 50 && u[0] != '.' && u.find('/') == std::string::npos;
}

/*
** A user kept to a list of storage units who names one the appliance does not
** hold is told it is missing, not that the user lacks rights to it. A user
** of every unit still connects to a unit that is yet to be made (a connection
** that then creates its unit). With autocreation on the connection makes it.
*/
int missing_unit(ql_appliance *a, const std::string &unit)
{
    if (unit.empty() || ql_cfg().autocreate) return 0;
    struct stat st;
    if (ql_lstat(a, unit, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ql_fail(ZQP_ERR_NOENT, "no such storage unit '%s'", unit.c_str());
}

/*
** Checks user and password against <appliance>/.zqpstub/users ("user:hash[:unit,unit...]",
** the hash as crypt(3) writes it, e.g. "$6$salt$..."; passwords are never kept in clear).
** Without that file any non-empty user and password pass. Fills the allowed units.
*/
int check_user(ql_appliance *a, const std::string &user, const std::string &password, const std::string &unit,
               std::vector<std::string> *units)
{
    if (user.empty() || password.empty()) return ql_fail(ZQP_ERR_BAD_LOGIN, "user name and password are required");
    int fd = a->privfd >= 0 ? openat(a->privfd, "users", O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
    close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t c1 = line.find(':');
        if (c1 == std::string::npos || line.compare(0, c1, user) != 0 || c1 != user.size()) continue;
        size_t c2 = line.find(':', c1 + 1);
        std::string pw = line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        struct crypt_data cd;
        memset(&cd, 0, sizeof cd);
        /* crypt_rn, not crypt_r: a sanitizer's crypt_r stands in front of ours and
           calls nothing when the program did not load libcrypt at its start. */
        const char *hashed =
            pw.empty() || pw[0] != '$' ? nullptr : crypt_rn(password.c_str(), pw.c_str(), &cd, sizeof cd);
        if (hashed == nullptr || hashed[0] == '*' || pw != hashed) break;
        if (c2 != std::string::npos) {
            std::string list = line.substr(c2 + 1);
            size_t p = 0;
            while (p <= list.size()) {
                size_t comma = list.find(',', p);
                if (comma == std::string::npos) comma = list.size();
                std::string u = list.substr(p, comma - p);
                if (!u.empty()) units->push_back(u);
                p = comma + 1;
            }
        }
        if (!unit.empty() && !units->empty() && std::find(units->begin(), units->end(), unit) == units->end()) {
            if (int rc = missing_unit(a, unit)) return rc;
            return ql_fail(ZQP_ERR_NO_RIGHTS, "user '%s' may not use storage unit '%s'", user.c_str(),
                           unit.c_str());
        }
        return 0;
    }
    return ql_fail(ZQP_ERR_BAD_LOGIN, "invalid user name or password for '%s'", user.c_str());
}

std::string token_name(const uint8_t *token)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = "tokens/";
    for (int i = 0; i < ZQP_TOKEN_LENGTH; i++) {
        s += digits[token[i] >> 4];
        s += digits[token[i] & 15];
    }
    return s;
}

/* Reads a token file: its expiry, unit and user; 0 or 5075. */
int read_token(ql_appliance *a, const uint8_t *token, int64_t *expires, std::string *unit, std::string *user)
{
    int fd = a->privfd >= 0 ? openat(a->privfd, token_name(token).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) return ql_fail(ZQP_ERR_NO_RIGHTS, "unknown token");
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    char u[128] = "", s[128] = "";
    long long e = 0;
    sscanf(buf, "expires=%lld\nunit=%127[^\n]\nuser=%127[^\n]", &e, u, s);
    *expires = e;
    *unit = strcmp(u, "-") ? u : "";
    *user = strcmp(s, "-") ? s : "";
    return 0;
}

int write_token(ql_appliance *a, const uint8_t *token, int64_t expires, const std::string &unit,
                const std::string &user)
{
    if (a->privfd < 0) return ql_fail(ZQP_ERR_SYSCALL, "appliance folder not writable");
    mkdirat(a->privfd, "tokens", 0700);
    std::string text = "expires=" + std::to_string((long long)expires) + "\nunit=" + (unit.empty() ? "-" : unit) +
                       "\nuser=" + (user.empty() ? "-" : user) + "\n";
    int fd = openat(a->privfd, token_name(token).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ql_fail(ql_errno_code(errno), "token: %s", strerror(errno));
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok ? 0 : ql_fail(ZQP_ERR_SYSCALL, "token not written");
}

/* Makes the default unit of a new connection exist when the appliance creates units itself. */
void autocreate_unit(ql_appliance *a, const std::string &unit)
{
    if (!unit.empty() && ql_cfg().autocreate) mkdirat(a->rootfd, unit.c_str(), 0700);
}

int finish_connect(ql_call *call, ql_appliance *a, int instance, const char *host, const std::string &unit,
                   const std::string &user, const std::vector<std::string> &units, bool object, int *cd)
{
    ql_conn *c = new ql_conn;
    c->app = a;
    c->instance = instance;
    c->host = host ? host : "";
    c->unit = unit;
    c->user = user;
    c->units = units;
    c->object = object;
    *cd = ql_conn_add(c);
    ql_log(instance, 3, "Connected to %s as '%s' (storage unit '%s'), cd=%d", a->folder.c_str(), user.c_str(),
           unit.c_str(), *cd);
    return ql_finish(call, 0);
}

int connect_appliance(ql_call *call, int instance, const char *host, int version, const void *config, int *cd)
{
    if (version != 1 && version != 4 && version != 6)
        return ql_finish(call, ql_fail(ZQP_ERR_INVALID, "configuration version %d is not supported", version));
    if (!config) return ql_finish(call, ql_fail(ZQP_ERR_INVALID, "no configuration"));
    const zqp_connect_config_t *cfg = (const zqp_connect_config_t *)config;
    std::string user = field(cfg->user, sizeof(cfg->user));
    std::string password = field(cfg->password, sizeof(cfg->password));
    std::string unit = version == 1 ? "" : first_component(field(cfg->storage_unit, sizeof(cfg->storage_unit)));
    if (!unit.empty() && !valid_unit_name(unit))
        return ql_finish(call, ql_fail(ZQP_ERR_INVALID, "invalid storage unit name '%s'", unit.c_str()));
    int rc;
    ql_appliance *a = ql_app_open(host, ql_cfg().autocreate, &rc);
    if (!a) return ql_finish(call, rc);
    std::vector<std::string> units;
    if (user.empty() && cfg->token) {
        int64_t expires;
        std::string tunit, tuser;
        rc = cfg->token_length == ZQP_TOKEN_LENGTH ? read_token(a, cfg->token, &expires, &tunit, &tuser)
                                                   : ql_fail(ZQP_ERR_NO_RIGHTS, "token of a wrong length");
        if (rc == 0 && expires <= ql_now()) rc = ql_fail(ZQP_ERR_NO_RIGHTS, "token expired");
        if (rc == 0) {
            unit = tunit;
            user = tuser;
        }
    } else {
        rc = check_user(a, user, password, unit, &units);
    }
    if (rc) {
        ql_app_release(a);
        return ql_finish(call, rc);
    }
    autocreate_unit(a, unit);
    return finish_connect(call, a, instance, host, unit, user, units, false, cd);
}

int connect_object(ql_call *call, int instance, const char *host, int version, const void *config, int *cd)
{
    if (!config || (version != 1 && version != 2))
        return ql_finish(call, ql_fail(ZQP_ERR_INVALID, "object configuration kind %d is not supported", version));
    const char *bucket, *base;
    if (version == 1) {
        const zqp_object_config_t *c = (const zqp_object_config_t *)config;
        bucket = c->bucket;
        base = c->base_path;
    } else {
        const zqp_object_config_azure_t *c = (const zqp_object_config_azure_t *)config;
        bucket = c->bucket;
        base = c->base_path;
    }
    std::string b = bucket ? bucket : "";
    if (!valid_unit_name(b) || b.size() > 63)
        return ql_finish(call, ql_fail(ZQP_ERR_RPC, "invalid bucket name '%s'", b.c_str()));
    std::string folder = ql_cfg().root + "/cloud/" + b;
    int rc;
    ql_appliance *a = ql_app_open(folder.c_str(), ql_cfg().autocreate, &rc);
    if (!a) return ql_finish(call, ql_fail(ZQP_ERR_RPC, "bucket '%s' cannot be reached", b.c_str()));
    std::string unit = first_component(base ? base : "");
    if (!unit.empty() && !valid_unit_name(unit)) {
        ql_app_release(a);
        return ql_finish(call, ql_fail(ZQP_ERR_INVALID, "invalid base path"));
    }
    autocreate_unit(a, unit);
    return finish_connect(call, a, instance, host, unit, "", {}, true, cd);
}

/* Looks up a storage unit folder by name; 0, 5004 or 5008. */
int unit_exists(ql_appliance *a, const std::string &name)
{
    if (!valid_unit_name(name)) return ql_fail(ZQP_ERR_INVALID, "invalid storage unit name '%s'", name.c_str());
    struct stat st;
    int rc = ql_lstat(a, name, &st);
    if (rc == 0 && !S_ISDIR(st.st_mode)) rc = ql_fail(ZQP_ERR_NOENT, "'%s' is not a storage unit", name.c_str());
    return rc;
}

std::vector<std::string> visible_units(ql_conn *c)
{
    std::vector<ql_entry> entries;
    std::vector<std::string> names;
    if (ql_list(c->app, "", &entries) != 0) return names;
    for (const ql_entry &e : entries) {
        struct stat st;
        if (ql_lstat(c->app, e.name, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!c->units.empty() && std::find(c->units.begin(), c->units.end(), e.name) == c->units.end()) continue;
        names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

/* ---- Connecting ---- */

int ql_conn_call(ql_call *call, stub_fn *fn, int cd, const zqp_path_t *path, ql_conn **c, ql_rpath *rp,
                 const char *extra)
{
    *c = ql_conn_get(cd);
    std::string pt = ql_path_text(path);
    int rc = ql_start(call, fn, *c ? (*c)->instance : 0, pt.c_str(), "cd=%d path=%s %s", cd, pt.c_str(),
                      extra ? extra : "");
    if (rc) return rc;
    if (!*c) return ql_fail(ZQP_ERR_SYSCALL, "invalid connection descriptor %d", cd);
    if (rp) rc = ql_resolve(path, rp);
    return rc;
}

int ql_file_call(ql_call *call, stub_fn *fn, int fd, ql_file **f, const char *extra)
{
    *f = ql_file_get(fd);
    int rc;
    if (*f && stub_rules_active()) {
        std::string pt = "/" + ql_file_rel(*f);
        rc = ql_start(call, fn, (*f)->instance, pt.c_str(), "fd=%d %s", fd, extra ? extra : "");
    } else {
        rc = ql_start(call, fn, *f ? (*f)->instance : 0, "", "fd=%d %s", fd, extra ? extra : "");
    }
    if (rc) return rc;
    if (!*f) return ql_fail(ZQP_ERR_SYSCALL, "invalid file descriptor %d", fd);
    return 0;
}

extern "C" {

int zqpstub_connect(int instance, const char *host, int object, int version, const void *config, int *cd)
{
    ql_call call;
    if (cd) *cd = -1;
    int rc = ql_start(&call, &g_fn_connect, instance, host ? host : "", "instance=%d host=%s version=%d%s",
                      instance, host ? host : "(null)", version, object ? " object" : "");
    if (rc == 0 && !cd) rc = ql_fail(ZQP_ERR_INVALID, "no connection address");
    if (rc == 0 && !ql_instance_alive(instance)) rc = ql_fail(ZQP_ERR_INVALID, "no live instance %d", instance);
    if (rc) return ql_finish(&call, rc);
    return object ? connect_object(&call, instance, host, version, config, cd)
                  : connect_appliance(&call, instance, host, version, config, cd);
}

int zqp_connect_with_config(int instance, const char *host, int reserved, int version, const void *config, int *cd)
{
    (void)reserved;
    return zqpstub_connect(instance, host, 0, version, config, cd);
}

int zqp_connect_with_user_pwd(int instance, const char *host, int reserved, const char *user, const char *password,
                              int *cd)
{
    STUB_FN(fn, "zqp_connect_with_user_pwd");
    (void)reserved;
    ql_call call;
    if (cd) *cd = -1;
    int rc = ql_start(&call, &fn, instance, host ? host : "", "instance=%d host=%s user=%s", instance,
                      host ? host : "(null)", user ? user : "(null)");
    if (rc == 0 && !cd) rc = ql_fail(ZQP_ERR_INVALID, "no connection address");
    if (rc == 0 && !ql_instance_alive(instance)) rc = ql_fail(ZQP_ERR_INVALID, "no live instance %d", instance);
    if (rc) return ql_finish(&call, rc);
    ql_appliance *a = ql_app_open(host, ql_cfg().autocreate, &rc);
    if (!a) return ql_finish(&call, rc);
    std::vector<std::string> units;
    rc = check_user(a, user ? user : "", password ? password : "", "", &units);
    if (rc) {
        ql_app_release(a);
        return ql_finish(&call, rc);
    }
    return finish_connect(&call, a, instance, host, "", user, units, false, cd);
}

int zqpi_connect(int instance, const char *host, int reserved, int *cd)
{
    STUB_FN(fn, "zqpi_connect");
    (void)reserved;
    ql_call call;
    if (cd) *cd = -1;
    int rc = ql_start(&call, &fn, instance, host ? host : "", "instance=%d host=%s", instance, host ? host : "(null)");
    if (rc == 0 && !cd) rc = ql_fail(ZQP_ERR_INVALID, "no connection address");
    if (rc == 0 && !ql_instance_alive(instance)) rc = ql_fail(ZQP_ERR_INVALID, "no live instance %d", instance);
    if (rc) return ql_finish(&call, rc);
    ql_appliance *a = ql_app_open(host, ql_cfg().autocreate, &rc);
    if (!a) return ql_finish(&call, rc);
    return finish_connect(&call, a, instance, host, "", "", {}, false, cd);
}

int zqp_disconnect(int cd)
{
    STUB_FN(fn, "zqp_disconnect");
    ql_call call;
    ql_conn *c = ql_conn_get(cd);
    int rc = ql_start(&call, &fn, c ? c->instance : 0, "", "cd=%d", cd);
    if (rc == 0 && !c) rc = ql_fail(ZQP_ERR_SYSCALL, "invalid connection descriptor %d", cd);
    if (rc == 0) {
        ql_conn *gone = ql_conn_remove(cd);
        if (gone) {
            ql_log(c->instance, 3, "Disconnected cd=%d from %s", cd, c->app->folder.c_str());
            ql_conn_release(gone);
        } else {
            rc = ql_fail(ZQP_ERR_SYSCALL, "connection %d already closed", cd);
        }
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_system_info(int cd, zqp_system_info_t *info)
{
    STUB_FN(fn, "zqp_get_system_info");
    ql_call call;
    ql_conn *c;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && !info) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0) {
        memset(info, 0, sizeof(*info));
        struct statvfs vs;
        if (fstatvfs(c->app->rootfd, &vs) == 0) {
            info->total_bytes = (uint64_t)vs.f_blocks * vs.f_frsize;
            info->available_bytes = (uint64_t)vs.f_bavail * vs.f_frsize;
            info->used_bytes = (uint64_t)(vs.f_blocks - vs.f_bfree) * vs.f_frsize;
            info->used_logical_bytes = info->used_bytes;
        }
        struct stat st;
        fstat(c->app->rootfd, &st);
        char serial[64];
        snprintf(serial, sizeof(serial), "LF%08llX%08llX", (unsigned long long)st.st_dev & 0xffffffffULL,
                 (unsigned long long)st.st_ino & 0xffffffffULL);
        snprintf(info->model, sizeof(info->model), "%s",
                 ql_fact(c->app, "model", "ZQPSTUB_MODEL", "Dovrel local-folder appliance").c_str());
        snprintf(info->serial, sizeof(info->serial), "%s", ql_fact(c->app, "serial", "ZQPSTUB_SERIAL", serial).c_str());
        snprintf(info->os_version, sizeof(info->os_version), "%s",
                 ql_fact(c->app, "os_text", "ZQPSTUB_OS_TEXT", "Dovrel OS 7.13.0.0-1").c_str());
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_ha_info(int cd, zqp_ha_info_t *info)
{
    STUB_FN(fn, "zqp_get_ha_info");
    ql_call call;
    ql_conn *c;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && !info) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0 && info->version != 3)
        rc = ql_fail(ZQP_ERR_VERSION, "HA information version %d is not supported", info->version);
    if (rc == 0) {
        memset(info, 0, sizeof(*info));
        info->version = 3;
        info->mode = 0;
        info->local.state = 1;
        info->local.identifier = 1;
        info->local.master = 1;
        info->local.enabled = 1;
        snprintf(info->local.serial, sizeof(info->local.serial), "%s",
                 ql_fact(c->app, "serial", "ZQPSTUB_SERIAL", "LOCAL").c_str());
        info->system_type = 1;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_capability(int cd, uint32_t *capability)
{
    STUB_FN(fn, "zqp_get_capability");
    ql_call call;
    ql_conn *c;
    if (capability) *capability = 0;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && !capability) rc = ql_fail(ZQP_ERR_INVALID, "no capability address");
    if (rc == 0)
        *capability = (uint32_t)strtoul(ql_fact(c->app, "capability", "ZQPSTUB_CAPABILITY", "0x8").c_str(), nullptr, 0);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_zqos_compatible(int cd, uint8_t *compatible)
{
    STUB_FN(fn, "zqp_zqos_compatible");
    ql_call call;
    ql_conn *c;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && !compatible) rc = ql_fail(ZQP_ERR_INVALID, "no answer address");
    if (rc == 0) *compatible = ql_fact(c->app, "compatible", "ZQPSTUB_COMPATIBLE", "1") == "0" ? 0 : 1;
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_log_to_zqos(int cd, const char *text)
{
    STUB_FN(fn, "zqp_log_to_zqos");
    ql_call call;
    ql_conn *c;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && !text) rc = ql_fail(ZQP_ERR_INVALID, "no text");
    if (rc == 0) {
        std::string line(text, strnlen(text, 4096));
        for (char &ch : line)
            if (ch == '\n' || ch == '\r') ch = ' ';
        rc = ql_app_log(c->app, line.c_str());
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_token(int cd, int version, const zqp_token_request_t *request, uint8_t **bytes, uint32_t *length)
{
    STUB_FN(fn, "zqp_get_token");
    ql_call call;
    ql_conn *c;
    char extra[64];
    QL_ARGS(extra, "version=%d", version);
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, extra);
    if (rc == 0 && (!request || !bytes || !length)) rc = ql_fail(ZQP_ERR_INVALID, "missing argument");
    if (rc == 0 && (request->host_count < 0 || request->host_count > 16 || request->path_count < 0 ||
                    request->path_count > 4))
        rc = ql_fail(ZQP_ERR_INVALID, "too many hosts or paths in the token request");
    uint8_t token[ZQP_TOKEN_LENGTH];
    if (rc == 0 && getrandom(token, sizeof(token), 0) != (ssize_t)sizeof(token))
        rc = ql_fail(ZQP_ERR_SYSCALL, "no random bytes");
    if (rc == 0) {
        int64_t life = request->lifetime > 0 ? request->lifetime : 3600;
        rc = write_token(c->app, token, ql_now() + life, c->unit, c->user);
    }
    if (rc == 0) {
        *bytes = (uint8_t *)malloc(ZQP_TOKEN_LENGTH);
        if (!*bytes) {
            rc = ql_fail(ZQP_ERR_SYSCALL, "out of memory");
        } else {
            memcpy(*bytes, token, ZQP_TOKEN_LENGTH);
            *length = ZQP_TOKEN_LENGTH;
        }
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_extend_token(int cd, const zqp_token_extend_t *token, uint32_t seconds, int version)
{
    STUB_FN(fn, "zqp_extend_token");
    ql_call call;
    ql_conn *c;
    char extra[64];
    QL_ARGS(extra, "seconds=%u version=%d", seconds, version);
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, extra);
    if (rc == 0 && (!token || !token->token)) rc = ql_fail(ZQP_ERR_INVALID, "no token");
    int64_t expires;
    std::string unit, user;
    if (rc == 0) rc = read_token(c->app, token->token, &expires, &unit, &user);
    if (rc == 0) rc = write_token(c->app, token->token, ql_now() + seconds, unit, user);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_zfc_server_name(int cd, const char **name, uint64_t *length)
{
    STUB_FN(fn, "zqp_get_zfc_server_name");
    static thread_local char zfc_name[300];
    ql_call call;
    ql_conn *c;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && (!name || !length)) rc = ql_fail(ZQP_ERR_INVALID, "missing argument");
    if (rc == 0) {
        const std::string &f = c->app->folder;
        snprintf(zfc_name, sizeof(zfc_name), "ZFC-%s", f.substr(f.rfind('/') + 1).c_str());
        *name = zfc_name;
        *length = strlen(zfc_name);
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

/* ---- Storage units ---- */

int zqp_create_storage_unit(int cd, const char *name, const char *options)
{
    STUB_FN(fn, "zqp_create_storage_unit");
    (void)options;
    ql_call call;
    ql_conn *c;
    char extra[96];
    QL_ARGS(extra, "name=%s", name ? name : "(null)");
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, extra);
    if (rc == 0 && !valid_unit_name(name ? name : ""))
        rc = ql_fail(ZQP_ERR_INVALID, "invalid storage unit name '%s'", name ? name : "(null)");
    if (rc == 0 && mkdirat(c->app->rootfd, name, 0700) != 0)
        rc = ql_fail(ql_errno_code(errno), "storage unit '%s': %s", name, strerror(errno));
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_delete_storage_unit(int cd, const char *name, const char *options)
{
    STUB_FN(fn, "zqp_delete_storage_unit");
    (void)options;
    ql_call call;
    ql_conn *c;
    char extra[96];
    QL_ARGS(extra, "name=%s", name ? name : "(null)");
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, extra);
    if (rc == 0) rc = unit_exists(c->app, name ? name : "");
    if (rc == 0 && ql_locked(c->app, name))
        rc = ql_fail(ZQP_ERR_ACCESS, "storage unit '%s' holds retention-locked files", name);
    if (rc == 0) rc = ql_remove_tree(c->app, name);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_rename_storage_unit(int cd, const char *old_name, const char *new_name)
{
    STUB_FN(fn, "zqp_rename_storage_unit");
    ql_call call;
    ql_conn *c;
    char extra[160];
    QL_ARGS(extra, "old=%s new=%s", old_name ? old_name : "(null)", new_name ? new_name : "(null)");
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, extra);
    if (rc == 0) rc = unit_exists(c->app, old_name ? old_name : "");
    if (rc == 0 && !valid_unit_name(new_name ? new_name : ""))
        rc = ql_fail(ZQP_ERR_INVALID, "invalid storage unit name '%s'", new_name ? new_name : "(null)");
    if (rc == 0 && ql_locked(c->app, old_name))
        rc = ql_fail(ZQP_ERR_ACCESS, "storage unit '%s' holds retention-locked files", old_name);
    if (rc == 0 && renameat2(c->app->rootfd, old_name, c->app->rootfd, new_name, RENAME_NOREPLACE) != 0)
        rc = ql_fail(ql_errno_code(errno), "rename '%s': %s", old_name, strerror(errno));
    if (rc == 0) {
        rc = ql_meta_move(c->app, old_name, new_name);
        /* Without its metadata the unit keeps its old name. */
        if (rc) renameat2(c->app->rootfd, new_name, c->app->rootfd, old_name, RENAME_NOREPLACE);
    }
    if (rc == 0) ql_files_rename(c->app, old_name, new_name);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_storage_units_list(int cd, zqp_su_list_t *request)
{
    STUB_FN(fn, "zqp_get_storage_units_list");
    ql_call call;
    ql_conn *c;
    char extra[64];
    QL_ARGS(extra, "room=%d", request ? request->count : -1);
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, extra);
    if (rc == 0 && (!request || request->count < 0 || (request->count > 0 && !request->names)))
        rc = ql_fail(ZQP_ERR_INVALID, "bad storage unit list request");
    if (rc == 0) {
        std::vector<std::string> names = visible_units(c);
        int room = request->count;
        for (int i = 0; i < room && i < (int)names.size(); i++)
            snprintf(request->names + (size_t)i * ZQP_SU_NAME_SIZE, ZQP_SU_NAME_SIZE, "%s", names[i].c_str());
        request->count = (int)names.size();
        if (names.empty()) rc = ql_fail(ZQP_ERR_NOENT, "no storage units for this user");
        else if ((int)names.size() > room)
            rc = ql_fail(ZQP_ERR_MORE, "%d storage units, room for %d", (int)names.size(), room);
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_storage_unit_info(int cd, const char *name, zqp_su_info_t *info)
{
    STUB_FN(fn, "zqp_get_storage_unit_info");
    static thread_local char t_name[64], t_created[32];
    ql_call call;
    ql_conn *c;
    char extra[96];
    QL_ARGS(extra, "name=%s", name ? name : "(null)");
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, extra);
    if (rc == 0 && !info) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0) rc = unit_exists(c->app, name ? name : "");
    if (rc == 0) {
        struct stat st;
        ql_lstat(c->app, name, &st);
        snprintf(t_name, sizeof(t_name), "%s", name);
        snprintf(t_created, sizeof(t_created), "%lld", (long long)st.st_ctim.tv_sec);
        bool cloud = strtoul(ql_fact(c->app, "capability", "ZQPSTUB_CAPABILITY", "0x8").c_str(), nullptr, 0) & 0x400000;
        info->name = t_name;
        info->status = "RW";
        info->tier = cloud ? "active+cloud" : "active";
        info->created = t_created;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_stream_counts(int cd, zqp_stream_counts_t *counts)
{
    STUB_FN(fn, "zqp_get_stream_counts");
    ql_call call;
    ql_conn *c;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && !counts) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0) {
        int readers, writers;
        ql_count_streams(c->app, "", &readers, &writers);
        static const uint32_t limits[8] = {90, 90, 90, 180, 100, 100, 100, 200};
        memset(counts, 0, sizeof(*counts));
        counts->values[0] = (uint32_t)writers;
        counts->values[1] = (uint32_t)readers;
        memcpy(&counts->values[4], limits, sizeof(limits));
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_get_storage_unit_stream_counts(int cd, const char *name, zqp_su_stream_counts_t *counts, int flags)
{
    STUB_FN(fn, "zqp_get_storage_unit_stream_counts");
    ql_call call;
    ql_conn *c;
    char extra[96];
    QL_ARGS(extra, "name=%s flags=%d", name ? name : "(null)", flags);
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, extra);
    if (rc == 0 && !counts) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0) rc = unit_exists(c->app, name ? name : "");
    if (rc == 0) {
        int readers, writers;
        ql_count_streams(c->app, name, &readers, &writers);
        memset(counts, 0, sizeof(*counts));
        counts->active_write = writers;
        counts->active_read = readers;
        counts->soft_write = counts->soft_read = counts->soft_repl = 90;
        counts->soft_combined = 180;
        counts->hard_write = counts->hard_read = counts->hard_repl = 100;
        counts->hard_combined = 200;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_statfs(int cd, zqp_statfs_t *stats)
{
    STUB_FN(fn, "zqp_statfs");
    ql_call call;
    ql_conn *c;
    int rc = ql_conn_call(&call, &fn, cd, nullptr, &c, nullptr, nullptr);
    if (rc == 0 && !stats) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    struct statvfs vs;
    if (rc == 0 && fstatvfs(c->app->rootfd, &vs) != 0) rc = ql_fail(ql_errno_code(errno), "statvfs: %s", strerror(errno));
    if (rc == 0) {
        stats->block_size = (uint32_t)vs.f_bsize;
        stats->fragment_size = (uint32_t)vs.f_frsize;
        stats->blocks = vs.f_blocks;
        stats->blocks_free = vs.f_bfree;
        stats->blocks_avail = vs.f_bavail;
        stats->files = vs.f_files;
        stats->files_free = vs.f_ffree;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

} // extern "C"
