// The data target of a kelsave run: the client attribute list the
// server-independent layers read, and the checks of the appliance's
// credentials, capability and retention lock made before any data moves.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/BackupRun.h"
#include "agent/backup/main/RecordCache.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/keycoffer/kcpassword.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqssfiles.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zqsi.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <inttypes.h>
#include <set>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr const char *VERIFY_STEP = "Verifying the Deridodadu Ravuzir connection";
// The capability bit of the feature a run needs.
constexpr uint32_t CAPABILITY_FEATURE = 8;

void publish_step(const char *status, const ErrorAlert *alert)
{
    const BackupFrontState &front = backup_front();
    if (front.manualMode) return;
    for (size_t i = 0; i < front.assets.size(); ++i) {
        const char *id = i < front.assetIds.size() ? front.assetIds[i].c_str() : "";
        publish_front_progress(false, front.assets[i].c_str(), VERIFY_STEP, id, status, alert);
    }
}

const char *attrv(attrlist list, const char *name)
{
    return attrlist_getvalue(list, name);
}

void copy_attr(attrlist *list, const char *to, const char *from)
{
    const char *v = attrlist_getvalue(*list, from);
    if (v != nullptr) attrlist_set(list, to, v);
}

// Writes the alert of a failed check and ends the run with text.
[[noreturn]] void fail_credentials(const char *text)
{
    ErrorAlert alert{};
    set_error_alert_code("ABF0005", &alert);
    snprintf(alert.errorMessage, sizeof alert.errorMessage, "%s", text);
    fill_error_alert_arguments(&alert);
    write_error_alert_file(&alert, find_bxrtmpdir());
    publish_step("STEP_FAILED", &alert);
    throw SaveException(text);
}

int64_t system_clock()
{
    return (int64_t)time(nullptr);
}

int64_t (*save_time_clock)() = system_clock;
// The last save time this process reserved: the next reservation starts after it.
std::atomic<int64_t> last_reserved_save_time{0};

int read_newest_row(void *data, int columns, char **texts, char **)
{
    if (columns >= 1 && texts[0] != nullptr) {
        int64_t &newest = *static_cast<int64_t *>(data);
        newest = std::max<int64_t>(newest, strtoll(texts[0], nullptr, 10));
    }
    return 0;
}

// Raises newest to the save times of the metadata files "<save time>.rec" in
// folder.
void add_cached_save_times(const std::string &folder, int64_t &newest)
{
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return;
    while (struct dirent *entry = readdir(d)) {
        const char *name = entry->d_name;
        size_t digits = strspn(name, "0123456789");
        if (digits > 0 && strcmp(name + digits, ".rec") == 0)
            newest = std::max<int64_t>(newest, strtoll(name, nullptr, 10));
    }
    closedir(d);
}

// The newest save time this host already gave a backup, whatever the
// appliance says: the local catalogue's rows and the metadata files of the
// record cache (and the older ones in the tmp folder itself); 0 when none.
// A new backup's id comes after it: an appliance folder without their stubs
// would hand those seconds out again (and the run would meet the cached
// metadata file of the earlier backup), and an id below one already given,
// in a gap a failed backup left or after the clock stepped back, would make
// an incremental older than the backup it builds on, so that "the newest
// backup" named the one before it.
int64_t newest_local_save_time()
{
    int64_t newest = 0;
    std::string path;
    sqlite3 *db = nullptr;
    try {
        path = make_local_catalog_path();
        if (access(path.c_str(), F_OK) == 0) db = open_local_catalog(path.c_str(), true);
    } catch (const errfailure &x) {
        if (Debug >= 1) debugprintf("Unable to open the local catalogue: %s.\n", x.what());
    }
    if (db != nullptr) {
        char *error = nullptr;
        if (exec_bound_sql_with_retry(db, "SELECT MAX(CAST(transactionID AS INTEGER)) FROM tbl_backups", {},
                                      read_newest_row, &newest, &error) != 0 &&
            Debug >= 1)
            debugprintf("Unable to read the save set IDs of the local catalogue '%s': %s.\n", path.c_str(),
                        error != nullptr ? error : "");
        sqlite3_free(error);
    }
    close_sqlite_database(&db);
    std::string cache;
    record_cache_folder(cache);
    add_cached_save_times(cache.substr(0, cache.rfind('/')), newest);
    if (DIR *d = opendir(cache.c_str())) {
        while (struct dirent *entry = readdir(d))
            if (entry->d_name[0] != '.') add_cached_save_times(cache + "/" + entry->d_name, newest);
        closedir(d);
    }
    return newest;
}

// The newest save time this host gave a run, kept in the settings folder
// ("savetime.given"): a run that failed leaves no row and no file behind,
// yet the managing service knows its id, so no later run may take it. The
// file stays locked while a reservation is made, so that two runs of this
// host never read it before either has written its second.
struct GivenSaveTime {
    int fd = -1;
    int64_t newest = 0;
    bool stopped = false; // the run was asked to stop while another run held the file
    std::string path;

    GivenSaveTime()
    {
        const char *settings = find_bxrsettingsdir();
        if (settings == nullptr || *settings == '\0') return;
        path = std::string(settings) + "/savetime.given";
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Another run holds it while it reserves its id: waited for in steps a stop ends, and said.
        bool told = false;
        while (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || Quit) {
                stopped = Quit != 0;
                close(fd);
                fd = -1;
                break;
            }
            if (!told)
                msg_print(0, 0, 1, "Waiting for '%s': another run of this host is reserving its backup id.\n",
                          STX_KIND_PATH, path.c_str());
            told = true;
            struct timespec step = {0, 100 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
        if (fd < 0) {
            if (Debug >= 1) debugprintf("Unable to open '%s': %s.\n", path.c_str(), strerror(errno));
            return;
        }
        char text[32] = {0};
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n > 0) newest = strtoll(text, nullptr, 10);
    }
    void give(int64_t t)
    {
        if (fd < 0 || t <= newest) return;
        char text[32];
        int n = snprintf(text, sizeof text, "%" PRId64 "\n", t);
        if (pwrite(fd, text, (size_t)n, 0) != n || ftruncate(fd, n) != 0)
            if (Debug >= 1) debugprintf("Unable to keep the save time %s given: %s.\n", text, strerror(errno));
        newest = t;
    }
    ~GivenSaveTime()
    {
        if (fd >= 0) close(fd);
    }
};

bool trace_bit(int bit)
{
    return (Nfs_trace & bit) != 0;
}

// A connection of its own to the data target the client attributes name.
struct TargetConnection {
    DataTargetStructure dt;
    FwdbConnection *connection = nullptr;

    // The failure (errfailure) of the description or of the connection;
    // the debug lines say which when lines is set.
    void open(attrlist attributes, bool lines)
    {
        try {
            get_data_target_structure_from_attr_list(attribute_map(attributes), &dt);
        } catch (const errfailure &x) {
            if (lines && Debug >= 1)
                debugprintf("Unable to obtain the data target information: %s.\n", x.what());
            throw;
        }
        try {
            connection = create_data_target_connection(&dt);
        } catch (const errfailure &x) {
            if (lines && Debug >= 1) debugprintf("Unable to connect to data target: %s.\n", x.what());
            throw;
        }
    }
    // As open; false in place of the failure, for a caller that goes on without the data target.
    bool opened(attrlist attributes, bool lines)
    {
        try {
            open(attributes, lines);
        } catch (const errfailure &) {
            return false;
        }
        return true;
    }
    ~TargetConnection()
    {
        if (connection != nullptr) {
            close_data_target_connection(connection);
            delete connection;
        }
        free_data_target_structure(&dt);
    }
};

// The note of the second a reservation tries, made before its stub so that
// a kill once the stub is made leaves it found; the note of a second passed
// over goes.
struct ReservationNote {
    std::string assetName;
    std::string noted;

    static int before_stub(int64_t t, void *arg)
    {
        ReservationNote &n = *static_cast<ReservationNote *>(arg);
        const std::string id = std::to_string(t);
        if (id == n.noted) return 0;
        if (!n.noted.empty()) drop_running_note(n.assetName, n.noted);
        n.noted.clear();
        if (note_running_backup(n.assetName, id)) {
            n.noted = id;
            return 0;
        }
        // Another run's note, of a live run or of a killed one the next clean-up removes: never taken.
        if (errno == EEXIST) return 1;
        if (Debug >= 1)
            debugprintf("Unable to note the backup %s of '%s' in the record cache: %s.\n", id.c_str(),
                        n.assetName.c_str(), strerror(errno));
        return 0;
    }
};

void set_connection_save_time(FwdbConnection &c, int64_t t)
{
    zq_private *p = zq_get_private(c.client());
    if (p == nullptr) return;
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, t);
    attrlist_set(&p->attrs, "auth sstime", text);
    attrlist_set(&p->attrs, "auth sstime 64-bit", text);
}

// The local catalogue in the settings folder; the catalogue layer is told
// the same place so that its rows and this run's synchronisation agree.
std::string local_catalog()
{
    std::string path = make_local_catalog_path();
    fwdb_set_local_catalog_path(path);
    return path;
}

} // namespace

std::map<std::string, std::string> attribute_map(attrlist list)
{
    std::map<std::string, std::string> out;
    for (attr *a = list; a != nullptr; a = a->next)
        if (a->values != nullptr && out.find(a->name) == out.end()) out[a->name] = a->values->text;
    return out;
}

void set_save_time_clock(int64_t (*clock)())
{
    save_time_clock = clock != nullptr ? clock : system_clock;
    last_reserved_save_time = 0;
}

void generate_unique_ssid(BackupRunContext &ctx, std::string &out, const std::string &assetName)
{
    out.clear();
    // Before the connection that calls it, so that it outlives it.
    ReservationNote note{assetName, std::string()};
    TargetConnection target;
    std::exception_ptr failure;
    try {
        target.open(ctx.clientAttributes, false);
    } catch (const errfailure &) {
        failure = std::current_exception();
    }
    constexpr int TRIES = 4;
    int64_t t = 0;
    const int64_t now = save_time_clock();
    GivenSaveTime given;
    zq_private *reserving = !failure ? zq_get_private(target.connection->client()) : nullptr;
    if (reserving != nullptr && !assetName.empty()) {
        reserving->before_stub = ReservationNote::before_stub;
        reserving->before_stub_arg = &note;
    }
    try {
        if (failure) std::rethrow_exception(failure);
        if (given.stopped)
            errfailure::raise(msg_create(0, 55000, "The wait for '%s' ended: the run was asked to stop.\n",
                                         STX_KIND_PATH, given.path.c_str()));
        const int64_t newest = std::max(newest_local_save_time(), given.newest);
        for (int attempt = 1;; ++attempt) {
            // A second already taken, by this process or another, is not tried again.
            t = std::max({attempt > 1 ? save_time_clock() : now, last_reserved_save_time.load() + 1,
                          newest + 1, attempt > 1 ? t + 1 : INT64_MIN});
            sqlite3 *db = open_memory_database();
            set_connection_save_time(*target.connection, t);
            int64_t reserved = t;
            try {
                // The stub alone reserves the second; the backup's record and data
                // files are made later in the catalogue layout, so the index layout's
                // empty lock, record and data files would never be used.
                try {
                    errfailure::raise(
                        index_create_index_files(target.connection->client(), db, &reserved, 0));
                } catch (const errfailure &) {
                    close_sqlite_database(&db);
                    throw;
                }
                close_sqlite_database(&db);
                if (reserved > newest) {
                    last_reserved_save_time = reserved;
                    given.give(reserved);
                    out = std::to_string(reserved);
                    return;
                }
                // The appliance passed on to a second this host gave out before.
                char text[32];
                snprintf(text, sizeof text, "%" PRId64, reserved);
                errfailure::raise(msg_create(0, 55000, "The save set ID %s is already in use on this host.\n",
                                             STX_KIND_TEXT, text));
            } catch (const errfailure &) {
                // The stub of a later second may have been taken before the failure.
                t = std::max(t, reserved);
                if (attempt == TRIES) {
                    msg_print(
                        0, 3, MSG_DEST_STDERR,
                        "Exceeded the maximum limit for number of retries in generating unique save set "
                        "ID.\n");
                    throw;
                }
            }
        }
    } catch (const errfailure &x) {
        throw SaveException("Error occurred in generating a unique save set ID: " + std::string(x.what()));
    }
}

void find_last_ssid(std::string &out, const std::string &assetName, const std::string &naturalId,
                    int &version, attrlist attributes, std::string *checked)
{
    out.clear();
    version = -1;
    if (checked != nullptr) checked->clear();
    std::string whole;
    TargetConnection target;
    int64_t ssid = 0;
    int32_t v = -1;
    try {
        target.open(attributes, true);
        get_last_backup_ssid(*target.connection, "FBB", assetName, naturalId, &ssid, &v,
                             attribute_map(attributes), &whole);
    } catch (const errfailure &x) {
        if (x.code() == 290913) {
            msg_print(0, 3, MSG_DEST_STDERR,
                      "data target node is unavailable for backup: %s. Error code: %d.\n", STX_KIND_TEXT,
                      assetName.c_str(), STX_KIND_INT, "290913");
            throw SaveException("data target node is unavailable for backup.");
        }
        return;
    }
    version = v;
    if (ssid != 0) out = std::to_string(ssid);
    if (ssid != 0 && checked != nullptr) *checked = whole;
}

bool find_generation(int64_t &generation, const std::string &ssid, attrlist attributes)
{
    generation = 0;
    TargetConnection target;
    if (!target.opened(attributes, true)) return false;
    return get_max_container_generation(*target.connection, attribute_map(attributes), &generation, ssid) ==
           0;
}

void init_data_target_catalog(std::string &out, BackupRunContext &ctx)
{
    out.clear();
    TargetConnection target;
    try {
        target.open(ctx.clientAttributes, true);
        const char *catalog = attrv(ctx.clientAttributes, "DFA_SI_CATALOG");
        if (catalog == nullptr || strcmp(catalog, "None") != 0) {
            try {
                local_catalog();
                init_catalogs(*target.connection, attribute_map(ctx.clientAttributes), target.dt,
                              &backup_front().catalogueWarnings);
            } catch (const errfailure &x) {
                if (Debug >= 1) debugprintf("Unable to initialize the SQLite database: %s.\n", x.what());
                throw;
            }
        }
    } catch (const errfailure &x) {
        out = x.what();
        if (out.empty()) out = "unknown error";
    }
}

void sync_catalogs(BackupRunContext &ctx)
{
    TargetConnection target;
    if (!target.opened(ctx.clientAttributes, true)) return;
    std::string remote, local;
    try {
        remote = get_data_target_sqlite_path(&target.dt, nullptr);
        local = local_catalog();
        sync_catalogs(target.connection, local, remote, target.dt);
    } catch (const errfailure &x) {
        if (trace_bit(1))
            debugprintf(
                "Unable to synchronize the local SQLite database '%s' and remote SQLite database '%s'. "
                "Error: %s. Continuing without synchronization.\n",
                local.c_str(), remote.c_str(), x.what());
        return;
    }
    sqlite3 *db = nullptr;
    try {
        db = open_data_target_database(*target.connection, remote, true);
    } catch (const errfailure &x) {
        if (trace_bit(4))
            debugprintf(
                "sync: POST-SYNC VERIFICATION: unable to open ZQ DB '%s' for verification. err='%s'\n",
                remote.c_str(), x.info()->text != nullptr ? x.info()->text : "unknown");
        return;
    }
    int64_t count = 0;
    char *message = nullptr;
    int rc = exec_sql_with_retry(
        db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='tbl_backups';", read_int64_row,
        &count, &message);
    if (trace_bit(4)) {
        if (rc == 0 && count != 0)
            debugprintf("sync: POST-SYNC VERIFICATION OK: tbl_backups present in ZQ DB '%s'\n",
                        remote.c_str());
        else
            debugprintf(
                "sync: POST-SYNC VERIFICATION FAILED: tbl_backups not found in ZQ DB '%s' after sync. "
                "rc=%d tblExists=%d errmsg='%s'\n",
                remote.c_str(), rc, (int)count, message != nullptr ? message : "(none)");
    }
    sqlite3_free(message);
    close_sqlite_database(&db);
}

std::string manifest_file_path(const BackupRunContext &ctx, const std::string &id)
{
    const char *device = attrv(ctx.clientAttributes, "BXR_DFA_SI_DEVICE_PATH");
    std::string unit = device != nullptr ? device : "";
    if (unit.empty() || unit[0] != '/') unit = "/" + unit;
    return unit + "/appstaging/FS." + backup_front().traceContext + "." + id + ".manifest.json";
}

namespace
{

// Opens the connection of a clean-up; false (with a trace line) when it cannot.
bool cleanup_connection(TargetConnection &target, attrlist attributes)
{
    try {
        get_data_target_structure_from_attr_list(attribute_map(attributes), &target.dt);
    } catch (const errfailure &x) {
        if (trace_bit(1))
            debugprintf("Unable to get the data target information from attributes due to error: %s.\n",
                        x.what());
        return false;
    }
    try {
        target.connection = create_data_target_connection(&target.dt);
    } catch (const errfailure &x) {
        if (trace_bit(1))
            debugprintf("Unable to create the data target connection due to error: %s.\n", x.what());
        return false;
    }
    return true;
}

void remove_manifest(TargetConnection &target, const BackupRunContext &ctx, const std::string &id)
{
    bool present = false;
    std::string error, path = manifest_file_path(ctx, id);
    if (target.connection->exists(path, present, error) && !present) return;
    if (!target.connection->remove(path, error) && trace_bit(1))
        debugprintf("Unable to remove the manifest file due to error: %s.\n", error.c_str());
}

// Runs one removal step of the storage layer; a failure is a trace line of form.
template <class Removal> void step(Removal removal, const char *form)
{
    try {
        errfailure::raise(removal());
    } catch (const errfailure &x) {
        if (trace_bit(1)) debugprintf(form, x.what());
    }
}

} // namespace

void remove_save_set_files(BackupRunContext &ctx, const std::vector<std::string> &ids)
{
    if (ids.empty()) return;
    TargetConnection target;
    if (!cleanup_connection(target, ctx.clientAttributes)) return;
    CLIENT *clnt = target.connection->client();
    for (const std::string &id : ids) {
        char *end = nullptr;
        long long t = strtoll(id.c_str(), &end, 10);
        // Only an identifier this run reserved: a save time in decimal, nothing else.
        if (id.empty() || *end != '\0' || t <= 0) continue;
        step([&] { return remove_ss_file_bytime(clnt, t, 0); },
             "Unable to remove the backup container file due to error: %s.\n");
        step([&] { return remove_rec_file_bytime(clnt, t, 0); },
             "Unable to remove the rec file due to error: %s.\n");
        step([&] { return remove_lck_file_bytime(clnt, t, 0); },
             "Unable to remove the rec file due to error: %s.\n");
        step([&] { return remove_rec_dir_bytime(clnt, t, 0); },
             "Unable to remove the rec file due to error: %s.\n");
        step([&] { return remove_stub_file_bytime(clnt, t); },
             "Unable to remove the stub file due to error: %s.\n");
        remove_manifest(target, ctx, id);
    }
}

bool clear_killed_block_runs(BackupRunContext &ctx, const std::string &assetName, const std::string &id)
{
    std::string file;
    record_file_path(file, assetName, "0");
    const std::string cache = file.substr(0, file.rfind('/'));
    const std::string parent = cache.substr(0, cache.rfind('/'));
    // The record cache's folders, as a run's note makes them.
    if ((mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) ||
        (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)) {
        msg_print(0, 55000, MSG_DEST_STDERR, "Unable to create the directory '%s': %s.\n", STX_KIND_PATH,
                  cache.c_str(), STX_KIND_TEXT, strerror(errno));
        return false;
    }
    const std::map<std::string, std::string> attributes = attribute_map(ctx.clientAttributes);
    auto mode = attributes.find("DFA_SI_CATALOG");
    // Block-based backups are recorded in the local catalogue; where the
    // setting sends the rows elsewhere nothing here tells which completed.
    const bool local = mode == attributes.end() || mode->second == "Local";
    auto device = attributes.find("DFA_SI_DEVICE_PATH");
    TargetConnection target;
    const bool connected = target.opened(ctx.clientAttributes, true);
    bool remoteAsked = false, remoteRead = false;
    std::set<std::string> remoteRows;
    KilledRunsRoad road;
    road.catalogued = [&](std::set<std::string> &ids) {
        std::vector<uint64_t> rows;
        std::string why;
        if (access(fwdb_local_catalog_path().c_str(), F_OK) != 0 ||
            !fwdb_backups_of(assetName, device != attributes.end() ? device->second : "", "BBB", rows, why))
            return false;
        for (uint64_t row : rows)
            ids.insert(std::to_string((unsigned long long)row));
        return true;
    };
    // A backup the data target's catalogue records is kept, and so is
    // every one where that catalogue cannot be read. A cached metadata file
    // without a note is the file road's to judge.
    road.kept = [&](const std::string &one, bool noted) {
        if (!noted) return true;
        if (!remoteAsked) {
            remoteAsked = true;
            std::vector<uint64_t> ids;
            std::string ignored;
            remoteRead = fwdb_data_target_backups_of(*target.connection, attributes, assetName, "BBB", ids, ignored);
            for (uint64_t row : ids)
                remoteRows.insert(std::to_string((unsigned long long)row));
        }
        return !remoteRead || remoteRows.count(one) != 0;
    };
    road.remove = [&](const std::string &one, uint64_t &freed) {
        CLIENT *clnt = target.connection->client();
        const int64_t t = strtoll(one.c_str(), nullptr, 10);
        char path[ZQ_PATH_SIZE];
        std::string why;
        for (auto where : {zq_get_ss_path2, zq_get_rec_path2}) {
            int64_t bytes = 0;
            try {
                errfailure::raise(where(clnt, t, path, sizeof path));
                if (target.connection->sizeOf(path, bytes, why) && bytes > 0) freed += (uint64_t)bytes;
            } catch (const errfailure &) {
                // A file the layout names no path for frees nothing to count.
            }
        }
        remove_save_set_files(ctx, {one});
        // Its stub, removed last, tells whether all went.
        bool present = true;
        bool known = false;
        try {
            errfailure::raise(zq_get_stub_path(clnt, t, path, sizeof path));
            known = target.connection->exists(path, present, why);
        } catch (const errfailure &) {
            // Without its path the stub is not known gone.
        }
        if (!known || present) {
            msg_print(0, 52000, MSG_DEST_STDERR, "Unable to remove what the killed backup '%s' of '%s' left.\n",
                      STX_KIND_TEXT, one.c_str(), STX_KIND_PATH, assetName.c_str());
            return false;
        }
        return true;
    };
    road.say = [](int level, const std::string &line) {
        msg_print(0, level == 1 ? 55000 : level == 2 ? 52000 : 0, level == 3 ? MSG_DEST_STDOUT : MSG_DEST_STDERR,
                  "%s\n", STX_KIND_TEXT, line.c_str());
    };
    return clear_killed_runs(cache, assetName, id, local && connected, road);
}

void remove_manifest_files(BackupRunContext &ctx, const std::vector<int64_t> &saveTimes)
{
    TargetConnection target;
    if (!cleanup_connection(target, ctx.clientAttributes)) return;
    for (int64_t t : saveTimes) {
        char id[32];
        snprintf(id, sizeof id, "%lld", (long long)t);
        remove_manifest(target, ctx, id);
    }
}

double used_space_of_asset(const std::string &path)
{
    if (strncasecmp(path.c_str(), "DISASTER_RECOVERY:", 18) == 0) return 0;
    if (path.find("\\?") != std::string::npos) return 0;
    std::string where = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        size_t slash = where.find_last_of('/');
        where = slash == std::string::npos ? "." : slash == 0 ? "/" : where.substr(0, slash);
    }
    kpstatvfs fs{};
    if (kp_statvfs(where.c_str(), &fs) != 0) return 0;
    double unit = fs.f_frsize != 0 ? (double)fs.f_frsize : (double)fs.f_bsize;
    return ((double)fs.f_blocks - (double)fs.f_bfree) * unit;
}

double estimated_backup_size(BackupRunContext &ctx, const std::string &path, const std::string &assetName,
                             bool havePrevious, bool knownGeneration)
{
    double used = used_space_of_asset(path);
    if (ctx.level <= 0) return used;
    if (havePrevious && knownGeneration) {
        TargetConnection target;
        double average = 0;
        try {
            target.open(ctx.clientAttributes, true);
            get_average_incremental_size(*target.connection, assetName, attribute_map(ctx.clientAttributes),
                                         &average);
        } catch (const errfailure &) {
            average = 0; // the estimate of the asset's own size
        }
        if (average != 0) return 3.0 * average;
    }
    return used * 3.0 * 0.1;
}

void setup_client_attributes(BackupRunContext &ctx)
{
    ctx.hostName = backup_front().localHost.substr(0, 63);
    attrlist_free(ctx.clientAttributes);
    ctx.clientAttributes = ctx.options;
    ctx.options = nullptr;
    attrlist *a = &ctx.clientAttributes;
    attrlist_set(a, "Server independent client direct", "True");
    const char *tag = attrv(*a, "BXR_DFA_SI_ZQTAG");
    attrlist_set(a, "hostname", tag != nullptr ? tag : ctx.hostName.c_str());
    attrlist_set(a, "maxstreams", std::to_string(ctx.maxHostStreams).c_str());
    if (ctx.metadataOptimization) attrlist_set(a, "EnableZQMetadataOptimization", "TRUE");
    copy_attr(a, "Server independent device path", "BXR_DFA_SI_DEVICE_PATH");
    const char *useZq = attrv(*a, "BXR_DFA_SI_USE_ZQ");
    attrlist_set(a, "Disable DFA-ZQ", useZq != nullptr && strcasecmp(useZq, "True") == 0 ? "False" : "True");
    copy_attr(a, "hosts", "BXR_DFA_SI_ZQ_HOST");
    copy_attr(a, "username", "BXR_DFA_SI_ZQ_USER");
    copy_attr(a, "password", "BXR_DFA_SI_ZQ_PASSWORD");
    copy_attr(a, "zq cert", "BXR_DFA_SI_ZQ_CERT_LOC");
    if (Debug != 0) attrlist_set(a, "debugEnable", "TRUE");
    attrlist_set(a, "DFA only", "True");
    const char *fcow = attrv(*a, "ENABLE_FCOW");
    if (fcow != nullptr && strcasecmp(fcow, "False") == 0)
        msg_print(0, 0, MSG_DEST_STDOUT, "FCOW-FSS option is disabled.\n");
}

void export_encryption_environment(BackupRunContext &ctx)
{
    for (const char *name : {"ENCRYPT_USING_DEFAULT_VALUES", "ENCRYPTION_STRENGTH"}) {
        const char *v = attrv(ctx.clientAttributes, name);
        if (v == nullptr || *v == '\0') continue;
        std::string entry = std::string(name) + "=" + v;
        if (entry.size() > 4095) entry.resize(4095);
        kp_putenv2(entry.c_str());
    }
}

void get_data_target_password(BackupRunContext &ctx)
{
    attrlist_set(&ctx.clientAttributes, "BXR_DFA_SI_APP_TYPE", "1");
    try {
        errfailure::raise(zq_check_init_connection(&ctx.clientAttributes, 1, nullptr));
    } catch (const errfailure &x) {
        // A store bound under the host's former name: its own line names the command that binds it again.
        if (x.info()->stx.msgnum == KC_MSG_UNBOUND) throw;
        msg_print(38008, (int)x.code(), MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, x.what());
        kc_password_missing(202261, "backup", "-a");
    }
    copy_attr(&ctx.clientAttributes, "password", "BXR_DFA_SI_ZQ_PASSWORD");
    uint32_t capability = 0;
    try {
        errfailure::raise(zq_si_get_capability(ctx.clientAttributes, &capability));
    } catch (const errfailure &x) {
        err_print(x.info());
        throw;
    }
    if ((capability & CAPABILITY_FEATURE) == 0) ctx.featureUnavailable = true;
}

void check_auto_retention_lock(BackupRunContext &ctx)
{
    int mode = 0;
    try {
        errfailure::raise(zq_si_get_retention_info(ctx.clientAttributes, &mode));
    } catch (const errfailure &) {
        if (Debug >= 1) debugprintf("Failed to check auto retention lock setting.\n");
        throw SaveException("Failed to check auto retention lock setting on ZQ.");
    }
    if (mode != 1) return;
    if (Debug >= 1) debugprintf("Unable to backup asset, ZQ auto retention lock is set.\n");
    ErrorAlert alert{};
    set_error_alert_code("ABF0001", &alert);
    set_error_alert_argument("errString", "ZQ auto retention lock is set", &alert);
    write_error_alert_file(&alert, find_bxrtmpdir());
    publish_step("STEP_FAILED", &alert);
    throw SaveException("ZQ auto retention lock is set");
}

void verify_data_target(BackupRunContext &ctx)
{
    publish_step("STEP_STARTED", nullptr);
    if (attrv(ctx.clientAttributes, "BXR_DFA_SI_ZQ_PASSWORD") != nullptr) {
        uint32_t capability = 0;
        try {
            errfailure::raise(zq_si_get_capability(ctx.clientAttributes, &capability));
        } catch (const errfailure &x) {
            const errinfo &e = *x.info();
            err_print(&e);
            // A storage unit or an appliance that does not exist is no fault of the credentials.
            if (e.stx.msgnum == ZQCL_MSG_NO_STORAGE_UNIT || e.stx.msgnum == ZQCL_MSG_UNKNOWN_HOST)
                fail_credentials(e.text != nullptr ? e.text : "The storage unit does not exist.");
            fail_credentials(
                "Data target credentials are invalid, or unable to fetch the data target capability.");
        }
        if ((capability & CAPABILITY_FEATURE) == 0) ctx.featureUnavailable = true;
    } else {
        try {
            get_data_target_password(ctx);
        } catch (const errfailure &x) {
            err_print(x.info());
            fail_credentials("Invalid data target credentials/password");
        }
    }
    check_auto_retention_lock(ctx);
    publish_step("STEP_COMPLETED", nullptr);
}

void make_save_set_folders(BackupRunContext &ctx, const std::string &client, const std::string &ssid)
{
    const char *unit = attrv(ctx.clientAttributes, "Server independent device path");
    std::string base = std::string(unit != nullptr ? unit : "");
    if (base.empty() || base[0] != '/') base = "/" + base;
    TargetConnection target;
    try {
        target.open(ctx.clientAttributes, true);
    } catch (const errfailure &x) {
        throw SaveException("Unable to prepare the folders of save set " + ssid + ": " + x.what());
    }
    for (const char *kind : {"data_ss", "meta_rec"}) {
        std::string folder = base + "/" + client + "/1/2.0/" + kind + "/_ts10k_" + ssid.substr(0, 6);
        std::string error;
        if (!target.connection->makeFolders(folder, error))
            throw SaveException("Unable to create the folder '" + folder + "' on the data target: " + error);
    }
}
