/*
** The recover of NDMP save sets through child bxrndmp_recover programs.
*/
#include "bxr/browser/ndmpretrieve.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/ndmpsaveset.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_user.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Turns the marked entries of the browse tree into jobs, one per save set, and hands each job's
// file list to bxrndmp_recover children. do_ndmp_retrieve chooses the style, runs the matching
// collector, starts children up to a limit, prints their output and reaps them. A collected entry
// is unlinked from the tree but kept in Taken until the collecting is over, since jobs still
// follow pointers into it. An empty path in a job's file list means that file was already handed
// out, and a job lives until neither the job list nor a child refers to it.
int Ndmp_style = NDMP_STYLE_PLAIN;

namespace
{
/* Entries the collecting took, freed once it is over: a job's base may be among them. */
std::vector<entry *> Taken;
// Both are reset at the start of a retrieval. The count grows with each missed entry, while
// Missed_err keeps the error of the first one only, until do_ndmp_retrieve takes it over as its
// result.
int Missed;
errinfo *Missed_err;
/* A backup root was met by the walk with directories. */
int Root_seen;

void print_enomem(void)
{
    msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, kp_strerror(ENOMEM));
}

/*
** A client name goes into file names of the debug folder: one holding a
** separator would name a file elsewhere, so it has no such files.
*/
int client_fits(const char *client)
{
    // A null or empty client is refused too, as the name built from it would be the bare prefix or
    // the folder itself.
    return client != nullptr && client[0] != '\0' && strchr(client, '/') == nullptr;
}

/* 1 when the marker file form (debug folder, '/', client) exists. */
int marker_exists(const char *form_tail, const char *client, int toolong_id, const char *toolong,
                  const char *what)
{
    const char *dbg = find_bxrdebugdir();
    if (dbg == nullptr || !client_fits(client)) return 0;
    std::string name = std::string(dbg) + "/" + form_tail + client;
    // A name that is too long is reported and counts as no marker, so the style it would switch on
    // stays off.
    if (name.size() > NDMP_NAME_MAX) {
        msg_print(toolong_id, 2, MSG_DEST_STDOUT, "%s", STX_KIND_TEXT, toolong);
        return 0;
    }
    if (KP_DEBUG_ON(2)) debugprintf("%s checking :%s\n", what, name.c_str());
    struct stat st;
    // Existence is the whole test; the file's content is not read. For client host1 and the tail
    // ndmp_ndar_ the file is ndmp_ndar_host1 in the debug folder.
    return stat(name.c_str(), &st) == 0;
}

// Has the shape of ndmp_config_parse's callback; the last argument is not used.
void set_env(const char *name, const char *value, void *)
{
    add_to_environment(name, value, 0);
}

/* The kind word of an entry's extension record; 0 without one. */
uint32_t ext_kind(const entry *ep)
{
    return ep->e_ext != nullptr ? ep->e_ext->ext_attra : 0;
}

// An entry without an extension record has kind 0 and so counts as a backup root as well.
int is_backup_root(const entry *ep)
{
    uint32_t k = ext_kind(ep);
    return k == 0 || k == 2;
}

/* Unlinks the child at *l from dir and keeps it for ndmp_release_taken. */
void take(entry *dir, entry **l)
{
    // The caller's link then points to the next sibling, so walk goes on from the same l. e_next
    // is cleared so that freeing this entry later cannot run on into siblings still in the tree.
    // e_parent is left alone, because ndmp_entry_path and covers_base climb through it.
    entry *c = *l;
    *l = c->e_next;
    c->e_next = nullptr;
    // The child list is no longer complete, and the remembered position must not point at the
    // entry just removed.
    dir->e_flags |= E_PARTIAL;
    dir->e_lastpos = nullptr;
    Taken.push_back(c);
}

// A decision returns 1 when walk is to unlink the entry from the tree, 0 when the entry stays. It
// may recurse into walk for the entry's own children.
typedef int (*decide_fn)(entry *c, ndmp_job **jobs);

/* Walks dir's children with decide: 1 when each was taken. */
int walk(entry *dir, ndmp_job **jobs, decide_fn decide)
{
    // The result becomes the verdict on the directory itself: it goes only when its last child has
    // gone. With f1 taken and f2 left, the result is 0 and the directory stays with f2 in it.
    int all = 1;
    entry **l = &dir->e_child;
    while (*l != nullptr) {
        // After an interrupt the rest was not looked at, so the directory must not count as
        // emptied.
        if (Quit) return 0;
        if (decide(*l, jobs))
            take(dir, l);
        else {
            all = 0;
            l = &(*l)->e_next;
        }
    }
    return all;
}

// Only entries without children reach the job list. A directory with children is never listed
// itself, even when marked; it just leaves the tree once all its children were taken.
int decide_plain(entry *c, ndmp_job **jobs)
{
    if (c->e_child != nullptr) return walk(c, jobs, decide_plain);
    if ((c->e_flags & E_NDMP) && (c->e_flags & E_MARKED)) return ndmp_collect_entry(c, jobs);
    return 0;
}

// A marked entry that is not a backup root is collected as a whole, without walking its children.
// A backup root is passed through to its children, and is collected itself only when it has none
// and is a marked NDMP entry.
int decide_with_dirs(entry *c, ndmp_job **jobs)
{
    if (is_backup_root(c)) {
        if (KP_DEBUG_ON(1))
            debugprintf("Backup Root found not inlcuded  for the recovery : %s\n", entry_path(c));
        Root_seen = 1;
    } else if (c->e_flags & E_MARKED) {
        // Both ways collect the entry. Root_seen only decides whether the change of backup is
        // traced, and the first marked entry after a root clears it.
        if ((c->e_flags & E_NDMP) && !Root_seen) return ndmp_collect_entry(c, jobs);
        if (KP_DEBUG_ON(1)) debugprintf("Different Backup files selected Including: %s\n", entry_path(c));
        Root_seen = 0;
        return ndmp_collect_entry(c, jobs);
    }
    if (c->e_child != nullptr) return walk(c, jobs, decide_with_dirs);
    if ((c->e_flags & E_NDMP) && (c->e_flags & E_MARKED)) return ndmp_collect_entry(c, jobs);
    return 0;
}

// A marked directory goes into the list as one entry and its subtree is not walked. Backup roots
// are excepted: their children are decided one by one. A marked entry without children is
// collected whether or not it carries E_NDMP.
int decide_ddar(entry *c, ndmp_job **jobs)
{
    if ((c->e_flags & E_MARKED) && entry_isdir(c) && !is_backup_root(c)) return ndmp_collect_entry(c, jobs);
    if (c->e_child != nullptr) return walk(c, jobs, decide_ddar);
    if (c->e_flags & E_MARKED) return ndmp_collect_entry(c, jobs);
    return 0;
}

// A marked directory that has no directory below it is listed itself, and its children are then
// decided too. Other directories with children are only walked, so the listed directories are the
// lowest ones.
int decide_ndar(entry *c, ndmp_job **jobs)
{
    if ((c->e_flags & E_MARKED) && entry_isdir(c) && !entry_hasdirchild(c)) {
        // The directory must be collected before its children are walked: ndmp_entry_path ends a
        // name with a slash only while e_child is set, and ndmp_start_child finds directories by
        // that slash. Walking first could empty the child list and make the directory look like a
        // file.
        if (!ndmp_collect_entry(c, jobs)) return 0;
        return walk(c, jobs, decide_ndar);
    }
    if (c->e_child != nullptr) return walk(c, jobs, decide_ndar);
    if ((c->e_flags & E_NDMP) && (c->e_flags & E_MARKED)) return ndmp_collect_entry(c, jobs);
    return 0;
}

/* A marked entry that no job can take: named, left marked, and the retrieval fails. */
void miss(entry *ep)
{
    char name[BROWSE_PATH_SIZE];
    to_index_path(entry_path(ep), name);
    msg_print(52973, 2, MSG_DEST_STDERR, "Didn't recover requested file %s\n", STX_KIND_PATH, name);
    if (Missed_err == nullptr)
        Missed_err = msg_create(52973, 4, "Didn't recover requested file %s\n", STX_KIND_PATH, name);
    Missed++;
}

// A backslash counts only for Windows style names, since in a Unix name it can be an ordinary last
// character.
int is_dir_path(const ndmp_job *job, const char *p)
{
    size_t n = strlen(p);
    return n > 0 && (p[n - 1] == '/' || (job->name_style == 2 && p[n - 1] == '\\'));
}

// Paths are emptied once their directory has been handed to a running child, so this tells whether
// the job still has work, not whether its list is empty.
int has_files(const ndmp_job *job)
{
    for (const ndmp_file *f = job->files; f != nullptr; f = f->next)
        if (f->path[0] != '\0') return 1;
    return 0;
}

// XDR data carries no field names, so the reader depends on this order: path, offset, file id,
// then save time and client if the job has a save set, then the two flags. The values are copied
// to locals because the XDR routines take the address of a variable.
int encode_record(XDR *x, const ndmp_job *job, ndmp_file *f, bool_t more, bool_t another)
{
    char *path = f->path;
    uint64_t off = f->offset, id = f->fileid;
    if (!__krzm_xdr_string(x, &path, NDMP_NAME_MAX) || !__krzm_xdr_uint64_t(x, &off) ||
        !__krzm_xdr_uint64_t(x, &id))
        return 0;
    if (job->ss != nullptr) {
        int64_t t = job->ss->ss_time;
        char *client = job->ss->ss_host != nullptr ? job->ss->ss_host : (char *)"";
        if (!__krzm_xdr_int64_t(x, &t) || !__krzm_xdr_string(x, &client, NDMP_NAME_MAX)) return 0;
    }
    return __krzm_xdr_bool(x, &more) && __krzm_xdr_bool(x, &another);
}

/* Prints what the child's pipe holds now. */
void relay(ndmp_child *c)
{
    if (c->rfd < 0 || c->eof) return;
    char buf[NDMP_RELAY_CHUNK + 1];
    for (;;) {
        // The read end is non-blocking, so the loop drains what is there and stops at EAGAIN
        // instead of holding up the other children. A read of 0 bytes means that no writer is
        // left, and eof then keeps the pipe out of later reads and polls.
        ssize_t n = read(c->rfd, buf, NDMP_RELAY_CHUNK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c->eof = 1;
            return;
        }
        // buf has one byte more than a read can fill, for this terminator.
        buf[n] = '\0';
        msg_print(0, 1000, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, "%s", STX_KIND_TEXT, buf);
    }
}

// Neither the job nor the temporary file is released here. The job may be shared with another
// child, so the caller settles that through job_in_use.
void free_child(ndmp_child *c)
{
    if (c->rfd >= 0) close(c->rfd);
    if (c->wfd >= 0) close(c->wfd);
    free(c);
}

/* Waits up to a second for output or the end of a running child. */
void pause_for_children(ndmp_child *children)
{
    std::vector<struct pollfd> fds;
    for (ndmp_child *c = children; c != nullptr; c = c->next)
        if (c->rfd >= 0 && !c->eof) fds.push_back({c->rfd, POLLIN, 0});
    // A child can close its output and still run. With no pipe to poll, the sleep keeps the
    // caller's loop from spinning until that child ends.
    if (fds.empty()) {
        sleep(1);
        return;
    }
    (void)poll(fds.data(), fds.size(), 1000);
}

// Takes over both errors: the earlier one is returned and the later one freed, so a caller must
// not use later afterwards.
errinfo *keep_first(errinfo *first, errinfo *later)
{
    if (first == nullptr) return later;
    err_free(later);
    return first;
}

/* 1 when job is still in the job list or handed to a running child. */
int job_in_use(const ndmp_job *job, const ndmp_job *jobs, const ndmp_child *children)
{
    // Jobs are compared by address. One job can be in the list and with several children at once,
    // as NDAR style starts a child per directory.
    for (const ndmp_job *j = jobs; j != nullptr; j = j->next)
        if (j == job) return 1;
    for (const ndmp_child *c = children; c != nullptr; c = c->next)
        if (c->job == job) return 1;
    return 0;
}

// To be called only when no child is left, because it does not look at the children's job
// pointers.
void free_jobs(ndmp_job *jobs)
{
    while (jobs != nullptr) {
        ndmp_job *j = jobs;
        jobs = j->next;
        ndmp_job_free(j);
    }
}

} // namespace

/* ---- configuration and style ---- */

int ndmp_config_parse(FILE *f, void (*apply)(const char *, const char *, void *), void *arg)
{
    int pairs = 0;
    char line[NDMP_NAME_MAX];
    for (int ch = 0; ch != EOF;) {
        size_t n = 0;
        /* a line keeps its first NDMP_NAME_MAX - 1 bytes; the rest of it is dropped, not read as a line */
        while ((ch = getc(f)) != EOF && ch != '\n')
            if (n < sizeof line - 1) line[n++] = (char)ch;
        // A last line without a newline still has n above 0 here and is parsed; the outer loop
        // ends after it.
        if (ch == EOF && n == 0) break;
        line[n] = '\0';
        // A zero byte inside the line ends it early, so the length is taken again before the test
        // for a carriage return.
        n = strlen(line);
        if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
        char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '#') continue;
        char *eq = strchr(p, '=');
        // Lines without an equals sign or with nothing before it are skipped, while an empty value
        // is passed on.
        if (eq == nullptr || eq == p) continue;
        *eq = '\0';
        char *value = eq + 1;
        // The value ends at a second equals sign: NAME=a=b gives the name NAME and the value a.
        char *second = strchr(value, '=');
        if (second != nullptr) *second = '\0';
        apply(p, value, arg);
        pairs++;
    }
    return pairs;
}

void load_ndmp_config(const char *client)
{
    const char *dbg = find_bxrdebugdir();
    if (dbg == nullptr || !client_fits(client)) return;
    std::string name = std::string(dbg) + "/ndmp_config/" + client;
    FILE *f = fopen(name.c_str(), "r");
    if (f == nullptr) return;
    if (KP_DEBUG_ON(1)) debugprintf("Loading environment variables from %s\n", name.c_str());
    ndmp_config_parse(f, set_env, nullptr);
    fclose(f);
}

int use_ndar(const char *client)
{
    return marker_exists("ndmp_ndar_", client, 84563, "use_ndar: NDAR filename too long\n", "use_ndar");
}

int use_ddar(const char *client)
{
    // The variable only has to exist; an empty value or "no" switches DDAR on as well.
    if (getenv("BXR_NDMP_DDAR") != nullptr) return 1;
    return marker_exists("ndmp_ddar_", client, 66768, "use_ddar: DDAR filname too long\n", "use_ddar");
}

int ndar_enabled(const char *client)
{
    // Unlike the DDAR variable, this one is judged by its value and overrides the marker file both
    // ways: "n", or "Y" in capitals, turns NDAR off even when the marker exists.
    const char *v = getenv("BXR_NDMP_NDAR");
    if (v != nullptr) return strcmp(v, "y") == 0 || strcmp(v, "yes") == 0;
    return use_ndar(client);
}

/* ---- marks ---- */

static int marked_kind(const entry *ep, int ndmp)
{
    // Only the direct children are looked at. E_HASMARKS stands in for marks further down, and the
    // child's own E_NDMP flag decides the kind for its whole subtree.
    if (ep == nullptr) return 0;
    for (const entry *c = ep->e_child; c != nullptr; c = c->e_next)
        if ((c->e_flags & (E_MARKED | E_HASMARKS)) && ((c->e_flags & E_NDMP) != 0) == (ndmp != 0)) return 1;
    return 0;
}

int has_marked_ndmp(const entry *ep)
{
    return marked_kind(ep, 1);
}

int has_marked_non_ndmp(const entry *ep)
{
    return marked_kind(ep, 0);
}

int mixed_ndmp_marks(void)
{
    return has_marked_ndmp(Root) && has_marked_non_ndmp(Root);
}

/* ---- collecting ---- */

int ndmp_collect_files(entry *ep, ndmp_job **jobs)
{
    return ep != nullptr ? walk(ep, jobs, decide_plain) : 1;
}

int ndmp_collect_with_dirs(entry *ep, ndmp_job **jobs)
{
    if (ep == nullptr) return 1;
    // The flag is cleared only when the walk starts at the top of the tree. A walk started lower
    // down goes on with the value the previous one left.
    if (ep == Root || (ep->e_name != nullptr && strcmp(ep->e_name, "/") == 0)) Root_seen = 0;
    return walk(ep, jobs, decide_with_dirs);
}

int ndmp_collect_ddar(entry *ep, ndmp_job **jobs)
{
    return ep != nullptr ? walk(ep, jobs, decide_ddar) : 1;
}

int ndmp_collect_ndar(entry *ep, ndmp_job **jobs)
{
    return ep != nullptr ? walk(ep, jobs, decide_ndar) : 1;
}

// To be called after the last ndmp_add_entry, which follows job bases and parent links into these
// entries. Nothing is freed twice: a child taken on its own was unlinked from its parent first,
// and what still hangs below an entry goes with it.
void ndmp_release_taken(void)
{
    for (entry *ep : Taken) {
        free_entries(&ep->e_child);
        freeentry(ep);
    }
    Taken.clear();
}

int ndmp_missed(void)
{
    return Missed;
}

// Puts ep into the job whose save set has ep's save time, creating that job when there is none.
// Returns 1 when ep was added; on 0 the miss has been reported and ep stays in the tree, marked.
int ndmp_collect_entry(entry *ep, ndmp_job **jobs)
{
    ndmp_job *job = *jobs;
    while (job != nullptr && !(job->ss != nullptr && job->ss->ss_time == ep->e_savetime))
        job = job->next;
    if (job == nullptr) {
        ss_t *ss = ndmp_ss_take(ep->e_savetime);
        /* the list may have been freed by an earlier recover: ask for the save set again */
        if (ss == nullptr && entry_is_ndmp_ss(ep)) ss = ndmp_ss_take(ep->e_savetime);
        if (ss == nullptr) {
            miss(ep);
            return 0;
        }
        job = (ndmp_job *)calloc(1, sizeof *job);
        if (job == nullptr) {
            print_enomem();
            ss_free(ss);
            miss(ep);
            return 0;
        }
        // The job owns the save set from here on, and ndmp_job_free releases it. New jobs go to
        // the head of the list, so the save set met last is recovered first.
        job->ss = ss;
        job->next = *jobs;
        *jobs = job;
    }
    return ndmp_add_entry(job, ep);
}

/* 1 for a path beginning with '/' (Unix style), else 2. */
static int style_of(const char *text)
{
    return text[0] == '/' ? 1 : 2;
}

// Climbs from ep to base and joins the names in reverse, base left out. For f in directory a below
// base, the chain f, a gives a/f, and a alone gives a/ as it has children. Null when base is not
// above ep or the text does not fit into NDMP_NAME_MAX bytes with its terminator.
char *ndmp_entry_path(const entry *base, const entry *ep, char *buf)
{
    std::vector<const entry *> chain;
    const entry *p = ep;
    for (; p != nullptr && p != base; p = p->e_parent)
        chain.push_back(p);
    if (p == nullptr) return nullptr;
    std::string path;
    for (size_t i = chain.size(); i-- > 0;) {
        path += chain[i]->e_name != nullptr ? chain[i]->e_name : "";
        if (chain[i]->e_child != nullptr) path += "/";
    }
    if (path.size() >= NDMP_NAME_MAX) return nullptr;
    memcpy(buf, path.c_str(), path.size() + 1);
    return buf;
}

/* 1 when ep is base or lies above it. */
static int covers_base(const entry *ep, const entry *base)
{
    for (const entry *p = base; p != nullptr; p = p->e_parent)
        if (p == ep) return 1;
    return 0;
}

int ndmp_add_entry(ndmp_job *job, entry *ep)
{
    // The prefix and the base are worked out once per job, with its first entry, and hold for all
    // later ones. Only a failed strdup clears the flag again, so that the next entry retries.
    if (!job->based) {
        job->based = 1;
        const char *prefix = job->ss != nullptr ? attrlist_getvalue(job->ss->ss_al, "*PREFIX") : nullptr;
        if (prefix != nullptr && prefix[0] != '\0') {
            job->prefix = strdup(prefix);
            if (job->prefix == nullptr) {
                job->based = 0;
                print_enomem();
                miss(ep);
                return 0;
            }
            job->name_style = style_of(prefix);
            const char *fs = attrlist_getvalue(job->ss->ss_al, "*FILESYSTEM");
            if (fs != nullptr && fs[0] != '\0' && style_of(fs) != job->name_style)
                job->name_style = style_of(fs);
            char browse[BROWSE_PATH_SIZE];
            to_browse_path(prefix, browse);
            job->base = find_entry(browse, -1, 0);
        }
    }
    char path[NDMP_NAME_MAX];
    // A single dot asks for the whole save set. It is used when no base with children is known,
    // and when ep is the base or lies above it, where no path relative to the base exists.
    if (job->base == nullptr || job->base->e_child == nullptr || covers_base(ep, job->base)) {
        kp_strlcpy(path, ".", sizeof path);
    } else {
        char rel[NDMP_NAME_MAX];
        if (ndmp_entry_path(job->base, ep, rel) == nullptr) {
            /* not below the save set's prefix: no path of the list can name it */
            miss(ep);
            return 0;
        }
        if (job->name_style == 2)
            nt_to_index(rel, path);
        else
            kp_strlcpy(path, rel, sizeof path);
    }
    char mbs[NDMP_NAME_MAX];
    // The list carries names in the local multibyte encoding. If the conversion does not return 0,
    // the name stays as it was.
    if (kp_utf8s_to_mbs(mbs, path, sizeof mbs, nullptr) == 0) kp_strlcpy(path, mbs, sizeof path);
    ndmp_file *f = (ndmp_file *)calloc(1, sizeof *f);
    if (f != nullptr) f->path = strdup(path);
    if (f == nullptr || f->path == nullptr) {
        free(f);
        print_enomem();
        miss(ep);
        return 0;
    }
    f->offset = ep->e_offset;
    f->fileid = ep->e_namespace == NS_WIN ? ep->e_offset : entry_get_fileid(ep);
    // Files are added at the head, so a directory collected before its children stands behind them
    // in the list.
    f->next = job->files;
    job->files = f;
    return 1;
}

// The base is not freed, as it belongs to the browse tree or to Taken.
void ndmp_job_free(ndmp_job *job)
{
    if (job == nullptr) return;
    while (job->files != nullptr) {
        ndmp_file *f = job->files;
        job->files = f->next;
        free(f->path);
        free(f);
    }
    if (job->ss != nullptr) ss_free(job->ss);
    free(job->prefix);
    free(job);
}

/* ---- children ---- */

int ndmp_start_child(ndmp_job *job, const char *dest_host, ndmp_child **children, int n)
{
    // Writes the list, then starts the program on it. On success 0 is returned and the new child
    // is the head of *children, which do_ndmp_retrieve relies on. On failure an errno value is
    // returned, the list file and the pipe are gone, and no path of the job was emptied, so the
    // same job can be tried again.
    ndmp_child *c = (ndmp_child *)calloc(1, sizeof *c);
    if (c == nullptr) return ENOMEM;
    c->rfd = c->wfd = -1;
    c->job = job;
    const char *tmp = find_bxrtmpdir();
    // The process id and n keep the names apart, as in ndmp_recover.4711.0 for the first child of
    // process 4711. n counts successful starts, so a retry reuses the name of the failed start,
    // which was unlinked.
    snprintf(c->tmpname, sizeof c->tmpname, "%s%cndmp_recover.%ld.%d", tmp != nullptr ? tmp : "", '/',
             (long)getpid(), n);
    int err = 0;
    // the list names what is being recovered: private to us, and never written through a planted name
    int fd = open(c->tmpname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errno;
        msg_print(83580, 2, MSG_DEST_STDERR, "NDMP retrieval: Failed to create temporary file %s, (%s)\n",
                  STX_KIND_PATH, c->tmpname, STX_KIND_ERRTEXT, strerror(err));
        // The name is not unlinked here: a file that made O_EXCL fail is not ours to remove.
        free(c);
        return err;
    }
    XDR x;
    int pipefd[2] = {-1, -1};
    ndmp_file *handed = nullptr;
    int ok = 1;
    if (!xdrfd_create(&x, fd, XDR_ENCODE)) {
        err = errno != 0 ? errno : ENOMEM;
        printerr("Failed to open XDR output stream %s\n", c->tmpname);
        ok = 0;
    } else {
        if (pipe_for_select(pipefd) < 0) {
            err = errno;
            msg_print(83581, 2, MSG_DEST_STDERR, "Unable to create pipe to child ndmp recover process, %s\n",
                      STX_KIND_ERRTEXT, strerror(err));
            // Minus one tells the cleanup below that there is nothing to close.
            pipefd[0] = pipefd[1] = -1;
            ok = 0;
        }
        if (ok && Ndmp_style == NDMP_STYLE_NDAR) {
            // NDAR style gives each child one directory. A job with a/, b/ and a file x takes
            // three starts: a/, then b/, then, with no directory left, everything that remains in
            // one list.
            ndmp_file **l = &job->files;
            while (*l != nullptr && !is_dir_path(job, (*l)->path))
                l = &(*l)->next;
            if (*l != nullptr) {
                handed = *l;
                *l = handed->next;
                handed->next = job->files;
                job->files = handed;
            }
        }
        if (ok && handed != nullptr) {
            /* the job comes back while files remain besides this directory */
            char *keep = handed->path;
            // The path is blanked just for this count, so that has_files sees only the other
            // files, and must be back before the record is encoded.
            handed->path = (char *)"";
            c->more = has_files(job);
            handed->path = keep;
            if (!encode_record(&x, job, handed, 1, 0)) {
                msg_print(83582, 2, MSG_DEST_STDERR, "NDMP retrieval: cannot encode filename %s\n",
                          STX_KIND_PATH, handed->path);
                err = EIO;
                ok = 0;
            }
        } else if (ok) {
            std::vector<ndmp_file *> out;
            // Directories that went to earlier children have an empty path and are left out.
            for (ndmp_file *f = job->files; f != nullptr; f = f->next) {
                if (f->path[0] == '\0') continue;
                if (strlen(f->path) > NDMP_NAME_MAX) {
                    msg_print(83582, 2, MSG_DEST_STDERR, "NDMP retrieval: cannot encode filename %s\n",
                              STX_KIND_PATH, f->path);
                    continue;
                }
                out.push_back(f);
            }
            for (size_t i = 0; ok && i < out.size() && !Quit; i++) {
                // The last flag says whether another record follows, so three files are written
                // with 1, 1, 0.
                if (!encode_record(&x, job, out[i], 0, i + 1 < out.size())) {
                    /* a list broken half way would hand the program a truncated request */
                    msg_print(83582, 2, MSG_DEST_STDERR, "NDMP retrieval: cannot encode filename %s\n",
                              STX_KIND_PATH, out[i]->path);
                    err = EIO;
                    ok = 0;
                }
            }
            if (ok && Quit) {
                /* a list cut short by the interrupt is not handed to the program */
                err = EINTR;
                ok = 0;
            }
        }
        // Records may still sit in the stream's buffer. Flushing here lets a failed write stop the
        // start instead of leaving the child a short list.
        if (ok && !xdr_control(&x, XDR_CTL_FLUSH, nullptr)) {
            err = errno != 0 ? errno : EIO;
            ok = 0;
        }
        xdr_destroy(&x);
    }
    struct stat made;
    // Device and inode are noted while the file is still open, to recognise it when it is opened
    // again by name.
    if (fstat(fd, &made) != 0 && ok) {
        err = errno;
        ok = 0;
    }
    // Some file systems report a failed write only at close, so this result counts as well.
    if (close(fd) != 0 && ok) {
        err = errno;
        ok = 0;
    }
    fd = -1;
    if (ok) {
        // A new read-only descriptor starts at the beginning of the list; the writing one stood at
        // its end.
        fd = open(c->tmpname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat now;
        if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != made.st_dev || now.st_ino != made.st_ino)) {
            // another file took the list's place: hand the program nothing of it
            close(fd);
            fd = -1;
            errno = EEXIST;
        }
        if (fd < 0) {
            err = errno;
            msg_print(83583, 2, MSG_DEST_STDERR, "Couldn't open %s for reading, %s\n", STX_KIND_PATH,
                      c->tmpname, STX_KIND_ERRTEXT, strerror(err));
            ok = 0;
        }
    }
    if (ok) {
        // Non-blocking for relay's loop, and closed on exec so that children do not inherit our
        // read end.
        fcntl(pipefd[0], F_SETFL, fcntl(pipefd[0], F_GETFL) | O_NONBLOCK);
        fcntl(pipefd[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"bxrndmp_recover", "-s",
                                         RecoverServer != nullptr ? RecoverServer : ""};
        const char *node = get_recover_attr("forced volume location");
        if (node != nullptr && node[0] != '\0') {
            args.push_back("-J");
            args.push_back(node);
        }
        if (job->ss != nullptr) {
            args.push_back("-c");
            args.push_back(job->ss->ss_host != nullptr ? job->ss->ss_host : "");
        }
        args.push_back("-F");
        args.push_back("-m");
        // An empty Dest sends the files back to the save set's own prefix. Dest is already in the
        // form do_ndmp_retrieve gave it.
        args.push_back(Dest[0] != '\0' ? Dest : job->prefix != nullptr ? job->prefix : "");
        if (dest_host != nullptr && dest_host[0] != '\0') {
            args.push_back("-R");
            args.push_back(dest_host);
        }
        // argv points into the strings of args, so args must not change or go away before spawn
        // has returned.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int fds[3] = {fd, pipefd[1], pipefd[1]};
        c->pid = spawn(0, argv.data(), nullptr, 0, fds, nullptr);
        if (c->pid < 0) {
            err = errno != 0 ? errno : ENOENT;
            msg_print(16278, 2, MSG_DEST_STDERR, "NDMP retrieval: cannot launch bxrndmp_recover command\n");
            ok = 0;
        }
        // The child has its own copies. If our write end stayed open, relay would never see the
        // end of the pipe, even after the child had ended.
        close(fd);
        close(pipefd[1]);
        pipefd[1] = -1;
    }
    if (!ok) {
        unlink(c->tmpname);
        if (pipefd[0] >= 0) close(pipefd[0]);
        if (pipefd[1] >= 0) close(pipefd[1]);
        free(c);
        // A failure must not return 0, which the caller would take for a started child.
        return err != 0 ? err : EIO;
    }
    c->rfd = pipefd[0];
    /* the directory is handed out only once its program runs */
    if (handed != nullptr) handed->path[0] = '\0';
    c->next = *children;
    *children = c;
    return 0;
}

/* ---- the retrieval ---- */

/* The children limit of NDMP_RECOVER_LIMIT, or the default. */
static int child_limit(void)
{
    const char *v = getenv("NDMP_RECOVER_LIMIT");
    if (v == nullptr) return NDMP_DEFAULT_LIMIT;
    // Text that is not a number gives 0 and so ends up, with the message, as a limit of 1.
    int limit = atoi(v);
    if (limit < 1) {
        msg_print(83578, 2, MSG_DEST_STDERR,
                  "Environment variable NDMP_RECOVER_LIMIT contained unusable value %s, using %d\n",
                  STX_KIND_TEXT, v, STX_KIND_INT, inttostr(1));
        limit = 1;
    }
    return limit;
}

errinfo *do_ndmp_retrieve(entry *root)
{
    if (ndmp_ss_list_empty()) printerr("Error: do_ndmp_retrieve called without ss list being set up\n");
    const char *client = recover_client != nullptr ? recover_client : "";
    // The client's settings are loaded before anything else because the style choice and
    // child_limit read the environment.
    load_ndmp_config(client);
    if (ndar_enabled(client)) {
        Ndmp_style = NDMP_STYLE_NDAR;
        msg_print(84562, 2, MSG_DEST_STDERR, "Performing NDAR recover\n");
    } else if (!use_ddar(client)) {
        Ndmp_style = NDMP_STYLE_PLAIN;
        if (getenv("BXR_NDMP_RECOVER_DIR") != nullptr) {
            Ndmp_style = NDMP_STYLE_DIRS;
            msg_print(52949, 2, MSG_DEST_STDERR, "Performing recover with directories included\n");
        }
    } else if (any_ndmp_ss_level()) {
        Ndmp_style = NDMP_STYLE_PLAIN;
    } else {
        Ndmp_style = NDMP_STYLE_DDAR;
        msg_print(52948, 2, MSG_DEST_STDERR, "Performing DDAR recover\n");
    }

    ndmp_job *jobs = nullptr;
    Missed = 0;
    Missed_err = nullptr;
    switch (Ndmp_style) {
    case NDMP_STYLE_NDAR:
        ndmp_collect_ndar(root, &jobs);
        break;
    case NDMP_STYLE_DIRS:
        ndmp_collect_with_dirs(root, &jobs);
        break;
    case NDMP_STYLE_DDAR:
        ndmp_collect_ddar(root, &jobs);
        break;
    default:
        ndmp_collect_files(root, &jobs);
        break;
    }
    // From here on only the texts stored in the jobs are used, so the entries and the bases among
    // them can go.
    ndmp_release_taken();
    errinfo *result = Missed_err;
    Missed_err = nullptr;

    if (jobs == nullptr) {
        msg_print(16267, 2, MSG_DEST_STDERR, "Nothing to recover\n");
        // If entries were missed, the result stays the error of the first miss and this one is
        // dropped.
        result = keep_first(result, msg_create(144019, 4, "Nothing to recover.\n"));
        if (root != nullptr) free_entries(&root->e_child);
        ndmp_ss_list_free();
        return result;
    }
    if (Quit) {
        free_jobs(jobs);
        ndmp_ss_list_free();
        return result;
    }
    // Dest is rewritten in place for the children. The caller's text is kept here and put back
    // before the later returns.
    char dest[BROWSE_PATH_SIZE];
    kp_strlcpy(dest, Dest, sizeof dest);
    if (!Directed_recover && Dest[0] != '\0') {
        to_index_path(dest, Dest);
    }
    if (asm_noexec()) {
        msg_print(33529, 2, MSG_DEST_STDERR, "'-n' option specified on recover : bypassing NDMP recover\n");
        free_jobs(jobs);
        ndmp_ss_list_free();
        kp_strlcpy(Dest, dest, sizeof Dest);
        return result;
    }

    signal(SIGPIPE, SIG_IGN);
    int limit = child_limit();
    ndmp_child *children = nullptr;
    int running = 0, started = 0, stopping = 0, quit_sent = 0;
    const char *dest_host = Recover.dest_host;
    // Each pass forwards an interrupt, drops finished jobs, starts at most one child, relays
    // output, reaps what has ended and waits only if nothing can be started. It runs until both
    // lists are empty.
    while (jobs != nullptr || children != nullptr) {
        if (Quit && !quit_sent) {
            quit_sent = 1;
            for (ndmp_child *c = children; c != nullptr; c = c->next)
                kp_kill(c->pid, SIGINT);
            raise(SIGINT);
        }
        // A job's list can be used up while it is still at the head, because every file went to
        // NDAR children or had its path emptied. It would otherwise be started with nothing to
        // recover.
        while (jobs != nullptr && !has_files(jobs)) {
            ndmp_job *j = jobs;
            jobs = j->next;
            /* a job still handed to a running child is freed when the last such child ends */
            if (!job_in_use(j, nullptr, children)) ndmp_job_free(j);
        }
        if (!stopping && !Quit && jobs != nullptr && running < limit) {
            ndmp_job *job = jobs;
            int rc = ndmp_start_child(job, dest_host, &children, started);
            if (rc == 0) {
                started++;
                running++;
                // With more set, the job stays at the head and the next pass may start another
                // child for it beside this one. Otherwise it leaves the list and is reachable only
                // through the child.
                if (!children->more) jobs = job->next;
                relay(children);
            } else {
                // The job stays in the list and is tried again with one child fewer allowed. From
                // a limit of 4, three failures bring it down to 1 and a fourth stops further
                // starts.
                result = keep_first(
                    result, msg_create(16278, 4, "NDMP retrieval: cannot launch bxrndmp_recover command\n"));
                if (limit == 1)
                    stopping = 1;
                else
                    limit--;
            }
        }
        for (ndmp_child *c = children; c != nullptr; c = c->next)
            relay(c);
        // At most as many waits as there were running children; WNOHANG returns 0 when none has
        // ended, so the pass never blocks here.
        for (int i = running; i > 0; i--) {
            int status = 0;
            pid_t pid = waitchild(-1, &status, WNOHANG);
            if (pid == 0) break;
            if (pid < 0) {
                int e = errno;
                msg_print(83579, 2, MSG_DEST_STDERR, "Error waiting for child processes?, %s\n",
                          STX_KIND_ERRTEXT, strerror(e));
                result = keep_first(result, msg_create(144020, 4, "Error waiting for child processes.\n"));
                stopping = 1;
                break;
            }
            ndmp_child **l = &children;
            while (*l != nullptr && (*l)->pid != pid)
                l = &(*l)->next;
            if (*l == nullptr) {
                msg_print(83584, 2, MSG_DEST_STDERR, "Pid %d is not for an bxrndmp_recover process?\n",
                          STX_KIND_INT, inttostr((int)pid));
                continue;
            }
            ndmp_child *c = *l;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                // A child ended by a signal has no exit code, so the raw wait status is shown
                // instead. A failed child does not keep the remaining jobs from being started.
                int code = WIFEXITED(status) ? WEXITSTATUS(status) : status;
                msg_print(16279, 2, MSG_DEST_STDERR, "NDMP retrieval: child failed with status of %d\n",
                          STX_KIND_INT, inttostr(code));
                result = keep_first(result,
                                    msg_create(16279, 4, "NDMP retrieval: child failed with status of %d\n",
                                               STX_KIND_INT, inttostr(code)));
            }
            // What the child wrote just before it ended is still in the pipe and would be lost
            // once free_child closes it.
            relay(c);
            unlink(c->tmpname);
            *l = c->next;
            running--;
            // The child is already out of the list at this point; otherwise its own pointer would
            // make the job look in use and it would not be freed.
            if (!job_in_use(c->job, jobs, children)) ndmp_job_free(c->job);
            free_child(c);
        }
        // Nothing new is started any more. The jobs not yet begun are freed only after the last
        // child has been reaped.
        if (stopping || Quit) {
            if (children == nullptr) {
                free_jobs(jobs);
                jobs = nullptr;
                break;
            }
            pause_for_children(children);
        } else if ((running >= limit && jobs != nullptr) || (children != nullptr && jobs == nullptr)) {
            pause_for_children(children);
        }
    }
    kp_strlcpy(Dest, dest, sizeof Dest);
    ndmp_ss_list_free();
    return result;
}
