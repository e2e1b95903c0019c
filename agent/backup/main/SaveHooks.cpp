// The save command's calls into the catalogue and the alert table.
#include "agent/backup/main/SaveHooks.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/backup/catalogue/NaturalIdInfo.h"
#include "agent/backup/main/ErrorAlert.h"
#include "bxr/save/agenthooks.h"
#include "liblocal/debug.h"
#include "quillet/base/errfailure.h"

#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> attr_map(attrlist attrs)
{
    std::map<std::string, std::string> m;
    for (attr *a = attrs; a != nullptr; a = a->next)
        m[a->name] = a->values != nullptr ? a->values->text : "";
    return m;
}

FwdbJob job_of(const save_catalogue_set *set)
{
    FwdbJob job;
    job.attributes = attr_map(set->attrs);
    job.assetName = set->name;
    job.savesetId = (uint64_t)set->savetime;
    job.startTime = set->savetime;
    return job;
}

// The routines of the save library's table (bxr/save/agenthooks.h) answer
// it as its own routines do, with an errinfo: the catalogue's failure
// becomes one here.
errinfo *insert_meta_rec(const save_catalogue_set *set, sqlite3 *db, uint64_t bytes,
                         const std::vector<std::string> &files, const char *level, const char *natural_id)
{
    try {
        insert_meta_rec_record(set->name, db, job_of(set), set->client, bytes, files, level, natural_id);
    } catch (const std::exception &x) {
        return errfailure::to_errinfo(x, 55000);
    }
    return nullptr;
}

errinfo *record_backup(const save_catalogue_set *set, uint64_t bytes, const std::vector<std::string> &files,
                       const char *level, const char *natural_id)
{
    // The row goes into the data target's catalogue as well as the local one, so
    // that a recovery that asks the data target finds the backup at once.
    const FwdbJob job = job_of(set);
    DataTargetStructure dt;
    FwdbConnection *target = nullptr;
    // Without its connection the row goes into the local catalogue alone.
    try {
        get_data_target_structure_from_attr_list(job.attributes, &dt);
        try {
            target = create_data_target_connection(&dt);
        } catch (const errfailure &x) {
            if (Debug >= 1)
                debugprintf("Unable to connect to the data target for its catalogue: %s.\n", x.what());
        }
    } catch (const errfailure &) {
        target = nullptr;
    }
    errinfo *e = nullptr;
    try {
        fwdb_record_backup(set->name, job, set->client, bytes, files, level, "BBB", natural_id, target);
    } catch (const std::exception &x) {
        e = errfailure::to_errinfo(x, 55000);
    }
    if (target != nullptr) {
        close_data_target_connection(target);
        delete target;
    }
    free_data_target_structure(&dt);
    return e;
}

const char *alert_host_name()
{
    return get_error_alert_context().hostName;
}

} // namespace

void register_save_agent_hooks()
{
    save_agent_hooks h = {};
    h.natural_id = get_naturalId_info;
    h.insert_meta_rec = insert_meta_rec;
    h.record_backup = record_backup;
    h.set_alert_code = set_error_alert_code;
    h.set_alert_argument = set_error_alert_argument;
    h.fill_alert_arguments = fill_error_alert_arguments;
    h.set_backup_alert = set_backup_error_alert;
    h.alert_host_name = alert_host_name;
    set_save_agent_hooks(&h);
}
