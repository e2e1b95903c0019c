/*
** Structured messages: the process message state with its rotating buffers,
** the per-thread ring, capture and rendering of typed arguments, literals,
** and the stbuf, stxdrbuf, errbuf and XML text forms with their parsers.
*/
#include "liblocal/kp_structext.h"
#include "liblocal/kp_locale.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_vallist.h"
#include "liblocal/kpinit.h"

// Keeps messages as data (a number, a printf-style form and typed text arguments), so that they
// can be stored, sent as text and put into a reader's language later. Variadic pairs, text arrays,
// value lists, stbufs and XML become a structext whose strings are heap copies of its own.
// Rendering looks up the translated form and feeds the arguments to i18n_vsnprintf_map through a
// table of fetchers. Results have three kinds of owner: slots of the thread's ring, process-wide
// rotating buffers that later calls overwrite, and heap memory that the caller frees. The rotating
// buffers belong to the process state, which kp_msg_state builds on first use.
int MsgForceId = 0;

/* Nested messages render recursively; deeper ones render as "" so a crafted text cannot exhaust the stack. */
#define STX_NEST_MAX 10

/* Longest number token accepted by the parsers (besides the two leading ones of an stbuf). */
#define STX_TOKEN_MAX 16
/* Longest message-id or form-length token at the start of an stbuf. */
#define STX_LEAD_TOKEN_MAX 256

static kp_msg_data kp_msg_Msg_data;
static kp_once_t kp_msg_Msg_once_control = KP_ONCE_INIT;

// Nested renderings now open on this thread. It cannot live in render_ctx, because each level goes
// through render_stbuf and starts with a fresh context.
static thread_local int render_depth = 0;

/* ---- process message state ---- */

static void msg_state_release(void)
{
    kp_msg_data *m = &kp_msg_Msg_data;
    free(m->progname);
    if (m->lit_lock != nullptr) kp_mutex_destroy(m->lit_lock);
    if (m->render_lock != nullptr) kp_mutex_destroy(m->render_lock);
    free(m->lit_bufs);
    free(m->render_bufs);
    memset(m, 0, sizeof *m);
    // Reset after the wipe, so that a later kp_msg_state call builds the state anew instead of
    // handing out the freed buffers and locks.
    kp_once_reset(&kp_msg_Msg_once_control);
}

/* The host as others know it: the canonical name of gethostname's answer, lower-cased. */
static void find_host(char host[64])
{
    // The fallbacks build on each other: "unknown" stays when gethostname fails, the plain host
    // name stays when the lookup fails or gives no canonical name. Each is cut to 63 bytes.
    kp_strlcpy(host, "unknown", 64);
    char name[256];
    if (gethostname(name, sizeof name) != 0) return;
    // A name that was cut by gethostname may come without a terminator, so one is forced before
    // the text is used.
    name[sizeof name - 1] = '\0';
    kp_strlcpy(host, name, 64);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr) {
        if (res->ai_canonname != nullptr && res->ai_canonname[0] != '\0') kp_strlcpy(host, res->ai_canonname, 64);
        freeaddrinfo(res);
    }
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is
    // undefined.
    for (char *p = host; *p; p++) *p = (char)tolower((unsigned char)*p);
}

// Runs under the once control, so the fields need no lock while they are filled. Both mutexes are
// retried until they exist, which lets the buffer functions lock them without a null check.
static void msg_state_make(void)
{
    kp_msg_data *m = &kp_msg_Msg_data;
    m->lit_bufs = (char(*)[KP_MSG_LITBUF_SIZE])xcalloc(KP_MSG_LITBUF_COUNT, KP_MSG_LITBUF_SIZE);
    m->render_bufs = (char(*)[KP_MSG_RENDERBUF_SIZE])xcalloc(KP_MSG_RENDERBUF_COUNT, KP_MSG_RENDERBUF_SIZE);
    while ((m->lit_lock = kp_mutex_new()) == nullptr) kp_thread_sleep(2000);
    while ((m->render_lock = kp_mutex_new()) == nullptr) kp_thread_sleep(2000);
    char name[256];
    kp_get_progname(name, sizeof name);
    m->progname = xstrdup(name);
    m->pid = (int)getpid();
    find_host(m->host);
    // Only the presence of the variable counts; a value of "0" or an empty one switches the ids on
    // as well.
    if (getenv("BXR_FORCE_MSG_ID") != nullptr) MsgForceId = 1;
    kp_atexit(msg_state_release);
}

int kp_msg_once(void)
{
    kp_once(&kp_msg_Msg_once_control, msg_state_make);
    return 0;
}

// All access to the state goes through here, so that nobody sees the buffers or locks before they
// are made.
kp_msg_data *kp_msg_state(void)
{
    kp_msg_once();
    return &kp_msg_Msg_data;
}

void msg_set_activityID(int id)
{
    kp_msg_state()->activity_id = id;
}

char *msg_next_litbuf(void)
{
    // The buffers are shared by all threads and handed out in a circle. A returned text therefore
    // stays valid only until KP_MSG_LITBUF_COUNT further calls, from whatever thread, have come
    // round to it again; callers that keep it longer must copy it.
    kp_msg_data *m = kp_msg_state();
    kp_mutex_lock(m->lit_lock);
    m->lit_index = m->lit_index + 1 >= KP_MSG_LITBUF_COUNT ? 0 : m->lit_index + 1;
    char *buf = m->lit_bufs[m->lit_index];
    kp_mutex_unlock(m->lit_lock);
    // Done outside the lock, which guards only the index: after the step above the buffer is this
    // caller's until the circle returns to it.
    buf[0] = '\0';
    return buf;
}

char *msg_next_renderbuf(void)
{
    // Same rotation as for literals, but with its own index and lock, so that formatting many
    // numbers into literal buffers does not use up rendered messages.
    kp_msg_data *m = kp_msg_state();
    kp_mutex_lock(m->render_lock);
    m->render_index = m->render_index + 1 >= KP_MSG_RENDERBUF_COUNT ? 0 : m->render_index + 1;
    char *buf = m->render_bufs[m->render_index];
    kp_mutex_unlock(m->render_lock);
    buf[0] = '\0';
    return buf;
}

/* ---- growing text ---- */

/* A heap text that grows; with may_fail set, growth uses realloc and can fail. */
typedef struct textbuf {
    char *s;       /* heap text, always terminated once anything was added */
    size_t len;    /* bytes used, terminator not counted */
    size_t cap;    /* bytes allocated */
    int may_fail;  /* 1: realloc (failure sets failed); 0: never-failing */
    int failed;    /* 1 after a failed growth; further additions are ignored */
} textbuf;

static void tb_add(textbuf *tb, const char *bytes, size_t n)
{
    if (tb->failed) return;
    if (tb->len + n + 1 > tb->cap) {
        // Doubles from 256 until the text and its terminator fit: 600 bytes added to an empty
        // buffer need 601, so the capacity goes 256, 512, 1024.
        size_t cap = tb->cap ? tb->cap : 256;
        while (tb->len + n + 1 > cap) cap *= 2;
        char *grown;
        if (tb->may_fail) {
            grown = (char *)realloc(tb->s, cap);
            if (grown == nullptr) {
                // The old block is still valid after a failed realloc and stays in tb->s, where
                // tb_take frees it. Later additions return at once, so callers test for failure
                // only at the end.
                tb->failed = 1;
                return;
            }
        } else {
            // Grows by allocating and copying. The old terminator is not copied, since a new one
            // is written below.
            grown = (char *)xmalloc(cap);
            if (tb->s != nullptr) memcpy(grown, tb->s, tb->len);
            free(tb->s);
        }
        tb->s = grown;
        tb->cap = cap;
    }
    memcpy(tb->s + tb->len, bytes, n);
    tb->len += n;
    tb->s[tb->len] = '\0';
}

static void tb_str(textbuf *tb, const char *s)
{
    tb_add(tb, s, strlen(s));
}

static void tb_printf(textbuf *tb, const char *form, ...) __attribute__((format(printf, 2, 3)));
// Formats into a small stack buffer first; a result of 64 bytes or more is formatted a second time
// into a heap block of the exact size. A formatting error adds nothing.
static void tb_printf(textbuf *tb, const char *form, ...)
{
    char small[64];
    va_list ap;
    va_start(ap, form);
    int n = vsnprintf(small, sizeof small, form, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n < sizeof small) {
        tb_add(tb, small, (size_t)n);
        return;
    }
    char *big = (char *)xmalloc((size_t)n + 1);
    // The first pass has used up the argument list, so it must be started again.
    va_start(ap, form);
    vsnprintf(big, (size_t)n + 1, form, ap);
    va_end(ap);
    tb_add(tb, big, (size_t)n);
    free(big);
}

/* Hands the text over (null after a failed growth); an untouched buffer gives "". */
static char *tb_take(textbuf *tb)
{
    // After this call the text belongs to the caller and the textbuf must not be added to again.
    if (tb->failed) {
        free(tb->s);
        return nullptr;
    }
    if (tb->s == nullptr) return xstrdup("");
    return tb->s;
}

/* ---- the ring and argument capture ---- */

static structext *next_ring_structext(void)
{
    // Steps the calling thread's ring and empties the slot it lands on. A structext from the ring
    // therefore lives until the ring has gone round once more, and its owner is the ring: callers
    // must not free the struct itself.
    liblocal_t *t = get_liblocal_t_varp();
    t->stx_ring_index = t->stx_ring_index + 1 >= t->stx_ring_count ? 0 : t->stx_ring_index + 1;
    structext *s = t->stx_ring[t->stx_ring_index];
    /* By what the slot holds: a message number is no proof that it is empty. */
    if (s->form != nullptr || s->args != nullptr) {
        if (Debug > 8) fprintf(stderr, "freeing unused structext with msgid %d\n", s->msgnum);
        // Releases the strings of the message that held the slot before; whatever still points
        // into them dangles from here on, which is why the callers finish their captures first.
        msg_structext_free(s);
    }
    memset(s, 0, sizeof *s);
    return s;
}

int32_t msg_structext_msgnum(int id)
{
    // Keeps the marker for a released structext out of live messages: an id that happens to equal
    // it is stored as 0.
    return id == STX_MSGNUM_FREE ? 0 : id;
}

static structext_arg *new_arg(int kind, char *value)
{
    structext_arg *a = (structext_arg *)xmalloc(sizeof *a);
    a->kind = kind;
    a->value = value;
    return a;
}

// Stands in for a missing value, so that the argument list keeps its length and later arguments
// keep their places. The line on stderr names the message whose call passed the null.
static structext_arg *null_arg(int msgid)
{
    fprintf(stderr, "passing null into one of the msg creation calls with msg id %d\n", msgid);
    return new_arg(STX_KIND_TEXT, xstrdup("null"));
}

/* Fills stx (taken as empty) from the pairs in ap by the capture rules. */
static structext *fill_from_pairs(structext *stx, int msgid, const char *form, va_list ap)
{
    // The old contents of stx are overwritten, not freed, so a structext in use must be released
    // before it comes here.
    stx->msgnum = msg_structext_msgnum(msgid);
    stx->form = xstrdup(form);
    // The number of pairs read is dictated by the form, not by the caller: a form with two
    // conversions takes exactly two (int kind, pointer value) pairs from ap.
    int count = get_formatted_args_num(form);
    stx->argcount = 0;
    stx->args = nullptr;
    if (count <= 0) return stx;
    stx->args = (structext_arg **)xcalloc((size_t)count, sizeof(structext_arg *));
    for (int i = 0; i < count; i++) {
        int kind = va_arg(ap, int);
        const void *value = va_arg(ap, const void *);
        structext_arg *a;
        if (kind == STX_KIND_ERRINFO) {
            const errinfo *e = (const errinfo *)value;
            // An errinfo is flattened to an stbuf at once and kept as a nested message, so the
            // structext does not depend on how long the errinfo lives. One without a form gives no
            // stbuf and becomes the "null" text.
            char *st = e != nullptr ? msg_structext_to_stbuf(&e->stx) : nullptr;
            a = st != nullptr ? new_arg(STX_KIND_NESTED, st) : null_arg(msgid);
        } else if (value == nullptr) {
            a = null_arg(msgid);
        } else {
            a = new_arg(kind, xstrdup((const char *)value));
        }
        stx->args[i] = a;
        // Raised with each argument, so that argcount never covers an entry that is not filled
        // yet.
        stx->argcount = i + 1;
    }
    return stx;
}

/*
** Fills stx (taken as empty) from text values. An errinfo can never come
** from a text, so kind 52 is kept as plain text.
*/
static structext *fill_from_texts(structext *stx, int msgid, const char *form, int count, const int *kinds,
                                  const char *const *values)
{
    stx->msgnum = msg_structext_msgnum(msgid);
    stx->form = xstrdup(form);
    stx->argcount = 0;
    stx->args = nullptr;
    if (count <= 0) return stx;
    stx->args = (structext_arg **)xcalloc((size_t)count, sizeof(structext_arg *));
    for (int i = 0; i < count; i++) {
        int kind = kinds[i] == STX_KIND_ERRINFO ? STX_KIND_TEXT : kinds[i];
        stx->args[i] = values[i] != nullptr ? new_arg(kind, xstrdup(values[i])) : null_arg(msgid);
        stx->argcount = i + 1;
    }
    return stx;
}

// Works on a copy of ap, so the caller's list is not advanced. The result is a slot of the
// thread's ring.
structext *msg_vstructext_create(int msgid, const char *form, va_list ap)
{
    if (form == nullptr) return nullptr;
    /* Capture first: an errinfo argument may live in memory the new slot releases. */
    structext tmp;
    va_list cp;
    va_copy(cp, ap);
    fill_from_pairs(&tmp, msgid, form, cp);
    va_end(cp);
    // The struct copy that follows hands the heap strings of tmp over to the slot, so tmp must not
    // be freed.
    structext *s = next_ring_structext();
    *s = tmp;
    return s;
}

structext *(msg_structext_create)(int msgid, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    structext *s = msg_vstructext_create(msgid, form, ap);
    va_end(ap);
    return s;
}

// Unlike the create functions this fills the caller's own structext, which the caller must later
// empty with msg_structext_free or msg_structext_depopulate. Old contents are overwritten without
// being freed.
structext *msg_vstructext_populate(structext *stx, int msgid, const char *form, va_list ap)
{
    if (stx == nullptr || form == nullptr) return nullptr;
    va_list cp;
    va_copy(cp, ap);
    fill_from_pairs(stx, msgid, form, cp);
    va_end(cp);
    return stx;
}

structext *(msg_structext_populate)(structext *stx, int msgid, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    structext *s = msg_vstructext_populate(stx, msgid, form, ap);
    va_end(ap);
    return s;
}

// Builds a ring message from arrays. The count is the caller's and is not compared with the
// conversions in form; when rendering runs out of arguments it uses "null" for texts and 0 for
// numbers.
structext *msg_structext_new(int msgid, const char *form, int count, const int *kinds, const char *const *values)
{
    if (form == nullptr || count < 0) return nullptr;
    if (count > 0 && (kinds == nullptr || values == nullptr)) return nullptr;
    structext tmp;
    fill_from_texts(&tmp, msgid, form, count, kinds, values);
    structext *s = next_ring_structext();
    *s = tmp;
    return s;
}

// Deep copy into dst, whose old contents are dropped without being freed. A null or released src
// leaves dst empty, and a missing value becomes the text "null".
structext *msg_structext_copy(const structext *src, structext *dst)
{
    if (dst == nullptr) return nullptr;
    // Must come before the wipe, which would otherwise destroy the source when both are the same
    // object.
    if (src == dst) return dst;
    memset(dst, 0, sizeof *dst);
    if (src == nullptr || src->form == nullptr) return dst;
    dst->msgnum = msg_structext_msgnum(src->msgnum);
    dst->form = xstrdup(src->form);
    if (src->argcount > 0 && src->args != nullptr) {
        dst->args = (structext_arg **)xcalloc((size_t)src->argcount, sizeof(structext_arg *));
        for (int i = 0; i < src->argcount; i++) {
            const structext_arg *a = src->args[i];
            dst->args[i] = new_arg(a ? a->kind : STX_KIND_TEXT, xstrdup(a && a->value ? a->value : "null"));
        }
        dst->argcount = src->argcount;
    }
    return dst;
}

// Frees the contents but not stx itself, which may be a ring slot or a stack variable; heap
// structs from the stbuf parser need a free of their own afterwards. The pointers are cleared, so
// a second call does nothing.
void msg_structext_free(structext *stx)
{
    if (stx == nullptr) return;
    if (stx->args != nullptr) {
        for (int i = 0; i < stx->argcount; i++) {
            if (stx->args[i] != nullptr) free(stx->args[i]->value);
            free(stx->args[i]);
        }
    }
    free(stx->args);
    free(stx->form);
    stx->args = nullptr;
    stx->form = nullptr;
    stx->argcount = 0;
    stx->msgnum = STX_MSGNUM_FREE;
}

void msg_structext_depopulate(structext *stx)
{
    msg_structext_free(stx);
}

/* ---- value lists ---- */

val *msg_structext_to_vallist(const structext *stx)
{
    // The list is flat: number, form, argument count, then a kind and a value for each argument. A
    // message with two arguments thus gives 3 + 2 * 2 = 7 entries.
    if (stx == nullptr || stx->form == nullptr) return nullptr;
    int count = stx->args != nullptr && stx->argcount > 0 ? stx->argcount : 0;
    vallist list = nullptr;
    val *tail = nullptr;
    char num[32];
    snprintf(num, sizeof num, "%d", stx->msgnum);
    vallist_append(&list, &tail, num);
    vallist_append(&list, &tail, stx->form);
    snprintf(num, sizeof num, "%d", count);
    vallist_append(&list, &tail, num);
    for (int i = 0; i < count; i++) {
        const structext_arg *a = stx->args[i];
        snprintf(num, sizeof num, "%d", a ? a->kind : STX_KIND_TEXT);
        vallist_append(&list, &tail, num);
        vallist_append(&list, &tail, a && a->value ? a->value : "null");
    }
    return list;
}

/* Reads a whole decimal number (optional '-') into *out; 0 when text is anything else. */
static int whole_number(const char *text, int *out)
{
    char *end;
    // strtol reports an overflow only by setting errno and never clears it, so an old error would
    // make a good number look bad.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return 0;
    *out = (int)v;
    return 1;
}

// Reverse of msg_structext_to_vallist, with the result in the thread's ring. Entries after the
// declared pairs are ignored, and a kind that is no number is read as plain text.
structext *msg_vallist_to_structext(const val *list)
{
    if (list == nullptr || list->next == nullptr || list->next->next == nullptr) return nullptr;
    int id, count;
    const val *v = list;
    if (!whole_number(v->text, &id)) return nullptr;
    v = v->next;
    const char *form = v->text;
    v = v->next;
    if (!whole_number(v->text, &count) || count < 0) return nullptr;
    v = v->next;
    /* Count the pairs really there before trusting the declared count. */
    int pairs = 0;
    for (const val *w = v; w != nullptr && w->next != nullptr && pairs < count; w = w->next->next) pairs++;
    if (pairs < count) return nullptr;
    // Reached only when the pairs have been counted, so a huge declared count cannot cause a huge
    // allocation. The extra element avoids a request for zero bytes when count is 0.
    int *kinds = (int *)xcalloc((size_t)count + 1, sizeof(int));
    const char **values = (const char **)xcalloc((size_t)count + 1, sizeof(char *));
    for (int i = 0; i < count; i++, v = v->next->next) {
        if (!whole_number(v->text, &kinds[i])) kinds[i] = STX_KIND_TEXT;
        // Borrowed from the list: msg_structext_new copies each value, so only the arrays are
        // freed afterwards.
        values[i] = v->next->text;
    }
    structext *s = msg_structext_new(id, form, count, kinds, values);
    free(kinds);
    free(values);
    return s;
}

/* ---- literals ---- */

char *msg_mlit_create(int msgid, const char *text)
{
    // Writes the "id:text" notation that render_literal_id reads back: id 12 and text "File" give
    // "12:File". The text is cut at the size of a literal buffer.
    char *buf = msg_next_litbuf();
    snprintf(buf, KP_MSG_LITBUF_SIZE, "%d:%s", msgid, text ? text : "");
    return buf;
}

char *msg_string_to_mlit(const char *text)
{
    return msg_mlit_create(0, text);
}

/* True for the locales whose forms are the English forms written in the code. */
static int locale_is_english(const char *locale)
{
    return strcasecmp(locale, "C") == 0 || strcasecmp(locale, "POSIX") == 0 || strcasecmp(locale, "en_US") == 0 ||
           strcasecmp(locale, "en_US.UTF-8") == 0 || strcasecmp(locale, "en_US.utf8") == 0 ||
           strstr(locale, "English") != nullptr;
}

/* The translation of msgid in locale's catalogue, or the form written in the code. */
static const char *catalogue_form(const char *locale, int msgid, const char *form)
{
    return kp_catgets(locale, msgid, form);
}

// Returns form itself, not a copy, when there is nothing to look up: an id of 0 or below, a null
// locale or an English one. A null locale therefore means the wording in the code, not the user's
// locale.
const char *get_localized_form(int msgid, const char *locale, const char *form)
{
    if (msgid <= 0 || form == nullptr || locale == nullptr || locale_is_english(locale)) return form;
    return catalogue_form(locale, msgid, form);
}

char *msg_lit_create(int msgid, const char *text)
{
    return render_literal_var(msgid, nullptr, text, nullptr);
}

// Here a null locale means the user's own, which is filled in before the lookup. A buf passed in
// must have room for KP_MSG_LITBUF_SIZE bytes, since that size is used for the copy.
char *render_literal_var(int msgid, const char *locale, const char *text, char *buf)
{
    if (buf == nullptr) buf = msg_next_litbuf();
    if (locale == nullptr) locale = kp_get_my_locale();
    const char *form = get_localized_form(msgid, locale, text ? text : "");
    kp_strlcpy(buf, form ? form : "", KP_MSG_LITBUF_SIZE);
    return buf;
}

char *render_literal(int msgid, const char *locale, const char *text, char *buf)
{
    return render_literal_var(msgid, locale, text, buf);
}

/* Reads the message id in front of a literal's ':'; 0 when the text before it is no number. */
static int literal_id(const char *literal, const char *colon, int *id)
{
    const char *p = literal;
    if (*p == '-') p++;
    // Without a digit before the colon, or with more than STX_TOKEN_MAX bytes there, the colon is
    // taken as part of ordinary text.
    if (p == colon || colon - literal > STX_TOKEN_MAX) return 0;
    for (const char *q = p; q < colon; q++)
        if (!isdigit((unsigned char)*q)) return 0;
    *id = atoi(literal);
    return 1;
}

// Only a number before the first colon counts as an id: "12:File" looks up message 12 with "File"
// as its fallback, while "Note: x" is kept whole. Without an id and without a buf the result is
// literal itself, so it lives no longer than the argument. A null literal gives a constant "" and
// leaves buf untouched.
const char *render_literal_id(const char *locale, const char *literal, char *buf)
{
    if (literal == nullptr) return "";
    const char *colon = strchr(literal, ':');
    int id = 0;
    if (colon != nullptr && literal_id(literal, colon, &id)) return render_literal_var(id, locale, colon + 1, buf);
    if (buf == nullptr) return literal;
    kp_strlcpy(buf, literal, KP_MSG_LITBUF_SIZE);
    return buf;
}

// Formats one value into the next literal buffer of the calling thread.
static char *litprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
static char *litprintf(const char *format, ...)
{
    // The buffer comes from the process-wide circle, so the result is good only for short use,
    // such as an argument of the next message call.
    char *buf = msg_next_litbuf();
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, KP_MSG_LITBUF_SIZE, format, ap);
    va_end(ap);
    return buf;
}

char *inttostr(int value)
{
    return litprintf("%d", value);
}

char *uinttostr(unsigned int value)
{
    return litprintf("%u", value);
}

char *longtostr(long value)
{
    return litprintf("%ld", value);
}

char *ulongtostr(unsigned long value)
{
    return litprintf("%lu", value);
}

char *floattostr(double value)
{
    return litprintf("%f", value);
}

char *ptrtostr(const void *value)
{
    return litprintf("%p", value);
}

char *chartostr(int value)
{
    return litprintf("%c", value);
}

/* ---- rendering ---- */

/*
** State of one rendering. Texts fetched for %s are heap copies kept here
** until the form is written, so that more than 200 arguments taking rotating
** buffers cannot overwrite one another.
*/
typedef struct render_ctx {
    const char *locale;         /* locale of the rendering, or null */
    const structext *stx;       /* argument source of a structext rendering, or null */
    int next;                   /* next argument of stx */
    va_list *ap;                /* argument source of a pairs rendering, or null */
    const char *what;           /* "strtxt" or "message", for the unknown-conversion line */
    char **kept;                /* heap texts to free after the rendering */
    int nkept;                  /* used entries of kept */
    int capkept;                /* allocated entries of kept */
} render_ctx;

// Takes ownership of heap and returns the same pointer for use as a %s value. The list grows 8,
// 16, 32 and so on; only the pointer array moves, so texts handed out earlier stay where they are.
static const char *keep_text(render_ctx *c, char *heap)
{
    if (c->nkept == c->capkept) {
        int cap = c->capkept ? c->capkept * 2 : 8;
        char **grown = (char **)xmalloc((size_t)cap * sizeof(char *));
        if (c->kept != nullptr) memcpy(grown, c->kept, (size_t)c->nkept * sizeof(char *));
        free(c->kept);
        c->kept = grown;
        c->capkept = cap;
    }
    c->kept[c->nkept++] = heap;
    return heap;
}

static void drop_kept(render_ctx *c)
{
    for (int i = 0; i < c->nkept; i++) free(c->kept[i]);
    free(c->kept);
    c->kept = nullptr;
    c->nkept = c->capkept = 0;
}

/* The nested message id at the start of an stbuf (for MsgForceId). */
static int stbuf_id(const char *stbuf)
{
    return atoi(stbuf);
}

/* Text of a nested stbuf argument, rendered, with its id when MsgForceId asks for it. */
static const char *nested_text(render_ctx *c, const char *value)
{
    // The depth is counted per thread: the outermost message runs at 0, ten nested levels are
    // rendered, and an argument nested one level deeper becomes "".
    if (render_depth >= STX_NEST_MAX) return "";
    render_depth++;
    const char *r = render_stbuf(c->locale, value);
    render_depth--;
    // Copied to the heap because r lies in a rotating render buffer, which rendering the remaining
    // arguments may reuse before the form is written.
    textbuf tb = {};
    tb_str(&tb, r);
    // The id is put after the text between colons: a nested message 42 reading "disk full" becomes
    // "disk full:42:".
    if (MsgForceId == 1) tb_printf(&tb, ":%d:", stbuf_id(value));
    return keep_text(c, tb_take(&tb));
}

/* Text of an argument for %s, by its kind. */
static const char *text_by_kind(render_ctx *c, int kind, const void *value)
{
    if (value == nullptr) return "null";
    if (kind == STX_KIND_LITERAL && strchr((const char *)value, ':') != nullptr) {
        // A private buffer of full literal size, because render_literal_id copies up to that size
        // into the buffer it is given.
        char *buf = (char *)xmalloc(KP_MSG_LITBUF_SIZE);
        render_literal_id(c->locale, (const char *)value, buf);
        return keep_text(c, buf);
    }
    if (kind == STX_KIND_NESTED) return nested_text(c, (const char *)value);
    // Only in a rendering from pairs is the value a real errinfo pointer. In a structext each
    // value is text, so the same kind there falls through to the plain return.
    if (kind == STX_KIND_ERRINFO && c->ap != nullptr) {
        const errinfo *e = (const errinfo *)value;
        const char *r = render_structext(c->locale, &e->stx);
        return keep_text(c, xstrdup(r ? r : ""));
    }
    // Not copied: the value belongs to the structext or to the caller of render_string, and both
    // outlive the rendering.
    return (const char *)value;
}

/* The next argument of the rendering's source: its kind and value (null when none is left). */
static void next_arg(render_ctx *c, int *kind, const void **value)
{
    *kind = STX_KIND_TEXT;
    *value = nullptr;
    // Each call takes a whole pair, kind before value, as the creation functions do; the order
    // must stay the same on both sides.
    if (c->ap != nullptr) {
        *kind = va_arg(*c->ap, int);
        *value = va_arg(*c->ap, const void *);
        return;
    }
    if (c->stx != nullptr && c->next < c->stx->argcount && c->stx->args != nullptr) {
        const structext_arg *a = c->stx->args[c->next];
        if (a != nullptr) {
            *kind = a->kind;
            *value = a->value;
        }
    }
    // Advanced even when no argument is left. Surplus conversions then keep getting a null value,
    // which the fetchers turn into "null" or 0.
    c->next++;
}

/* A number text for the numeric fetchers; an errinfo handed in as a pair has none. */
static const char *number_text(const render_ctx *c, int kind, const void *value)
{
    // Treating an errinfo pointer as digits would read the bytes of a struct as text, so it counts
    // as 0, like a missing value.
    if (value == nullptr || (kind == STX_KIND_ERRINFO && c->ap != nullptr)) return "0";
    return (const char *)value;
}

// The fetchers ignore the source parameter and take their arguments from the render_ctx in
// context. Each must call next_arg exactly once, or the later conversions would get the wrong
// arguments.
static void fetch_int(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    const char *v = number_text(c, kind, value);
    // A character argument is stored as text, so "A" gives 65, its first byte, and not the number
    // it might spell. The unsigned cast in the next line keeps bytes above 127 positive.
    if (kind == STX_KIND_CHAR && value != nullptr)
        slot->value.i = (unsigned char)v[0];
    else
        slot->value.i = (int32_t)strtol(v, nullptr, 10);
}

static void fetch_unknown(kp_fmt_slot *slot, void *source, void *context)
{
    render_ctx *c = (render_ctx *)context;
    if (KP_DEBUG_ON(2)) debugprintf("Failed to identify %s argument format\n", c->what);
    fetch_int(slot, source, context);
}

static void fetch_uint(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    // Base 0 also accepts the prefixes of C, so "0x1F" gives 31 and "010" gives 8; the signed
    // fetchers read base 10 only.
    slot->value.u = (uint32_t)strtoul(number_text(c, kind, value), nullptr, 0);
}

static void fetch_long(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    slot->value.l = strtol(number_text(c, kind, value), nullptr, 10);
}

static void fetch_llong(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    slot->value.ll = strtoll(number_text(c, kind, value), nullptr, 10);
}

static void fetch_double(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    slot->value.d = strtod(number_text(c, kind, value), nullptr);
}

static void fetch_ldouble(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    slot->value.ld = strtold(number_text(c, kind, value), nullptr);
}

static void fetch_text(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    slot->value.s = text_by_kind(c, kind, value);
}

static void fetch_ptr(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    void *p = nullptr;
    // As for numbers, an errinfo from a pair is not text and must not reach sscanf; it prints as a
    // null pointer.
    const char *v = kind == STX_KIND_ERRINFO && c->ap != nullptr ? nullptr : (const char *)value;
    if (v == nullptr || sscanf(v, "%p", &p) != 1) {
        p = nullptr;
        if (KP_DEBUG_ON(2))
            debugprintf("Unable to parse the voidptr parameter in '%s': '%s'.\n", v ? v : "<null>", strerror(errno));
    }
    slot->value.p = p;
}

static void fetch_ulong(kp_fmt_slot *slot, void *, void *context)
{
    render_ctx *c = (render_ctx *)context;
    int kind;
    const void *value;
    next_arg(c, &kind, &value);
    slot->value.ul = strtoul(number_text(c, kind, value), nullptr, 0);
}

// The position in this table selects the fetcher for a conversion's type, so entries cannot be
// reordered on their own. Entry 0 serves conversions of unknown type and reads them as int.
static const kp_fmt_fetcher text_fetchers[KP_FMT_TYPES] = {
    fetch_unknown, fetch_int, fetch_uint, fetch_long, fetch_llong,
    fetch_double, fetch_ldouble, fetch_text, fetch_ptr, fetch_ulong,
};

/* Renders form with the context's arguments into buf (size bytes, size - 1 used). */
static void render_into(char *buf, size_t size, const char *form, render_ctx *c)
{
    buf[0] = '\0';
    i18n_vsnprintf_map(buf, size - 1, nullptr, text_fetchers, c, form, nullptr);
    buf[size - 1] = '\0';
    // Only now may the kept texts go: until the form was written the %s slots still pointed at
    // them.
    drop_kept(c);
}

// Returns a rotating render buffer that the caller must not free, or null when there is no form.
// Longer texts are cut at the buffer's size.
char *render_structext(const char *locale, const structext *stx)
{
    if (stx == nullptr || stx->form == nullptr) return nullptr;
    char *buf = msg_next_renderbuf();
    const char *form = get_localized_form(stx->msgnum, locale, stx->form);
    // Without arguments the form is copied as it stands and never interpreted, so plain text
    // wrapped as a message keeps its '%' signs and no conversion asks for a missing argument.
    if (stx->argcount <= 0) {
        kp_strlcpy(buf, form, KP_MSG_RENDERBUF_SIZE);
        return buf;
    }
    render_ctx c = {};
    c.locale = locale;
    c.stx = stx;
    c.what = "strtxt";
    render_into(buf, KP_MSG_RENDERBUF_SIZE, form, &c);
    return buf;
}

// For texts that must outlive the rotating buffers: *out becomes a heap string that the caller
// frees. It is set to null first, so it has a defined value for a null or released stx too.
void render_structext_dynamic(char **out, const char *locale, const structext *stx)
{
    if (out == nullptr) return;
    *out = nullptr;
    if (stx == nullptr || stx->form == nullptr) return;
    const char *form = get_localized_form(stx->msgnum, locale, stx->form);
    // The form alone always fits, and KP_MSG_RENDERBUF_SIZE bytes are left for what the arguments
    // add; anything beyond that is cut.
    size_t size = strlen(form) + KP_MSG_RENDERBUF_SIZE;
    char *buf = (char *)xcalloc(1, size);
    if (stx->argcount <= 0) {
        kp_strlcpy(buf, form, size);
    } else {
        render_ctx c = {};
        c.locale = locale;
        c.stx = stx;
        c.what = "strtxt";
        render_into(buf, size, form, &c);
    }
    *out = buf;
}

char *(render_string)(int msgid, const char *locale, const char *form, ...)
{
    if (form == nullptr) return nullptr;
    char *buf = msg_next_renderbuf();
    const char *lform = get_localized_form(msgid, locale, form);
    // The pairs passed by the caller are counted on the form in the code. Without conversions
    // there, ap is never started and the translated form is copied as plain text.
    if (get_formatted_args_num(form) <= 0) {
        kp_strlcpy(buf, lform, KP_MSG_RENDERBUF_SIZE);
        return buf;
    }
    va_list ap;
    va_start(ap, form);
    render_ctx c = {};
    c.locale = locale;
    c.ap = &ap;
    c.what = "message";
    render_into(buf, KP_MSG_RENDERBUF_SIZE, lform, &c);
    va_end(ap);
    return buf;
}

// A text that cannot be parsed, or a null one, gives an empty buffer and not null, so the result
// can be used as a string without a check.
char *render_stbuf(const char *locale, const char *stbuf)
{
    structext *s = msg_stbuf_to_structext(stbuf);
    if (s == nullptr) {
        char *buf = msg_next_renderbuf();
        return buf;
    }
    char *r = render_structext(locale, s);
    // The parser returns a heap struct, so its contents and the struct itself are freed
    // separately. The rendered text lies in a render buffer and stays valid.
    msg_structext_free(s);
    free(s);
    return r;
}

/* ---- stbuf ---- */

/* Appends the argument part of an stbuf: " count" and " kind len value" each. */
static void add_stbuf_args(textbuf *tb, const structext *stx, int cut)
{
    // A message without arguments gets no count at all, so its stbuf ends right after the form.
    if (stx->argcount <= 0 || stx->args == nullptr) return;
    tb_printf(tb, " %d", stx->argcount);
    for (int i = 0; i < stx->argcount; i++) {
        const structext_arg *a = stx->args[i];
        const char *v = a && a->value ? a->value : "null";
        size_t n = strlen(v);
        // The length written is the one after the cut, so the notation stays consistent. Only
        // stbufs are cut; the stxdrbuf form passes 0 and keeps whole values.
        if (cut && n > KP_STBUF_VALUE_MAX) n = KP_STBUF_VALUE_MAX;
        tb_printf(tb, " %d %lu ", a ? a->kind : STX_KIND_TEXT, (unsigned long)n);
        tb_add(tb, v, n);
    }
}

char *msg_structext_to_stbuf(const structext *stx)
{
    if (stx == nullptr || stx->form == nullptr) return nullptr;
    textbuf tb = {};
    // Lengths stand before the texts, so form and values may hold blanks or digits without any
    // escaping. Id 7, form "Hi %s" and the value "Bob" of kind k give "7 5 Hi %s 1 k 3 Bob".
    tb_printf(&tb, "%d %lu ", stx->msgnum, (unsigned long)strlen(stx->form));
    tb_str(&tb, stx->form);
    add_stbuf_args(&tb, stx, 1);
    return tb_take(&tb);
}

/*
** Reads a number token of 1..max bytes at *p that ends at a blank (which is
** skipped) or, with at_end_ok, at end. Signed tokens may begin with '-'.
** Returns 1 and the value, or 0 for anything else.
*/
static int read_number(const char **p, const char *end, size_t max, int is_signed, int at_end_ok, long long lo,
                       long long hi, long long *out)
{
    const char *s = *p;
    const char *q = s;
    while (q < end && *q != ' ' && (size_t)(q - s) <= max) q++;
    size_t n = (size_t)(q - s);
    // The scan above gives up one byte past max, so a long run without a blank is refused without
    // being read to its end.
    if (n == 0 || n > max) return 0;
    if (q == end && !at_end_ok) return 0;
    const char *d = s;
    if (is_signed && *d == '-') d++;
    // A lone "-" has no digits and is refused.
    if (d == q) return 0;
    long long v = 0;
    for (const char *x = d; x < q; x++) {
        if (!isdigit((unsigned char)*x)) return 0;
        // Checked before the multiplication, so that v * 10 + 9 can never exceed LLONG_MAX; signed
        // overflow would be undefined.
        if (v > (LLONG_MAX - 9) / 10) return 0;
        v = v * 10 + (*x - '0');
    }
    if (d != s) v = -v;
    if (v < lo || v > hi) return 0;
    *out = v;
    *p = q < end ? q + 1 : q;
    return 1;
}

/*
** Parses the stbuf in [text, end) into a new heap structext. Every length
** and count is checked against the bytes actually there before anything is
** allocated for it.
*/
static structext *parse_stbuf(const char *text, const char *end)
{
    const char *p = text;
    long long id, formlen;
    /* The message id: "0" exactly, or a number that does not start with 0. */
    if (!read_number(&p, end, STX_LEAD_TOKEN_MAX, 1, 0, INT_MIN, INT_MAX, &id)) return nullptr;
    // For "0 " the parser has moved exactly two bytes. Other spellings of zero, such as "00 " or
    // "-0 ", are longer and are refused.
    if (id == 0 && p - text != 2) return nullptr;
    if (!read_number(&p, end, STX_LEAD_TOKEN_MAX, 0, 0, 1, INT_MAX, &formlen)) return nullptr;
    // Compared with the bytes left before the allocation, so a text that claims a form of two
    // billion bytes costs nothing.
    if (formlen > end - p) return nullptr;
    char *form = (char *)xmalloc((size_t)formlen + 1);
    memcpy(form, p, (size_t)formlen);
    form[formlen] = '\0';
    p += formlen;

    structext *s = (structext *)xcalloc(1, sizeof *s);
    s->msgnum = msg_structext_msgnum((int)id);
    s->form = form;
    // A text that ends after the form is accepted whatever conversions the form holds. It yields
    // argcount 0, and the renderers then copy the form unchanged.
    if (p == end) return s;
    if (*p != ' ') goto refuse;
    p++;
    {
        long long count;
        int expected = get_formatted_args_num(form);
        if (!read_number(&p, end, STX_TOKEN_MAX, 0, 1, 0, INT_MAX, &count)) goto refuse;
        // Once an argument part is present its count must match the conversions in the form, so
        // each conversion has its own argument.
        if (count != expected) goto refuse;
        /* Each argument needs at least " k l " (five bytes) of the text. */
        if (count > (end - p) / 5 + 1) goto refuse;
        if (count == 0) {
            // With a count of 0 nothing may follow, not even a blank: "0 2 hi 0" is accepted, "0 2
            // hi 0 " is not.
            if (p != end || p[-1] == ' ') goto refuse;
            return s;
        }
        s->args = (structext_arg **)xcalloc((size_t)count, sizeof(structext_arg *));
        // read_number also accepts a count that ends the text; with arguments to come there must
        // have been a blank, and something after it.
        if (p == end || p[-1] != ' ') goto refuse;
        for (long long i = 0; i < count; i++) {
            long long kind, len;
            if (i > 0) {
                if (p == end || *p != ' ') goto refuse;
                p++;
            }
            if (!read_number(&p, end, STX_TOKEN_MAX, 1, 0, INT_MIN, INT_MAX, &kind)) goto refuse;
            if (!read_number(&p, end, STX_TOKEN_MAX, 0, 1, 0, INT_MAX, &len)) goto refuse;
            // The length must be followed by its blank even when it is 0, so an empty last value
            // leaves a trailing blank in the text. A value longer than the rest is refused before
            // it is copied.
            if (p[-1] != ' ' || len > end - p) goto refuse;
            char *v = (char *)xmalloc((size_t)len + 1);
            memcpy(v, p, (size_t)len);
            v[len] = '\0';
            p += len;
            /* An errinfo can never come from a text. */
            s->args[i] = new_arg(kind == STX_KIND_ERRINFO ? STX_KIND_TEXT : (int)kind, v);
            // Counts only finished arguments, so that the refuse path frees exactly what was
            // built.
            s->argcount = (int32_t)(i + 1);
        }
        if (p != end) goto refuse;
    }
    return s;
refuse:
    msg_structext_free(s);
    free(s);
    return nullptr;
}

// The result is a heap struct and not a ring slot: the caller empties it with msg_structext_free
// and then frees the struct.
structext *msg_stbuf_to_structext(const char *stbuf)
{
    if (stbuf == nullptr) return nullptr;
    return parse_stbuf(stbuf, stbuf + strlen(stbuf));
}

// Returns heap text for the caller to free. The temporary structext lives on the stack and only
// its contents are released.
char *(msg_stbuf_create)(int msgid, const char *form, ...)
{
    if (form == nullptr) return nullptr;
    structext tmp = {};
    va_list ap;
    va_start(ap, form);
    fill_from_pairs(&tmp, msgid, form, ap);
    va_end(ap);
    char *out = msg_structext_to_stbuf(&tmp);
    msg_structext_free(&tmp);
    return out;
}

char *(msg_stbuf_populate)(int msgid, char *buf, size_t size, const char *form, ...)
{
    if (buf == nullptr || size == 0) return nullptr;
    buf[0] = '\0';
    char *st = nullptr;
    if (form != nullptr) {
        structext tmp = {};
        va_list ap;
        va_start(ap, form);
        fill_from_pairs(&tmp, msgid, form, ap);
        va_end(ap);
        st = msg_structext_to_stbuf(&tmp);
        msg_structext_free(&tmp);
    }
    // An stbuf is never stored in part, because its lengths would no longer match. If it does not
    // fit with its terminator, or form is null, a short message naming the id takes its place.
    if (st != nullptr && strlen(st) < size) {
        memcpy(buf, st, strlen(st) + 1);
    } else {
        char text[64];
        snprintf(text, sizeof text, "stbuf overflow, msgID:%d", msgid);
        // The replacement is an stbuf too: id 42 gives "0 24 stbuf overflow, msgID:42", where 24
        // is the length of the text.
        snprintf(buf, size, "0 %lu %s", (unsigned long)strlen(text), text);
    }
    free(st);
    return buf;
}

// Wraps plain text as the form of a message with id 0: "hello" becomes "0 5 hello". Text over
// KP_STBUF_VALUE_MAX bytes is cut. The caller frees the result.
char *msg_string_to_stbuf(const char *text)
{
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    if (n > KP_STBUF_VALUE_MAX) n = KP_STBUF_VALUE_MAX;
    textbuf tb = {};
    tb_printf(&tb, "0 %d ", (int)n);
    tb_add(&tb, text, n);
    return tb_take(&tb);
}

// Turns an "id:text" literal into an stbuf by splitting at the first colon: "12:File" becomes "12
// 4 File". Without a colon the result is null.
char *msg_idlit_to_stbuf(const char *literal)
{
    if (literal == nullptr) return nullptr;
    const char *colon = strchr(literal, ':');
    if (colon == nullptr) return nullptr;
    textbuf tb = {};
    tb_printf(&tb, "%d %lu ", atoi(literal), (unsigned long)strlen(colon + 1));
    tb_str(&tb, colon + 1);
    return tb_take(&tb);
}

// Goes through the stbuf notation, so the same limits hold: long text is cut, and an empty text
// gives null because the parser wants a form of at least one byte. The result is a heap struct.
structext *msg_string_to_structext(const char *text)
{
    char *st = msg_string_to_stbuf(text);
    if (st == nullptr) return nullptr;
    structext *s = msg_stbuf_to_structext(st);
    free(st);
    return s;
}

/* ---- stxdrbuf and errbuf ---- */

char *msg_structext_to_stxdrbuf(const structext *stx, size_t *rendered_len)
{
    // Set before anything can fail, so the caller reads 0 when null is returned.
    if (rendered_len != nullptr) *rendered_len = 0;
    char *rendered = nullptr;
    // The null locale keeps the wording of the code in the rendered part.
    render_structext_dynamic(&rendered, nullptr, stx);
    // Also covers a null or released stx, which gives no rendering; from here on stx and its form
    // can be used.
    if (rendered == nullptr) return nullptr;
    size_t rlen = strlen(rendered);
    textbuf tb = {};
    tb_add(&tb, rendered, rlen);
    free(rendered);
    // The readable text comes first and the structure after one blank: "Hi Bob" is followed by " 7
    // 5 Hi %s 1 k 3 Bob". Since the text may hold blanks itself, only rendered_len (6 here) tells
    // where it ends, and the caller has to keep that number for the way back.
    tb_printf(&tb, " %d %lu ", stx->msgnum, (unsigned long)strlen(stx->form));
    tb_str(&tb, stx->form);
    add_stbuf_args(&tb, stx, 0);
    if (rendered_len != nullptr) *rendered_len = rlen;
    return tb_take(&tb);
}

structext *msg_stxdrbuf_to_structext(const char *text, structext *dst, size_t rendered_len)
{
    if (text == nullptr || dst == nullptr) return nullptr;
    size_t total = strlen(text);
    // There must be at least a separator after the rendered text. A text that ends there has no
    // structure to read.
    if (rendered_len >= total) return nullptr;
    structext *s = parse_stbuf(text + rendered_len + 1, text + total);
    if (s == nullptr) return nullptr;
    *dst = *s;
    // The strings now belong to dst, so only the outer struct is freed. The old contents of dst
    // were overwritten without being freed, and on failure dst is untouched.
    free(s);
    return dst;
}

char *msg_errinfo_to_errbuf(const errinfo *e, size_t *text_len)
{
    if (text_len != nullptr) *text_len = 0;
    if (e == nullptr || e->text == nullptr) return nullptr;
    // Code 0 with an empty text counts as no error at all, so there is nothing to store.
    if (e->code == 0 && e->text[0] == '\0') return nullptr;
    if (text_len != nullptr) *text_len = strlen(e->text);
    // Without a structured message only the text is returned. msg_errbuf_to_errinfo refuses such a
    // result, as nothing follows its text_len bytes.
    if (e->stx.form == nullptr) return xstrdup(e->text);
    char *st = msg_structext_to_stbuf(&e->stx);
    // One byte longer than the field, so that a host filling it completely is still terminated for
    // %s.
    char host[sizeof e->host + 1];
    memcpy(host, e->host, sizeof e->host);
    host[sizeof e->host] = '\0';
    const char *prog = e->program ? e->program : "";
    textbuf tb = {};
    tb_str(&tb, e->text);
    // After the text come time, thread, pid, activity id, host, length of the program name, the
    // name and the stbuf, each after one blank. The name has its length in front because it may
    // hold blanks; the host is read up to the next blank.
    tb_printf(&tb, " %ld %d %d %d %s %lu ", (long)e->time, (int)e->thread, (int)e->pid, (int)e->activity_id, host,
              (unsigned long)strlen(prog));
    tb_str(&tb, prog);
    tb_str(&tb, " ");
    tb_str(&tb, st);
    free(st);
    return tb_take(&tb);
}

/* Reads a token of at most max bytes (possibly empty) ending at a blank, which is skipped. */
static int read_word(const char **p, const char *end, size_t max, const char **word, size_t *len)
{
    const char *q = *p;
    while (q < end && *q != ' ' && (size_t)(q - *p) <= max) q++;
    if (q == end || *q != ' ' || (size_t)(q - *p) > max) return 0;
    *word = *p;
    *len = (size_t)(q - *p);
    *p = q + 1;
    return 1;
}

// Parses everything before it writes to dst, so on failure dst is unchanged. On success its old
// pointers are overwritten, not freed. The error code is not part of the notation and dst->code is
// left as it was.
errinfo *msg_errbuf_to_errinfo(const char *text, errinfo *dst, size_t text_len)
{
    if (text == nullptr || dst == nullptr) return nullptr;
    size_t total = strlen(text);
    if (text_len >= total) return nullptr;
    const char *end = text + total;
    const char *p = text + text_len + 1;
    long long tm, thread, pid, act, proglen;
    const char *host;
    size_t hostlen;
    if (!read_number(&p, end, 32, 1, 0, LLONG_MIN + 1, LLONG_MAX, &tm)) return nullptr;
    // The thread was written as a signed int, so large values come back negative: 4000000000 is
    // written as -294967296, and the cast to uint32_t below restores it. The range also admits the
    // unsigned spelling.
    if (!read_number(&p, end, STX_TOKEN_MAX, 1, 0, INT_MIN, UINT32_MAX, &thread)) return nullptr;
    if (!read_number(&p, end, STX_TOKEN_MAX, 1, 0, INT_MIN, INT_MAX, &pid)) return nullptr;
    if (!read_number(&p, end, STX_TOKEN_MAX, 1, 0, INT_MIN, INT_MAX, &act)) return nullptr;
    // One byte less than the field, so the zero fill below always leaves a terminator. An empty
    // host is accepted.
    if (!read_word(&p, end, sizeof dst->host - 1, &host, &hostlen)) return nullptr;
    if (!read_number(&p, end, STX_TOKEN_MAX, 0, 0, 0, INT_MAX, &proglen)) return nullptr;
    /* The program, one blank, and an stbuf of at least "0 1 x". */
    if (proglen > end - p - 1 || p[proglen] != ' ') return nullptr;
    const char *prog = p;
    structext *s = parse_stbuf(p + proglen + 1, end);
    if (s == nullptr) return nullptr;

    dst->text = (char *)xmalloc(text_len + 1);
    memcpy(dst->text, text, text_len);
    dst->text[text_len] = '\0';
    dst->time = (int64_t)tm;
    dst->thread = (uint32_t)thread;
    dst->pid = (int32_t)pid;
    dst->activity_id = (int32_t)act;
    memset(dst->host, 0, sizeof dst->host);
    memcpy(dst->host, host, hostlen);
    if (proglen > 0) {
        dst->program = (char *)xmalloc((size_t)proglen + 1);
        memcpy(dst->program, prog, (size_t)proglen);
        dst->program[proglen] = '\0';
    } else {
        dst->program = nullptr;
    }
    // Moves the parsed message with its strings into dst, after which only the outer struct
    // remains to be freed.
    dst->stx = *s;
    free(s);
    return dst;
}

/* ---- XML element MSG ---- */

static void xml_escape(textbuf *tb, const char *s)
{
    // Escaping quotes and angle brackets is what lets the parser find attribute ends and the
    // closing tag by plain search: neither can occur inside an escaped value.
    for (; *s; s++) {
        switch (*s) {
        case '&': tb_str(tb, "&amp;"); break;
        case '"': tb_str(tb, "&quot;"); break;
        case '\'': tb_str(tb, "&apos;"); break;
        case '<': tb_str(tb, "&lt;"); break;
        case '>': tb_str(tb, "&gt;"); break;
        default: tb_add(tb, s, 1); break;
        }
    }
}

char *msg_structext_to_xmlstr(const structext *stx)
{
    if (stx == nullptr || stx->form == nullptr) return nullptr;
    int count = stx->args != nullptr && stx->argcount > 0 ? stx->argcount : 0;
    textbuf tb = {};
    // The one notation whose growth may fail: when memory runs out the result is null, so callers
    // have to check it even for a valid stx.
    tb.may_fail = 1;
    tb_printf(&tb, "<MSG id=\"%d\" form=\"", stx->msgnum);
    xml_escape(&tb, stx->form);
    tb_printf(&tb, "\" argcount=\"%d\"> ", count);
    if (count > 0) {
        tb_str(&tb, " <MSGARGS> ");
        for (int i = 0; i < count; i++) {
            const structext_arg *a = stx->args[i];
            tb_str(&tb, " <MSGARG arg=\"");
            xml_escape(&tb, a && a->value ? a->value : "null");
            tb_printf(&tb, "\" argdesc=\"%d\"/> ", a ? a->kind : STX_KIND_TEXT);
        }
        tb_str(&tb, " </MSGARGS> ");
    }
    tb_str(&tb, "</MSG>");
    return tb_take(&tb);
}

char *(msg_xmlstr_create)(int msgid, const char *form, ...)
{
    if (form == nullptr) return nullptr;
    structext tmp = {};
    va_list ap;
    va_start(ap, form);
    fill_from_pairs(&tmp, msgid, form, ap);
    va_end(ap);
    char *out = msg_structext_to_xmlstr(&tmp);
    msg_structext_free(&tmp);
    return out;
}

// Returns a rotating literal buffer, not heap text. The element is cut when it exceeds that
// buffer, and a failed conversion gives "".
char *(msg_xmlbuf_create)(int msgid, const char *form, ...)
{
    if (form == nullptr) return nullptr;
    structext tmp = {};
    va_list ap;
    va_start(ap, form);
    fill_from_pairs(&tmp, msgid, form, ap);
    va_end(ap);
    char *xml = msg_structext_to_xmlstr(&tmp);
    msg_structext_free(&tmp);
    char *buf = msg_next_litbuf();
    kp_strlcpy(buf, xml ? xml : "", KP_MSG_LITBUF_SIZE);
    free(xml);
    return buf;
}

char *msg_stbuf_to_xmlstr(const char *stbuf)
{
    structext *s = msg_stbuf_to_structext(stbuf);
    if (s == nullptr) return nullptr;
    char *out = msg_structext_to_xmlstr(s);
    msg_structext_free(s);
    free(s);
    return out;
}

/* First occurrence of needle in [from, end), or null. */
static const char *find_in(const char *from, const char *end, const char *needle)
{
    size_t n = strlen(needle);
    // Checked first, since a start beyond end would make the unsigned length in the loop huge.
    if (from == nullptr || from > end) return nullptr;
    for (const char *p = from; (size_t)(end - p) >= n; p++)
        if (memcmp(p, needle, n) == 0) return p;
    return nullptr;
}

/* The last '"' in [from, before), or null. */
static const char *last_quote(const char *from, const char *before)
{
    // Searches backwards from the next attribute's name, which gives the closing quote of the
    // value before it whatever the spacing in between.
    for (const char *p = before; p > from;)
        if (*--p == '"') return p;
    return nullptr;
}

/* Heap copy of [from, to) with the five entities turned back into their characters. */
static char *xml_unescape(const char *from, const char *to)
{
    static const struct {
        const char *entity;
        char c;
    } entities[] = {{"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    // Each entity shrinks to one character, so the result is never longer than the input.
    char *out = (char *)xmalloc((size_t)(to - from) + 1);
    char *o = out;
    for (const char *p = from; p < to;) {
        int done = 0;
        if (*p == '&') {
            for (const auto &e : entities) {
                size_t n = strlen(e.entity);
                if ((size_t)(to - p) >= n && memcmp(p, e.entity, n) == 0) {
                    *o++ = e.c;
                    p += n;
                    done = 1;
                    break;
                }
            }
        }
        // Replaced characters are not looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
        // An unknown entity is copied character by character.
        if (!done) *o++ = *p++;
    }
    *o = '\0';
    return out;
}

/* Reads the decimal number at p (before end); 0 when there is none. */
static int xml_number(const char *p, const char *end, int *out)
{
    const char *q = p;
    if (q < end && *q == '-') q++;
    if (q >= end || !isdigit((unsigned char)*q)) return 0;
    long long v = 0;
    for (; q < end && isdigit((unsigned char)*q); q++) {
        v = v * 10 + (*q - '0');
        // Tested after each digit, so v stays far below the limit of long long however many digits
        // follow.
        if (v > INT_MAX) return 0;
    }
    *out = (int)(*p == '-' ? -v : v);
    return 1;
}

/*
** Reads the MSG element at start (which points at "<MSG ") into stx (taken
** as empty). *after gets the end of the element, or null when no end tag
** follows. Returns 1, or 0 when the element is incomplete or its argument
** count does not match.
*/
static int parse_xml_element(const char *start, structext *stx, const char **after)
{
    // The full tag with its '>' cannot match "</MSGARGS>". Every later search stops at this
    // position, so attributes of a following element are never picked up.
    const char *end = strstr(start, "</MSG>");
    *after = nullptr;
    if (end == nullptr) return 0;
    *after = end + 6;
    const char *idp = find_in(start, end, "id=\"");
    if (idp == nullptr) return 0;
    int id;
    if (!xml_number(idp + 4, end, &id)) return 0;
    const char *fp = find_in(idp, end, "form=\"");
    // The attributes are searched one after the other, so they must stand in the order id, form,
    // argcount.
    if (fp == nullptr) return 0;
    const char *fstart = fp + 6;
    const char *acp = find_in(fstart, end, "argcount=\"");
    if (acp == nullptr) return 0;
    const char *fclose = last_quote(fstart, acp);
    if (fclose == nullptr) return 0;
    int count;
    if (!xml_number(acp + 10, end, &count) || count < 0) return 0;

    int found = 0, cap = 0;
    int *kinds = nullptr;
    char **values = nullptr;
    const char *p = acp + 10;
    while (found < count) {
        // The string constants fix the offsets used here: 13 bytes for this one, 9 for argdesc and
        // 10 for argcount, each including the opening quote.
        const char *ap = find_in(p, end, "<MSGARG arg=\"");
        if (ap == nullptr) break;
        const char *vstart = ap + 13;
        const char *dp = find_in(vstart, end, "argdesc=\"");
        if (dp == nullptr) break;
        const char *vclose = last_quote(vstart, dp);
        int kind;
        if (vclose == nullptr || !xml_number(dp + 9, end, &kind)) break;
        // The arrays grow with the arguments really found, not with the declared argcount, so a
        // false count cannot force a large allocation.
        if (found == cap) {
            cap = cap ? cap * 2 : 8;
            int *k = (int *)xmalloc((size_t)cap * sizeof(int));
            char **v = (char **)xmalloc((size_t)cap * sizeof(char *));
            if (found > 0) {
                memcpy(k, kinds, (size_t)found * sizeof(int));
                memcpy(v, values, (size_t)found * sizeof(char *));
            }
            free(kinds);
            free(values);
            kinds = k;
            values = v;
        }
        kinds[found] = kind;
        values[found] = xml_unescape(vstart, vclose);
        found++;
        p = dp + 9;
    }
    // Too few arguments refuse the whole element. Arguments beyond the count are not read, since
    // the loop stops there.
    int ok = found == count;
    if (ok) {
        char *form = xml_unescape(fstart, fclose);
        // Copies the form and all values, so the temporary strings are freed below in either case.
        fill_from_texts(stx, id, form, count, kinds, values);
        free(form);
    }
    for (int i = 0; i < found; i++) free(values[i]);
    free(values);
    free(kinds);
    return ok;
}

structext *msg_xmlstr_to_structext(const char *text)
{
    if (text == nullptr) return nullptr;
    // The blank after the name keeps this from matching "<MSGARGS>" or "<MSGARG ".
    const char *start = strstr(text, "<MSG ");
    if (start == nullptr) return nullptr;
    structext tmp = {};
    const char *after;
    if (!parse_xml_element(start, &tmp, &after)) return nullptr;
    // Taken only after a successful parse, so bad text does not cost the thread its oldest ring
    // message.
    structext *s = next_ring_structext();
    *s = tmp;
    return s;
}

// Renders each complete element and joins the results with ", "; text between elements is dropped,
// and an element that does not parse is skipped. Null is returned when none could be rendered.
char *render_xmlstr(const char *locale, const char *text)
{
    if (text == nullptr) return nullptr;
    /* Joined on the heap: rendering many elements takes more render buffers than rotate. */
    textbuf tb = {};
    int rendered = 0;
    const char *p = text;
    const char *start;
    while ((start = strstr(p, "<MSG ")) != nullptr) {
        structext tmp = {};
        const char *after;
        if (parse_xml_element(start, &tmp, &after)) {
            const char *r = render_structext(locale, &tmp);
            if (rendered++ > 0) tb_str(&tb, ", ");
            tb_str(&tb, r ? r : "");
            msg_structext_free(&tmp);
            // The result is cut to one render buffer anyway, so further elements could not show.
            if (tb.len >= KP_MSG_RENDERBUF_SIZE) break;
        }
        /* Without an end tag no further element can be complete. */
        if (after == nullptr) break;
        p = after;
    }
    if (rendered == 0) return nullptr;
    char *out = msg_next_renderbuf();
    kp_strlcpy(out, tb.s ? tb.s : "", KP_MSG_RENDERBUF_SIZE);
    free(tb.s);
    return out;
}

// A quick test for the two marks in any order; it does not promise that msg_xmlstr_to_structext
// can read the text.
int is_structext_xml(const char *text)
{
    if (text == nullptr) return 0;
    return strstr(text, "<MSG") != nullptr && strstr(text, "</MSG>") != nullptr;
}

char *get_nonI18N_attr(const char *text)
{
    if (text == nullptr) return nullptr;
    const char *p = strstr(text, "I18N");
    // The first "I18N" must be the end of the text and have something before it; "I18N" alone, or
    // with more text after it, gives null.
    if (p == nullptr || p[4] != '\0' || p == text) return nullptr;
    // Also drops the one character before the suffix, whatever it is: in "label_I18N" the suffix
    // starts at 6, so n is 5 and the result is "label". The caller frees it.
    size_t n = (size_t)(p - text) - 1;
    char *out = (char *)xmalloc(n + 1);
    memcpy(out, text, n);
    out[n] = '\0';
    return out;
}
