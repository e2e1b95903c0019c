/*
** Host functions of the module library: host and client names, client
** attributes, media pools and folder search.
*/
#include "agentbase/qvb/qvb_host.h"

#include "agentbase/qvb/qvb_logger.h"
#include "bxr/lib/media/clientattrs.h"
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

qvb_err_t *host_error(const char *fn, uint64_t component, uint64_t code, int msgid, const char *form)
{
    errinfo *info = msg_create(msgid, 0, form);
    qvb_err_t *err = qvb_err_create_with_info(fn, component, code, info);
    err_free(info);
    return err;
}

} // namespace

int qvb_check_hostname(qvb_logger_t *logger, const char *name)
{
    if (name == nullptr || *name == 0) {
        qvb_logger_printf_all(logger, "The hostname is NULL");
        return -1;
    }
    if (kp_inet_isvalidhost(name)) return 0;
    qvb_logger_printf_all(logger, "The hostname %s is not a valid", name);
    return -1;
}

char *qvb_get_local_clientname(qvb_logger_t *logger)
{
    const char *fn = "qvb_get_local_clientname";
    char host[QVB_HOSTNAME_SIZE] = "";
    qvb_logger_printf(logger, 5, "%s: starting to obtain the local hostname.", fn);
    kp_getlocalhost(host, sizeof host);
    qvb_logger_printf(logger, 5, "%s: finishing to obtain the local hostname.", fn);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    if (kp_getaddrinfo(host, nullptr, &hints, &res) != 0) {
        errinfo *e = msg_create(138900, 0,
                                "%s: Unable to obtain the network address information for the hostname '%s'.",
                                STX_KIND_TEXT, fn, STX_KIND_HOST, host);
        qvb_logger_error_line_level(logger, 0, e);
        err_free(e);
        return nullptr;
    }
    bool loopback = false;
    for (struct addrinfo *a = res; a != nullptr && !loopback; a = a->ai_next) {
        kp_inet_addr addr;
        memset(&addr, 0, sizeof addr);
        if (a->ai_addr == nullptr || a->ai_addrlen > sizeof addr) continue;
        memcpy(&addr, a->ai_addr, a->ai_addrlen);
        loopback = kp_inet_isloopback(&addr) != 0;
    }
    kp_freeaddrinfo(res);
    if (loopback) {
        errinfo *e = msg_create(138901, 0, "%s: The hostname '%s' is resolved to the loopback address.",
                                STX_KIND_TEXT, fn, STX_KIND_HOST, host);
        qvb_logger_error_line_level(logger, 0, e);
        err_free(e);
        return nullptr;
    }
    return xstrdup(host);
}

qvb_err_t *qvb_get_canonical_clientname(const char *server, const char *client, char **result)
{
    const char *fn = "qvb_get_canonical_clientname";
    if (server == nullptr || *server == 0)
        return host_error(fn, QVB_COMP_UTIL, QVB_ERR_MISSING, 68655, "The Brellix server was not specified.");
    if (client == nullptr || *client == 0)
        return host_error(fn, QVB_COMP_UTIL, QVB_ERR_MISSING, 68656, "The Brellix client was not specified.");
    if (result == nullptr)
        return host_error(fn, QVB_COMP_UTIL, QVB_ERR_MISSING, 68657,
                          "The parameter 'the_canonical' is NULL.  It must be a valid pointer.");
    *result = nullptr;
    resdb *db = nullptr;
    if (errinfo *e = bxr_resdb_net(server, &db)) {
        qvb_err_t *err = qvb_err_create_with_info(fn, QVB_COMP_UTIL, QVB_ERR_CLIENTNAME, e);
        err_free(e);
        return err;
    }
    // The lookup's database is the caller's again afterwards.
    struct resdb *before = get_clientname_db();
    set_clientname_db(db);
    char *name = clientname(client);
    set_clientname_db(before);
    resdb_close(&db);
    if (name == nullptr || *name == 0) {
        free(name);
        return host_error(fn, QVB_COMP_UTIL, QVB_ERR_CLIENTNAME, 68658,
                          "The canonical client name could not be obtained from the Brellix server.");
    }
    *result = name;
    return nullptr;
}

qvb_err_t *qvb_get_client_attrs(attrlist *list)
{
    if (list == nullptr)
        return host_error("qvb_get_client_attrs", QVB_COMP_CLIENTATTR, QVB_ERR_BADVALUE, 74864,
                          "Invalid attribute list");
    attrlist desc = get_client_attrs();
    attrlist_merge(&desc, list);
    attrlist_free(desc);
    kp_ifaddress *ifs = nullptr;
    if (kp_get_ifaddresses(&ifs) != 0) return nullptr;
    vallist addrs = nullptr;
    val *tail = nullptr;
    for (kp_ifaddress *i = ifs; i != nullptr; i = i->next) {
        if (kp_inet_isloopback(&i->addr)) continue;
        char text[KP_INET_ADDRSTR_SIZE];
        if (kp_inet_ntop(&i->addr, text, sizeof text) != nullptr) vallist_append(&addrs, &tail, text);
    }
    kp_free_ifaddresses(ifs);
    if (addrs != nullptr) attrlist_setlist_nodup(list, "IP address", addrs);
    return nullptr;
}

errinfo *qvb_verify_pool_name(qvb_logger_t *logger, const char *server, const char *pool)
{
    const char *fn = "qvb_verify_pool_name";
    qvb_logger_entering(logger, fn);
    errinfo *e = nullptr;
    if (server == nullptr || *server == 0) {
        e = msg_create(182187, 50000, "Unable to determine the Brellix server name.");
    } else if (pool == nullptr || *pool == 0) {
        e = msg_create(182188, 50000, "Unable to determine the Brellix pool name.");
    } else {
        resdb *db = nullptr;
        e = bxr_resdb_net(server, &db);
        if (e != nullptr) {
            qvb_logger_call_finished(logger, "bxr_resdb_net", e);
        } else {
            e = is_valid_pool(db, pool, 1);
            if (e != nullptr) qvb_logger_call_finished(logger, "is_valid_pool", e);
            resdb_close(&db);
        }
    }
    qvb_logger_exiting_errinfo(logger, fn, e);
    return e;
}

void qvb_get_lib_dir(qvb_logger_t *logger, const char *name, vallist dirs, char **result)
{
    const char *fn = "qvb_get_lib_dir";
    qvb_logger_entering(logger, fn);
    if (result != nullptr) {
        free(*result);
        *result = nullptr;
    }
    if (result == nullptr || name == nullptr || *name == 0) {
        qvb_logger_exiting(logger, fn, nullptr);
        return;
    }
    std::string path;
    for (val *d = dirs; d != nullptr; d = d->next)
        path += std::string(d->text) + ":";
    const char *ld = kp_getenv("LD_LIBRARY_PATH");
    if (ld != nullptr) path += ld;
    if (path.size() > QVB_LIB_PATH_SIZE - 1) path.resize(QVB_LIB_PATH_SIZE - 1);
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t colon = path.find(':', pos);
        if (colon == std::string::npos) colon = path.size();
        std::string dir = path.substr(pos, colon - pos);
        pos = colon + 1;
        if (dir.empty()) continue;
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
        if (kp_access(candidate.c_str(), F_OK) != 0) continue;
        const char *full = fullpath(dir.c_str()); // the thread's buffer
        std::string found = full != nullptr ? full : dir;
        qvb_logger_printf(logger, 5, "Using %s as %s directory.", found.c_str(), name);
        if (found.empty() || found.back() != '/') found += "/";
        *result = xstrdup(found.c_str());
        break;
    }
    qvb_logger_exiting(logger, fn, nullptr);
}
