// The level decision of a block-based save set, in a server-independent
// session against the appliance-kept media database, else against the
// media database server.
#include "agent/backup/bbcapture/BlockLevel.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <stdio.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

// The returned temporary lives to the end of the full expression, so its c_str() can be passed
// straight into msg_print or msg_create, but must not be kept in a variable.
std::string decimal(int64_t n)
{
    return std::to_string(n);
}

// A decimal attribute of the previous backup from 0 up to most; false for none or any other text.
bool whole_number(const char *text, int64_t *out, int64_t most = INT32_MAX)
{
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    int error = 0;
    int64_t n = kp_strtoi64(text, &end, 10, &error);
    // The whole text has to be a number: "12" gives 12, while "12x", "-1" and a text without
    // digits are refused, and so is an overflow reported in error. 2147483648 fails the default
    // limit but passes when the caller allows INT64_MAX. *out is written only on success.
    if (error != 0 || end == text || *end != '\0' || n < 0 || n > most) return false;
    *out = n;
    return true;
}

} // namespace

// The connection held directly in the session settings wins over the one inside the index handle.
// With neither set the result is null.
CLIENT *appliance_catalogue()
{
    const bxr_sc &sc = get_bxr_t_varp()->bxr_sc;
    if (sc.index_clnt != nullptr) return sc.index_clnt;
    return sc.index_handle != nullptr ? sc.index_handle->clnt : nullptr;
}

namespace
{

// The list is borrowed from record->previousBackup, so it and the values read from it are gone
// once drop_previous runs. Null stands for no previous backup.
attrlist previous_attributes(const blocksavedata *record)
{
    return record->previousBackup != nullptr && record->previousBackup->ss != nullptr
               ? record->previousBackup->ss->ss_al
               : nullptr;
}

// The pointer is nulled with the release, so a second call cannot free the same list again and
// previous_attributes then reports none.
void drop_previous(blocksavedata *record)
{
    ss_lst_free(record->previousBackup);
    record->previousBackup = nullptr;
}

// Throws the failure of a save whose data target node is unavailable.
void node_unavailable(const blocksavedata *record)
{
    blocksave_alert("ABF0005", record->name);
    errfailure::raise(msg_create(
        0, 5, "%d[ZQ_ERR_SO_NODE_UNAVAILABLE]:'%s': Data target node is unavailable for backup.\n",
        STX_KIND_INT, decimal(BLOCK_NODE_UNAVAILABLE).c_str(), STX_KIND_PATH, record->name.c_str()));
}

// The server-independent decision; throws errfailure of what fails the save.
void decide_on_appliance(blocksavedata *record)
{
    const char *name = record->name.c_str();
    long previousError = 0;
    // Every refusal below ends here. The previous backup is released before anything else, so
    // neither the full backup nor the thrown failure leaves a parent linked to the record.
    auto full = [&]() {
        drop_previous(record);
        // previousError is captured by reference and set by a failed fetch or by the segment
        // check. If it says the node is unavailable, the save fails instead of turning into a full
        // backup.
        if (previousError == BLOCK_NODE_UNAVAILABLE) node_unavailable(record);
        msg_print(188855, 0, MSG_DEST_STDOUT, "Performing a full backup of '%s' on the client.\n",
                  STX_KIND_PATH, name);
        record->levelName = "full";
        record->levelNumber = 0;
    };
    if (record->levelName != "incr" || record->providedTime == 0) return full();
    if (record->ignoreTracking) {
        msg_print(184496, 0, MSG_DEST_STDERR,
                  "Tracking is ignored on the volume '%s'. Performing a full backup.\n", STX_KIND_PATH, name);
        return full();
    }
    if (!record->volume->isTrackingEnabled()) {
        msg_print(184497, 0, MSG_DEST_STDOUT,
                  "Tracking is not yet enabled on the volume '%s'. Performing a full backup.\n",
                  STX_KIND_PATH, name);
        return full();
    }
    // The driver's time doubles as the number of the previous backup in the lookups below; 0 means
    // there is none to look up.
    int64_t stamp = int64_t(record->volume->getLastBackupTime());
    if (stamp == 0) {
        msg_print(184498, 0, MSG_DEST_STDERR,
                  "Unable to retrieve the last backup time for the driver. Performing a full backup.\n");
        return full();
    }
    // Clearing the old link first leaves it null if the fetch throws, and keeps the new list from
    // overwriting one still owned.
    drop_previous(record);
    try {
        record->previousBackup = fetch_previous_backup(uint64_t(stamp));
    } catch (const errfailure &x) {
        msg_print(184499, 0, MSG_DEST_STDOUT, "Unable to obtain the previous backup information.\n");
        previousError = long(x.code());
        // A ring copy (msg_post takes no const errinfo); its slot is taken again later.
        msg_post(MSG_DEST_STDERR, err_dup(x.info()));
        return full();
    }
    bool blockBased = true;
    try {
        check_previous_backup_is_block_based(record, previous_attributes(record));
    } catch (const errfailure &x) {
        err_print(x.info());
        blockBased = false;
    }
    // With a block-based parent the driver's time replaces the provided one: provided 1000 and
    // stamp 1200 go on with 1200. For any other parent the same pair gives a full backup, and only
    // equal times go on.
    if (!blockBased) {
        if (stamp != record->providedTime) {
            msg_print(188841, 0, MSG_DEST_STDERR,
                      "Last backup times of driver and backup do not match. Performing a full backup.\n");
            BB_TRACE(1, "Last backup time for volume is %ld but last backup time provided is %ld.\n",
                     (long)stamp, (long)record->providedTime);
            return full();
        }
    } else {
        record->providedTime = stamp;
    }
    BB_TRACE(1, "Last backup time for volume is %ld. Last backup time provided is %ld.\n", (long)stamp,
             (long)stamp);
    // guid points into the previous backup's attributes, so a mismatch has to be traced and
    // printed before full() releases them.
    const char *guid = attrlist_getvalue(previous_attributes(record), "*VOLUME_GUID");
    if (guid == nullptr) {
        msg_print(188842, 5, MSG_DEST_STDERR,
                  "Unable to retrieve an earlier volume GUID for the backup '%s'.\n", STX_KIND_PATH, name);
        return full();
    }
    std::string id = record->volume->getVolumeId();
    BB_TRACE(3, "Current volume GUID for the backup '%s' is '%s'.\n", name, id.c_str());
    if (id != guid) {
        BB_TRACE(
            1,
            "The volume GUID of current backup instance '%s' is different from that of the earlier backup "
            "instance '%s' for the backup '%s'.\n",
            id.c_str(), guid, name);
        msg_print(
            188843, 5, MSG_DEST_STDOUT,
            "The volume GUID of current backup instance '%s' is different from that of the earlier backup "
            "instance '%s' for the backup '%s'.\n",
            STX_KIND_TEXT, id.c_str(), STX_KIND_TEXT, guid, STX_KIND_PATH, name);
        return full();
    }
    // A true result asks for a full backup. The call may also set previousError, in which case
    // full() throws rather than choosing a level.
    if (check_previous_segment_type(uint64_t(stamp), name, &previousError)) return full();
    // Reached only when no check above refused: levelName is still "incr" and previousBackup stays
    // linked to the record.
    record->virtualFull = 1;
}

} // namespace

// found carries the state through the whole function: while it is not null an incremental is still
// possible. Each refusal after the lookup releases and nulls it, later blocks run only while it is
// set, and the last block turns it into the level. The throws in this function release it first,
// as it is a plain pointer with no owner to clean up.
void decide_against_media_database(blocksavedata *record, const vol_t *current)
{
    const char *name = record->name.c_str();
    BB_TRACE(2, "Fetching the backup information of last successful backup for backup '%s'.\n", name);
    ss_lst *found = nullptr;
    // Unlike its namesake in decide_on_appliance this only gives up the candidate; the level
    // fields are set at the end of the function.
    auto full = [&]() {
        ss_lst_free(found);
        found = nullptr;
    };
    bool decided = false; // a refusal was met
    // The cases in this chain make no lookup, so found stays null and control falls through to the
    // full backup at the end.
    if (record->levelName != "incr" || record->providedTime == 0) {
        decided = true;
    } else if (record->ignoreTracking) {
        msg_print(
            130357, 0, MSG_DEST_STDERR,
            "Ignoring writetracker driver (if available). Falling back to level full for saveset '%s'.\n",
            STX_KIND_PATH, name);
        decided = true;
    } else if (!record->volume->isTrackingEnabled()) {
        msg_print(117664, 0, MSG_DEST_STDERR,
                  "Tracking not yet enabled on the volume '%s'. Falling back to level full.\n", STX_KIND_PATH,
                  name);
        decided = true;
    }
    if (!decided) {
        BB_TRACE(3, "Trying to query using hostname for previous backup instance.\n");
        // The query itself asks for the provided start time and the block-based mark, so this path
        // has no counterpart to check_previous_backup_is_block_based.
        attrlist q = attrlist_build("*backup start time", decimal(record->providedTime).c_str(), nullptr,
                                    "*BlockBasedBackup", "Yes", nullptr, nullptr);
        found = fetchss_name_attr(0, record->clientAddress.c_str(), name, 0, 0, q, 0);
        attrlist_free(q);
        // A list without a save set counts as no result, but full() still has to release it.
        if (found == nullptr || found->ss == nullptr) {
            BB_TRACE(3, "The backup ID of the previous backup cannot be obtained.\n");
            msg_print(188844, 5, MSG_DEST_STDERR,
                      "An earlier BBB backup instance cannot be retrieved for backup '%s'.\n", STX_KIND_PATH,
                      name);
            full();
            decided = true;
        }
    }
    if (!decided) {
        char idText[KPUI_STRING_SIZE];
        kpui_to_string(&found->ss->ss_ssid, idText, 0);
        msg_print(
            188845, 0, MSG_DEST_STDERR,
            "An earlier BBB backup instance was retrieved for backup '%s' backup id='%s'. Verifying this "
            "saveset.\n",
            STX_KIND_PATH, name, STX_KIND_TEXT, idText);
        attrlist prev = found->ss->ss_al;
        const char *guid = attrlist_getvalue(prev, "*VOLUME_GUID");
        // A missing GUID fails the save here, whereas decide_on_appliance answers it with a full
        // backup.
        if (guid == nullptr) {
            full();
            errfailure::raise(msg_create(188846, 5,
                                         "Could'nt retrieve an earlier volume GUID for the backup '%s'.\n",
                                         STX_KIND_PATH, name));
        }
        std::string id = record->volume->getVolumeId();
        BB_TRACE(3, "Current volume GUID for the backup '%s' is %s.\n", name, id.c_str());
        // A level that is no number is as good as none: the chain it starts cannot be trusted.
        int64_t earlier = 0;
        // earlier holds the number, and level only tells whether there is one: "3" sets earlier to
        // 3, while "3a" leaves level null and ends in a full backup.
        const char *level = whole_number(attrlist_getvalue(prev, "*BBB_LEVEL"), &earlier)
                                ? attrlist_getvalue(prev, "*BBB_LEVEL")
                                : nullptr;
        if (id != guid) {
            BB_TRACE(
                1,
                "The volume GUID of current backup instance ['%s'] and theearlier backup instance ['%s'] for "
                "the backup '%s' are different.\n",
                id.c_str(), guid, name);
            msg_print(
                188847, 5, MSG_DEST_STDERR,
                "The volume GUID of current backup instance ['%s'] and theearlier backup instance ['%s'] for "
                "the backup '%s' are different.\n",
                STX_KIND_TEXT, id.c_str(), STX_KIND_TEXT, guid, STX_KIND_PATH, name);
            full();
        } else if (level == nullptr) {
            msg_print(188848, 5, MSG_DEST_STDERR,
                      "Could'nt retrieve an earlier backup level for the backup '%s'.\n", STX_KIND_PATH,
                      name);
            full();
        } else {
            msg_print(188849, 5, MSG_DEST_STDERR, "Earlier backup level for the backup '%s' is %d.\n",
                      STX_KIND_PATH, name, STX_KIND_INT, decimal(earlier).c_str());
            // This check also covers the code further down: found is still set there only if this
            // branch was passed, so current can be used without another test.
            if (current == nullptr) {
                full();
                errfailure::raise(msg_create(
                    130143, 5, "Cannot obtain the volume ID for the volume name %s.\n", STX_KIND_VOLUME, ""));
            }
            bool dovrel = current->v_mtype != nullptr && strcasecmp(current->v_mtype, "Dovrel") == 0;
            // A threshold of 0 sets no limit, and the media type tested above is exempt. With a
            // threshold of 5, an earlier level of 4 goes on and 5 falls back to full.
            if (!dovrel && record->incrThreshold != 0 && earlier >= record->incrThreshold) {
                msg_print(
                    97044, 0, MSG_DEST_STDERR,
                    "The threshold for incremental backup level was reached. Falling back to level full.\n");
                full();
            } else {
                record->earlierLevel = int32_t(earlier);
                BB_TRACE(3, "Check backup for required attributes.\n");
                static const char *const required[] = {"*BBB_VHDX_BAT_OFFSET", "*BBB_VHDX_BAT_LENGTH",
                                                       "*BBB_START_VOLUME_OFFSET"};
                // The search stops at the first absent attribute, so the message names one even if
                // several are absent.
                const char *missing = nullptr;
                for (int i = 0; i < 3 && missing == nullptr; i++) {
                    if (i == 0)
                        BB_TRACE(3, "Checkin for Attribute '%s'.\n", required[i]);
                    else
                        BB_TRACE(3, "Checkin for Attribute '%s'\n", required[i]);
                    if (attrlist_getvalue(prev, required[i]) == nullptr) missing = required[i];
                }
                if (missing != nullptr) {
                    msg_print(117671, 0, MSG_DEST_STDERR,
                              "Saveset is missing BBB attribute '%s'. Falling back to level full.\n",
                              STX_KIND_TEXT, missing);
                    full();
                }
            }
        }
    }
    // found is tested rather than decided, because a refusal in the block above releases found
    // without setting decided.
    if (found != nullptr) {
        BB_TRACE(3, "Comparing the last backup time of the backup with the one stored in the mmdb.\n");
        const char *when = attrlist_getvalue(found->ss->ss_al, "*backup start time");
        if (when == nullptr) {
            full();
            errfailure::raise(
                msg_create(188850, 5, "Cannot retrieve the backuptime for earlier backup on backup '%s'.\n",
                           STX_KIND_PATH, name));
        }
        int64_t previous = 0;
        // Times need the wider limit, as the default one would refuse 2147483648 and above. An
        // unreadable time falls back to full just like a mismatch.
        bool readable = whole_number(when, &previous, INT64_MAX);
        int64_t stamp = int64_t(record->volume->getLastBackupTime());
        // A driver time of 0 is refused by itself; otherwise it would match a stored time of 0.
        if (stamp == 0 || !readable || stamp != previous) {
            msg_print(117673, 0, MSG_DEST_STDERR,
                      "Last backup time for driver and saveset doesnt match. Falling back to level full.\n");
            BB_TRACE(1, "Last Backup Time for volume = %ld but last back time provided = %ld.\n", (long)stamp,
                     (long)previous);
            full();
        } else {
            BB_TRACE(1, "Last Backup Time for volume = %ld and Last back time provided = %ld.\n", (long)stamp,
                     (long)previous);
        }
    }
    if (found != nullptr) {
        BB_TRACE(3, "Target volume name for the current backup: %s.\n",
                 current->v_name != nullptr ? current->v_name : "");
        bool dovrel = current->v_mtype != nullptr && strcasecmp(current->v_mtype, "Dovrel") == 0;
        // Set ahead of the volume check below; if that gives up the parent, the final block sets
        // the flag back to 0.
        if (dovrel) record->virtualFull = 1;
        bool pending = true; // "Incremental backups cannot be performed"
        const ss_t *s = found->ss;
        // One suitable copy is enough, and the loop stops there. With copies on volumes A and B
        // and B as the target, the first leaves pending set and the second clears it.
        for (uint32_t i = 0; i < s->ss_clones.ss_clones_len && pending; i++) {
            const ssclone_t &c = s->ss_clones.ss_clones_val[i];
            // Only the volume of a copy's first fragment is looked up. A copy with no fragments,
            // or whose volume is not found, is reported and passed over.
            vol_t *v =
                c.ssc_frag.ssc_frag_len > 0 ? fetchvol_id(&c.ssc_frag.ssc_frag_val[0].ssf_volid, 0) : nullptr;
            if (v == nullptr) {
                msg_print(117674, 2, MSG_DEST_STDERR, "Unable to obtain the volid info for clone#%d.\n",
                          STX_KIND_INT, decimal(i).c_str());
                continue;
            }
            bool sameName =
                v->v_name != nullptr && current->v_name != nullptr && strcmp(v->v_name, current->v_name) == 0;
            bool sameLocation = v->v_location != nullptr && current->v_location != nullptr &&
                                strcmp(v->v_location, current->v_location) == 0;
            // The volume id and the name both have to agree. Names or locations that are null
            // never match, not even each other.
            if (kpui_cmp(&v->v_volid, &current->v_volid) == 0 && sameName) {
                msg_print(
                    96891, 3, MSG_DEST_STDERR,
                    "Incremental block based backups happening on the same backup volume as the previous "
                    "instance of the backup.\n");
                pending = false;
            } else if (dovrel && sameLocation) {
                msg_print(188852, 2, MSG_DEST_STDERR,
                          "The current backup volume and the backup volume that contains the earlier backup "
                          "instance "
                          "for backup '%s' belong to the same data target storage unit.\n",
                          STX_KIND_PATH, name);
                msg_print(136456, 2, MSG_DEST_STDERR, "Incremental backups will be performed.\n");
                BB_TRACE(1, "Target volume location is on data target '%s'.\n", v->v_location);
                pending = false;
            }
            vol_free(v);
        }
        if (pending) {
            msg_print(
                188853, 3, MSG_DEST_STDERR,
                "The current backup volume is different than the backup volume where the earlier instance of "
                "the backup for the backup '%s' resides.\n",
                STX_KIND_PATH, name);
            full();
        }
    }
    // A list the record already had is released for both outcomes, before found can take its place
    // and pass into the record's ownership.
    drop_previous(record);
    if (found != nullptr) {
        record->previousBackup = found;
        char idText[KPUI_STRING_SIZE];
        msg_print(117675, 0, MSG_DEST_STDOUT, "Performing an incremental backup for saveset '%s'.\n",
                  STX_KIND_PATH, name);
        BB_TRACE(2, "Performing incremental backup linked to last backup id %s.\n",
                 kpui_to_string(&found->ss->ss_ssid, idText, 0));
        record->levelName = "incr";
        record->levelNumber = 10;
    } else {
        record->virtualFull = 0;
        // The number decides whether the level has to be changed: a save that came in at 0 keeps
        // both level fields and only gets a message.
        if (record->levelNumber != 0) {
            msg_print(117676, 0, MSG_DEST_STDOUT,
                      "Forcing client to perform a full backup on saveset '%s'.\n", STX_KIND_PATH, name);
            record->levelName = "full";
            record->levelNumber = 0;
        } else {
            msg_print(117677, 0, MSG_DEST_STDERR, "Performing a full backup on saveset '%s'.\n",
                      STX_KIND_PATH, name);
        }
    }
}

namespace
{

// The decision against the media database server, after asking the media daemon for the target volume.
void decide_on_server(blocksavedata *record, const vol_t *current)
{
    mm_vol_info info = {};
    // Only the success of the query counts. Its two strings are released unread, and the decision
    // works on the volume the caller passed in.
    try {
        errfailure::raise(mm_get_vol_info(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, 0, &info));
    } catch (const errfailure &x) {
        // A ring copy (msg_post takes no const errinfo); its slot is taken again later.
        msg_post(MSG_DEST_STDERR, err_dup(x.info()));
        // The daemon's own error has been posted above; the caller gets this broader message in
        // its place.
        errfailure::raise(msg_create(188854, 5,
                                     "Cannot obtain the volume information from mmd for the backup '%s'.\n",
                                     STX_KIND_PATH, record->name.c_str()));
    }
    free(info.s[0]);
    free(info.s[1]);
    decide_against_media_database(record, current);
}

} // namespace

// The caller owns the returned list, which is never null or without a save set, since a failed
// lookup is thrown instead. decide_on_appliance stores it in the record, where drop_previous frees
// it.
ss_lst *fetch_previous_backup(uint64_t number)
{
    CLIENT *clnt = appliance_catalogue();
    char ssPath[ZQ_PATH_SIZE] = {}, recPath[ZQ_PATH_SIZE] = {};
    errfailure::raise(zq_get_ss_path2(clnt, int64_t(number), ssPath, sizeof ssPath));
    errfailure::raise(zq_get_rec_path2(clnt, int64_t(number), recPath, sizeof recPath));
    // A missing image or record file cannot be linked to: the lookup fails
    // rather than letting an incremental chain onto nothing.
    for (const char *path : {ssPath, recPath}) {
        int present = 0;
        errfailure::raise(is_file_present(clnt, path, &present));
        if (!present)
            errfailure::raise(msg_create(188797, 2, "Unable to locate the backup ID '%s'.\n", STX_KIND_TEXT,
                                         decimal(int64_t(number)).c_str()));
    }
    char text[32];
    // The number that gave the paths is turned into text, since both parsers below take the id in
    // that form.
    snprintf(text, sizeof text, "%lu", (unsigned long)number);
    kpui_t id;
    unsigned long clone = 0;
    if (!string_to_kpui_cloneid(text, &id, &clone))
        errfailure::raise(
            msg_create(188796, 2, "Unable to parse the backup ID '%s'.\n", STX_KIND_TEXT, text));
    // The appliance names a backup by its 64-bit save time; the parser takes
    // the 32-bit form unless the process installed its server-independent query.
    if (get_bxr_t_varp()->si_mode != 0 && kpui_get_idtype(&id) != 17 &&
        string_to_kpui64(text, &id, nullptr) < 0)
        errfailure::raise(
            msg_create(188796, 2, "Unable to parse the backup ID '%s'.\n", STX_KIND_TEXT, text));
    ss_lst *l = zq_fetchss_ids(clnt, 1, &id);
    if (l == nullptr || l->ss == nullptr) {
        ss_lst_free(l);
        char idText[KPUI_STRING_SIZE];
        errfailure::raise(msg_create(188797, 2, "Unable to locate the backup ID '%s'.\n", STX_KIND_TEXT,
                                     kpui_to_string(&id, idText, 0)));
    }
    return l;
}

void check_previous_backup_is_block_based(blocksavedata *record, attrlist previous)
{
    // The comparison is exact: "yes" fails just like a missing attribute. This function only
    // alerts and throws; the caller decides what that means for the level.
    const char *v = attrlist_getvalue(previous, "*BlockBasedBackup");
    if (v != nullptr && strcmp(v, "Yes") == 0) return;
    blocksave_alert("ABF0010", record->name);
    errfailure::raise(msg_create(188804, 5,
                                 "An earlier backup instance for backup '%s' is not enabled for block based "
                                 "backups.\n",
                                 STX_KIND_PATH, record->name.c_str()));
}

// True asks for a full backup, false lets the incremental link to this parent. Failures of the
// data target calls are caught and turned into true. *errorValue is written only when the node is
// unavailable, so the caller has to preset it.
bool check_previous_segment_type(uint64_t number, const char *name, long *errorValue)
{
    bxr_t *t = get_bxr_t_varp();
    char path[ZQ_PATH_SIZE] = {};
    // Without a path the check below answers; the lookup's own failure says no more.
    err_free(zq_get_ss_path2(appliance_catalogue(), int64_t(number), path, sizeof path));
    if (path[0] == '\0' || path[0] == ' ') {
        msg_print(0, 5, MSG_DEST_STDERR,
                  "Unable to obtain the path of the previous backup for backup name '%s'.\n", STX_KIND_PATH,
                  name);
        return true;
    }
    dfa_file_desc *d = nullptr;
    if (!dfa_get_save_info(t, &d) || d->kind != 1) {
        if (d != nullptr) dfa_free_save_info(t, &d);
        BB_TRACE(1, "Unable to connect to the data target server '%s': '%s'.\n", "?", "?");
        return true;
    }
    // From here on there is a single way out: failures set promote instead of returning, so that
    // the cleanup at the end runs.
    bool promote = false;
    int cd = -1;
    bool loaded = false;
    try {
        errfailure::raise(bq_zqcl_init());
        // Set only after the library has started, so that bq_zqcl_fini is paired with a successful
        // bq_zqcl_init.
        loaded = true;
        errfailure::raise(bq_zqcl_connect_config_with_cert(&cd, d->zq.host, d->zq.user, d->zq.password,
                                                           d->zq.storage_unit, d->zq.cert));
    } catch (const errfailure &x) {
        BB_TRACE(1, "Unable to connect to the data target server '%s': '%s'.\n",
                 d->zq.host != nullptr ? d->zq.host : "", x.info()->text != nullptr ? x.info()->text : "?");
        // Whatever the failed connect left in cd is discarded, which keeps the cleanup from
        // disconnecting it.
        cd = -1;
        promote = true;
    }
    if (!promote) {
        int type = 0;
        bool typed = true;
        try {
            errfailure::raise(bq_zqcl_get_file_segment_type(cd, path, &type));
        } catch (const errfailure &x) {
            typed = false;
            // Just this error code goes back through errorValue, and makes full() in
            // decide_on_appliance throw. Another failure to read the type only leads to a full
            // backup.
            if (x.info()->code == BLOCK_NODE_UNAVAILABLE) {
                *errorValue = BLOCK_NODE_UNAVAILABLE;
                err_print(x.info());
                msg_print(
                    0, 5, MSG_DEST_STDERR,
                    "%d[ZQ_ERR_SO_NODE_UNAVAILABLE]:'%s': Data target node is unavailable for backup.\n",
                    STX_KIND_INT, decimal(BLOCK_NODE_UNAVAILABLE).c_str(), STX_KIND_PATH, name);
            }
            BB_TRACE(1,
                     "Unable to obtain the segmentation type of previous backup for backup name '%s': %s.\n",
                     name, x.what());
            promote = true;
        }
        if (typed && uint32_t(type) != t->ds_segmentation) {
            msg_print(0, 5, MSG_DEST_STDERR,
                      "Promoting the backup for backup name '%s' to level full as the current and previous "
                      "data size "
                      "segmentation values do not match.\n",
                      STX_KIND_PATH, name);
            promote = true;
        } else if (typed) {
            // The appliance checks the previous image whole against what it kept of it (reading
            // only what it has not found good since): an incremental never shares ranges of a
            // damaged parent.
            unsigned char sum[4] = {};
            uint32_t kind = 0;
            try {
                errfailure::raise(bq_zqcl_checksum_file(cd, path, sum, &kind, sizeof sum));
            } catch (const errfailure &x) {
                const char *base = strrchr(path, '/');
                // For a path ending in "/1700000000.ss" the id is "1700000000". A name of just
                // ".ss" is left whole, as the length must exceed 3.
                std::string id = base != nullptr ? base + 1 : path;
                if (id.size() > 3 && id.compare(id.size() - 3, 3, ".ss") == 0) id.resize(id.size() - 3);
                // The appliance's text is a sentence of its own: its period is left out in brackets.
                std::string why = x.what();
                if (!why.empty() && why.back() == '.') why.pop_back();
                msg_print(0, 5, MSG_DEST_STDERR,
                          "The previous backup '%s' of '%s' is damaged: its image '%s' cannot be read whole "
                          "(%s). Performing a full backup.\n",
                          STX_KIND_TEXT, id.c_str(), STX_KIND_PATH, name, STX_KIND_PATH, path, STX_KIND_TEXT,
                          why.c_str());
                promote = true;
            }
        }
    }
    // The connection is closed before the library is shut down, and each step runs only if its
    // counterpart succeeded. Errors of the cleanup are freed and do not change the result.
    if (cd >= 0) err_free(bq_zqcl_disconnect(cd));
    if (loaded) err_free(bq_zqcl_fini());
    dfa_free_save_info(t, &d);
    return promote;
}

void decide_block_level(blocksavedata *record, const vol_t *currentVolume, attrlist *backupAttrs)
{
    // The server-independent path sets the auth level on each save it decides, the other one only
    // for a scheduled backup. Both read the level from record, so the decision has to come first.
    if (get_bxr_t_varp()->si_mode != 0) {
        decide_on_appliance(record);
        attrlist_set(backupAttrs, "auth level", record->levelName.c_str());
        return;
    }
    decide_on_server(record, currentVolume);
    if (is_scheduled_backup()) {
        // An incremental with virtualFull set is announced as "0", any other level under its own
        // name. job_set_level below gets the record's level name unchanged, so the job still
        // counts that same save as "incr".
        attrlist_set(backupAttrs, "auth level",
                     record->virtualFull && record->levelName == "incr" ? "0" : record->levelName.c_str());
        job_set_level(nametolevel(record->levelName.c_str()));
    }
}
