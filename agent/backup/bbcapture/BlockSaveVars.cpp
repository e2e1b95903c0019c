// The registry of prepared block-based save sets and the preparation of one:
// level, write-tracker volume, capture switches from the client resource and
// the environment, the volume's support checks and the tracking decision.
#include "agent/backup/bbcapture/BlockSaveVars.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/main/ErrorAlert.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace
{
// Head of a singly linked list threaded through each record's next field. Records are appended at
// the tail, found by a linear scan on name, and stay until free_all_blocksavevars, so a pointer
// from find_blocksavevars is valid only up to that call.
blocksavedata *Registry = nullptr;
// Shared by the whole process, not kept per record: each new preparation overwrites it, and
// is_scheduled_backup reports the latest value.
int Scheduled = 0;
BlockSaveHost Host;

bool server_independent()
{
    return get_bxr_t_varp()->si_mode != 0;
}

// Keeps at most size - 1 characters: with size 64, a text of 63 characters passes unchanged and
// one of 64 or more is cut to 63.
std::string cut(const std::string &s, size_t size)
{
    return s.size() < size ? s : s.substr(0, size - 1);
}

// The capture switches a preparation decides.
struct switches {
    // These defaults hold unless a source says otherwise. Both sources only move a switch away
    // from its default, so neither can undo what the other has set, and the order in which they
    // are read does not alter the result.
    bool shadow = true, parser = true, tracking = true, unlimited = false;
};

// The client resource's "application information" words; throws errfailure.
void read_client_switches(const char *server, const blocksavedata &r, switches &s)
{
    resdb *db = nullptr;
    try {
        errfailure::raise(bxr_resdb_net(server, &db));
    } catch (const errfailure &x) {
        resdb_close(&db);
        msg_print(90276, x.info()->code, MSG_DEST_STDERR,
                  "Unable to open a connection to the resource database: %s\n", STX_KIND_TEXT, x.what());
        throw;
    }
    // A connection call that reports no error may still leave the handle null; that is turned into
    // an error here, before the query uses it.
    if (db == nullptr)
        errfailure::raise(
            msg_create(90277, 35020,
                       "Unable to open a connection to the resource database: cannot retrieve the resource "
                       "database handle.\n"));
    attrlist q =
        attrlist_build("type", "BXR client", nullptr, "name", r.clientAddress.c_str(), nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, "application information", nullptr, nullptr);
    reslist *l = nullptr;
    // Shared by the failing and the normal path, so the two query lists and the connection are
    // given up exactly once on either. The result list is not included, because it is still read
    // after the connection is closed.
    auto release = [&]() {
        attrlist_free(q);
        attrlist_free(wanted);
        resdb_close(&db);
    };
    try {
        errfailure::raise(resdb_query(db, q, wanted, BXR_ALL_RESOURCES, &l));
    } catch (const errfailure &x) {
        release();
        reslist_free(l);
        msg_print(117659, x.info()->code, MSG_DEST_STDERR,
                  "Unable to query the resource data for client information from the resource database: %s\n",
                  STX_KIND_TEXT, x.what());
        throw;
    }
    release();
    if (l == nullptr)
        errfailure::raise(
            msg_create(117660, 35012,
                       "Unable to query the resource data for client information from the resource database: "
                       "cannot retrieve the resource list.\n"));
    attr *info = nullptr;
    // Only the first resource of the result is searched, up to its first matching attribute. The
    // attribute name is compared without regard to case, while the words in its values must match
    // exactly.
    for (attr *a = l->rl_attrs; a != nullptr && info == nullptr; a = a->next)
        if (strcasecmp(a->name, "application information") == 0) info = a;
    // With no such attribute the loop body never runs and the switches keep their defaults.
    for (val *v = info != nullptr ? info->values : nullptr; v != nullptr; v = v->next) {
        const char *n = r.name.c_str();
        if (strcmp(v->text, "BXR_BBB_NO_SHADOW") == 0) {
            s.shadow = false;
            BB_TRACE(1, "Disabling shadow operation for BBB volume '%s'.\n", n);
        } else if (strcmp(v->text, "BXR_BBB_NO_FILESYSTEM_PARSER") == 0) {
            s.parser = false;
            BB_TRACE(1, "Disabling filesystem parsing operation for BBB volume '%s'.\n", n);
        } else if (strcmp(v->text, "BXR_BBB_NO_WRITETRACKING") == 0) {
            s.tracking = false;
            BB_TRACE(1, "Disabling tracking operation for BBB volume '%s'.\n", n);
        } else if (strcmp(v->text, "BXR_BBB_INCR_UNLIMIT") == 0) {
            s.unlimited = true;
            BB_TRACE(1, "Forever incrementals enabled for BBB volume '%s'.\n", n);
        }
    }
    reslist_free(l);
}

// Mere presence of a variable counts: its value is not read, so one set to "0" or to nothing still
// takes effect. Unlike the client resource, the environment is consulted in server-independent
// mode too.
void read_environment_switches(const blocksavedata &r, switches &s)
{
    const char *n = r.name.c_str();
    if (getenv("BXR_BBB_INCR_UNLIMIT") != nullptr) {
        s.unlimited = true;
        BB_TRACE(1, "Block based backup incremental threshold value is set to unlimited.\n");
    }
    if (getenv("BXR_BBB_NO_SHADOW") != nullptr) {
        s.shadow = false;
        BB_TRACE(1, "Disabling shadow operation for BBB volume '%s' due to env variable.\n", n);
    }
    if (getenv("BXR_BBB_NO_FILESYSTEM_PARSER") != nullptr) {
        s.parser = false;
        BB_TRACE(1, "Disabling filesystem parsing operation for BBB volume '%s' due to env variable.\n", n);
    }
    if (getenv("BXR_BBB_NO_WRITETRACKING") != nullptr) {
        s.tracking = false;
        BB_TRACE(1, "Disabling tracking operation for BBB volume '%s' due to env variable.\n", n);
    }
}
} // namespace

blocksavedata::~blocksavedata()
{
    // The list is a raw pointer and has to be freed by hand; the volume goes with its unique_ptr,
    // and jobAttributes is left alone because it is borrowed.
    ss_lst_free(previousBackup);
}

void set_blocksave_host(BlockSaveHost host)
{
    Host = std::move(host);
}

const BlockSaveHost &blocksave_host()
{
    return Host;
}

void blocksave_alert(const char *code, const std::string &name)
{
    // Calling an empty std::function throws, hence the test before the host is asked for the
    // alert.
    ErrorAlert *alert = Host.savePathAlert ? Host.savePathAlert(name) : nullptr;
    set_error_alert_code(code, alert);
    set_error_alert_argument("assetName", name.c_str(), alert);
}

blocksavedata *find_blocksavevars(const char *name)
{
    // A null name skips the loop and yields null, so callers may pass their argument on unchecked.
    for (blocksavedata *r = Registry; r != nullptr && name != nullptr; r = r->next)
        if (r->name == name) return r;
    return nullptr;
}

void append_blocksavevars(blocksavedata *record)
{
    // Walking the address of the link rather than the record lets an empty registry and a filled
    // one share the same code: tail ends at Registry itself or at the last record's next.
    blocksavedata **tail = &Registry;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    record->next = nullptr;
    *tail = record;
}

void free_all_blocksavevars()
{
    while (Registry != nullptr) {
        blocksavevars *r = Registry;
        // The head moves on before the delete, since next cannot be read from a destroyed record.
        Registry = Registry->next;
        delete r;
    }
}

int is_scheduled_backup()
{
    return Scheduled;
}

void init_blocksavevars(blocksave_options &options, const char *name, int callerValue)
{
    if (name == nullptr || name[0] == '\0' || name[0] == ' ')
        errfailure::raise(msg_create(188840, 5, "Unable to determine the backup.\n"));
    // A repeated call returns before anything is touched: the options receive no default level
    // from it and the scheduled flag stays as it was.
    if (find_blocksavevars(name) != nullptr) return;
    bool si = server_independent();
    // Until it is registered the record belongs to this pointer, so an exception from any later
    // step destroys it together with its volume.
    std::unique_ptr<blocksavedata> r(new blocksavedata);
    Scheduled = si || getenv("BXR_MAST") != nullptr;
    r->clientName = cut(options.clientName, BLOCKSAVE_SHORT_TEXT);
    r->name = cut(name, BLOCKSAVE_PATH_TEXT);
    // The condition covers both tests: 1 is stored only for "incr" in server-independent mode;
    // every other case takes the previous time from the options.
    r->providedTime = si && options.levelName == "incr" ? 1 : options.previousTime;
    r->callerValue = callerValue;
    r->throttle = options.throttle != 0 ? options.throttle : 100;
    if (si)
        r->clientAddress = r->clientName;
    else if (!options.clientAddress.empty()) {
        r->clientAddress = cut(options.clientAddress, BLOCKSAVE_SHORT_TEXT);
        BB_TRACE(1, "Successfully retrieved the IP address / hostname.\n");
    } else {
        r->clientAddress = r->clientName;
        msg_print(98275, 0, MSG_DEST_STDERR,
                  "The IP address of the client could not be retrieved. Continuing with the hostname.\n");
    }

    // A missing level is filled in on the caller's options, not just in the record, so the caller
    // sees the choice: "full" with 0 when scheduled, otherwise "manual" with -2.
    if (options.levelName.empty()) {
        if (Scheduled) {
            options.levelName = "full";
            options.levelNumber = 0;
        } else {
            BB_TRACE(1, "Client Initiated Backup. Level being set to ADHOC.\n");
            options.levelName = "manual";
            options.levelNumber = -2;
        }
    }
    // The record can differ from the options. An unscheduled save asked for as "incr" keeps "incr"
    // in the options, but its record says "full" with 0, and is_block_level_incr then returns 0.
    if (Scheduled) {
        r->levelName = cut(options.levelName, BLOCKSAVE_SHORT_TEXT);
        r->levelNumber = options.levelNumber;
        BB_TRACE(1, "Backup of '%s' is initiated with level '%s'.\n", name, r->levelName.c_str());
    } else {
        r->levelName = "full";
        r->levelNumber = 0;
        BB_TRACE(1, "Backup of '%s' is client initiated. Level is full.\n", name);
    }

    // Opened before the switches are read because the support checks and the tracking decision
    // below question this volume.
    r->volume = WTFSVolume::open(name);
    switches s;
    if (si)
        s.unlimited = true;
    else
        read_client_switches(options.serverName.c_str(), *r, s);
    read_environment_switches(*r, s);

    // File system support matters only while the parser is on; with it switched off the whole
    // volume is read and an unsupported type is accepted.
    if (s.parser && !r->volume->isFileSystemSupported()) {
        std::string fs = r->volume->getFileSystemType();
        blocksave_alert("ABF0004", name);
        errfailure::raise(msg_create(117661, 215000, "File system '%s' on volume '%s' not supported.\n",
                                     STX_KIND_TEXT, fs.c_str(), STX_KIND_PATH, name));
    }
    // Likewise skipped when no snapshot will be taken.
    if (s.shadow && !r->volume->isShadowSupported()) {
        blocksave_alert("ABF0004", name);
        errfailure::raise(
            msg_create(118222, 215000,
                       "Shadowing of volume '%s' is not supported. Ensure that the volume is hosted on a "
                       "Logical Volume Manager or Veritas volume manager.",
                       STX_KIND_PATH, name));
    }

    if (Host.stepTrace)
        Host.stepTrace(
            std::string("Checking for the support and availability of \t\tthe write tracker driver for "
                        "the backup '") +
            name + "'.\n");
    // Tracking is used only if the save is scheduled, the switch is on and the volume reports it
    // available, tested in that order. An unscheduled save ignores tracking in every case, but
    // prints the message only when the switch had not already turned it off.
    int ignore;
    if (!Scheduled) {
        ignore = 1;
        if (s.tracking)
            msg_print(
                127186, 0, MSG_DEST_STDERR,
                "Disabling BBB Driver communication due to manual backup for the volume '%s'. Falling back "
                "to level full.\n",
                STX_KIND_PATH, name);
    } else if (!s.tracking)
        ignore = 1;
    else if (!r->volume->isTrackingAvailable()) {
        BB_TRACE(1, "BBB Driver not available on this platform.\n");
        msg_print(127187, 0, MSG_DEST_STDERR,
                  "BBB Driver is not available for the volume '%s'. Falling back to level full.\n",
                  STX_KIND_PATH, name);
        ignore = 1;
    } else
        ignore = 0;

    r->noShadow = !s.shadow;
    r->noFsParser = !s.parser;
    r->ignoreTracking = ignore;
    r->incrThreshold = s.unlimited ? 0 : BLOCKSAVE_INCR_THRESHOLD;
    // Registration comes last, so a failed preparation leaves no half-filled record behind and a
    // later call with the same name starts afresh.
    append_blocksavevars(r.release());
}

// UINT64_MAX marks a missing record. A record whose image has not been written yet returns its
// initial 0, which is not an error.
uint64_t get_backup_image_size(const char *name)
{
    if (blocksavedata *r = find_blocksavevars(name)) return r->imageSize;
    msg_print(188794, 5, MSG_DEST_STDERR, "Cannot obtain the backup image size for backup '%s'.\n",
              STX_KIND_PATH, name != nullptr ? name : "");
    blocksave_alert("ABF0004", name != nullptr ? name : "");
    return UINT64_MAX;
}

errinfo *get_backup_image_size_kb(const char *name, uint64_t *size)
{
    uint64_t bytes = get_backup_image_size(name);
    // On failure *size is left untouched, and "ABF0010" is set after the "ABF0004" from the call
    // above. On success a remainder adds one: 1024 bytes give 1, 1025 give 2 and 0 gives 0.
    // Dividing first avoids the overflow that adding 1023 beforehand could cause.
    if (bytes == UINT64_MAX) {
        blocksave_alert("ABF0010", name != nullptr ? name : "");
        return msg_create(188794, 55000, "Cannot obtain the backup image size for backup '%s'.\n",
                          STX_KIND_PATH, name != nullptr ? name : "");
    }
    *size = bytes / 1024 + (bytes % 1024 != 0);
    return nullptr;
}

// Answers from the level stored at preparation; a name without a record gives 0 with no message or
// alert.
int is_block_level_incr(const char *name)
{
    blocksavedata *r = find_blocksavevars(name);
    return r != nullptr && r->levelName == "incr";
}

errinfo *get_previous_backup_volume_id(const char *client, const char *name, int64_t previousTime,
                                       attrlist *attrs)
{
    // Success without a lookup: *attrs is not changed, so a null result alone does not prove that
    // a volume ID was set.
    if (server_independent()) return nullptr;
    attrlist q = attrlist_build("*backup start time", std::to_string(previousTime).c_str(), nullptr, nullptr);
    ss_lst *l = fetchss_name_attr(0, client, name, 0, 0, q, 0);
    attrlist_free(q);
    // Both a null list and a list without a first record count as no previous backup.
    if (l == nullptr || l->ss == nullptr) {
        ss_lst_free(l);
        return msg_create(
            188792, 2, "Cannot obtain the backup information of the previous backup for the backup '%s'.\n",
            STX_KIND_PATH, name != nullptr ? name : "");
    }
    const char *id = attrlist_getvalue(l->ss->ss_al, "*SAVESET_VOLUME_ID");
    if (id == nullptr) {
        ss_lst_free(l);
        return msg_create(
            188793, 2,
            "Cannot obtain the target volume ID information of the previous backup for the backup "
            "'%s'.\n",
            STX_KIND_PATH, name != nullptr ? name : "");
    }
    // With a null attrs the lookup still runs and reports its errors; only the storing is skipped.
    // The ID is read from the list's record, so it is passed on before the list is freed.
    if (attrs != nullptr) attrlist_set(attrs, "ID of the preferred volume for backup", id);
    ss_lst_free(l);
    return nullptr;
}
