/*
** The client description for the backup server and the host's address
** list: what the system description reports, left out where it has none.
*/
#include "bxr/lib/media/clientattrs.h"

#include "agentbase/cluster/clu.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_time.h"

#include <inttypes.h>
#include <stdio.h>

// Builds the attribute list that describes this host and the list of its network addresses. The
// description is put together in a fixed order: version texts, then what the system description
// call reports, then the clock, and last the cluster values, which replace what was set before
// them. The call goes through one pointer shared by the whole process, so a replacement holds for
// later descriptions until it is set back.
#define NUMBER_SIZE 65 /* bytes of a formatted number */

namespace
{
int (*Sysdesc)(kp_sysdesc *) = sysdesc;
}

void client_attrs_set_sysdesc(int (*desc)(kp_sysdesc *out))
{
    Sysdesc = desc != nullptr ? desc : sysdesc;
}

/* Sets name to text unless it is empty or begins with a blank. */
static void set_text(attrlist *l, const char *name, const char *text)
{
    if (text[0] != '\0' && text[0] != ' ') attrlist_set(l, name, text);
}

attrlist get_client_attrs(void)
{
    attrlist l = nullptr;
    attrlist_set(&l, "version", CLIENT_ATTRS_VERSION);
    attrlist_set(&l, "Brellix version", CLIENT_ATTRS_VERSION);
    char num[NUMBER_SIZE];
    kp_sysdesc d = {};
    // A nonzero return skips the whole hardware part; the versions and the system time are still
    // sent.
    if (Sysdesc(&d) == 0) {
        set_text(&l, "arch", d.arch);
        set_text(&l, "kernel arch", d.kernel_arch);
        set_text(&l, "CPU type", d.cpu_type);
        set_text(&l, "machine type", d.machine_type);
        set_text(&l, "OS", d.os);
        set_text(&l, "client OS type", d.client_os_type);
        // A negative count means unknown and is left out, while 0 is a real answer and goes out as
        // "0".
        if (d.ncpus >= 0) {
            snprintf(num, sizeof num, "%d", (int)d.ncpus);
            attrlist_set(&l, "CPUs", num);
        }
        if (d.ndisks >= 0) {
            snprintf(num, sizeof num, "%d", (int)d.ndisks);
            attrlist_set(&l, "disks", num);
        }
        if (d.space_used != 0) {
            snprintf(num, sizeof num, "%" PRIu64, d.space_used);
            attrlist_set(&l, "MB used", num);
        }
    }
    snprintf(num, sizeof num, "%lld", (long long)kp_time(nullptr));
    attrlist_set(&l, "system time", num);
    if (clu_is_cluster_host()) {
        // Must follow the block above, since it overrides the processor count reported there.
        attrlist_set(&l, "CPUs", "0");
        char host[64] = "";
        kp_getlocalhost(host, sizeof host);
        attrlist_set(&l, "physical hostname", host);
    }
    return l;
}

vallist get_network_vallist(void)
{
    kp_ifaddress *list = nullptr;
    if (kp_get_ifaddresses(&list) != 0) return nullptr;
    vallist out = nullptr;
    for (kp_ifaddress *i = list; i != nullptr; i = i->next) {
        if (kp_inet_isloopback(&i->addr)) continue;
        char text[47];
        // An address that has no text form is dropped and the walk goes on.
        if (kp_inet_ntop(&i->addr, text, sizeof text) != nullptr) vallist_add(&out, text);
    }
    kp_free_ifaddresses(list);
    return out;
}
