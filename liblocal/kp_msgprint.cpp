/*
** Message printing and the message logs: msg_print and msg_post, the raw
** and rendered line layouts and their reader, opening and closing the logs,
** the hooks, and the per-thread yrmi message.
*/
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_progress.h"
#include "liblocal/kp_tee.h"
#include "liblocal/kp_dbgintr.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#define MSG_ARG_CUT 8191          /* longest logged value of kinds 0 and 24 */
#define MSG_RELAY_ARG_CUT 511     /* the same in a relayed line */
#define MSG_YRMI_PRINT_MAX 2045   /* longest yrmi text taken from msg_print */
#define MSG_YRMI_POST_MAX 2046    /* longest yrmi text taken from msg_post */
#define MSG_PREFIX_MAX 256        /* longest terminal prefix of msg_print */
#define MSG_HEADER_SIZE 1024      /* room of a raw line's header */
#define MSG_SIZE_MAX_MB 500       /* largest size limit of a message log */
#define MSG_VERSIONS_MAX 100      /* most versions of a message log kept */
#define MSG_DEFAULT_SIZE_MB 2     /* size limit when the log-details query gives none */
#define MSG_DEFAULT_VERSIONS 4    /* versions when the log-details query gives none */
#define MSG_NUMBER_SIZE 16        /* bytes of a number field of msg_render */

/* Values set at start-up and read without a lock afterwards. */
static int msg_log_flags = 0;                  /* MSG_LOG_* */
static msg_post_fn post_func = nullptr;        /* takes over msg_post's logging path */
static msg_audit_fn audit_func = nullptr;      /* gets MSG_DEST_AUDIT posts */
static msg_callback_fn callback_func = nullptr; /* sees every msg_print */
static char *callback_locale = nullptr;        /* heap locale text of the callback, or null */
/* The library's own roll-over, redirection and tee. */
static const msg_log_methods default_log_methods = {check_log_file,   setup_stdfds, setup_stdfds_tee,
                                                   terminate_stdfds_tee, kp_tee_pause, kp_tee_resume};
static msg_log_methods log_methods = default_log_methods; /* null members skip their step */

void msg_log_config(const msg_log_methods *methods)
{
    if (methods == nullptr)
        log_methods = default_log_methods;
    else
        log_methods = *methods;
}

/* ---- bounded line buffers ---- */

/* A text of at most cap - 1 bytes; what does not fit is cut off. */
typedef struct linebuf {
    char *s;     /* the text, always terminated */
    size_t len;  /* bytes used */
    size_t cap;  /* bytes of s */
} linebuf;

static void lb_init(linebuf *b, size_t cap)
{
    b->s = (char *)xmalloc(cap);
    b->s[0] = '\0';
    b->len = 0;
    b->cap = cap;
}

static size_t lb_room(const linebuf *b)
{
    return b->cap - 1 - b->len;
}

static void lb_add(linebuf *b, const char *text, size_t n)
{
    if (n > lb_room(b)) n = lb_room(b);
    memcpy(b->s + b->len, text, n);
    b->len += n;
    b->s[b->len] = '\0';
}

static void lb_puts(linebuf *b, const char *text)
{
    lb_add(b, text, strlen(text));
}

static void __attribute__((format(printf, 2, 3))) lb_printf(linebuf *b, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    int n = vsnprintf(b->s + b->len, b->cap - b->len, form, ap);
    va_end(ap);
    if (n < 0) {
        b->s[b->len] = '\0';
        return;
    }
    b->len += (size_t)n > lb_room(b) ? lb_room(b) : (size_t)n;
}

/* Appends text with its white space left out (program names and the like become one field). */
static void lb_add_nospace(linebuf *b, const char *text)
{
    for (const char *p = text ? text : ""; *p; p++)
        if (!isspace((unsigned char)*p)) lb_add(b, p, 1);
}

/* ---- process state helpers ---- */

/* Severity of a code: a bare severity is its own, otherwise the code's severity digit. */
static int severity_of(int code)
{
    return code <= 5 ? code : (code / 1000) % 10;
}

/* The thread's trace id when lines are to carry it (message-log flag 0x80), else null. */
static const char *line_trace(void)
{
    if (!(msg_log_flags & MSG_LOG_TRACEID)) return nullptr;
    const liblocal_t *t = dbg_thread_block();
    return t != nullptr && t->trace_id != nullptr && t->trace_id[0] != '\0' ? t->trace_id : nullptr;
}

/* A copy of text cut to max bytes, offered as the thread's yrmi message. */
static void offer_yrmi(const char *text, size_t max)
{
    if (text == nullptr || text[0] == '\0') return;
    liblocal_t *t = get_liblocal_t_varp();
    if (t->yrmi_text != nullptr) return;
    size_t n = strnlen(text, max);
    char *copy = (char *)xmalloc(n + 1);
    memcpy(copy, text, n);
    copy[n] = '\0';
    msg_set_yrmimsg(copy);
    free(copy);
}

/* True when fd is open for writing, so a write lock on it can be asked for without a long retry. */
static int lockable(int fd)
{
    if (fd < 0) return 0;
    int fl = fcntl(fd, F_GETFL);
    return fl != -1 && (fl & O_ACCMODE) != O_RDONLY;
}

/* True when text ends with a newline. */
static int ends_line(const char *text)
{
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == '\n';
}

/*
** The stamped writer: the stamp (and the trace id in brackets when given),
** then text, as one write under the stream's file lock so that lines of
** other processes sharing the file do not interleave. A lock that cannot be
** had does not stop the line.
*/
static void stamped_write(FILE *fp, const char *stamp, const char *trace, const char *text, int partial)
{
    if (fp == nullptr || text == nullptr) return;
    /* A text without its newline gets one, or the next stamp would join its line; a partial one waits. */
    const char *nl = partial || ends_line(text) ? "" : "\n";
    size_t n = strlen(stamp) + (trace ? strlen(trace) + 3 : 1) + strlen(text) + 2;
    char *line = (char *)xmalloc(n);
    if (trace != nullptr)
        snprintf(line, n, "%s [%s]%s%s", stamp, trace, text, nl);
    else
        snprintf(line, n, "%s %s%s", stamp, text, nl);
    int fd = fileno(fp);
    /* A progress line on the terminal goes first: the message takes its place. */
    int terminal = fp == stdout || fp == stderr;
    if (terminal) kp_progress_begin_write();
    int locked = lockable(fd) && kp_lockfile(fd, KP_LOCK_EXCLUSIVE) == 0;
    kp_fputs(line, fp);
    fflush(fp);
    if (locked) kp_unlockfile(fd);
    if (terminal) kp_progress_end_write();
    free(line);
}

/* The stamped writer on standard output and standard error as dest asks. */
static void stamped_terminal(int dest, const char *stamp, const char *trace, const char *text)
{
    if (dest & MSG_DEST_STDOUT) stamped_write(stdout, stamp, trace, text, dest & MSG_DEST_PARTIAL);
    if (dest & MSG_DEST_STDERR) stamped_write(stderr, stamp, trace, text, dest & MSG_DEST_PARTIAL);
}

/* ---- raw lines ---- */

/*
** The header of e's raw line: time, message id, severity, type, number,
** thread, pid, activity id, host and program, and with texts set the type
** and severity texts. Host, program and type text lose their white space so
** that every header field stays one field for the reader.
*/
static void raw_header(linebuf *b, const errinfo *e, int texts)
{
    int code = e->code;
    int sev = ERR_CODE_SEVERITY(code);
    int type = ERR_CODE_TYPE(code);
    lb_printf(b, " %lu ", (unsigned long)e->time);
    lb_printf(b, "%d", e->stx.msgnum);
    lb_printf(b, " %d %d %d", sev, type, ERR_CODE_NUMBER(code));
    lb_printf(b, " %u %d %d", e->thread, e->pid, e->activity_id);
    lb_puts(b, " ");
    lb_add_nospace(b, e->host);
    lb_puts(b, " ");
    lb_add_nospace(b, e->program);
    if (texts) {
        lb_puts(b, " ");
        lb_add_nospace(b, err_typedesc(type));
        lb_printf(b, " %s", err_sevdesc(sev));
    }
}

/* Length of the first n bytes of text backed off so that no UTF-8 character is split. */
static size_t utf8_cut(const char *text, size_t n)
{
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return n;
}

/*
** The logged form of one argument value, as a new heap text: kinds 0 and 24
** cut to cut bytes (and, with shorten set, the stored value with them) and
** without newlines, kind 35 without newlines, kind 49 with blanks for its
** newlines, and every other kind (file, host and user names among them) with
** each newline written as backslash and n, so that no value can end the
** record or start a forged one.
*/
static char *logged_value(structext_arg *a, size_t cut, int shorten)
{
    const char *v = a->value != nullptr ? a->value : "";
    size_t len = strlen(v);
    if ((a->kind == STX_KIND_TEXT || a->kind == STX_KIND_ERRTEXT) && len > cut) {
        len = utf8_cut(v, cut);
        if (shorten && a->value != nullptr) a->value[len] = '\0';
    }
    char *out = (char *)xmalloc(2 * len + 1);
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        char c = v[i];
        if (c != '\n') {
            out[o++] = c;
            continue;
        }
        switch (a->kind) {
        case STX_KIND_TEXT:
        case STX_KIND_ERRTEXT:
        case STX_KIND_TIME:
            break;
        case STX_KIND_NESTED:
            out[o++] = ' ';
            break;
        default:
            out[o++] = '\\';
            out[o++] = 'n';
            break;
        }
    }
    out[o] = '\0';
    return out;
}

/*
** The body of a raw line into b: " <formlen> <form> <count>" and
** " <kind> <len> <value>" per argument. Newlines of the form are written as
** backslash and n, a final one dropped. An argument that does not fit whole
** is left out with every one after it.
*/
static void raw_body(linebuf *b, errinfo *e, size_t cut, int shorten)
{
    const char *form = e->stx.form;
    size_t flen = strlen(form);
    char *esc = (char *)xmalloc(2 * flen + 1);
    size_t n = 0;
    for (size_t i = 0; i < flen; i++) {
        if (form[i] == '\n') {
            esc[n++] = '\\';
            esc[n++] = 'n';
        } else {
            esc[n++] = form[i];
        }
    }
    if (n > 2 && esc[n - 2] == '\\' && esc[n - 1] == 'n') n -= 2;
    esc[n] = '\0';
    /* Room for the length field and the count that follow. */
    size_t room = lb_room(b) > 48 ? lb_room(b) - 48 : 0;
    if (n > room) n = utf8_cut(esc, room);
    lb_printf(b, " %zu ", n);
    lb_add(b, esc, n);
    free(esc);

    int count = e->stx.argcount > 0 && e->stx.args != nullptr ? e->stx.argcount : 0;
    lb_printf(b, " %d", count);
    for (int i = 0; i < count; i++) {
        structext_arg *a = e->stx.args[i];
        if (a == nullptr) break;
        char *v = logged_value(a, cut, shorten);
        char head[48];
        size_t vlen = strlen(v);
        int hn = snprintf(head, sizeof head, " %d %lu ", a->kind, (unsigned long)vlen);
        int fits = hn > 0 && (size_t)hn + vlen <= lb_room(b);
        if (fits) {
            lb_add(b, head, (size_t)hn);
            lb_add(b, v, vlen);
        }
        free(v);
        if (!fits) break;
    }
}

/* e's raw line with its newline, as a new heap text. */
static char *raw_line(errinfo *e)
{
    linebuf head, body;
    lb_init(&head, MSG_HEADER_SIZE);
    raw_header(&head, e, 1);
    /* The form and arguments share one buffer; a full one ends the line at byte 18430. */
    lb_init(&body, MSG_LINE_MAX - 1);
    raw_body(&body, e, MSG_ARG_CUT, 1);
    size_t n = head.len + body.len + 2;
    char *line = (char *)xmalloc(n);
    snprintf(line, n, "%s%s\n", head.s, body.s);
    free(head.s);
    free(body.s);
    return line;
}

/* text without one trailing newline, in place. */
static void drop_newline(char *text)
{
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
}

/* e's rendered line (message-log flag 0x40 adds thread, pid and activity id), as a new heap text. */
static char *rendered_line(const errinfo *e)
{
    msg_rendered *r = msg_render(e, nullptr);
    char threads[64] = "";
    if (msg_log_flags & MSG_LOG_THREAD)
        snprintf(threads, sizeof threads, " %u %d %d", e->thread, e->pid, e->activity_id);
    linebuf prog;
    lb_init(&prog, 512);
    lb_add_nospace(&prog, e->program);
    char *text = xstrdup(r->text != nullptr ? r->text : "");
    drop_newline(text);
    int sev = ERR_CODE_SEVERITY(e->code);
    char *line = (char *)xmalloc(MSG_LINE_MAX);
    int n = snprintf(line, MSG_LINE_MAX, "%d %s %s %s %s %s\n", e->stx.msgnum, threads, prog.s,
                     err_typedesc(ERR_CODE_TYPE(e->code)), err_sevdesc(sev), text);
    if (n >= MSG_LINE_MAX) line[MSG_LINE_MAX - 2] = '\n';
    free(text);
    free(prog.s);
    free_rendered_msgs(r);
    return line;
}

/* ---- printing ---- */

/* msg_print's terminal path: printed at once, no errinfo and no file lock. */
static void print_direct(int msgid, int dest, const structext *stx, const char *stamp)
{
    /* The prefix is at most MSG_PREFIX_MAX bytes; a trace id too long for it is cut there. */
    char prefix[MSG_PREFIX_MAX + 1];
    const char *trace = line_trace();
    kp_strlcpy(prefix, stamp, sizeof prefix);
    if (trace != nullptr) {
        kp_strlcat(prefix, " [", sizeof prefix);
        kp_strlcat(prefix, trace, sizeof prefix);
        kp_strlcat(prefix, "]", sizeof prefix);
    }
    kp_strlcat(prefix, " ", sizeof prefix);
    const char *text = render_structext(nullptr, stx);
    if (text == nullptr) return;
    const char *prog = kp_msg_state()->progname;
    if (prog == nullptr) prog = "";
    /* Each message starts a line with its stamp, so each one ends its line too, but for a partial one. */
    const char *nl = (dest & MSG_DEST_PARTIAL) || ends_line(text) ? "" : "\n";
    int terminal = (dest & (MSG_DEST_STDOUT | MSG_DEST_STDERR)) != 0;
    if (terminal) kp_progress_begin_write();
    if (msgid != 0 && MsgForceId == 1) {
        if (dest & MSG_DEST_STDOUT) kp_fprintf(stdout, "%s%d:%s: %s%s", prefix, msgid, prog, text, nl);
        if (dest & MSG_DEST_STDERR) kp_fprintf(stderr, "%s%d:%s: %s%s", prefix, msgid, prog, text, nl);
    } else if (msgid != 0) {
        if (dest & MSG_DEST_STDOUT) kp_fprintf(stdout, "%s%s%s", prefix, text, nl);
        if (dest & MSG_DEST_STDERR) {
            if (dest & MSG_DEST_NOPREFIX)
                kp_fprintf(stderr, "%s%s%s", prefix, text, nl);
            else
                kp_fprintf(stderr, "%s%d:%s: %s%s", prefix, msgid, prog, text, nl);
        }
    } else {
        if (dest & MSG_DEST_STDOUT) kp_fprintf(stdout, "%s%s%s", prefix, text, nl);
        if (dest & MSG_DEST_STDERR) kp_fprintf(stderr, "%s%s%s", prefix, text, nl);
    }
    if (terminal && kp_progress_enabled()) {
        /* Written out before the line may be drawn again. */
        if (dest & MSG_DEST_STDOUT) fflush(stdout);
        if (dest & MSG_DEST_STDERR) fflush(stderr);
    }
    if (terminal) kp_progress_end_write();
}

static int brief_view = 0; /* msg_brief: set once at start-up */

void msg_brief_offer(void)
{
    const char *verbose = getenv("KEL_VERBOSE");
    int asked = verbose != nullptr && verbose[0] != 0 && strcmp(verbose, "0") != 0;
    brief_view = !asked && isatty(STDOUT_FILENO) ? 1 : 0;
}

int msg_brief(void)
{
    return brief_view;
}

void msg_brief_print(const char *form, ...)
{
    if (!brief_view || form == nullptr) return;
    va_list ap;
    va_start(ap, form);
    kp_progress_begin_write();
    vfprintf(stdout, form, ap);
    if (!ends_line(form)) fputc('\n', stdout);
    fflush(stdout);
    kp_progress_end_write();
    va_end(ap);
}

const char *msg_log_path(void)
{
    const liblocal_p *p = get_liblocal_p_varp();
    return p->rendered_log != nullptr ? p->rendered_log_path : nullptr;
}

/* Some failures and the usage are numbered as information: their text keeps them in the brief view. */
static int tells_failure(const char *text)
{
    static const char *const words[] = {"rror",  "ERROR",  "arning", "WARNING", "nable to",
                                        "ailed", "FAILED", "not ",   "Usage:"};
    if (text == nullptr) return 0;
    for (const char *w : words)
        if (strstr(text, w) != nullptr) return 1;
    return 0;
}

int(msg_print)(int msgid, int code, int dest, const char *form, ...)
{
    char stamp[KP_LOG_ENTRY_TIME_SIZE];
    log_entry_time_usec(stamp, sizeof stamp);
    kp_msg_once();
    if (form == nullptr) return 0;

    structext stx = {};
    va_list ap;
    va_start(ap, form);
    msg_vstructext_populate(&stx, msgid, form, ap);
    va_end(ap);

    if (callback_func != nullptr) {
        const char *text = render_structext(callback_locale, &stx);
        callback_func(text ? text : "", msgid, code, dest, 0, 0);
    }
    liblocal_p *p = get_liblocal_p_varp();
    if (p->log_also == 1) dest |= MSG_DEST_LOG;
    if (dest & MSG_DEST_RAWTTY) {
        if (p->raw_log != nullptr) dest = (dest & ~(MSG_DEST_STDOUT | MSG_DEST_STDERR)) | MSG_DEST_LOG;
        dest &= ~MSG_DEST_RAWTTY;
    }
    int sev = severity_of(code);
    /* The brief view: information goes to the log alone; a question (a partial line) is asked still. */
    if (brief_view && (dest & MSG_DEST_STDOUT) && !(dest & (MSG_DEST_STDERR | MSG_DEST_PARTIAL)) &&
        (p->raw_log != nullptr || p->rendered_log != nullptr) && sev <= ERR_SEV_NOTICE &&
        !tells_failure(render_structext(nullptr, &stx)))
        dest = (dest & ~MSG_DEST_STDOUT) | MSG_DEST_LOG;
    if ((dest & MSG_DEST_STDERR) && (sev == ERR_SEV_ERROR || sev == ERR_SEV_CRITICAL)) {
        /* The yrmi message is read by programs, not people: it is never translated. */
        stx.msgnum = 0;
        offer_yrmi(render_structext(nullptr, &stx), MSG_YRMI_PRINT_MAX);
        stx.msgnum = msgid;
    }
    if (need_timestamps() || (dest & (MSG_DEST_LOG | MSG_DEST_RENDERED | MSG_DEST_AUDIT))) {
        int full = code >= 0 && code <= 5 ? code * 1000 : code;
        errinfo *e = msg_create_from_structext(full, &stx);
        msg_post(dest, e);
        err_free(e);
    } else {
        print_direct(msgid, dest, &stx, stamp);
    }
    msg_structext_depopulate(&stx);
    return 0;
}

void (msg_print_help)(int msgid, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    errinfo *e = msg_vcreate(msgid, 50000, form, ap);
    va_end(ap);
    if (e == nullptr) return;
    if (e->text != nullptr) fputs(e->text, stdout);
    err_free(e);
}

int msg_post(int dest, errinfo *e)
{
    kp_msg_once();
    if (e == nullptr || e->stx.form == nullptr) return 0;
    int flags = msg_log_flags;
    /* The tee already copies the terminal into the log. */
    if ((flags & MSG_LOG_TEE) && (dest & MSG_DEST_LOG) && (dest & (MSG_DEST_STDOUT | MSG_DEST_STDERR)))
        dest &= ~MSG_DEST_LOG;
    if (dest & MSG_DEST_AUDIT) {
        msg_auditpost(e);
        return 0;
    }
    int sev = severity_of(e->code);
    if ((dest & MSG_DEST_STDERR) && (sev == ERR_SEV_ERROR || sev == ERR_SEV_CRITICAL))
        offer_yrmi(e->text != nullptr ? e->text : render_structext(nullptr, &e->stx), MSG_YRMI_POST_MAX);

    char stamp[KP_LOG_ENTRY_TIME_SIZE];
    log_entry_time_usec(stamp, sizeof stamp);
    const char *trace = line_trace();
    int ts = need_timestamps();
    int msgid = e->stx.msgnum;
    const char *prog = e->program != nullptr ? e->program : "";

    if (!ts && !(dest & (MSG_DEST_LOG | MSG_DEST_RENDERED))) {
        const char *text = render_structext(nullptr, &e->stx);
        if (text == nullptr) return 0;
        size_t n = strlen(text) + strlen(prog) + 32;
        char *line = (char *)xmalloc(n);
        if (msgid != 0 && MsgForceId == 1) {
            snprintf(line, n, "%d:%s: %s\n", msgid, prog, text);
            stamped_terminal(dest, stamp, trace, line);
        } else if (msgid != 0) {
            snprintf(line, n, "%s\n", text);
            if (dest & MSG_DEST_STDOUT) stamped_write(stdout, stamp, trace, line, dest & MSG_DEST_PARTIAL);
            if (!(dest & MSG_DEST_NOPREFIX)) snprintf(line, n, "%d:%s: %s\n", msgid, prog, text);
            if (dest & MSG_DEST_STDERR) stamped_write(stderr, stamp, trace, line, dest & MSG_DEST_PARTIAL);
        } else {
            stamped_terminal(dest, stamp, trace, text);
        }
        free(line);
        return 0;
    }

    if (post_func != nullptr) return post_func(dest, e);

    liblocal_p *p = get_liblocal_p_varp();
    char *raw = raw_line(e);
    int skip_rendered = 0;
    if (ts) {
        if (!(flags & MSG_LOG_RENDERED)) stamped_terminal(dest, stamp, trace, raw);
    } else {
        const char *text = render_structext(nullptr, &e->stx);
        if (text == nullptr) text = "";
        if (dest & MSG_DEST_STDOUT) stamped_write(stdout, stamp, trace, text, dest & MSG_DEST_PARTIAL);
        if (dest & MSG_DEST_STDERR) {
            if ((dest & MSG_DEST_NOPREFIX) || msgid == 0) {
                stamped_write(stderr, stamp, trace, text, dest & MSG_DEST_PARTIAL);
            } else {
                size_t n = strlen(text) + strlen(prog) + 32;
                char *line = (char *)xmalloc(n);
                snprintf(line, n, "%d:%s:%s", msgid, prog, text);
                stamped_write(stderr, stamp, trace, line, dest & MSG_DEST_PARTIAL);
                free(line);
            }
        }
        if ((flags & MSG_LOG_RENDERED) && !(dest & MSG_DEST_LOG)) skip_rendered = 1;
    }
    if ((dest & MSG_DEST_LOG) && p->raw_log != nullptr) stamped_write(p->raw_log, stamp, trace, raw, 0);
    free(raw);

    if (p->rendered_log != nullptr && !skip_rendered) {
        char *line = rendered_line(e);
        if (ts && (flags & MSG_LOG_RENDERED)) {
            if ((flags & MSG_LOG_TEE) && (dest & MSG_DEST_RENDERED) && (dest & (MSG_DEST_STDOUT | MSG_DEST_STDERR)))
                dest &= ~MSG_DEST_RENDERED;
            stamped_terminal(dest, stamp, trace, line);
        }
        if (dest & (MSG_DEST_LOG | MSG_DEST_RENDERED)) stamped_write(p->rendered_log, stamp, trace, line, 0);
        free(line);
    }
    return 0;
}

void msg_printbuf(const errinfo *e, char *buf, size_t size, const char *locale, int rendered)
{
    if (e == nullptr || e->stx.form == nullptr || buf == nullptr || size == 0) return;
    if (rendered) {
        char stamp[KP_LOG_ENTRY_TIME_SIZE];
        log_entry_time_usec(stamp, sizeof stamp);
        linebuf fields;
        lb_init(&fields, MSG_HEADER_SIZE);
        lb_printf(&fields, " %d %d %d", ERR_CODE_SEVERITY(e->code), ERR_CODE_TYPE(e->code), ERR_CODE_NUMBER(e->code));
        lb_printf(&fields, " %u %d %d ", e->thread, e->pid, e->activity_id);
        lb_add_nospace(&fields, e->host);
        lb_puts(&fields, " ");
        lb_add_nospace(&fields, e->program);
        const char *r = render_structext(locale, &e->stx);
        char *text = xstrdup(r != nullptr ? r : "");
        drop_newline(text);
        snprintf(buf, size, "%s %d %s %s\n", stamp, e->stx.msgnum, fields.s, text);
        free(text);
        free(fields.s);
        return;
    }
    linebuf head, body;
    lb_init(&head, MSG_HEADER_SIZE);
    raw_header(&head, e, 0);
    lb_init(&body, MSG_LINE_MAX - 1);
    /* A relayed message is not the caller's to shorten. */
    raw_body(&body, (errinfo *)e, MSG_RELAY_ARG_CUT, 0);
    snprintf(buf, size, "%s%s", head.s, body.s);
    free(head.s);
    free(body.s);
}

msg_rendered *msg_render(const errinfo *e, const char *locale)
{
    if (e == nullptr) return nullptr;
    msg_rendered *r = (msg_rendered *)xcalloc(1, sizeof *r);
    const int values[] = {e->stx.msgnum, e->code, (int)e->thread, e->pid, e->activity_id};
    char **fields[] = {&r->msgid, &r->code, &r->thread, &r->pid, &r->activity_id};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
        *fields[i] = (char *)xmalloc(MSG_NUMBER_SIZE);
        snprintf(*fields[i], MSG_NUMBER_SIZE, "%d", values[i]);
    }
    r->host = xstrdup(e->host);
    r->program = xstrdup(e->program != nullptr ? e->program : "");
    r->text = render_structext(locale, &e->stx);
    return r;
}

void free_rendered_msgs(msg_rendered *r)
{
    if (r == nullptr) return;
    free(r->msgid);
    free(r->code);
    free(r->thread);
    free(r->pid);
    free(r->activity_id);
    free(r->host);
    free(r->program);
    free(r);
}

/* ---- reading raw lines back ---- */

#define LOGLINE_FIELDS 14  /* stamp, 8 numbers, host, program, type, severity, form length */

/* True when the n bytes at text are a decimal number (an optional '-', then digits). */
static int is_number(const char *text, size_t n)
{
    size_t i = 0;
    if (n > 0 && text[0] == '-') i = 1;
    if (i == n) return 0;
    for (; i < n; i++)
        if (!isdigit((unsigned char)text[i])) return 0;
    return 1;
}

char *render_logline(const char *locale, const char *line)
{
    if (line == nullptr) return nullptr;
    const char *start[LOGLINE_FIELDS];
    size_t len[LOGLINE_FIELDS];
    const char *p = line;
    for (int i = 0; i < LOGLINE_FIELDS; i++) {
        while (*p == ' ') p++;
        if (*p == '\0' || *p == '\n') return nullptr;
        start[i] = p;
        while (*p != '\0' && *p != ' ' && *p != '\n') p++;
        len[i] = (size_t)(p - start[i]);
    }
    for (int i = 1; i <= 8; i++)
        if (!is_number(start[i], len[i])) return nullptr;
    for (int i = 10; i <= 12; i++)
        if (is_number(start[i], len[i])) return nullptr;
    if (!is_number(start[13], len[13])) return nullptr;

    /* The message id (after the time) heads the stbuf; the form length and the rest follow. */
    int msgid = atoi(start[2]);
    size_t rest = strlen(start[13]);
    if (rest > 0 && start[13][rest - 1] == '\n') rest--;
    size_t n = rest + MSG_NUMBER_SIZE + 2;
    char *stbuf = (char *)xmalloc(n);
    int head = snprintf(stbuf, n, "%d ", msgid);
    memcpy(stbuf + head, start[13], rest);
    stbuf[(size_t)head + rest] = '\0';
    structext *s = msg_stbuf_to_structext(stbuf);
    free(stbuf);
    if (s == nullptr) return nullptr;
    char *text = render_structext(locale, s);
    msg_structext_free(s);
    free(s);
    if (text == nullptr) return nullptr;
    char *w = text;
    for (const char *r = text; *r; r++) {
        if (r[0] == '\\' && r[1] == 'n') {
            r++;
            continue;
        }
        *w++ = *r;
    }
    *w = '\0';
    return text;
}

/* Appends the decimal text of v to buf (size bytes) without the C library's formatter. */
static void append_number(char *buf, size_t size, long long v)
{
    char digits[24];
    char *d = digits + sizeof digits;
    *--d = '\0';
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        *--d = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) *--d = '-';
    kp_strlcat(buf, d, size);
}

char *msg_get_static_preamble(char *buf, size_t size)
{
    if (buf == nullptr) return nullptr;
    if (size == 0) return buf;
    kp_msg_data *m = kp_msg_state();
    buf[0] = '\0';
    kp_strlcat(buf, "0 ", size);
    append_number(buf, size, (long long)kp_time(nullptr));
    kp_strlcat(buf, " 1 1 0 0 ", size);
    append_number(buf, size, (long long)getpid());
    kp_strlcat(buf, " 0 ", size);
    kp_strlcat(buf, m->host[0] != '\0' ? m->host : "localhost", size);
    kp_strlcat(buf, " ", size);
    kp_strlcat(buf, m->progname != nullptr && m->progname[0] != '\0' ? m->progname : "unknown", size);
    kp_strlcat(buf, " SYSTEM notice", size);
    return buf;
}

/* ---- message logs ---- */

/* Rolls the log at path over (limit in MiB); 1 when done or not needed, 0 on failure. */
static int roll_over(const char *path, int size_mb, int versions)
{
    if (log_methods.check_log_file == nullptr) return 1;
    char *folder = (char *)xmalloc(KP_PATH_BUFSIZE);
    char *base = (char *)xmalloc(KP_PATH_BUFSIZE);
    int rc = 0;
    if (kp_path_dirname(path, folder, KP_PATH_BUFSIZE) == 0 && kp_path_basename(path, base, KP_PATH_BUFSIZE) == 0)
        rc = log_methods.check_log_file(folder, base, (int64_t)size_mb << 20, versions);
    free(folder);
    free(base);
    return rc;
}

void setup_rendered_logfile(const char *path)
{
    if (path == nullptr) return;
    liblocal_p *p = get_liblocal_p_varp();
    // A log names the files a run touched: its owner's alone.
    FILE *fp = kp_fopen(path, "a", KP_OPEN_BOM_UTF8 | KP_OPEN_PRIVATE);
    if (fp == nullptr) {
        if (Debug > 0 || (KpTrace & 1)) debugprintf("Could not open %s for log rendering.\n", path);
        return;
    }
    setvbuf(fp, nullptr, _IONBF, 0);
    utf8_fp(fp);
    FILE *old = p->rendered_log;
    char *copy = xstrdup(path);
    free(p->rendered_log_path);
    p->rendered_log_path = copy;
    p->rendered_log = fp;
    if (old != nullptr && old != fp) kp_fclose(old);
}

FILE *msg_log_open_custom(const char *path, const char *owner, int flags, int size_mb, int versions,
                          int rollover)
{
    kp_msg_once();
    msg_log_flags = flags;
    liblocal_p *p = get_liblocal_p_varp();

    char *rendered_path = nullptr;
    if (rollover && p->log_dtls_query != nullptr) {
        int qsize = size_mb, qversions = versions, by_size = 0;
        char *when = nullptr;
        errinfo *e = p->log_dtls_query(path, owner, &qsize, &qversions, &rendered_path, &by_size, &when);
        free(when);
        if (e != nullptr) err_free(e);
    }
    if (size_mb > MSG_SIZE_MAX_MB) size_mb = MSG_SIZE_MAX_MB;
    if (versions > MSG_VERSIONS_MAX) versions = MSG_VERSIONS_MAX;

    if (rollover && path != nullptr && !roll_over(path, size_mb, versions))
        msg_print(31580, 2000, MSG_DEST_STDERR, "Unable to roll out old %s, continuing...\n", STX_KIND_PATH, path);
    if (rendered_path != nullptr) {
        roll_over(rendered_path, size_mb, versions);
        setup_rendered_logfile(rendered_path);
        free(rendered_path);
    }
    if (flags & MSG_LOG_ALSO) p->log_also = 1;
    if (path == nullptr) return nullptr;

    FILE *result = nullptr;
    if ((flags & MSG_LOG_REDIRECT) && log_methods.setup_stdfds != nullptr) {
        log_methods.setup_stdfds(path);
        utf8_fp(stdout);
        utf8_fp(stderr);
        result = stdout;
    }
    if ((flags & MSG_LOG_TEE) && log_methods.setup_stdfds_tee != nullptr && log_methods.setup_stdfds_tee(path) == 0)
        result = stdout;
    if (!(flags & MSG_LOG_OPEN)) return result;
    if (flags & MSG_LOG_RENDERED) {
        setup_rendered_logfile(path);
        return p->rendered_log;
    }
    const char *mode = "a";
    if (flags & MSG_LOG_TRUNCATE) mode = (flags & MSG_LOG_READ) ? "w+" : "w";
    FILE *fp = kp_fopen(path, mode, KP_OPEN_BOM_UTF8 | KP_OPEN_PRIVATE);
    if (fp == nullptr) return nullptr;
    setvbuf(fp, nullptr, _IONBF, 0);
    utf8_fp(fp);
    FILE *old = p->raw_log;
    p->raw_log = fp;
    if (old != nullptr && old != fp) kp_fclose(old);
    return fp;
}

FILE *msg_log_open(const char *path, const char *owner, int flags)
{
    int size_mb = MSG_DEFAULT_SIZE_MB, versions = MSG_DEFAULT_VERSIONS, by_size = 0;
    liblocal_p *p = get_liblocal_p_varp();
    if (p->log_dtls_query != nullptr) {
        char *rendered_path = nullptr, *when = nullptr;
        errinfo *e = p->log_dtls_query(path, owner, &size_mb, &versions, &rendered_path, &by_size, &when);
        free(rendered_path);
        free(when);
        if (e != nullptr) err_free(e);
    }
    return msg_log_open_custom(path, owner, flags, size_mb, versions, 1);
}

int msg_log_close(void)
{
    kp_msg_once();
    liblocal_p *p = get_liblocal_p_varp();
    FILE *fp;
    if (msg_log_flags & MSG_LOG_RENDERED) {
        fp = p->rendered_log;
        p->rendered_log = nullptr;
    } else {
        fp = p->raw_log;
        p->raw_log = nullptr;
    }
    if ((msg_log_flags & MSG_LOG_TEE) && log_methods.terminate_stdfds_tee != nullptr &&
        log_methods.terminate_stdfds_tee() != 0 && (Debug > 1 || (KpTrace & 2)))
        debugprintf("The terminate_stdfds_tee call failed.\n");
    if (fp != nullptr) {
        fflush(fp);
        kp_fclose(fp);
    }
    return 0;
}

/* ---- flags and hooks ---- */

void kp_set_msg_log_flags(int flags)
{
    msg_log_flags = flags;
}

int kp_get_msg_log_flags(void)
{
    return msg_log_flags;
}

void msg_set_traceid(const char *text)
{
    liblocal_t *t = get_liblocal_t_varp();
    dbg_thread_block_known();
    char *copy = text != nullptr && text[0] != '\0' ? xstrdup(text) : nullptr;
    free(t->trace_id);
    t->trace_id = copy;
}

void msg_set_post_func(msg_post_fn fn)
{
    post_func = fn;
}

void auditlog_set_post_func(msg_audit_fn fn)
{
    audit_func = fn;
}

errinfo *msg_auditpost(errinfo *e)
{
    return audit_func != nullptr ? audit_func(e) : nullptr;
}

void msg_callback_set(msg_callback_fn fn, const char *locale)
{
    char *copy = locale != nullptr ? xstrdup(locale) : nullptr;
    free(callback_locale);
    callback_locale = copy;
    callback_func = fn;
}

int msg_callback_call(const char *text, long msgid, long code, long dest, long v4, long v5)
{
    return callback_func != nullptr ? callback_func(text, msgid, code, dest, v4, v5) : 0;
}

void setlog_dtls_query_func(msg_log_dtls_query_fn fn)
{
    get_liblocal_p_varp()->log_dtls_query = fn;
}

void msg_tee_pause(void)
{
    if (log_methods.tee_pause != nullptr) log_methods.tee_pause();
}

void msg_tee_resume(void)
{
    if (log_methods.tee_resume != nullptr) log_methods.tee_resume();
}

/* ---- yrmi message ---- */

void msg_set_yrmimsg(const char *text)
{
    if (text == nullptr || text[0] == '\0') return;
    liblocal_t *t = get_liblocal_t_varp();
    if (t->yrmi_text == nullptr) t->yrmi_text = xstrdup(text);
}

void msg_get_yrmimsg(char *buf)
{
    if (buf == nullptr) return;
    liblocal_t *t = get_liblocal_t_varp();
    if (t->yrmi_text == nullptr) return;
    kp_strlcpy(buf, t->yrmi_text, MSG_YRMI_SIZE);
    free(t->yrmi_text);
    t->yrmi_text = nullptr;
}
