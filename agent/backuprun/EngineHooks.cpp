// The engine's calls into the work order readers and filter conditions, the
// catalogue, the alert table, the cluster list, the agent bus and the NAS
// connection.
#include "agent/backuprun/EngineHooks.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/main/FilterConditions.h"
#include "agent/backup/main/JsonCursors.h"
#include "agent/backup/main/RecordCache.h"
#include "agent/backup/main/WorkOrderReader.h"
#include "agent/backup/nas/fwdNasLibConn.h"
#include "agentbase/agentbus/agentbus.h"
#include "agentbase/appcommon/CpuThrottle.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "quillet/base/errfailure.h"
#include "quillet/fbb/agenthooks.h"

#include <list>
#include <map>
#include <string>
#include <utility>

namespace {

// Fills both maps under the asset name. emplace keeps the entry that is already there, so of two
// records with one name the first one counts, and so does anything the caller had put in before.
// The loop uses the reader's fields before its own first read_current(), so begin() has to leave
// the first record loaded.
void read_asset_records(json_t *assets, json_t *bus, std::map<std::string, std::string> &taskIds,
                        std::map<std::string, std::string> &traceContexts, std::string &agentBus)
{
    AssetInfoReader reader(assets);
    reader.begin();
    while (reader.index < reader.size) {
        taskIds.emplace(reader.assetName, reader.taskId);
        traceContexts.emplace(reader.assetName, reader.assetTraceContext);
        // The index moves first and the next record is read only while it is in range, so
        // read_current() is not called past the last record.
        if (++reader.index < reader.size) reader.read_current();
    }
    agentBus = AgentBusReader(bus).text();
}

// The same JSON object serves twice: the factory chooses the kind of condition from it, then the
// new condition takes its values from it.
ConditionPtr make_condition(json_t *object)
{
    ConditionPtr made = ConditionFactory::create(object);
    made->init_from_json(object);
    return made;
}

// The kind is fixed here, so the factory is not asked. The result goes back as the common pointer
// type, and the engine handles it like the ones from make_condition.
ConditionPtr make_include_condition(json_t *list)
{
    auto c = std::make_shared<IncludeCondition>();
    c->init_from_json(list);
    return c;
}

// The engine's file record and the conditions' own type are separate structures, joined only by
// this field by field copy. A field that a condition starts to use must be added here too, or the
// condition sees just its default.
int condition_applies(const Condition &c, const file_attributes &file, int forInclusion)
{
    FileAttributes f;
    f.assetName = file.assetName;
    f.path = file.path;
    f.size = file.size;
    f.creationTime = file.creationTime;
    f.modificationTime = file.modificationTime;
    f.isDirectory = file.isDirectory;
    return c.is_condition_applicable(f, forInclusion);
}

// Appends to the list without clearing it, in the reader's order and with duplicates kept.
void read_chunk_files(json_t *asset, std::list<std::pair<std::string, int64_t>> &files)
{
    FilePathHashReader reader{libcpp::JSONNode(asset, false)};
    reader.begin();
    while (reader.index < reader.size) {
        files.emplace_back(reader.fileName, reader.fileSize);
        if (++reader.index < reader.size) reader.read_current();
    }
}

bool target_backups_of(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                       const std::string &assetName, const char *technology, std::vector<uint64_t> &ids,
                       std::string &error)
{
    return fwdb_data_target_backups_of(t, attributes, assetName, technology, ids, error);
}

std::string backup_damage(FwdbDataTarget &t, const std::string &rec, int64_t ssid, const std::string &fetched)
{
    return fwdb_backup_damage(t, rec, ssid, fetched);
}

void record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                   uint64_t size, const std::vector<std::string> &files, const char *level,
                   const char *technology, const std::string &naturalId, FwdbDataTarget *t)
{
    fwdb_record_backup(assetName, job, basePath, size, files, level, technology, naturalId, t);
}

// The agent bus's C-callable face answers an errinfo; the engine's routine throws it.
void publish_progress(libappcommon::JobStatus *job, const char *text, size_t len)
{
    errfailure::raise(agentbus_publish_progress(job, text, len));
}

void write_alert_file(const ErrorAlert *alert, const char *folder)
{
    write_error_alert_file(alert, folder);
}

int32_t throttle_on_cpu(int32_t ceiling, int64_t *lastCheck, double *lastUtilization, libappcommon::JobStatus *job,
                        libappcommon::CallBackInterface *owner)
{
    return libappcommon::throttleOnCpuUsage(ceiling, lastCheck, lastUtilization, job, owner);
}

// Only whether an entry was found counts; the entry itself is dropped on return.
bool clustered_filesystem(const std::string &mountPoint)
{
    std::shared_ptr<libappcommon::linux_cluster_filesystem_info> entry;
    return libappcommon::find_linux_clustered_filesystem(mountPoint, entry);
}

bool nas_lib_enabled(fwdDataConnection *source)
{
    return source->isNasLibEnabled();
}

// Returns a string of its own, so the caller's text does not depend on the connection's lifetime.
std::string nas_mount_point(fwdDataConnection *source)
{
    return source->getArgs().mountPoint;
}

// Three answers, not a truth value: -1 when the connection is not a fwdNasLibConn, 1 for CIFS, 0
// for any other protocol. A caller that tests it as a bool would take -1 for CIFS.
int nas_over_smb(fwdDataConnection *source)
{
    // The cast also gives null for a null source, so that case answers -1 as well.
    auto *nas = dynamic_cast<fwdNasLibConn *>(source);
    if (nas == nullptr) return -1;
    return nas->getProtocol() == nasfslib::CIFS ? 1 : 0;
}

std::shared_ptr<nasfslib::Nasfsbase> nas_connection(fwdDataConnection *source, int32_t tid)
{
    return source->getConnection(tid);
}

std::shared_ptr<nasfslib::Nasfsbase> nas_reconnect(fwdDataConnection *source, int32_t tid)
{
    return source->reconnect(tid);
}

std::string nas_connect_error(fwdDataConnection *source)
{
    return source->connectError();
}

} // namespace

// Routines whose signature already fits are entered directly; the others go through the wrappers
// above, which adapt types, drop a result or turn an error into an exception. The wrappers have no
// name outside this file, so the table is the only way to reach them.
void register_engine_agent_hooks()
{
    // The table starts zeroed, so a hook that gets no assignment below is a null pointer and not a
    // stray address.
    fbb_agent_hooks h = {};
    h.read_asset_records = read_asset_records;
    h.make_condition = make_condition;
    h.make_include_condition = make_include_condition;
    h.condition_applies = condition_applies;
    h.read_chunk_files = read_chunk_files;
    h.local_catalog_path = fwdb_local_catalog_path;
    h.local_backups_of = fwdb_backups_of;
    h.target_backups_of = target_backups_of;
    h.backup_damage = backup_damage;
    h.record_backup = record_backup;
    h.clear_killed_runs = clear_killed_runs;
    h.set_alert_code = set_error_alert_code;
    h.set_alert_argument = set_error_alert_argument;
    h.fill_alert_arguments = fill_error_alert_arguments;
    h.write_alert_file = write_alert_file;
    h.cluster_host = libappcommon::is_linux_cluster_enabled;
    h.clustered_filesystem = clustered_filesystem;
    h.publish_progress = publish_progress;
    h.throttle_on_cpu = throttle_on_cpu;
    h.nas_lib_enabled = nas_lib_enabled;
    h.nas_mount_point = nas_mount_point;
    h.nas_over_smb = nas_over_smb;
    h.nas_connection = nas_connection;
    h.nas_reconnect = nas_reconnect;
    h.nas_connect_error = nas_connect_error;
    set_fbb_agent_hooks(&h);
}
