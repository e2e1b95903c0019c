/*
** Debug output of the procedural layers: Debug and KpTrace, the process and
** per-thread debug files, the debug line, and the printerr, printinfo and
** verbprint helpers that share its prefix.
*/
#include "liblocal/debug.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int Debug = 0;
int KpTrace = 0;
unsigned int Nfs_trace = 0;

#define DBG_PREFIX_SIZE 956   /* the prefix is at most 955 bytes */
#define DBG_PROGNAME_SIZE 256 /* program names are at most 255 bytes */

static FILE *dbg_process_stream = nullptr; /* process debug file, or null */
static int dbg_process_handed_in = 0;      /* 1: dbg_process_stream belongs to the caller */
static int dbg_timestamps = 1;             /* debug lines begin with the log time stamp */
static int msg_timestamps = 0;             /* prefixes begin with the local time; messages are logged */

/*
** The thread block is made by kpinit, whose start-up writes debug lines of
** its own. Looking the block up from inside those lines would make a second
** block, so the debug writer only looks once it knows the block exists, and
** never while it is already writing a line on this thread.
*/
static thread_local int dbg_block_known = 0;
static thread_local int dbg_depth = 0;

struct liblocal_t *dbg_thread_block(void)
{
    return dbg_block_known ? get_liblocal_t_varp() : nullptr;
}

void dbg_thread_block_known(void)
{
    dbg_block_known = 1;
}

/* The trace id of thread block t, or null when it has none. */
static const char *trace_of(const liblocal_t *t)
{
    return t != nullptr && t->trace_id != nullptr && t->trace_id[0] != '\0' ? t->trace_id : nullptr;
}

/* The prefix: local time and a blank when message time stamps are on, then "program: ". */
static void make_prefix(char *buf, size_t size)
{
    buf[0] = '\0';
    if (msg_timestamps) {
        char when[KP_LOG_ENTRY_TIME_SIZE];
        kp_strlcat(buf, log_entry_time(kp_time(nullptr), when, sizeof when), size);
        kp_strlcat(buf, " ", size);
    }
    char name[DBG_PROGNAME_SIZE];
    kp_get_progname(name, sizeof name);
    kp_strlcat(buf, name, size);
    kp_strlcat(buf, ": ", size);
}

/* form with its arguments in a new heap text, or null when the formatter refuses it. */
static char *format_text(const char *form, va_list ap)
{
    char *out = nullptr;
    i18n_vsprintf(nullptr, &out, form, ap);
    return out;
}

/* The text through msg_print to standard error, or straight there while a debug line is being written. */
static void text_to_stderr(const char *text)
{
    if (dbg_depth > 1)
        kp_fputs(text, stderr);
    else
        msg_print(0, 50000, MSG_DEST_STDERR, "%s", STX_KIND_TEXT, text);
}

/* Writes head and text to the process and the thread debug file (once when they are the same). */
static void to_streams(FILE *ps, FILE *ts, const char *head, const char *text)
{
    if (ps != nullptr) kp_fprintf(ps, "%s%s", head, text);
    if (ts != nullptr && ts != ps) kp_fprintf(ts, "%s%s", head, text);
}

/* One debug line of text, for thread block t (may be null). */
static void write_debug_line(const liblocal_t *t, const char *text)
{
    FILE *ps = dbg_process_stream;
    FILE *ts = t != nullptr ? t->dbg_stream : nullptr;
    if (ps == nullptr && ts == nullptr) {
        text_to_stderr(text);
        return;
    }
    const char *trace = trace_of(t);
    char head[DBG_PREFIX_SIZE];
    if (dbg_timestamps) {
        char stamp[KP_LOG_ENTRY_TIME_SIZE];
        char name[DBG_PROGNAME_SIZE];
        log_entry_time_usec(stamp, sizeof stamp);
        kp_get_progname(name, sizeof name);
        /* The trace id is a caller's text of any length: it goes out whole, not through head. */
        if (trace != nullptr) {
            if (ps != nullptr) kp_fprintf(ps, "%s [%s] %s: %s", stamp, trace, name, text);
            if (ts != nullptr && ts != ps) kp_fprintf(ts, "%s [%s] %s: %s", stamp, trace, name, text);
            return;
        }
        snprintf(head, sizeof head, "%s %s: ", stamp, name);
        to_streams(ps, ts, head, text);
        return;
    }
    make_prefix(head, sizeof head);
    if (trace != nullptr) {
        if (ps != nullptr) kp_fprintf(ps, "[%s]%s%s", trace, head, text);
        if (ts != nullptr && ts != ps) kp_fprintf(ts, "[%s]%s%s", trace, head, text);
        return;
    }
    to_streams(ps, ts, head, text);
}

void debugprintf(const char *form, ...)
{
    if (form == nullptr) return;
    dbg_depth++;
    const liblocal_t *t = dbg_depth == 1 ? dbg_thread_block() : nullptr;
    va_list ap;
    va_start(ap, form);
    char *text = format_text(form, ap);
    va_end(ap);
    if (text != nullptr) write_debug_line(t, text);
    free(text);
    dbg_depth--;
}

/* The common body of kp_vdprintf and vdfprintf; diagnostic adds "Diagnostic: " before the text. */
static void leveled_print(int level, int diagnostic, const char *form, va_list ap)
{
    if (Debug < level || form == nullptr) return;
    dbg_depth++;
    const liblocal_t *t = dbg_depth == 1 ? dbg_thread_block() : nullptr;
    char prefix[DBG_PREFIX_SIZE];
    make_prefix(prefix, sizeof prefix);
    char *text = format_text(form, ap);
    if (text != nullptr) {
        FILE *ps = dbg_process_stream;
        FILE *ts = t != nullptr ? t->dbg_stream : nullptr;
        const char *mark = diagnostic ? "Diagnostic: " : "";
        if (ps != nullptr) kp_fprintf(ps, "%s%s%s", prefix, mark, text);
        if (ts != nullptr && ts != ps) kp_fprintf(ts, "%s%s%s", prefix, mark, text);
        if (ps == nullptr && ts == nullptr) {
            kp_fputs(prefix, stderr);
            /* One message: each message is a line of its own, and the mark belongs to the text's. */
            if (diagnostic) {
                size_t n = strlen(mark) + strlen(text) + 1;
                char *marked = (char *)xmalloc(n);
                snprintf(marked, n, "%s%s", mark, text);
                text_to_stderr(marked);
                free(marked);
            } else {
                text_to_stderr(text);
            }
        }
    }
    free(text);
    dbg_depth--;
}

void kp_vdprintf(int level, const char *form, va_list ap)
{
    leveled_print(level, level == 0, form, ap);
}

void vdfprintf(int level, const char *form, va_list ap)
{
    leveled_print(level, 0, form, ap);
}

void dfprintf(int level, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    vdfprintf(level, form, ap);
    va_end(ap);
}

/* The prefix followed by form with its arguments, in a new heap text; null when the form is refused. */
static char *prefixed_text(const char *form, va_list ap)
{
    char prefix[DBG_PREFIX_SIZE];
    make_prefix(prefix, sizeof prefix);
    char *text = format_text(form, ap);
    if (text == nullptr) return nullptr;
    size_t n = strlen(prefix) + strlen(text) + 1;
    char *whole = (char *)xmalloc(n);
    kp_strlcpy(whole, prefix, n);
    kp_strlcat(whole, text, n);
    free(text);
    return whole;
}

/* Texts that report a notice or a warning, never an error worth accruing. */
static int is_notice_or_warning(const char *text)
{
    static const char *const marks[] = {"notice,", "notice:", "warning,", "warning:"};
    for (const char *m : marks)
        if (strstr(text, m) != nullptr) return 1;
    return 0;
}

errinfo *vprinterr(const char *form, va_list ap)
{
    if (form == nullptr) return nullptr;
    char *text = prefixed_text(form, ap);
    if (text == nullptr) return nullptr;
    liblocal_t *t = get_liblocal_t_varp();
    if (t->accrue && !is_notice_or_warning(text)) err_accrue(text);
    msg_print(0, ERR_SEV_ERROR, MSG_DEST_STDERR, "%s", STX_KIND_TEXT, text);
    free(text);
    return nullptr;
}

errinfo *printerr(const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    errinfo *e = vprinterr(form, ap);
    va_end(ap);
    return e;
}

errinfo *vprintinfo(const char *form, va_list ap)
{
    if (form == nullptr) return nullptr;
    char prefix[DBG_PREFIX_SIZE];
    make_prefix(prefix, sizeof prefix);
    kp_fprintf(stdout, "%s", prefix);
    kp_vfprintf(stdout, form, ap);
    return nullptr;
}

errinfo *printinfo(const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    errinfo *e = vprintinfo(form, ap);
    va_end(ap);
    return e;
}

/* BXR_STRICT_LEVEL as a number, or -1 when it is unset or no number. */
static int strict_level(void)
{
    const char *v = kp_getenv("BXR_STRICT_LEVEL");
    if (v == nullptr || *v == '\0') return -1;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < -1 || n > 1000000) return -1;
    return (int)n;
}

int verbprint(int level, const char *form, ...)
{
    if (form == nullptr || Debug < level) return 0;
    int strict = strict_level();
    if (level > 0 && strict != -1 && level != strict) return 0;
    va_list ap;
    va_start(ap, form);
    int n = kp_vfprintf(stderr, form, ap);
    va_end(ap);
    return n;
}

/* ---- debug files ---- */

/* path opened for appending and unbuffered, or null. */
static FILE *open_debug_file(const char *path)
{
    /* A link laid at the name would make the debug lines overwrite its target. */
    /* Debug lines may quote what a run handles: the file is its owner's alone. */
    int fd = kp_open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600, 0);
    if (fd < 0) return nullptr;
    FILE *fp = kp_fdopen(fd, "a");
    if (fp == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
}

void dfopen(const char *path)
{
    if (dbg_process_stream != nullptr && KP_DEBUG_ON(1))
        debugprintf("%s: Warning. An Outfile already exists. Simply ignore it.\n", __func__);
    if (path == nullptr || path[0] == '\0') {
        if (KP_DEBUG_ON(2)) debugprintf("%s: filename is null ... \n", __func__);
        return;
    }
    FILE *fp = open_debug_file(path);
    dbg_process_stream = fp;
    if (fp == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("%s: Unable to open file %s for writing.\n", __func__, path);
        return;
    }
    /* The stream is ours now, whatever was handed in before: dfclose must close it. */
    dbg_process_handed_in = 0;
    if (KP_DEBUG_ON(2)) debugprintf("%s: Opened file %s for dprintf writing.\n", __func__, path);
}

void dfclose(void)
{
    FILE *fp = dbg_process_stream;
    int ours = !dbg_process_handed_in;
    dbg_process_stream = nullptr;
    dbg_process_handed_in = 0;
    if (fp != nullptr && ours && kp_fclose(fp) != 0 && KP_DEBUG_ON(2))
        debugprintf("%s: file stream close failed.\n", __func__);
}

void dfopen_use_existing_filehndl(FILE *stream)
{
    if (stream == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("%s: fhp is null ... \n", __func__);
        return;
    }
    dfclose();
    dbg_process_stream = stream;
    dbg_process_handed_in = 1;
}

void dfopen_at_thread_level(const char *path)
{
    if (dbg_process_stream != nullptr && KP_DEBUG_ON(1))
        debugprintf("dfopen_thread_level: DPRINTF process-level handle already exists. Continue to create a "
                    "thread-level handle.\n");
    if (path == nullptr || path[0] == '\0') {
        if (KP_DEBUG_ON(2)) debugprintf("dfopen_thread_level: filename is null ... \n");
        return;
    }
    liblocal_t *t = get_liblocal_t_varp();
    dbg_thread_block_known();
    if (t->dbg_stream != nullptr && !t->dbg_handed_in) {
        if (KP_DEBUG_ON(1)) debugprintf("dfopen_thread_level: Close the existing handle.\n");
        dfclose_at_thread_level();
    }
    FILE *fp = open_debug_file(path);
    t->dbg_stream = fp;
    t->dbg_handed_in = 0;
    if (fp == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("dfopen_thread_level: Unable to open file %s for writing.\n", path);
        return;
    }
    if (KP_DEBUG_ON(2)) debugprintf("dfopen_thread_level: Opened file %s for dprintf writing.\n", path);
}

void dfclose_at_thread_level(void)
{
    liblocal_t *t = get_liblocal_t_varp();
    dbg_thread_block_known();
    FILE *fp = t->dbg_stream;
    int ours = !t->dbg_handed_in;
    t->dbg_stream = nullptr;
    t->dbg_handed_in = 0;
    if (fp != nullptr && ours && kp_fclose(fp) != 0 && KP_DEBUG_ON(2))
        debugprintf("dfclose_thread_level: file stream close failed.\n");
}

void dfopen_use_existing_thread_filehndl(FILE *stream)
{
    if (stream == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("%s: fhp is null. \n", __func__);
        return;
    }
    dfclose_at_thread_level();
    liblocal_t *t = get_liblocal_t_varp();
    t->dbg_stream = stream;
    t->dbg_handed_in = 1;
}

FILE *dfopen_filehndl(void)
{
    return dbg_process_stream;
}

FILE *dfopen_thread_filehndl(void)
{
    const liblocal_t *t = dbg_thread_block();
    return t != nullptr ? t->dbg_stream : nullptr;
}

struct liblocal_t *dfopen_varp_reset(void)
{
    liblocal_t *t = get_liblocal_t_varp();
    dbg_thread_block_known();
    t->dbg_stream = nullptr;
    t->dbg_handed_in = 0;
    return t;
}

/* ---- time-stamp switches ---- */

void set_timestamps_dprintf(int on)
{
    dbg_timestamps = on;
}

int get_timestamps_dprintf(void)
{
    return dbg_timestamps;
}

void print_timestamps(int on)
{
    msg_timestamps = on;
}

int need_timestamps(void)
{
    return msg_timestamps;
}

/* ---- paths ---- */

size_t preflen(const char *path, const char *prefix)
{
    if (path == nullptr || prefix == nullptr) return 0;
    if (strcmp(prefix, "/") == 0) return path[0] == '/' ? 1 : 0;
    size_t n = strlen(prefix);
    if (n == 0 || strncmp(path, prefix, n) != 0) return 0;
    return path[n] == '/' || path[n] == '\0' ? n : 0;
}
