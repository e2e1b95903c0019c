// Clones of a backup for the multi-stream block restore.
#include "agent/recover/RestoreClones.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/storage/fsys.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <jansson.h>
#include <sqlite3.h>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace
{

bool traced_copy()
{
    return Debug >= 3 || (KpTrace & (1 << 3)) != 0;
}

const size_t PATH_SIZE = 12288;

void cancelled()
{
    errfailure::raise(msg_create(
        0, 2, "Unable to clone backup copy for block based multistream restore, cancel signal received.\n"));
}

bool exists_on_target(fsys_handle *h, const std::string &path)
{
    kpstat st;
    try {
        errfailure::raise(fsys_stat(h, path.c_str(), &st));
    } catch (const errfailure &) {
        return false;
    }
    return true;
}

std::string folder_of(const char *path)
{
    std::string p = path;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// One statement run over the open database, the values bound as parameters.
void run_statement(sqlite3 *db, const char *sql, const std::vector<std::string> &texts, int64_t id)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    int at = 1;
    sqlite3_bind_int64(stmt, at++, id);
    for (const std::string &t : texts)
        sqlite3_bind_text(stmt, at++, t.c_str(), (int)t.size(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// Rewrites the clone's metadata record file on the data target to name the clone.
void update_clone_metadata(FwdbConnection &target, const std::string &remote, uint64_t id,
                           const std::string &tag)
{
    int present = 0;
    try {
        errfailure::raise(is_file_present(target.client(), remote.c_str(), &present));
    } catch (const errfailure &x) {
        msg_print(0, 50000, MSG_DEST_STDERR | MSG_DEST_LOG,
                  "Unable to check if the clone meta record file '%s' exists. Error: %s.\n", STX_KIND_PATH,
                  remote.c_str(), STX_KIND_ERRTEXT, x.info()->text);
        throw;
    }
    if (!present)
        errfailure::raise(msg_create(0, 55000, "Unable to check the clone meta record file %s .",
                                     STX_KIND_PATH, remote.c_str()));
    const char *tmp = find_filewardtmpdir();
    struct stat st;
    if (tmp == nullptr || (stat(tmp, &st) != 0 && kp_mkdirpath(tmp, 0700) == 0))
        errfailure::raise(
            msg_create(0, 215000, "Unable to create the temp path '%s'.\n", STX_KIND_PATH, tmp ? tmp : ""));
    const std::string local = std::string(tmp) + "/" + std::to_string(id) + ".rec";
    try {
        copy_fwdb_from_zq(target, remote, local);
    } catch (const errfailure &x) {
        msg_print(0, 50000, MSG_DEST_STDERR | MSG_DEST_LOG,
                  "Unable to copy the metadata file '%s' from Veltrane ZQ System to temp folder: %s.",
                  STX_KIND_PATH, remote.c_str(), STX_KIND_ERRTEXT, x.info()->text);
        throw;
    }
    if (traced_copy())
        debugprintf("Copied the metadata file '%s' from Veltrane ZQ System to local temp path '%s'.\n",
                    remote.c_str(), local.c_str());
    sqlite3 *db = nullptr;
    try {
        if (sqlite3_open_v2(local.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error(db != nullptr ? sqlite3_errmsg(db) : "cannot open the database");
        run_statement(db, "UPDATE tbl_ss_records SET ss_time = ?", {}, (int64_t)id);
        run_statement(db, "UPDATE tbl_backups SET transactionID = ?1, startTime = ?1, files = ?2",
                      {clone_files_json(tag, id)}, (int64_t)id);
        sqlite3_close(db);
        db = nullptr;
        try {
            copy_fwdb_to_zq(target, local, remote);
        } catch (const errfailure &x) {
            msg_print(
                0, 50000, MSG_DEST_STDERR | MSG_DEST_LOG,
                "Unable to copy the updated metadata file '%s' from Veltrane ZQ System to temp folder: %s.",
                STX_KIND_PATH, local.c_str(), STX_KIND_ERRTEXT, x.info()->text);
            throw;
        }
    } catch (const errfailure &) {
        throw; // the copy's own failure, told above; the database is closed
    } catch (const std::exception &x) {
        if (db != nullptr) sqlite3_close(db);
        errfailure::raise(
            msg_create(0, 55000, "%s", STX_KIND_TEXT,
                       ("An exception was generated during backup metadata record file modification" + local +
                        "error:" + x.what() + "\n")
                           .c_str()));
    } catch (...) { // thrown as an errfailure with the database closed, whatever was thrown
        if (db != nullptr) sqlite3_close(db);
        errfailure::raise(
            msg_create(0, 55000, "%s", STX_KIND_TEXT,
                       ("An unknown exception was generated in for rec file" + local + "\n").c_str()));
    }
    if (traced_copy())
        debugprintf("Copied the metadata file to Veltrane ZQ System path '%s'.\n", remote.c_str());
    kp_unlink_file(local.c_str());
}

} // namespace

std::string clone_files_json(const std::string &tag, uint64_t id)
{
    const std::string n = std::to_string(id), bucket = std::to_string(id / 10000);
    const std::pair<const char *, std::string> files[] = {
        {"stub", tag + "/" + n},
        {"metadata", tag + "/1/2.0/meta_rec/_ts10k_" + bucket + "/" + n + ".rec"},
        {"data", tag + "/1/2.0/data_ss/_ts10k_" + bucket + "/" + n + ".ss"},
    };
    json_t *list = json_array();
    for (const auto &f : files) {
        json_t *file = json_object();
        json_object_set_new(file, "name", json_string(f.second.c_str()));
        json_object_set_new(file, "type", json_string(f.first));
        json_t *entry = json_object();
        json_object_set_new(entry, "file", file);
        json_array_append_new(list, entry);
    }
    json_t *top = json_object();
    json_object_set_new(top, "files", list);
    char *dumped = json_dumps(top, 0);
    std::string text = dumped != nullptr ? dumped : "";
    free(dumped);
    json_decref(top);
    return text;
}

std::vector<uint64_t> restore_clone_ids(const bbb_recover_ctx *ctx)
{
    std::vector<uint64_t> ids;
    for (const bbb_clone_node *n = ctx != nullptr ? ctx->cloneList : nullptr; n != nullptr; n = n->next)
        ids.push_back(n->id);
    return ids;
}

void make_restore_clones(bbb_recover_ctx *ctx, int streams)
{
    open_data_target();
    FwdbConnection *target = data_target_connection();
    DataTargetStructure dt;
    struct wiped {
        DataTargetStructure &dt;
        ~wiped() { free_data_target_structure(&dt); }
    } wipe{dt};
    try {
        get_data_target_structure_from_attr_list(recover_attribute_copy(), &dt);
    } catch (const errfailure &x) {
        if (Debug >= 0)
            debugprintf("Unable to fill the data target structure from attribute list: %s.\n",
                        x.info()->text);
        throw;
    }
    char metadata[PATH_SIZE], data[PATH_SIZE];
    try {
        get_metadata_path(ctx->backupId, metadata, "");
    } catch (const errfailure &x) {
        if (Debug >= 0)
            debugprintf("Unable to obtain the backup metadata file path on the data target. err = %s.\n",
                        x.info()->text);
        throw;
    }
    try {
        get_data_ss_path(ctx->backupId, data, "");
    } catch (const errfailure &x) {
        if (Debug >= 0)
            debugprintf("Unable to obtain the backup ss file path on the data target. err = %s.\n",
                        x.info()->text);
        throw;
    }
    bbb_clone_list_clear(ctx);
    char *ownId = ctx->backupId;
    const int64_t ownTime = ctx->saveTime;
    const std::string metaFolder = folder_of(metadata), dataFolder = folder_of(data);
    if (streams < 1) return;
    if (Quit) cancelled();
    fsys_handle *h = target != nullptr ? target->storage() : nullptr;
    if (h == nullptr) errfailure::raise(msg_create(0, 55000, "The data target connection is closed.\n"));
    bbb_clone_node **tail = &ctx->cloneList;
    uint64_t last = (uint64_t)ownTime;
    for (int made = 0; made < streams;) {
        uint64_t id = last;
        std::string dataClone, metaClone;
        for (;;) {
            id++;
            dataClone = dataFolder + std::to_string(id) + ".ss";
            metaClone = metaFolder + std::to_string(id) + ".rec";
            if (exists_on_target(h, dataClone)) {
                if (KP_DEBUG_ON(1)) debugprintf("data file with clone id exist '%s'.\n", dataClone.c_str());
                continue;
            }
            if (exists_on_target(h, metaClone)) {
                if (KP_DEBUG_ON(1)) debugprintf("rec file with clone id exist '%s'.\n", metaClone.c_str());
                continue;
            }
            break;
        }
        last = id;
        try {
            errfailure::raise(fsys_file_clone(h, data, dataClone.c_str(), 1));
        } catch (const errfailure &x) {
            if (KP_DEBUG_ON(1))
                debugprintf("Unable to clone the file '%s'. error = %s \n", dataClone.c_str(),
                            x.info()->text);
            throw;
        }
        // listed at once: a clone whose metadata then fails is still removed with the others
        bbb_clone_node *node = (bbb_clone_node *)calloc(1, sizeof *node);
        if (node == nullptr || (node->idText = strdup(std::to_string(id).c_str())) == nullptr) {
            free(node);
            std::string err;
            target->remove(dataClone, err);
            errfailure::raise(msg_create(0, 55000, "Out of memory while listing the clone '%s'.\n",
                                         STX_KIND_PATH, dataClone.c_str()));
        }
        node->id = id;
        *tail = node;
        tail = &node->next;
        try {
            errfailure::raise(fsys_file_clone(h, metadata, metaClone.c_str(), 1));
        } catch (const errfailure &x) {
            if (KP_DEBUG_ON(1))
                debugprintf("Unable to clone the file '%s'. error = %s \n", metaClone.c_str(),
                            x.info()->text);
            throw;
        }
        ctx->backupId = node->idText;
        ctx->saveTime = (int64_t)id;
        try {
            update_clone_metadata(*target, metaClone, id, dt.tag);
        } catch (const errfailure &x) {
            if (KP_DEBUG_ON(1))
                debugprintf("Unable to update recfile for BBB restore '%s'. error = %s \n", metaClone.c_str(),
                            x.info()->text);
            err_print(x.info());
            ctx->backupId = ownId;
            ctx->saveTime = ownTime;
            throw;
        }
        ctx->backupId = ownId;
        ctx->saveTime = ownTime;
        made++;
        if (made >= streams) break;
        if (Quit) cancelled();
    }
    if (Quit) cancelled();
}
