/*
** The data-migration module: the backup interface library loaded by name,
** the thread's backup and restore sessions, the save of a file's migration
** metadata and resident data, and their recover through the library.
*/
#include "bxr/libasm/dmfasm.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmsaveops.h"
#include "bxr/libasm/asmselect.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{
// Held while bapi_load and dmf_reset_for_tests change the library handles and the table. The
// session code runs bapi_load in its own thread before its first call through the table.
std::mutex Load_lock;
// Replaced as a whole once every name has been found, so it is either empty or complete. Code that
// may run before a load tests the entry for null first.
bapi_functions Bapi;
void *Handle_lib, *Bapi_lib;

/* The ACL probe of the ACL mark: process-wide, opened by the first save that needs it. */
std::once_flag Acl_once;
// Becomes true when all three functions were found, and false again for the whole process once a
// lookup reports EOPNOTSUPP.
bool Acl_available;
void *(*Acl_get_file)(const char *path, int type);
int (*Acl_get_entry)(void *acl, int id, void **entry);
int (*Acl_free)(void *obj);

/* The thread's sessions and its restore item. */
struct dmf_thread {
    // Set only after the create call succeeded, so a failed create is tried again with the
    // thread's next file.
    int bkp_session;       /* the backup session was created */
    int rst_session;       /* the restore session was created */
    void *handle;          /* the backup session's handle */
    void *rst_handle;      /* the restore session's: a thread that saves and recovers keeps both apart */
    // The save side uses its file_open too: dmf_open sets it, and the close functions act only
    // while it is set. The restore session gets the item's address as its callback context.
    dmf_restore_item item; /* the file in recover (the restore context) */
};
thread_local dmf_thread Dmf;

const char *shown(const char *p)
{
    return p != nullptr && *p != '\0' ? p : "./";
}

// An unset or empty setting gives the bare name, which dlopen looks for on its usual search path.
// A setting of "/opt/x" or "/opt/x/" with the name "liba.so" gives "/opt/x/liba.so" in both cases.
std::string library_path(const char *setting, const char *name)
{
    const char *dir = getenv(setting);
    if (dir == nullptr || *dir == '\0') return name;
    std::string p = dir;
    if (p.back() != '/') p += '/';
    return p + name;
}

void *open_library(const char *setting, const char *name)
{
    std::string path = library_path(setting, name);
    // RTLD_GLOBAL lets a library opened later resolve its symbols against this one, which is why
    // bapi_load opens the handle library before the interface library.
    void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (h == nullptr) {
        const char *why = dlerror();
        msg_print(0, 15079, MSG_DEST_STDERR, "Cannot open the data-migration library %s: %s\n", STX_KIND_PATH,
                  path.c_str(), STX_KIND_TEXT, why != nullptr ? why : "");
    }
    return h;
}

void bkp_message(const char *text)
{
    msg_print(4690, 1000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, text != nullptr ? text : "");
}

// Called by the library with the context given at session creation. The name handed out lies in
// the item's own buffer, which dmf_note_recover_file overwrites for the next file.
int rst_name(void *ctx, const char **name)
{
    dmf_restore_item *item = (dmf_restore_item *)ctx;
    *name = item->mbname;
    item->file_open = 1;
    return 0;
}

// A failure reported here reaches the recover code only through item->error. That code clears the
// flag before a library call and tests it afterwards, beside the call's own result.
int rst_complete(void *ctx, int success)
{
    dmf_restore_item *item = (dmf_restore_item *)ctx;
    item->file_open = 0;
    if (success == 0) item->error = 1;
    return 0;
}

int rst_error(void *ctx, const char *text)
{
    ((dmf_restore_item *)ctx)->error = 1;
    msg_print(4690, 1000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, text != nullptr ? text : "");
    return 0;
}

const bapi_bkp_callbacks Bkp_callbacks = {nullptr, bkp_message, nullptr};
const bapi_rst_callbacks Rst_callbacks = {rst_name, rst_complete, rst_error};

// Gives an empty string when the table is not loaded or the library has no message, so the result
// can go straight to a %s.
const char *last_message(void *handle)
{
    const char *m = Bapi.BapiLogGetLastMessage != nullptr ? Bapi.BapiLogGetLastMessage(handle) : nullptr;
    return m != nullptr ? m : "";
}

void print_path(int msgnum, int code, const char *form, const char *path)
{
    msg_print(msgnum, code, MSG_DEST_STDERR, form, STX_KIND_PATH, shown(path));
}

/* Marks u when the file carries an access or default ACL. */
void acl_mark(const char *path, uca *u)
{
    // Runs once per process, and threads arriving meanwhile wait for it. A missing library or
    // function is final: the probe is not repeated.
    std::call_once(Acl_once, [] {
        void *lib = dlopen("libacl.so", RTLD_LAZY);
        if (lib == nullptr) return;
        Acl_get_file = (void *(*)(const char *, int))dlsym(lib, "acl_get_file");
        Acl_get_entry = (int (*)(void *, int, void **))dlsym(lib, "acl_get_entry");
        Acl_free = (int (*)(void *))dlsym(lib, "acl_free");
        Acl_available = Acl_get_file != nullptr && Acl_get_entry != nullptr && Acl_free != nullptr;
    });
    // Read atomically because another thread may clear the flag below at the same time.
    if (!__atomic_load_n(&Acl_available, __ATOMIC_ACQUIRE) || u == nullptr || u->catype != UCA_UNIX) return;
    for (int type : {0x8000, 0x4000}) {
        void *acl = Acl_get_file(path, type);
        if (acl == nullptr) {
            // The file system has no ACL support. Any other error skips only this type and goes on
            // with the next one.
            if (errno == EOPNOTSUPP) {
                __atomic_store_n(&Acl_available, false, __ATOMIC_RELEASE);
                return;
            }
            continue;
        }
        /* every file has an access ACL of its three mode entries: only more than those is an ACL of its own
         */
        int entries = 0;
        void *entry = nullptr;
        // Id 0 asks for the first entry and 1 for the following ones; a result other than 1 ends
        // the count. An access ACL with owner, group and other counts 3 and is not marked, while
        // one with a named user and a mask besides counts 5 and is.
        for (int id = 0; Acl_get_entry(acl, id, &entry) == 1; id = 1)
            entries++;
        bool has = type == 0x8000 ? entries > 3 : entries > 0;
        Acl_free(acl);
        if (has) {
            // The mark lives in the attributes, so it must be set before output_saverec writes
            // them; dmf_save keeps that order.
            u->u.ux.ua.type |= 0x20000000u;
            return;
        }
    }
}

/* Writes one section of typevers with body (length bytes, room in front) through the chain; true on success.
 */
bool put(asm_sv *sv, asmfile *f, asdf_wrapper *chain, char *body, uint32_t length, uint32_t typevers)
{
    return asdf_output_section(sv->ctx->xdrs, body, length, typevers, f, chain) != 0;
}

/* Metadata pieces as type-0x40 sections until the library ends the part; the last result, or -1 on a write
 * failure. */
int save_metadata(asm_sv *sv, asmfile *f, asdf_wrapper *chain, char *room, uint32_t size)
{
    // BAPI_OK means that a piece was delivered and more may follow, so only another result leaves
    // the loop. The caller tells the end of a part, the end of the file and an error apart by that
    // result.
    for (;;) {
        size_t got = 0;
        int r = Bapi.BapiBkpFileReadOpaque(Dmf.handle, room, size, &got);
        if (r != BAPI_OK) return r;
        // Keeps the section length within the buffer whatever count the library reports.
        if (got > size) got = size;
        if (!put(sv, f, chain, room, (uint32_t)got, DMF_METADATA_TYPEVERS)) return -1;
    }
}

/* A data section with the 4-byte offset word in front of its data (which must have 4 free bytes before it).
 */
bool put_data(asm_sv *sv, asmfile *f, asdf_wrapper *chain, char *data, uint32_t length, uint64_t reloff)
{
    // The word holds only the low 32 bits of reloff, so a longer gap has to be split before the
    // call. It is stored in network byte order: 4096 becomes the bytes 00 00 10 00.
    uint32_t be = htonl((uint32_t)reloff);
    memcpy(data - 4, &be, 4);
    // The section length includes the word: 100 data bytes make a body of 104, and a section that
    // only carries a gap has a body of 4.
    return put(sv, f, chain, data - 4, length + 4, ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0));
}
} // namespace

/* ---- the library ---- */

int bapi_load(void)
{
    // May be called again after a success or a failure: handles already open are kept, and only a
    // missing library is opened.
    std::lock_guard<std::mutex> lock(Load_lock);
    if (Handle_lib == nullptr) Handle_lib = open_library(DMF_HANDLE_LIBDIR_SETTING, DMF_HANDLE_LIBRARY);
    if (Handle_lib == nullptr) return 0;
    if (Bapi_lib == nullptr) Bapi_lib = open_library(DMF_BAPI_LIBDIR_SETTING, DMF_BAPI_LIBRARY);
    if (Bapi_lib == nullptr) return 0;
    // The names are resolved into a local table, so a missing function leaves Bapi as it was.
    bapi_functions t = {};
    struct entry {
        const char *name;
        void **slot;
    } entries[] = {
        {"BapiBkpFileClose", (void **)&t.BapiBkpFileClose},
        {"BapiBkpFileOpen", (void **)&t.BapiBkpFileOpen},
        {"BapiBkpFileQueryExtent", (void **)&t.BapiBkpFileQueryExtent},
        {"BapiBkpFileReadData", (void **)&t.BapiBkpFileReadData},
        {"BapiBkpFileReadOpaque", (void **)&t.BapiBkpFileReadOpaque},
        {"BapiBkpFileSeek", (void **)&t.BapiBkpFileSeek},
        {"BapiBkpFileStat", (void **)&t.BapiBkpFileStat},
        {"BapiBkpSessionCreate", (void **)&t.BapiBkpSessionCreate},
        {"BapiBkpSessionDestroy", (void **)&t.BapiBkpSessionDestroy},
        {"BapiLogGetLastMessage", (void **)&t.BapiLogGetLastMessage},
        {"BapiRstFileSeek", (void **)&t.BapiRstFileSeek},
        {"BapiRstFileWriteData", (void **)&t.BapiRstFileWriteData},
        {"BapiRstFileWriteOpaque", (void **)&t.BapiRstFileWriteOpaque},
        {"BapiRstResetStream", (void **)&t.BapiRstResetStream},
        {"BapiRstSessionCreate", (void **)&t.BapiRstSessionCreate},
        {"BapiRstSessionDestroy", (void **)&t.BapiRstSessionDestroy},
    };
    for (const entry &e : entries) {
        *e.slot = dlsym(Bapi_lib, e.name);
        if (*e.slot == nullptr) {
            msg_print(0, 15079, MSG_DEST_STDERR, "The data-migration library %s has no function %s\n",
                      STX_KIND_TEXT, DMF_BAPI_LIBRARY, STX_KIND_TEXT, e.name);
            return 0;
        }
    }
    Bapi = t;
    return 1;
}

const bapi_functions *bapi_table(void)
{
    return &Bapi;
}

// Gives the calling thread's own item, so the pointer must not be used to reach another thread's
// recover.
dmf_restore_item *dmf_thread_item(void)
{
    return &Dmf.item;
}

// Starts the state of a new file. Clearing metadata_written matters most: left over from the file
// before, it would let dmf_recover_data write before this file's metadata has arrived. A name
// longer than the buffer is cut, and a null one becomes empty.
void dmf_note_recover_file(const char *name)
{
    dmf_restore_item *item = &Dmf.item;
    snprintf(item->mbname, sizeof item->mbname, "%s", name != nullptr ? name : "");
    item->name = item->mbname;
    item->file_open = item->metadata_written = item->error = 0;
}

// The restore session itself is kept for the thread's next file; only the stream state within it
// and the item's flags are reset.
void dmf_reset_stream(void)
{
    if (Dmf.rst_session && Bapi.BapiRstResetStream != nullptr) Bapi.BapiRstResetStream(Dmf.rst_handle);
    Dmf.item.file_open = Dmf.item.metadata_written = Dmf.item.error = 0;
}

void dmf_reset_for_tests(void)
{
    std::lock_guard<std::mutex> lock(Load_lock);
    // The sessions are destroyed through the table, so this must come before the table is cleared.
    // Only the calling thread's sessions are reached, as Dmf is thread-local.
    if (Dmf.bkp_session && Bapi.BapiBkpSessionDestroy != nullptr) Bapi.BapiBkpSessionDestroy(Dmf.handle);
    if (Dmf.rst_session && Bapi.BapiRstSessionDestroy != nullptr) Bapi.BapiRstSessionDestroy(Dmf.rst_handle);
    Dmf = dmf_thread{};
    Bapi = bapi_functions{};
    Handle_lib = Bapi_lib = nullptr; /* the loader keeps them mapped; a new name opens another */
}

/* ---- save ---- */

void dmf_open(asm_sv *sv, asmfile *f)
{
    const char *path = sv->sv_name;
    // The session is created with the thread's first file and reused for later ones. A failure on
    // the way raises the file's status to a warning and leaves file_open unset.
    if (!Dmf.bkp_session) {
        if (!bapi_load()) {
            if (path != nullptr && *path != '\0')
                print_path(87396, 15079, "Bapi or XFS handle library not found for path '%s'.\n", path);
            else
                msg_print(87397, 15079, MSG_DEST_STDERR, "Bapi or XFS handle library not found.\n");
            asmfile_raise(f, ASMFILE_WARNING);
            return;
        }
        bxr_t *b = get_bxr_t_varp();
        const char *server = b != nullptr ? b->bxr_server : nullptr;
        char id[KPUI_STRING_SIZE] = "";
        if (b != nullptr) kpui_to_string(&b->bxr_sc.bxr_ssid, id, 0);
        // The session name is the server name, a colon and the save set id, or the id alone when
        // no server name is known.
        std::string session = server != nullptr && *server != '\0' ? std::string(server) + ":" + id : id;
        int level = b != nullptr ? (int)b->bxr_sc.level : 0;
        int kind = level == 1 ? 1 : level == 3 ? 2 : 0;
        if (Bapi.BapiBkpSessionCreate("garrison", "20.2.0.0-54", 0, kind, session.c_str(), &Bkp_callbacks, 0,
                                      &Dmf.handle) != BAPI_OK) {
            msg_print(87393, 55000, MSG_DEST_STDERR, "BapiBkpSessionCreate failed.\n");
            asmfile_raise(f, ASMFILE_WARNING);
            return;
        }
        Dmf.bkp_session = 1;
    }
    // The library opens the file by sv_fname, while the messages show sv_name.
    const char *name = sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : "./";
    if (Bapi.BapiBkpFileOpen(Dmf.handle, name, 2) != BAPI_OK) {
        if (path != nullptr && *path != '\0')
            print_path(32081, 55000, "BapiBkpFileOpen for %s failed.\n", path);
        else
            msg_print(4700, 55000, MSG_DEST_STDERR, "BapiBkpFileOpen failed.\n");
        asmfile_raise(f, ASMFILE_WARNING);
        return;
    }
    Dmf.item.file_open = 1;
}

// Does nothing when no file is open, so dmf_save can call it at its end even after an earlier step
// has closed the file.
void dmf_close(const char *path, asmfile *f)
{
    if (!Dmf.item.file_open) return;
    // The status picks the kind of close: 0 for a good file, 1 to give it up. If the normal close
    // fails, the file is given up as well and the status becomes a warning.
    if (f->status == ASMFILE_GOOD) {
        if (Bapi.BapiBkpFileClose(Dmf.handle, 0) != BAPI_OK) {
            print_path(87386, 52000, "BapiBkpFileClose failed for '%s'.\n", path);
            Bapi.BapiBkpFileClose(Dmf.handle, 1);
            asmfile_raise(f, ASMFILE_WARNING);
        }
    } else {
        Bapi.BapiBkpFileClose(Dmf.handle, 1);
    }
    Dmf.item.file_open = 0;
}

// Gives the file up whatever its status says and leaves that status alone; the caller sets or
// returns it.
static void abort_close(asmfile *f)
{
    if (Dmf.item.file_open) Bapi.BapiBkpFileClose(Dmf.handle, 1);
    Dmf.item.file_open = 0;
    (void)f;
}

/* Step 8: the data, extent by extent; false after a library failure (the file is then closed). */
static bool save_extents(asm_sv *sv, asmfile *f, asdf_wrapper *chain, const char *path)
{
    uint32_t size = 0;
    // The 60 bytes are the 56 kept free in front of a metadata body plus 4 for the offset word
    // that put_data writes just before the data.
    char *base = asdf_data_buffer(f, &size, 60);
    if (base == nullptr) {
        f->status = ASMFILE_FAILED;
        // True only says that the library did not fail. The caller has to look at the status as
        // well, which carries buffer and write failures.
        return true;
    }
    char *data = base + 60;
    // Leaves space behind a full read for the zero bytes that are added below to reach a 4-byte
    // boundary.
    if (size > 8) size -= 8;
    // pending counts gap bytes that no offset word has carried yet, and left_in_extent the bytes
    // still to be read from the current data extent. A new extent is asked for when the latter
    // reaches 0.
    uint64_t pending = 0, left_in_extent = 0, offset = 0;
    const char *failed = nullptr;
    for (;;) {
        if (left_in_extent == 0) {
            int type = 0;
            uint64_t length = 0;
            int r = Bapi.BapiBkpFileQueryExtent(Dmf.handle, &type, &length);
            if (r == BAPI_END_OF_PART || r == BAPI_END_OF_FILE) break;
            if (r != BAPI_OK) {
                print_path(32070, 52000, "BapiBkpFileQueryExtent failed for %s\n", path);
                failed = "query";
                break;
            }
            if (type == BAPI_EXTENT_HOLE) {
                uint64_t rest = length;
                // A hole up to DMF_MAX_RELOFF only adds to pending and travels in the offset word
                // of the next data. A longer one is fed in by steps: with M as the limit and
                // nothing pending, a hole of 2M + 10 writes two empty sections of offset M and
                // leaves 10 pending.
                pending += rest < DMF_MAX_RELOFF ? rest : DMF_MAX_RELOFF;
                rest -= rest < DMF_MAX_RELOFF ? rest : DMF_MAX_RELOFF;
                /* every offset word stays below 2^32 and the words add up to the hole */
                while (pending > 0xbfffffffull || (rest > 0 && pending > 0)) {
                    uint64_t part = pending > DMF_MAX_RELOFF ? DMF_MAX_RELOFF : pending;
                    if (KP_DEBUG_ON(3))
                        debugprintf("final 0 byte at relative offset %lu ending at offset %s\n",
                                    (unsigned long)part, std::to_string(offset + part).c_str());
                    if (!put_data(sv, f, chain, data, 0, part)) {
                        f->status = ASMFILE_FAILED;
                        return true;
                    }
                    offset += part;
                    pending -= part;
                    uint64_t next = rest < DMF_MAX_RELOFF ? rest : DMF_MAX_RELOFF;
                    pending += next;
                    rest -= next;
                }
                // Counting the hole does not move the library's own position; this seek takes it
                // over the whole length before the next extent is queried.
                if (Bapi.BapiBkpFileSeek(Dmf.handle, length, 1) != BAPI_OK) {
                    print_path(32071, 52000, "BapiBkpFileSeek failed for %s\n", path);
                    failed = "seek";
                    break;
                }
                continue;
            }
            // Tested only when a data extent turns up, so a file made up of holes alone does not
            // fail here.
            if (sv->vec.read_routine != nullptr) {
                print_path(
                    87385, 55000,
                    "Dmfasm cannot handle the combination of asm specified for %s, file not backed-up ",
                    path);
                f->status = ASMFILE_FAILED;
                return true;
            }
            left_in_extent = length;
        }
        // With a 64000-byte buffer, an extent of 100000 bytes is read as 64000 and then 36000. A
        // shorter read is fine too, because only what arrived is taken off left_in_extent.
        size_t want = left_in_extent < size ? (size_t)left_in_extent : size;
        ssize_t got = 0;
        int r = Bapi.BapiBkpFileReadData(Dmf.handle, data, want, &got);
        // Reading nothing when something was wanted counts as a failure, since left_in_extent
        // would otherwise never shrink and the loop would not end. errno is consulted only for a
        // negative count.
        if (r != BAPI_OK || got < 0 || (size_t)got > want || (got == 0 && want > 0)) {
            if (got < 0)
                msg_print(0, 15000 + errno, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_PATH, path,
                          STX_KIND_ERRTEXT, strerror(errno));
            else
                print_path(32073, 52000, "BapiBkpFileReadData failed for %s\n", path);
            failed = "read";
            break;
        }
        left_in_extent -= (uint64_t)got;
        uint32_t n = (uint32_t)got;
        // Clears the bytes up to the next 4-byte boundary, which may still hold data of an earlier
        // read: n = 10 clears 2 bytes, n = 8 none.
        memset(data + n, 0, (4 - n % 4) % 4);
        bool ok = true;
        // At this level, zeros found inside a data extent are turned into gaps as well. If a run
        // is reported with start 4096 and len 4096 and nothing is pending, one section goes out
        // with offset word 4096 and 4096 data bytes.
        if (sv->vec.hole_level > 1) {
            uint32_t at = 0;
            while (ok && at < n) {
                uint32_t start = 0, len = 0;
                asdf_next_data_run(f, data + at, n - at, offset, &start, &len);
                // No run is left in this buffer: the remaining bytes join the gap in front of
                // whatever data comes next.
                if (len == 0) {
                    pending += n - at;
                    offset += n - at;
                    break;
                }
                pending += start;
                /* the run is moved in front of its own zeros so that 4 bytes before it are free */
                char *run = data + at + start;
                char hold[4];
                // put_data overwrites the 4 bytes before the run, which belong to the buffer's
                // contents or, for a run at its very start, to the reserved room. They are put
                // back after the write.
                memcpy(hold, run - 4, 4);
                ok = put_data(sv, f, chain, run, len, pending);
                memcpy(run - 4, hold, 4);
                pending = 0;
                offset += start + len;
                at += start + len;
            }
        } else {
            // The first section after a hole carries the whole pending gap, and the following ones
            // of the same extent carry 0.
            ok = put_data(sv, f, chain, data, n, pending);
            if (KP_DEBUG_ON(3))
                debugprintf("%lu bytes at relative offset %lu ending at offset %s\n", (unsigned long)n,
                            (unsigned long)pending, std::to_string(offset + pending + n).c_str());
            offset += pending + n;
            pending = 0;
        }
        if (!ok) {
            f->status = ASMFILE_FAILED;
            return true;
        }
    }
    // A gap at the end has no data to travel with, so an empty section carries it; without that
    // the recover would not seek over it. After a library failure it is left out.
    if (failed == nullptr && pending > 0 && !put_data(sv, f, chain, data, 0, pending)) {
        f->status = ASMFILE_FAILED;
        return true;
    }
    if (failed != nullptr) {
        asmfile_raise(f, ASMFILE_WARNING);
        if (KP_DEBUG_ON(1)) debugprintf("Failure for `%s': %s\n", path, last_message(Dmf.handle));
        return false;
    }
    return true;
}

// The order is fixed: the library file is opened and the ACL mark set, then come the save record,
// the metadata, the data, the metadata behind the data, and the close.
int dmf_save(asm_sv *sv, uca *u, void *st)
{
    asm_t *t = sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
    const idlist *ids = sv->ctx != nullptr ? (const idlist *)sv->ctx->ids : nullptr;
    bool other = false;
    // Looks for another module in the list; entries starting with "-" are arguments and do not
    // count. "dmfasm" with "-v" stays here, while "dmfasm" with a second module name goes to the
    // ordinary save.
    for (const idlist *i = ids; i != nullptr; i = i->next)
        other = other || (i->id_str != nullptr && strcmp(i->id_str, "dmfasm") != 0 && i->id_str[0] != '-');
    if (sv->vec.transparent || other) return asm_save_file(sv, u, st);
    const char *path = shown(sv->sv_name);
    // Metadata and data are told apart by their section types, so the save cannot work without
    // sections. This returns before anything is opened.
    if (sv->vec.data_routine != nullptr || !sv->vec.asdf) {
        print_path(32076, 52000, "Dmfasm cannot handle this combination of asms. File %s not backed up\n",
                   path);
        return ASMFILE_WARNING;
    }
    // These files get a save record only, so the library is not opened for them.
    bool plain_record = u == nullptr || CA(is_dircont)(u) || CA(is_xdev_fileno)(u) || CA(is_hardlink)(u);
    asmfile f;
    default_save_open(sv, u, st, 0, &f);
    // A recover in this thread may have left the flag set, and the close functions would then
    // close a file that this save never opened.
    Dmf.item.file_open = 0;
    if (f.status != ASMFILE_GOOD) return f.status;
    if (!plain_record) {
        dmf_open(sv, &f);
        acl_mark(path, u);
        if (f.status != ASMFILE_GOOD) {
            dmf_close(path, &f);
            if (f.fd >= 0) asm_close(f.fd);
            return f.status;
        }
    }
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) {
        abort_close(&f);
        if (f.fd >= 0) asm_close(f.fd);
        return r;
    }
    if (plain_record || t->estimate) {
        default_save_fini(sv, u, &f);
        return f.status;
    }
    std::vector<asdf_wrapper> chain;
    if (!asm_wrapper_chain(sv, chain, path)) {
        abort_close(&f);
        f.status = ASMFILE_FAILED;
        default_save_fini(sv, u, &f);
        return f.status;
    }
    // Points into the vector, which therefore must not change while sections are being written.
    asdf_wrapper *wrappers = chain.empty() ? nullptr : chain.data();
    uint32_t size = 0;
    char *room = asdf_data_buffer(&f, &size, 56);
    if (room == nullptr) {
        abort_close(&f);
        f.status = ASMFILE_FAILED;
        default_save_fini(sv, u, &f);
        return f.status;
    }
    // Metadata has no offset word, so 56 bytes in front are enough here, against 60 for data.
    room += 56;
    int mr = save_metadata(sv, &f, wrappers, room, size > 8 ? size - 8 : size);
    bool data_follows = false;
    if (mr < 0) {
        abort_close(&f);
        f.status = ASMFILE_FAILED;
    } else if (mr == BAPI_END_OF_FILE) {
        /* the data is offline: the metadata is the whole file */
        Dmf.item.file_open = 0;
        if (Bapi.BapiBkpFileClose(Dmf.handle, 0) != BAPI_OK) {
            Bapi.BapiBkpFileClose(Dmf.handle, 1);
            asmfile_raise(&f, ASMFILE_WARNING);
        }
    } else if (mr == BAPI_END_OF_PART) {
        // The library has finished the leading metadata and the data extents come next. Any result
        // not handled by these branches gives the file up with a warning.
        data_follows = true;
    } else {
        abort_close(&f);
        asmfile_raise(&f, ASMFILE_WARNING);
    }
    // Vflag is shared, so its value is kept and put back after the data; the raised verbosity
    // applies to this file only.
    int saved_v = Vflag;
    if (data_follows && f.status == ASMFILE_GOOD && Dmf.item.file_open) {
        const idlist *args = ids != nullptr ? ids->next : nullptr;
        if (raise_verbosity_from_args(args)) Vflag++;
        bool ok = save_extents(sv, &f, wrappers, path);
        if (!ok) {
            Vflag = saved_v;
            dmf_close(path, &f);
        } else if (f.status == ASMFILE_GOOD) {
            // Fetched again because save_extents has used the buffer with its own layout in the
            // meantime.
            room = asdf_data_buffer(&f, &size, 56);
            if (room == nullptr) {
                f.status = ASMFILE_FAILED;
            } else {
                room += 56;
                int after = save_metadata(sv, &f, wrappers, room, size > 8 ? size - 8 : size);
                if (after < 0) {
                    // Here either end result is as good as BAPI_OK, because nothing of the file
                    // follows this metadata.
                    f.status = ASMFILE_FAILED;
                } else if (after != BAPI_OK && after != BAPI_END_OF_PART && after != BAPI_END_OF_FILE) {
                    print_path(32074, 52000, "BapiBkpFileReadOpaque failed for %s\n", path);
                    asmfile_raise(&f, ASMFILE_WARNING);
                }
            }
        }
    }
    Vflag = saved_v;
    // Must come before default_save_fini, since a failing close can still change the status that
    // is passed on and returned.
    dmf_close(path, &f);
    /* the library read the file: the size check of our own reads does not apply */
    if (f.fd >= 0) asm_close(f.fd);
    // Tells default_save_fini that there is no descriptor left, so it does not touch the closed
    // one.
    f.fd = -1;
    default_save_fini(sv, u, &f);
    return f.status;
}

// Estimates the size of the save without reading the file: the library's stat gives the byte and
// extent counts, and the section headers are added to them.
int dmf_count(asm_sv *sv, uca *u, void *st)
{
    if (u == nullptr || st == nullptr) return ASMFILE_GOOD;
    asmfile f = asmfile_init(sv->vec.asdf);
    f.stat = st;
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) return r;
    sv->est_headers += f.new_format ? 12 : 8;
    uint32_t kind = u->catype == UCA_UNIX ? (u->u.ux.ua.type & 0xffu) : 0;
    if (kind != 1 && kind != 5) return ASMFILE_GOOD;
    if (!sv->vec.asdf) {
        msg_print(87388, 52000, MSG_DEST_STDERR, "Dmfasm does not support non-asdf\n");
        return ASMFILE_WARNING;
    }
    dmf_open(sv, &f);
    if (f.status != ASMFILE_GOOD) return f.status;
    uint64_t s[BAPI_STAT_WORDS] = {};
    if (Bapi.BapiBkpFileStat(Dmf.handle, s) != BAPI_OK) {
        msg_print(87387, 52000, MSG_DEST_STDERR, "Dmfasm does not support non-asdf.\n");
        abort_close(&f);
        return ASMFILE_WARNING;
    }
    dmf_close(shown(sv->sv_name), &f);
    uint64_t rs = Bxr_read_size != 0 ? Bxr_read_size : 65536;
    // Adds one header for each started read-sized piece. With 65536-byte reads, 100000 bytes and a
    // 12-byte header make two pieces, hence 100024. The fallback for rs above keeps the division
    // away from zero.
    auto estimate = [rs](uint64_t bytes, uint64_t header) { return bytes + (bytes + rs - 1) / rs * header; };
    sv->est_data += estimate(s[BAPI_STAT_META_BEFORE], 8);
    if (s[BAPI_STAT_META_AFTER] != 0) sv->est_data += estimate(s[BAPI_STAT_META_AFTER], 8);
    if (s[BAPI_STAT_DATA_EXTENTS] != 0 || s[BAPI_STAT_HOLE_EXTENTS] != 0) {
        sv->est_data += estimate(s[BAPI_STAT_DATA_BYTES], 12);
        uint64_t pieces = s[BAPI_STAT_DATA_EXTENTS] + s[BAPI_STAT_HOLE_EXTENTS];
        // Extents beyond the first may each start another section of 12 bytes overhead: 3 data and
        // 2 hole extents add 4 * 12 = 48.
        if (pieces > 1) sv->est_data += (pieces - 1) * 12;
    }
    if (sv->vec.growing) sv->est_data += 8;
    return ASMFILE_GOOD;
}

/* ---- recover ---- */

void dmf_recover_metadata(asm_rcvfile *rf, const char *body, uint32_t length)
{
    dmf_restore_item *item = &Dmf.item;
    const char *path = shown(rf->path);
    if (!Dmf.rst_session) {
        if (!bapi_load()) {
            print_path(87391, 15079, "Bapi or XFS handle library not found for file '%s'.\n", path);
            asmfile_raise(&rf->f, ASMFILE_WARNING);
            return;
        }
        // The item is passed as the context, so the callbacks run during a library call find this
        // thread's file name and report errors into it.
        if (Bapi.BapiRstSessionCreate(0, &Rst_callbacks, item, &Dmf.rst_handle) != BAPI_OK) {
            print_path(87389, 55000, "Unable to recover metadata for file '%s'.\n", path);
            asmfile_raise(&rf->f, ASMFILE_WARNING);
            return;
        }
        Dmf.rst_session = 1;
    }
    // dmf_recover clears the name at its end, so a null name means that this file has not been
    // announced yet.
    if (item->name == nullptr) dmf_note_recover_file(rf->path);
    item->error = 0;
    int value = 0;
    int r = Bapi.BapiRstFileWriteOpaque(Dmf.rst_handle, body, length, &value);
    /* the library puts the file's size and content back; what the stream carries says nothing of it */
    rf->nosizecheck = 1;
    // An end result means that the library has taken the whole metadata part, and only then may
    // data follow. BAPI_OK without an error just waits for the next section.
    if ((r == BAPI_END_OF_PART || r == BAPI_END_OF_FILE) && !item->error) {
        item->metadata_written = 1;
        return;
    }
    if (r == BAPI_OK && !item->error) return;
    print_path(87389, 55000, "Unable to recover metadata for file '%s'.\n", path);
    asmfile_raise(&rf->f, ASMFILE_WARNING);
}

// Takes a section as put_data wrote it: a 4-byte gap, then the data. From offset 0, the word 00 00
// 13 88 and 100 data bytes seek 5000 forward, write 100 and leave the offset at 5100.
void dmf_recover_data(asm_rcvfile *rf, const char *body, uint32_t length)
{
    dmf_restore_item *item = &Dmf.item;
    const char *path = shown(rf->path);
    // Data can only go into a file whose metadata the library has accepted, and a body under 4
    // bytes has no complete offset word.
    if (!item->metadata_written || length < 4) {
        print_path(32067, 52000, "Internal dmfasm error, metadata unread. File %s not recovered", path);
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    uint32_t be;
    memcpy(&be, body, 4);
    uint64_t rel = ntohl(be);
    if (rel != 0) {
        item->error = 0;
        if (Bapi.BapiRstFileSeek(Dmf.rst_handle, rel, 1) != BAPI_OK || item->error) {
            msg_print(32068, 52000, MSG_DEST_STDERR, "BapiRstFileSeek failed on file %s: %s\n", STX_KIND_PATH,
                      path, STX_KIND_TEXT, last_message(Dmf.rst_handle));
            asmfile_raise(&rf->f, ASMFILE_WARNING);
            return;
        }
        rf->f.offset += rel;
        if (KP_DEBUG_ON(3))
            debugprintf("rel offset %lu before data block of %lu bytes ending at offset %s\n",
                        (unsigned long)rel, (unsigned long)(length - 4),
                        std::to_string(rf->f.offset + length - 4).c_str());
    }
    const char *data = body + 4;
    size_t left = length - 4;
    // The library may take less than it was offered, so the rest is offered again. Writing nothing
    // counts as a failure, or the loop would not end. A section of just 4 bytes skips the loop.
    while (left > 0) {
        item->error = 0;
        size_t written = 0;
        if (Bapi.BapiRstFileWriteData(Dmf.rst_handle, data, left, &written) != BAPI_OK || item->error ||
            written == 0 || written > left) {
            msg_print(87384, 55000, MSG_DEST_STDERR, "Cannot write to file '%s': %s\n", STX_KIND_PATH, path,
                      STX_KIND_TEXT, last_message(Dmf.rst_handle));
            asmfile_raise(&rf->f, ASMFILE_WARNING);
            return;
        }
        data += written;
        left -= written;
        rf->f.offset += written;
        // Only written data moves the end; a gap alone changes the offset.
        if (rf->f.offset > rf->end) rf->end = rf->f.offset;
    }
}

// Comparing is not possible for these files, so a verify ends with a warning for the file and the
// section is left unread.
void dmf_verify_data(asm_rcvfile *rf, const char *, uint32_t)
{
    msg_print(4680, 52000, MSG_DEST_STDERR, "Dmfasm verify data is not implemented\n");
    asmfile_raise(&rf->f, ASMFILE_WARNING);
}

/* The section loop for the file in recover, named to the library first. */
static void dmf_sections(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    // Names the file and clears the flags of the one before, so it has to run before the first
    // section reaches a handler.
    dmf_note_recover_file(rf->path);
    asm_recover_sections(c, h, u, rf);
}

int dmf_recover(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    if (!CA(is_asdf)(u)) {
        msg_print(4686, 52000, MSG_DEST_STDERR, "Dmfasm can only handle asdf format\n");
        // The file's data is still skipped, so the stream stands at the next file. If that works
        // the result is a warning for this file alone, otherwise a failure.
        return skip_file_data(c->xdrs, 1, (h->sf_magic & ~4ul) != SF_MAGIC1) ? ASMFILE_WARNING
                                                                             : ASMFILE_FAILED;
    }
    asm_t *t = asm_rcv_t(c);
    // Put in front of the handlers already in use, so data sections come here while other types
    // can still find theirs further down the chain.
    asdf_handler mine = {0x0100, dmf_recover_data, dmf_verify_data,
                         t->handlers != nullptr ? t->handlers : asdf_default_handlers()};
    asdf_handler *before = t->handlers;
    t->handlers = &mine;
    int r = recover_file_with(c, h, u, dmf_sections, nullptr);
    // mine lives on this function's stack, so the old chain must be back in place before
    // returning.
    t->handlers = before;
    // Makes the next metadata section that arrives without an announced file set up the item
    // afresh.
    Dmf.item.name = nullptr;
    return r;
}
