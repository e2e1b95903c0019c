/*
** The classic save command: options, their checks, the save options and
** walker records, the job around the command, and one save session per save
** set (once, once per owning cluster host, or once per path of a manual
** block-based backup), ended with the job's completion attributes.
*/
#include "bxr/save/savemain.h"

#include "agentbase/agentbus/progress.h"
#include "agentbase/cluster/clu.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/rpath.h"
#include "bxr/lib/resdb/runtime_ladb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/adhoclog.h"
#include "bxr/lib/storage/cmdutil.h"
#include "bxr/lib/storage/saveops.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmcrypt.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/libasm/asmrules.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/glrom.h"
#include "bxr/save/csvjobstate.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/mntasm.h"
#include "bxr/save/savelist.h"
#include "bxr/save/savesession.h"
#include "bxr/save/savesessrun.h"
#include "liblocal/debug.h"
#include "liblocal/kp_cmdmask.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// set_group copies the -g text here, cut to the buffer's size, and points flags.group at it, so
// the group text does not depend on the command record. role_and_environment later exports it as
// BXR_GROUP.
char Save_group[SAVE_GROUP_SIZE] = "";
// Raised when set_name accepts -N. The names sessions_per_path derives from the paths go into the
// command without touching this mark, so it tells a name the user gave from one worked out here.
int Save_name_given = 0;

/* The step counters of the command's trace lines. */
static int Step_count = 0;
// Six is the starting value. announce_steps makes it 7 for a manual backup without -z, and
// sessions_per_path makes it 4 * paths + 3, so two paths give 11. The count already reached is not
// reset by either, so the numbers run on.
static int Step_total = 6;

// The form may hold up to two %s and no other conversion, since both texts are passed whether used
// or not. The counter moves on only when the line is really written: with tracing off the function
// returns before the increment. Text beyond the buffer is cut by snprintf.
static void step(const char *form, const char *a = "", const char *b = "")
{
    if (Debug <= 0 && (KpTrace & 1) == 0) return;
    char text[4096];
    snprintf(text, sizeof text, form, a, b);
    debugprintf("Step (%d of %d) for PID-%d: %s\n", ++Step_count, Step_total, (int)getpid(), text);
}

// As with step, the form may use at most two %s. Numbers need their own debugprintf behind
// KP_DEBUG_ON, as read_options does.
static void trace(int level, const char *form, const char *a = "", const char *b = "")
{
    if (!KP_DEBUG_ON(level)) return;
    debugprintf(form, a, b);
}

// Gives an empty string for a null error or one without text, so callers can hand the result
// straight to a %s of msg_print.
static const char *text_of(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// The result points into argv[0] or at a constant, so nobody frees it. "/usr/sbin/save" gives
// "save". The name also steers behaviour: one holding "archive" selects the archive pool, and the
// kelsave name opens the '+days' form of -y.
static const char *prog_name(const char *argv0)
{
    if (argv0 == nullptr) return "save";
    const char *slash = strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

// The table's lines are passed as forms themselves, without arguments, so a percent sign added to
// one of them would be read as a conversion. A null prog falls back to "save".
void save_usage(const char *prog, int dest)
{
    const char *p = prog != nullptr ? prog : "save";
    static const struct {
        int number;
        const char *form;
    } lines[] = {
        {96612, "options: [-BEiLKVSnquvxz] [-s server] [-J storage node] [-c client-name] [-N name]\n"},
        {141417, "\t[-e expiration time] [-w browse time] [-y retention time]\n"},
        {141419, "\t[-f dirfile] [-o save operations] [-b pool] [-F file] [-I input file] [-g group]\n"},
        {141420, "\t[-l level] [-t date] [-m masquerade] [-W width]\n"},
    };
    // Asked for on standard output, the usage is plain text without the log's time stamps.
    if (dest == MSG_DEST_STDOUT) {
        msg_print_help(6563, "usage: %s [<options>] [path ...]\n\n", STX_KIND_PROGRAM, p);
        for (const auto &l : lines)
            msg_print_help(l.number, l.form);
        return;
    }
    msg_print(6563, 50000, dest, "usage: %s [<options>] [path ...]\n\n", STX_KIND_PROGRAM, p);
    for (const auto &l : lines)
        msg_print(l.number, 50000, dest, l.form);
}

// Each argument is masked together with the one before it, because a value such as that of -a can
// be judged only by the option in front of it. The joined line is cut to size, and the return is 1
// even then; with size 0 the buffer is left untouched.
int masked_command_line(int argc, char **argv, char *buf, size_t size)
{
    if (size > 0) buf[0] = '\0';
    std::string line;
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        if (i > 0) line += ' ';
        line += mask_command_argument(i > 0 ? argv[i - 1] : nullptr, argv[i]);
    }
    if (size > 0) kp_strlcpy(buf, line.c_str(), size);
    return 1;
}

// Prints the masked line, not argv itself. The test here silences a negative Debug, while
// read_options calls it just for a positive one.
void echo_command_line(int argc, char **argv)
{
    if (Debug < 0) return;
    char line[SAVE_CMDLINE_SIZE];
    if (!masked_command_line(argc, argv, line, sizeof line)) return;
    debugprintf("save command line:\n");
    debugprintf("%s\n", line);
}

// Turns a count of days into seconds: "30" gives 30 * 86400 = 2592000. A sign, a space or a letter
// returns 0 and leaves *out at 0, so the caller must test the return before it uses the number.
// The product is formed in 64 bits, since 30000 days already come to 2592000000 seconds, more than
// a signed 32-bit number holds.
int parse_relative_retention(const char *text, int64_t *out)
{
    *out = 0;
    if (text == nullptr) return 0;
    for (const char *p = text; *p != '\0'; p++)
        if (!isdigit((unsigned char)*p)) return 0;
    *out = (int64_t)(int32_t)strtol(text, nullptr, 10) * 86400;
    return 1;
}

// There is no status for the caller to check: a null name or value is skipped, and a failing
// setenv ends the process here with exit code 1.
void set_env_var(const char *name, const char *value)
{
    // setenv copies both texts: nothing of ours stays in the environment to leak or to change behind it
    if (name == nullptr || value == nullptr) return;
    if (setenv(name, value, 1) != 0) {
        // errno is copied first because the message calls that follow may change it; the copy
        // feeds both the message's code and its text.
        int e = errno;
        if (e == ENOMEM)
            msg_print(90006, 15000 + e, MSG_DEST_STDERR,
                      "Unable to allocate memory for the environment variable buffer: %s\n", STX_KIND_ERRTEXT,
                      strerror(e));
        else
            msg_print(90007, 15000 + e, MSG_DEST_STDERR, "Unable to set the environment variables: %s\n",
                      STX_KIND_ERRTEXT, strerror(e));
        exit(1);
    }
}

// buf must hold at least 36 bytes. The buffer itself is returned, so the call can stand inside a
// message's argument list, but two dates in one message need two buffers. The newline that ends a
// ctime text is dropped, and a time that cannot be converted gives an empty string.
char *save_date_text(int64_t t, char *buf)
{
    const char *c = kp_ctime((time64_t)t);
    kp_strlcpy(buf, c != nullptr ? c : "", 36);
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    return buf;
}

// Returns the heap name of the copy, or null on failure. On success the caller owns both the text
// and the file: directive_file keeps the name in dirfile_tmp, and finish deletes the file and
// frees the name.
char *copy_stdin_to_tempfile(void)
{
    const char *tmp = find_bxrtmpdir();
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdXXXXXX";
    char *name = strdup(path.c_str());
    if (name == nullptr) return nullptr;
    // mkstemp makes the file 0600 from the start: the directives are never readable by others
    int fd = mkstemp(name);
    if (fd < 0) {
        free(name);
        return nullptr;
    }
    char buf[12288];
    bool ok = true;
    for (;;) {
        // A read broken off by a signal is repeated. A return of 0 is the end of the input and
        // counts as success; a negative one leaves the loop with ok false.
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ssize_t done = 0;
        // write may take fewer bytes than it was offered, so the loop goes on from done. With
        // 12288 bytes read and 4096 written, the next call offers the remaining 8192. If it stops
        // early, done differs from n and the copy counts as failed.
        while (done < n) {
            ssize_t w = write(fd, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += w;
        }
        if (done != n) {
            ok = false;
            break;
        }
    }
    // close can be the first call to report a delayed write error, so its result decides on the
    // copy too.
    if (close(fd) != 0) ok = false;
    // The input has been used up by the copy. Reopening it on /dev/null gives later readers of
    // standard input a plain end of file.
    if (freopen("/dev/null", "r", stdin) == nullptr) ok = false;
    // A partial copy is deleted rather than returned, since directives cut off in the middle would
    // change what gets saved.
    if (!ok) {
        if (unlink(name) != 0) {
            int e = errno;
            msg_print(90502, 15000 + e, MSG_DEST_STDERR, "Cannot delete temporary file '%s': %s\n",
                      STX_KIND_PATH, name, STX_KIND_ERRTEXT, strerror(e));
        }
        free(name);
        return nullptr;
    }
    return name;
}

namespace
{

/* Everything one save command owns, zeroed at its start. */
struct command {
    int argc = 0;                           /* the command line */
    char **argv = nullptr;                  /* its arguments (the caller's) */
    const char *prog = "save";              /* the program's name, without its folder */
    int mode = 0;                           /* handed to every session */
    save_flags flags;                       /* the save options record */
    asm_sv sv;                              /* the walker's save context */
    asm_save_ctx actx;                      /* its save-module context */
    glr_om_state om;                        /* its offset-map state */
    save_walk_ctx svp;                      /* what the sessions get of the walk */
    saveops_walk ops;                       /* what -o sets for the walk */
    saveset_state state;                    /* the save set of the running session */
    attrlist attrs = nullptr;               /* the save-set attributes (the caller's copy, merged) */
    attrlist cmd_attrs = nullptr;           /* -a, -b, -g, -c */
    attrlist end_attrs = nullptr;           /* the completion attributes */
    char localhost[KP_LOCALHOST_SIZE] = ""; /* this host's name */
    char *client = nullptr;                 /* -c, or null */
    char *server = nullptr;                 /* -s, or the one found */
    int servers_given = 0;                  /* -s options seen */
    char *name = nullptr;                   /* -N (heap) */
    char *dirfile = nullptr;                /* -f */
    char *dirfile_tmp = nullptr;            /* the copy of standard input (deleted at the end) */
    char *infile = nullptr;                 /* -I */
    char *ops_text = nullptr;               /* -o */
    char *forced_location = nullptr;        /* -J */
    char *level_text = nullptr;             /* -l as given */
    char *orig_mnt = nullptr;               /* -r */
    char *alias_mnt = nullptr;              /* -R, made absolute */
    char *ck_id = nullptr;                  /* -k */
    char *ck_seq = nullptr;                 /* the restarted sequence's next number */
    const char *etext = nullptr;            /* -e as given */
    const char *wtext = nullptr;            /* -w as given */
    const char *ytext = nullptr;            /* -y as given */
    int64_t asof = 0;                       /* -t, -F or the -o asof */
    int64_t etime = 0;                      /* -e */
    int relative_retention = 0;             /* the retention counts seconds from the save */
    int nice_value = 0;                     /* -2 emitter, 1 scout and -n, else 0 */
    int A = 0, C = 0, H = 0, M = 0;         /* options given */
    int L = 0, x = 0, z = 0;                /* options given (L: how often) */
    int n_or_E = 0;                         /* -n or -E given */
    int archive = 0;                        /* the program's name holds "archive" */
    struct stat *fstat_rec = nullptr;       /* the -F status */
    savelist_node *list = nullptr;          /* the save list */
    split_host *hosts = nullptr;            /* the save list by owning host */
    split_host *host_times = nullptr;       /* mode 3: the save times per host */
    ss_lst *cr_list = nullptr;              /* the checkpoint sequence's save sets */
    // It starts as a failure, so a command refused before its first session reports 1 without
    // further work.
    int result = 1;                         /* the exit code */
};

// is_true and is_false are not opposites: a missing attribute, or a text such as "Yes", is
// neither. Callers use this to tell "absent", "wrong value" and the two accepted values apart.
bool is_true(const char *v)
{
    return v != nullptr && strcasecmp(v, "True") == 0;
}

bool is_false(const char *v)
{
    return v != nullptr && strcasecmp(v, "False") == 0;
}

// An attribute present with an empty text counts as having no value, unlike a plain null test on
// attrlist_getvalue.
bool has_value(attrlist list, const char *name)
{
    const char *v = attrlist_getvalue(list, name);
    return v != nullptr && *v != '\0';
}

// The old text is freed before the new one is copied, so value must not point into *slot. A null
// value just empties the slot.
void replace_text(char **slot, const char *value)
{
    free(*slot);
    *slot = value != nullptr ? strdup(value) : nullptr;
}

/* The password of an inherited descriptor: everything up to its end, without a final newline. */
bool read_password_fd(const char *text, std::string *out)
{
    char *end = nullptr;
    // strtol reports a number out of range through errno alone, so errno has to be cleared before
    // the call for the check below to mean something.
    errno = 0;
    long fd = text != nullptr ? strtol(text, &end, 10) : -1;
    // The order matters: the null test comes first, so end is looked at only after strtol has set
    // it. "3" passes; "3x" fails on the leftover character, "-1" on the sign, and an empty text on
    // its own test.
    if (text == nullptr || *text == '\0' || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
        msg_print(0, 55000, MSG_DEST_STDERR, "'%s' is not a descriptor number for '%s'.\n", STX_KIND_TEXT,
                  text != nullptr ? text : "", STX_KIND_TEXT, SAVE_SI_PASSWORD_FD_ATTR);
        return false;
    }
    std::string value;
    char buf[512];
    bool ok = true;
    for (;;) {
        ssize_t n = read((int)fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            msg_print(0, 15000 + e, MSG_DEST_STDERR, "Unable to read the password from descriptor %s: %s\n",
                      STX_KIND_TEXT, text, STX_KIND_ERRTEXT, strerror(e));
            ok = false;
            break;
        }
        if (n == 0) break;
        value.append(buf, (size_t)n);
    }
    // The stack buffer still holds the last piece read. It is wiped, and the descriptor closed,
    // whether the reading succeeded or not, so the same descriptor cannot be given for a second
    // read.
    explicit_bzero(buf, sizeof buf);
    close((int)fd);
    if (!ok) {
        // What was read before the error may be part of the password, so it is wiped too; *out
        // stays as the caller had it.
        explicit_bzero(&value[0], value.size());
        return false;
    }
    // One newline at the very end is dropped, as a shell's echo adds it. Further newlines, or
    // spaces, stay part of the password.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    out->swap(value);
    return true;
}

// Stores into the command's own attributes. merge_attributes carries the value into c.attrs, where
// server_independent_attrs reads it and then deletes it under this name.
void set_password(command &c, const std::string &value)
{
    attrlist_set(&c.cmd_attrs, SAVE_SI_PASSWORD_ATTR, value.c_str());
}

/* The usage after a refusal's message; false, the refusal. */
bool usage_refusal(command &c)
{
    save_usage(c.prog);
    return false;
}

int64_t now()
{
    return (int64_t)kp_time(nullptr);
}

/* A -c, -s or other host argument that names no host: 7141 for an address, else 7140. */
bool host_known(const char *name)
{
    if (is_validhostname(name)) return true;
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The converted bytes are not
    // used: inet_pton serves just to tell an address from a name, to pick the fitting message.
    unsigned char addr[16];
    if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1)
        msg_print(7141, 55000, MSG_DEST_STDERR,
                  "Host name for IP address %s could not be determined through DNS.\n", STX_KIND_ADDRESS,
                  name);
    else
        msg_print(7140, 55000 + errno, MSG_DEST_STDERR,
                  "IP address for host %s could not be determined through DNS.\n", STX_KIND_HOST, name);
    return false;
}

// The folder is searched anywhere in the text, not just at its start. set_alias_mnt uses the
// answer to keep a device's name as it was given instead of resolving it.
bool is_raw_device(const char *p)
{
    return strstr(p, "/dev/rdsk/") != nullptr || strstr(p, "/dev/vx/rdsk") != nullptr ||
           strstr(p, "/dev/global/rdsk") != nullptr;
}

/* -a key=value: a save-set attribute; the password's descriptor is read, a bare password warned of */
bool add_attribute(command &c, const char *arg)
{
    char *n = nullptr, *v = nullptr;
    if (!parse_attr_assignment(arg, &n, &v)) {
        msg_print(89969, 55000, MSG_DEST_STDERR, "Expecting '-a key=value' format for %s.\n", STX_KIND_TEXT,
                  arg);
        return false;
    }
    if (strcmp(n, SAVE_SI_PASSWORD_FD_ATTR) == 0) {
        std::string pw;
        bool ok = read_password_fd(v, &pw);
        // Name and value are freed before ok is tested, so the refusal path does not leave them
        // behind.
        free(n);
        free(v);
        if (!ok) return false;
        set_password(c, pw);
        // set_password has handed the value on, so the local copy is wiped before its memory goes
        // back to the heap.
        explicit_bzero(&pw[0], pw.size());
        return true;
    }
    if (strcmp(n, SAVE_SI_PASSWORD_ATTR) == 0) {
        // kept for runs by hand; every other user of the host sees the process list
        msg_print(0, 52000, MSG_DEST_STDERR,
                  "Warning: the password given with '-a %s' is visible in the process list; pass it in the "
                  "environment variable %s or with '-a %s=<descriptor>'.\n",
                  STX_KIND_TEXT, SAVE_SI_PASSWORD_ATTR, STX_KIND_TEXT, SAVE_SI_PASSWORD_ATTR, STX_KIND_TEXT,
                  SAVE_SI_PASSWORD_FD_ATTR);
        attrlist_set(&c.cmd_attrs, n, v);
    } else {
        attrlist_add(&c.cmd_attrs, n, v);
    }
    free(n);
    free(v);
    return true;
}

/* -A: this process is an emitter child of a multi-stream save; its argument says what it anchors to */
bool emitter_child(command &c, const char *arg)
{
    save_flags &f = c.flags;
    save_t *s = get_save_t_varp();
    asm_t *at = get_asm_t_varp();
    if (c.C) {
        msg_print(89970, 55000, MSG_DEST_STDERR, "The %s -A and -C options are mutually exclusive.\n",
                  STX_KIND_PROGRAM, c.prog);
        return false;
    }
    c.A = 1;
    f.emit_only = 1;
    s->child = 1;
    at->AAflag = 1;
    // The value is kept here and applied by role_priority once the options and their checks are
    // done.
    c.nice_value = -2;
    if (strlen(arg) >= 2) {
        if (arg[0] == '#')
            attrlist_set(&c.cmd_attrs, "*mbs anchor saveset time", arg + 1);
        else if (arg[0] == '@')
            attrlist_set(&c.cmd_attrs, "*backup start time", arg + 1);
        else if (arg[0] == '&')
            get_bxr_t_varp()->jobid = (uint32_t)strtoul(arg + 1, nullptr, 10);
        else
            attrlist_set(&c.cmd_attrs, "*mbs dependents", arg);
    }
    return true;
}

bool set_pool(command &c, const char *arg)
{
    attrlist_set(&c.cmd_attrs, "volume pool", arg);
    return true;
}

bool all_connecting_dirs(command &c, const char *)
{
    save_flags &f = c.flags;
    f.all_conndirs = 1;
    return true;
}

/* -c: the client saved, the index's client too; the cluster is not asked */
bool set_client(command &c, const char *arg)
{
    save_flags &f = c.flags;
    // The previous client has to be recorded before replace_text runs. After an earlier -c,
    // f.client points at the very text that call frees, which is also why both flags are pointed
    // at the new copy right after it.
    attrlist_set(&c.cmd_attrs, "*ACTUAL_HOST", f.client != nullptr ? f.client : c.localhost);
    replace_text(&c.client, arg);
    f.client = c.client;
    f.index_client = c.client;
    set_env_var("NO_CLU_QUERY", "TRUE");
    return true;
}

/* -C: this process is the scout of a multi-stream save */
bool scout_child(command &c, const char *)
{
    save_flags &f = c.flags;
    save_t *s = get_save_t_varp();
    asm_t *at = get_asm_t_varp();
    // -A and -C can come in either order, so each handler tests for the other one; whichever comes
    // second is refused.
    if (c.A) {
        msg_print(89971, 55000, MSG_DEST_STDERR, "%s -A and -C are mutually exclusive.\n", STX_KIND_PROGRAM,
                  c.prog);
        return false;
    }
    c.C = 1;
    f.scout = 1;
    s->child = 1;
    at->CCflag = 1;
    c.nice_value = 1;
    return true;
}

bool set_conndir_path(command &, const char *arg)
{
    kp_strlcpy(Save_conndir_path, arg, sizeof Save_conndir_path);
    return true;
}

bool set_debug(command &, const char *arg)
{
    Debug = atoi(arg);
    return true;
}

bool set_expiration(command &c, const char *arg)
{
    int64_t t = bxr_getdate(arg);
    if (t == -1) {
        msg_print(6890, 55000, MSG_DEST_STDERR, "invalid expiration time: %s\n", STX_KIND_TEXT, arg);
        return false;
    }
    // A time equal to the present one is refused as well. Only the text and the time are kept
    // here: whether -e clashes with -w or -y cannot be known until the options are read, so
    // browse_and_retention_times decides it.
    if (t <= now()) {
        msg_print(89972, 55000, MSG_DEST_STDERR, "Expiration time '%s' is not in the future.\n",
                  STX_KIND_TEXT, arg);
        return false;
    }
    c.etext = arg;
    c.etime = t;
    return true;
}

bool estimate_only(command &c, const char *)
{
    save_flags &f = c.flags;
    f.estimate = 1;
    c.n_or_E = 1;
    return true;
}

bool set_dirfile(command &c, const char *arg)
{
    replace_text(&c.dirfile, arg);
    return true;
}

/* -F: the save is as of the file's modification time */
bool asof_of_file(command &c, const char *arg)
{
    // fstat_rec has been allocated by set_up_save, which has to run before the options are read. A
    // later -t or -F overwrites the time taken here, and save_operations may move it further back.
    if (stat(arg, c.fstat_rec) != 0) {
        int e = errno;
        msg_print(0, 15000 + e, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_PATH, arg, STX_KIND_ERRTEXT,
                  strerror(e));
        return false;
    }
    c.asof = (int64_t)c.fstat_rec->st_mtime;
    return true;
}

bool set_group(command &c, const char *arg)
{
    save_flags &f = c.flags;
    attrlist_set(&c.cmd_attrs, "groups", arg);
    kp_strlcpy(Save_group, arg, sizeof Save_group);
    f.group = Save_group;
    return true;
}

/* -G, -P and -U are taken and ignored */
bool ignore_option(command &, const char *)
{
    return true;
}

bool volume_emitter_child(command &c, const char *)
{
    save_flags &f = c.flags;
    save_t *s = get_save_t_varp();
    c.H = 1;
    f.vss_emitter = 1;
    s->volume_emitter = 1;
    return true;
}

bool ignore_directive_files(command &, const char *)
{
    asm_t *at = get_asm_t_varp();
    at->ignore_dirfiles = 1;
    return true;
}

bool set_infile(command &c, const char *arg)
{
    replace_text(&c.infile, arg);
    return true;
}

bool set_location(command &c, const char *arg)
{
    replace_text(&c.forced_location, arg);
    return true;
}

/* -k: the checkpoint sequence, decimal digits only, once */
bool set_checkpoint_id(command &c, const char *arg)
{
    if (c.ck_id != nullptr) {
        msg_print(71873, 55000, MSG_DEST_STDERR, "Multiple -k options are not allowed.\n");
        return false;
    }
    for (const char *p = arg; *p != '\0'; p++)
        if (!isdigit((unsigned char)*p)) {
            msg_print(101322, 55000, MSG_DEST_STDERR,
                      "'%s' is not a valid checkpoint ID.  Only decimal digits are allowed in checkpoint "
                      "IDs.\n",
                      STX_KIND_TEXT, arg);
            return false;
        }
    // An empty argument passes the digit loop without a single test, so it needs this check of its
    // own.
    if (*arg == '\0') {
        msg_print(101322, 55000, MSG_DEST_STDERR,
                  "'%s' is not a valid checkpoint ID.  Only decimal digits are allowed in checkpoint IDs.\n",
                  STX_KIND_TEXT, arg);
        return false;
    }
    // The number's value decides the meaning later: checkpoint_restart takes 0, in any number of
    // digits, as the start of a new sequence and another value as the sequence to go on with.
    c.ck_id = strdup(arg);
    c.ops.sv_checkpoint_by_file = 1;
    c.svp.checkpoint_mode = 1;
    return true;
}

bool skip_connecting_dirs(command &c, const char *)
{
    save_flags &f = c.flags;
    f.skip_conndirs = 1;
    return true;
}

bool set_level(command &c, const char *arg)
{
    save_flags &f = c.flags;
    int level = nametolevel(arg);
    // Levels from -1 to 10 pass. -1 is accepted but turns the run into one that saves nothing; -2
    // and numbers outside the range print the usage.
    if (level == -2 || level < -1 || level > 10) {
        msg_print(89975, 55000, MSG_DEST_STDERR, "Incorrect backup level '%s'\n", STX_KIND_TEXT, arg);
        return usage_refusal(c);
    }
    // The text is kept because the number alone cannot say whether -l was given: settle_level does
    // nothing when it is null.
    replace_text(&c.level_text, arg);
    f.level = level;
    if (level == -1) f.no_save = 1;
    return true;
}

/* -L: local paths only; given twice, the save time is shown too */
bool local_paths_only(command &c, const char *)
{
    save_flags &f = c.flags;
    // The counter is tested before it is raised, so the first -L finds 0 and the second finds 1.
    // Other steps look for a count above 1 to detach standard input and to join standard output to
    // standard error.
    if (c.L++ == 0)
        f.local_only = 1;
    else
        f.show_savetime = 1;
    return true;
}

bool set_masquerade(command &c, const char *arg)
{
    save_flags &f = c.flags;
    f.masquerade = strdup(arg);
    return true;
}

/* -M: the streams of a save point, '#' before their number for a VRNS save point */
bool parallel_streams(command &c, const char *arg)
{
    save_flags &f = c.flags;
    if (c.M) {
        msg_print(96309, 55000, MSG_DEST_STDERR,
                  "Multiple enablings of Parallel savestreams not supported (check backup command)\n");
        return false;
    }
    c.M = 1;
    // "#4" sets the VRNS mark and 4 streams; "4" sets 4 streams alone. The '#' form needs digits
    // and nothing else behind it. Other texts go through atoi, which gives 0 when no digit leads,
    // and multi_stream_process reads 0 as no parallel streams.
    if (arg[0] == '#' && arg[1] != '\0' && strspn(arg + 1, "0123456789") == strlen(arg + 1)) {
        Is_VRNS = 1;
        f.emittercnt = atoi(arg + 1);
    } else {
        f.emittercnt = atoi(arg);
    }
    return true;
}

/* -n: an estimate that saves nothing */
bool estimate_without_save(command &c, const char *)
{
    save_flags &f = c.flags;
    f.no_save = 1;
    f.estimate = 1;
    c.n_or_E = 1;
    c.nice_value = 1;
    return true;
}

bool set_name(command &c, const char *arg)
{
    if (c.name != nullptr) return usage_refusal(c);
    // The limit includes the terminating zero, so the longest name accepted is SAVE_PATH_SIZE - 1
    // characters.
    if (strlen(arg) >= SAVE_PATH_SIZE) {
        msg_print(188887, 55000, MSG_DEST_STDERR, "Backup name %s is too long\n", STX_KIND_SAVESET, arg);
        return false;
    }
    c.name = strdup(arg);
    // A null name means "derive one" to one_session, so a failed copy must be refused here;
    // otherwise the backup would run under a name the user did not choose.
    if (c.name == nullptr) {
        msg_print(0, 15000 + ENOMEM, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_PROGRAM, c.prog, STX_KIND_ERRTEXT,
                  strerror(ENOMEM));
        return false;
    }
    Save_name_given = 1;
    return true;
}

bool set_save_ops(command &c, const char *arg)
{
    replace_text(&c.ops_text, arg);
    return true;
}

/* -O: the backup cutoff size, a bare number counting kilobytes */
bool set_cutoff(command &c, const char *arg)
{
    save_flags &f = c.flags;
    uint64_t kb = 0;
    // a bare number counts kilobytes, as the messages say
    bool bare = *arg != '\0' && strspn(arg, "0123456789") == strlen(arg) && strlen(arg) < 19;
    // A bare number has at most 18 digits here, which fits 64 bits without overflow. Longer
    // numbers and texts with a unit are left to bxr_parse_amount, whose result is taken as
    // kilobytes too.
    if (bare) kb = strtoull(arg, nullptr, 10);
    if (!bare && !bxr_parse_amount(arg, &kb)) {
        msg_print(188888, 55000, MSG_DEST_STDERR, "The backup cutoff size value '%s' is not correct.\n",
                  STX_KIND_TEXT, arg);
        return false;
    }
    if (kb < 512) {
        msg_print(188889, 55000, MSG_DEST_STDERR, "The minimum allowed backup cutoff size is %lu KB.\n",
                  STX_KIND_LONG, "512");
        return false;
    }
    if (kb > 4000000) {
        msg_print(0, 55000, MSG_DEST_STDERR, "The maximum allowed backup cutoff size is %lu KB.\n",
                  STX_KIND_LONG, "4000000");
        return false;
    }
    // Stored in bytes. The accepted 512 to 4000000 KB become 524288 to 4096000000 bytes, so the
    // largest value still fits an unsigned 32-bit number. The range has to be tested before this
    // product is formed.
    f.cutoff_size = kb * 1024;
    return true;
}

bool quieter(command &c, const char *)
{
    save_flags &f = c.flags;
    Vflag = 0;
    // The level falls by one per -q and stops at -1. Since -v sets 2 rather than adding to the
    // level, "-v -q" ends at 1. Clearing Vflag also silences setup_job's warning about a missing
    // job number.
    if (f.verbose > -1) f.verbose--;
    return true;
}

bool set_orig_mnt(command &c, const char *arg)
{
    asm_t *at = get_asm_t_varp();
    trace(1, "original mnt point is %s\n", arg);
    replace_text(&c.orig_mnt, arg);
    // The walker's record gets a copy of its own, cut to its field. The command's copy is what
    // alias_and_server tests when -R was given.
    kp_strlcpy(at->orig_mnt, arg, sizeof at->orig_mnt);
    return true;
}

/* -R: the aliased mount point, made absolute unless a raw device */
bool set_alias_mnt(command &c, const char *arg)
{
    std::string alias = arg;
    if (!is_raw_device(arg)) {
        char *full = asm_fullpath(arg);
        if (full == nullptr) {
            trace(1, "tmp_fpath returned NULL\n");
        } else {
            trace(1, "tmp_fpath of %s is %s\n", arg, full);
            alias = full;
        }
        char real[PATH_MAX];
        // The resolving goes in steps that may each fail: without a full path the text stays as
        // given, and without a realpath it stays at the full path. A mount point that does not
        // exist yet therefore keeps the best form found and is not refused.
        if (realpath(alias.c_str(), real) != nullptr) alias = real;
    }
    trace(1, "alias mnt point is %s\n", alias.c_str());
    replace_text(&c.alias_mnt, alias.c_str());
    return true;
}

bool set_server(command &c, const char *arg)
{
    if (!host_known(arg)) return false;
    replace_text(&c.server, arg);
    // The last -s wins, and the count exists so that alias_and_server can warn when there was more
    // than one.
    c.servers_given++;
    return true;
}

bool set_index_mode(command &c, const char *)
{
    save_flags &f = c.flags;
    f.index_mode = 1;
    return true;
}

bool set_asof(command &c, const char *arg)
{
    int64_t t = parse_time_spec(arg);
    if (t == -1) return false;
    c.asof = t;
    return true;
}

bool set_save_time(command &c, const char *arg)
{
    save_flags &f = c.flags;
    int64_t t = bxr_getdate(arg);
    if (t == -1) {
        msg_print(64876, 55000, MSG_DEST_STDERR, "invalid save time: %s\n", STX_KIND_TEXT, arg);
        return false;
    }
    // The opposite of the test for -e, -w and -y: a save time may lie in the past or be the
    // present second, but not in the future.
    if (t > now()) {
        msg_print(89978, 55000, MSG_DEST_STDERR, "Save time '%s' is not in the past.\n", STX_KIND_TEXT, arg);
        return false;
    }
    f.save_time = t;
    return true;
}

bool stop_at_first_error(command &c, const char *)
{
    c.svp.stop_on_error = 1;
    return true;
}

bool more_verbose(command &c, const char *)
{
    save_flags &f = c.flags;
    f.verbose = 2;
    Vflag++;
    return true;
}

bool no_v_flag(command &c, const char *)
{
    save_flags &f = c.flags;
    f.v_flag = 0;
    return true;
}

bool set_browse_time(command &c, const char *arg)
{
    save_flags &f = c.flags;
    int64_t t = bxr_getdate(arg);
    if (t == -1) {
        msg_print(6893, 55000, MSG_DEST_STDERR, "invalid browse time: %s\n", STX_KIND_TEXT, arg);
        return false;
    }
    if (t <= now()) {
        msg_print(89979, 55000, MSG_DEST_STDERR, "Browse time '%s' is not in the future.\n", STX_KIND_TEXT,
                  arg);
        return false;
    }
    // The text is kept beside the time because browse_and_retention_times compares the wording of
    // -w with that of -y before it compares the times.
    c.wtext = arg;
    f.browse_time = t;
    return true;
}

bool set_summary_width(command &c, const char *arg)
{
    save_flags &f = c.flags;
    // Asking for a digit first makes "-5" or an empty text 0, which the range test then refuses.
    // The narrowing to int below is covered by that same test.
    long w = isdigit((unsigned char)arg[0]) ? strtol(arg, nullptr, 10) : 0;
    if (w < 1 || w > 10000) {
        save_usage(c.prog);
        msg_print(6896, 55000, MSG_DEST_STDERR, "Summary width value must be an integer from %1d to %1d\n",
                  STX_KIND_INT, "1", STX_KIND_INT, "10000");
        return false;
    }
    f.summary_width = (int)w;
    return true;
}

bool no_mount_directives(command &c, const char *)
{
    c.x = 1;
    return true;
}

bool set_mbs_in_fd(command &, const char *arg)
{
    asm_t *at = get_asm_t_varp();
    at->mbs_in_fd = atoi(arg);
    return true;
}

bool set_mbs_out_fd(command &, const char *arg)
{
    asm_t *at = get_asm_t_varp();
    at->mbs_out_fd = atoi(arg);
    return true;
}

/* -y: the retention time; kelsave also takes '+days' from the save */
bool set_retention_time(command &c, const char *arg)
{
    save_flags &f = c.flags;
    size_t plen = strlen(c.prog);
    // The length test is needed because strncasecmp over zero characters reports a match, so an
    // empty program name would otherwise count as kelsave.
    bool kelsave = plen > 0 && strncasecmp(c.prog, "kelsave", plen) == 0;
    if (kelsave && arg[0] == '+') {
        int64_t rel = 0;
        if (!parse_relative_retention(arg + 1, &rel)) {
            msg_print(188890, 2, MSG_DEST_STDERR, "Backup retention time '%s' is invalid.\n", STX_KIND_TEXT,
                      arg);
            return false;
        }
        // Here retention_time holds a number of seconds, not a point in time: "+30" stores
        // 2592000. relative_retention tells the two readings apart and must be set along with it.
        f.retention_time = rel;
        c.relative_retention = 1;
    } else {
        int64_t t = bxr_getdate(arg);
        if (t == -1) {
            msg_print(188890, 5, MSG_DEST_STDERR, "Backup retention time '%s' is invalid.\n", STX_KIND_TEXT,
                      arg);
            return false;
        }
        if (t <= now()) {
            msg_print(89980, 55000, MSG_DEST_STDERR, "Retention time '%s' is not in the future.\n",
                      STX_KIND_TEXT, arg);
            return false;
        }
        f.retention_time = t;
        // Cleared again so that an absolute -y after a relative one is not read as a count of
        // seconds.
        c.relative_retention = 0;
    }
    c.ytext = arg;
    return true;
}

bool save_by_blocks(command &c, const char *)
{
    save_flags &f = c.flags;
    f.block_based = 1;
    // Kept apart from flags.block_based, which server_independent_attrs also sets for a run that
    // had no -z. Steps that depend on the option itself test this mark.
    c.z = 1;
    return true;
}
/* The options of the command line and the step each takes. */
struct option_rule {
    int letter;
    bool (*take)(command &c, const char *arg);
};

// A new option needs its letter in SAVE_OPTIONS as well: getopt hands on just the letters it
// knows, with '?' for the rest, and a letter without a rule here ends in the usage. The order of
// the rows does not matter as long as no letter appears twice.
const option_rule OPTION_RULES[] = {
    {'a', add_attribute},
    {'A', emitter_child},
    {'b', set_pool},
    {'B', all_connecting_dirs},
    {'c', set_client},
    {'C', scout_child},
    {'d', set_conndir_path},
    {'D', set_debug},
    {'e', set_expiration},
    {'E', estimate_only},
    {'f', set_dirfile},
    {'F', asof_of_file},
    {'g', set_group},
    {'G', ignore_option},
    {'P', ignore_option},
    {'U', ignore_option},
    {'H', volume_emitter_child},
    {'i', ignore_directive_files},
    {'I', set_infile},
    {'J', set_location},
    {'k', set_checkpoint_id},
    {'K', skip_connecting_dirs},
    {'l', set_level},
    {'L', local_paths_only},
    {'m', set_masquerade},
    {'M', parallel_streams},
    {'n', estimate_without_save},
    {'N', set_name},
    {'o', set_save_ops},
    {'O', set_cutoff},
    {'q', quieter},
    {'r', set_orig_mnt},
    {'R', set_alias_mnt},
    {'s', set_server},
    {'S', set_index_mode},
    {'t', set_asof},
    {'T', set_save_time},
    {'u', stop_at_first_error},
    {'v', more_verbose},
    {'V', no_v_flag},
    {'w', set_browse_time},
    {'W', set_summary_width},
    {'x', no_mount_directives},
    {'X', set_mbs_in_fd},
    {'Y', set_mbs_out_fd},
    {'y', set_retention_time},
    {'z', save_by_blocks},
};

/* One option of the command line; false after a refusal's message. */
bool take_option(command &c, int opt, const char *arg)
{
    for (const option_rule &rule : OPTION_RULES)
        if (rule.letter == opt) return rule.take(c, arg);
    // -Q, -j and unknown letters
    return usage_refusal(c);
}

/* The server-independent attributes; false after a refusal's message. */
bool server_independent_attrs(command &c)
{
    attrlist &a = c.attrs;
    save_flags &f = c.flags;
    bxr_t *t = get_bxr_t_varp();
    bool si = false;
    if (is_true(attrlist_getvalue(a, "BXR_DFA_SI")) && c.mode == 1) {
        si = true;
        attrlist_set(&a, "Server independent client direct", "True");
        f.server_independent = 1;
        f.block_based = 1;
        t->si_mode = 1;
        Use_direct = 1;
        t->fastcopy = 1;
        t->enable_fss = 1;
        const char *dev = attrlist_getvalue(a, "BXR_DFA_SI_DEVICE_PATH");
        if (dev == nullptr || *dev == '\0') {
            msg_print(103685, 55000, MSG_DEST_STDERR,
                      "A device path must be specified with the parameter '-a %s=the_path' when performing a "
                      "server independent backup.\n",
                      STX_KIND_TEXT, "BXR_DFA_SI_DEVICE_PATH");
            return false;
        }
        attrlist_set(&a, "Server independent device path", dev);
        const char *use = attrlist_getvalue(a, "BXR_DFA_SI_USE_ZQ");
        // No value means "do not use it". Both attributes are written out, so later readers find
        // the choice spelled out instead of missing.
        if (use == nullptr || *use == '\0') {
            attrlist_set(&a, "Disable DFA-ZQ", "True");
            attrlist_set(&a, "BXR_DFA_SI_USE_ZQ", "False");
        } else if (is_true(use)) {
            attrlist_set(&a, "Disable DFA-ZQ", "False");
            struct {
                const char *from, *to;
                int id;
                const char *form;
            } need[] = {
                {"BXR_DFA_SI_ZQ_HOST", "hosts", 203074,
                 "A data target hostname must be specified with the parameter '-a %s=the_hostname' when "
                 "performing a server independent backup.\n"},
                {"BXR_DFA_SI_ZQ_USER", "username", 203075,
                 "A data target username must be specified with the parameter '-a %s=the_username' when "
                 "performing a server independent backup.\n"},
                {SAVE_SI_PASSWORD_ATTR, "password", 203076,
                 "A data target password must be specified with the parameter '-a %s=the_password' when "
                 "performing a server independent backup.\n"}};
            // Each required parameter is checked and copied to its session name in one pass, for
            // example BXR_DFA_SI_ZQ_USER to "username". The first one missing or empty ends the
            // command with its own message.
            for (const auto &n : need) {
                const char *v = attrlist_getvalue(a, n.from);
                if (v == nullptr || *v == '\0') {
                    msg_print(n.id, 55000, MSG_DEST_STDERR, n.form, STX_KIND_TEXT, n.from);
                    return false;
                }
                attrlist_set(&a, n.to, v);
            }
        } else if (is_false(use)) {
            attrlist_set(&a, "Disable DFA-ZQ", "True");
        } else {
            msg_print(103686, 55000, MSG_DEST_STDERR,
                      "The parameter value of '-a %s' must be '%s' or '%s'.\n", STX_KIND_TEXT,
                      "BXR_DFA_SI_USE_ZQ", STX_KIND_TEXT, "True", STX_KIND_TEXT, "False");
            return false;
        }
        // A retention of 0 means that -y set none. The default is relative: 3888000 seconds are 45
        // days of 86400 seconds, counted from the save. An -e is not applied yet at this point;
        // browse_and_retention_times overwrites this value and clears the relative mark if there
        // was one.
        if (f.retention_time == 0) {
            f.retention_time = 3888000;
            c.relative_retention = 1;
        }
    } else if (is_true(attrlist_getvalue(a, "Server independent client direct"))) {
        si = true;
        f.server_independent = 1;
        t->si_mode = 1;
        Use_direct = 1;
        if (c.z) {
            msg_print(
                103684, 55000, MSG_DEST_STDERR,
                "Block based backups and server independent backups cannot be created at the same time.\n");
            return false;
        }
        if (!has_value(a, "Server independent device path")) {
            msg_print(103685, 55000, MSG_DEST_STDERR,
                      "A device path must be specified with the parameter '-a %s=the_path' when performing a "
                      "server independent backup.\n",
                      STX_KIND_TEXT, "Server independent device path");
            return false;
        }
        const char *dis = attrlist_getvalue(a, "Disable DFA-ZQ");
        if (dis == nullptr) {
            attrlist_set(&a, "Disable DFA-ZQ", "True");
        } else if (is_true(dis)) {
            struct {
                const char *name;
                int id;
                const char *form;
            } need[] = {
                {"hosts", 203074,
                 "A data target hostname must be specified with the parameter '-a %s=the_hostname' when "
                 "performing a server independent backup.\n"},
                {"username", 203075,
                 "A data target username must be specified with the parameter '-a %s=the_username' when "
                 "performing a server independent backup.\n"},
                {"password", 203076,
                 "A data target password must be specified with the parameter '-a %s=the_password' when "
                 "performing a server independent backup.\n"}};
            for (const auto &n : need)
                if (!has_value(a, n.name)) {
                    msg_print(n.id, 55000, MSG_DEST_STDERR, n.form, STX_KIND_TEXT, n.name);
                    return false;
                }
        } else if (!is_false(dis)) {
            msg_print(103686, 55000, MSG_DEST_STDERR,
                      "The parameter value of '-a %s' must be '%s' or '%s'.\n", STX_KIND_TEXT,
                      "Disable DFA-ZQ", STX_KIND_TEXT, "True", STX_KIND_TEXT, "False");
            return false;
        }
    }
    // the password goes on under its session name alone, never as a save-set attribute of its own
    attr_delete(&a, SAVE_SI_PASSWORD_ATTR);
    // The deletion above stands before this return on purpose of order: an ordinary save drops the
    // attribute as well, even when the environment supplied it.
    if (!si) return true;
    attrlist_set(&a, "DFA only", "True");
    const char *client = f.client != nullptr ? f.client : c.localhost;
    // setup_job does not search for a server in a server-independent run, so the client's own name
    // fills the field here unless -s gave one.
    if (c.server == nullptr) c.server = strdup(client);
    if (f.index_client == nullptr) f.index_client = f.client;
    if (t->appid == 0) t->appid = 1;
    return true;
}

/* A True/False attribute; 1, 0, -1 when absent, -2 after the refusal's message. */
int true_false(attrlist a, const char *name)
{
    const char *v = attrlist_getvalue(a, name);
    if (v == nullptr) return -1;
    if (is_true(v)) return 1;
    if (is_false(v)) return 0;
    msg_print(103686, 55000, MSG_DEST_STDERR, "The parameter value of '-a %s' must be '%s' or '%s'.\n",
              STX_KIND_TEXT, name, STX_KIND_TEXT, "True", STX_KIND_TEXT, "False");
    return -2;
}

// The name the job shows: the -m name goes first, then the index's client, then the client saved.
const char *job_client(const command &c)
{
    if (c.flags.masquerade != nullptr) return c.flags.masquerade;
    if (c.flags.index_client != nullptr) return c.flags.index_client;
    return c.flags.client;
}

// A process with -H counts as no child even when -A is given too: it registers a job of its own in
// setup_job and ends it in finish. A plain -A or -C process does neither, since its job belongs to
// the process that started it.
bool is_child(const command &c)
{
    return (c.A || c.C) && !c.H;
}

/* The server and the job of the command. */
void setup_job(command &c)
{
    save_t *s = get_save_t_varp();
    bxr_t *t = get_bxr_t_varp();
    save_flags &f = c.flags;
    if (!f.server_independent) {
        if (c.server == nullptr) c.server = bxr_findserver(f.client, nullptr, 0);
        attrlist server_attrs = get_server_save_attrs(c.server);
        attrlist_merge(&server_attrs, &c.attrs);
        attrlist_free(server_attrs);
        // -J is written after the server's attributes have been merged in, so the command line has
        // the last word on the location.
        if (c.forced_location != nullptr) attrlist_set(&c.attrs, "forced volume location", c.forced_location);
    }
    // The save module gets a copy of its own, and finish frees the two separately.
    replace_text(&s->server, c.server);
    // An emitter or scout child opens no job, and a channel already present is used as it is. The
    // server's name and attributes above are still set for both, which is why this test does not
    // stand at the top.
    if (is_child(c) || t->ssnchn != nullptr) return;
    // Run by hand without a backup server (no managing service started it or handed it a job
    // channel), no job service tracks the run: its port mapper is not asked, and so nothing is
    // said of one that is not there.
    if (f.server_independent && getenv("BXR_MAST") == nullptr && getenv("BXR_STD_MSG_FD") == nullptr) return;
    errinfo *err = nullptr;
    // An ordinary command opens a channel. An -H process instead joins as a worker under the
    // parent's job number and then reports its client and save-set name.
    if (!c.H) {
        err = job_channel_open(c.server);
    } else {
        err = job_worker_add_and_init(c.server, job_client(c), c.name, 2, t->parent_jobid, nullptr);
        if (err == nullptr) {
            attrlist up = attrlist_build("BQ Client name/id", job_client(c), nullptr, "saveset name",
                                         c.name != nullptr ? c.name : "", nullptr, nullptr);
            errinfo *e = job_add_attrs(t->ssnchn, t->jobid, up, 0);
            if (e != nullptr) {
                msg_print(140933, 3, MSG_DEST_STDERR, "Unable to update job with id '%d': %s\n", STX_KIND_INT,
                          std::to_string(t->jobid).c_str(), STX_KIND_ERRTEXT, text_of(e));
                err_free(e);
            }
            attrlist_free(up);
            e = job_monitor(t->ssnchn, t->jobid, c.name, job_client(c), f.level_name, 0);
            err_free(e);
        }
    }
    // A channel without a job number needs a job started on it. An error from the branches above
    // is kept, so that it is the one reported below.
    if (err == nullptr && t->jobid == 0 && t->ssnchn != nullptr)
        err = job_worker_start(2, t->parent_jobid, f.index_client != nullptr ? f.index_client : f.client,
                               c.prog);
    // A missing job does not stop the backup. The later job calls test for both the channel and
    // the job number, and the save goes on untracked.
    if (Vflag > 0 && (err != nullptr || t->ssnchn == nullptr || t->jobid == 0))
        msg_print(89987, 52000, MSG_DEST_STDERR, "Cannot determine the job ID: %s. Continuing ... \n",
                  STX_KIND_ERRTEXT, err != nullptr ? text_of(err) : "Unknown error");
    err_free(err);
    if (t->ssnchn == nullptr || t->jobid == 0) return;
    // a scheduled run keeps its ad-hoc log closed on purpose: then nothing is said
    if (getenv("BXR_MAST") != nullptr) (void)set_adhoc_output_path(0);
    if (t->job_tracking) {
        char line[SAVE_CMDLINE_SIZE];
        // The job record gets the masked line, since it can be read by others than the user who
        // typed the command.
        if (masked_command_line(c.argc, c.argv, line, sizeof line)) {
            attrlist cmd = attrlist_build("command", line, nullptr, nullptr);
            errinfo *e = job_add_attrs(t->ssnchn, t->jobid, cmd, 0);
            if (e != nullptr) {
                msg_print(100128, 3, MSG_DEST_STDERR,
                          "Unable to update job with id '%d' with command value '%s': %s\n", STX_KIND_INT,
                          std::to_string(t->jobid).c_str(), STX_KIND_TEXT, line, STX_KIND_ERRTEXT,
                          text_of(e));
                err_free(e);
            }
            attrlist_free(cmd);
        }
    }
}

/* The job's name after a session: "name" and "saveset name". */
void job_name_update(const command &c, const char *name)
{
    bxr_t *t = get_bxr_t_varp();
    // Without a tracked job, or without a name, there is nothing to update. An error is reported
    // as a warning and does not touch the session's result.
    if (!t->job_tracking || t->ssnchn == nullptr || t->jobid == 0 || name == nullptr) return;
    attrlist up = attrlist_build("name", name, nullptr, "saveset name", name, nullptr, nullptr);
    errinfo *e = job_add_attrs(t->ssnchn, t->jobid, up, 0);
    if (e != nullptr) {
        msg_print(100129, 52000, MSG_DEST_STDERR,
                  "Unable to update job with id '%d' with name value '%s': %s\n", STX_KIND_INT,
                  std::to_string(t->jobid).c_str(), STX_KIND_SAVESET, name, STX_KIND_ERRTEXT, text_of(e));
        err_free(e);
    }
    attrlist_free(up);
    (void)c;
}

/* The completion attributes of result for the job's end. */
attrlist completion_attrs(const command &c, int result)
{
    attrlist a = nullptr;
    add_completion_status(&a, result, &c.flags);
    add_completed_savetime_attrs(&a, &c.state);
    char num[32];
    snprintf(num, sizeof num, "%llu", (unsigned long long)session_kbytes);
    attrlist_set(&a, "data size", num);
    snprintf(num, sizeof num, "%llu", (unsigned long long)session_files);
    attrlist_set(&a, "file count", num);
    snprintf(num, sizeof num, "%lld", (long long)c.state.savetime);
    attrlist_set(&a, "saveset time", num);
    if (c.flags.vss_emitter && c.flags.level_name != nullptr) attrlist_set(&a, "level", c.flags.level_name);
    return a;
}

/* Checkpoint restart; false after a refusal's message. */
bool checkpoint_restart(command &c)
{
    if (c.ck_id == nullptr) return true;
    save_flags &f = c.flags;
    if (f.index_mode == 1) {
        msg_print(84500, 55000, MSG_DEST_STDERR, "Non-index saves not supported with checkpoint restart.");
        return false;
    }
    const bool restart = strtoull(c.ck_id, nullptr, 10) != 0;
    if (!restart) {
        // A new sequence needs exactly one save point: one list node holding one item. A list
        // split over several nodes is refused too.
        if (c.list == nullptr || c.list->count != 1 || c.list->next != nullptr) {
            msg_print(84501, 55000, MSG_DEST_STDERR,
                      "Multiple savepoints not allowed with checkpoint restart.");
            return false;
        }
        attrlist_set(&c.attrs, "Checkpoint enabled", "Enabled");
        attrlist_set(&c.attrs, "Checkpoint granularity", cr_mode_to_str(1));
        return true;
    }
    // On a restart the save point comes from the recorded save set, so "." is the one path let
    // through here; the list is replaced further down.
    for (savelist_node *n = c.list; n != nullptr; n = n->next)
        for (uint32_t i = 0; i < n->count; i++)
            if (strcmp(n->items[i], ".") != 0) {
                msg_print(84502, 55000, MSG_DEST_STDERR, "Savepoint not allowed when restarting saveset.");
                return false;
            }
    const char *client = f.index_client != nullptr ? f.index_client : f.client;
    // A server-independent backup's save sets are on the appliance only: there is no media database to
    // ask, and asking one that is not there would wait for it without end.
    if (f.server_independent) {
        msg_print(90038, 85004, MSG_DEST_STDERR,
                  "No savesets with checkpoint ID '%s' are found for client '%s' in the media database.",
                  STX_KIND_TEXT, c.ck_id, STX_KIND_HOST, client != nullptr ? client : "<NULL>");
        return false;
    }
    ss_t *found = nullptr;
    std::string found_client;
    int hits = 0;
    // The first hit is kept, with its list in c.cr_list for finish to free. A later hit is counted
    // and its list released at once. The early return skips the clean-up because there is no error
    // then and the list must live on.
    auto query = [&](const char *who) {
        if (KP_DEBUG_ON(1))
            debugprintf("Querying for cpr sequence '%s' using client name '%s'\n", c.ck_id, who);
        ss_lst *l = nullptr;
        ss_t *newest = nullptr;
        errinfo *e = get_cr_sequence(who, c.ck_id, &l, &newest);
        if (e == nullptr && newest != nullptr) {
            hits++;
            if (found == nullptr) {
                found = newest;
                found_client = who;
                c.cr_list = l;
                return;
            }
        }
        err_free(e);
        ss_lst_free(l);
    };
    query(client);
    // Without -c the sequence may have been saved under one of the cluster's virtual hosts, so
    // each is asked as well. The argument 1 starts the walk through the names and 0 fetches the
    // next.
    if (c.client == nullptr) {
        for (const char *v = clu_get_local_vhost_list(1); v != nullptr; v = clu_get_local_vhost_list(0))
            query(v);
    }
    if (hits > 1) {
        msg_print(116517, 55000, MSG_DEST_STDERR,
                  "Multiple checkpoint restart sequences found with checkpoint ID '%s'.  Use -c flag to "
                  "specify the "
                  "correct client name.\n",
                  STX_KIND_TEXT, c.ck_id);
        return false;
    }
    if (found == nullptr) {
        msg_print(90038, 85004, MSG_DEST_STDERR,
                  "No savesets with checkpoint ID '%s' are found for client '%s' in the media database.",
                  STX_KIND_TEXT, c.ck_id, STX_KIND_HOST, client != nullptr ? client : "<NULL>");
        return false;
    }
    // Taking over the client that owns the sequence has a further effect: with c.client set,
    // run_sessions no longer splits the work by cluster host, so the restart runs as one session.
    if (c.client == nullptr) {
        replace_text(&c.client, found_client.c_str());
        f.client = c.client;
    }
    errinfo *e = ss_checkpoint_restartable(found, c.cr_list);
    if (e != nullptr) {
        msg_post(MSG_DEST_STDERR, e);
        err_free(e);
        return false;
    }
    // The continued save set keeps its predecessor's time limits, rebuilt from offsets: a save
    // time of 1000 with an offset of 500 gives 1500. These values replace what
    // browse_and_retention_times worked out earlier in run.
    f.browse_time = found->ss_time + found->ss_offtime;
    f.retention_time = found->ss_time + found->ss_retent;
    // The list is rebuilt from the save set's recorded name. Pointers to the old list are stale
    // after this line; run sets s->savelist once more when this function returns.
    free_save_list(c.list);
    c.list = nullptr;
    err_free(save_list_add(&c.list, found->ss_name != nullptr ? found->ss_name : "", c.asof, 0));
    char ssid[64] = "";
    kpui_to_strn(&found->ss_ssid, ssid, sizeof ssid, 0);
    const char *id = attrlist_getvalue(found->ss_al, "*checkpoint_id");
    if (id == nullptr) {
        msg_print(188894, 35012, MSG_DEST_STDERR, "Backup '%s' does not have attribute '%s' set.",
                  STX_KIND_TEXT, ssid, STX_KIND_LITERAL, "89894:*checkpoint_id");
        return false;
    }
    const char *seq = attrlist_getvalue(found->ss_al, "*checkpoint_seq");
    if (seq == nullptr) {
        msg_print(188894, 35012, MSG_DEST_STDERR, "Backup '%s' does not have attribute '%s' set.",
                  STX_KIND_TEXT, ssid, STX_KIND_LITERAL, "89895:*checkpoint_seq");
        return false;
    }
    attrlist_set(&c.attrs, "*checkpoint_id", id);
    char next[32];
    // Each restart takes the number after the last recorded one: "3" becomes "4".
    snprintf(next, sizeof next, "%lld", strtoll(seq, nullptr, 10) + 1);
    attrlist_set(&c.attrs, "*checkpoint_seq", next);
    // svp.cr_seq below needs a text that outlives this function, so the local buffer is copied
    // into the command, which keeps it until finish.
    replace_text(&c.ck_seq, next);
    attrlist_set(&c.attrs, "Checkpoint enabled", "Enabled");
    attrlist_set(&c.attrs, "Checkpoint granularity", cr_mode_to_str(1));
    c.svp.restart_savetime = found->ss_time;
    c.svp.cr_id = c.ck_id;
    c.svp.cr_seq = c.ck_seq;
    return true;
}

/* One save session of list under the name given before it (null: derived). */
int one_session(command &c, savelist_node *list)
{
    free(c.state.name);
    c.state.name = c.name != nullptr ? strdup(c.name) : nullptr;
    attrlist_free(c.state.attrs);
    // The session works on a copy, so what it adds to its attributes does not reach the next
    // host's or path's session.
    c.state.attrs = attrlist_dup(c.attrs);
    free(c.state.completed_times);
    c.state.completed_times = nullptr;
    c.state.completed_count = 0;
    get_save_t_varp()->walk_complete = 1;
    return run_save_session(c.server, &c.state, list, c.mode, &c.svp, &c.flags);
}

/* Mode 3: the host entry keeps the backup name and save time. */
void remember_host_time(command &c, const char *host)
{
    for (split_host *h = c.host_times; h != nullptr; h = h->next)
        if (h->host != nullptr && host != nullptr && strcmp(h->host, host) == 0) {
            replace_text(&h->text, c.state.name);
            h->value = (int)c.state.savetime;
        }
}

/* One session per owning host, each host's own job beside the command's. */
int sessions_per_host(command &c)
{
    bxr_t *t = get_bxr_t_varp();
    int count = 0;
    for (split_host *h = c.hosts; h != nullptr; h = h->next)
        count++;
    // The number has to be taken now, because jobid is set to 0 below while the child jobs still
    // need it as their parent.
    const uint32_t parent = t->jobid;
    // A channel on the descriptor the command was given is not this process's to close: a second channel
    // on it would close it with the first child job, and the command's job could never end. The child jobs
    // then go over the command's channel.
    ssnchnl *const given_channel = count > 1 && t->ssnchn_owned == 0 ? t->ssnchn : nullptr;
    if (count > 1) {
        csv_save_job_state();
        t->ssnchn = nullptr;
        t->jobid = 0;
    } else if (count == 1 && t->ssnchn != nullptr && t->jobid != 0) {
        attrlist up = attrlist_build("host", c.hosts->host, nullptr, nullptr);
        err_free(job_add_attrs(t->ssnchn, t->jobid, up, 0));
        attrlist_free(up);
    }
    int result = 1;
    uint64_t kbytes = 0, files = 0;
    char *given = c.name != nullptr ? strdup(c.name) : nullptr;
    for (split_host *h = c.hosts; h != nullptr; h = h->next) {
        bool child_job = false;
        if (count > 1 && t->ssnchn == nullptr) {
            errinfo *e = nullptr;
            if (given_channel != nullptr) {
                // The command's channel is lent to the child for one session and taken away again
                // after it, so the test for a null channel at the loop's top holds for the next
                // host too.
                t->ssnchn = given_channel;
                e = job_worker_start(2, parent, h->host, c.prog);
                if (e != nullptr) {
                    // Without a child job the channel is withdrawn again; the host is still saved,
                    // and the job calls find nothing to update.
                    t->ssnchn = nullptr;
                    t->jobid = 0;
                }
            } else {
                e = job_channel_open_and_start(c.server, h->host, 2, parent, c.prog);
            }
            if (e != nullptr) {
                msg_print(90003, 55000, MSG_DEST_STDERR,
                          "Cannot determine the job ID for the child job: %s. Continuing ... \n",
                          STX_KIND_ERRTEXT, text_of(e));
                err_free(e);
            } else {
                child_job = true;
                char id[16];
                snprintf(id, sizeof id, "%u", parent);
                attrlist up = attrlist_build("parent job id", id, nullptr, nullptr);
                e = job_add_attrs(t->ssnchn, t->jobid, up, 0);
                if (e != nullptr) {
                    msg_print(90002, 55000, MSG_DEST_STDERR,
                              "Unable to update the job completion attributes: %s\n", STX_KIND_ERRTEXT,
                              text_of(e));
                    err_free(e);
                }
                attrlist_free(up);
            }
        }
        // The flag borrows the name from the host list for this session. It has to be set back
        // after the loop, as run frees that list once the sessions are over.
        c.flags.client = h->host;
        // Counted from zero for each host, so that a child job reports its own share. Two hosts
        // with 100 and 50 KB report these numbers, and the command's job gets 150.
        session_files = session_kbytes = 0;
        result = one_session(c, h->savelist);
        // With -N the user's name replaces the one the session left, so the job and the caller of
        // save_main see what was asked for.
        if (given != nullptr) replace_text(&c.state.name, given);
        job_name_update(c, c.state.name);
        if (c.mode == 3) remember_host_time(c, h->host);
        if (child_job) {
            attrlist a = completion_attrs(c, result);
            attrlist_set(&a, "level", c.flags.level_name != nullptr ? c.flags.level_name : "");
            // On a borrowed channel the job is ended but the channel kept open, because the
            // command's job still has to be ended over it. A channel opened for this child goes
            // through the ordinary end.
            errinfo *e = given_channel != nullptr ? job_worker_end_keep_channel(result != 0 ? 1 : 0, a)
                                                  : job_worker_end(result != 0 ? 1 : 0, a);
            if (e != nullptr) {
                msg_print(90004, 55000, MSG_DEST_STDERR, "Unable to end the job: %s\n", STX_KIND_ERRTEXT,
                          text_of(e));
                err_free(e);
                if (given_channel == nullptr) job_channel_close(result != 0 ? 1 : 0);
            }
            attrlist_free(a);
            if (given_channel != nullptr) {
                t->ssnchn = nullptr;
                t->jobid = 0;
            }
        }
        kbytes += session_kbytes;
        files += session_files;
    }
    free(given);
    // The host names are about to be freed with their list, so the flag returns to the text of -c
    // or to the local host's name, which live as long as the command.
    c.flags.client = c.client != nullptr ? c.client : c.localhost;
    session_kbytes = kbytes;
    session_files = files;
    if (count > 1) {
        // the command's channel carried the children's requests: its request numbers go on from theirs
        const uint32_t seq = t->jobd_seq;
        csv_restore_job_state(&c.state);
        if (given_channel != nullptr && seq > t->jobd_seq) t->jobd_seq = seq;
    }
    return result;
}

/* A manual block-based backup: one session per path. */
int sessions_per_path(command &c)
{
    // The split list is preferred when there is one; otherwise the paths come from the unsplit
    // save list.
    savelist_node *first = c.hosts != nullptr ? c.hosts->savelist : c.list;
    if (first == nullptr || first->count == 0) return 1;
    msg_print(174427, 50000, MSG_DEST_STDOUT,
              "Identified a block based manual backup. Updating the total number of steps.\n");
    Step_total = 4 * (int)first->count + 3;
    int result = 1;
    bool all_ok = true;
    for (uint32_t i = 0; i < first->count; i++) {
        const char *given = first->items[i];
        savelist_node *one = nullptr;
        // Each path gets a list of its own, so a failing path does not keep the following ones
        // from being saved. The list is freed right after the session and must not be remembered.
        err_free(save_list_add(&one, given, first->asof, 0));
        char *full = asm_fullpath(given);
        std::string real = full != nullptr ? full : given;
        if (full != nullptr)
            trace(1, "Real path to %s is %s. \n", given, full);
        else
            trace(1, "Processing given path: %s. \n", given);
        // The name of the command becomes the path being saved, and one_session copies it into the
        // session state. It replaces a name given with -N, and the last path's name stays behind
        // after the loop.
        replace_text(&c.name, real.c_str());
        msg_print(188895, 50000, MSG_DEST_STDOUT,
                  "Performing a manual block based backup for '%s'. Updating the starting substep for the "
                  "backup.\n",
                  STX_KIND_PATH, real.c_str());
        msg_print(188896, 50000, MSG_DEST_STDOUT, "Performing a block based backup for '%s'\n", STX_KIND_PATH,
                  real.c_str());
        result = one_session(c, one);
        free_save_list(one);
        if (!c.flags.server_independent) job_name_update(c, c.state.name);
        if (c.mode == 3 && c.hosts != nullptr) remember_host_time(c, c.hosts->host);
        if (result == 0)
            msg_print(188897, 0, MSG_DEST_STDOUT, "The backup of '%s' succeeded.\n", STX_KIND_PATH,
                      real.c_str());
        else
            all_ok = false;
    }
    if (!all_ok) step("Unable to complete the backup.");
    return result;
}

/* The save module's state for a save, and the command's records; false after a refusal's message. */
bool set_up_save(command &c, attrlist caller_attrs)
{
    save_t *s = get_save_t_varp();
    asm_t *at = get_asm_t_varp();
    save_flags &f = c.flags;

    // the save module's state for a save
    set_encrypt_hook(datazone_key_for_encrypt);
    asm_set_cwd(nullptr);
    at->mode = 's';
    at->ignore_dirfiles = 0;
    at->report_after_quit = 0;
    Quit = 0;
    c.archive = strstr(c.prog, "archive") != nullptr;

    // the records of the command
    c.fstat_rec = (struct stat *)calloc(1, sizeof *c.fstat_rec);
    // The status buffer must exist before the options are read, because -F fills it.
    if (c.fstat_rec == nullptr) {
        msg_print(7134, 15000, MSG_DEST_STDERR, "unable to allocate stat structure for save\n");
        return false;
    }
    s->walk_complete = 1;
    s->child = 0;
    s->volume_emitter = 0;
    // These pointers lead into the command record on save_main's stack. finish clears them again,
    // so that the save module does not hold addresses of a record that is gone.
    s->flags = &f;
    s->argv = c.argv;
    s->svp = &c.sv;
    f.client = c.localhost;
    f.default_client = c.localhost;
    // A copy, since the options, the client's and the server's attributes are merged into it and
    // finish frees it. The caller's list stays unchanged.
    c.attrs = attrlist_dup(caller_attrs);
    return true;
}

/* The options; the index of the first path, or -1 after a refusal's message. */
int read_options(command &c)
{
    save_flags &f = c.flags;
    // With the GNU getopt a value of 0 starts the scan afresh, which matters when the function
    // runs more than once in a process.
    optind = 0;
    // getopt stays silent about unknown letters; they come back as '?', for which take_option
    // finds no rule and prints the usage.
    opterr = 0;
    int opt;
    // The leading '+' stops at the first argument that is no option, so in "save -q /data -v" the
    // "-v" is a path and not an option.
    while ((opt = getopt(c.argc, c.argv, "+" SAVE_OPTIONS)) != -1)
        if (!take_option(c, opt, optarg != nullptr ? optarg : "")) return -1;
    const int first_path = optind;
    if (Debug > 0) echo_command_line(c.argc, c.argv);
    if (KP_DEBUG_ON(1))
        debugprintf(
            "save options: level %d, streams %d, VRNS %d, cutoff %llu bytes, width %d, retention %lld%s\n",
            f.level, f.emittercnt, Is_VRNS, (unsigned long long)f.cutoff_size, f.summary_width,
            (long long)f.retention_time, c.relative_retention ? " (relative)" : "");
    return first_path;
}

/* A level given by hand is ignored: a backup the client starts is an ad hoc one. */
void settle_level(command &c)
{
    save_flags &f = c.flags;
    if (c.level_text == nullptr) return;
    // BXR_MAST in the environment marks a run started by the managing service, which keeps its
    // level. By hand, "-l 5" becomes level 0 without a level name. Level -1 is spared, as it
    // stands for a run that saves nothing.
    if (getenv("BXR_MAST") == nullptr && f.level != -1) {
        f.level = 0;
        f.level_name = nullptr;
        msg_print(
            0, 51000, MSG_DEST_STDOUT,
            "Client initiated backup. Option '-l' is ignored and backup is performed at level adhoc.\n");
    } else {
        f.level_name = strdup(leveltoname(f.level));
    }
}

/* The steps of a manual backup. */
void announce_steps(command &c)
{
    // A manual run names the backup by the last argument, a scheduled one by -N. With -z the total
    // is left alone here, since sessions_per_path sets it from the number of paths.
    if (getenv("BXR_MAST") == nullptr) {
        step("Running the backup on the client '%s' for the backup '%s'.", c.localhost,
             c.argc > 0 ? c.argv[c.argc - 1] : "");
        if (!c.z) {
            msg_print(174413, 50000, MSG_DEST_STDOUT,
                      "Identified the manual backup. Updating the total number of steps.\n");
            Step_total = 7;
        }
    } else {
        step("Running the backup on the client '%s' for the backup '%s'.", c.localhost,
             c.name != nullptr ? c.name : "");
    }
}

/* The save-set attributes: the client's, then the command's. */
void merge_attributes(command &c)
{
    // The client's configured attributes are asked for when this host is saved under its own name,
    // not when -c names another one. The command's attributes are merged after them.
    if (c.client == nullptr || is_myname(c.client)) {
        attrlist client_attrs = mbs_get_client_attrs();
        attrlist_merge(&client_attrs, &c.attrs);
        attrlist_free(client_attrs);
    }
    attrlist_merge(&c.cmd_attrs, &c.attrs);
    // the password comes from the environment when the command line does not name it
    if (attrlist_getvalue(c.attrs, SAVE_SI_PASSWORD_ATTR) == nullptr) {
        // The environment is looked at after the merge, so a password from -a or from a descriptor
        // takes precedence. An empty variable counts as not set.
        const char *pw = getenv(SAVE_SI_PASSWORD_ATTR);
        if (pw != nullptr && *pw != '\0') attrlist_set(&c.attrs, SAVE_SI_PASSWORD_ATTR, pw);
    }
}

/* The streams of a block-based save point. */
void block_based_streams(command &c)
{
    save_flags &f = c.flags;
    if (c.z && f.emittercnt > 0 && c.ops_text != nullptr) {
        // The -o text is searched directly because process_other_saveops runs much later.
        // "streams_per_ss=8" turns a stream count set by -M into 8; atoi stops at the first
        // character that is no digit.
        const char *p = strstr(c.ops_text, "streams_per_ss=");
        if (p != nullptr) f.emittercnt = atoi(p + strlen("streams_per_ss="));
    }
}

/* A multi-stream process: the director, or one of its children; false after a refusal's message. */
bool multi_stream_process(command &c)
{
    save_flags &f = c.flags;
    // An ordinary save, and a save with -z whatever its streams, passes through untouched.
    if ((f.emittercnt <= 0 && !c.C && !c.A && !c.H) || c.z) return true;
    check_user_config_timeout();
    if (!client_reset_ss_parallism(c.server, &f)) {
        msg_print(136149, 55000, MSG_DEST_STDERR, "Unable to reset client parallelism.\n");
        return false;
    }
    if (f.emittercnt > 0) trace(1, "***MBS/PSS Director parent save -M process\n");
    if (c.C) trace(1, "***MBS/PSS Scout child save -C process\n");
    if (c.A) trace(1, "***MBS/PSS Emitter child save -A process\n");
    if (c.H) {
        msg_print(174414, 50000, MSG_DEST_STDOUT,
                  "Child save has been identifed. Updating the total number of steps.\n");
        // Set again because announce_steps may have raised the total to 7 before the role was
        // handled.
        Step_total = 6;
        step("Created the child save process for VSS Emitter.");
        trace(1, "***MBS/PSS VSS Emitter child save -H process\n");
    }
    return true;
}

/* The levels a server-independent backup allows; false after a refusal's message. */
bool server_independent_level(command &c)
{
    save_flags &f = c.flags;
    if (!f.server_independent) return true;
    // Just levels 0 and 10 are let through. The flag tested above comes from
    // server_independent_attrs, so this check has to follow it.
    if (f.level != 0 && f.level != 10) {
        msg_print(184507, 55000, MSG_DEST_STDERR, "Backup level %d is invalid.\n", STX_KIND_INT,
                  std::to_string(f.level).c_str());
        return false;
    }
    // settle_level may have stored a name already, so it is freed before the new one takes its
    // place; a null one does no harm to free.
    free(f.level_name);
    f.level_name = strdup(leveltoname(f.level));
    msg_print(184506, 0, MSG_DEST_STDOUT, "Set backup level to '%s'.\n", STX_KIND_TEXT, f.level_name);
    return true;
}

/* Mode 65's integrated-run mark, copy-forward, file-system snapshots; false after a refusal's message. */
bool copy_forward(command &c)
{
    bxr_t *t = get_bxr_t_varp();
    if (c.mode == 65) {
        const char *dpm = getenv("istrellmintegrated");
        t->dpm_run = dpm != nullptr && strcasecmp(dpm, "true") == 0;
    }

    // copy-forward and file-system snapshots
    int fcow = true_false(c.attrs, "ENABLE_FCOW");
    if (fcow == -2) return false;
    // An absent attribute leaves the setting as it was, which may be the 1 that
    // server_independent_attrs stored. An explicit "False" turns it off, and then ENABLE_FSS is
    // not even read.
    if (fcow >= 0) t->fastcopy = (uint32_t)fcow;
    if (t->fastcopy) {
        int fss = true_false(c.attrs, "ENABLE_FSS");
        if (fss == -2) return false;
        if (fss >= 0) t->enable_fss = fss;
    }
    return true;
}

/* The runtime settings, and the platform and access a block-based backup needs; false after a
   refusal's message. */
bool runtime_and_block_based(command &c)
{
    save_flags &f = c.flags;
    // the runtime settings
    if (!Use_direct) (void)bxr_runtime_init_default(nullptr);
    if (f.server_independent) attrlist_default(&c.attrs, "Server independent track files for tamrik", "Yes");

    // block-based backups
    if (!c.z) return true;
    if (!is_bbb_supported_os()) {
        msg_print(96885, 55000, MSG_DEST_STDERR, "Block based backups are not supported on this platform.\n");
        return false;
    }
    const char *da = attrlist_getvalue(c.attrs, "DIRECT_ACCESS");
    // Just an explicit "No" rules out a block-based backup; a missing attribute passes.
    if (da != nullptr && strcasecmp(da, "No") == 0) {
        msg_print(96886, 55000, MSG_DEST_STDERR,
                  "Block based backups are only supported with Client Direct.\n");
        return false;
    }
    c.svp.block_based = 1;
    return true;
}

/* The alias mount point, with its original; one server; false after a refusal's message. */
bool alias_and_server(command &c)
{
    if (c.alias_mnt != nullptr) {
        // -R needs -r, because an alias is entered as a pair with its original. -r without -R is
        // accepted and leaves no alias.
        if (c.orig_mnt == nullptr) {
            msg_print(89981, 55000, MSG_DEST_STDERR,
                      "Use the -r and -R options together to specify the original and the aliased mount "
                      "points.\n");
            return usage_refusal(c);
        }
        asm_add_alias(c.alias_mnt, c.orig_mnt);
        attrlist_set(&c.attrs, "*ACTUAL_PATH", c.alias_mnt);
    }
    if (c.servers_given > 1)
        msg_print(89982, 52000, MSG_DEST_STDERR,
                  "Only one server can be specified, using the last server entry '%s'.\n", STX_KIND_HOST,
                  c.server);
    return true;
}

/* The archive pool; what parallel streams rule out ends the process. */
void archive_pool_and_streams(command &c)
{
    save_flags &f = c.flags;
    // the archive pool
    if (c.archive && attrlist_getvalue(c.attrs, "volume pool") == nullptr)
        attrlist_set(&c.attrs, "volume pool", "Indexed Archive");

    // what parallel streams rule out
    if (f.emittercnt > 0) {
        if (c.infile != nullptr) {
            msg_print(
                139155, 52000, MSG_DEST_STDERR,
                "Save's -I option cannot be used with its Parallel savestreams per saveset option. Please "
                "disable -I. The backup is being aborted.\n");
            exit(1);
        }
        if (c.n_or_E) {
            msg_print(139156, 52000, MSG_DEST_STDERR,
                      "Save's -n/-E options cannot be used with its Parallel savestreams per saveset option. "
                      "Please disable -n/-E. The backup is being aborted.\n");
            exit(1);
        }
    }
}

/* The directive file, standard input copied aside for -f -; false after a refusal's message. */
bool directive_file(command &c)
{
    save_t *s = get_save_t_varp();
    if (c.dirfile == nullptr) return true;
    if (strcmp(c.dirfile, "-") == 0) {
        if (c.A) {
            msg_print(89985, 55000, MSG_DEST_STDERR, "The %s -f - and -A options are mutually exclusive.",
                      STX_KIND_PROGRAM, c.prog);
            return false;
        }
        // The copy's name is held apart from dirfile, because finish deletes the file named in
        // dirfile_tmp. A directive file the user named is freed as a text but left on disk.
        c.dirfile_tmp = copy_stdin_to_tempfile();
        if (c.dirfile_tmp == nullptr) return false;
        replace_text(&c.dirfile, c.dirfile_tmp);
    }
    if (!c.H) {
        if (!open_directive_file(c.dirfile)) return false;
        replace_text(&s->directive_file, c.dirfile);
    }
    return true;
}

/* The priority of the process's role. */
void role_priority(command &c)
{
    if (c.nice_value != 0) {
        // nice returns the new priority, and -1 is a valid one, so errno must be cleared first to
        // tell it from a failure. The emitter's -2 needs privileges an ordinary user lacks;
        // failing to get it is traced and the save goes on.
        errno = 0;
        if (nice(c.nice_value) == -1 && errno != 0) trace(1, "nice failed\n");
    }
}

/* The save operations of -o; an earlier modified-since time moves the asof time back. */
void save_operations(command &c)
{
    save_flags &f = c.flags;
    if (c.ops_text == nullptr || *c.ops_text == '\0') return;
    process_other_saveops(c.ops_text, &c.ops);
    c.svp.ops = &c.ops;
    // The time moves back, not forward. With an asof of 2000, a modified-since time of 1500
    // replaces it and one of 2500 does not; an asof of 0 means none was set, so the new time is
    // taken. This must happen before the save list is read, because the list is built with c.asof.
    if (c.ops.sv_modified_asof > 0 && (c.asof == 0 || c.ops.sv_modified_asof < c.asof)) {
        if (f.verbose > 1) {
            char from[36], to[36];
            msg_print(188893, 50000, MSG_DEST_STDOUT,
                      "The asof time of the backup has been changed from '%s' to '%s'.\n", STX_KIND_TIME,
                      save_date_text(c.asof, from), STX_KIND_TIME,
                      save_date_text(c.ops.sv_modified_asof, to));
        }
        c.asof = c.ops.sv_modified_asof;
    }
}

/* The browse and retention times: an expiration sets both; false after a refusal's message. */
bool browse_and_retention_times(command &c)
{
    save_flags &f = c.flags;
    if (c.etext != nullptr) {
        // An expiration stands for both times, so it cannot be combined with either of them.
        if (c.wtext != nullptr || c.ytext != nullptr) {
            msg_print(89992, 55000, MSG_DEST_STDERR,
                      "Cannot specify an expiration time when a browse or retention time is specified.\n");
            return usage_refusal(c);
        }
        f.browse_time = f.retention_time = c.etime;
        c.relative_retention = 0;
    } else if (c.wtext != nullptr && c.ytext != nullptr) {
        // The wording is compared first. The same relative text, converted at two moments, can
        // give times a second apart; equal texts are therefore made to share one time.
        if (strcmp(c.wtext, c.ytext) == 0) {
            f.browse_time = f.retention_time;
        } else if (!c.relative_retention && f.retention_time < f.browse_time) {
            char r[36], b[36];
            msg_print(7151, 55000, MSG_DEST_STDERR,
                      "retention time `%s' must be later than browse time `%s'\n", STX_KIND_TIME,
                      save_date_text(f.retention_time, r), STX_KIND_TIME, save_date_text(f.browse_time, b));
            return usage_refusal(c);
        }
    }

    if (KP_DEBUG_ON(1))
        debugprintf("save times: browse %lld, retention %lld\n", (long long)f.browse_time,
                    (long long)f.retention_time);
    return true;
}

/* Remote paths are saved on their own hosts, unless -L says local; false after a refusal's message. */
bool refuse_remote_paths(command &c)
{
    save_flags &f = c.flags;
    // A restart takes its path from the recorded save set later, in checkpoint_restart, so there
    // is nothing to judge here yet.
    const bool restarting = c.ck_id != nullptr && strtoull(c.ck_id, nullptr, 10) != 0;
    if (f.local_only || restarting) return true;
    int remote = 0;
    for (savelist_node *n = c.list; n != nullptr; n = n->next)
        for (uint32_t i = 0; i < n->count; i++) {
            std::string p = n->items[i];
            struct stat st;
            // A directory is asked about through its own "." entry, so "/data" becomes "/data/.".
            // Files, and paths that cannot be read, are asked about as they are.
            if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) p += "/.";
            char *given = strdup(p.c_str());
            // bxr_rpath may put another text in place of path. The first pointer is kept in given,
            // so that both are freed when they differ and one when they do not.
            char *path = given;
            char *host = nullptr;
            if (path != nullptr && bxr_rpath(&path, &host, 0) == 1) {
                remote++;
                if (path != given) free(path);
            }
            free(host);
            free(given);
        }
    // The whole list is looked at before the refusal, so the message gives the full number of
    // remote paths.
    if (remote > 0) {
        msg_print(7152, 55000, MSG_DEST_STDERR, "%d remote path(s) specified\n", STX_KIND_INT,
                  std::to_string(remote).c_str());
        msg_print(7153, 55000, MSG_DEST_STDERR, "run %s on the remote machine(s) or rerun save with \"-L\"\n",
                  STX_KIND_PROGRAM, c.prog);
        return false;
    }
    return true;
}

/* The mount-point directives, the child's role, and the environment of the modules and children. */
void role_and_environment(command &c)
{
    save_t *s = get_save_t_varp();
    asm_t *at = get_asm_t_varp();
    save_flags &f = c.flags;
    // the mount-point directives
    if (!c.x) setup_mntasm();

    // the child's role
    if (c.H)
        s->volume_emitter = 1;
    else if (c.A)
        at->AAflag = 1;
    else if (c.L > 1 && freopen("/dev/null", "r", stdin) == nullptr)
        trace(1, "cannot reopen standard input\n");

    // the environment of the modules and children
    set_env_var("BXR_NO_BUSY_ERRORS", "TRUE");
    // Set before the sessions start, as child processes inherit the environment they are started
    // with. The server is known by now, since setup_job has looked it up.
    if (c.server != nullptr) set_env_var("BXR_SERVER", c.server);
    if (f.group != nullptr) set_env_var("BXR_GROUP", f.group);
    // The server is passed on here, ahead of checkpoint_restart, which asks the media database
    // about the sequence.
    mmdb_server(c.server);
}

/* Standard output joined to standard error. */
void join_stdout_to_stderr(command &c)
{
    save_flags &f = c.flags;
    if (!f.server_independent && c.L > 1 && !c.H && !c.C && !c.A) {
        // Text still waiting in the buffer is written out first; after the dup2 it would end up on
        // standard error instead. A failure to join the two is reported and the save goes on.
        fflush(stdout);
        if (dup2(2, 1) < 0) {
            int e = errno;
            msg_print(90001, 12000 + e, MSG_DEST_STDERR, "Unable to redirect stdout to stderr: %s\n",
                      STX_KIND_ERRTEXT, strerror(e));
        }
    }
}

/* The sessions: one per owning cluster host, one per path of a block-based job, or one. */
void run_sessions(command &c)
{
    save_t *s = get_save_t_varp();
    bxr_t *t = get_bxr_t_varp();
    // c.client is set by -c or by a restart that adopted the sequence's owner; either one rules
    // out the split by host, even on a cluster.
    if (c.client == nullptr && clu_is_cluster_host()) {
        c.result = sessions_per_host(c);
    } else if (c.z && t->job_tracking) {
        c.result = sessions_per_path(c);
    } else {
        // The totals are global and may hold an earlier run's numbers, which completion_attrs
        // would otherwise report for this one.
        session_files = session_kbytes = 0;
        c.result = one_session(c, c.list);
        s->savelist = c.list;
        job_name_update(c, c.state.name);
        if (c.mode == 3 && c.hosts != nullptr) remember_host_time(c, c.hosts->host);
    }
}

/* Everything up to the sessions' end; false after a refusal's message. */
bool run(command &c, attrlist caller_attrs, int allow_times)
{
    save_t *s = get_save_t_varp();
    save_flags &f = c.flags;
    char **argv = c.argv;
    const int argc = c.argc;

    if (!set_up_save(c, caller_attrs)) return false;
    // help
    if (argc > 1 && strcmp(argv[argc - 1], "--help") == 0) return usage_refusal(c);
    step("save has been started on the client '%s'.", c.localhost);
    const int first_path = read_options(c);
    if (first_path < 0) return false;
    settle_level(c);
    announce_steps(c);
    merge_attributes(c);
    block_based_streams(c);
    s->optind = first_path;
    if (!multi_stream_process(c)) return false;
    if (!server_independent_attrs(c)) return false;
    if (!server_independent_level(c)) return false;
    // The states are made with the index of the first path, so the options must have been read.
    // finish judges the result by them and frees them.
    if (Savepath_states == nullptr) Savepath_states = make_savepath_states(first_path, argc, argv);
    if (!copy_forward(c)) return false;
    if (!runtime_and_block_based(c)) return false;
    if (!alias_and_server(c)) return false;
    if (first_path >= argc && argc > 1 && strcmp(argv[argc - 1], "--help") == 0) return usage_refusal(c);
    archive_pool_and_streams(c);
    if (!directive_file(c)) return false;
    role_priority(c);
    setup_job(c);
    save_operations(c);

    // the save list
    c.list = read_save_list_file(c.infile, first_path < argc ? &argv[first_path] : nullptr, c.asof,
                                 allow_times, c.svp.stop_on_error);
    if (c.list == nullptr) return false;
    s->savelist = c.list;

    if (!browse_and_retention_times(c)) return false;
    if (!refuse_remote_paths(c)) return false;
    role_and_environment(c);
    if (!checkpoint_restart(c)) return false;
    // checkpoint_restart may have freed the first list and built another, so the save module's
    // pointer is set a second time.
    s->savelist = c.list;
    join_stdout_to_stderr(c);

    // the save list by owning host
    c.hosts = cluc_splitsaves(c.list, c.server, nullptr, c.client);
    if (c.hosts == nullptr) return false;
    // Copied before the sessions run: remember_host_time writes into this copy, which outlives
    // c.hosts.
    if (c.mode == 3) c.host_times = copy_host_list(c.hosts);

    run_sessions(c);
    free_host_list(c.hosts);
    // Cleared because finish frees the field again; with a null there the list is not freed twice.
    c.hosts = nullptr;
    if (!f.server_independent && c.server != nullptr) err_free(update_bxrla_attr(c.server));
    return true;
}

/* The end of the command, also after a refusal. */
void finish(command &c)
{
    save_t *s = get_save_t_varp();
    bxr_t *t = get_bxr_t_varp();
    // The save module's pointer goes first, so it does not lead to a freed list for a moment.
    s->savelist = nullptr;
    free_save_list(c.list);
    c.list = nullptr;
    // The name the session settled on is preferred; the command's own serves when no session ran.
    const char *name = c.state.name != nullptr ? c.state.name : c.name;
    if (name != nullptr && strcasecmp(name, "pseudo_saveset") == 0 && Pseudo_saveset_dropped) c.result = 1;
    // One path whose status is not 1 makes the whole command fail, even if the sessions returned
    // 0. The states must be read here, before they are freed below.
    for (savepath_state *p = Savepath_states; p != nullptr; p = p->next)
        if (p->status != 1) c.result = 1;
    c.end_attrs = completion_attrs(c, c.result);
    // An emitter or scout child must not end the job or announce success: both belong to the
    // process that started it.
    if (!is_child(c)) {
        if (c.result == 0 && !c.z && name != nullptr)
            msg_print(188897, 0, MSG_DEST_STDOUT, "The backup of '%s' succeeded.\n", STX_KIND_SAVESET, name);
        if (t->ssnchn != nullptr && t->jobid != 0) {
            // The job learns just success or failure: an exit code other than 0 is passed on as 1.
            errinfo *e = job_worker_end(c.result != 0 ? 1 : 0, c.end_attrs);
            if (e != nullptr) {
                msg_print(90005, 55000, MSG_DEST_STDERR, "Unable to end job: %s\n", STX_KIND_ERRTEXT,
                          text_of(e));
                err_free(e);
            }
        }
    }
    free_host_list(c.hosts);
    free_host_list(c.host_times);
    ss_lst_free(c.cr_list);
    attrlist_free(c.attrs);
    attrlist_free(c.cmd_attrs);
    attrlist_free(c.end_attrs);
    attrlist_free(c.state.attrs);
    free(c.state.completed_times);
    free(c.fstat_rec);
    free(c.client);
    free(c.server);
    free(c.dirfile);
    // Set when the directives came from standard input. The copy served its purpose once the
    // sessions ended, so the file goes along with its name.
    if (c.dirfile_tmp != nullptr) {
        unlink(c.dirfile_tmp);
        free(c.dirfile_tmp);
    }
    free(c.infile);
    free(c.ops_text);
    free(c.forced_location);
    free(c.level_text);
    free(c.orig_mnt);
    free(c.alias_mnt);
    free(c.ck_id);
    free(c.ck_seq);
    free(c.flags.masquerade);
    free(c.flags.level_name);
    free_savepath_states(Savepath_states);
    Savepath_states = nullptr;
    free(s->server);
    s->server = nullptr;
    free(s->directive_file);
    s->directive_file = nullptr;
    s->flags = nullptr;
    s->svp = nullptr;
    s->argv = nullptr;
    asm_t_free_current();
}

} // namespace

// Returns the exit code, 0 for success. When name_out is given, the caller receives the backup's
// name as a heap text to free, or null if no session set one. The records live on this function's
// stack and are wired together before run starts.
int save_main(int argc, char **argv, attrlist attrs, int mode, char **name_out, int64_t *savetime_out,
              int allow_times)
{
    // The counters and Vflag are globals, so they are set anew for a caller that runs several
    // saves in one process.
    Step_count = 0;
    Step_total = 6;
    Vflag = 1;
    command c;
    c.argc = argc;
    c.argv = argv;
    c.prog = prog_name(argc > 0 ? argv[0] : nullptr);
    c.mode = mode;
    save_flags_init(&c.flags);
    // These two defaults must follow save_flags_init, which sets up the whole record. v_flag
    // starts at 1, and -V clears it.
    c.flags.max_streams = 1;
    c.flags.v_flag = 1;
    asm_sv_init(&c.sv);
    memset(&c.actx, 0, sizeof c.actx);
    c.sv.ctx = &c.actx;
    // the section form carries ACLs, extended attributes and holes
    c.sv.vec.asdf = 1;
    c.sv.vec.holey_count = 1;
    glr_om_init(&c.om);
    c.sv.sv_glr_om = &c.om;
    // Cleared before the pointer below is set, since the other order would wipe the link to the
    // save context.
    memset(&c.svp, 0, sizeof c.svp);
    c.svp.sv = &c.sv;
    memset(&c.ops, 0, sizeof c.ops);
    memset(&c.state, 0, sizeof c.state);
    kp_getlocalhost(c.localhost, sizeof c.localhost);
    if (!run(c, attrs, allow_times)) c.result = 1;
    finish(c);
    if (name_out != nullptr) {
        *name_out = c.state.name;
        // The text now belongs to the caller. The null left behind makes the free below do
        // nothing; without name_out that free releases the name.
        c.state.name = nullptr;
    }
    if (savetime_out != nullptr) *savetime_out = c.state.savetime;
    free(c.state.name);
    free(c.name);
    return c.result;
}
