/*
** The resource text form of attributes: value quoting, attribute and list
** layout in fixed columns with continuation lines, and the token lexer.
*/
#include "liblocal/kp_attrtext.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/liblocal_vars.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#define ATTR_GROW_SLOT 1 /* the thread's growing buffer of this module */
#define HIDDEN_VALUE "*******"

/* ---- quoting ---- */

static int needs_quotes(const char *text, size_t len, size_t wrap, int force)
{
    if (force || 3 * len + 4 > wrap) return 1;
    if (strpbrk(text, ":;,\\\"#\n") != nullptr) return 1;
    char first = text[0], last = text[len - 1];
    return first == ' ' || first == '\t' || last == ' ' || last == '\t';
}

static const char *quote_value(const char *text, int force, size_t wrap)
{
    liblocal_t *t = get_liblocal_t_varp();
    size_t len = strlen(text);
    size_t want = 3 * len + 4;
    if (t->grow_size[ATTR_GROW_SLOT] < want) {
        free(t->grow_buf[ATTR_GROW_SLOT]);
        t->grow_buf[ATTR_GROW_SLOT] = (char *)xmalloc(want);
        t->grow_size[ATTR_GROW_SLOT] = want;
    }
    char *out = t->grow_buf[ATTR_GROW_SLOT];
    if (len == 0) {
        strcpy(out, "\"\"");
        return out;
    }
    int quoted = needs_quotes(text, len, wrap, force);
    size_t o = 0, on_line = 0;
    if (quoted) out[o++] = '"';
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\n' && i == len - 1) break;
        if (c == '\\' || c == '"') out[o++] = '\\';
        out[o++] = c;
        if (c == '\n') {
            on_line = 0;
        } else if (++on_line == wrap - 4 && i + 1 < len) {
            out[o++] = '\\';
            out[o++] = '\n';
            on_line = 0;
        }
    }
    if (quoted) out[o++] = '"';
    out[o] = '\0';
    return out;
}

const char *val_str(const char *text, int force)
{
    return quote_value(text, force, VAL_STR_WRAP);
}

const char *val_str_nowrap(const char *text, int force)
{
    return quote_value(text, force, SIZE_MAX);
}

/* ---- layout ---- */

/* Output that counts everything and writes what fits when it has a buffer. */
typedef struct text_out {
    char *buf;   /* destination, or null when measuring */
    size_t size; /* its size */
    size_t len;  /* length of the text so far */
} text_out;

static void out_put(text_out *o, const char *s, size_t n)
{
    if (o->buf != nullptr && o->len < o->size) {
        size_t room = o->size - 1 - o->len;
        memcpy(o->buf + o->len, s, n < room ? n : room);
        o->buf[o->len + (n < room ? n : room)] = '\0';
    }
    o->len += n;
}

static void out_str(text_out *o, const char *s)
{
    out_put(o, s, strlen(s));
}

static void out_blanks(text_out *o, int n)
{
    for (int i = 0; i < n; i++)
        out_put(o, " ", 1);
}

/* Display width of a quoted value. */
static int display_width(const char *text)
{
    if (kp_ismbts(text)) {
        int w = kp_mbswidth(text, strlen(text));
        if (w >= 0) return w;
    }
    return (int)kp_utf8swidth(text, strlen(text));
}

/* A long value with a backslash and line feed wherever the column reaches width - 2. */
static std::string break_long(const char *text, int width)
{
    std::string out;
    int column = 0;
    size_t len = strlen(text);
    for (size_t i = 0; i < len;) {
        if (column >= width - 2 && (out.empty() || out.back() != '\\')) {
            out += "\\\n";
            column = 0;
        }
        char c = text[i];
        if (c == '\n') {
            out += c;
            column = 0;
            i++;
            continue;
        }
        if (c == '\t') {
            out += c;
            column = (column / 8 + 1) * 8;
            i++;
            continue;
        }
        size_t end = i;
        int w = (unsigned char)c < 0x80 ? 1 : utf8_ttywidth(text, &end);
        end = (unsigned char)c < 0x80 ? i : end;
        out.append(text + i, end - i + 1);
        column += w;
        i = end + 1;
    }
    return out;
}

int attr_sprintf(char *buffer, size_t size, int width, const attr *a, int force, int measure, int flags)
{
    if (!measure && buffer != nullptr && size > 0) buffer[0] = '\0';
    if (a == nullptr || a->name[0] == '\0' || strlen(a->name) >= ATTR_NAME_MAX) return 0;
    text_out o = {measure ? nullptr : buffer, size, 0};
    char head[ATTR_NAME_MAX + 40];
    if (flags & ATTR_NO_PADDING)
        snprintf(head, sizeof head, "%s: ", a->name);
    else
        snprintf(head, sizeof head, "%*s: ", ATTR_NAME_COLUMNS, a->name);
    out_str(&o, head);

    int render = (flags & ATTR_RENDER) != 0;
    char *base = get_nonI18N_attr(a->name);
    if (base != nullptr) render = 1;
    free(base);
    if (flags & ATTR_NO_RENDER) render = 0;
    if (a->values == nullptr) {
        out_str(&o, ";\n");
        return (int)o.len;
    }
    int hide =
        (flags & ATTR_HIDE_VALUES) || (attr_passwords_masked() && kp_stristr(a->name, "password") != nullptr);

    int column = ATTR_VALUE_COLUMN;
    int first = 1;
    for (const val *v = a->values; v != nullptr; v = v->next) {
        const char *shown = hide ? HIDDEN_VALUE : render ? render_stbuf(nullptr, v->text) : v->text;
        std::string quoted = val_str_nowrap(shown, force);
        int w = display_width(quoted.c_str());
        if (w + 32 >= width) {
            std::string broken = break_long(quoted.c_str(), width);
            if (first) {
                if (quoted.size() < 2 || quoted[0] != '"' || quoted[1] != '\n') out_str(&o, "\\\n");
            } else {
                out_str(&o, "\n");
            }
            out_str(&o, broken.c_str());
            column = width;
        } else if (column + w + 2 < width) {
            out_str(&o, quoted.c_str());
            column += w;
        } else {
            out_str(&o, "\n");
            out_blanks(&o, ATTR_VALUE_COLUMN);
            out_str(&o, quoted.c_str());
            column = w + ATTR_VALUE_COLUMN;
        }
        if (v->next != nullptr) {
            out_str(&o, ", ");
            column += 2;
        }
        first = 0;
    }
    out_str(&o, ";\n");
    return (int)o.len;
}

void attr_print(FILE *stream, const attr *a, int flags)
{
    if (a == nullptr) return;
    if (strcmp(a->name, "BXR_ENCRYPTION_PHRASES") == 0) flags |= ATTR_HIDE_VALUES;
    int len = attr_sprintf(nullptr, 0, ATTR_LINE_WIDTH, a, 0, 1, flags);
    char local[ATTR_PRINT_LOCAL];
    char *buf = len < ATTR_PRINT_LOCAL ? local : (char *)xmalloc((size_t)len + 1);
    attr_sprintf(buf, (size_t)len + 1, ATTR_LINE_WIDTH, a, 0, 0, flags);
    // The message forms take one text: a precision argument would be read as a second pair.
    if (stream == stderr && len <= ATTR_PRINT_MSG_MAX)
        msg_print(0, 50000, MSG_DEST_STDERR, "%s", STX_KIND_TEXT, buf);
    else if (stream == stdout && len <= ATTR_PRINT_MSG_MAX)
        msg_print(0, 50000, MSG_DEST_STDOUT, "%s", STX_KIND_TEXT, buf);
    else
        kp_fprintf(stream, "%.*s", len, buf);
    if (buf != local) free(buf);
}

void attrlist_print(FILE *stream, attrlist list)
{
    int flags = 0;
    const attr *a = list;
    if (a != nullptr && strcmp(a->name, "nopadding") == 0) {
        flags = ATTR_NO_PADDING;
        a = a->next;
    }
    for (; a != nullptr; a = a->next)
        attr_print(stream, a, flags);
}

size_t attrlist_build_str(attrlist list, char *buffer, size_t *size)
{
    if (list == nullptr || list->name[0] == '\0' || size == nullptr) return 0;
    if (*size != 0 && buffer == nullptr) return 0;
    if (*size == 0) {
        size_t total = 0;
        for (const attr *a = list; a != nullptr; a = a->next)
            total += (size_t)attr_sprintf(nullptr, 0, ATTR_LINE_WIDTH, a, 0, 1, 0);
        *size = total;
        return total;
    }
    for (const attr *a = list; a != nullptr; a = a->next) {
        int len = attr_sprintf(nullptr, 0, ATTR_LINE_WIDTH, a, 0, 1, 0);
        char *one = (char *)xmalloc((size_t)len + 1);
        attr_sprintf(one, (size_t)len + 1, ATTR_LINE_WIDTH, a, 0, 0, 0);
        kp_strlcat(buffer, one, *size);
        free(one);
    }
    *size = 0;
    return strlen(buffer);
}

/* ---- the lexer ---- */

static void tok_store(rap_token *tok, rap_lexer *lx, char c)
{
    tok->text[lx->pos++] = c;
    lx->room--;
}

static void tok_grow(rap_token *tok, rap_lexer *lx)
{
    char *grown = (char *)xmalloc((size_t)tok->cap + RAP_TOKEN_GROWTH);
    if (tok->text != nullptr) memcpy(grown, tok->text, (size_t)lx->pos);
    free(tok->text);
    tok->text = grown;
    tok->cap += RAP_TOKEN_GROWTH;
    lx->room += RAP_TOKEN_GROWTH;
}

int gettoken_rap(const char **cursor, int *length, int *line, int *column, rap_token *tok, rap_lexer *lx)
{
    if (cursor == nullptr || *cursor == nullptr) {
        lx->in_progress = 0;
        return 0;
    }
    if (!lx->in_progress || *line != lx->line || *column != lx->column) {
        lx->in_quote = lx->in_word = lx->after_sep = 0;
        lx->line = *line;
        lx->column = *column;
        lx->pos = 0;
        lx->quote_end = 0;
        lx->room = tok->text != nullptr ? tok->cap : 0;
        lx->in_progress = 1;
    }
    if (tok->text == nullptr) tok_grow(tok, lx);
    const char *p = *cursor;
    int left = *length;
    int complete = 0;
    while (left > 0 && !complete) {
        if (lx->room < 3) tok_grow(tok, lx);
        lx->column++;
        char c = *p;
        int consume = 1;
        if (lx->in_comment) {
            if (c == '\n') {
                lx->in_comment = 0;
                lx->line++;
                lx->column = 0;
            }
        } else if (lx->escape) {
            if (c == '\n') {
                lx->line++;
                lx->column = 0;
                lx->escape = 0;
            } else if (c != '\r') {
                tok_store(tok, lx, c);
                lx->escape = 0;
            }
        } else if (lx->in_quote) {
            if (c == '"') {
                lx->in_quote = 0;
                lx->quote_end = lx->pos;
            } else if (c == '\\') {
                lx->escape = 1;
            } else if (c != '\r') {
                tok_store(tok, lx, c);
                if (c == '\n') {
                    lx->line++;
                    lx->column = 0;
                }
            }
        } else if (lx->in_word) {
            if (c == '\n' || c == ',' || c == ':' || c == ';') {
                consume = 0;
                lx->column--;
                while (lx->pos > lx->quote_end &&
                       (tok->text[lx->pos - 1] == ' ' || tok->text[lx->pos - 1] == '\t' ||
                        tok->text[lx->pos - 1] == '\r'))
                    lx->pos--;
                tok->kind = RAP_TOKEN_WORD;
                complete = 1;
            } else if (c == '"') {
                lx->in_quote = 1;
            } else if (c == '#') {
                lx->in_comment = 1;
            } else if (c == '\\') {
                lx->escape = 1;
            } else if (c != '\r') {
                tok_store(tok, lx, c);
            }
        } else if (lx->after_sep) {
            if (c == '\n') {
                lx->line++;
                lx->column = 0;
                complete = 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                consume = 0;
                lx->column--;
                complete = 1;
            }
        } else {
            switch (c) {
            case ' ':
            case '\t':
            case '\r':
                break;
            case '\n':
                tok->kind = RAP_TOKEN_EOL;
                lx->line++;
                lx->column = 0;
                complete = 1;
                break;
            case ',':
                tok->kind = RAP_TOKEN_COMMA;
                lx->after_sep = 1;
                break;
            case ';':
                tok->kind = RAP_TOKEN_SEMICOLON;
                lx->after_sep = 1;
                break;
            case ':':
                tok->kind = RAP_TOKEN_COLON;
                complete = 1;
                break;
            case '"':
                lx->in_word = 1;
                lx->in_quote = 1;
                break;
            case '\\':
                lx->in_word = 1;
                lx->escape = 1;
                break;
            case '#':
                lx->in_comment = 1;
                break;
            default:
                lx->in_word = 1;
                tok_store(tok, lx, c);
                break;
            }
        }
        if (consume) {
            p++;
            left--;
        }
    }
    tok->text[lx->pos] = '\0';
    *cursor = p;
    *length = left;
    *line = lx->line;
    *column = lx->column;
    if (!complete) return 1;
    lx->in_progress = 0;
    return 0;
}
