/*
** The resource text format: the parser state machine over the tokens of
** gettoken_rap, its readers of text, streams and descriptors, and the two
** written forms.
*/
#include "bxr/lib/resdb/restext.h"

#include "bxr/lib/rap/restype.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrtext.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"

#include <errno.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

enum parse_state { EXPECT_NAME, AFTER_NAME, EXPECT_VALUE, AFTER_VALUE, PARSE_DONE };

const char RESID_ATTR[] = "resource identifier";

/* One resource being parsed; the lexer state carries over between pieces of input. */
struct res_parser {
    rap_lexer lx;                /* lexer state */
    rap_token tok;               /* current token (text heap, freed by parser_clean) */
    int state;                   /* parse_state */
    int is_resid;                /* the current attribute is the identifier */
    char name[RES_NAME_MAX + 1]; /* name of the current attribute */
    resource *r;                 /* the resource being filled */
};

void parser_start(res_parser *p, resource *r)
{
    char *text = p->tok.text;
    int cap = p->tok.cap;
    memset(p, 0, sizeof *p);
    p->tok.text = text;
    p->tok.cap = cap;
    p->r = r;
    attrlist_free(r->res_attrs);
    r->res_attrs = nullptr;
    memset(&r->res_id, 0, sizeof r->res_id);
}

void parser_clean(res_parser *p)
{
    free(p->tok.text);
    p->tok.text = nullptr;
}

errinfo *parse_error(int msgid, const char *form)
{
    return msg_create(msgid, RES_TEXT_ERROR, form);
}

/* Applies one complete token to the state machine. */
errinfo *parser_token(res_parser *p, int kind, const char *text)
{
    if (p->state == PARSE_DONE) return nullptr;
    if (kind == RAP_TOKEN_SEMICOLON) {
        p->state = EXPECT_NAME;
        p->is_resid = 0;
        return nullptr;
    }
    if (kind == RAP_TOKEN_EOL) {
        p->state = PARSE_DONE;
        return nullptr;
    }
    switch (p->state) {
    case EXPECT_NAME:
        if (kind == RAP_TOKEN_WORD) {
            size_t n = strlen(text);
            kp_strlcpy(p->name, text, sizeof p->name);
            p->state = AFTER_NAME;
            if (n > RES_NAME_MAX) {
                attrlist_add(&p->r->res_attrs, p->name, nullptr);
                return msg_create(85105, RES_TEXT_ERROR,
                                  "Resource name is larger than the maximum size [%d characters] allowed",
                                  STX_KIND_INT, "64");
            }
            p->is_resid = strcasecmp(p->name, RESID_ATTR) == 0;
            if (!p->is_resid) attrlist_add(&p->r->res_attrs, p->name, nullptr);
            return nullptr;
        }
        attrlist_add(&p->r->res_attrs, "unknown", nullptr);
        return parse_error(85104, "Missing attribute name while parsing resource");
    case AFTER_NAME:
        if (kind == RAP_TOKEN_COLON) {
            p->state = EXPECT_VALUE;
            return nullptr;
        }
        return parse_error(85106, "Missing separator while parsing resource");
    case EXPECT_VALUE:
        if (kind == RAP_TOKEN_WORD) {
            p->state = AFTER_VALUE;
            if (!p->is_resid) {
                attrlist_add(&p->r->res_attrs, p->name, text);
                return nullptr;
            }
            // A mangled identifier would make the resource look new; refuse it rather than lose its identity.
            if (string_resid(text, &p->r->res_id) != 0)
                return msg_create(0, RES_TEXT_ERROR, "Invalid resource identifier '%s'", STX_KIND_TEXT, text);
            return nullptr;
        }
        if (kind == RAP_TOKEN_COMMA) {
            p->state = AFTER_VALUE;
            return nullptr;
        }
        return parse_error(85107, "Unterminated resource value list");
    case AFTER_VALUE:
        if (kind == RAP_TOKEN_COMMA) {
            p->state = EXPECT_VALUE;
            return nullptr;
        }
        if (kind == RAP_TOKEN_COLON) return parse_error(85107, "Unterminated resource value list");
        return parse_error(85108, "Missing separator between values while parsing resource");
    }
    return nullptr;
}

/*
** Feeds *left bytes at *cursor until the resource is complete or the bytes
** are used up (a token may stay pending in the lexer). The cursor stops
** after the completing newline, or at the failing token.
*/
errinfo *parser_feed(res_parser *p, const char **cursor, int *left, int *line, int *column)
{
    while (*left > 0 && p->state != PARSE_DONE) {
        const char *before = *cursor;
        int before_left = *left;
        int before_line = *line, before_column = *column;
        if (gettoken_rap(cursor, left, line, column, &p->tok, &p->lx) != 0) break;
        errinfo *err = parser_token(p, p->tok.kind, p->tok.text);
        if (err != nullptr) {
            // Counters and cursor stay at the failing token.
            if (p->tok.kind != RAP_TOKEN_WORD) {
                *cursor = before;
                *left = before_left;
                *line = before_line;
                *column = before_column;
            }
            return err;
        }
    }
    return nullptr;
}

/* The end of the input: a pending separator counts, a pending word leaves the resource unfinished. */
errinfo *parser_finish(res_parser *p, int *line, int *column)
{
    if (p->state != PARSE_DONE && p->lx.in_progress) {
        int pending_word = p->lx.in_word || p->lx.in_quote || p->lx.escape;
        int kind = p->tok.kind;
        const char *none = nullptr;
        (void)gettoken_rap(&none, nullptr, line, column, &p->tok, &p->lx);
        if (pending_word) return parse_error(85102, "Unexpected end of input while parsing resource");
        if (p->lx.after_sep && (kind == RAP_TOKEN_COMMA || kind == RAP_TOKEN_SEMICOLON)) {
            errinfo *err = parser_token(p, kind, "");
            if (err != nullptr) return err;
        }
    }
    memset(&p->lx, 0, sizeof p->lx);
    if (p->state != EXPECT_NAME && p->state != PARSE_DONE)
        return parse_error(85102, "Unexpected end of input while parsing resource");
    return nullptr;
}

/* 1 when attribute a of a resource of type tname is not written (hidden from files by its type). */
int res_attr_hidden(const char *tname, const attr *a)
{
    if (tname == nullptr) return 0;
    const attrhand *h = attrhand_find(type_find(tname), a->name);
    return h != nullptr && h->ah_info != nullptr && (h->ah_info->ri_flags & ATTRF_NOSTORE) != 0;
}

const char *res_type_name(const resource *r)
{
    attr *t = attrlist_find(r->res_attrs, "type");
    return t != nullptr && t->values != nullptr ? t->values->text : nullptr;
}

void append_line_error(std::string &out, int line, const errinfo *err)
{
    char head[64];
    snprintf(head, sizeof head, "# Parse error on line %d: ", line);
    out = head;
    out += err != nullptr && err->text != nullptr ? err->text : "";
    out += "\n";
}

} // namespace

errinfo *res_parsebuf(const char **cursor, int *line, int *column, resource *r)
{
    if (r == nullptr || line == nullptr || column == nullptr || cursor == nullptr) return err_set(3, 17);
    res_parser p = {};
    parser_start(&p, r);
    if (*cursor == nullptr) {
        parser_clean(&p);
        return nullptr;
    }
    size_t n = strlen(*cursor);
    int left = n > (size_t)0x7fffffff ? 0x7fffffff : (int)n;
    errinfo *err = parser_feed(&p, cursor, &left, line, column);
    if (err == nullptr && p.state != PARSE_DONE && left == 0) err = parser_finish(&p, line, column);
    parser_clean(&p);
    return err;
}

errinfo *reslist_parsebuf(const char **cursor, int *line, int *column, reslist **list)
{
    if (list == nullptr || cursor == nullptr || line == nullptr || column == nullptr) return err_set(3, 17);
    while (*cursor != nullptr && **cursor != '\0') {
        resource r = {};
        errinfo *err = res_parsebuf(cursor, line, column, &r);
        if (err != nullptr) {
            attrlist_free(r.res_attrs);
            reslist_free(*list);
            *list = nullptr;
            return err;
        }
        if (r.res_attrs != nullptr) reslist_add(list, &r);
    }
    return nullptr;
}

int res_parseline(const char *text, resource *r)
{
    int line = 0, column = 0;
    const char *cursor = text;
    errinfo *err = res_parsebuf(&cursor, &line, &column, r);
    if (err == nullptr) return 0;
    msg_print(146095, 0, 0, "Resource parse error: %s\n", STX_KIND_ERRTEXT, err->text ? err->text : "");
    fprintf(stderr, "%s%*s\n", text != nullptr ? text : "", column > 0 ? column : 1, "^");
    err_free(err);
    if (r != nullptr) {
        attrlist_free(r->res_attrs);
        r->res_attrs = nullptr;
    }
    return -1;
}

errinfo *res_parsefp(FILE *stream, char *buf, int size, int *line, int *column, resource *r)
{
    if (r == nullptr || line == nullptr || column == nullptr) return err_set(3, 17);
    res_parser p = {};
    parser_start(&p, r);
    errinfo *err = nullptr;
    while (stream != nullptr && buf != nullptr && size > 1 && fgets(buf, size, stream) != nullptr) {
        const char *cursor = buf;
        int left = (int)strlen(buf);
        err = parser_feed(&p, &cursor, &left, line, column);
        if (err != nullptr || p.state == PARSE_DONE) break;
    }
    if (err == nullptr && p.state != PARSE_DONE) err = parser_finish(&p, line, column);
    parser_clean(&p);
    return err;
}

errinfo *reslist_parsefp(FILE *stream, char *buf, int size, int *line, int *column, reslist **list)
{
    if (list == nullptr) return err_set(3, 17);
    while (stream != nullptr && !feof(stream) && !ferror(stream)) {
        resource r = {};
        errinfo *err = res_parsefp(stream, buf, size, line, column, &r);
        if (err != nullptr) {
            attrlist_free(r.res_attrs);
            reslist_free(*list);
            *list = nullptr;
            return err;
        }
        if (r.res_attrs != nullptr) reslist_add(list, &r);
    }
    return nullptr;
}

void resfp_markerror(FILE *stream, int *line, void *unused, const errinfo *err)
{
    (void)unused;
    if (stream == nullptr || fseek(stream, 0, SEEK_END) != 0) {
        debugprintf("resff_markerror: fseek() failed %s", strerror(errno));
    } else {
        std::string text;
        append_line_error(text, line != nullptr ? *line : 0, err);
        fputs(text.c_str(), stream);
        fflush(stream);
    }
    if (line != nullptr) *line = 0;
}

errinfo *reslist_parsefd(int fd, int tolerant, reslist **list)
{
    if (list == nullptr) return err_set(3, 17);
    char chunk[RES_FD_CHUNK];
    int line = 0, column = 0;
    resource r = {};
    res_parser p = {};
    parser_start(&p, &r);
    errinfo *err = nullptr;
    int mark = 0; /* a parse error: marked at the end of the file */
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            err = msg_create(82365, RES_TEXT_ERROR, "Encountered an error reading resource file: %s",
                             STX_KIND_ERRTEXT, strerror(errno));
            break;
        }
        if (got == 0) {
            err = parser_finish(&p, &line, &column);
            if (err == nullptr && r.res_attrs != nullptr) reslist_add(list, &r);
            break;
        }
        const char *at = chunk;
        const char *end = chunk + got;
        while (at < end && err == nullptr) {
            // One line at a time: up to a newline or RES_FD_CHUNK - 1 bytes.
            const char *nl = (const char *)memchr(at, '\n', (size_t)(end - at));
            const char *stop = nl != nullptr ? nl + 1 : end;
            if (stop - at > RES_FD_CHUNK - 1) stop = at + RES_FD_CHUNK - 1;
            const char *cursor = at;
            int left = (int)(stop - at);
            while (left > 0 && err == nullptr) {
                err = parser_feed(&p, &cursor, &left, &line, &column);
                mark = err != nullptr;
                if (err == nullptr && p.state == PARSE_DONE) {
                    if (r.res_attrs != nullptr) reslist_add(list, &r);
                    parser_start(&p, &r);
                }
            }
            at = stop;
            if (err != nullptr && tolerant == 1) {
                err_free(err);
                err = nullptr;
                const char *blank = (const char *)memmem(cursor, (size_t)(end - cursor), "\n\n", 2);
                at = blank != nullptr ? blank + 2 : end;
                parser_start(&p, &r);
            }
        }
        if (err != nullptr) break;
    }
    parser_clean(&p);
    attrlist_free(r.res_attrs);
    if (err == nullptr) return nullptr;
    reslist_free(*list);
    *list = nullptr;
    if (mark) {
        if (lseek(fd, 0, SEEK_END) < 0) {
            debugprintf("resfd_markerror: lseek() failed %s", strerror(errno));
        } else {
            std::string text;
            append_line_error(text, line, err);
            ssize_t put = write(fd, text.data(), text.size());
            (void)put;
        }
    }
    return err;
}

int res_store(FILE *stream, const resource *r)
{
    if (stream == nullptr || r == nullptr || ferror(stream)) return -1;
    const char *tname = res_type_name(r);
    for (const attr *a = r->res_attrs; a != nullptr; a = a->next) {
        if (res_attr_hidden(tname, a)) continue;
        std::string name = val_str(a->name, 0);
        fprintf(stream, "%s:", name.c_str());
        int count = (int)name.size() + 2;
        int first = 1;
        for (const val *v = a->values; v != nullptr; v = v->next) {
            const char *q = val_str(v->text, 0);
            int n = (int)strlen(q);
            if (!first) fputc(',', stream);
            if (count + n < RES_STORE_COLUMNS) {
                fprintf(stream, " %s", q);
                count += n + 2;
            } else {
                fprintf(stream, "%s\n%s", first ? "\\" : "", q);
                count = n + 1;
            }
            first = 0;
        }
        fputs(";\n", stream);
    }
    fprintf(stream, "%s: %s\n", RESID_ATTR, resid_string(&r->res_id));
    if (fflush(stream) != 0 || ferror(stream)) return -1;
    return 0;
}

size_t res_storebuf(char *buf, size_t size, const resource *r)
{
    if (r == nullptr) {
        if (buf != nullptr && size > 0) buf[0] = '\0';
        return 0;
    }
    std::string out;
    const char *tname = res_type_name(r);
    for (const attr *a = r->res_attrs; a != nullptr; a = a->next) {
        if (res_attr_hidden(tname, a)) continue;
        out += val_str_nowrap(a->name, 0);
        out += ":";
        for (const val *v = a->values; v != nullptr; v = v->next) {
            if (v != a->values) out += ",";
            out += " ";
            out += val_str_nowrap(v->text, 0);
        }
        out += ";";
    }
    out += "\n";
    if (buf != nullptr && size > 0) {
        size_t n = out.size() < size - 1 ? out.size() : size - 1;
        memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return out.size();
}
