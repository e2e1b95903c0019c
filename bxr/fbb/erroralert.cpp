// Coded error records of assets: the codes the backup run sets.
#include "bxr/fbb/erroralert.h"

#include <string.h>

namespace
{

struct alertentry {
    const char *code;
    const char *names[4];
};

// The argument names of the codes whose names the run relies on; the
// arguments of other codes are added as the run sets them.
const alertentry alerttable[] = {
    {"ABF0001", {"assetName", "backupTime", "errString", nullptr}},
};

} // namespace

void set_error_alert_code(ErrorAlert &alert, const ustring &key)
{
    if (!alert.code.empty()) return;
    alert.code = key;
    for (const alertentry &e : alerttable) {
        if (strcmp(e.code, key.c_str()) != 0) continue;
        for (const char *n : e.names)
            if (n != nullptr) alert.arguments.emplace_back(n, ustring());
    }
}

void set_error_alert_argument(ErrorAlert &alert, const ustring &name, const ustring &value)
{
    for (auto &a : alert.arguments) {
        if (a.first != name) continue;
        if (a.second.empty()) a.second = value;
        return;
    }
    alert.arguments.emplace_back(name, value);
}
