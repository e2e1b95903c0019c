// The built-in network check of the engine's diagnostics.
#include "quillet/restore/netcheck.h"

#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/io/sock.h"
#include "quillet/options/utar_flags_info.h"

int validateNetwork(utar_flags_info &flags)
{
    int result = 0;
    if (sock::libinit(flags.encrypt, flags.encrypt_strength, ustring(), false) != 0) {
        result = -1;
    } else {
        bool any = false;
        const char *s = flags.server.c_str();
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
