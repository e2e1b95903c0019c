// The server's resources for the device, storage-node and zone tests: a
// directory resource database in the test's own folder, filled from short
// descriptions, and a resolver that knows the storage-node hosts by short
// and full names (and nothing else called node* or *.example).
#pragma once

#include "bxr/lib/resdb/resdb_dir.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_inet.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace kptest
{

// node1 .. node4 and bxsrv, each also as <name>.example, on addresses of their own.
inline int node_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                            struct addrinfo **res)
{
    static const char *const hosts[] = {"node1", "node2", "node3", "node4", "bxsrv"};
    if (name == nullptr) return getaddrinfo(name, service, hints, res);
    for (int i = 0; i < 5; i++) {
        std::string full = std::string(hosts[i]) + ".example";
        if (strcasecmp(name, hosts[i]) != 0 && strcasecmp(name, full.c_str()) != 0) continue;
        struct addrinfo num = {};
        num.ai_flags = AI_NUMERICHOST;
        num.ai_socktype = SOCK_STREAM;
        std::string addr = "192.0.2." + std::to_string(31 + i);
        int rc = getaddrinfo(addr.c_str(), service, &num, res);
        if (rc == 0) (*res)->ai_canonname = strdup(full.c_str());
        return rc;
    }
    if (strncmp(name, "node", 4) == 0 || strstr(name, "example") != nullptr || strcmp(name, "bxsrv") == 0)
        return EAI_NONAME;
    return getaddrinfo(name, service, hints, res);
}

// The reverse side of node_getaddrinfo: 192.0.2.31 .. 35 are named by their full names.
inline int node_getnameinfo(const struct sockaddr *sa, socklen_t len, char *host, socklen_t hostlen,
                            char *serv, socklen_t servlen, int flags)
{
    static const char *const hosts[] = {"node1", "node2", "node3", "node4", "bxsrv"};
    const struct sockaddr_in *s4 = (const struct sockaddr_in *)sa;
    if (sa->sa_family == AF_INET && host != nullptr && !(flags & NI_NUMERICHOST)) {
        uint32_t a = ntohl(s4->sin_addr.s_addr);
        if (a >= 0xC000021Fu && a <= 0xC0000223u) {
            snprintf(host, hostlen, "%s.example", hosts[a - 0xC000021Fu]);
            return 0;
        }
    }
    return loopback_getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

struct dirresdb {
    using attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;
    kptest::tempdir tmp;
    resdb *db = nullptr;

    dirresdb()
    {
        resolve();
        set_appdir(tmp.path().c_str());
        attrlist folders = nullptr;
        attrlist_add(&folders, tmp.file("db").c_str(), nullptr);
        errinfo *e = resdb_dir(folders, 2, 0700, &db);
        attrlist_free(folders);
        EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
    }
    ~dirresdb()
    {
        resdb_close(&db);
        set_appdir(nullptr);
        kp_resolver_config(nullptr);
    }
    // Installs the resolver of the storage-node hosts (again, after a fixture that set its own).
    static void resolve()
    {
        kp_resolver_methods m = {node_getaddrinfo, nullptr, node_getnameinfo};
        kp_resolver_config(&m);
    }
    // Creates a resource of type named name with the further attributes.
    void add(const char *type, const char *name, const attrs &more = {})
    {
        resource r;
        memset(&r, 0, sizeof r);
        attrlist_add(&r.res_attrs, "type", type);
        attrlist_add(&r.res_attrs, "name", name);
        for (const auto &a : more) {
            attrlist_add(&r.res_attrs, a.first.c_str(), nullptr);
            for (const std::string &v : a.second)
                attrlist_add(&r.res_attrs, a.first.c_str(), v.c_str());
        }
        errinfo *e = db->ops->create(db, &r);
        EXPECT_EQ(e, nullptr) << name << ": " << (e != nullptr ? e->text : "");
        attrlist_free(r.res_attrs);
    }
};

} // namespace kptest
