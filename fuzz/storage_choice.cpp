// The storage-node and zone choice over resources from the input, as the
// resource database answers them: the first piece (a 32-bit length and its
// bytes) is the server's encoded resource list, the second the media
// database's answer to the volume fetch. Then one byte picks the device
// type, the mode and whether the zones restrict the choice, and the client,
// jukebox, volume and user zone follow as texts ended by NUL. Every choice
// either names a host or nothing; nothing leaks.
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/snodes.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/storage/jbhost.h"
#include "fuzz/fuzzinput.h"
#include "tests/bxr/lib/media/memresdb.h"
#include "tests/bxr/lib/replayclnt.h"
#include "tests/support/loopback_names.h"

#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

std::string piece(kpfuzz::input &in)
{
    uint32_t n = in.u32();
    size_t take = n < in.left() ? n : in.left();
    std::string r;
    for (size_t i = 0; i < take; i++)
        r += (char)in.byte();
    return r;
}

const char *opt(const std::string &s)
{
    return s.empty() ? nullptr : s.c_str();
}

void take(char *s)
{
    kpfuzz::check(s == nullptr || strlen(s) < 1u << 20, "a chosen name is a text");
    free(s);
}

char this_host[256];

// Host names from the input are compared, never looked up: only numeric
// addresses, this host and the loopback names resolve.
int numeric_resolver(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    struct addrinfo h = hints != nullptr ? *hints : addrinfo{};
    if (name != nullptr && strcmp(name, this_host) != 0 && !kp_inet_isloopback_name(name))
        h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(name, service, &h, res);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gethostname(this_host, sizeof this_host - 1);
    kptest::name_v6_loopback(numeric_resolver);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string resources = piece(in), vol = piece(in);
    uint8_t pick = in.byte();
    std::string client = in.text(), jukebox = in.text(), volume = in.text(), zone = in.text();
    kptest::memresdb m;
    reslist *decoded = (reslist *)calloc(1, sizeof *decoded);
    XDR x;
    __krzm_xdrmem_create(&x, resources.data(), (unsigned)resources.size(), XDR_DECODE);
    bool ok = xdr_reslist(&x, decoded);
    xdr_destroy(&x);
    if (ok)
        for (reslist *r = decoded; r != nullptr; r = r->next) {
            resource *c = res_new(&r->rl_id, attrlist_dup(r->rl_attrs));
            if (c != nullptr) m.res.push_back(c);
        }
    XDR f;
    f.x_op = XDR_FREE;
    xdr_reslist(&f, decoded);
    free(decoded);

    kptest::replayclnt clnt({vol});
    const char *devtypes[] = {"adv_file", "ndmp", "Dovrel", nullptr};
    const char *devtype = devtypes[pick & 3];
    reslist *zones = nullptr;
    if (pick & 4) err_free(get_rdzs_for_volumes(&m.db, nullptr, &zones));
    take(jukebox_device_host_2(&m.db, opt(client), "bxsrv", opt(jukebox), opt(volume), devtype, zones,
                               opt(zone), (pick & 8) ? JB_MODE_RECOVER : 0));
    loc_volid_cache cache;
    memset(&cache, 0, sizeof cache);
    volid_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = 5;
    id.bytes[7] = 1;
    char *snode = nullptr, *volname = nullptr;
    if (!loc_volid_2(&m.db, (pick & 16) ? "ndmp" : (pick & 32) ? "dovrel" : nullptr, &snode, &volname, "bxsrv",
                     opt(client), &id, zones, opt(zone), 0, &cache))
        kpfuzz::check(snode == nullptr && volname == nullptr, "no choice names nothing");
    take(snode);
    take(volname);
    memset(&id, 0, sizeof id);
    char *s2 = nullptr, *v2 = nullptr;
    loc_volid_2(&m.db, nullptr, &s2, &v2, "bxsrv", nullptr, &id, nullptr, nullptr, 0, &cache);
    take(s2);
    take(v2);
    take(find_recover_snode_from_client(&m.db, "bxsrv", opt(client)));
    int valid = 0;
    char *named = nullptr;
    err_free(is_valid_snode(&m.db, "bxsrv", client.c_str(), &valid, &named));
    kpfuzz::check(valid || named == nullptr, "only a storage node is named");
    take(named);
    take(get_servername_from_rap(&m.db, "bxsrv"));
    take(get_attr_rdz_name(&m.db, "bxsrv", "client", opt(client) ? client.c_str() : "c1"));
    vallist clones = get_clone_snodes_by_snode(&m.db, "bxsrv", opt(client) ? client.c_str() : "node1");
    vallist_free(clones);
    vallist_free(get_client_vl(&m.db, client.c_str(), "storage nodes"));
    reslist_free(zones);
    mif_t *mi = get_mif_t_varp();
    mif_cache_reset(mi, 0);
    mmdb_set_err(mi, nullptr);
    mi->retry_since = 0;
    mi->retry_count = 0;
    mi->reconnected = 0;
    return 0;
}
