/*
** The dedup module's session: starts the dedup engine with a command line
** naming two listeners on the local host, keeps only the engine's own
** connections (the password goes out on the control one), initialises the
** control protocol, and at the end registers the engine's results or aborts,
** then reaps the engine. Sessions are per thread; only the slot count is shared.
*/
#include "bxr/libasm/oqasm.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/rm/rmconn.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsv.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <errno.h>
#include <limits.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

// Moves file data between a save or recover stream and the dedup engine. A slot is taken first,
// then two listeners are bound, the engine is spawned with their address and ports, and its
// control and data connections are accepted into one oqasm_session. Saving sends a file down the
// data connection and relays the engine's answer into the save stream; recovering sends the stored
// hash id and writes the bytes that come back. One session serves files in turn, so each exchange
// is read to its checksum before the next starts. A failed file marks the session, and closing it
// then reports failure.
std::mutex Slot_mutex;
// Waited on in take_slot and signalled by oqasm_release_slot, both with Slot_mutex held.
std::condition_variable Slot_cond;
// Sessions now holding a slot, from 0 to OQASM_MAX_SESSIONS; read and changed only with Slot_mutex
// held.
int Slots_used = 0;
std::string Engine_name = OQASM_ENGINE; /* first word of the last command line started */

// Gives the first value of the named attribute, or null when the attribute is missing or has no
// value. The pointer leads into the list, so it must not be used once that list is freed.
const char *first(attrlist l, const char *name)
{
    attr *a = attrlist_find(l, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

// A missing value is not "No", so settings tested this way are on unless switched off: null gives
// false, "no" and "NO" give true.
bool is_no(const char *v)
{
    return v != nullptr && strcasecmp(v, "No") == 0;
}

// Only the existence of the file in the debug folder counts, its content is not read. Without a
// debug folder every marker is off.
bool marker(const char *name)
{
    const char *dir = find_bxrdebugdir();
    if (dir == nullptr) return false;
    std::string p = std::string(dir) + "/" + name;
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The text goes in as an argument and not as the format, so a percent sign in it stays as it is.
// The caller owns the result.
errinfo *fail(const char *text)
{
    return msg_create(0, 55000, "%s", STX_KIND_TEXT, text);
}

// Blocks until fewer than OQASM_MAX_SESSIONS sessions hold a slot, then counts this one in. The
// condition is tested again after every wake-up, because a wait may end without a free slot or
// another thread may have taken it first. Each slot taken here must go back once through
// oqasm_release_slot.
void take_slot(int direction)
{
    std::unique_lock<std::mutex> lock(Slot_mutex);
    while (Slots_used >= OQASM_MAX_SESSIONS) {
        if (KP_DEBUG_ON(1)) {
            debugprintf("Waiting for a thread to finish\n");
            debugprintf("Current thread count is %d\n", Slots_used);
        }
        if (direction == OQASM_RECOVER) {
            Slot_cond.wait(lock);
        } else if (Slot_cond.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::timeout) {
            // The mutex is given up during the keepalive, so other threads can release or take
            // slots meanwhile; the loop then tests the count afresh under the lock.
            lock.unlock();
            bxr_save_inactivity_keepalive(); /* the backup server must not give the save up meanwhile */
            lock.lock();
        }
    }
    Slots_used++;
    if (KP_DEBUG_ON(1)) debugprintf("Thread count = %d\n", Slots_used);
}

// stat follows symbolic links, so a link to a program passes. The regular-file test is needed
// because folders carry execute permission too.
bool executable_file(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// The program in the colon-separated absolute folders of list; empty when none has it (reported).
std::string from_command_path(const char *list)
{
    if (strlen(list) > 4096) {
        msg_print(
            87370, 52000, MSG_DEST_STDERR,
            "Unable to locate file in a path: the length of the path or the file name exceeds the maximum "
            "size [%d characters] allowed.",
            STX_KIND_INT, "4096");
        return std::string();
    }
    std::string all = list;
    // Cuts the list at each colon; the last entry runs to the end of the string. For "/a:b:/c" it
    // yields "/a", skips the relative "b", tries "/c", then sets at to 8, past the size of 7, and
    // stops.
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find(':', at);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(at, end - at);
        at = end + 1;
        /* only absolute folders: a relative one would be looked up from wherever the save runs */
        if (dir.empty() || dir[0] != '/') continue;
        std::string p = dir + "/" + OQASM_ENGINE;
        if (executable_file(p)) return p;
    }
    msg_print(87372, 12000, MSG_DEST_STDERR, "Cannot find file '%s' in path '%s'.", STX_KIND_TEXT,
              OQASM_ENGINE, STX_KIND_PATH, list);
    return std::string();
}

// The array must end with a null entry, which stops the loop; a null array is accepted. Both
// command lines built in oqasm_start_session append that entry last.
void free_argv(char **v)
{
    for (char **p = v; p != nullptr && *p != nullptr; p++)
        free(*p);
    free(v);
}

// Gives the path up to its last slash: "/a/b/prog" gives "/a/b", "/prog" gives "/", and a name
// without a slash gives an empty string, which the caller treats as an error.
std::string folder_of(const std::string &p)
{
    size_t at = p.rfind('/');
    return at == std::string::npos || at == 0 ? std::string(at == 0 ? "/" : "") : p.substr(0, at);
}

} // namespace

// The count never drops below 0. One waiter is woken per release, since one release makes room for
// one session.
void oqasm_release_slot(void)
{
    std::lock_guard<std::mutex> lock(Slot_mutex);
    if (Slots_used > 0) Slots_used--;
    if (Slots_used <= OQASM_MAX_SESSIONS - 1) Slot_cond.notify_one();
}

// Room is added ten entries at a time, whenever the count is a multiple of ten: at 0 the array is
// created for 10, at 10 it grows to 20. The caller must therefore start with count 0 and a null
// array. Text is copied, so temporaries may be passed, and a null text becomes the terminating
// entry. Allocation is retried until it succeeds, so the result is always 1.
int argv_append(int *count, char ***v, const char *text)
{
    if (*count % 10 == 0) {
        char **grown = (char **)realloc(*v, (size_t)(*count + 10) * sizeof *grown);
        while (grown == nullptr)
            grown = (char **)realloc(*v, (size_t)(*count + 10) * sizeof *grown);
        *v = grown;
    }
    char *copy = nullptr;
    if (text != nullptr)
        while ((copy = strdup(text)) == nullptr) {
        }
    (*v)[(*count)++] = copy;
    return 1;
}

// The candidate made absolute, refused when it has other names or cannot be run.
static int checked_program(const std::string &found, char *buf, size_t size)
{
    // The symbolic links are resolved first, so the link count, the execute test and the path
    // handed back all concern the final file and not a link to it.
    char real[PATH_MAX];
    if (realpath(found.c_str(), real) == nullptr) return 0;
    struct stat st;
    if (stat(real, &st) != 0) return 0;
    if (st.st_nlink > 1) {
        /* a program reached through other names may be anyone's: it is not run */
        msg_print(84738, 55000, MSG_DEST_STDERR,
                  "Binary '%s' is resolved to hardlinks. Therefore it is unable to be executed.\n",
                  STX_KIND_PATH, real);
        return 0;
    }
    if (!executable_file(real)) return 0;
    if (KP_DEBUG_ON(1)) debugprintf("using `%s' for execpath,\n", real);
    // snprintf returns the length it needed without the terminator, so a path of 10 characters
    // needs a size of at least 11; a cut path counts as not found.
    return snprintf(buf, size, "%s", real) < (int)size ? 1 : 0;
}

// A name with a slash is taken as it is, any other is looked for in two installation folders, the
// first match winning. Either way the candidate must still pass checked_program, which writes the
// resolved path into buf. Gives 1 on success and 0 otherwise.
int find_execpath(const char *name, char *buf, size_t size)
{
    std::string found;
    if (strchr(name, '/') != nullptr) {
        found = name;
    } else {
        /* the installation's folders only: never the current folder, never a shell's answer */
        for (const char *dir : {find_bxrbindir(), find_bxrdedupdir()}) {
            if (dir == nullptr || *dir != '/') continue;
            std::string p = std::string(dir) + "/" + name;
            if (executable_file(p)) {
                found = p;
                break;
            }
        }
    }
    return found.empty() ? 0 : checked_program(found, buf, size);
}

/* ---- the engine's end ---- */

const char *oqasm_exit_text(int status)
{
    static const char *const texts[] = {
        "Login failed - Logins disabled or invalid user-id or password",
        "Invalid command line flag(s)",
        "Lock error: Process already running or error creating local lock file",
        "Local file permissions error",
        "Error processing exclude list",
        "Cannot read local mount table",
        "Miscellaneous error",
        "Cannot establish connection with server (possible network or DNS failure)",
        "Error processing include list",
        "Completed with only open file errors",
        "Restore failed",
        "Error in source or target list",
        "Externally cancelled",
        "Internal failure",
        "Invalid Session Ticket issued by server administrator",
        "Session cancelled by Server",
        "Error initializing or using encrypted socket connection",
        "Login failed - No machine specified for snapup",
        "Externally cancelled by Administrator",
        "Completed with errors, client log should be examined",
        "Externally aborted by INT or TERM signals",
        "Externally cancelled by INT signal",
        "Externally cancelled by TERM signal",
        "Error occurred while processing DUMP stream",
        "Unhandled exception",
        "Fatal signal",
        "No matching snapups selected",
    };
    if (status == 0) return "Success";
    // Codes 151 to 177 match the 27 table entries in order, so 151 gives texts[0], 158 gives
    // texts[7] and 177 gives texts[26]. Entries must be neither inserted nor reordered without
    // changing these bounds.
    if (status >= 151 && status <= 177) return texts[status - 151];
    return "Unknown error";
}

// Takes the raw status of waitpid, not an exit code; the signal and exit macros split it here.
void oqasm_print_exit(const char *name, int status)
{
    if (KP_DEBUG_ON(1)) debugprintf("%s exited with exit code %d\n", name, status);
    if (WIFSIGNALED(status) && WTERMSIG(status) >= 1 && WTERMSIG(status) <= 126) {
        msg_print(60893, 1000, MSG_DEST_STDERR, "%s exited with signal %d\n", STX_KIND_PROGRAM, name,
                  STX_KIND_INT, std::to_string(WTERMSIG(status)).c_str());
        return;
    }
    msg_print(60894, 1000, MSG_DEST_STDERR, "%s exited with \"%s\"\n", STX_KIND_PROGRAM, name, STX_KIND_TEXT,
              oqasm_exit_text(WEXITSTATUS(status)));
}

static void refer_to_log(const oqasm_session *s)
{
    msg_print(60892, 1000, MSG_DEST_STDERR, "Please refer to logfile %s for details\n", STX_KIND_PATH,
              s->logfile != nullptr ? s->logfile : "");
}

// Frees memory only. The connections and the engine process must have been dealt with by
// oqasm_end_session before, because the record holding them is gone afterwards.
static void free_session(oqasm_session *s)
{
    if (s == nullptr) return;
    free(s->logfile);
    free(s->scratch);
    oqctl_data_free(&s->cdata);
    attrlist_free(s->attrs);
    free(s);
}

// Closes the data connection, then the control connection, then reaps the engine. With how equal
// to 1 the engine is told to abort first, as long as the control connection is still open. Gives 1
// when a quit found the engine still running after its SIGINT, otherwise 0. The record itself is
// left for free_session.
int oqasm_end_session(oqasm_session *s, int how)
{
    if (s == nullptr) return 0;
    oqctl_data_conn_close(s->data);
    s->data = nullptr;
    if (s->ctl != nullptr) {
        if (how == 1 && !oqctl_is_closed(s->ctl)) (void)oqctl_abort(s->ctl);
        oqctl_close(&s->ctl);
    }
    if (KP_DEBUG_ON(4)) debugprintf("Closed session with %s\n", Engine_name.c_str());
    msg_print(66754, 1000, MSG_DEST_STDERR, "De-Dupe session closed successfully\n");
    if (s->pid > 0) {
        int status = 0;
        pid_t got = 0;
        /* polled so that a quit is seen while the engine takes its time */
        while ((got = waitpid(s->pid, &status, WNOHANG)) == 0) {
            if (Quit) {
                kill(s->pid, SIGINT);
                got = waitpid(s->pid, &status, WNOHANG);
                if (got == 0) {
                    if (KP_DEBUG_ON(1)) debugprintf("%s still running\n", Engine_name.c_str());
                    s->pid = -1;
                    return 1;
                }
                break;
            }
            // With no descriptors to watch, poll is a sleep of two seconds that an arriving signal
            // cuts short, so a quit raised by a signal is noticed at once.
            struct pollfd none = {-1, 0, 0};
            poll(&none, 0, 2000);
        }
        if (got == s->pid && WIFEXITED(status)) {
            oqasm_print_exit(Engine_name.c_str(), status);
            // The log is pointed to only for a nonzero exit code; a clean exit needs no follow-up.
            if (WEXITSTATUS(status) != 0) refer_to_log(s);
        } else if (got == s->pid) {
            oqasm_print_exit(Engine_name.c_str(), status);
        } else if (got < 0) {
            msg_print(60806, 1000, MSG_DEST_STDERR, "%s already exited with exit code %d\n", STX_KIND_PROGRAM,
                      Engine_name.c_str(), STX_KIND_INT, "0");
        }
        // A reaped process id may be given to another process, so it is forgotten before anything
        // could wait for it or signal it again.
        s->pid = -1;
    }
    // holds_slot keeps the slot from going back twice: a failed oqasm_start_session has already
    // returned it and cleared the flag.
    if (s->holds_slot) oqasm_release_slot();
    s->holds_slot = 0;
    return 0;
}

/* ---- settings from the backup server ---- */

attrlist get_dedup_client_attrs(const char *server, const char *group, const char *client, const char *ssname,
                                const char *node)
{
    // Looks up the client resource, narrowed by group when one is given. A failed query and an
    // empty answer both give null, with a debug message only. The list returned is a copy that the
    // caller frees.
    attrlist query = attrlist_build("type", "BXR client", nullptr, "name", client, nullptr, nullptr);
    if (group != nullptr) attrlist_set(&query, "group", group);
    attrlist wanted =
        attrlist_build("name", nullptr, "De-duplication backup", nullptr, "backup command", nullptr,
                       "save set", nullptr, "De-duplication node", nullptr, nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = bxr_resdb_query_count(server, query, wanted, 134217727, &found);
    attrlist_free(query);
    attrlist_free(wanted);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("RAP query failed for client de-duplication attributes: %s\n",
                        e->text ? e->text : "");
        err_free(e);
        return nullptr;
    }
    if (found == nullptr) {
        if (KP_DEBUG_ON(1)) {
            debugprintf("client resource not found for the criteria - \n");
            if (group != nullptr) debugprintf("group = %s\n", group);
            debugprintf("client = %s saveset name = %s\n", client, ssname != nullptr ? ssname : "");
        }
        return nullptr;
    }
    reslist *pick = found;
    // A choice is needed only when several resources match and there is something to choose by. A
    // node name takes precedence over the save set name, so with both given only the
    // "De-duplication node" values are compared.
    if (found->next != nullptr && (ssname != nullptr || node != nullptr)) {
        pick = nullptr;
        for (reslist *r = found; r != nullptr && pick == nullptr; r = r->next) {
            attr *a = attrlist_find(r->rl_attrs, node != nullptr ? "De-duplication node" : "save set");
            for (val *v = a != nullptr ? a->values : nullptr; v != nullptr && pick == nullptr; v = v->next)
                if (strcmp(v->text, node != nullptr ? node : ssname) == 0) pick = r;
        }
        // When no resource carries the wanted value, the first one is used with a message, so a
        // client with at least one match never ends up without attributes.
        if (pick == nullptr) {
            msg_print(57777, 12000, MSG_DEST_STDERR,
                      "Multiple client instances of %s, using the first entry\n", STX_KIND_HOST, client);
            pick = found;
        }
    }
    if (KP_DEBUG_ON(1))
        debugprintf("client name = %s, client res name = %s \n", client, first(pick->rl_attrs, "name") ?: "");
    // pick points into found, so its attributes are copied before the list is freed.
    attrlist out = attrlist_dup(pick->rl_attrs);
    attr_delete(&out, "save set");
    attr_delete(&out, "De-duplication client name");
    reslist_free(found);
    return out;
}

reslist *get_dedup_node_resources(const char *server)
{
    // Fetches every node resource, not one by name, because find_node compares names with
    // similarnames. Null means a failed query, already printed, or no answer. The caller frees the
    // list.
    attrlist query = attrlist_build("type", "BXR De-duplication Node", nullptr, nullptr);
    attrlist wanted = attrlist_build("name", nullptr, "Replication node", nullptr, "Domain", nullptr,
                                     "remote user", nullptr, "password", nullptr, nullptr, nullptr);
    reslist *found = nullptr;
    errinfo *e = bxr_resdb_query_count(server, query, wanted, 134217727, &found);
    attrlist_free(query);
    attrlist_free(wanted);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return nullptr;
    }
    return found;
}

static attrlist four(attrlist attrs, const char *const from[4])
{
    static const char *const to[4] = {"*De-duplication", "*De-duplication host", "*Replication host",
                                      "*Domain"};
    attrlist out = nullptr;
    // from[i] names the source of to[i], so the order of both tables matters. An attribute without
    // a value is left out of the result, not set empty, and only its first value is taken.
    for (int i = 0; i < 4; i++) {
        const char *v = first(attrs, from[i]);
        if (v != nullptr) attrlist_set(&out, to[i], v);
    }
    return out;
}

// Turns resource attribute names into the starred names used in save set attributes;
// "De-duplication node", for example, becomes "*De-duplication host". The argument is unchanged
// and the result is a new list.
attrlist oqasm_map_dedup_attrs(attrlist attrs)
{
    static const char *const from[4] = {"De-duplication backup", "De-duplication node", "Replication node",
                                        "Domain"};
    return four(attrs, from);
}

// Gives 1 and a copy of the attributes of the first clone whose "*De-duplication" is exactly
// "Yes"; the comparison is case-sensitive. Save sets that cannot be fetched are passed over. With
// 0, attrs holds null; with 1, the caller frees the list.
int oqasm_find_dedup_saveset(const struct ss_clone_del_lst *clones, attrlist *attrs)
{
    if (attrs == nullptr) return 0;
    *attrs = nullptr;
    for (const ss_clone_del_lst *c = clones; c != nullptr; c = c->next) {
        ss_t *ss = fetchss_id(&c->scd_ssid, 1);
        if (ss == nullptr) continue;
        const char *dedup = attrlist_getvalue(ss->ss_al, "*De-duplication");
        if (dedup != nullptr && strcmp(dedup, "Yes") == 0) {
            *attrs = attrlist_dup(ss->ss_al);
            ss_free(ss);
            return 1;
        }
        ss_free(ss);
    }
    return 0;
}

// Keeps just the four starred dedup attributes of a list that already uses those names, again as a
// new list.
attrlist oqasm_copy_dedup_attrs(attrlist attrs)
{
    static const char *const from[4] = {"*De-duplication", "*De-duplication host", "*Replication host",
                                        "*Domain"};
    return four(attrs, from);
}

/* ---- the start ---- */

namespace
{

// Everything one start attempt makes and frees again.
struct attempt {
    // -1 stands for a listener not opened, which lets the destructor clean up correctly after any
    // early failure.
    int ctl_listen = -1, data_listen = -1;
    unsigned short ctl_port = 0, data_port = 0;
    std::string ip;
    char **argv = nullptr;
    int argc = 0;
    // Runs at the end of each round of the start loop. The listeners close then, while connections
    // already accepted live on in the session.
    ~attempt()
    {
        if (ctl_listen >= 0) close(ctl_listen);
        if (data_listen >= 0) close(data_listen);
        free_argv(argv);
    }
};

// Binds both listeners on the first address where both succeed.
bool listen_both(attempt &a, bool fixed)
{
    // Without the fixed marker both ports start at 0 and are passed by address to oqctl_bind; the
    // values found there afterwards go on the engine's command line. The fixed ports serve an
    // engine that is not spawned here and so could not be told a chosen port.
    char host[256] = "localhost";
    if (fixed) {
        if (kp_gethostname(host, sizeof host) != 0) return false;
        a.ctl_port = OQASM_CTL_PORT_FIXED;
        a.data_port = OQASM_DATA_PORT_FIXED;
    }
    a.ctl_listen = oqctl_bind(host, &a.ctl_port);
    if (a.ctl_listen < 0) return false;
    a.data_listen = oqctl_bind(host, &a.data_port);
    if (a.data_listen < 0) return false;
    struct sockaddr_in in;
    socklen_t len = sizeof in;
    char ip[INET_ADDRSTRLEN] = "";
    // The engine is given a numeric address, so the one actually bound is read back from the
    // socket instead of using the host name.
    if (getsockname(a.ctl_listen, (struct sockaddr *)&in, &len) != 0 ||
        inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip) == nullptr)
        return false;
    a.ip = ip;
    if (fixed) msg_print(60776, 1000, MSG_DEST_STDERR, "IP Address = %s\n", STX_KIND_ADDRESS, ip);
    return true;
}

// The node resource whose names denote node's host; null when none does.
reslist *find_node(reslist *nodes, const char *node)
{
    // Each value of a resource's name is compared, so a node is found by its other names as well.
    // The result belongs to the list passed in.
    for (reslist *r = nodes; r != nullptr; r = r->next) {
        attr *a = attrlist_find(r->rl_attrs, "name");
        for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
            if (similarnames(v->text, node)) return r;
    }
    return nullptr;
}

// clear alone only resets the length and leaves the characters in the buffer, so they are
// overwritten first.
void wipe(std::string &s)
{
    for (char &c : s)
        c = '\0';
    s.clear();
}

} // namespace

// Runs at most two rounds, the second only for a recover that turns to the replication host. Null
// means success. On an error *out may still hold a session record, without its slot, which the
// caller must close. attrs is only copied, never changed.
errinfo *oqasm_start_session(int direction, const char *default_path, attrlist attrs, oqasm_session **out)
{
    *out = nullptr;
    bool rep = direction == OQASM_RECOVER && getenv("RECOVER_FROM_REP_HOST") != nullptr;
    attrlist req = attrlist_dup(attrs);
    if (direction == OQASM_RECOVER) {
        const char *n = first(req, "Deduplication Node");
        if (n != nullptr && *n != '\0') attrlist_set(&req, "*De-duplication host", n);
        const char *r = first(req, "Replication Node");
        if (r != nullptr && *r != '\0') {
            attrlist_set(&req, "*Replication host", r);
            rep = true;
        }
        const char *d = first(req, "Replication Domain");
        if (d != nullptr && *d != '\0') {
            std::string host = d;
            // OQDEFAULT derives the value from the dedup host: the name up to its first dot in
            // upper case, so "node1.example.com" becomes "NODE1". A name without a dot is used
            // whole, because find then gives npos.
            if (strcmp(d, "OQDEFAULT") == 0) {
                const char *h = first(req, "*De-duplication host");
                host = h != nullptr ? h : "";
                host = host.substr(0, host.find('.'));
                for (char &c : host)
                    c = (char)toupper((unsigned char)c);
            }
            attrlist_set(&req, "*De-duplication host", host.c_str());
            rep = true;
        }
    }
    // Taken once for all rounds, so a retry does not compete for a second slot. From here on the
    // function must not return without either passing the slot to the session or giving it back.
    take_slot(direction);
    errinfo *result = nullptr;
    bool fixed = marker("no_ddup_spawn");
    const char *server = get_bxr_t_varp()->bxr_server;
    for (int round = 0;; round++) {
        attempt a;
        // Null in the first round. On a retry it is the record of the first round, which is filled
        // again instead of being replaced.
        oqasm_session *s = *out;
        if (!listen_both(a, fixed)) {
            result = fail("OQCTL initialization failed");
        } else {
            // A save takes the node from the client's own setting, a recover from the starred
            // attributes stored with the save set: the replication host when rep is set, the dedup
            // host otherwise.
            const char *node = direction == OQASM_SAVE ? first(req, "De-duplication node")
                               : rep                   ? first(req, "*Replication host")
                                                       : first(req, "*De-duplication host");
            reslist *nodes = nullptr, *res = nullptr;
            if (node == nullptr || *node == '\0') {
                msg_print(60133, 35012, MSG_DEST_STDERR,
                          "De-dup node field in the client resource is empty\n");
                result = fail("OQCTL initialization failed");
            } else if ((nodes = get_dedup_node_resources(server)) == nullptr ||
                       (res = find_node(nodes, node)) == nullptr) {
                msg_print(61850, 15000, MSG_DEST_STDERR, "De-dup node resource not found for %s\n",
                          STX_KIND_HOST, node);
                result = fail("OQCTL initialization failed");
            }
            std::string user, password;
            attrlist sess = nullptr;
            // Caching is on unless the attribute says "No".
            bool cache = !is_no(first(req, "De-duplication cache enabled"));
            std::string base;
            const char *client = first(req, "name");
            const char *ssname = first(req, "saveset name");
            bool ossr = ssname != nullptr && strncmp(ssname, "OSSR_", 5) == 0;
            if (result == nullptr) {
                user = first(res->rl_attrs, "remote user") ?: "";
                const char *stored = first(res->rl_attrs, "password");
                if (stored != nullptr && *stored != '\0') {
                    vallist v = nullptr;
                    vallist_add(&v, stored);
                    /* the server keeps it in the legacy form, decoded with the installed key */
                    errinfo *de = nullptr;
                    // Both branches decode the value in place, so v->text holds the clear password
                    // afterwards and is overwritten before the list is freed.
                    if (is_legacy_crypt(v->text))
                        rap_crypt_single(v->text);
                    else
                        de = rap_s_decrypt(v);
                    if (de == nullptr) {
                        password = v->text;
                    } else {
                        err_print(de);
                        err_free(de);
                        result = fail("OQCTL initialization failed");
                    }
                    memset(v->text, 0, strlen(v->text)); /* the clear password does not linger */
                    vallist_free(v);
                }
                const char *tag = first(req, "De-duplication cache tag");
                // A save set whose name starts with "OSSR_" is cached under that name, any other
                // under the tag. Without a tag, or with caching off, the base is filled further
                // down from the save set name or default_path.
                if (cache && tag != nullptr) base = ossr ? ssname : tag;
                if (direction == OQASM_SAVE) {
                    sess = oqasm_map_dedup_attrs(res->rl_attrs);
                    attrlist mine = oqasm_map_dedup_attrs(req);
                    attrlist_merge(&mine, &sess);
                    attrlist_free(mine);
                } else {
                    sess = attrlist_dup(res->rl_attrs);
                    attrlist more = attrlist_dup(req);
                    attrlist_merge(&more, &sess);
                    attrlist_free(more);
                }
                // Carried over separately because the save branch maps only four attributes into
                // sess, while the wait limit is later computed from the session's attributes.
                const char *mult = first(req, "BXR_DEDUP_MAX_QUILLET_TIMEOUT");
                if (mult != nullptr) attrlist_set(&sess, "BXR_DEDUP_MAX_QUILLET_TIMEOUT", mult);
                if (base.empty()) base = ossr ? ssname : (default_path != nullptr ? default_path : "");
            }
            reslist_free(nodes);
            int chunk = first(req, "De-duplication chunk size") != nullptr
                            ? atoi(first(req, "De-duplication chunk size"))
                            : 0;
            const char *conf = first(req, "De-duplication xdrdata-conforming-stream");
            // Unlike the cache setting this one is off by default: only "Yes", in any case, turns
            // it on.
            bool conforming = conf != nullptr && strcasecmp(conf, "Yes") == 0;
            if (result == nullptr && KP_DEBUG_ON(1))
                debugprintf(conforming ? "De-dup is using xdrdata stream in --- conforming mode\n"
                                       : "De-dup is using xdrdata stream in *** non-conforming mode\n");
            std::string program, logfile;
            char *libpath = oqctl_libpath();
            char *libdir = oqctl_libdir();
            // The marker run_ddup_sim replaces the engine with oqctl_test_server; everything after
            // the command line is the same for both.
            if (result == nullptr && !marker("run_ddup_sim")) {
                const char *cmdpath = first(req, "De-duplication command path");
                // A configured command path is the only place searched. When it yields no
                // acceptable program the start fails; the installation folders are not tried
                // instead.
                if (cmdpath != nullptr && *cmdpath != '\0') {
                    char buf[PATH_MAX];
                    std::string p = from_command_path(cmdpath);
                    if (!p.empty() && checked_program(p, buf, sizeof buf)) program = buf;
                } else {
                    char buf[PATH_MAX];
                    if (find_execpath(OQASM_ENGINE, buf, sizeof buf)) program = buf;
                }
                const char *op = rep ? "rec_from_rep" : direction == OQASM_SAVE ? "save" : "rec";
                char name[256];
                // The process id and the thread id in the name keep the logs of sessions running
                // at the same time apart.
                snprintf(name, sizeof name, "quillet_%s_%d_%lu.log", op, (int)getpid(),
                         (unsigned long)pthread_self());
                const char *logs = find_bxrdeduplogsdir();
                logfile = std::string(logs != nullptr ? logs : "") + "/" + name;
                if (KP_DEBUG_ON(1)) debugprintf("bxrquillet logfile is %s\n", logfile.c_str());
                std::string bindir = folder_of(program);
                if (program.empty()) {
                    result = fail("No De-dup context session created");
                } else if (bindir.empty()) {
                    msg_print(124477, 55000, MSG_DEST_STDERR,
                              "Unable to extract the directory pathname from the file path '%s'.\n",
                              STX_KIND_PATH, program.c_str());
                    result = fail("No De-dup context session created");
                } else {
                    argv_append(&a.argc, &a.argv, program.c_str());
                    const char *cachedir = find_bxrdedupcachedir();
                    // The temporary string lives until the call returns, which is long enough
                    // because argv_append copies the text.
                    argv_append(&a.argc, &a.argv,
                                cache
                                    ? ("--vardir=" + std::string(cachedir != nullptr ? cachedir : "")).c_str()
                                    : "--nocache");
                    argv_append(&a.argc, &a.argv, ("--logfile=" + logfile).c_str());
                    argv_append(&a.argc, &a.argv, ("--bindir=" + bindir).c_str());
                    argv_append(&a.argc, &a.argv, (std::string("--liboqctl_path=") + libpath).c_str());
                    argv_append(&a.argc, &a.argv, ("--ctlcallip=" + a.ip).c_str());
                    argv_append(&a.argc, &a.argv, ("--ctlcallport=" + std::to_string(a.ctl_port)).c_str());
                    argv_append(&a.argc, &a.argv,
                                ("--stream=::" + a.ip + ":" + std::to_string(a.data_port)).c_str());
                    // A missing chunk size is 0 and text that is not a number gives 0 from atoi;
                    // in both cases the option is left out and the engine's own setting applies.
                    if (chunk >= 1)
                        argv_append(&a.argc, &a.argv, ("--fixedatomsize=" + std::to_string(chunk)).c_str());
                    argv_append(&a.argc, &a.argv, "--xdrctl");
                    argv_append(&a.argc, &a.argv, "--x05=128");
                    if (!conforming) argv_append(&a.argc, &a.argv, "--xdrdata-conforming-stream=false");
                    argv_append(&a.argc, &a.argv, "--nostdout");
                    if (Debug > 1) argv_append(&a.argc, &a.argv, "--debug");
                    // The null entry ends the array for spawn and for free_argv.
                    argv_append(&a.argc, &a.argv, nullptr);
                    Engine_name = program;
                }
            } else if (result == nullptr) {
                argv_append(&a.argc, &a.argv, "oqctl_test_server");
                argv_append(&a.argc, &a.argv, "-c");
                argv_append(&a.argc, &a.argv, std::to_string(a.ctl_port).c_str());
                argv_append(&a.argc, &a.argv, "-i");
                argv_append(&a.argc, &a.argv, a.ip.c_str());
                argv_append(&a.argc, &a.argv, "-d");
                argv_append(&a.argc, &a.argv, std::to_string(a.data_port).c_str());
                if (direction == OQASM_RECOVER) argv_append(&a.argc, &a.argv, "-r");
                if (Debug >= 1) {
                    argv_append(&a.argc, &a.argv, "-v");
                    argv_append(&a.argc, &a.argv, std::to_string(Debug).c_str());
                }
                argv_append(&a.argc, &a.argv, nullptr);
                Engine_name = "oqctl_test_server";
            }
            // The last look at Quit before a process is created.
            if (result == nullptr && Quit) result = fail("Dedup backup interrupted");
            pid_t pid = -1;
            if (result == nullptr) {
                if (KP_DEBUG_ON(1)) debugprintf("Spawning %s\n", a.argv[0]);
                // In the fixed mode no process is started: pid stays -1 and the code below just
                // waits for a connection on the known ports.
                if (!fixed) {
                    const char *old = getenv("LD_LIBRARY_PATH");
                    std::string env =
                        std::string("LD_LIBRARY_PATH=") + libdir +
                        (old != nullptr && *old != '\0' ? std::string(":") + old : std::string());
                    char *envp[] = {&env[0], nullptr};
                    pid = spawn(SPAWN_STATUSPIPE, a.argv, nullptr, 0, nullptr, envp);
                    if (pid < 0) result = fail("Spawning quillet failed");
                }
            }
            free(libpath);
            free(libdir);
            // The record is made even when this round has already failed, because the retry below
            // and the caller's cleanup both work on it.
            if (s == nullptr) {
                s = (oqasm_session *)calloc(1, sizeof *s);
                while (s == nullptr)
                    s = (oqasm_session *)calloc(1, sizeof *s);
                *out = s;
                s->holds_slot = 1;
            }
            s->check = !is_no(first(req, "De-duplication check backup "));
            s->pid = pid > 0 ? (int32_t)pid : -1;
            // A retry reuses the record, so what the previous round stored is freed before being
            // replaced; in a fresh record these pointers are null.
            free(s->logfile);
            s->logfile = logfile.empty() ? nullptr : strdup(logfile.c_str());
            s->progress.step = OQASM_REPORT_STEP;
            attrlist_free(s->attrs);
            // The session owns the list from here on; free_session frees it.
            s->attrs = sess;
            if (result == nullptr) {
                int limit =
                    marker("increase_ddup_save_timeout") ? OQASM_WAIT_SECONDS_LONG : OQASM_WAIT_SECONDS;
                if (KP_DEBUG_ON(3))
                    debugprintf(
                        limit == OQASM_WAIT_SECONDS
                            ? "No /bxr/debug/increase_ddup_save_timeout file: set max_wait to 1 mnt\n"
                            : "/bxr/debug/increase_ddup_save_timeout file exists: set max_wait to 30 mnts\n");
                const char *mult = first(s->attrs, "BXR_DEDUP_MAX_QUILLET_TIMEOUT");
                // The attribute is a factor, not a time: 3 triples the limit, while 0, a negative
                // value or plain text leaves it as it is.
                if (mult != nullptr && atoi(mult) > 0) limit *= atoi(mult);
                int elapsed = 0;
                bool want_ctl = true, want_data = true;
                while ((want_ctl || want_data) && elapsed < limit && !Quit) {
                    int status = 0;
                    // An engine that has exited will not connect any more, so waiting ends at
                    // once. Its id is cleared so that the cleanup below does not signal a process
                    // already reaped.
                    if (s->pid > 0 && waitpid(s->pid, &status, WNOHANG) == s->pid) {
                        s->pid = -1;
                        oqasm_print_exit(Engine_name.c_str(), status);
                        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) refer_to_log(s);
                        break;
                    }
                    // poll ignores entries with a negative descriptor, so a listener whose
                    // connection has been accepted drops out. The two connections may arrive in
                    // either order.
                    struct pollfd p[2] = {{want_ctl ? a.ctl_listen : -1, POLLIN, 0},
                                          {want_data ? a.data_listen : -1, POLLIN, 0}};
                    int n = poll(p, 2, 5000);
                    // Every round counts as five seconds, even when poll returns early, so the
                    // limit bounds the number of rounds.
                    elapsed += 5;
                    if (n < 0 && errno != EINTR) {
                        msg_print(57800, 15000 + errno, MSG_DEST_STDERR, "Error on select() call %s",
                                  STX_KIND_ERRTEXT, strerror(errno));
                        if (s->pid > 0) kill(s->pid, SIGINT);
                        break;
                    }
                    if (n > 0 && want_ctl && (p[0].revents & POLLIN) != 0) {
                        // The engine's process id goes along so that the accept can tell its
                        // connection from others. With a negative result want_ctl stays true and
                        // the loop keeps listening.
                        int cs = oqctl_accept(a.ctl_listen, s->pid);
                        if (cs >= 0) {
                            if (KP_DEBUG_ON(1))
                                debugprintf("Control connection established sockfd %d \n", cs);
                            want_ctl = false;
                            s->ctl = oqctl_open(oqctl_conn_create(cs, nullptr));
                            if (s->ctl != nullptr) {
                                oqctl_set_task(&s->cdata, direction == OQASM_SAVE ? OQCTL_TASK_BACKUP
                                                                                  : OQCTL_TASK_RESTORE);
                                oqctl_set_data(s->ctl, &s->cdata);
                                oqctl_query_status(s->ctl);
                                oqctl_set_attrs(s->ctl, s->attrs);
                                oqctl_envlist env = {};
                                oqctl_envlist_add(&env, "worktype",
                                                  direction == OQASM_SAVE ? "backup" : "recover");
                                if (direction == OQASM_SAVE) {
                                    kpui_t id;
                                    bxr_get_ssid(&id);
                                    // Only a save sends a label, the text form of the save set id.
                                    char text[KPUI_STRING_SIZE];
                                    oqctl_envlist_add(&env, "label", kpui_to_string(&id, text, 0));
                                }
                                oqctl_envlist_add(&env, "streamformat", "savestream");
                                oqctl_envlist_add(&env, "freezemethod", "none");
                                oqctl_envlist_add(&env, "id", user.c_str());
                                oqctl_envlist_add(&env, "ap", password.c_str());
                                const char *srv = rep ? first(s->attrs, "*Replication host")
                                                      : first(s->attrs, "*De-duplication host");
                                oqctl_envlist_add(&env, "server", srv != nullptr ? srv : "");
                                if (direction == OQASM_SAVE)
                                    msg_print(61819, 1000, MSG_DEST_STDERR,
                                              "Saving data to de-duplication node %s\n", STX_KIND_HOST,
                                              srv != nullptr ? srv : "");
                                else
                                    msg_print(61820, 1000, MSG_DEST_STDERR,
                                              "Recovering data from de-duplication node %s\n", STX_KIND_HOST,
                                              srv != nullptr ? srv : "");
                                std::string path;
                                if (direction == OQASM_RECOVER) {
                                    const char *cp = first(req, "*Client path");
                                    // A replica is found below a folder named after its host: with
                                    // host "r1" and client path "/d/c" the path becomes
                                    // "/REPLICATE/r1/d/c". From the dedup host itself the client
                                    // path is used as stored.
                                    if (cp != nullptr)
                                        path =
                                            rep ? "/REPLICATE/" + std::string(srv != nullptr ? srv : "") + cp
                                                : cp;
                                } else if (first(s->attrs, "*Domain") != nullptr && client != nullptr) {
                                    // A save builds the path from domain and client name, such as
                                    // "dom/cl", and keeps it as "*Client path" in the session's
                                    // attributes.
                                    path = std::string(first(s->attrs, "*Domain")) + "/" + client;
                                    attrlist_set(&s->attrs, "*Client path", path.c_str());
                                }
                                if (!path.empty()) oqctl_envlist_add(&env, "path", path.c_str());
                                // The cache name is base and client joined, so clients with the
                                // same base get different entries. Without caching, a base or a
                                // client name the pair is not sent.
                                if (cache && !base.empty() && client != nullptr)
                                    oqctl_envlist_add(&env, "backup path", (base + "/" + client).c_str());
                                if (KP_DEBUG_ON(1)) {
                                    debugprintf("Envlist in Init msg\n");
                                    for (uint32_t i = 0; i < env.count; i++)
                                        if (strcmp(env.pairs[i].name, "ap") != 0)
                                            debugprintf("Name = %s, Value = %s\n", env.pairs[i].name,
                                                        env.pairs[i].value);
                                }
                                if (oqctl_init(s->ctl, &env) != 0)
                                    msg_print(87365, 15000, MSG_DEST_STDERR,
                                              "OQCTL Initialization failed.\n");
                                for (uint32_t i = 0; i < env.count; i++) {
                                    char *v = env.pairs[i].value;
                                    memset(v, 0, strlen(v)); /* the password does not linger on the heap */
                                }
                                oqctl_envlist_free(&env);
                                if (KP_DEBUG_ON(1))
                                    debugprintf("Successfully established session with %s\n",
                                                Engine_name.c_str());
                                oqctl_query_status(s->ctl);
                            }
                        }
                    }
                    if (n > 0 && want_data && (p[1].revents & POLLIN) != 0) {
                        int ds = oqctl_accept(a.data_listen, s->pid);
                        if (ds >= 0) {
                            if (KP_DEBUG_ON(1)) debugprintf("Data connection established, sockfd %d \n", ds);
                            want_data = false;
                            s->data = oqctl_data_conn_create(ds, nullptr);
                        }
                    }
                }
                // Quit is tested first, because a quit also leaves connections missing and would
                // otherwise be reported as a timeout.
                if (Quit) {
                    msg_print(61769, 12000, MSG_DEST_STDERR, "De-dup session is user interrupted\n");
                } else if (want_ctl && want_data) {
                    msg_print(57801, 12000, MSG_DEST_STDERR,
                              "Timeout occurred while waiting for connections from quillet\n");
                    if (s->pid > 0) kill(s->pid, SIGINT);
                } else if (want_ctl) {
                    msg_print(60134, 12000, MSG_DEST_STDERR,
                              "Timeout occurred while waiting for control connection from quillet\n");
                    if (s->pid > 0) kill(s->pid, SIGINT);
                } else if (want_data) {
                    msg_print(60135, 12000, MSG_DEST_STDERR,
                              "Timeout occurred while waiting for data connection from quillet\n");
                    oqctl_close(&s->ctl);
                }
                // A session is usable only with both connections; with just one of them the start
                // has failed.
                if (s->ctl != nullptr && s->data != nullptr) {
                    msg_print(61187, 1000, MSG_DEST_STDERR, "De-Dup session established successfully\n");
                } else {
                    result = fail("No De-dup context session created");
                }
            }
            // Done at the end of every round, successful or not; a retry reads the password again
            // from the node it then uses.
            wipe(password);
        }
        if (result == nullptr) break;
        // The second round is for a recover that was not already using the replica, has a
        // replication host on record and was given no explicit "Deduplication Node". A quit rules
        // it out.
        if (direction == OQASM_RECOVER && round == 0 && first(req, "Deduplication Node") == nullptr &&
            first(req, "*Replication host") != nullptr && !rep && !Quit) {
            msg_print(61747, 52000, MSG_DEST_STDERR,
                      "Retry - attempting to restore from replication host %s\n", STX_KIND_HOST,
                      first(req, "*Replication host"));
            rep = true;
            if (*out != nullptr && (*out)->pid > 0) {
                // The first engine is stopped and waited for before the next one starts, since the
                // record has room for one process id only.
                kill((*out)->pid, SIGINT);
                waitpid((*out)->pid, nullptr, 0);
                (*out)->pid = -1;
            }
            // Both connections are closed and cleared, so the next round's test for an established
            // session cannot be met by leftovers.
            oqctl_close(&(*out)->ctl);
            oqctl_data_conn_close((*out)->data);
            (*out)->data = nullptr;
            err_free(result);
            result = nullptr;
            continue;
        }
        break;
    }
    attrlist_free(req);
    if (result != nullptr) {
        /* the slot goes back now, once: the caller's end of the record leaves it alone */
        if (*out != nullptr) (*out)->holds_slot = 0;
        oqasm_release_slot();
    }
    return result;
}

/* ---- progress and the session's end ---- */

errinfo *oqasm_report_progress(ssnchnl *job, uint32_t jobid, unsigned long rm_session, oqasm_progress *p,
                               uint64_t amount, uint64_t dataset, struct rm_session_v3 *record, int final)
{
    // Unless final is set, nothing is sent until more than step bytes have come in since the last
    // report. The figures then go to the session record or the media database and, when a job is
    // given, to that job as well. The caller frees the error returned.
    int64_t now = (int64_t)time(nullptr);
    p->amount = amount;
    if (!final) {
        if (amount - p->last_amount <= p->step) return nullptr;
        int64_t age = now - p->last_time;
        // Adapts the step so that reports come roughly 5 to 12 seconds apart. With a step of
        // 1048576, a report after 3 seconds doubles it to 2097152 and one after 20 seconds halves
        // it to 524288; after 8 seconds it stays.
        if (age <= 4 && p->step <= 1023999999u)
            p->step *= 2;
        else if (age > 12 && p->step > 1024)
            p->step /= 2;
    }
    // Within the same second the previous rate is kept, which also avoids a division by zero. The
    // rate is in KB per second, rounded up: 10485760 bytes in 5 seconds are 2097152 a second,
    // hence 2048.
    if (now > p->last_time) {
        p->last_rate = ((amount - p->last_amount) / (uint64_t)(now - p->last_time) + 1023) / 1024;
        p->last_time = now;
    }
    p->last_amount = amount;
    // Amounts are rounded up to whole KB, so 1 byte shows as 1 and 1025 bytes as 2.
    std::string rate = std::to_string(p->last_rate), kb = std::to_string((amount + 1023) / 1024);
    errinfo *err = nullptr;
    if (rm_session != 0) {
        attrlist a = attrlist_build("progress rate", rate.c_str(), nullptr, "progress amount", kb.c_str(),
                                    nullptr, "*Data set size",
                                    std::to_string((dataset + 1023) / 1024).c_str(), nullptr, nullptr);
        bxrrm_update_ssn_prog_directly(rm_session, a);
        attrlist_free(a);
    } else {
        attrlist a =
            attrlist_build("dedup rate", rate.c_str(), nullptr, "dedup amount", kb.c_str(), nullptr, nullptr);
        err = mm_set_backup_status(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, 7, 0, a, 0);
        attrlist_free(a);
    }
    if (job != nullptr && err == nullptr) {
        attrlist a = attrlist_build("Dedupe transfer rate", rate.c_str(), nullptr, "Dedupe transfer amount",
                                    kb.c_str(), nullptr, "Dedupe", "True", nullptr, nullptr);
        err = job_add_attrs(job, jobid, a, 0);
        attrlist_free(a);
        if (err == nullptr && rm_session != 0 && record != nullptr) bxrrm_session(record);
    }
    return err;
}

uint64_t oqasm_session_bytes(const oqasm_instance *inst)
{
    return inst != nullptr && inst->session != nullptr ? inst->session->bytes : 0;
}

// Reports the message as a job indication and drops the error object that comes back, so a failed
// report does not affect the caller.
static void indication(int msgnum, const char *form, const char *arg)
{
    errinfo *e =
        job_report_indication(stderr, "libasm", 50, msgnum, form, STX_KIND_TEXT, arg != nullptr ? arg : "");
    err_free(e);
}

// Ends the data stream: the engine sees a false where the next file would begin.
static void end_data(oqasm_session *s)
{
    if (s->data == nullptr) return;
    // A file on the data stream starts with its header, so a single false in that place tells the
    // engine that no more files follow. It must be flushed before the connection closes.
    bool_t no = 0;
    if (__krzm_xdr_bool(&s->data->out, &no))
        (void)s->data->out.x_ops->x_control(&s->data->out, XDR_CTL_FLUSH, nullptr);
    oqctl_data_conn_close(s->data);
    s->data = nullptr;
}

// Waits while the engine's job is active; false when a quit came meanwhile.
static bool wait_engine(oqasm_session *s)
{
    // Handles messages from the engine until its job status is no longer active. The timeout is
    // cut to 1 for each dispatch, so that Quit is tested often, and then put back to its former
    // value.
    while (s->ctl != nullptr && !oqctl_is_closed(s->ctl) && !Quit &&
           oqctl_status(s->ctl) == OQCTL_JOB_ACTIVE) {
        int t = oqctl_timeout(s->ctl);
        oqctl_set_timeout(s->ctl, 1);
        oqctl_recv_dispatch(s->ctl, 0);
        oqctl_set_timeout(s->ctl, t);
    }
    return !Quit;
}

static void masked_print(attrlist l)
{
    // Values are masked when the attribute name contains "password" in upper or lower case; the
    // name itself is still printed.
    for (attr *a = l; a != nullptr; a = a->next) {
        bool secret = strcasestr(a->name, "password") != nullptr;
        for (val *v = a->values; v != nullptr; v = v->next)
            debugprintf("%s: %s\n", a->name, secret ? "******" : v->text);
    }
}

// Ends the stream, waits for the engine's verdict and, when its job succeeded, registers size, new
// files and attributes as the backup status. In every case the session is freed and the instance
// cleared, so a second call finds nothing and gives 1.
int oqasm_close_session(oqasm_instance *inst)
{
    if (inst == nullptr || inst->session == nullptr) return 1;
    oqasm_session *s = inst->session;
    // Copied out now, because the record is freed before the result is worked out.
    bool failed = s->failed != 0; /* a failed file fails the session */
    int running = 0;
    if (Quit) {
        msg_print(66752, 52000, MSG_DEST_STDERR, "De-Dupe session is aborting\n");
        running = oqasm_end_session(s, 1);
        failed = true;
    } else {
        end_data(s);
        if (!wait_engine(s)) {
            msg_print(66752, 52000, MSG_DEST_STDERR, "De-Dupe session is aborting\n");
            running = oqasm_end_session(s, 1);
            failed = true;
        } else {
            if (s->ctl == nullptr || oqctl_is_closed(s->ctl)) {
                msg_print(155740, 52000, MSG_DEST_STDERR, "OQCTL connection closed normally\n");
                indication(155741,
                           "bxrquillet closed connection with EOF. Please refer to logfile %s for details",
                           s->logfile);
            } else if (oqctl_status(s->ctl) == OQCTL_JOB_SUCCESSFUL) {
                attrlist l = attrlist_dup(oqctl_attrs(s->ctl));
                std::string files = std::to_string(oqctl_newfiles(s->ctl));
                std::string bytes = std::to_string(s->bytes);
                if (KP_DEBUG_ON(1)) debugprintf("Total New files backed up = %s\n", files.c_str());
                attrlist_set(&l, "*Size on De-Dup Node", bytes.c_str());
                attrlist_set(&l, "*New files", files.c_str());
                attrlist_set(&l, "*Data set size", bytes.c_str());
                if (Debug > 0) {
                    debugprintf("..Saving below attrlist..\n");
                    masked_print(l);
                }
                XDR *x = &get_bxr_t_varp()->bxr_sc.sc_xdrs;
                // Output still buffered in this stream goes out before the completion status is
                // registered.
                if (x->x_ops != nullptr && x->x_ops->x_control != nullptr)
                    (void)xdr_control(x, XDR_CTL_FLUSH, nullptr);
                // The final flag skips the step test, so the last amount is reported even when
                // little came in since the previous report. An error here is dropped and does not
                // fail the session.
                err_free(oqasm_report_progress(nullptr, 0, 0, &s->progress, s->bytes, s->bytes, nullptr, 1));
                errinfo *e = mm_set_backup_status(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, 5, s->bytes, l,
                                                  oqctl_newfiles(s->ctl));
                if (e != nullptr) {
                    err_print(e);
                    err_free(e);
                    indication(127949,
                               "Could not register the snapid %s with Brellix. It may need to be deleted "
                               "manually on "
                               "the Oruvel server",
                               first(l, "*De-Dup session id"));
                    failed = true;
                }
                attrlist_free(l);
            } else {
                indication(
                    127948,
                    "bxrquillet reports failure as completion status. Please refer to logfile %s for details",
                    s->logfile);
                failed = true;
            }
            running = oqasm_end_session(s, 2);
        }
    }
    free_session(s);
    free(inst->text);
    inst->text = nullptr;
    inst->session = nullptr;
    if (running) msg_print(87367, 52000, MSG_DEST_STDERR, "Cannot terminate bxrquillet sucessfully.\n");
    if (failed || running) {
        inst->failed = 1;
        return 1;
    }
    return 0;
}

// Ends the session without registering anything. With abort set or a quit pending the engine is
// told to abort; otherwise the stream is ended and the engine may finish. The record is freed and
// the instance cleared on both paths.
void oqasm_abort_session(oqasm_instance *inst, int abort)
{
    if (inst == nullptr || inst->session == nullptr) return;
    oqasm_session *s = inst->session;
    int running;
    if (abort || Quit) {
        msg_print(66752, 52000, MSG_DEST_STDERR, "De-Dupe session is aborting\n");
        running = oqasm_end_session(s, 1);
    } else {
        end_data(s);
        wait_engine(s);
        if (s->ctl != nullptr && oqctl_is_closed(s->ctl))
            msg_print(68790, 52000, MSG_DEST_STDERR, "OQCTL connection closed abnormally.\n");
        running = oqasm_end_session(s, 2);
    }
    if (running) msg_print(87367, 52000, MSG_DEST_STDERR, "Cannot terminate bxrquillet sucessfully.\n");
    free_session(s);
    free(inst->text);
    inst->text = nullptr;
    inst->session = nullptr;
}

/* ---- file data through the engine ---- */

namespace
{

const char *file_name(const asm_sv *sv)
{
    return sv->sv_name != nullptr && *sv->sv_name != '\0' ? sv->sv_name : "./";
}

bool flush_out(XDR *x)
{
    // A stream without a control routine has nothing to flush and counts as flushed.
    return x->x_ops->x_control == nullptr || xdr_control(x, XDR_CTL_FLUSH, nullptr);
}

/* The end section and the checksum word 0 of a file on x. */
bool put_end(XDR *x)
{
    // A section of type 0 and length 0 ends the file, and the checksum follows it; the reading
    // side expects them in this order.
    asdf_hdr end = {0, 0};
    uint32_t sum = 0;
    return xdr_asdf_hdr(x, &end) && xdr_checksum(x, &sum);
}

void progress(oqasm_session *s)
{
    // Tests the step before building a report, because this runs after each block read. A report
    // that fails is only a debug message: it must not fail the file.
    if (s->bytes - s->progress.last_amount <= s->progress.step) return;
    errinfo *e = oqasm_report_progress(nullptr, 0, 0, &s->progress, s->bytes, s->bytes, nullptr, 0);
    if (e != nullptr && KP_DEBUG_ON(1)) debugprintf("Dedupe progress update failed: %s", e->text);
    err_free(e);
}

bool new_scratch(oqasm_session *s)
{
    // Allocated at first use and kept for the whole session; free_session frees it.
    if (s->scratch == nullptr) s->scratch = (char *)calloc(1, OQASM_SCRATCH);
    return s->scratch != nullptr;
}

/*
** Reads a section body of len bytes (padded to 4) from in in pieces; each
** piece's bytes that belong to the body go to take. False when a read fails.
*/
template <typename F> bool body_pieces(XDR *in, uint32_t len, F take)
{
    char piece[OQASM_PIECE];
    // Counted in 64 bits so that rounding up a length near the 32-bit limit cannot wrap to a small
    // number. A length of 5 gives 8 bytes to read.
    uint64_t padded = ((uint64_t)len + 3) & ~(uint64_t)3, done = 0;
    while (done < padded) {
        u_int n = (u_int)std::min<uint64_t>(OQASM_PIECE, padded - done);
        if (!xdr_getbytes(in, piece, n)) return false;
        // Only the real bytes count as body. For a length of 5 read as one piece of 8, take gets 5
        // real bytes and n is 8; a piece made of padding alone gives 0. Someone copying the stream
        // uses n, someone writing a file uses real.
        uint64_t real = done < len ? std::min<uint64_t>(n, len - done) : 0;
        if (!take(piece, (uint32_t)real, n)) return false;
        done += n;
    }
    return true;
}

} // namespace

void oqasm_put_hash(XDR *x, const char *hashid, uint32_t len, asmfile *f, oqasm_session *s)
{
    // The id must fit behind the room kept free at the start of the scratch area, with 4 bytes to
    // spare. A longer id fails the file and is not cut.
    if (s == nullptr || hashid == nullptr || !new_scratch(s) ||
        len > OQASM_SCRATCH - OQASM_SCRATCH_ROOM - 4) {
        asmfile_raise(f, ASMFILE_FAILED);
        return;
    }
    char *body = s->scratch + OQASM_SCRATCH_ROOM;
    // Clearing the area first makes the padding bytes after the id zeros instead of remains of an
    // earlier one.
    memset(body, 0, OQASM_SCRATCH - OQASM_SCRATCH_ROOM);
    memcpy(body, hashid, len);
    if (!asdf_output_section1(x, body, len, OQASM_HASH_TYPEVERS, f, nullptr, nullptr)) {
        asmfile_raise(f, ASMFILE_FAILED);
        return;
    }
    f->nodata = 1;
}

// Reads one file's answer from the engine and copies its sections to out. The header is read and
// checked but not passed on, and neither are the end section and checksum. A failure is reported
// through status alone, which is left untouched on success.
void oqasm_relay_file(XDR *in, XDR *out, int *status)
{
    sfhead h = {};
    if (!xdr_oqctl_sfhead(in, &h)) {
        *status = ASMFILE_FAILED;
        return;
    }
    if (h.sf_magic != SF_MAGIC1 && h.sf_magic != SF_MAGIC2 && h.sf_magic != SF_MAGIC3) {
        if (Debug >= 0) debugprintf("Internal error : unknown magic number 0x%lx", h.sf_magic);
        *status = ASMFILE_FAILED;
        sfhead_free(&h);
        return;
    }
    if (KP_DEBUG_ON(1)) debugprintf("\t sr_filename: %s", h.sf_saverec.sr_filename);
    bool ended = false;
    while (!Quit) {
        asdf_hdr sh = {};
        if (!xdr_asdf_hdr(in, &sh)) {
            *status = ASMFILE_FAILED;
            break;
        }
        // Types below 256 end the file. ended records that this point was reached, since only then
        // does a checksum follow in the stream.
        if (sh.typevers < 256) {
            ended = true;
            break;
        }
        /* what the engine sends goes into the save stream: a length the reader would refuse is refused here
         */
        if (sh.length > ASDF_SECTION_MAX) {
            *status = ASMFILE_FAILED;
            break;
        }
        // The engine's own type for file data is replaced by the ordinary file data type, so the
        // section reads like that of a normal save; other types pass unchanged.
        if (sh.typevers == OQASM_FILE_TYPEVERS) sh.typevers = ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0);
        if (!xdr_asdf_hdr(out, &sh)) {
            *status = ASMFILE_FAILED;
            break;
        }
        // The pieces are copied with their padding, as the header already written promises the
        // full section.
        if (!body_pieces(in, sh.length, [&](char *piece, uint32_t, u_int n) {
                if (xdr_putbytes(out, piece, n)) return true;
                if (KP_DEBUG_ON(1)) debugprintf("xdr_putbytes failed ");
                return false;
            })) {
            *status = ASMFILE_FAILED;
            break;
        }
    }
    uint32_t sum = 0;
    // The checksum word is consumed even though its value is not used, which leaves the stream at
    // the start of the next file's answer.
    if (ended && !xdr_checksum(in, &sum)) *status = ASMFILE_FAILED;
    if (Quit) *status = ASMFILE_FAILED;
    sfhead_free(&h);
}

void oqasm_write_data(sfhead *h, asmfile *f, const char *buf, uint32_t n)
{
    const char *name = h != nullptr && h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
    // write may take only part of the data, so the loop goes on from where it stopped: with 100
    // bytes asked and 60 written, the next call offers the last 40. An interrupted call is
    // repeated. A result of 0 is reported as a full disk so that the loop cannot spin.
    for (uint32_t done = 0; done < n;) {
        ssize_t w = write(f->fd, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = w < 0 ? errno : ENOSPC;
            err_free(job_report_indication(stderr, "libasm", 50, 43654, "Failed to write to %s: %s\n",
                                           STX_KIND_PATH, name, STX_KIND_ERRTEXT, strerror(e)));
            asmfile_raise(f, ASMFILE_WARNING);
            return;
        }
        f->offset += (uint64_t)w;
        done += (uint32_t)w;
    }
}

void oqasm_recv_file(XDR *in, sfhead *h, asmfile *f)
{
    uint64_t received = 0;
    sfhead eh = {};
    if (xdr_oqctl_sfhead(in, &eh)) {
        if (KP_DEBUG_ON(1)) debugprintf("\t sr_filename: %s", eh.sf_saverec.sr_filename);
        bool ok = true;
        uint64_t pieces = 0;
        while (!Quit) {
            asdf_hdr sh = {};
            if (!xdr_asdf_hdr(in, &sh)) {
                ok = false;
                break;
            }
            if (sh.typevers < 256) break;
            if (!body_pieces(in, sh.length, [&](char *piece, uint32_t real, u_int) {
                    pieces++;
                    received += real;
                    // After a write error the bytes are still read but no longer written, so the
                    // stream stays in step and the next file can be recovered. received counts
                    // them all the same, as it tells whether the engine sent anything.
                    if (real > 0 && f->status < ASMFILE_WARNING) oqasm_write_data(h, f, piece, real);
                    return true;
                })) {
                ok = false;
                break;
            }
        }
        uint32_t sum = 0;
        if (!ok || !xdr_checksum(in, &sum) || Quit) asmfile_raise(f, ASMFILE_FAILED);
        if (KP_DEBUG_ON(5)) debugprintf("%llu pieces received", (unsigned long long)pieces);
    }
    sfhead_free(&eh);
    if (received == 0) {
        msg_print(87357, 12000, MSG_DEST_STDERR, "No data received from bxrquillet.\n");
        asmfile_raise(f, ASMFILE_WARNING);
    }
}

// Sends a recover request shaped like a small saved file: header, hash section, end section,
// checksum 0. The flush at the end matters, because the caller goes on to wait for the answer and
// a request left in the buffer would never get one. Gives 1 when all was sent.
int write_sfhead_and_asdf_with_hash(XDR *out, sfhead *h, const char *hashid, uint32_t len, asmfile *f,
                                    oqasm_session *s)
{
    if (out == nullptr || h == nullptr || hashid == nullptr || f == nullptr || s == nullptr || len == 0) {
        if (KP_DEBUG_ON(1)) debugprintf("Incorrect parms to write_sfhead_and_asdf_with_hash");
        return 0;
    }
    if (!xdr_oqctl_sfhead(out, h)) {
        if (KP_DEBUG_ON(1)) debugprintf("xdr_sfhead encode failed");
        asmfile_raise(f, ASMFILE_FAILED);
        return 0;
    }
    oqasm_put_hash(out, hashid, len, f, s);
    // oqasm_put_hash returns nothing, so its failure shows only in the file's status.
    if (f->status == ASMFILE_FAILED) return 0;
    asdf_hdr end = {0, 0};
    if (!xdr_asdf_hdr(out, &end)) {
        if (KP_DEBUG_ON(1)) debugprintf("xdr_asdf_hdr encode failed");
        asmfile_raise(f, ASMFILE_FAILED);
        return 0;
    }
    uint32_t sum = 0;
    if (!xdr_checksum(out, &sum)) {
        if (KP_DEBUG_ON(1)) debugprintf("xdr_checksum encode failed");
        asmfile_raise(f, ASMFILE_FAILED);
        return 0;
    }
    if (!flush_out(out)) {
        asmfile_raise(f, ASMFILE_FAILED);
        return 0;
    }
    return 1;
}

// Opens the session at the first file and keeps it for the following ones. A file the engine
// already knows is saved as its hash id alone; otherwise header, data and end go to the engine and
// its answer is relayed into the save stream. Results are reported through f->status.
void oqasm_savedata(asm_sv *sv, uca *u, asmfile *f)
{
    const char *name = file_name(sv);
    if (KP_DEBUG_ON(1)) debugprintf("oqasm save data - %s", name);
    oqasm_instance *inst = (oqasm_instance *)sv->sv_dedup;
    oqasm_session *s = inst != nullptr ? inst->session : nullptr;
    char *hashid = nullptr;
    if (Quit) {
        asmfile_raise(f, ASMFILE_FAILED);
        goto done;
    }
    if (s == nullptr) {
        attrlist attrs = sv->ctx != nullptr ? (attrlist)sv->ctx->attrs : nullptr;
        errinfo *e =
            inst != nullptr ? oqasm_start_session(OQASM_SAVE, sv->sv_backup_path, attrs, &s) : nullptr;
        if (e != nullptr) {
            err_print(e);
            err_free(e);
            asmfile_raise(f, ASMFILE_FAILED);
        }
        if (inst != nullptr) inst->session = s;
        if (s == nullptr) {
            msg_print(60999, 15000, MSG_DEST_STDERR, "Failed to create De-dup context session\n");
            asmfile_raise(f, ASMFILE_FAILED);
            goto done;
        }
        sv->sv_dedup_opened = 1;
        if (f->status == ASMFILE_FAILED || !new_scratch(s)) {
            asmfile_raise(f, ASMFILE_FAILED);
            goto done;
        }
    }
    if (s->ctl == nullptr || s->data == nullptr) {
        asmfile_raise(f, ASMFILE_FAILED);
        goto done;
    }
    if (KP_DEBUG_ON(5)) debugprintf("data handle sock fd- %d", s->data->socket);
    // Folders and files without a descriptor are left before anything is sent, so the data stream
    // needs no end section for them.
    if (u != nullptr && CA(is_dir)(u)) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: oqasm skipped for directory %s", __func__, name);
        return;
    }
    if (f->fd < 0) {
        if (KP_DEBUG_ON(1)) debugprintf("oqasm skipped %s..", name);
        return;
    }
    {
        // The block keeps these variables out of scope at the label done; C++ does not allow a
        // goto to jump past an initialisation into the same scope.
        bxr_sc *sc = bxr_getsc();
        int32_t level = (int32_t)sc->level;
        if (level == 0 || level == -2) {
            // The engine is asked once per session whether this path was backed up before. The
            // answer stays in checkfile for the files that follow, and check is cleared so the
            // question is not repeated.
            if (s->check) {
                int done = 0;
                const char *path = sv->sv_backup_path != nullptr ? sv->sv_backup_path : "";
                if (oqctl_check_backup(s->ctl, path, &done) != 0) {
                    msg_print(89421, 2, MSG_DEST_STDERR, "Checkbackup failed for backup path '%s'\n",
                              STX_KIND_PATH, path);
                    s->checkfile = 0;
                } else if (done) {
                    msg_print(89422, 2, MSG_DEST_STDERR,
                              "Backup of '%s' was done previously, checkfile enabled\n", STX_KIND_PATH, path);
                    s->checkfile = 1;
                } else {
                    msg_print(89423, 2, MSG_DEST_STDERR,
                              "Backup of '%s' has never been done, checkfile disabled\n", STX_KIND_PATH,
                              path);
                    s->checkfile = 0;
                }
                s->check = 0;
            }
            if (s->checkfile) {
                int found = 0;
                if (oqctl_checkfile(s->ctl, &found, &hashid, &sc->sfhead.sf_saverec) != 0) {
                    msg_print(56361, 12000, MSG_DEST_STDERR, "Checkfile failed\n");
                    msg_print(57031, 12000, MSG_DEST_STDERR,
                              "checkfile disabled, continuing with full backup\n");
                    // One failed lookup switches the lookups off for the rest of the session; this
                    // file and the later ones are sent in full.
                    s->checkfile = 0;
                } else if (found) {
                    uint32_t len = (uint32_t)strlen(hashid);
                    if (KP_DEBUG_ON(1))
                        debugprintf("Hashid %s found for file %s, hashlen = %u", hashid, name, len);
                    if (KP_DEBUG_ON(5))
                        debugprintf("%s: Hashid %s is being written to mmxdr without sending to Quillet",
                                    __func__, hashid);
                    // The id goes straight into the save stream and nothing was sent to the
                    // engine, so there is no answer to relay. The file's size still counts in the
                    // session's bytes.
                    oqasm_put_hash(sv->ctx != nullptr ? sv->ctx->xdrs : nullptr, hashid, len, f, s);
                    s->bytes += u != nullptr ? CA(size)(u) : 0;
                    if (KP_DEBUG_ON(5)) debugprintf("%s: Write hash to mmxdr completed", __func__);
                    goto done;
                } else if (KP_DEBUG_ON(1)) {
                    debugprintf("Hashid not found for file %s", name);
                }
            }
            oqctl_count_newfile(s->ctl);
        }
        if (!xdr_oqctl_sfhead(&s->data->out, &sc->sfhead)) {
            asmfile_raise(f, ASMFILE_FAILED);
            goto done;
        }
    }
    {
        uint32_t usable = 0;
        char *buf = asdf_data_buffer(f, &usable, OQASM_SCRATCH_ROOM);
        if (buf == nullptr) {
            asmfile_raise(f, ASMFILE_FAILED);
            goto done;
        }
        // Rounding down to a multiple of 4 leaves room for the padding below: 1023 becomes 1020,
        // and a read of 1017 bytes is padded to exactly 1020.
        usable &= ~3u;
        bool regular = u == nullptr || CA(is_reg)(u);
        for (bool end = false; !end && !Quit;) {
            ssize_t n = asm_read(f, buf, usable);
            if (n < 0) {
                perror(name);
                // After a mere warning the file is still ended properly and the answer relayed,
                // with the data read so far, so the session remains usable for the next file. A
                // failure skips both.
                asmfile_raise(f, s->failed ? ASMFILE_FAILED : ASMFILE_WARNING);
                break;
            }
            if (n == 0) break;
            // A short read ends a regular file without one more read to get 0. For other types, or
            // when read_to_end is set, short reads are normal and only 0 is the end.
            if (regular && (size_t)n < usable && !f->read_to_end) end = true;
            // Zeroes the bytes up to the next multiple of 4: 3 bytes for n = 5, none for n = 8,
            // where the outer mask turns 4 into 0.
            memset(buf + n, 0, (size_t)((4 - (n & 3)) & 3));
            f->offset += (uint64_t)n;
            s->bytes += (uint64_t)n;
            if (!asdf_output_section1(&s->data->out, buf, (uint32_t)n, OQASM_DATA_TYPEVERS, f, nullptr,
                                      nullptr)) {
                if (KP_DEBUG_ON(1)) debugprintf("output of file data failed for `%s'", name);
                asmfile_raise(f, ASMFILE_FAILED);
                break;
            }
            progress(s);
        }
    }
    // The data went to the engine and not into the save stream as file data of this module, so the
    // file is marked before the answer is relayed.
    f->nodata = 1;
    if (Quit) asmfile_raise(f, ASMFILE_FAILED);
    if (f->status == ASMFILE_FAILED) goto done;
    if (!put_end(&s->data->out) || !flush_out(&s->data->out)) {
        asmfile_raise(f, ASMFILE_FAILED);
        goto done;
    }
    progress(s);
    // The engine answers after the flushed end of the file. The answer has to be read now, or the
    // next file would find it in the stream.
    oqasm_relay_file(&s->data->in, sv->ctx != nullptr ? sv->ctx->xdrs : nullptr, &f->status);
done:
    free(hashid);
    // The mark makes oqasm_close_session report failure even when the engine itself ends well.
    if (f->status == ASMFILE_FAILED && s != nullptr) s->failed = 1;
}

// Recovers one file from its stored section, whose body is the hash id. The id is sent back to the
// engine and the data it returns is written to f. The session is opened at the first such file and
// then kept in the holder.
void oqasm_recoverdata(oqasm_holder *c, sfhead *h, uca *, asmfile *f, const asdf_hdr *sect, const char *body)
{
    const char *name = h != nullptr && h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
    if (KP_DEBUG_ON(1)) debugprintf("oqasm recover data - %s", name);
    auto failed = [&]() {
        asmfile_raise(f, ASMFILE_FAILED);
        msg_print(87356, 55000, MSG_DEST_STDERR, "De-Duplication session for recover failed.\n");
    };
    if (Quit || c == nullptr) {
        if (c == nullptr) {
            msg_print(99699, 15000, MSG_DEST_STDERR,
                      "Null dedupe context. Recover failed for file path '%s'.\n ", STX_KIND_PATH, name);
            if (KP_DEBUG_ON(1)) debugprintf("Dedupe backup of '%s' may not be valid in Oruvel.\n ", name);
        }
        failed();
        return;
    }
    oqasm_session *s = c->inst.session;
    if (s == nullptr) {
        bxr_t *t = get_bxr_t_varp();
        // The start looks up the node on the thread's bxr_server, so the holder's server has to be
        // put there first. The old name is freed because the field owns its string.
        if (c->server != nullptr && (t->bxr_server == nullptr || strcmp(t->bxr_server, c->server) != 0)) {
            free(t->bxr_server);
            t->bxr_server = strdup(c->server);
        }
        errinfo *e = oqasm_start_session(OQASM_RECOVER, nullptr, c->attrs, &s);
        // Kept even after an error, since the record may exist and must be freed when the holder's
        // instance is closed.
        c->inst.session = s;
        if (e != nullptr || s == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("OqAsm failed to recover %s", name);
            asmfile_raise(f, ASMFILE_FAILED);
            if (e != nullptr) err_print(e);
            err_free(e);
            msg_print(87356, 55000, MSG_DEST_STDERR, "De-Duplication session for recover failed.\n");
            return;
        }
        if (!new_scratch(s)) {
            failed();
            return;
        }
    }
    if (s->ctl == nullptr || s->data == nullptr) {
        asmfile_raise(f, ASMFILE_FAILED);
        return;
    }
    uint32_t len = sect != nullptr ? sect->length : 0;
    // The body is copied with its length because a section carries no terminator; the string
    // supplies one for the calls below.
    std::string hashid = body != nullptr ? std::string(body, len) : std::string();
    if (KP_DEBUG_ON(1)) debugprintf("Hashid %s for file %s", hashid.c_str(), name);
    if (Quit) {
        failed();
        return;
    }
    sfhead copy = {};
    sfhead_copy(&copy, h);
    /* the request's own hash section must not mark the file as one without data */
    int nodata = f->nodata;
    if (write_sfhead_and_asdf_with_hash(&s->data->out, &copy, hashid.c_str(), len, f, s)) {
        f->nodata = nodata;
        oqasm_recv_file(&s->data->in, h, f);
    } else {
        if (KP_DEBUG_ON(1)) debugprintf("write_sfhead_and_asdf_with_hash failed");
        asmfile_raise(f, ASMFILE_FAILED);
    }
    sfhead_free(&copy);
    if (f->status == ASMFILE_FAILED) {
        // Read by oqasm_close_session, so one file that failed makes the whole recover session
        // count as failed.
        s->failed = 1;
        msg_print(87356, 55000, MSG_DEST_STDERR, "De-Duplication session for recover failed.\n");
    }
}
