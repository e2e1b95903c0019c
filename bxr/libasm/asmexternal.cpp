/*
** External modules: the program lookup, the argument vector, the save-side
** runner over a batch of names and the recover-side children.
*/
#include "bxr/libasm/asmexternal.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmcontent.h"
#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asminherit.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs modules as separate programs and moves save-stream data to and from them through pipes. On
// save, asm_ext_save starts one program for a batch of names and reads its standard output as
// count lines, scout items or saved files, depending on the thread's flags. On recover,
// asm_ext_recover feeds a program through its standard input and keeps it running for later files
// of the same module. Both directions use asm_ext_argv for the command line and asm_ext_copy for a
// file's data. Options and running children belong to the thread, while failed modules are
// remembered process-wide. A recover must end with asm_ext_finish(0), which closes and collects
// the children.
#define EXT_PIECE 9000u

int asm_find_external(const char *name, char *buf, size_t size, const char **path)
{
    /* a name from a directive must not reach a program outside the program folders */
    bool plain = name != nullptr && *name != '\0' && strchr(name, '/') == nullptr;
    const char *p = plain ? execpath(name, buf, size) : nullptr;
    struct stat st;
    // A result without a slash does not name a located file and is refused, as are folders,
    // devices and files without execute permission.
    if (p != nullptr && strchr(p, '/') != nullptr && stat(p, &st) == 0 && S_ISREG(st.st_mode) &&
        access(p, X_OK) == 0) {
        // The path may point into buf, so the caller has to keep buf alive as long as it uses the
        // path.
        if (path != nullptr) *path = p;
        return 1;
    }
    msg_print(98521, 55000, MSG_DEST_STDERR,
              "The external ASM '%s' is either not executable or not supported on this platform.\n",
              STX_KIND_TEXT, name != nullptr ? name : "");
    return 0;
}

void asm_ext_report_unsaved(asm_sv *sv, const idlist *names)
{
    const char *dir = sv != nullptr && sv->sv_name != nullptr ? sv->sv_name : "";
    // Two or more names are printed as one list under the folder, a single name directly behind
    // the folder, and a null list prints nothing.
    if (names != nullptr && names->next != nullptr) {
        std::string list;
        for (const idlist *n = names; n != nullptr; n = n->next) {
            list += n->id_str != nullptr ? n->id_str : "";
            list += ' ';
        }
        msg_print(32097, 52000, MSG_DEST_STDERR,
                  "The following files in %s were not successfully saved:\n\t%s\n", STX_KIND_PATH, dir,
                  STX_KIND_TEXT, list.c_str());
    } else if (names != nullptr) {
        msg_print(32098, 52000, MSG_DEST_STDERR, "%s%s was not successfully saved\n", STX_KIND_PATH, dir,
                  STX_KIND_TEXT, names->id_str != nullptr ? names->id_str : "");
    }
}

/* ---- options and the argument vector ---- */

const char *Asmname = "uasm";

// The last member, answer_fd, starts at -1 for no descriptor; a null rename_suffix stands for
// ".R". Each thread has its own copy, so options set in one thread do not reach children started
// by another.
static thread_local asm_ext_options Opts = {0, 0, nullptr, -1};

asm_ext_options *asm_ext_opts(void)
{
    return &Opts;
}

static size_t count_words(const idlist *l)
{
    size_t n = 0;
    for (; l != nullptr; l = l->next)
        n++;
    return n;
}

static int argv_nomem(const idlist *mod)
{
    // An allocation failure that left errno at 0 is reported as ENOMEM. The message code carries
    // the errno on top of a base: ENOMEM, 12 on Linux, gives 15012.
    int e = errno != 0 ? errno : ENOMEM;
    msg_print(87415, 15000 + e, MSG_DEST_STDERR,
              "Unable to allocate memory for creating the command string to execute ASM '%s': %s\n",
              STX_KIND_TEXT, mod != nullptr && mod->id_str != nullptr ? mod->id_str : "", STX_KIND_ERRTEXT,
              strerror(e));
    return 0;
}

void asm_ext_argv_free(char **argv)
{
    if (argv == nullptr) return;
    for (char **p = argv; *p != nullptr; p++)
        free(*p);
    free(argv);
}

// Collects the words in a vector and then copies them into a heap array that ends in null, which
// the caller frees with asm_ext_argv_free. Option letters depend on the mode: -t is a time on save
// and a descriptor on recover, -p a path prefix on save and an access mode on recover.
char **asm_ext_argv(const idlist *mod, idlist *names, const char *prog, const char *prefix)
{
    asm_t *t = get_asm_t_varp();
    const asm_ext_options *o = &Opts;
    // The limit on the number of words. A module with one argument and three names gives 30 + 2 +
    // 3 = 35, with words = 1 + 3 = 4. The -v loop below stops at 31 entries, so a large Vflag
    // cannot push out the arguments and names that follow.
    size_t cap = 30 + count_words(mod) + count_words(names); /* entry 0 stands for the module name */
    size_t words = (mod != nullptr ? count_words(mod->next) : 0) + count_words(names);
    std::vector<std::string> v;
    v.push_back(prog != nullptr ? prog : "");
    char num[64];
    if (t->mode == 's') {
        v.push_back("-s");
        if (t->estimate) v.push_back("-b");
        if (t->CCflag) v.push_back("-C");
        if (prefix != nullptr && *prefix != '\0') {
            v.push_back("-p");
            v.push_back(prefix);
        }
        if (t->since != 0) {
            snprintf(num, sizeof num, "-t%lu", (unsigned long)t->since);
            v.push_back(num);
        }
        if (t->ignore_dirfiles) v.push_back("-i");
        if (t->cross_mount) v.push_back("-x");
    } else if (t->mode == 'r') {
        v.push_back("-r");
        // The session's shared answer goes before the thread's own. The answers 'n' and 0 are not
        // passed on, which leaves the program to its default.
        char answer = t->reply_ptr != nullptr ? *t->reply_ptr : t->reply;
        if (answer != 'n' && answer != '\0') {
            snprintf(num, sizeof num, "-i%c", answer);
            v.push_back(num);
        }
        const char *suffix = o->rename_suffix != nullptr ? o->rename_suffix : ".R";
        // Drops the first character of the suffix: ".old" becomes -zold. The default ".R" and an
        // empty suffix are not passed.
        if (strcmp(suffix, ".R") != 0 && *suffix != '\0') v.push_back(std::string("-z") + (suffix + 1));
        // The number is only of use to the program if the descriptor stays open in it, which
        // asm_ext_child arranges through the keep list of spawn.
        if (o->answer_fd >= 0) {
            snprintf(num, sizeof num, "-t%u", (unsigned)o->answer_fd);
            v.push_back(num);
        }
        if (t->access_mode != 0) {
            snprintf(num, sizeof num, "-p%d", t->access_mode);
            v.push_back(num);
        }
    } else if (t->mode == 'v') {
        v.push_back("-c");
    }
    if (o->stop_on_warning == 1) v.push_back("-u");
    if (o->noaction) v.push_back("-n");
    for (int i = 0; i < Vflag && v.size() + words < cap; i++)
        v.push_back("-v");
    for (const idlist *w = mod != nullptr ? mod->next : nullptr; w != nullptr && v.size() < cap; w = w->next)
        v.push_back(w->id_str != nullptr ? w->id_str : "");
    for (idlist *n = names; n != nullptr && v.size() < cap; n = n->next) {
        if (n->id_str != nullptr && n->id_str[0] == '-') {
            /* a name must never read as an option */
            std::string safe = std::string("./") + n->id_str;
            char *copy = strdup(safe.c_str());
            if (copy == nullptr) {
                argv_nomem(mod);
                return nullptr;
            }
            free(n->id_str);
            n->id_str = copy;
        }
        v.push_back(n->id_str != nullptr ? n->id_str : "");
    }
    // Zeroed with one entry to spare, so the array ends in null even while it is partly filled and
    // can be freed at any point of the copy loop.
    char **argv = (char **)calloc(v.size() + 1, sizeof(char *));
    if (argv == nullptr) {
        argv_nomem(mod);
        return nullptr;
    }
    for (size_t i = 0; i < v.size(); i++) {
        argv[i] = strdup(v[i].c_str());
        if (argv[i] == nullptr) {
            argv_nomem(mod);
            asm_ext_argv_free(argv);
            return nullptr;
        }
    }
    return argv;
}

/* ---- save ---- */

static const char *prog_name(void)
{
    return program_invocation_short_name;
}

/* The program that serves module name (Asmname for the built-in modules of table). */
static const char *serving_program(const char *name, bool save)
{
    // Built-in modules have no program of their own; Asmname serves them all. The pointer itself
    // is returned, and asm_ext_save tells this case by comparing pointers, not text.
    bool builtin = save ? asm_find_proto(name) != nullptr : asm_find_recover(name) != nullptr;
    return builtin ? Asmname : name;
}

static int pipe_failed(const char *module, int code)
{
    // Saved first because the message call may change errno.
    int e = errno;
    msg_print(87417, code + e, MSG_DEST_STDERR, "Cannot set up '%s', pipe setup failed: %s\n", STX_KIND_TEXT,
              module, STX_KIND_ERRTEXT, strerror(e));
    return 0;
}

/* Encoded bytes of a module-record list (fallback: name length rounded down to 4, plus 36). */
static uint64_t asmrec_size(asmrec *list, const char *name)
{
    uint64_t n = 0;
    XDR x;
    // Encodes into a stream that only counts, so the size follows the real encoding. If that fails
    // the name decides: "uasm" gives 4 + 36 = 40 and a name of 10 characters gives 8 + 36 = 44.
    xdrcount_create(&x, &n);
    asmrec *l = list;
    bool ok = xdr_asmrec(&x, &l);
    xdr_destroy(&x);
    if (!ok) n = (strlen(name) & ~(size_t)3) + 36;
    return n;
}

static uint64_t parse_u64(const char *s)
{
    return strtoull(s, nullptr, 10);
}

/* Reads the three count lines of an estimating module; the error text or empty. */
std::string asm_ext_read_estimate(asm_sv *sv, int fd, const char *prog, const char *module, bool is_asmname,
                                  asm_stream_filter filter)
{
    FILE *in = fdopen(fd, "r");
    char text[512];
    if (in == nullptr) {
        // fdopen takes over the descriptor only on success, so it is closed here on failure.
        // Either way fd is closed on return, and the caller must not close it again.
        close(fd);
        snprintf(text, sizeof text, "%s: fdopen for read from %s failed\n", prog_name(), prog);
        return text;
    }
    char line[3][256];
    char num[3][64];
    unsigned long hi[3], lo[3];
    static const char *const Fmt[3] = {"%63s records (0x%08lx%08lx)\n", "%63s header bytes (0x%08lx%08lx) \n",
                                       "%63s data bytes (0x%08lx%08lx) \n"};
    int fields = 0;
    for (int i = 0; i < 3; i++) {
        if (fgets(line[i], sizeof line[i], in) == nullptr) break;
        // A line such as "300 records (0x000000000000012c)" gives num "300", hi 0 and lo 0x12c.
        // The test below joins the halves to 300 and compares; it also refuses anything but
        // digits, since strtoull would read "300x" as 300.
        int r = sscanf(line[i], Fmt[i], num[i], &hi[i], &lo[i]);
        if (r != 3) break;
        /* each count must agree with its hexadecimal form */
        if (parse_u64(num[i]) != ((uint64_t)hi[i] << 32 | lo[i]) ||
            strspn(num[i], "0123456789") != strlen(num[i]))
            break;
        fields += r;
    }
    fclose(in);
    // Three lines with three fields each must have passed. A count that fails leaves the sum
    // short, and nothing is added to the estimates.
    if (fields != 9) {
        snprintf(text, sizeof text, "%s: can't parse results from %s\n", prog_name(), prog);
        return text;
    }
    if (KP_DEBUG_ON(5)) /* debug level 5 or trace bit 0x10 */
        debugprintf("Input from ext asm: recs = %s, hbytes = %s, dbytes = %s", num[0], num[1], num[2]);
    uint64_t recs = parse_u64(num[0]), hbytes = parse_u64(num[1]), dbytes = parse_u64(num[2]);
    // The data is scaled by the filter's percentage, multiplying first so the integer division
    // loses little: 1000 bytes at 40 percent count as 400.
    if (filter != nullptr) dbytes = dbytes * sv->vec.filter_pct / 100;
    sv->est_records += recs;
    sv->est_data += dbytes;
    sv->est_headers += hbytes + 4;
    idlist *ids = sv->ctx != nullptr ? (idlist *)sv->ctx->ids : nullptr;
    if (filter != nullptr || ids != nullptr) {
        if (ids != nullptr) {
            // Lives on the stack and borrows ids, so it is only measured and never freed.
            asmrec ar = {ids, (char *)"uasm", nullptr};
            // One more module record per file: 10 files with a record of 40 bytes add 400 header
            // bytes.
            uint64_t add = recs * asmrec_size(&ar, prog_name());
            if (Vflag > 1)
                msg_print(32095, 1000, MSG_DEST_STDOUT, "%s: adding %s to header count for `%s' ASM info\n",
                          STX_KIND_PROGRAM, prog_name(), STX_KIND_LONG, std::to_string(add).c_str(),
                          STX_KIND_TEXT, module);
            sv->est_headers += add;
        }
        // The same count is made for the default module's record when the program is Asmname.
        if (is_asmname) {
            uint64_t add = recs * asmrec_size(&Default_ar, module);
            if (Vflag > 1)
                msg_print(32096, 1000, MSG_DEST_STDOUT,
                          "%s: adding %s to header count to adjust for default ASM for `%s'\n",
                          STX_KIND_PROGRAM, prog_name(), STX_KIND_LONG, std::to_string(add).c_str(),
                          STX_KIND_TEXT, module);
            sv->est_headers += add;
        }
    }
    return "";
}

/* Forwards the stream items of a scouting module to our save parent; the error text or empty. */
static std::string read_scout(int fd, const char *prog, const char *module)
{
    XDR x;
    if (!xdrfd_create(&x, fd, XDR_DECODE)) return "no memory";
    std::string err;
    if (!Opts.noaction) {
        for (;;) {
            bool_t more = 0;
            mbs_item it = {};
            // The steps are chained so that the first failure skips the rest, while mbs_item_free
            // runs either way on an item that started out zeroed.
            bool ok = __krzm_xdr_bool(&x, &more) != 0;
            // A false flag is the regular end of the list; an end of input without it is a
            // decoding error.
            if (ok && !more) break;
            ok = ok && xdr_mbs_item(&x, &it);
            ok = ok && note_file_stdout(it.name, it.kind, it.value, it.list);
            mbs_item_free(&it);
            if (!ok) {
                err = std::string(prog) + ": cannot decode/encode MBS item from " + module;
                break;
            }
        }
    }
    xdr_destroy(&x);
    return err;
}

/* The keep-alive thread of a media-database save. */
namespace
{
// Shared by the saving thread and its progress thread. The handle and the save-set id are copied
// in because the bxr_t they come from belongs to one thread, and the new thread has to be given
// them for its keep-alive calls.
struct progress {
    kp_semaphore *sem = nullptr;
    kp_thread *thread = nullptr;
    mm_handle *mmh = nullptr;
    kpui_t ssid = {};
    std::string path, module;
};
} // namespace

static uint64_t progress_main(void *arg)
{
    progress *p = (progress *)arg;
    bxr_t *bt = get_bxr_t_varp();
    bt->bxr_sc.bxr_mm_handle = p->mmh;
    bt->bxr_sc.bxr_ssid = p->ssid;
    // As long as the wait returns 81, the message and the keep-alive are repeated. The post in
    // progress_stop ends the wait with another result and so ends the thread.
    while (kp_semaphore_timedwait(p->sem, 300000) == 81) {
        msg_print(165014, 51000, MSG_DEST_STDOUT, "Saving %s using %s...\n", STX_KIND_PATH, p->path.c_str(),
                  STX_KIND_TEXT, p->module.c_str());
        bxr_save_inactivity_keepalive();
    }
    bt->bxr_sc.bxr_mm_handle = nullptr; /* the handle stays the walker's */
    return 0;
}

// A failure is reported but does not stop the save: the thread member stays null and the save goes
// on without progress messages. The structure must stay in place until progress_stop has joined
// the thread, which reads from it.
static void progress_start(progress *p, const char *path, const char *module)
{
    p->path = path;
    p->module = module;
    bxr_t *bt = get_bxr_t_varp();
    p->mmh = bt->bxr_sc.bxr_mm_handle;
    p->ssid = bt->bxr_sc.bxr_ssid;
    p->sem = kp_semaphore_new(0);
    p->thread = p->sem != nullptr ? kp_thread_new(progress_main, p) : nullptr;
    if (p->thread == nullptr) {
        msg_print(165015, 12000 + errno, MSG_DEST_STDERR,
                  "Unable to create semaphore or thread for %s progress: %s\n", STX_KIND_TEXT, module,
                  STX_KIND_ERRTEXT, strerror(errno));
    } else if (kp_thread_start(p->thread) != 0) {
        msg_print(165016, 12000 + errno, MSG_DEST_STDERR, "Unable to start thread for %s progress: %s\n",
                  STX_KIND_TEXT, module, STX_KIND_ERRTEXT, strerror(errno));
        kp_thread_destroy(p->thread);
        p->thread = nullptr;
    }
    // Without a running thread nobody waits on the semaphore, so it is given back here;
    // progress_stop returns early in that case.
    if (p->thread == nullptr && p->sem != nullptr) {
        kp_semaphore_destroy(p->sem);
        p->sem = nullptr;
    }
}

static void progress_stop(progress *p)
{
    // Lets progress_stop be called again or without a start, as asm_ext_read_save does after each
    // header and once more at its end.
    if (p->thread == nullptr) return;
    kp_semaphore_post(p->sem);
    // The join comes before the semaphore is destroyed, because the thread may still be inside its
    // wait.
    kp_thread_join(p->thread, nullptr);
    kp_thread_destroy(p->thread);
    kp_semaphore_destroy(p->sem);
    p->thread = nullptr;
    p->sem = nullptr;
}

/* Copies the saved files of a saving module into sv's stream; the error text or empty. */
std::string asm_ext_read_save(asm_sv *sv, int fd, const char *prog, const char *module,
                              asm_stream_filter filter)
{
    // Nothing is read in a trial run; the caller closes the descriptor.
    if (Opts.noaction) return "";
    XDR in;
    if (!xdrfd_create(&in, fd, XDR_DECODE)) return "no memory";
    XDR *out = sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
    std::vector<asdf_wrapper> chain;
    bool have_chain = asm_wrapper_chain(sv, chain, module);
    asdf_wrapper *wrappers = have_chain && !chain.empty() ? chain.data() : nullptr;
    idlist *ids = sv->ctx != nullptr ? (idlist *)sv->ctx->ids : nullptr;
    // A stack record that is put in front of a header's own list for as long as the file is
    // written. It must be unlinked before sfhead_free, which would otherwise free memory that is
    // not on the heap.
    asmrec ours = {ids, (char *)"uasm", nullptr};
    bool mmdb = strcmp(module, "bxrmmdbasm") == 0;
    bool first = true;
    std::string err;
    char text[512];
    progress prog_thread;
    for (;;) {
        // Only the wait for the first header is covered, and only for this module; as soon as that
        // header arrives the thread is stopped.
        if (mmdb && first) progress_start(&prog_thread, sv->sv_name != nullptr ? sv->sv_name : "", module);
        first = false;
        sfhead h = {};
        bool ok = xdr_sfhead(&in, &h) != 0;
        progress_stop(&prog_thread);
        if (!ok) {
            snprintf(text, sizeof text, "%s: bad save stream from external `%s'\n", prog_name(), module);
            err = text;
            sfhead_free(&h);
            break;
        }
        if (!h.sf_more) {
            sfhead_free(&h);
            break;
        }
        const char *fname = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        bool direct = (h.sf_magic & ~4ul) != SF_MAGIC1;
        // Remembered so that each way out of the round can put the header's own list back before
        // freeing it.
        asmrec *saved_ar = h.sf_saverec.sr_ar;
        if (wrappers != nullptr && direct) {
            if (Vflag > 1)
                msg_print(32093, 1000, MSG_DEST_STDOUT, "%s: got %s, doing ASDF wrapping %s\n",
                          STX_KIND_PROGRAM, prog, STX_KIND_PATH, fname, STX_KIND_TEXT, module);
        } else if (filter != nullptr) {
            if (Vflag > 1)
                msg_print(32094, 1000, MSG_DEST_STDOUT, "%s: got %s, adding ASM for %s\n", STX_KIND_PROGRAM,
                          prog, STX_KIND_PATH, fname, STX_KIND_TEXT, module);
            if (ids != nullptr) {
                // Names the filter in front of the module's own records, so that on recover
                // asm_recover_file meets it first and knows the data has to be filtered back.
                ours.next = saved_ar;
                h.sf_saverec.sr_ar = &ours;
            }
        }
        if (!have_chain) {
            /* a wrapper in force without its routine: the file must not go out unwrapped */
            snprintf(text, sizeof text, "%s: bad save stream from external `%s'\n", prog_name(), module);
            err = text;
            h.sf_saverec.sr_ar = saved_ar;
            sfhead_free(&h);
            break;
        }
        if (out == nullptr || !xdr_sfhead(out, &h)) {
            h.sf_saverec.sr_ar = saved_ar;
            sfhead_free(&h);
            err = "error encoding file\n";
            break;
        }
        // Wrappers are handed over only for data in sections. For the older format the pointer is
        // null, and the filter does the work instead.
        ok = asm_ext_copy(get_asm_t_varp(), module, &h, &in, out, filter, sv->vec.filter_pct,
                          direct ? wrappers : nullptr) != 0;
        // Restored before the result is looked at, so both the good and the failed round free only
        // what the decoder allocated.
        h.sf_saverec.sr_ar = saved_ar;
        sfhead_free(&h);
        if (!ok) {
            snprintf(text, sizeof text, "%s: bad save stream from external `%s'\n", prog_name(), module);
            err = text;
            break;
        }
    }
    progress_stop(&prog_thread);
    xdr_destroy(&in);
    return err;
}

static int open_null(int flags)
{
    return open("/dev/null", flags | O_CLOEXEC);
}

/* Waits for pid without leaving a zombie; 0, or -1 with errno. */
static int reap(pid_t pid, int *status)
{
    return waitchild(pid, status, 0) == pid ? 0 : -1;
}

// Returns 3 when all was saved, 4 when the program ran but something is missing, and 5 when it
// could not run, died by a signal or exited with an unexpected code. In the cases 4 and 5 the
// names are reported as not saved.
int asm_ext_save(asm_sv *sv, asm_dirent *rec, asm_stream_filter filter)
{
    asm_t *t = get_asm_t_varp();
    const char *module =
        rec != nullptr && rec->ids != nullptr && rec->ids->id_str != nullptr ? rec->ids->id_str : "";
    idlist *names = rec != nullptr ? rec->patterns : nullptr;
    const char *cwd = sv->sv_name != nullptr ? sv->sv_name : "";
    const char *prog = serving_program(module, true);
    bool is_asmname = prog == Asmname;
    char buf[ASM_EXT_PATH_MAX];
    const char *path = nullptr;
    char **argv = nullptr;
    char *env = nullptr;
    int fds[2] = {-1, -1};
    int nul_in = -1, nul_err = -1;
    pid_t pid = -1;
    bool setup = false;
    // Runs once; a break from any step leads to the common cleanup below, where descriptors still
    // at -1 and null pointers show what was not reached.
    do {
        if (!asm_find_external(prog, buf, sizeof buf, &path)) break;
        // May rewrite names that begin with a dash inside the list, so reports made later print
        // them with "./" in front.
        argv = asm_ext_argv(rec->ids, names, path, cwd);
        if (argv == nullptr) break;
        if (pipe2(fds, O_CLOEXEC) != 0) {
            pipe_failed(module, 12000);
            fds[0] = fds[1] = -1;
            break;
        }
        env = asminherit_build(sv);
        if (env == nullptr) {
            msg_print(4740, 55000, MSG_DEST_STDERR, "cannot setup external ASM `%s'\n", STX_KIND_TEXT,
                      module);
            break;
        }
        nul_in = open_null(O_RDONLY);
        nul_err = open_null(O_WRONLY);
        // The child reads nothing, writes its results into the pipe, and has its error output
        // discarded.
        int std3[3] = {nul_in, fds[1], nul_err};
        char *envp[2] = {env, nullptr};
        pid = nul_in >= 0 && nul_err >= 0 ? spawn(0, argv, nullptr, 0, std3, envp) : -1;
        if (pid < 0) {
            int e = errno;
            msg_print(87418, 15000 + e, MSG_DEST_STDERR, "Cannot execute external ASM '%s' in '%s': %s\n",
                      STX_KIND_TEXT, module, STX_KIND_PATH, cwd, STX_KIND_ERRTEXT, strerror(e));
            break;
        }
        setup = true;
    } while (false);
    if (nul_in >= 0) close(nul_in);
    if (nul_err >= 0) close(nul_err);
    if (fds[1] >= 0) close(fds[1]); /* the child holds the only write end: its end is our end of input */
    free(env);
    asm_ext_argv_free(argv);
    if (!setup) {
        if (fds[0] >= 0) close(fds[0]);
        asm_ext_report_unsaved(sv, names);
        return 5;
    }

    std::string err;
    const char *pname = prog;
    // The same flags chose -b or -C on the child's command line, so the reader here must match
    // what the program was told to write.
    if (t->estimate) {
        err = asm_ext_read_estimate(sv, fds[0], pname, module, is_asmname, filter);
        fds[0] = -1; /* closed by the reader */
    } else if (t->CCflag) {
        err = read_scout(fds[0], pname, module);
    } else {
        err = asm_ext_read_save(sv, fds[0], pname, module, filter);
    }
    if (fds[0] >= 0) close(fds[0]); /* a child still writing gets a broken pipe, not a hang */

    // The wait comes after the reading: a child blocked on a full pipe would never exit, and
    // waiting first would hang both sides.
    int status = 0;
    if (reap(pid, &status) != 0) {
        int e = errno;
        msg_print(87419, 12000 + e, MSG_DEST_STDERR, "Wait for '%s' failed: %s\n", STX_KIND_TEXT, module,
                  STX_KIND_ERRTEXT, strerror(e));
        asm_ext_report_unsaved(sv, names);
        return 4;
    }
    if (WIFSIGNALED(status)) {
        msg_print(4744, 55000, MSG_DEST_STDERR, "%s died with signal %d\n", STX_KIND_TEXT, module,
                  STX_KIND_INT, std::to_string(WTERMSIG(status)).c_str());
        asm_ext_report_unsaved(sv, names);
        return 5;
    }
    int code = WEXITSTATUS(status);
    if (Vflag > 1)
        msg_print(4743, 51000, MSG_DEST_STDOUT, "%s: %s returns status of %d\n", STX_KIND_PROGRAM,
                  prog_name(), STX_KIND_TEXT, module, STX_KIND_INT, std::to_string(code).c_str());
    // An exit code of 0 alone is not enough. With an error text from the reader the result is 4,
    // since the program cannot know what failed on this side of the pipe.
    if (code == 0) {
        if (err.empty()) return 3;
        fputs(err.c_str(), stderr);
        if (err.back() != '\n') fputc('\n', stderr);
        /* what the module wrote did not all reach the save stream */
        asm_ext_report_unsaved(sv, names);
        return 4;
    }
    // This code stands for a child that was created but whose program could not be started, so it
    // gets its own message.
    if (code == SPAWN_EXEC_FAILED) {
        msg_print(4745, 55000, MSG_DEST_STDERR, "cannot invoke external ASM `%s'\n", STX_KIND_TEXT, module);
        asm_ext_report_unsaved(sv, names);
        return 5;
    }
    if (code == ASM_EXT_WARN_EXIT) {
        asm_ext_report_unsaved(sv, names);
        return 4;
    }
    msg_print(4746, 55000, MSG_DEST_STDERR, "external ASM `%s' exited with code %d\n", STX_KIND_TEXT, module,
              STX_KIND_INT, std::to_string(code).c_str());
    asm_ext_report_unsaved(sv, names);
    return 5;
}

/* ---- copying one file ---- */

int asm_ext_copy(asm_t *t, const char *module, const sfhead *h, XDR *in, XDR *out, asm_stream_filter filter,
                 uint32_t filter_pct, asdf_wrapper *wrappers)
{
    // Not a file being written: with descriptor -1 it only carries the format and the status
    // through the section and filter routines, and the status counts in the final result.
    asmfile f = asmfile_init(0);
    f.fd = -1;
    f.status = ASMFILE_GOOD;
    bool direct = (h->sf_magic & ~4ul) != SF_MAGIC1;
    f.new_format = direct ? 1 : 0;
    char mode = t->mode == 'r' ? 'r' : 's';
    const char *fname = h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
    /* a filter writes its pieces itself: to the output of this copy */
    asm_set_filter_stream(out);
    if (Vflag > 0 && ((direct && wrappers != nullptr) || (!direct && filter != nullptr))) {
        char letter[2] = {mode, '\0'};
        msg_print(0, 1000, MSG_DEST_STDOUT, "[%s: -%c %s]\n", STX_KIND_TEXT, module, STX_KIND_CHAR, letter,
                  STX_KIND_PATH, fname);
    }
    bool failed = false, ended = false;
    if (direct) {
        while (!failed) {
            asdf_hdr *sh = nullptr;
            char *data = nullptr;
            uint32_t size = 0;
            if (!asdf_read_section(in, 1, 0, &sh, t, &data, &size)) {
                failed = true;
                break;
            }
            // The end section is not copied; the output gets its own end from savefile_fini, after
            // the checksum word has been read from the input.
            if (ASDF_TYPE(sh->typevers) == ASDF_END) {
                ended = true;
                break;
            }
            if (mode == 'r') {
                // On recover one section is unwrapped before it goes on, and a null result counts
                // as a failure. A section without data has nothing to unwrap and passes as it is.
                asdf_hdr *inner = sh->length > 0 ? asdf_unwrap_section(sh, &f, &data, t) : sh;
                failed = inner == nullptr || !asdf_write_section(out, 0, inner, data);
            } else {
                failed = !asdf_output_section1(out, data, sh->length, sh->typevers, &f, wrappers, nullptr);
            }
        }
    } else {
        // The same 9000 bytes that recover_plain_data accepts, so pieces copied unchanged fit the
        // reader at the other end.
        char *piece = (char *)malloc(EXT_PIECE);
        failed = piece == nullptr;
        while (!failed) {
            bool_t more = 0;
            if (!__krzm_xdr_bool(in, &more)) {
                failed = true;
                break;
            }
            if (!more) {
                ended = true;
                break;
            }
            // Set again in each round, because the filter gets the address of this pointer and may
            // move it.
            char *p = piece;
            unsigned int len = 0;
            if (!__krzm_xdr_bytes(in, &p, &len, EXT_PIECE)) {
                failed = true;
                break;
            }
            if (filter != nullptr) {
                uint32_t n = len;
                // The filter writes its output itself to the stream set above; 3 is its good
                // result, and no flag or piece is written here.
                failed = filter(&f, &p, &n, filter_pct) != 3;
            } else {
                bool_t yes = 1;
                if (mode == 's' && !check_ss_cutoff(out)) failed = true;
                // The true flag announces the piece and must come directly before it, in the
                // framing that the false flag later ends.
                failed = failed || !__krzm_xdr_bool(out, &yes) || !__krzm_xdr_bytes(out, &p, &len, EXT_PIECE);
            }
        }
        free(piece);
    }
    // A copy that broke off, for instance because the output failed, still has input left. It is
    // skipped up to the checksum word, which is read next, so the following file can be decoded.
    if (!ended) {
        failed = true;
        skip_file_data(in, 0, direct);
    }
    uint32_t sum = 0;
    if (!xdr_checksum(in, &sum)) {
        sum = 0;
        failed = true;
    }
    // A call with a null pointer and length 0 tells the filter that the data has ended, so it can
    // write what it still holds. It has to come before the filter stream is cleared.
    if (!direct && filter != nullptr) {
        char *none = nullptr;
        uint32_t n = 0;
        if (filter(&f, &none, &n, filter_pct) != 3) failed = true;
    }
    asm_set_filter_stream(nullptr);
    // Called even after a failure, so the output file is ended; the result then reports the
    // failure separately.
    if (!savefile_fini(out, direct, sum)) failed = true;
    return !failed && f.status != ASMFILE_FAILED ? 1 : 0;
}

/* ---- recover ---- */

namespace
{
struct ext_thread {
    asm_ext_child_t *running = nullptr; /* most recently used first */
    int count = 0;
    // Set by asm_ext_close and kept after the child is gone, until asm_ext_finish(0) returns it
    // and clears it.
    int failed = 0;
};
} // namespace

static thread_local ext_thread Ext;

/* Module words (name and arguments) whose program failed; process-wide. */
static std::mutex Failed_lock;
// Owns its lists: asm_ext_close hands them over from a closed child and asm_ext_reset_failed frees
// them. Threads share it, so it is used under Failed_lock.
static std::vector<idlist *> Failed_rules;

int asm_ext_module_failed(const idlist *mod)
{
    std::lock_guard<std::mutex> g(Failed_lock);
    for (idlist *s : Failed_rules) {
        // The whole word list is compared, so a module that failed with one set of arguments may
        // still be started with another.
        if (ideq(s, mod)) return 1;
    }
    return 0;
}

static bool any_failed(void)
{
    std::lock_guard<std::mutex> g(Failed_lock);
    return !Failed_rules.empty();
}

void asm_ext_reset_failed(void)
{
    std::lock_guard<std::mutex> g(Failed_lock);
    for (idlist *s : Failed_rules)
        idlistfree(s);
    Failed_rules.clear();
}

static const char *child_name(const asm_ext_child_t *c)
{
    return c->mod != nullptr && c->mod->id_str != nullptr ? c->mod->id_str : "(unknown)";
}

static void unlink_child(asm_ext_child_t *c)
{
    // Walks over the links rather than the children, so the head and a later entry are removed in
    // the same way. A child that is not in the list leaves the count unchanged.
    for (asm_ext_child_t **l = &Ext.running; *l != nullptr; l = &(*l)->next) {
        if (*l == c) {
            *l = c->next;
            c->next = nullptr;
            Ext.count--;
            return;
        }
    }
}

// Ends one program and frees c, which must not be used afterwards. The result is 1 only when the
// end mark was delivered, the pipe closed without error and the program exited with 0.
int asm_ext_close(asm_ext_child_t *c)
{
    const char *name = child_name(c);
    bool delivered = false;
    if (c->xdrs_made) {
        bool_t no = 0;
        // The false flag marks the end of the stream. It may still sit in a buffer, so only a
        // successful flush shows that the program was there to take it.
        delivered = __krzm_xdr_bool(&c->xdrs, &no) && c->xdrs.x_ops->x_control != nullptr &&
                    c->xdrs.x_ops->x_control(&c->xdrs, XDR_CTL_FLUSH, nullptr);
    }
    if (!delivered)
        msg_print(87420, 52000, MSG_DEST_STDERR, "ASM '%s' cannot be invoked or died unexpectedly.\n",
                  STX_KIND_TEXT, name);
    bool ok = delivered;
    if (c->xdrs_made) xdr_destroy(&c->xdrs);
    c->xdrs_made = 0;
    // The stream is destroyed before its descriptor is closed, and the close comes before the
    // wait: the program sees the end of its input only then and could otherwise wait forever.
    if (c->wfd >= 0 && close(c->wfd) != 0) {
        int e = errno;
        msg_print(87421, 15000 + e, MSG_DEST_STDERR, "Shutdown failed on close for ASM '%s': %s",
                  STX_KIND_TEXT, name, STX_KIND_ERRTEXT, strerror(e));
        ok = false;
    }
    c->wfd = -1;
    if (c->pid > 0) {
        int status = 0;
        if (reap(c->pid, &status) != 0) {
            int e = errno;
            msg_print(87419, 12000 + e, MSG_DEST_STDERR, "Wait for '%s' failed: %s\n", STX_KIND_TEXT, name,
                      STX_KIND_ERRTEXT, strerror(e));
            ok = false;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ok = false;
        }
        c->pid = -1;
    }
    unlink_child(c);
    // A program that did not take the end mark is remembered, and its later files are skipped in
    // asm_ext_child. One that took it but exited with an error is not remembered and may be
    // started again.
    if (!delivered && c->mod != nullptr) {
        std::lock_guard<std::mutex> g(Failed_lock);
        Failed_rules.push_back(c->mod);
        // The word list now belongs to Failed_rules; cleared here so that the idlistfree below
        // does not free it.
        c->mod = nullptr;
    }
    idlistfree(c->mod);
    delete c;
    if (!ok) Ext.failed = 1;
    return ok ? 1 : 0;
}

// With lru_only set, closes the least recently used child, the last in the list, and returns its
// result. With 0 it closes all of them and reports whether any child of this thread has failed
// since the last such call, including those closed earlier.
int asm_ext_finish(int lru_only)
{
    if (lru_only) {
        asm_ext_child_t *last = Ext.running;
        // Nothing running counts as success.
        if (last == nullptr) return 1;
        while (last->next != nullptr)
            last = last->next;
        return asm_ext_close(last);
    }
    while (Ext.running != nullptr) {
        asm_ext_child_t *last = Ext.running;
        while (last->next != nullptr)
            last = last->next;
        asm_ext_close(last);
    }
    int ok = Ext.failed ? 0 : 1;
    Ext.failed = 0;
    return ok;
}

// Returns the running program for these module words or starts one, and null when that is not
// possible, after a message. The child stays owned by the thread's list; asm_ext_close removes and
// frees it.
asm_ext_child_t *asm_ext_child(const char *file, const asmrec *mods)
{
    const idlist *mod = mods != nullptr ? mods->ar_info : nullptr;
    const char *module = mod != nullptr && mod->id_str != nullptr ? mod->id_str : "";
    if (file == nullptr) file = "";
    if (Ext.running == nullptr && !any_failed()) {
        struct sigaction sa = {};
        sa.sa_handler = SIG_IGN;
        regevent(SIGPIPE, &sa); /* a program that dies must not take us with it */
    }
    // Keeps a dead module from being started anew for each file; the caller only skips the data.
    if (asm_ext_module_failed(mod)) {
        msg_print(87422, 55000, MSG_DEST_STDERR, "Unable to run '%s', skipping recover of '%s'.\n",
                  STX_KIND_TEXT, module, STX_KIND_PATH, file);
        return nullptr;
    }
    for (asm_ext_child_t **l = &Ext.running; *l != nullptr; l = &(*l)->next) {
        asm_ext_child_t *c = *l;
        // A child found again moves to the front, which keeps the list in order of last use for
        // asm_ext_finish.
        if (ideq(c->mod, mod)) {
            *l = c->next;
            c->next = Ext.running;
            Ext.running = c;
            return c;
        }
    }
    const char *prog = serving_program(module, false);
    char buf[ASM_EXT_PATH_MAX];
    const char *path = nullptr;
    // Looked up before the running program is closed, so a module that cannot be found does not
    // end a program that still works.
    if (!asm_find_external(prog, buf, sizeof buf, &path)) return nullptr;
    char **argv = asm_ext_argv(mod, nullptr, path, nullptr);
    if (argv == nullptr) return nullptr;
    while (Ext.running != nullptr)
        asm_ext_finish(1); /* one recover program per thread */
    asm_ext_child_t *c = new (std::nothrow) asm_ext_child_t{};
    if (c != nullptr) {
        // -1 marks a descriptor and a process that do not exist yet, which asm_ext_close tests
        // before it closes or waits.
        c->wfd = -1;
        c->pid = -1;
        c->mod = iddup(mod);
    }
    // iddup of a null list gives no copy, so a null result is an allocation failure only when
    // there were words to copy.
    if (c == nullptr || (mod != nullptr && c->mod == nullptr)) {
        msg_print(87423, 15000 + ENOMEM, MSG_DEST_STDERR,
                  "Unable to allocate memory for setting up '%s': %s\n", STX_KIND_TEXT, module,
                  STX_KIND_ERRTEXT, strerror(ENOMEM));
        if (c != nullptr) idlistfree(c->mod);
        delete c;
        asm_ext_argv_free(argv);
        return nullptr;
    }
    int fds[2];
    // Close-on-exec keeps the write end out of the program itself; if it held a copy, it would
    // never see the end of its own input.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        pipe_failed(module, 15000);
        idlistfree(c->mod);
        delete c;
        asm_ext_argv_free(argv);
        return nullptr;
    }
    c->wfd = fds[1];
    if (!xdrfd_create(&c->xdrs, c->wfd, XDR_ENCODE)) {
        if (errno != 0)
            msg_print(87425, 15000 + errno, MSG_DEST_STDERR, "Unable to create XDR file descriptor: %s\n",
                      STX_KIND_ERRTEXT, strerror(errno));
        else
            msg_print(87424, 15000, MSG_DEST_STDERR,
                      "Unable to create XDR file descriptor: unknown error.\n");
        close(fds[0]);
        close(fds[1]);
        idlistfree(c->mod);
        delete c;
        asm_ext_argv_free(argv);
        return nullptr;
    }
    // From here on asm_ext_close can clean up, because the stream exists and the child is put in
    // the list; the failures above had to free each part by hand.
    c->xdrs_made = 1;
    c->next = Ext.running;
    Ext.running = c;
    Ext.count++;
    int std3[3] = {fds[0], -1, -1};
    // The descriptor for answers has to survive into the program under the same number, which the
    // command line names with -t.
    int64_t keep[1] = {Opts.answer_fd};
    c->pid = spawn(0, argv, keep, Opts.answer_fd >= 0 ? 1 : 0, std3, nullptr);
    // Saved before the close and the free below, which may change errno ahead of the message.
    int e = errno;
    // Only the program may hold the read end. If this process kept it too, writes to a dead
    // program would fill the pipe and block instead of failing.
    close(fds[0]);
    asm_ext_argv_free(argv);
    if (c->pid < 0) {
        msg_print(87426, 15000 + e, MSG_DEST_STDERR, "Cannot execute external ASM '%s' for '%s': %s\n",
                  STX_KIND_TEXT, module, STX_KIND_PATH, file, STX_KIND_ERRTEXT, strerror(e));
        // No reader is left in this case, so flushing the end mark fails, the module goes to
        // Failed_rules, and the next file of the same module is skipped without another start.
        asm_ext_close(c);
        return nullptr;
    }
    return c;
}

// Sends one file to its program, header first and then the data. Each failure returns 4, after the
// rest of the file has been read from the save stream, so the caller can go on with the next
// header.
int asm_ext_recover(asm_rcv_ctx *ctx, sfhead *h, asm_stream_filter filter)
{
    asm_t *t = asm_rcv_t(ctx);
    const char *file = h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
    bool direct = (h->sf_magic & ~4ul) != SF_MAGIC1;
    asm_ext_child_t *c = asm_ext_child(file, h->sf_saverec.sr_ar);
    if (c == nullptr) {
        skip_file_data(ctx->xdrs, 1, direct);
        return 4;
    }
    const char *module = child_name(c);
    if (!xdr_sfhead(&c->xdrs, h)) {
        msg_print(87427, 12000, MSG_DEST_STDERR, "Unable to transfer file '%s' to %s.\n", STX_KIND_PATH, file,
                  STX_KIND_TEXT, module);
        skip_file_data(ctx->xdrs, 1, direct);
        return 4;
    }
    // Copied because asm_ext_close may free the word list that module points into, and the
    // messages after it still need the name.
    std::string name = module;
    // The flush pushes the file out at once, so a program that has died shows up with this file
    // rather than a later one. No skip is needed on failure, since asm_ext_copy consumes the input
    // itself.
    if (asm_ext_copy(t, name.c_str(), h, ctx->xdrs, &c->xdrs, filter, 100, nullptr) &&
        c->xdrs.x_ops->x_control(&c->xdrs, XDR_CTL_FLUSH, nullptr))
        return 3;
    // After a failed copy the program's input is in an unknown state, so it is ended. The next
    // file of the module starts a new one, unless the close recorded the module as failed.
    if (asm_ext_close(c))
        msg_print(87428, 52000, MSG_DEST_STDERR, "Unknown problem occurred while running %s on file '%s'.\n",
                  STX_KIND_TEXT, name.c_str(), STX_KIND_PATH, file);
    else
        msg_print(87429, 52000, MSG_DEST_STDERR, "Unable to run %s, cannot recover file '%s'.\n",
                  STX_KIND_TEXT, name.c_str(), STX_KIND_PATH, file);
    return 4;
}
