// The Serviceguard readers over what its commands and mapping file may hold:
// the first byte picks the node status output (0), or the package list and
// then, after a NUL, the mapping file (1). Names resolve only as numbers, so
// no input reaches the network. The owner of a path stays within its
// buffer.
#include "agentbase/cluster/clu.h"
#include "agentbase/cluster/clu_internal.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_inet.h"
#include "tests/support/loopback_names.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

char this_host[256];

// This host's own name still resolves, for the library's start-up check.
int numeric_only(const char *name, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    struct addrinfo h = hints != nullptr ? *hints : addrinfo{};
    if (strcmp(name, this_host) != 0 && !kp_inet_isloopback_name(name)) h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(name, service, &h, res);
}

FILE *memory(const std::string &text)
{
    return fmemopen((void *)text.data(), text.size(), "r");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gethostname(this_host, sizeof this_host - 1);
    kptest::name_v6_loopback(numeric_only);
    clu_set_root("/nonexistent-cluster-root");
    clu_init_hp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t kind = in.byte();
    if (kind % 2 == 0) {
        std::string text = in.rest();
        if (text.empty()) return 0;
        FILE *f = memory(text);
        int up = clu_hp_read_node_status(f);
        fclose(f);
        kpfuzz::check(up == 0 || up == 1, "node status is up or not");
        return 0;
    }
    std::string packages = in.text(), mapping = in.rest();
    clu_init_hp();
    if (!packages.empty()) {
        FILE *f = memory(packages);
        clu_hp_read_packages(f);
        fclose(f);
    }
    if (!mapping.empty()) {
        FILE *f = memory(mapping);
        clu_hp_read_mapping(f);
        fclose(f);
    }
    char buf[64];
    if (get_vhost_by_path_hp("/", buf, sizeof buf) != nullptr)
        kpfuzz::check(strnlen(buf, sizeof buf) < sizeof buf, "owner terminated");
    return 0;
}
