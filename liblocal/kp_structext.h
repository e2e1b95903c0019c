/*
** Structured messages: a message number, a printf-style form and typed text
** arguments kept apart from their rendering, the per-thread ring they come
** from, the rotating result buffers, localisable literals, and the four text
** forms (stbuf, stxdrbuf, errbuf and the XML element MSG).
*/
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "liblocal/kp_lock.h"

struct errinfo;
struct val;

/* Argument kinds. Kinds not named here travel as tags and render as plain text. */
#define STX_KIND_TEXT      0   /* plain text */
#define STX_KIND_INT       1   /* int value (inttostr) */
#define STX_KIND_LONG      2   /* long or unsigned long value */
#define STX_KIND_FLOAT     3   /* floating value (floattostr) */
#define STX_KIND_UINT      5   /* unsigned int value (uinttostr) */
#define STX_KIND_VOLID     10  /* volume identifier text */
#define STX_KIND_LITERAL   11  /* localisable literal "msgid:text" */
#define STX_KIND_HOST      12  /* host name */
#define STX_KIND_USER      13  /* user name */
#define STX_KIND_ADDRESS   14  /* host address */
#define STX_KIND_PROGRAM   20  /* program name */
#define STX_KIND_VOLUME    22  /* volume name */
#define STX_KIND_PATH      23  /* file or path name */
#define STX_KIND_ERRTEXT   24  /* error text */
#define STX_KIND_CHAR      29  /* character: first byte is the %c argument */
#define STX_KIND_TIME      35  /* time text */
#define STX_KIND_INT64     36  /* 64-bit number text */
#define STX_KIND_NESTED    49  /* nested message in stbuf form */
#define STX_KIND_SAVESET   51  /* asset or save-set name */
#define STX_KIND_ERRINFO   52  /* at creation only: the value is an errinfo pointer */

/*
** Message number of a free ring slot (structext or errinfo). A slot is
** emptied by what it holds, never by this mark, and no message the library
** makes or parses carries it (see msg_structext_msgnum).
*/
#define STX_MSGNUM_FREE (-5)

#define KP_MSG_LITBUF_COUNT 200      /* rotating literal buffers per process */
#define KP_MSG_LITBUF_SIZE 3072      /* bytes of one literal buffer */
#define KP_MSG_RENDERBUF_COUNT 200   /* rotating render buffers per process */
#define KP_MSG_RENDERBUF_SIZE 18432  /* bytes of one render buffer */
#define KP_STBUF_VALUE_MAX 2047      /* longest argument value written into an stbuf */

/* One typed argument of a structured message. */
typedef struct structext_arg {
    int32_t kind;  /* argument kind (STX_KIND_*) */
    char *value;   /* heap text */
} structext_arg;

/* A structured message. A zeroed record is empty and valid. */
typedef struct structext {
    int32_t msgnum;        /* catalogue id; 0 no catalogue entry; STX_MSGNUM_FREE free slot */
    char *form;            /* heap printf-style form, or null */
    int32_t argcount;      /* number of entries in args */
    structext_arg **args;  /* heap array of argcount heap arguments, or null */
} structext;

/*
** The process message state: the rotating buffers and the facts stamped into
** every new errinfo. Made once by kp_msg_once, released by a library exit
** handler.
*/
typedef struct kp_msg_data {
    char (*lit_bufs)[KP_MSG_LITBUF_SIZE];       /* literal buffers */
    int lit_index;                              /* literal buffer handed out last */
    kp_mutex *lit_lock;                         /* guards lit_index */
    char (*render_bufs)[KP_MSG_RENDERBUF_SIZE]; /* render buffers */
    int render_index;                           /* render buffer handed out last */
    kp_mutex *render_lock;                      /* guards render_index */
    char *progname;                             /* program name when the state was made (<= 255 bytes) */
    int pid;                                    /* process id when the state was made */
    char host[64];                              /* canonical lower-case host name, or "unknown" */
    int activity_id;                            /* activity id stamped into new errinfos */
} kp_msg_data;

/* 1 makes rendered nested messages and terminal lines carry their message ids. */
extern int MsgForceId;

/* ---- process message state ---- */

/*
** Makes the process message state once (MsgForceId becomes 1 when
** BXR_FORCE_MSG_ID is set). Returns 0.
*/
int kp_msg_once(void);

/* The process message state, made on first use; never null. */
kp_msg_data *kp_msg_state(void);

/* Sets the process-wide activity id stamped into errinfos made from now on. */
void msg_set_activityID(int id);

/*
** Next literal buffer (KP_MSG_LITBUF_SIZE bytes, emptied). It stays valid
** until 200 further literal buffers are taken anywhere in the process.
*/
char *msg_next_litbuf(void);

/*
** Next render buffer (KP_MSG_RENDERBUF_SIZE bytes, emptied). It stays valid
** until 200 further render buffers are taken anywhere in the process.
*/
char *msg_next_renderbuf(void);

/* ---- making and freeing structexts ---- */

/*
** The message number a made or parsed message carries for id: id itself,
** except the free-slot mark STX_MSGNUM_FREE, which becomes 0 (no catalogue
** entry) so that a message from outside can never pose as a free slot.
*/
int32_t msg_structext_msgnum(int id);

/*
** A structext from the calling thread's ring, filled from (int kind, value)
** pairs, one pair per argument slot the form uses (get_formatted_args_num).
** A kind-52 value is an errinfo pointer and is stored as the stbuf of its
** structext with kind 49; a null value is stored as "null" with kind 0 and a
** warning on standard error. The form is copied. Returns null for a null
** form. The result stays valid until the thread has taken as many further
** slots as its ring holds; do not free it.
*/
structext *msg_structext_create(int msgid, const char *form, ...);
/* msg_structext_create with a variable-argument list of the pairs. */
structext *msg_vstructext_create(int msgid, const char *form, va_list ap);

/*
** As msg_structext_create, but fills the caller's record stx, whose old
** contents are not freed (pass an empty or depopulated record). Returns stx,
** or null when stx or form is null. Free the contents with
** msg_structext_depopulate.
*/
structext *msg_structext_populate(structext *stx, int msgid, const char *form, ...);
/* msg_structext_populate with a variable-argument list of the pairs. */
structext *msg_vstructext_populate(structext *stx, int msgid, const char *form, va_list ap);

/*
** A ring structext with exactly count arguments, kind kinds[i] and a copy of
** the text values[i] each (a null value becomes "null", kind 0). The values
** are always texts: a kind 52 here is stored as plain text of kind 0. Returns
** null for a null form, a negative count, or null kinds or values with a
** positive count.
*/
structext *msg_structext_new(int msgid, const char *form, int count, const int *kinds,
                             const char *const *values);

/*
** Deep copy of src into dst (whose old contents are not freed). A null src
** or one without a form leaves dst zeroed. Returns dst, or null for a null dst.
*/
structext *msg_structext_copy(const structext *src, structext *dst);

/* Frees the form and arguments of stx (null ignored); count 0, message number -5. */
void msg_structext_free(structext *stx);
/* Same as msg_structext_free. */
void msg_structext_depopulate(structext *stx);

/*
** A value list (kp_vallist.h) of stx: message id, form, argument count, then
** kind and value of each argument. Null for a null stx or form. Free with
** vallist_free.
*/
struct val *msg_structext_to_vallist(const structext *stx);

/*
** The reverse of msg_structext_to_vallist into a ring structext. Null with
** fewer than 3 values, a count that is no number or negative, or fewer
** (kind, value) pairs than the count.
*/
structext *msg_vallist_to_structext(const struct val *list);

/* ---- literals and number texts ---- */

/* "msgid:text" in a literal buffer; a null text is taken as "". */
char *msg_mlit_create(int msgid, const char *text);
/* "0:text" in a literal buffer. */
char *msg_string_to_mlit(const char *text);
/* The localised text of msgid (or text itself) in a literal buffer. */
char *msg_lit_create(int msgid, const char *text);

/*
** The localised form of text for msgid and locale (null: the process's
** locale), copied and cut at 3071 bytes into buf (which must hold 3072
** bytes) or, when buf is null, into a literal buffer. Returns the copy.
*/
char *render_literal(int msgid, const char *locale, const char *text, char *buf);
/* Same as render_literal. */
char *render_literal_var(int msgid, const char *locale, const char *text, char *buf);

/*
** Renders a literal "msgid:text" as render_literal_var(msgid, locale, text,
** buf). A literal whose part before the first ':' is not a number is plain
** text: it is copied into buf, or returned itself when buf is null. A null
** literal gives "".
*/
const char *render_literal_id(const char *locale, const char *literal, char *buf);

/*
** The form to render for msgid: the catalogue's translation in a non-English
** locale (locale null: the process's locale), else form itself. Returns form
** or a library-owned text.
*/
const char *get_localized_form(int msgid, const char *locale, const char *form);

/* The value as "%d" in a literal buffer. */
char *inttostr(int value);
/* The value as "%u" in a literal buffer. */
char *uinttostr(unsigned int value);
/* The value as "%ld" in a literal buffer. */
char *longtostr(long value);
/* The value as "%lu" in a literal buffer. */
char *ulongtostr(unsigned long value);
/* The value as "%f" in a literal buffer. */
char *floattostr(double value);
/* The value as "%p" in a literal buffer. */
char *ptrtostr(const void *value);
/* The value as "%c" in a literal buffer. */
char *chartostr(int value);

/* ---- rendering ---- */

/*
** Renders form for msgid with (int kind, value) pairs (as msg_structext_create
** takes them) into a render buffer; a form without conversions is copied as
** it is. Returns the text, or null for a null form.
*/
char *render_string(int msgid, const char *locale, const char *form, ...);

/*
** Renders stx in locale (null: the process's) into a render buffer. Returns
** the text, or null when stx or its form is null.
*/
char *render_structext(const char *locale, const structext *stx);

/*
** Renders stx into a new heap buffer of the form's length plus 18432 bytes,
** stored at *out (null when stx or its form is null). The caller frees *out.
*/
void render_structext_dynamic(char **out, const char *locale, const structext *stx);

/* Parses an stbuf and renders it into a render buffer; "" when it does not parse. */
char *render_stbuf(const char *locale, const char *stbuf);

/* ---- stbuf ---- */

/*
** The stbuf of stx: "id formlen form" then, with arguments, " count" and
** " kind len value" each (values cut at 2047 bytes). Heap text, or null when
** stx or its form is null. The caller frees it.
*/
char *msg_structext_to_stbuf(const structext *stx);

/*
** Parses an stbuf into a new heap structext, or null when the text is null
** or malformed. Every length and count is checked against the text itself.
** Free with msg_structext_free and then free().
*/
structext *msg_stbuf_to_structext(const char *stbuf);

/* The stbuf of a message given as id, form and (kind, value) pairs. Heap text; null for a null form. */
char *msg_stbuf_create(int msgid, const char *form, ...);

/*
** The stbuf of a message written into buf (size bytes) when it fits;
** otherwise buf receives the stbuf of the text "stbuf overflow, msgID:<id>".
** Returns buf (null when buf is null or size is 0).
*/
char *msg_stbuf_populate(int msgid, char *buf, size_t size, const char *form, ...);

/* "0 len text" (text cut at 2047 bytes). Heap text, or null for a null text. */
char *msg_string_to_stbuf(const char *text);

/* "id len text" from a literal "id:text". Heap text, or null without ':' or for null. */
char *msg_idlit_to_stbuf(const char *literal);

/* A heap structext holding text as its form (message 0). Null for a null or empty text. */
structext *msg_string_to_structext(const char *text);

/* ---- stxdrbuf and errbuf (the XDR text forms) ---- */

/*
** The stxdrbuf of stx: its rendered text, a blank, then its stbuf with
** values never cut. *rendered_len (may be null) gets the rendered text's
** byte length. Heap text, or null when stx gives no text. The caller frees it.
*/
char *msg_structext_to_stxdrbuf(const structext *stx, size_t *rendered_len);

/*
** Parses the stbuf that starts one byte after rendered_len in text and deep
** copies it into dst (whose old contents are not freed). Returns dst, or null
** when text or dst is null, rendered_len lies outside the text, or the stbuf
** is malformed; dst is then untouched.
*/
structext *msg_stxdrbuf_to_structext(const char *text, structext *dst, size_t rendered_len);

/*
** The errbuf of e: its text alone when it has no structured form, else the
** text, time, thread, pid, activity id, host, program length, program and
** stbuf joined by single blanks. *text_len (may be null) gets the byte length
** of e's text. Heap text, or null when e or its text is null, or its code is
** 0 and its text empty. The caller frees it.
*/
char *msg_errinfo_to_errbuf(const struct errinfo *e, size_t *text_len);

/*
** Parses an errbuf whose first text_len bytes are the error text into dst
** (whose old contents are not freed; its code is left alone). Returns dst, or
** null when anything is missing or malformed; dst is then untouched.
*/
struct errinfo *msg_errbuf_to_errinfo(const char *text, struct errinfo *dst, size_t text_len);

/* ---- XML element MSG ---- */

/* The MSG element of stx. Heap text, or null for a null stx or form or when memory runs out. */
char *msg_structext_to_xmlstr(const structext *stx);
/* The MSG element of a message given as id, form and pairs. Heap text; null for a null form. */
char *msg_xmlstr_create(int msgid, const char *form, ...);
/* The same in a literal buffer, cut at 3071 bytes; null for a null form. */
char *msg_xmlbuf_create(int msgid, const char *form, ...);
/* The MSG element of a parsed stbuf. Heap text, or null when it does not parse. */
char *msg_stbuf_to_xmlstr(const char *stbuf);

/*
** Reads the first MSG element of text into a ring structext. Null when
** anything is missing or the number of arguments differs from argcount.
*/
structext *msg_xmlstr_to_structext(const char *text);

/*
** Renders every MSG element of text, joined by ", " (at most 18432 bytes),
** into a render buffer. Null when no element parses.
*/
char *render_xmlstr(const char *locale, const char *text);

/* 1 when text contains "<MSG" and "</MSG>", else 0. */
int is_structext_xml(const char *text);

/*
** When the first "I18N" in text ends it and at least one byte precedes it, a
** heap copy of text without that byte and the "I18N"; otherwise null.
*/
char *get_nonI18N_attr(const char *text);

#ifdef __cplusplus
#include <type_traits>
/*
** The (kind, value) pairs after a message form, checked when the program is
** built: each kind an integer, each value a pointer (a text, or an errinfo
** for STX_KIND_ERRINFO; nullptr for a missing one). A number or an object
** where a text goes would be read as an address when the message is made.
*/
namespace kp_msgpairs
{
template <class... A> struct pairs : std::true_type {};
template <class K> struct pairs<K> : std::false_type {};
template <class K, class V, class... R>
struct pairs<K, V, R...>
    : std::bool_constant<(std::is_integral_v<K> || std::is_enum_v<K>) &&
                         (std::is_pointer_v<V> || std::is_null_pointer_v<V>) && pairs<R...>::value> {};
// The pairs behind the first N arguments (the form among them).
template <int N, class... A> struct after : pairs<A...> {};
template <int N, class F, class... A>
struct after<N, F, A...> : std::conditional_t<(N > 0), after<N - 1, A...>, pairs<F, A...>> {};
template <int N, class... A> struct checked {
    static_assert(after<N, A...>::value, "a message form takes (kind, value) pairs: an int kind, then a char "
                                         "pointer (an errinfo pointer for STX_KIND_ERRINFO), never a number "
                                         "or an object");
    using type = char;
};
template <int N, class... A> typename checked<N, std::decay_t<A>...>::type check(A &&...);
} // namespace kp_msgpairs
#define KP_MSGPAIRS_CHECKED(name, n, ...) ((void)sizeof(::kp_msgpairs::check<n>(__VA_ARGS__)), (name)(__VA_ARGS__))
#define msg_structext_create(...) KP_MSGPAIRS_CHECKED(msg_structext_create, 2, __VA_ARGS__)
#define msg_structext_populate(...) KP_MSGPAIRS_CHECKED(msg_structext_populate, 3, __VA_ARGS__)
#define render_string(...) KP_MSGPAIRS_CHECKED(render_string, 3, __VA_ARGS__)
#define msg_stbuf_create(...) KP_MSGPAIRS_CHECKED(msg_stbuf_create, 2, __VA_ARGS__)
#define msg_stbuf_populate(...) KP_MSGPAIRS_CHECKED(msg_stbuf_populate, 4, __VA_ARGS__)
#define msg_xmlstr_create(...) KP_MSGPAIRS_CHECKED(msg_xmlstr_create, 2, __VA_ARGS__)
#define msg_xmlbuf_create(...) KP_MSGPAIRS_CHECKED(msg_xmlbuf_create, 2, __VA_ARGS__)
#endif
