/*
** The module library's text routines: buffers and formatting, files of
** lines, argument splitting, search and replace, and NAME=VALUE parsing.
*/
#include "agentbase/qvb/qvb_text.h"

#include "agentbase/qvb/qvb_logger.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

// A record of the utilities wrapping message msgid (code value msgcode) with
// up to two text arguments; b is not read when the form uses one slot.
qvb_err_t *util_error(const char *function, uint64_t code, int msgid, int msgcode, const char *form,
                      const char *a, const char *b = nullptr, int kind_a = STX_KIND_TEXT)
{
    errinfo *info = msg_create(msgid, msgcode, form, kind_a, a, STX_KIND_TEXT, b != nullptr ? b : "");
    qvb_err_t *err = qvb_err_create_with_info(function, QVB_COMP_UTIL, code, info);
    err_free(info);
    return err;
}

qvb_err_t *util_error0(const char *function, uint64_t code, int msgid, int msgcode, const char *form)
{
    errinfo *info = msg_create(msgid, msgcode, form);
    qvb_err_t *err = qvb_err_create_with_info(function, QVB_COMP_UTIL, code, info);
    err_free(info);
    return err;
}

bool is_quote(char c)
{
    return c == '"' || c == '\'' || c == '`';
}

int quote_index(char c)
{
    return c == '"' ? 0 : c == '\'' ? 1 : 2;
}

// Trims and, with strip, removes one pair of enclosing quotes, in place.
void trim_piece(std::string &piece, bool strip)
{
    std::vector<char> buf(piece.begin(), piece.end());
    buf.push_back(0);
    remove_buffering_space(buf.data());
    if (strip) remove_enclosing_quotes(buf.data());
    piece = buf.data();
}

qvb_err_t *read_lines(const char *fn, const char *path, vallist *lines, int utf8, bool tagged)
{
    if (path == nullptr || *path == 0)
        return util_error0(fn, QVB_ERR_MISSING, 23859, 0, "The file name is NULL.");
    FILE *f = kp_fopen(path, "r", 0);
    if (f == nullptr)
        return util_error(fn, QVB_ERR_SYSTEM, 75462, 0, "The parameter file can not be opened: %s", path);
    size_t bufsize = QVB_TAGGED_LINE_SIZE;
    if (!tagged) {
        long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
        rewind(f);
        if (size <= 0) {
            kp_fclose(f);
            return util_error(fn, QVB_ERR_SYSTEM, 90552, 0,
                              "Failed to determine the size of the configuration file %s. Verify that the "
                              "configuration file is not empty.",
                              path);
        }
        bufsize = (size_t)size + 1 > QVB_LINE_BUFFER_MAX ? QVB_LINE_BUFFER_MAX : (size_t)size + 1;
        if (utf8) utf8_fp(f);
    } else if (utf8) {
        utf8_fp(f);
    } else {
        user_fp(f);
    }
    std::vector<char> buf(bufsize);
    val *tail = nullptr;
    for (val *v = *lines; v != nullptr; v = v->next)
        tail = v;
    while (kp_fgets(buf.data(), (int)bufsize, f) != nullptr)
        vallist_add2(lines, &tail, buf.data());
    kp_fclose(f);
    return nullptr;
}

} // namespace

/* ---- memory and formatting ---- */

qvb_err_t *qvb_alloc(void **result, size_t length)
{
    if (result == nullptr)
        return util_error0("qvb_alloc", QVB_ERR_MISSING, 23857, 0, "The 'buffer' pointer is NULL.");
    *result = xcalloc(1, length > 0 ? length : 1);
    return nullptr;
}

qvb_err_t *qvb_memset(void *buffer, int byte, size_t length)
{
    if (buffer != nullptr) memset(buffer, byte, length);
    return nullptr;
}

qvb_err_t *qvb_snprintf(char *buffer, size_t size, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    int n = kp_vsnprintf(buffer, size, form, ap);
    va_end(ap);
    if (n < 0)
        return util_error0("qvb_snprintf", QVB_ERR_SYSTEM, 68653, 0, "The call to vsnprintf() failed.");
    if ((size_t)n == size)
        return util_error0(
            "qvb_snprintf", QVB_ERR_OVERFLOW, 68654, 0,
            "The the call to snprintf() completely filled its buffer. This means a string truncation "
            "may have occurred.");
    return nullptr;
}

const char *qvb_yes_to_bool_text(const char *text)
{
    static char answer[32];
    kp_strlcpy(answer, text != nullptr && strcasecmp(text, "yes") == 0 ? "TRUE" : "FALSE", sizeof answer);
    return answer;
}

/* ---- files of lines ---- */

qvb_err_t *qvb_read_lines_from_file(const char *path, vallist *lines, int utf8)
{
    return read_lines("qvb_read_lines_from_file()", path, lines, utf8, false);
}

qvb_err_t *qvb_read_lines_from_file_fp_tagging(const char *path, vallist *lines, int utf8)
{
    return read_lines("qvb_read_lines_from_file_fp_tagging()", path, lines, utf8, true);
}

qvb_err_t *qvb_write_lines_to_file(const char *path, vallist lines)
{
    const char *fn = "qvb_write_lines_to_file()";
    if (path == nullptr) return util_error0(fn, QVB_ERR_MISSING, 23859, 0, "The file name is NULL.");
    FILE *f = kp_fopen(path, "w+", 0);
    if (f == nullptr)
        return util_error(fn, QVB_ERR_SYSTEM, 72463, 0, "The parameter file can not be open for writing: %s",
                          path);
    for (val *v = lines; v != nullptr; v = v->next)
        kp_fputs(v->text, f);
    fflush(f);
    kp_fclose(f);
    return nullptr;
}

/* ---- strings ---- */

int qvb_first_nonspace(const char *text)
{
    if (text == nullptr) return -1;
    for (int i = 0; text[i] != 0; i++)
        if (!kp_isspace((unsigned char)text[i])) return i;
    return -1;
}

int qvb_has_space(const char *text)
{
    if (text == nullptr) return 0;
    for (; *text != 0; text++)
        if (kp_isspace((unsigned char)*text)) return 1;
    return 0;
}

char *qvb_squeeze_spaces(const char *text)
{
    if (text == nullptr) return nullptr;
    std::string out;
    bool run = false;
    for (const char *p = text; *p != 0; p++) {
        if (*p == '\n') {
            out += '\n';
            run = false;
        } else if (kp_isspace((unsigned char)*p)) {
            if (!run) out += ' ';
            run = true;
        } else {
            out += *p;
            run = false;
        }
    }
    return xstrdup(out.c_str());
}

qvb_err_t *qvb_turn_vallist_into_array(vallist values, int *argc, char ***argv)
{
    const char *fn = "qvb_turn_vallist_into_array";
    if (argv != nullptr) *argv = nullptr;
    if (argc != nullptr) *argc = 0;
    if (values == nullptr) return util_error0(fn, QVB_ERR_MISSING, 23861, 0, "The argument list is NULL.");
    if (argc == nullptr)
        return util_error0(fn, QVB_ERR_INVALID, 23862, 0, "The argc return pointer is NULL.");
    if (argv == nullptr)
        return util_error0(fn, QVB_ERR_INVALID, 23863, 0, "The argv return pointer is NULL.");
    int n = vallist_count(values);
    if (n == 0) return util_error0(fn, QVB_ERR_MISSING, 23864, 0, "The argument list is empty.");
    char **array = (char **)xcalloc((size_t)n + 1, sizeof *array);
    int i = 0;
    for (val *v = values; v != nullptr; v = v->next)
        array[i++] = xstrdup(v->text);
    *argv = array;
    *argc = n;
    return nullptr;
}

qvb_err_t *qvb_string_to_argv(const char *text, int *argc, char ***argv)
{
    const char *fn = "qvb_string_to_argv";
    if (qvb_first_nonspace(text) < 0) return nullptr;
    if (argc == nullptr)
        return util_error0(fn, QVB_ERR_MISSING, 72869, 2,
                           "The pointer provided to return the argc is NULL. ");
    if (argv == nullptr)
        return util_error0(fn, QVB_ERR_MISSING, 72870, 2,
                           "The pointer provided to return the argv is NULL. ");
    std::vector<std::string> args;
    const char *p = text;
    while (*p != 0) {
        while (*p != 0 && kp_isspace((unsigned char)*p))
            p++;
        if (*p == 0) break;
        if (is_quote(*p)) {
            char q = *p++;
            const char *close = strchr(p, q);
            if (close == nullptr) {
                args.emplace_back(p);
                break;
            }
            args.emplace_back(p, (size_t)(close - p));
            p = close + 1;
        } else {
            const char *from = p;
            while (*p != 0 && !kp_isspace((unsigned char)*p))
                p++;
            args.emplace_back(from, (size_t)(p - from));
        }
    }
    char **array = (char **)xcalloc(args.size() + 1, sizeof *array);
    for (size_t i = 0; i < args.size(); i++)
        array[i] = xstrdup(args[i].c_str());
    *argv = array;
    *argc = (int)args.size();
    return nullptr;
}

qvb_err_t *qvb_str_substitute(char **result, const char *text, const char *pattern, const char *replacement)
{
    const char *fn = "qvb_str_substitute";
    if (text == nullptr || *text == 0 || pattern == nullptr || *pattern == 0) return nullptr;
    if (result == nullptr)
        return util_error0(fn, QVB_ERR_MISSING, 72871, 2,
                           "The pointer to return the string was not provided.");
    if (replacement == nullptr)
        return util_error0(fn, QVB_ERR_MISSING, 72872, 2,
                           "No string was provided for the replace operation.");
    std::string out;
    const size_t limit = QVB_SUBSTITUTE_SIZE - 2;
    size_t plen = strlen(pattern);
    const char *p = text;
    auto append = [&](const char *s, size_t n) {
        if (out.size() + n > limit) return false;
        out.append(s, n);
        return true;
    };
    bool fits = true;
    for (const char *hit; fits && (hit = strstr(p, pattern)) != nullptr; p = hit + plen)
        fits = append(p, (size_t)(hit - p)) && append(replacement, strlen(replacement));
    if (fits) fits = append(p, strlen(p));
    if (!fits)
        return util_error0(
            fn, QVB_ERR_OVERFLOW, 72873, 2,
            "What kind of crazy long string are you trying to do a search and replace on?  I "
            "allocated 12 KB buffer and you still used all of it!  Please use a smaller string.");
    *result = xstrdup(out.c_str());
    return nullptr;
}

/* ---- NAME=VALUE texts and attribute lists ---- */

static qvb_err_t *parse_token(qvb_logger_t *logger, const char *text, char **name, vallist *values,
                              int *consumed, char separator, char end, int strip)
{
    const char *fn = "qvb_parse_name_val_token";
    if (text == nullptr || *text == 0) return nullptr;
    // strchr would find a NUL separator at the text's end; a text never holds one.
    const char *sep = separator != 0 ? strchr(text, separator) : nullptr;
    if (sep == nullptr) {
        char sepText[2] = {separator, 0};
        return util_error(fn, QVB_ERR_NAMEVALUE, 80014, 0,
                          "The option string does not contain %c separator: %s", sepText, text,
                          STX_KIND_CHAR);
    }
    std::string key(text, (size_t)(sep - text));
    trim_piece(key, false);
    if (key.empty())
        return util_error(fn, QVB_ERR_NAMEVALUE, 31530, 0,
                          "The options string should be in NAME=VALUE form: %s", text);
    *name = xstrdup(key.c_str());
    if (sep[1] == 0)
        return util_error(fn, QVB_ERR_NAMEVALUE, 34342, 0,
                          "No value was specified for '%s=' in the string '%s'", key.c_str(), text);

    // The value ends at an end character outside quotes: before any quote, or
    // when the first quote met has been closed (an even count of it).
    int counts[3] = {0, 0, 0};
    char first = 0;
    const char *p = sep + 1;
    for (; *p != 0; p++) {
        if (*p == end && (first == 0 || counts[quote_index(first)] % 2 == 0)) break;
        if (is_quote(*p)) {
            if (first == 0) first = *p;
            counts[quote_index(*p)]++;
        }
    }
    *consumed = (int)(p - text);
    std::string value(sep + 1, (size_t)(p - (sep + 1)));
    trim_piece(value, false);
    bool enclosed = (*p == end && first != 0) || (*p == 0 && !value.empty() && value.back() == '"' &&
                                                  counts[0] % 2 == 0 && counts[2] % 2 == 0);
    if (strip && enclosed) trim_piece(value, true);

    // Commas part the values; a comma inside an open quote belongs to its piece.
    int run[3] = {0, 0, 0};
    char pieceFirst = 0;
    std::string piece;
    for (char c : value) {
        if (c == ',') {
            if (pieceFirst == 0) {
                vallist_add(values, piece.c_str());
                qvb_logger_printf_all(logger, "We found the NULL.");
                piece.clear();
                continue;
            }
            if (run[quote_index(pieceFirst)] % 2 == 0) {
                trim_piece(piece, strip != 0);
                vallist_add(values, piece.c_str());
                piece.clear();
                pieceFirst = 0;
                continue;
            }
        } else if (is_quote(c)) {
            if (pieceFirst == 0) pieceFirst = c;
            run[quote_index(c)]++;
        }
        piece += c;
    }
    if (!piece.empty()) {
        if (pieceFirst == 0) {
            vallist_add(values, piece.c_str());
        } else if (run[quote_index(pieceFirst)] % 2 == 0) {
            trim_piece(piece, strip != 0);
            vallist_add(values, piece.c_str());
        }
    }
    return nullptr;
}

qvb_err_t *qvb_parse_name_val_token(qvb_logger_t *logger, const char *text, char **name, vallist *values,
                                    int *consumed, char separator, char end, int strip)
{
    const char *fn = "qvb_parse_name_val_token";
    qvb_logger_entering(logger, fn);
    char *gotName = nullptr;
    vallist gotValues = nullptr;
    int gotConsumed = 0;
    qvb_err_t *err = parse_token(logger, text, &gotName, &gotValues, &gotConsumed, separator, end, strip);
    if (err != nullptr) {
        free(gotName);
        vallist_free(gotValues);
        gotName = nullptr;
        gotValues = nullptr;
        gotConsumed = 0;
    }
    if (name != nullptr)
        *name = gotName;
    else
        free(gotName);
    if (values != nullptr)
        *values = gotValues;
    else
        vallist_free(gotValues);
    if (consumed != nullptr) *consumed = gotConsumed;
    qvb_logger_exiting(logger, fn, err);
    return err;
}

qvb_err_t *qvb_str_to_attrlist(attrlist *list, const char *text, char separator, char end)
{
    if (text == nullptr) return nullptr;
    std::string copy(text);
    size_t at = 0;
    while (at < copy.size()) {
        char *name = nullptr;
        vallist values = nullptr;
        int consumed = 0;
        qvb_err_t *err = qvb_parse_name_val_token(nullptr, copy.c_str() + at, &name, &values, &consumed,
                                                  separator, end, 1);
        if (err != nullptr) return err;
        if (name != nullptr) attrlist_setlist(list, name, values);
        free(name);
        vallist_free(values);
        at += (size_t)consumed;
        if (consumed == 0) break;
        if (at < copy.size() && copy[at] == end) {
            size_t next = at + 1;
            while (next < copy.size() && kp_isspace((unsigned char)copy[next]))
                next++;
            // An end character with nothing after it stays, and is refused as the next token.
            if (next < copy.size()) at = next;
        }
    }
    return nullptr;
}

qvb_err_t *qvb_comma_str_to_attrlist(attrlist *list, const char *text)
{
    return qvb_str_to_attrlist(list, text, '=', ',');
}

qvb_err_t *qvb_read_attrlist_from_file(const char *path, attrlist *list, int utf8, int replace)
{
    vallist lines = nullptr;
    qvb_err_t *err = qvb_read_lines_from_file(path, &lines, utf8);
    if (err != nullptr) return err;
    for (val *line = lines; line != nullptr; line = line->next) {
        int first = qvb_first_nonspace(line->text);
        if (first < 0 || line->text[first] == '#') continue;
        char *name = nullptr;
        vallist values = nullptr;
        int consumed = 0;
        err = qvb_parse_name_val_token(nullptr, line->text, &name, &values, &consumed, '=', '\n', 1);
        if (err != nullptr) {
            if (err->code != QVB_ERR_NAMEVALUE) break;
            qvb_err_free(err);
            err = nullptr;
            continue;
        }
        if (values != nullptr && values->next != nullptr)
            attrlist_setlist(list, name, values);
        else if (values != nullptr && replace)
            attrlist_set(list, name, values->text);
        else if (values != nullptr)
            attrlist_add(list, name, values->text);
        free(name);
        vallist_free(values);
    }
    vallist_free(lines);
    return err;
}

qvb_err_t *qvb_add_attrlist_from_file(const char *path, attrlist *list, int utf8)
{
    return qvb_read_attrlist_from_file(path, list, utf8, 0);
}

qvb_err_t *qvb_attrlist_to_comma_str(attrlist list, char **result)
{
    const char *fn = "qvb_attrlist_to_comma_str";
    if (list == nullptr) return nullptr;
    if (result == nullptr) return util_error0(fn, QVB_ERR_MISSING, 65659, 0, "The string pointer is NULL.");
    std::string out;
    for (attr *a = list; a != nullptr; a = a->next) {
        if (a->name[0] == 0)
            return util_error0(fn, QVB_ERR_INVALID, 65660, 0,
                               "The attrlist contains an attribute with no name.");
        if (!out.empty()) out += ", ";
        out += a->name;
        out += '=';
        if (a->values != nullptr) out += a->values->text;
    }
    *result = xstrdup(out.c_str());
    return nullptr;
}
