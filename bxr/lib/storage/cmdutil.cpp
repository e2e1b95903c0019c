/*
** Command-line utilities: argument vectors, temporary file names, key and
** value splitting, password masking before a line is traced, and counted
** bytes decoded in place.
*/
#include "bxr/lib/storage/cmdutil.h"

#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_cmdmask.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#define KV_MAX 1022 /* characters of a key or a value */

unsigned long Xdr_bytes_inplace_copied;
unsigned long Xdr_bytes_inplace_total;

void free_common_argv(char ***argv)
{
    if (argv == nullptr || *argv == nullptr) return;
    for (char **a = *argv; *a != nullptr; a++)
        free(*a);
    free(*argv);
    *argv = nullptr;
}

char *gen_filename(const char *name, const char *prefix)
{
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr) tmp = "/tmp";
    if (name == nullptr) name = "";
    if (prefix == nullptr) prefix = "";
    size_t n = strlen(tmp) + strlen(prefix) + 21 + 16;
    char *t = (char *)xmalloc(n);
    snprintf(t, n, "%s%c%s.%.21s.%s", tmp, '/', prefix, name, "XXXXXX");
    for (char *p = t + strlen(tmp) + 1; *p != '\0'; p++)
        if (*p == '/' || *p == ':' || *p == '\\') *p = '_';
    return t;
}

int seperate_value_by_key(const char *text, char *key, char *value, char sep)
{
    const char *s = text != nullptr ? strchr(text, sep) : nullptr;
    if (s == nullptr) return 0;
    size_t klen = (size_t)(s - text);
    while (klen > 1 && isspace((unsigned char)text[klen - 1]))
        klen--;
    if (klen < 1 || klen > KV_MAX) return 0;
    const char *v = s + 1;
    while (*v != '\0' && isspace((unsigned char)*v))
        v++;
    size_t vlen = strlen(v);
    if (vlen < 1 || vlen > KV_MAX) return 0;
    memcpy(key, text, klen);
    key[klen] = '\0';
    memcpy(value, v, vlen + 1);
    return 1;
}

namespace
{

struct mask_key {
    const char *key;
    char sep;    /* what ends the key before its value; a blank also does */
    bool nocase; /* key found in any case */
    bool word;   /* only a key followed by sep or a blank counts */
};

const char *find_key(const char *from, const mask_key &k)
{
    return k.nocase ? strcasestr(from, k.key) : strstr(from, k.key);
}

bool is_blank(char c)
{
    return c != '\0' && isspace((unsigned char)c);
}

/*
** Marks the value that begins at v as a shell word: up to the first blank
** outside quotes, a quoted part running to its closing quote (or the end of
** the line) and a backslash taking the next character with it. Every byte
** of it is to be masked except the quotes that open and close its quoted
** parts, which stay so that the line keeps its shape.
*/
void mark_word(const char *line, const char *v, std::vector<char> &marks)
{
    char quote = 0;
    for (const char *p = v; *p != '\0'; p++) {
        if (quote == 0 && is_blank(*p)) break;
        size_t at = (size_t)(p - line);
        if (*p == '\\' && quote != '\'' && p[1] != '\0') {
            marks[at] = marks[at + 1] = 'm';
            p++;
        } else if ((*p == '"' || *p == '\'') && (quote == 0 || quote == *p)) {
            quote = quote == 0 ? *p : 0;
            if (marks[at] == 0) marks[at] = 'q';
        } else {
            marks[at] = 'm';
        }
    }
}

/*
** Marks the value of every occurrence of k in line; false when a value
** cannot be delimited. Everything is found on the line as given, so that
** masking one value can never hide the key of another.
*/
bool find_values(const char *line, const mask_key &k, std::vector<char> &marks)
{
    size_t klen = strlen(k.key);
    for (const char *p = find_key(line, k); p != nullptr; p = find_key(p + 1, k)) {
        const char *q = p + klen;
        const char *v;
        if (klen > 0 && k.key[klen - 1] == k.sep)
            v = q;
        else if (*q == k.sep || is_blank(*q))
            v = q + 1;
        else if (k.word)
            continue; // the key is the start of a longer word
        else {
            const char *s = strchr(p, k.sep);
            if (s == nullptr) return false;
            v = s + 1;
        }
        // A value set off by more blanks is still the value.
        while (is_blank(*v))
            v++;
        mark_word(line, v, marks);
    }
    return true;
}

int mask(char *cl, const mask_key *keys, int n, const char *label)
{
    if (cl == nullptr) return 1;
    // Per byte: 'm' masked, 'q' a quote of a value that stays; a byte that
    // one value masks is masked whatever another makes of it.
    std::vector<char> marks(strlen(cl) + 1, 0);
    for (int i = 0; i < n; i++)
        if (!find_values(cl, keys[i], marks)) return 0;
    for (size_t i = 0; cl[i] != '\0'; i++)
        if (marks[i] == 'm') cl[i] = 'x';
    if (KP_DEBUG_ON(2)) debugprintf("after %s: cl %s, key %s\n", label, cl, n > 0 ? keys[0].key : "");
    return 1;
}

} // namespace

int replace_arg(char *cl, const char *key)
{
    if (key == nullptr || *key == '\0') return 1;
    // A key that ends in a blank is a word of its own, set off by any blanks.
    std::string bare = key;
    while (!bare.empty() && is_blank(bare.back()))
        bare.pop_back();
    if (bare.empty()) return 1;
    mask_key k = {bare.c_str(), ' ', false, bare.size() < strlen(key)};
    return mask(cl, &k, 1, "replace_arg");
}

int replace_arg_ex(char *cl, const char *key, char sep)
{
    if (key == nullptr || *key == '\0') return 1;
    mask_key k = {key, sep, false, false};
    return mask(cl, &k, 1, "replace_arg_ex");
}

namespace
{

/* The shell words of line as [begin, end) offsets: blanks outside quotes end a word. */
std::vector<std::pair<size_t, size_t>> shell_words(const char *line)
{
    std::vector<std::pair<size_t, size_t>> words;
    size_t i = 0;
    while (line[i] != '\0') {
        while (is_blank(line[i]))
            i++;
        if (line[i] == '\0') break;
        size_t b = i;
        char quote = 0;
        for (; line[i] != '\0' && (quote != 0 || !is_blank(line[i])); i++) {
            if (line[i] == '\\' && quote != '\'' && line[i + 1] != '\0')
                i++;
            else if ((line[i] == '"' || line[i] == '\'') && (quote == 0 || quote == line[i]))
                quote = quote == 0 ? line[i] : 0;
        }
        words.emplace_back(b, i);
    }
    return words;
}

/*
** Marks the bytes of the word [b, e) from v on, but for the quotes that open
** and close its quoted parts (read from the word's start, so that a value
** inside a quote is found as such).
*/
void mark_rest(const char *line, size_t b, size_t v, size_t e, std::vector<char> &marks)
{
    char quote = 0;
    for (size_t i = b; i < e; i++) {
        bool is_quote = false;
        if (line[i] == '\\' && quote != '\'' && i + 1 < e) {
            if (i >= v) marks[i] = marks[i + 1] = 'm';
            i++;
            continue;
        }
        if ((line[i] == '"' || line[i] == '\'') && (quote == 0 || quote == line[i])) {
            quote = quote == 0 ? line[i] : 0;
            is_quote = true;
        }
        if (i >= v && !is_quote) marks[i] = 'm';
    }
}

} // namespace

int mask_cmdline_passwords(char *cl)
{
    static const mask_key keys[] = {
        {"-p", ' ', false, true}, {"--password", '=', false, false}, {"password=", '=', true, false}};
    if (mask(cl, keys, 3, "mask_cmdline_passwords") == 0) return 0;
    // the rule of every logged command line, word by word on the line as it now stands
    std::vector<std::pair<size_t, size_t>> words = shell_words(cl);
    std::vector<char> marks(strlen(cl) + 1, 0);
    std::string previous;
    for (size_t w = 0; w < words.size(); w++) {
        std::string word(cl + words[w].first, words[w].second - words[w].first);
        size_t from = kp_masked_from(w > 0 ? previous.c_str() : nullptr, word.c_str());
        if (from != KP_MASK_NONE) mark_rest(cl, words[w].first, words[w].first + from, words[w].second, marks);
        previous = word;
    }
    for (size_t i = 0; cl[i] != '\0'; i++)
        if (marks[i] == 'm') cl[i] = 'x';
    return 1;
}

char *xdr_bytes_inplace(XDR *xdrs, char *buf, unsigned int *len)
{
    if (xdrs->x_op != XDR_DECODE) return nullptr;
    unsigned int cap = *len;
    *len = 0;
    unsigned int count = 0;
    if (!__krzm_xdr_u_int(xdrs, &count)) return nullptr;
    if (count > cap) return nullptr;
    Xdr_bytes_inplace_total++;
    *len = count;
    unsigned int rounded = (count + 3u) & ~3u;
    if (rounded < count) return nullptr;
    char *lent = rounded > (unsigned int)INT32_MAX ? nullptr : (char *)xdr_inline(xdrs, (int)rounded);
    if (lent != nullptr) return lent;
    Xdr_bytes_inplace_copied++;
    if (!__krzm_xdr_opaque(xdrs, buf, count)) {
        *len = 0;
        return nullptr;
    }
    return buf;
}
