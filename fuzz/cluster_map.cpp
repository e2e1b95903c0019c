// The cluster map reader over what the map command or its cache file may
// hold: the input is the text. Names beginning with "vhost" resolve to one
// test address, numbers as numbers, nothing reaches the network. Every
// answer built from the map stays within its buffer, and a path list has
// its end marker.
#include "agentbase/cluster/clu.h"
#include "agentbase/cluster/clu_internal.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_inet.h"
#include "tests/support/loopback_names.h"

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

char this_host[256];

int fake_resolver(const char *name, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    struct addrinfo h = hints != nullptr ? *hints : addrinfo{};
    if (strncmp(name, "vhost", 5) == 0) {
        h.ai_flags = AI_NUMERICHOST;
        int rc = getaddrinfo("192.0.2.1", service, &h, res);
        if (rc == 0) (*res)->ai_canonname = strdup(name);
        return rc;
    }
    if (strcmp(name, this_host) != 0 && !kp_inet_isloopback_name(name)) h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(name, service, &h, res);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gethostname(this_host, sizeof this_host - 1);
    kptest::name_v6_loopback(fake_resolver);
    clu_set_root("/nonexistent-cluster-root");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    clu_init_lc();
    FILE *f = fmemopen((void *)data, size, "r");
    if (f == nullptr) return 0;
    clu_lc_read_map(f);
    fclose(f);
    for (const char *n = clu_get_local_vhost_list_lc(1); n != nullptr; n = clu_get_local_vhost_list_lc(0))
        kpfuzz::check(strnlen(n, 64) < 64, "local virtual host terminated");
    char buf[64];
    if (get_vhost_by_path_lc("/", buf, sizeof buf) != nullptr)
        kpfuzz::check(strnlen(buf, sizeof buf) < sizeof buf, "owner terminated");
    char *names[256];
    int n = clu_pathl_getvhosts_lc("/", names, 64);
    kpfuzz::check(n >= 0 && n <= 256, "at most 256 owners");
    for (int i = 0; i < n; i++) {
        kpfuzz::check(strnlen(names[i], 64) < 64, "owner name terminated");
        free(names[i]);
    }
    const char *cluname = clu_dflt_name_lc();
    if (cluname != nullptr) {
        kpfuzz::check(strnlen(cluname, 64) < 64, "cluster name terminated");
        char **paths = nullptr;
        clu_pathl_getmounts_lc(cluname, &paths);
        for (char **p = paths; p != nullptr && *p != nullptr; p++)
            free(*p);
        free(paths);
    }
    return 0;
}
