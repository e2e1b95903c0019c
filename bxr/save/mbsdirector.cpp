/*
** The director of one multi-stream save point: its children, the dispatch
** of the scout's names over the emitters, and the collection of results.
*/
#include "bxr/save/mbsdirector.h"

#include "agentbase/agentbus/progress.h"
#include "agentbase/cluster/clu.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_client.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/save/mbsconfig.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kp_user.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_liblocal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs one save point as a parent process over a scout, which supplies names, and one or more
// emitters, which are sent them, each child joined to it by two pipes. do_mbs builds a base
// argument vector, starts the secondary emitters, then the primary (emitter 0), which is told
// their save-set ids, and last the scout. It then passes names on one at a time, ends the
// emitters, adds up their counts and waits for them. The state sits in one director record, the
// results go into sd_param, and a failure once children are being started leads through
// end_critically.
#define PRIMARY_BACKLOG 256
#define SPEW_MAX 11990
/* Browse offset that stands for "as long as the retention". */
#define BROWSE_AS_RETENTION 0x7ffffffe

static kp_mutex *streams_lock;
static kp_once_t streams_lock_once = KP_ONCE_INIT;

static void make_streams_lock(void)
{
    streams_lock = kp_mutex_new();
}

kp_mutex *vrns_streams_lock_get(void)
{
    // kp_once makes the mutex a single time even when several save points ask for it first at the
    // same moment.
    kp_once(&streams_lock_once, make_streams_lock);
    return streams_lock;
}

static void say(int num, int sev, const char *form)
{
    msg_print(num, sev, MSG_DEST_STDERR, form);
}

static void say_int(int num, int sev, const char *form, long long v)
{
    msg_print(num, sev, MSG_DEST_STDERR, form, STX_KIND_INT, std::to_string(v).c_str());
}

static const char *first_path(const sd_param *p)
{
    // The result is borrowed from the save list, and an empty list gives "", so it can go straight
    // into messages and argument text.
    if (p->savelist != nullptr && p->savelist->count > 0) return p->savelist->items[0];
    return "";
}

static const char *client_of(const sd_param *p)
{
    return p->client != nullptr && p->client[0] != '\0' ? p->client : "?";
}

/* ---- argument vectors ---- */

int insert_arg(const char *option, const char *value, int argc, char **argv)
{
    // argv must have room for the new elements, since nothing is reallocated here. From argv[1] on
    // there are argc - 1 arguments and the closing null, so argc elements move. Each insertion
    // lands right after element 0, so the option inserted last comes first on the line. The texts
    // are copied, and the vector owns them.
    int add = value != nullptr ? 2 : 1;
    memmove(&argv[1 + add], &argv[1], (size_t)argc * sizeof *argv); /* with the closing null */
    argv[1] = strdup(option);
    if (value != nullptr) argv[2] = strdup(value);
    return argc + add;
}

static int remove_at(int at, int n, int argc, char **argv)
{
    // An option that is the last argument has no value to take with it. With argc 4, at 3 and n 2,
    // n becomes 1, and the move below then shifts just the closing null.
    if (at + n > argc) n = argc - at;
    for (int i = 0; i < n; i++)
        free(argv[at + i]);
    memmove(&argv[at], &argv[at + n], (size_t)(argc - at - n + 1) * sizeof *argv);
    return argc - n;
}

int remove_arg(const char *option, int with_value, int argc, char **argv)
{
    // An element equal to the option is looked for first and goes together with the element after
    // it. Only when there is none does the second pass take the joined form, such as -sname, which
    // is a single element. One call removes one occurrence, the first from the left.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], option) == 0) return remove_at(i, with_value ? 2 : 1, argc, argv);
    if (with_value) {
        size_t n = strlen(option);
        for (int i = 1; i < argc; i++)
            if (strncmp(argv[i], option, n) == 0) return remove_at(i, 1, argc, argv);
    }
    return argc;
}

char *find_arg_value(const char *option, int argc, char **argv)
{
    size_t n = strlen(option);
    // Stops one short of the last argument, so the value returned is a real argument and not the
    // closing null. It still belongs to argv.
    for (int i = 1; i < argc - 1; i++)
        if (strncmp(argv[i], option, n) == 0) return argv[i + 1];
    return nullptr;
}

int has_arg(const char *text, int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], text) == 0) return 1;
    return 0;
}

static void free_args(int argc, char **argv)
{
    if (argv == nullptr) return;
    for (int i = 0; i < argc; i++)
        free(argv[i]);
    free(argv);
}

void spewinfo(int result, const char *label, char *const *argv)
{
    if (Vflag < 2) return;
    std::string line;
    for (int i = 0; argv[i] != nullptr; i++) {
        if (i > 0) line += ", ";
        line += argv[i];
    }
    // Cuts the text to SPEW_MAX characters before it is printed; the vector itself is untouched.
    if (line.size() > SPEW_MAX) {
        line.resize(SPEW_MAX);
        debugprintf("%s(): command string shortened\n", __func__);
    }
    printerr("%s: spawn (%s) returns %d.\n", label, line.c_str(), result);
}

/*
** The base vector of the children: the save command's own without the
** options that make a child, with the save point's directive file, server
** and client, then the save point's paths. Null when nothing is left.
*/
static char **fixup_args(const sd_param *p, int *argcp)
{
    save_t *s = get_save_t_varp();
    if (s == nullptr || s->argv == nullptr) return nullptr;
    int n = 0;
    while (s->argv[n] != nullptr)
        n++;
    int paths = 0;
    for (const savelist_node *l = p->savelist; l != nullptr; l = l->next)
        paths += (int)l->count;
    /* room for the fixed options, the per-child ones, the siblings and the paths */
    size_t room = (size_t)n + (size_t)paths + 32 + 2 * (size_t)p->max_streams;
    // insert_arg relies on this room for the life of the vector. Each sibling id costs two
    // elements, -A and its text, hence twice max_streams. calloc also leaves the slots null, so
    // the copied vector is already ended.
    char **v = (char **)calloc(room, sizeof *v);
    if (v == nullptr) return nullptr;
    for (int i = 0; i < n; i++)
        v[i] = strdup(s->argv[i]);
    int argc = n;
    // The parent's own forms of the options that spawn_emitter and spawn_scout add go first, so a
    // child does not get them twice.
    argc = remove_arg("-A", 0, argc, v);
    argc = remove_arg("-C", 0, argc, v);
    argc = remove_arg("-f", 1, argc, v);
    argc = remove_arg("-M", 1, argc, v);
    argc = remove_arg("-N", 1, argc, v);
    if (s->directive_file != nullptr) argc = insert_arg("-f", s->directive_file, argc, v);
    if (s->server != nullptr) {
        argc = remove_arg("-s", 1, argc, v);
        argc = insert_arg("-s", s->server, argc, v);
    }
    // Only when the options name no client: on a cluster host the save point's client then
    // replaces whatever -c the command line carries.
    if (p->flags.client == nullptr && p->client != nullptr && clu_is_cluster_host()) {
        argc = remove_arg("-c", 1, argc, v);
        argc = insert_arg("-c", p->client, argc, v);
    }
    // The paths go at the tail. The per-child options are later inserted after element 0, so they
    // stay in front of the paths.
    for (const savelist_node *l = p->savelist; l != nullptr; l = l->next)
        for (uint32_t i = 0; i < l->count; i++)
            v[argc++] = strdup(l->items[i]);
    v[argc] = nullptr;
    if (argc <= 1) {
        free_args(argc, v);
        return nullptr;
    }
    *argcp = argc;
    return v;
}

/* ---- children ---- */

/* The two pipes of a child: down (director to child) and up (child to
   director); the director's ends stay out of every child. */
static bool_t open_child_pipes(int down[2], int up[2])
{
    if (pipe_for_select(down) != 0) return 0;
    // When the second pipe fails, the first is closed here, so the caller has nothing to undo.
    if (pipe_for_select(up) != 0) {
        close(down[0]);
        close(down[1]);
        return 0;
    }
    // Were a later child to inherit the writing end of an earlier child's pipe, that earlier child
    // would see no end of file after the director closed its own copy.
    fcntl(down[1], F_SETFD, FD_CLOEXEC);
    fcntl(up[0], F_SETFD, FD_CLOEXEC);
    return 1;
}

/* After the start: the child's ends are closed here; the director keeps its
   own in *wfd and *rfd, or closes them too when the child did not start. */
static bool_t keep_director_ends(pid_t pid, int down[2], int up[2], int *wfd, int *rfd)
{
    // While the director held up[1] open, its reads from up[0] would see no end of file after the
    // child had ended.
    close(down[0]);
    close(up[1]);
    if (pid < 0) {
        close(down[1]);
        close(up[0]);
        return 0;
    }
    *wfd = down[1];
    *rfd = up[0];
    return 1;
}

static pid_t start_child(char **argv, int keep_read, int keep_write)
{
    // The child's ends are named to spawn as the descriptors to keep; the same numbers reach the
    // child as the values of -X and -Y.
    int64_t keep[2] = {keep_read, keep_write};
    return spawn(0, argv, keep, 2, nullptr, nullptr);
}

// Puts the options of one emitter into the shared vector, starts the child and takes them out
// again. Emitter 2 of /data gets, from the left, -Y and -X with its descriptors, -y and -w when
// set, -A &job, -N <2>/data, -A @start and -A /data. The primary's -N is the bare path, and its
// last -A values are the sibling ids and #anchor, or a single * when it has no siblings.
bool_t spawn_emitter(int *argcp, char **argv, mbs_emitter *e, int index, vallist siblings, int64_t anchor,
                     int64_t start_time, int64_t browse, int64_t retention, const char *path)
{
    int down[2], up[2];
    if (!open_child_pipes(down, up)) return 0;
    int argc = *argcp;
    int inserted = 0;
    char text[64];
    /* inserted in reverse, each right after element 0 */
    if (index == 0) {
        int nsib = 0;
        for (val *v = siblings; v != nullptr; v = v->next)
            nsib++;
        if (nsib == 0) {
            argc = insert_arg("-A", "*", argc, argv);
            inserted++;
        } else {
            snprintf(text, sizeof text, "#%lld", (long long)anchor);
            argc = insert_arg("-A", text, argc, argv);
            inserted++;
            /* the list holds emitter 1 first; emitter N - 1 comes first on the line */
            for (val *v = siblings; v != nullptr; v = v->next) {
                argc = insert_arg("-A", v->text, argc, argv);
                inserted++;
            }
        }
    } else {
        argc = insert_arg("-A", path, argc, argv);
        inserted++;
    }
    snprintf(text, sizeof text, "@%lld", (long long)start_time);
    argc = insert_arg("-A", text, argc, argv);
    inserted++;
    std::string name = index == 0 ? std::string(path) : "<" + std::to_string(index) + ">" + path;
    argc = insert_arg("-N", name.c_str(), argc, argv);
    snprintf(text, sizeof text, "&%u", get_Bxrjobid());
    argc = insert_arg("-A", text, argc, argv);
    inserted++;
    if (browse > 0) {
        // The old -w must go first, or the child would be given two.
        argc = remove_arg("-w", 1, argc, argv);
        argc = insert_arg("-w", std::to_string(browse).c_str(), argc, argv);
    }
    if (retention > 0) {
        argc = remove_arg("-y", 1, argc, argv);
        argc = insert_arg("-y", std::to_string(retention).c_str(), argc, argv);
    }
    argc = insert_arg("-X", std::to_string(down[0]).c_str(), argc, argv);
    argc = insert_arg("-Y", std::to_string(up[1]).c_str(), argc, argv);

    pid_t pid = start_child(argv, down[0], up[1]);
    spewinfo((int)pid, "spawn_emitter", argv);

    // The vector serves the next child too, so what was inserted is taken out whether or not the
    // start succeeded. The inserted -A options stand in front of everything older, so removing the
    // first one as many times as one was inserted takes exactly those.
    argc = remove_arg("-N", 1, argc, argv);
    for (int i = 0; i < inserted; i++)
        argc = remove_arg("-A", 1, argc, argv);
    argc = remove_arg("-w", 1, argc, argv);
    argc = remove_arg("-y", 1, argc, argv);
    argc = remove_arg("-Y", 1, argc, argv);
    argc = remove_arg("-X", 1, argc, argv);
    *argcp = argc;
    // Tested only after the vector is restored. On failure all four descriptors are closed and e
    // keeps its old values.
    if (!keep_director_ends(pid, down, up, &e->wfd, &e->rfd)) return 0;
    e->e_pid = pid;
    return 1;
}

/* The scout's record: its pid and the director's ends of its pipes. */
typedef struct scout_rec {
    pid_t pid;
    int wfd, rfd;
    XDR out, in;
    // Filled by xdrfdbuf_create and freed in release_scout, after the stream that uses it is
    // destroyed.
    xdrfr_state *in_state;
    // Each is set once its stream exists, so release_scout destroys only what was made.
    int have_out, have_in;
} scout_rec;

static bool_t spawn_scout(int *argcp, char **argv, scout_rec *sc)
{
    int down[2], up[2];
    if (!open_child_pipes(down, up)) return 0;
    int argc = *argcp;
    // The same insert, start and remove pattern as spawn_emitter, with -C and -q as the scout's
    // options.
    argc = insert_arg("-C", nullptr, argc, argv);
    argc = insert_arg("-q", nullptr, argc, argv);
    argc = insert_arg("-X", std::to_string(down[0]).c_str(), argc, argv);
    argc = insert_arg("-Y", std::to_string(up[1]).c_str(), argc, argv);
    pid_t pid = start_child(argv, down[0], up[1]);
    spewinfo((int)pid, "spawn_scout", argv);
    argc = remove_arg("-Y", 1, argc, argv);
    argc = remove_arg("-X", 1, argc, argv);
    argc = remove_arg("-q", 0, argc, argv);
    argc = remove_arg("-C", 0, argc, argv);
    *argcp = argc;
    if (!keep_director_ends(pid, down, up, &sc->wfd, &sc->rfd)) return 0;
    sc->pid = pid;
    return 1;
}

/* ---- choosing an emitter ---- */

int find_idle_emitter(mbs_emitter *em, int count)
{
    // An emitter that has acknowledged everything is taken at once. Otherwise the last one within
    // the window is taken, not the least loaded: with 2, 3 and 7 outstanding among three emitters,
    // the window is 3 and index 1 is returned. A lone emitter has no alternative and may fall 20
    // behind.
    uint32_t window = count == 1 ? 20 : 3;
    for (;;) {
        int best = -1, maxfd = -1;
        kp_fd_set rd, ex;
        KP_FD_ZERO(&rd);
        for (int i = 0; i < count; i++) {
            if (em[i].e_seq == em[i].e_lastack) return i;
            if (mbs_outstanding(&em[i]) <= window) best = i;
            KP_FD_SET(em[i].rfd, &rd);
            if (em[i].rfd > maxfd) maxfd = em[i].rfd;
        }
        if (best >= 0) return best;
        // All emitters are beyond the window, so wait until one of their pipes has something to
        // read. An interrupted wait starts the round again, which also rebuilds the descriptor
        // sets.
        int n;
        if (PSS_timeout) {
            int interrupted = 0;
            n = pre_read_peek_block_timeout_retry(nullptr, maxfd + 1, &rd, &ex, &interrupted);
            if (n < 0 && interrupted) continue;
            if (n < 0) return -1;
        } else {
            ex = rd;
            n = kp_select(maxfd + 1, &rd, nullptr, &ex, nullptr);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
        }
        // Reading acknowledgements moves e_lastack on, and the next round then looks for an
        // emitter within the window again. An exceptional condition or a failed read ends the
        // search.
        for (int i = 0; i < count; i++) {
            if (KP_FD_ISSET(em[i].rfd, &ex)) return -1;
            if (KP_FD_ISSET(em[i].rfd, &rd) && !event_read(&em[i], 0)) return -1;
        }
    }
}

// count must be p->active as it stood before the call. While the save point may still grow and a
// free stream exists, this claims one. With 2 active, a maximum of 4 and 1 free, the free count
// drops to 0, em[2] is activated, active becomes 3 and index 2 is returned.
int find_idle_emitter_ex(mbs_emitter *em, int count, sd_param *p)
{
    kp_mutex *lock = vrns_streams_lock_get();
    // Other save points draw on vrns_free_streams too. The lock covers just the counters and is
    // let go before find_idle_emitter, which may wait for a long time.
    kp_mutex_lock(lock);
    if (p->active < p->max_streams && vrns_free_streams > 0) {
        vrns_free_streams--;
        em[p->active].activated = 1;
        p->active++;
    }
    int active = p->active;
    kp_mutex_unlock(lock);
    if (active == count + 1) {
        msg_print(122665, 1, MSG_DEST_STDERR,
                  "VRNS save point '%s:%s' is currently being saved and is now using an additional stream "
                  "(unused client parallelism slot) from a finished save point. Its current stream count is "
                  "%d.\n",
                  STX_KIND_TEXT, client_of(p), STX_KIND_TEXT, first_path(p), STX_KIND_INT,
                  std::to_string(count + 1).c_str());
        // The emitter just activated has index count, and being new to the work it needs no test
        // for idleness.
        return count;
    }
    // Any other value means that count did not match p->active, which the caller sees as no
    // emitter found.
    if (active == count) return find_idle_emitter(em, count);
    return -1;
}

// Names with the same link hash are brought together on one emitter: each emitter keeps a sorted
// table of the hashes it was given, and a hash found there picks its emitter again. A hash not
// found goes to an idle emitter and is entered in that one's table.
int find_link_emitter(mbs_emitter *em, int count, uint32_t hash, sd_param *p)
{
    if (count == 1) return 0;
    for (int i = 0; i < count; i++) {
        const uint32_t *lo = em[i].links, *hi = em[i].links + em[i].nlinks;
        // Finds the first entry not below hash. For 30 in 10, 30, 50 the middle entry 30 moves hi
        // to 1, then 10 moves lo to 1, and entry 1 is equal.
        while (lo < hi) {
            const uint32_t *mid = lo + (hi - lo) / 2;
            if (*mid < hash)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo != em[i].links + em[i].nlinks && *lo == hash) return i;
    }
    int i = find_idle_emitter_ex(em, count, p);
    if (i < 0) return -1;
    mbs_emitter *e = &em[i];
    if (e->nlinks == e->links_cap) {
        // Capacity grows 0, 1, 3, 7, 15. The added 1 is what lets an empty table grow at all.
        uint32_t cap = e->links_cap * 2 + 1;
        uint32_t *grown = (uint32_t *)realloc(e->links, cap * sizeof *grown);
        if (grown == nullptr) return -1;
        e->links = grown;
        e->links_cap = cap;
    }
    // Inserted at its sorted place, since the search above depends on ascending order.
    uint32_t at = 0;
    while (at < e->nlinks && e->links[at] < hash)
        at++;
    memmove(&e->links[at + 1], &e->links[at], (e->nlinks - at) * sizeof *e->links);
    e->links[at] = hash;
    e->nlinks++;
    return i;
}

/* ---- the scout ---- */

/* The scout's next item into it (kinds 2 to 5, or its closing MBS_NONE record); false on failure. */
static bool_t scout_another(scout_rec *sc, mbs_item *it)
{
    // On the pipe a flag stands before each item. A true flag brings an ordinary item, and kinds
    // outside the accepted range are read and passed over. A false flag brings the closing record,
    // which must be of kind MBS_NONE.
    for (;;) {
        if (PSS_timeout) {
            kp_fd_set rd, ex;
            KP_FD_ZERO(&rd);
            KP_FD_SET(sc->rfd, &rd);
            if (pre_read_peek_block_timeout_retry(&sc->in, sc->rfd + 1, &rd, &ex, nullptr) < 0) return 0;
        }
        bool_t more = 0;
        if (!__krzm_xdr_bool(&sc->in, &more)) return 0;
        // Whatever the caller left in the item is let go before it is overwritten, so it must be
        // zeroed before the first call.
        mbs_item_free(it);
        if (!xdr_mbs_item(&sc->in, it)) return 0;
        if (!more) {
            if (it->kind != MBS_NONE) return 0;
            // A null name is how dispatch_names and emitter_for recognise the scout's last note.
            free(it->name);
            it->name = nullptr;
            return 1;
        }
        if (it->kind >= MBS_FNAME && it->kind <= MBS_KEEPALIVE) return 1;
    }
}

/* ---- shutdown ---- */

static void set_blocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

static void request_shutdown_emitter(mbs_emitter *e)
{
    bool_t ok = 1;
    // An emitter that was never sent anything may have no output stream yet, but it still needs
    // the end mark.
    if (!e->have_out) {
        /* the same two forms emit_another makes */
        if (PSS_timeout) {
            if (e->buf == nullptr) e->buf = (char *)calloc(1, MBS_EMITTER_BUFSIZE);
            int fl = fcntl(e->wfd, F_GETFL);
            if (e->buf == nullptr || fl < 0 || fcntl(e->wfd, F_SETFL, fl | O_NONBLOCK) < 0) ok = 0;
            if (ok) __krzm_xdrmem_create(&e->out, e->buf, MBS_EMITTER_BUFSIZE, XDR_ENCODE);
            e->out_mem = 1;
        } else {
            ok = xdrfd_create(&e->out, e->wfd, XDR_ENCODE);
            e->out_mem = 0;
        }
        e->have_out = ok;
    }
    if (ok) {
        bool_t no = 0;
        // In the memory form each message is encoded from the start of the buffer, so the position
        // goes back to 0 before the mark is written.
        if (e->out_mem) xdr_setpos(&e->out, 0);
        ok = __krzm_xdr_bool(&e->out, &no) &&
             (e->out_mem ? xdr_flush_nonblock_msg(e->wfd, e->buf, &e->out)
                         : (xdr_control(&e->out, XDR_CTL_FLUSH, nullptr) ? 1 : 0));
    }
    // A failure here is only logged; shutdown_emitter fails later if the emitter's closing record
    // does not arrive.
    if (!ok) debugprintf("%s: the end mark could not be written to emitter %d\n", __func__, e->e_pid);
    set_blocking(e->wfd);
}

static bool_t shutdown_emitter(mbs_emitter *e)
{
    set_blocking(e->rfd);
    // Acknowledgements still owed come up the same pipe ahead of the closing record, so they must
    // be read first or the record would be taken for something else.
    while (e->e_lastack < e->e_seq)
        if (!event_read(e, 1)) return 0;
    if (e->have_in == 0 && !xdrfdbuf_create(&e->in, e->rfd, nullptr, 0, &e->in_state, nullptr, XDR_DECODE))
        return 0;
    e->have_in = 1;
    if (PSS_timeout) {
        kp_fd_set rd, ex;
        KP_FD_ZERO(&rd);
        KP_FD_SET(e->rfd, &rd);
        if (pre_read_peek_block_timeout_retry(&e->in, e->rfd + 1, &rd, &ex, nullptr) < 0) return 0;
    }
    bool_t more = 0;
    mbs_item it = {};
    // A true flag and an item of kind MBS_ALLDONE are both required; only then are the emitter's
    // counts taken over.
    bool_t ok = __krzm_xdr_bool(&e->in, &more) && more && xdr_mbs_item(&e->in, &it) && it.kind == MBS_ALLDONE;
    if (ok) {
        e->bytes = it.done[0];
        e->files = it.done[1];
        e->third = it.done[2];
    }
    mbs_item_free(&it);
    // Takes the flag that ends the stream off the pipe. Its value and a failure to read it do not
    // change the result.
    bool_t tail = 0;
    __krzm_xdr_bool(&e->in, &tail);
    return ok;
}

/* ---- the whole ---- */

typedef struct director {
    sd_param *p;
    // At least 1, and the length of both em and times.
    int n;
    // Entry 0 is the primary emitter, the others are its siblings.
    mbs_emitter *em;
    scout_rec sc;
    int scout_started;
    int argc;
    char **argv;
    // Owned here until store_results hands it to the sd_param.
    int64_t *times;
} director;

static void release_scout(scout_rec *sc)
{
    if (sc->have_out) xdr_destroy(&sc->out);
    if (sc->have_in) xdr_destroy(&sc->in);
    free(sc->in_state);
    sc->in_state = nullptr;
    sc->have_out = sc->have_in = 0;
    if (sc->wfd >= 0) close(sc->wfd);
    if (sc->rfd >= 0) close(sc->rfd);
    sc->wfd = sc->rfd = -1;
}

/* Keeps each emitter's save time and lets go of its descriptors and streams. */
static void release_emitters(director *d)
{
    for (int i = 0; i < d->n; i++) {
        mbs_emitter *e = &d->em[i];
        // Copied before the release, because store_results needs the times after the emitters are
        // let go.
        d->times[i] = e->savetime;
        if (e->wfd >= 0) close(e->wfd);
        if (e->rfd >= 0) close(e->rfd);
        e->wfd = e->rfd = -1;
        mbs_emitter_release(e);
    }
}

static void store_results(director *d, int status)
{
    sd_param *p = d->p;
    p->emitter_count = d->n;
    // The table of an earlier run is replaced. Setting d->times to null passes ownership to p and
    // keeps free_director from freeing the table.
    free(p->completed_times);
    p->completed_times = d->times;
    d->times = nullptr;
    p->status = status;
}

/* SIGTERM, a grace of 5 seconds, then SIGKILL for whoever has not ended. */
static void stop_children(director *d)
{
    if (d->scout_started) {
        kp_kill(d->sc.pid, SIGTERM);
        sleep(5);
        int st;
        // A child that has already ended is collected without blocking. One still running is
        // killed and then waited for, so no zombie remains.
        if (waitchild(d->sc.pid, &st, WNOHANG) != d->sc.pid) {
            kp_kill(d->sc.pid, SIGKILL);
            waitchild(d->sc.pid, &st, 0);
        }
    }
    int any = 0;
    // All emitters are signalled before one shared sleep, so the grace is 5 seconds for the lot
    // and not for each. Entries without a positive pid were never started.
    for (int i = 0; i < d->n; i++)
        if (d->em[i].e_pid > 0) {
            kp_kill(d->em[i].e_pid, SIGTERM);
            any = 1;
        }
    if (any) sleep(5);
    for (int i = 0; i < d->n; i++) {
        pid_t pid = d->em[i].e_pid;
        if (pid <= 0) continue;
        int st;
        if (waitchild(pid, &st, WNOHANG) != pid) {
            kp_kill(pid, SIGKILL);
            waitchild(pid, &st, 0);
        }
    }
}

static int critical(director *d)
{
    msg_print(125798, 5, MSG_DEST_STDERR, "VRNS save point '%s:%s' has encountered a critical error.\n",
              STX_KIND_TEXT, client_of(d->p), STX_KIND_TEXT, first_path(d->p));
    // The children are stopped and collected before their pipes are closed. The totals are then
    // zeroed, so a failed save point reports no partial counts.
    stop_children(d);
    release_scout(&d->sc);
    release_emitters(d);
    d->p->total_bytes = d->p->total_files = d->p->grand_total = 0;
    store_results(d, -1);
    return -1;
}

static void free_director(director *d)
{
    // Frees the tables only; the descriptors and streams of started emitters must have gone
    // through release_emitters before.
    free(d->em);
    free(d->times);
    free_args(d->argc, d->argv);
}

/* Browse and retention times of the save point, from its options or its client's policies. */
static void browse_and_retention(const sd_param *p, int64_t start, int64_t *bp, int64_t *rp)
{
    int64_t b = p->flags.browse_time > 0 ? p->flags.browse_time : 0;
    int64_t r = p->flags.retention_time > 0 ? p->flags.retention_time : 0;
    int compare = 1;
    if (b == 0 || r == 0) {
        uint32_t boff = 0, roff = 0;
        const char *client = p->flags.client != nullptr ? p->flags.client : p->client;
        bxr_get_client_policies(client, p->server, first_path(p), p->flags.group, (time64_t)start, nullptr,
                                &boff, &roff);
        // Retention is settled before browse, because a browse policy of "as long as the
        // retention" copies it.
        if (r == 0) r = (int64_t)sstime_offset_to_absolute(roff, (time64_t)start);
        if (b == 0) {
            if (boff == BROWSE_AS_RETENTION) {
                b = r;
                compare = 0;
            } else {
                b = (int64_t)sstime_offset_to_absolute(boff, (time64_t)start);
            }
        }
    }
    // Retention gives way, not browse: a browse time of 2000 against a retention of 1500 makes
    // both 2000. When browse was copied from retention the two are equal and the test is skipped.
    if (compare && b > r) {
        char text[128];
        i18n_nctime((time64_t)b, text, sizeof text);
        msg_print(144660, 2, MSG_DEST_STDERR,
                  "Browse time cannot be greater than retention time; retention is adjusted to '%s'.\n",
                  STX_KIND_TEXT, text);
        r = b;
    }
    *bp = b;
    *rp = r;
}

static bool_t take_version(mbs_emitter *e)
{
    mbs_item v = {};
    bool_t ok = get_mbs_version(e, &v);
    if (ok) {
        static_assert(sizeof e->ssid == sizeof v.ssid, "a save-set id travels as its 20 bytes");
        memcpy(&e->ssid, v.ssid, sizeof e->ssid);
        // Used twice later: for the primary's anchor and in the save point's completed times.
        e->savetime = v.savetime;
    }
    mbs_item_free(&v);
    return ok;
}

/* The save point's times, handed to every emitter it spawns. */
struct mbs_times {
    int64_t start = 0, browse = 0, retention = 0;
};

/* The emitters' and their times' tables; false when they cannot be had. */
static bool allocate_emitters(director *d)
{
    const sd_param *p = d->p;
    // A maximum of zero or less still gives one emitter, the primary.
    d->n = p->max_streams > 0 ? p->max_streams : 1;
    d->em = (mbs_emitter *)calloc((size_t)d->n, sizeof *d->em);
    d->times = (int64_t *)calloc((size_t)d->n, sizeof *d->times);
    if (d->em == nullptr || d->times == nullptr) return false;
    for (int i = 0; i < d->n; i++) {
        mbs_emitter_init(&d->em[i]);
        // All n processes are started, but those from initially_active on get no names until
        // find_idle_emitter_ex claims a stream for them.
        d->em[i].activated = i < p->initially_active;
    }
    return true;
}

/* The secondary emitters, spawned then asked for their versions: the primary names them as its
   siblings and starts at the earliest of their save times. 0, or -1 after the message. */
static int start_secondary_emitters(director *d, const mbs_times &t, vallist *siblings, int64_t *anchor)
{
    sd_param *p = d->p;
    // All secondaries are spawned before the first is asked for its version, so they start up side
    // by side. With a single stream neither loop runs: siblings stays null and the anchor stays
    // INT64_MAX.
    for (int i = d->n - 1; i >= 1; i--) {
        if (!spawn_emitter(&d->argc, d->argv, &d->em[i], i, nullptr, INT64_MAX, t.start, t.browse,
                           t.retention, first_path(p))) {
            say_int(0, 5, "Do MBS: cannot spawn emitter %d.\n", i);
            return -1;
        }
        if (p->pids != nullptr) p->pids[i] = d->em[i].e_pid;
    }
    for (int i = d->n - 1; i >= 1; i--) {
        if (!take_version(&d->em[i])) {
            say_int(0, 5, "Do MBS: cannot get emitter %d version.\n", i);
            return -1;
        }
        char text[KPUI_STRING_SIZE];
        kpui_to_long_string(&d->em[i].ssid, text, sizeof text);
        vallist_insert(siblings, text);
        // Keeps the earliest time: 1005 followed by 1003 leaves 1003.
        if (d->em[i].savetime < *anchor) *anchor = d->em[i].savetime;
    }
    return 0;
}

static int spawn_primary_emitter(director *d, const mbs_times &t, vallist siblings, int64_t anchor)
{
    if (!spawn_emitter(&d->argc, d->argv, &d->em[0], 0, siblings, anchor, t.start, t.browse, t.retention,
                       first_path(d->p))) {
        say_int(0, 5, "Do MBS: cannot spawn emitter %d.\n", 0);
        return -1;
    }
    return 0;
}

/* The primary's version; its save-set id is the save point's. */
static int take_primary_version(director *d)
{
    sd_param *p = d->p;
    if (p->pids != nullptr) p->pids[0] = d->em[0].e_pid;
    if (!take_version(&d->em[0])) {
        say_int(0, 5, "Do MBS: cannot get emitter %d version.\n", 0);
        return -1;
    }
    char text[KPUI_STRING_SIZE];
    kpui_to_long_string(&d->em[0].ssid, text, sizeof text);
    // The id of an earlier run is freed first; p owns the new copy.
    free(p->primary_ssid);
    p->primary_ssid = strdup(text);
    return 0;
}

/* The scout and the streams to and from it. */
static int start_scout(director *d)
{
    if (!spawn_scout(&d->argc, d->argv, &d->sc)) {
        say(0, 5, "Do MBS: cannot spawn scout.\n");
        return -1;
    }
    d->scout_started = 1;
    // The scout's pid follows those of the emitters, so pids needs n + 1 entries.
    if (d->p->pids != nullptr) d->p->pids[d->n] = d->sc.pid;
    if (!xdrfd_create(&d->sc.out, d->sc.wfd, XDR_ENCODE)) {
        say(0, 5, "Do MBS: Unable to open XDR output stream to scout.\n");
        return -1;
    }
    d->sc.have_out = 1;
    if (!xdrfdbuf_create(&d->sc.in, d->sc.rfd, nullptr, 0, &d->sc.in_state, nullptr, XDR_DECODE)) {
        say(0, 5, "Do MBS: Unable to open XDR input stream.\n");
        return -1;
    }
    d->sc.have_in = 1;
    return 0;
}

/* The children, their versions and the scout's streams; 0, or -1 after the message. */
static int start_children(director *d, const mbs_times &t)
{
    vallist siblings = nullptr;
    int64_t anchor = INT64_MAX;
    // The primary's command line carries the siblings' ids and the anchor, so the secondaries must
    // have answered before it is spawned. A step runs only when the ones before it succeeded.
    int rc = start_secondary_emitters(d, t, &siblings, &anchor);
    if (rc == 0) rc = spawn_primary_emitter(d, t, siblings, anchor);
    // spawn_emitter has copied the texts into the vector and taken them out again, so the list is
    // no longer needed, whether the start worked or not.
    vallist_free(siblings);
    if (rc == 0) rc = take_primary_version(d);
    if (rc == 0) rc = start_scout(d);
    return rc;
}

/* An active emitter silent for longer than the limit is sent a keep-alive when it owes no
   acknowledgement, else its backlog is read; still silent, the save point has timed out. */
static int check_silent_emitters(director *d, int64_t limit)
{
    int rc = 0;
    int64_t now = (int64_t)time(nullptr);
    for (int i = 0; i < d->n && rc == 0; i++) {
        mbs_emitter *e = &d->em[i];
        // limit is in seconds, 1500 for the default of 25 minutes. Emitters not yet activated are
        // left out, as their silence is expected.
        if (!e->activated || now - e->last_activity <= limit) continue;
        if (e->e_seq == e->e_lastack) {
            // The clock restarts with the keep-alive, so the emitter has a full limit in which to
            // answer it.
            e->last_activity = now;
            mbs_item ka = {};
            ka.kind = MBS_KEEPALIVE;
            if (!emit_another(e, &ka)) rc = -1;
        } else if (!event_read(e, 1)) {
            say(0, 5, "Do MBS: event_read() error occurred when clearing non-primary emitter backlog.\n");
            // The same test as above, made again after the read, which may have moved
            // last_activity on.
            rc = -1;
        } else if (now - e->last_activity > limit) {
            say_int(133071, 5,
                    "VRNS save point backup has timed out after %d minutes of save stream emitter "
                    "inactivity.\n",
                    (long long)(limit / 60));
            rc = -1;
        }
    }
    return rc;
}

/* A primary too far behind: every emitter's events are read. */
static int clear_backlogs(director *d)
{
    if (mbs_outstanding(&d->em[0]) <= PRIMARY_BACKLOG) return 0;
    if (!event_read(&d->em[0], 1)) {
        say(0, 5, "Do MBS: event_read() error occurred when clearing primary emitter backlog.\n");
        return -1;
    }
    // The clocks are set again after the reads, so that time the director spent here does not
    // count as an emitter's silence.
    d->em[0].last_activity = (int64_t)time(nullptr);
    int rc = 0;
    for (int i = 1; i < d->n && rc == 0; i++) {
        if (!event_read(&d->em[i], 1)) {
            say(0, 5, "Do MBS: event_read() error occurred when clearing non-primary emitter backlog.\n");
            rc = -1;
        }
        d->em[i].last_activity = (int64_t)time(nullptr);
    }
    return rc;
}

/* The scout's keep-alive goes to every emitter. */
static int pass_keepalive(director *d)
{
    int rc = 0;
    // Goes to all n emitters, not just the active ones, since those waiting for a stream must be
    // kept alive too.
    for (int i = 0; i < d->n && rc == 0; i++) {
        mbs_item ka = {};
        ka.kind = MBS_KEEPALIVE;
        if (!emit_another(&d->em[i], &ka)) {
            say(0, 5, "Do MBS: cannot emit another name.\n");
            rc = -1;
        }
        d->em[i].last_activity = (int64_t)time(nullptr);
    }
    return rc;
}

/* The emitter of one of the scout's names: the primary takes the last note, mount points and
   folders; a linked name goes where its link went, any other to an idle emitter. */
static int emitter_for(director *d, const mbs_item &it)
{
    // This test must come first, as the ones below look into the name. A folder is known by its
    // closing slash: /data/ goes to the primary, /data/a to an idle emitter. For a linked name the
    // item's value is the hash that find_link_emitter looks up.
    if (it.name == nullptr) return 0;
    if (it.kind == MBS_MOUNTPOINT) return 0;
    if (it.kind == MBS_FNAME && it.name[0] != '\0' && it.name[strlen(it.name) - 1] == '/') return 0;
    if (it.kind == MBS_LINKED_FNAME) return find_link_emitter(d->em, d->p->active, it.value, d->p);
    return find_idle_emitter_ex(d->em, d->p->active, d->p);
}

/* The scout's names over the emitters until its last note, which brings its total. */
static int dispatch_names(director *d, uint64_t *scout_total)
{
    sd_param *p = d->p;
    int64_t limit = (int64_t)Macro_timeout_mins * 60;
    int rc = 0;
    mbs_item it = {};
    for (int last = 0; !last;) {
        if (Quit) {
            msg_print(0, 5, MSG_DEST_STDERR,
                      "do_mbs(): VRNS save point '%s:%s' detected Quit ... SD is aborting\n", STX_KIND_TEXT,
                      client_of(p), STX_KIND_TEXT, first_path(p));
            rc = -1;
            break;
        }
        // Made before the read from the scout, which can block.
        if (PSS_timeout && !mbsndmbseto_detected) {
            rc = check_silent_emitters(d, limit);
            if (rc != 0) break;
        }
        if (!scout_another(&d->sc, &it)) {
            say(0, 5, "Do MBS: cannot get another file name from the scout.\n");
            rc = -1;
            break;
        }
        rc = clear_backlogs(d);
        if (rc != 0) break;
        if (it.kind == MBS_KEEPALIVE) {
            rc = pass_keepalive(d);
            if (rc != 0) break;
            // The item is not freed here; scout_another does that at the start of its next read.
            continue;
        }
        if (it.name == nullptr) {
            *scout_total = it.total;
            // Ends the loop after this round and not at once, because the last note itself must
            // still be sent to the primary.
            last = 1;
        }
        int to = emitter_for(d, it);
        if (to < 0) {
            say(0, 5, "Do MBS: Unable to find an idle emitter.\n");
            rc = -1;
            break;
        }
        if (!emit_another(&d->em[to], &it)) {
            say(0, 5, "Do MBS: cannot emit another name.\n");
            rc = -1;
            break;
        }
        mbs_item_free(&it);
    }
    // Needed for the breaks above, which leave with the item still filled.
    mbs_item_free(&it);
    return rc;
}

/* Every emitter asked to end, then ended, adding up what it saved; false after the message. */
static bool shut_down_emitters(director *d, uint64_t *bytes, uint64_t *files)
{
    // The end mark goes to all emitters before any one is waited for, so they can finish side by
    // side.
    for (int i = 0; i < d->n; i++)
        request_shutdown_emitter(&d->em[i]);
    for (int i = 0; i < d->n; i++) {
        if (!shutdown_emitter(&d->em[i])) {
            say_int(0, 5, "Do MBS: shutdown of emitter %d failed.\n", i);
            return false;
        }
        *bytes += d->em[i].bytes;
        *files += d->em[i].files;
    }
    return true;
}

/* The scout and the emitters released and waited for; 0, or -1 when one failed. */
static int wait_for_children(director *d)
{
    int status = 0;
    // The pipes are closed before the wait: a child still reading from its pipe then meets end of
    // file, while waiting first could leave both sides stuck.
    release_scout(&d->sc);
    int st = 0;
    int waits = 1;
    if (waitchild(d->sc.pid, &st, 0) != d->sc.pid) {
        say(0, 5, "Do MBS: wait for scout failed.\n");
        status = -1;
        // After a failed wait for the scout the emitters are still released, but no longer waited
        // for.
        waits = 0;
    }
    release_emitters(d);
    for (int i = 0; i < d->n && waits; i++) {
        if (d->em[i].e_pid <= 0) continue;
        if (waitchild(d->em[i].e_pid, &st, 0) != d->em[i].e_pid) {
            say_int(0, 5, "Do MBS: wait for emitter %d failed.\n", i);
            // A failed wait, an end by signal or an exit code other than 0 marks the save point as
            // failed, yet the loop goes on to collect the remaining emitters.
            status = -1;
        } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            status = -1;
        }
    }
    return status;
}

/* A critical error: the children stopped, the results stored as failed. */
static int end_critically(director *d)
{
    // critical must come first, since it still uses the emitter table that free_director frees.
    int rc = critical(d);
    free_director(d);
    return rc;
}

int do_mbs(sd_param *p)
{
    if (p->vss_unavailable) {
        say(103432, 5, "Do MBS: VSS Snapshot volume information is not available.\n");
        return -1;
    }
    director d;
    memset(&d, 0, sizeof d);
    d.p = p;
    // 0 is a valid descriptor, so without -1 a failure before the scout starts would make
    // release_scout close standard input.
    d.sc.wfd = d.sc.rfd = -1;
    d.argv = fixup_args(p, &d.argc);
    if (d.argv == nullptr) return -1;
    if (!allocate_emitters(&d)) {
        // No child exists yet, so freeing the tables is enough and there is nothing to stop.
        free_director(&d);
        return -1;
    }
    mbs_times t;
    // Fixed once, so that every emitter gets the same start time and both policy offsets are
    // counted from it.
    t.start = p->start_time != 0 ? p->start_time : (int64_t)time(nullptr);
    browse_and_retention(p, t.start, &t.browse, &t.retention);
    /* a child that ends early must not end the director with it */
    signal(SIGPIPE, SIG_IGN);

    if (start_children(&d, t) != 0) return end_critically(&d);
    // The clocks start when all children are up, so start-up time is not counted as silence.
    if (PSS_timeout)
        for (int i = 0; i < d.n; i++)
            d.em[i].last_activity = (int64_t)time(nullptr);
    uint64_t scout_total = 0;
    if (dispatch_names(&d, &scout_total) != 0) return end_critically(&d);
    uint64_t bytes = 0, files = 0;
    if (!shut_down_emitters(&d, &bytes, &files)) return end_critically(&d);
    int status = wait_for_children(&d);
    p->total_bytes = bytes;
    p->total_files = files;
    // The scout's own total is added to what the emitters saved; total_bytes holds the emitters'
    // part alone.
    p->grand_total = scout_total + bytes;
    store_results(&d, status);
    free_director(&d);
    // 0 says that the run reached its end. An emitter that exited with an error shows in
    // p->status, so callers must look at both.
    return 0;
}
