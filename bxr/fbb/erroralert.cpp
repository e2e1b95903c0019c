// Coded error records of assets: the codes the backup run sets.
#include "bxr/fbb/erroralert.h"

#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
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
    {"ABF0008", {"assetName", "cmpName", "errString", nullptr}},
    {"ABF0027", {"assetName", "errString", nullptr, nullptr}},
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

bool write_error_alert_file(const ErrorAlert &alert, const ustring &path)
{
    if (path.empty()) return false;
    json_t *args = json_object();
    for (auto &a : alert.arguments)
        json_object_set_new(args, a.first.c_str(), json_string(a.second.c_str()));
    json_t *top = json_object();
    json_object_set_new(top, "code", json_string(alert.code.c_str()));
    json_object_set_new(top, "message", json_string(alert.message.c_str()));
    json_object_set_new(top, "remediation", json_string(alert.remediation.c_str()));
    json_object_set_new(top, "vendorSpecificMessage", json_string(alert.vendormessage.c_str()));
    json_object_set_new(top, "arguments", args);
    char *text = json_dumps(top, JSON_PRESERVE_ORDER | JSON_COMPACT);
    json_decref(top);
    FILE *f = text != nullptr ? fopen(path.c_str(), "a") : nullptr;
    bool ok = f != nullptr && fprintf(f, "%s\n", text) > 0;
    if (f != nullptr && fclose(f) != 0) ok = false;
    free(text);
    return ok;
}
