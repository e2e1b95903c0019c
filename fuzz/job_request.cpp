// The configurations of kelcon's backup and recovery requests over any
// request: the "arguments" object is read as each command reads it (and the
// job identifier checked), which must end in a configuration or one of the
// readers' exceptions. Members that turn on the debug log are left out, so
// that no run fills the logs folder.
#include "agent/controller/BackupConfig.h"
#include "agent/controller/JobFiles.h"
#include "agent/controller/RecoveryConfig.h"
#include "fuzz/fuzzinput.h"

#include <exception>
#include <jansson.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace
{

void dropDebug(json_t *value)
{
    if (json_is_object(value)) {
        json_object_del(value, "debugEnabled");
        const char *name;
        json_t *member;
        json_object_foreach(value, name, member) dropDebug(member);
    } else if (json_is_array(value)) {
        for (size_t i = 0; i < json_array_size(value); i++)
            dropDebug(json_array_get(value, i));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kpfuzz::install_root("jobrequest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_error_t err;
    json_t *doc = json_loadb(reinterpret_cast<const char *>(data), size, 0, &err);
    if (doc == nullptr) return 0;
    dropDebug(doc);
    libcpp::JSONNode arguments(json_object_get(doc, "arguments"), false);
    try {
        AgentErrorList errors;
        fsBackupCfg backup(arguments, errors);
        std::string password = convertPassword(backup.password, backup.aesEncrypted, backup.traceContext);
        json_t *id =
            json_object_get(json_object_get(arguments.Value(), "backupArguments"), "parentSessionId");
        if (json_is_string(id)) checkJobIdentifier(json_string_value(id));
    } catch (const std::exception &) {
    }
    try {
        fsRecoveryCfg recovery(arguments);
        std::string password =
            convertPassword(recovery.password, recovery.aesEncrypted, recovery.traceContext);
        json_t *id =
            json_object_get(json_object_get(arguments.Value(), "restoreArguments"), "parentSessionId");
        if (json_is_string(id)) checkJobIdentifier(json_string_value(id));
    } catch (const std::exception &) {
    }
    json_decref(doc);
    return 0;
}
