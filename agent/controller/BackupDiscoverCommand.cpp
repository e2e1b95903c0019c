// The backup copy discovery command.
#include "agent/controller/BackupDiscoverCommand.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/controller/ControllerExceptions.h"
#include "agent/controller/MessageVersion.h"
#include "agentbase/appcommon/Identifiers.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_funcname.h"

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

using libappcommon::logger;
using namespace libcpp::JSONExtract;

namespace
{

// A folder of the installation, "" when it cannot be found.
std::string folderText(const char *folder)
{
    return folder != nullptr ? folder : "";
}

const char nullJobId[] = "00000000-0000-0000-0000-000000000000";
const long pageSize = 1000;

ExtractSpec with(ExtractSpec spec, std::list<ExtractSpec> children)
{
    spec.children = std::move(children);
    return spec;
}

std::string col(char **values, int i)
{
    return values[i] != nullptr ? values[i] : "";
}

std::string unlessNullText(const std::string &s)
{
    return s == "(null)" ? "" : s;
}

// The pieces of the files text between "#" characters that are not empty.
std::list<std::string> splitCatalogFileList(const std::string &files)
{
    std::list<std::string> out;
    size_t at = 0;
    while (at < files.size()) {
        size_t end = files.find('#', at);
        if (end == std::string::npos) end = files.size();
        if (end > at) out.push_back(files.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The file paths of the files text's JSON form: {"files": [{"file": {"name": ...}}, ...]}.
std::list<std::string> parseCatalogFileListJson(const std::string &files)
{
    std::list<std::string> out;
    json_t *root = json_loadb(files.data(), files.size(), 0, nullptr);
    json_t *list = json_object_get(root, "files");
    for (size_t i = 0; i < json_array_size(list); i++) {
        json_t *name = json_object_get(json_object_get(json_array_get(list, i), "file"), "name");
        if (json_is_string(name)) out.emplace_back(json_string_value(name), json_string_length(name));
    }
    json_decref(root);
    return out;
}

std::string lowerC(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return out;
}

bool hasNaturalIdColumn(sqlite3 *db)
{
    sqlite3_stmt *st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('tbl_backups');", -1, &st, nullptr) ==
        SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char *n = sqlite3_column_text(st, 0);
            if (n != nullptr && strcmp((const char *)n, "naturalId") == 0) found = true;
        }
    sqlite3_finalize(st);
    return found;
}

} // namespace

BackupDiscoverCommand::~BackupDiscoverCommand()
{
    closeResultsFile();
}

std::string BackupDiscoverCommand::indentText(int count)
{
    return std::string(count > 0 ? (size_t)count : 0, ' ');
}

std::string BackupDiscoverCommand::intToText(long value)
{
    return std::to_string(value);
}

void BackupDiscoverCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *args = request_.GetPath("arguments", "discoveryArguments", nullptr);
    if (args == nullptr) throw discoverException("copyDiscoveryContextList cannot be empty");
    ExtractRoot(args).Extract(Node("resultsFilename", &resultsFilename, false));
    json_t *list = json_object_get(args, "copyDiscoveryContextList");
    size_t count = json_is_array(list) ? json_array_size(list) : 0;
    if (count == 0) throw discoverException("copyDiscoveryContextList cannot be empty");
    for (size_t i = 0; i < count; i++) {
        json_t *element = json_array_get(list, i);
        std::string name, start;
        std::list<std::string> ids;
        ExtractRoot(element).Extract(
            with(Node("asset"), {Node("name", &name, false),
                                 with(Node("naturalIds"), {with(ArrayAll(), {ArrayValues(&ids, false)})})}));
        if (ids.empty())
            throw libcpp::JSONNode::JSONNodeException(
                "Cannot retrieve value for the mandatory parameter: naturalIds");
        if (name.empty())
            throw libcpp::JSONNode::JSONNodeException(
                "Cannot retrieve value for the mandatory parameter: name");
        ExtractRoot(element).Extract(Node("lastBackupEndTime", &start, false));
        if (start.empty()) start = "0";
        for (size_t at = name.find("\\\\"); at != std::string::npos; at = name.find("\\\\", at + 1))
            name.replace(at, 2, "\\");
        CopyDiscoveryContext c;
        c.naturalId = ids.front();
        c.name = name;
        c.lastBackupEndTime = start;
        contexts.push_back(c);
    }
}

bool BackupDiscoverCommand::makeResultsFile()
{
    if (!resultsFilename.empty()) return true;
    std::string path = folderText(find_bxrtmpdir()) + "/backup-discover-XXXXXX";
    if (path.size() > 12287) return false;
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = kp_mkstemp(name.data());
    if (fd < 0) return false;
    close(fd);
    resultsFilename = name.data();
    createdResultsFile = true;
    return true;
}

void BackupDiscoverCommand::closeResultsFile()
{
    if (resultsFile != nullptr) fclose(resultsFile);
    resultsFile = nullptr;
}

void BackupDiscoverCommand::dropResultsFile()
{
    closeResultsFile();
    if (createdResultsFile) kp_unlink_file(resultsFilename.c_str());
}

int BackupDiscoverCommand::copyRowCallback(void *data, int columns, char **v, char **)
{
    if (columns != 19 && columns != 16) return 1;
    CatalogCopyRow r;
    r.transactionId = col(v, 0);
    r.savesetName = col(v, 1);
    r.backupLevelType = col(v, 2) == "full" ? "GEN0" : "SYNTHETIC";
    r.subTechnology = col(v, 3);
    r.startTime = col(v, 4);
    r.sizeInBytes = col(v, 6);
    r.devicePath = col(v, 7);
    r.zqHost = col(v, 8);
    r.zqUser = col(v, 9);
    r.files = col(v, 11);
    r.jobId = col(v, 14);
    r.scheduled = r.jobId != nullJobId;
    if (r.jobId == nullJobId) r.jobId = "";
    r.technology = "APP_DIRECT";
    r.retentionLockStatus = "ALL_COPIES_UNLOCKED";
    r.backupLevel = "FULL";
    if (columns == 19) {
        r.naturalId = unlessNullText(col(v, 16));
        r.clientName = unlessNullText(col(v, 18));
        r.metadata = unlessNullText(col(v, 12));
        r.endTime = v[17] == nullptr || col(v, 17) == "0" ? r.startTime : col(v, 17);
    } else {
        r.metadata = col(v, 12);
        r.endTime = r.startTime;
    }
    static_cast<std::list<CatalogCopyRow> *>(data)->push_back(std::move(r));
    return 0;
}

bool BackupDiscoverCommand::runCatalogQuery(sqlite3 *db, const std::string &query,
                                            const std::vector<const char *> &values,
                                            std::list<CatalogCopyRow> &rows)
{
    char *error = nullptr;
    int rc = exec_bound_sql_with_retry(db, query.c_str(), values, copyRowCallback, &rows, &error);
    if (rc == SQLITE_OK) {
        sqlite3_free(error);
        return true;
    }
    if (rc == SQLITE_ABORT) {
        sqlite3_free(error);
        return false;
    }
    std::string message =
        std::string("Could not query DB. ") + (error != nullptr ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    dropResultsFile();
    throw discoverException(message);
}

void BackupDiscoverCommand::writeCopies(const std::list<CatalogCopyRow> &rows,
                                        const std::string &contextNaturalId)
{
    size_t left = rows.size();
    for (CatalogCopyRow r : rows) {
        if (r.clientName.empty()) {
            // The client is the third "/" piece of the files text; none when it has fewer.
            size_t a = r.files.find('/');
            size_t b = a == std::string::npos ? a : r.files.find('/', a + 1);
            if (b != std::string::npos) {
                size_t c = r.files.find('/', b + 1);
                r.clientName = r.files.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
            }
        }
        std::string list = r.files;
        if (r.naturalId.empty() && !r.devicePath.empty())
            for (size_t at = list.find(r.devicePath); at != std::string::npos;
                 at = list.find(r.devicePath, at))
                list.erase(at, r.devicePath.size() + 1);
        std::list<std::string> paths =
            pageKind == 3 ? parseCatalogFileListJson(list) : splitCatalogFileList(list);

        json_t *copy = json_object();
        libcpp::JSONNode holder(copy, true);
        json_t *ids = json_array();
        json_array_append_new(
            ids,
            json_string(libappcommon::makeNaturalId("", 1, lowerC(r.transactionId + r.clientName)).c_str()));
        json_object_set_new(copy, "naturalIds", ids);
        json_object_set_new(copy, "transactionId", json_string(r.transactionId.c_str()));
        json_t *assets = json_array();
        json_array_append_new(
            assets, json_string(r.naturalId.empty() ? contextNaturalId.c_str() : r.naturalId.c_str()));
        json_object_set_new(copy, "assetIds", assets);
        json_object_set_new(copy, "parentSessionId", json_string(r.jobId.c_str()));
        json_object_set_new(copy, "name", json_string(r.savesetName.c_str()));
        json_object_set_new(copy, "backupStartTime", json_string(r.startTime.c_str()));
        json_object_set_new(copy, "backupEndTime", json_string(r.endTime.c_str()));
        json_object_set_new(copy, "backupLevel", json_string(r.backupLevel.c_str()));
        json_object_set_new(copy, "backupLevelType", json_string(r.backupLevelType.c_str()));
        json_object_set_new(copy, "backupConsistency", json_string("CRASH_CONSISTENT"));
        json_t *target = json_object();
        json_object_set_new(target, "type", json_string("DOVREL"));
        json_object_set_new(target, "protocol", json_string("QUORALINK"));
        json_t *host = json_object();
        json_object_set_new(host, "value", json_string(r.zqHost.c_str()));
        json_object_set_new(host, "type", json_string("IPV4"));
        json_object_set_new(target, "zqHostInfo", host);
        json_object_set_new(target, "username", json_string(r.zqUser.c_str()));
        json_t *fileInfo = json_array();
        for (const std::string &p : paths) {
            json_t *f = json_object();
            json_object_set_new(f, "relativePath", json_string(p.c_str()));
            json_object_set_new(f, "ltrRelativePath", json_string(""));
            json_array_append_new(fileInfo, f);
        }
        json_object_set_new(target, "fileInfo", fileInfo);
        json_object_set_new(target, "devicePath", json_string(r.devicePath.c_str()));
        json_t *targets = json_array();
        json_array_append_new(targets, target);
        json_object_set_new(copy, "backupTargets", targets);
        json_object_set_new(copy, "sizeInBytes", json_string(r.sizeInBytes.c_str()));
        json_object_set_new(copy, "scheduled", json_boolean(r.scheduled));
        json_object_set_new(copy, "technology", json_string(r.technology.c_str()));
        json_object_set_new(copy, "subTechnology", json_string(r.subTechnology.c_str()));
        json_object_set_new(copy, "retentionLockStatus", json_string(r.retentionLockStatus.c_str()));
        json_object_set_new(copy, "clientName", json_string(r.clientName.c_str()));
        if (!r.metadata.empty()) {
            libcpp::JSONNode meta(r.metadata);
            for (const char *name : {"backupAssetDetails", "systemModel", "systemManufacturer"})
                if (json_t *m = json_object_get(meta.Value(), name)) json_object_set(copy, name, m);
            const char *sub = json_string_value(json_object_get(meta.Value(), "subType"));
            std::string scope = sub != nullptr ? sub : "";
            if (scope == "BMR") scope = "DR";
            json_object_set_new(copy, "backupScope", json_string(scope.c_str()));
            if (json_t *m = json_object_get(meta.Value(), "fileSystemCopyAttrs"))
                json_object_set(copy, "fileSystemCopyAttrs", m);
        }
        std::string text = holder.ToString(true);
        fputs(text.c_str(), resultsFile);
        fputs(--left > 0 ? ",\n" : "\n", resultsFile);
    }
}

void BackupDiscoverCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    std::string catalog = folderText(find_bxrsettingsdir()) + "/fwdb.rec";
    if (kp_access(catalog.c_str(), F_OK) != 0) {
        errors.push_back(AgentError(18, "The fwdb.rec file does not exists because of two reason. 1. It's a "
                                        "new Host and No backup has been "
                                        "ran in the setup then please ignore the error.  2. Backup has been "
                                        "ran previously then please run "
                                        "admin utility to sync from data target."));
        return;
    }
    if (!makeResultsFile()) return;

    int fd = -1;
    if (!createdResultsFile) {
        // A file named by the caller is appended to; only a file made here may be deleted later.
        fd = open(resultsFilename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            createdResultsFile = true;
        else if (errno == EEXIST)
            fd = open(resultsFilename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else {
        fd = open(resultsFilename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd >= 0) resultsFile = fdopen(fd, "a");
    if (resultsFile == nullptr) {
        errors.push_back(AgentError(23, strerror(errno)));
        if (fd >= 0) close(fd);
        dropResultsFile();
        return;
    }

    sqlite3 *db = nullptr;
    try {
        db = open_catalog_database(catalog.c_str(), false, true);
    } catch (const errfailure &x) {
        std::string message =
            std::string("Could not open DB. ") + (x.info()->text != nullptr ? x.info()->text : "");
        dropResultsFile();
        throw discoverException(message);
    }
    struct closer {
        sqlite3 **db;
        ~closer() { close_sqlite_database(db); }
    } closeDb{&db};

    fprintf(resultsFile, "%s{\n%s\"copies\": [\n", indentText(0).c_str(), indentText(2).c_str());
    // A catalogue of the oldest form has no natural identifiers to match.
    std::string byId = hasNaturalIdColumn(db) ? " AND naturalId = ?3" : " AND ?3 IS NOT NULL";
    const std::string base =
        "SELECT * FROM tbl_backups WHERE CAST(transactionID AS INTEGER) > CAST(?1 AS INTEGER) "
        "AND savesetName = ?2" +
        byId;
    const std::string queryA =
        base + " AND substr(files, 1, 1) <> '{' ORDER BY CAST(transactionID AS INTEGER) LIMIT " +
        intToText(pageSize) + ";";
    const std::string queryB =
        base + " AND substr(files, 1, 1) = '{' ORDER BY CAST(transactionID AS INTEGER) LIMIT " +
        intToText(pageSize) + ";";
    int pages = 0;
    for (CopyDiscoveryContext &c : contexts) {
        // Each kind pages with its own cursor, so that older rows of the second kind are not skipped.
        for (int kind : {2, 3}) {
            std::string cursor = c.lastBackupEndTime;
            for (bool more = true; more;) {
                more = runCatalogQuery(db, kind == 2 ? queryA : queryB,
                                       {cursor.c_str(), c.name.c_str(), c.naturalId.c_str()}, c.rows);
                if (c.rows.empty()) break;
                pageKind = kind;
                if (pages > 0) fputs(",\n", resultsFile);
                writeCopies(c.rows, c.naturalId);
                cursor = c.rows.back().transactionId;
                c.rows.clear();
                pages++;
            }
        }
    }
    fprintf(resultsFile, "%s]\n%s}\n", indentText(2).c_str(), indentText(0).c_str());
    bool written = fflush(resultsFile) == 0 && !ferror(resultsFile);
    int savedErrno = errno;
    closeResultsFile();
    if (!written) errors.push_back(AgentError(23, strerror(savedErrno)));
}

libcpp::JSONNode BackupDiscoverCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    std::string version = getApiVersion();
    json_t *list = json_array();
    for (const AgentError &e : errors) {
        logger::log(e.message, 0);
        json_t *item = json_object();
        json_object_set_new(item, "type", json_string(e.typeName.c_str()));
        json_object_set_new(item, "text", json_string(e.message.c_str()));
        json_array_append_new(list, item);
    }
    json_t *root = json_object();
    if (!resultsFilename.empty()) {
        json_t *response = json_object();
        json_object_set_new(response, "APIVersion", json_string(version.c_str()));
        json_object_set_new(response, "backupInfo", json_string(resultsFilename.c_str()));
        json_object_set_new(root, "response", response);
    } else {
        json_object_set_new(root, "response", json_string(""));
    }
    json_object_set_new(root, "errors", list);
    return libcpp::JSONNode(root, true);
}
