// The built-in network checks of the engine's diagnostics.
#include "quillet/restore/netcheck.h"

#include "quillet/base/debug.h"
#include "quillet/base/ipaddr.h"
#include "quillet/base/output.h"
#include "quillet/io/sock.h"
#include "quillet/options/tsocktype.h"
#include "quillet/options/utar_flags_info.h"

#include <vector>

int pingtest(utar_flags_info &flags)
{
    // Runs before the server list is read, so unusable encryption settings give 167 even when no
    // server is named.
    if (sock::libinit(flags.encrypt, flags.encrypt_strength, ustring(), false) != 0) return 167;
    std::vector<ustring> servers;
    // Empty pieces are dropped: "a,,b," leaves a and b, while "," leaves nothing and ends in the
    // return of 1 below.
    for (const ustring &s : flags.server.split(",").tovector())
        if (!s.empty()) servers.push_back(s);
    if (servers.empty()) {
        debug::print("missing value for --hfsaddr flag");
        return 1;
    }
    int result = 0;
    for (const ustring &name : servers) {
        ipaddress address;
        address.set(name, (uint16_t)flags.hfsport);
        // An unresolved name is only reported here; the connection is still attempted with the
        // unset address.
        if (!address.isset()) {
            if (output *o = output::global())
                o->print(1, "<5337>Unable to resolve name \"%s\"", name.c_str());
            else
                debug::print("pingtest  can't resolve name: %s", name.c_str());
        }
        tsocktype kind(flags.encrypt);
        // An unset kind (an encryption name of neither family) has no socket.
        ustring shown = address.text(true);
        debug::print("connecting to %s at %s", name.c_str(), shown.c_str());
        // Reachability only: no version exchange, so any listener answers.
        tcpsock *s = tcpsock::createdarirarid(kind.value, address, 0);
        // Counts as failed until open succeeds, so a null socket is a failure too.
        int failed = 1;
        if (s != nullptr) {
            if (s->open()) failed = 0;
            s->close();
            s->addref();
            s->delref();
        }
        // Never set back to 0, so outcomes of 0, 1, 0 for three servers still return 1.
        if (failed) result = 1;
        debug::print("connecting to %s at %s returns %d", name.c_str(), shown.c_str(), failed);
    }
    debug::print("pingtest returns %d", result);
    return result;
}

int validateNetwork(utar_flags_info &flags)
{
    int result = 0;
    // A failure here skips the server check, so -1 is returned without the message about the flag.
    if (sock::libinit(flags.encrypt, flags.encrypt_strength, ustring(), false) != 0) {
        result = -1;
    } else {
        bool any = false;
        const char *s = flags.server.c_str();
        // One character other than a comma is enough, matching how pingtest drops empty pieces:
        // ",," fails and ",a" passes. Names are not resolved.
        for (const char *p = s; *p != 0; p++)
            if (*p != ',') any = true;
        if (!any) {
            if (output::global() != nullptr) output::global()->print(1, "missing value for --hfsaddr flag");
            result = -1;
        }
    }
    debug::print("validateNetwork returns %d", result);
    return result;
}
