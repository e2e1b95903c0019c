/*
** Short amounts, their parser, level names, the line reader and the local
** save-set lists of the client library.
*/
#include "bxr/lib/resdb/bxrtext.h"

#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

// Turns kilobyte counts into short decimal texts and back, maps backup levels to names and back,
// reads lines from list files and collects mount folders. bxr_amount cuts digits off without
// rounding: 12345 has five digits, loses three and becomes "12 MB". bxr_parse_amount works with
// the same steps of 1000. nametolevel does not reverse every name that leveltoname gives:
// "consolidate" yields -2. The save-set functions walk the file-system table and let add_once drop
// repeated folders.
char *bxr_amount(uint64_t kb, char *buf)
{
    char digits[24];
    int d = snprintf(digits, sizeof digits, "%llu", (unsigned long long)kb);
    static const struct {
        int below, drop;
        char unit;
    } steps[] = {{5, 0, 'K'}, {8, 3, 'M'}, {11, 6, 'G'}, {14, 9, 'T'}, {17, 12, 'P'}, {99, 15, 'E'}};
    for (const auto &s : steps) {
        if (d < s.below) {
            snprintf(buf, BXR_AMOUNT_SIZE, "%.*s %cB", d - s.drop, digits, s.unit);
            break;
        }
    }
    return buf;
}

// Zero falls through to bxr_amount and gives "0 KB". Kilobytes here are 1024 bytes, while the
// larger units step by 1000; 1025 bytes become "2 KB".
char *bxr_amount_bytes(uint64_t bytes, char *buf)
{
    if (bytes >= 1 && bytes <= 999) {
        snprintf(buf, BXR_AMOUNT_SIZE, "%llu  B", (unsigned long long)bytes);
        return buf;
    }
    // Rounded up without adding first, so that the largest counts cannot wrap.
    return bxr_amount(bytes / 1024 + (bytes % 1024 != 0), buf);
}

// The factor is in kilobytes, so K is 1; 0 marks a character that is no unit.
static uint64_t unit_of(char c)
{
    switch (toupper((unsigned char)c)) {
    case 'K':
        return 1;
    case 'M':
        return 1000ULL;
    case 'G':
        return 1000000ULL;
    case 'T':
        return 1000000000ULL;
    case 'P':
        return 1000000000000ULL;
    case 'E':
        return 1000000000000000ULL;
    default:
        return 0;
    }
}

// Works from the end of a copy: strips an optional B, then the unit letter, then the blanks before
// it, and reads what is left as a decimal number. *kb is written just before a successful return,
// so a refused text leaves it alone.
int bxr_parse_amount(const char *text, uint64_t *kb)
{
    if (text == nullptr) return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0') {
        *kb = 0;
        return 1;
    }
    char s[128];
    kp_strlcpy(s, text, sizeof s);
    size_t n = strlen(s);
    if (s[n - 1] == 'B' || s[n - 1] == 'b') s[--n] = '\0';
    if (n == 0) {
        *kb = 0;
        return 1;
    }
    uint64_t unit = unit_of(s[n - 1]);
    // The unit letter is required: "10" and "10B" both end in a digit here and are refused.
    if (unit == 0) return 0;
    s[--n] = '\0';
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t'))
        s[--n] = '\0';
    const char *c = s;
    if (!isdigit((unsigned char)*c)) return 0;
    uint64_t whole = 0;
    for (; isdigit((unsigned char)*c); c++) {
        unsigned digit = (unsigned)(*c - '0');
        // Tests before multiplying, so that whole * 10 + digit cannot wrap.
        if (whole > (UINT64_MAX - digit) / 10) return 0;
        whole = whole * 10 + digit;
    }
    uint64_t frac = 0, scale = 1;
    if (*c == '.') {
        c++;
        int nd = 0;
        for (; isdigit((unsigned char)*c); c++, nd++) {
            // A seventh decimal is refused, which keeps scale at 1000000 or less.
            if (nd == 6) return 0;
            frac = frac * 10 + (uint64_t)(*c - '0');
            scale *= 10;
        }
        if (nd == 0) return 0;
    }
    if (*c != '\0') return 0;
    if (whole > UINT64_MAX / unit) return 0;
    // Fractions round to the nearest kilobyte, halves upward. "1.5M" gives 1000 + (5 * 1000 * 2 +
    // 10) / 20 = 1500, and "1.5K" gives 1 + (5 * 2 + 10) / 20 = 2.
    uint64_t result = whole * unit;
    // frac < scale, so the rounded part is at most unit and the product fits in 128 bits.
    unsigned __int128 part = ((unsigned __int128)frac * unit * 2 + scale) / ((unsigned __int128)scale * 2);
    if ((uint64_t)part > UINT64_MAX - result) return 0;
    *kb = result + (uint64_t)part;
    return 1;
}

int base64_char_value(int c)
{
    // Without the range test the cast would fold other values into a byte; -1, for instance, would
    // be looked up as 255.
    if (c < 0 || c > 255) return -1;
    return base64_digit((unsigned char)c);
}

const char *leveltoname(int level)
{
    static const char *const small[] = {"full", "1", "2", "3",    "4",           "5",     "6",
                                        "7",    "8", "9", "incr", "consolidate", "txnlog"};
    // Indexes 0 to 12 match the table exactly; a new name needs this bound moved with it. Higher
    // levels read as "incr", unknown negative ones as "full".
    if (level >= 0) return level <= 12 ? small[level] : "incr";
    switch (level) {
    case -1:
        return "skip";
    case -2:
        return "";
    case -3:
        return "migration";
    case -4:
        return "diff";
    case -8:
        return "consolidate";
    case -9:
        return "synth_full";
    case -10:
        return "incr_synth_full";
    default:
        return "full";
    }
}

const char *leveltoname_2(int level)
{
    return level == -2 ? "manual" : leveltoname(level);
}

/* name matches keyword: a prefix of at least min characters (0: any), or the keyword and a blank or newline.
 */
static int level_match(const char *name, const char *keyword, size_t min)
{
    size_t n = strlen(name), k = strlen(keyword);
    // An empty name never matches, even with min 0. "dif" matches "diff" as a prefix.
    if (n <= k && n >= (min != 0 ? min : 1) && strncasecmp(name, keyword, n) == 0) return 1;
    return n > k && strncasecmp(name, keyword, k) == 0 && (name[k] == ' ' || name[k] == '\n');
}

int nametolevel(const char *name)
{
    if (name == nullptr) return -2;
    // Only a lone digit is a numeric level: "5" gives 5, but "10" falls to the default case below
    // and gives -2.
    if (isdigit((unsigned char)name[0]) && (name[1] == '\0' || name[1] == ' ' || name[1] == '\n'))
        return name[0] - '0';
    size_t n = strlen(name);
    const char *keyword = nullptr;
    size_t min = 0;
    int level = -2;
    switch (tolower((unsigned char)name[0])) {
    case 'd':
        keyword = "diff", level = -4;
        break;
    case 'f':
        keyword = "full", level = 0;
        break;
    case 'm':
        keyword = "migration", level = -3;
        break;
    case 't':
        keyword = "txnlog", level = 12;
        break;
    case 'i':
        // The length picks between two keywords with the same first letter. "inc" gives 10; a
        // longer name needs at least ten matching characters, so "incr_synth" gives -10 and
        // "incr_s" gives -2.
        if (n <= 4)
            keyword = "incr", level = 10;
        else
            keyword = "incr_synth_full", level = -10, min = 10;
        break;
    case 's':
        // Same split by length: "sk" gives -1, "synth" gives -9.
        if (n <= 4)
            keyword = "skip", level = -1;
        else
            keyword = "synth_full", level = -9, min = 5;
        break;
    default:
        return -2;
    }
    return level_match(name, keyword, min) ? level : -2;
}

char *nextline(FILE *f, const char *fname, char *buf, int size, int strip)
{
    if (size > BXR_LINE_MAX && (Debug > 2 || (KpTrace & 4) != 0))
        debugprintf("%s(): The size of buffer %d is greater than KRZM_MAXPATHLEN(%d)\n", __func__, size,
                    BXR_LINE_MAX);
    // fgets needs room for one character and the terminator.
    if (f == nullptr || buf == nullptr || size < 2) return nullptr;
    // Never more than the caller's buffer: a line that does not fit is treated as over-long.
    int limit = size < BXR_LINE_MAX ? size : BXR_LINE_MAX;
    for (;;) {
        if (fgets(buf, limit, f) == nullptr) {
            // fgets returns null both at the end of the file and on an error; only the error is
            // reported.
            if (ferror(f)) {
                int err = errno != 0 ? errno : EIO;
                errinfo *e = msg_create(86868, 15000 + err, "Cannot read from file '%s': %s\n", STX_KIND_PATH,
                                        fname != nullptr ? fname : "", STX_KIND_ERRTEXT, strerror(err));
                err_print(e);
                err_free(e);
            }
            return nullptr;
        }
        size_t n = strlen(buf);
        // A full buffer without a newline is either an over-long line or a last line that just
        // fits. One more character decides: at the end of the file the text is returned as it is.
        // With size 10, nine characters followed by a newline already count as over-long.
        if (n == (size_t)limit - 1 && buf[n - 1] != '\n') {
            int c = getc(f);
            if (c != EOF) {
                char num[16];
                snprintf(num, sizeof num, "%d", BXR_LINE_MAX);
                errinfo *e =
                    msg_create(86867, 15022, "%s[...]: line is longer than the maximum [%d bytes] allowed.\n",
                               STX_KIND_TEXT, buf, STX_KIND_INT, num);
                err_print(e);
                err_free(e);
                // Eats the rest of the line, so that the next fgets starts on a new line and not
                // in the middle of this one.
                while (c != EOF && c != '\n')
                    c = getc(f);
                continue;
            }
        }
        if (strip && n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
        // Covers an empty line with its newline stripped (n is 0) or kept (n is 1).
        if (n == 0 || (n == 1 && buf[0] == '\n')) continue;
        return buf;
    }
}

/* Adds text to *list unless it is there already (exact compare). */
static void add_once(vallist *list, const char *text)
{
    if (text != nullptr && vallist_find_exact(*list, text) == nullptr) vallist_add(list, text);
}

vallist local_saveset_list_with_option(int *err, int option)
{
    int e = 0;
    kp_fstab *t = option == 1 ? getfstab_allow_overrided(&e) : getfstab(&e);
    // An empty list is null as well, so *err is what tells a table error from a table without
    // matching entries.
    if (err != nullptr) *err = e;
    vallist list = nullptr;
    for (; t != nullptr; t = t->next)
        if (is_local_saveset(t)) add_once(&list, t->ent.mnt_dir);
    return list;
}

vallist local_saveset_list(int *err)
{
    return local_saveset_list_with_option(err, 0);
}

// Splits the table in one pass. *others is appended to, not reset, so it must hold a valid list or
// null on entry, and folders already in it are not added again.
vallist local_selected_saveset_list(int *err, vallist *others)
{
    int e = 0;
    kp_fstab *t = getfstab(&e);
    if (err != nullptr) *err = e;
    vallist list = nullptr;
    for (; t != nullptr; t = t->next) {
        if (is_local_saveset(t))
            add_once(&list, t->ent.mnt_dir);
        else if (others != nullptr)
            add_once(others, t->ent.mnt_dir);
    }
    return list;
}

vallist local_mntpt_saveset_list(int *err)
{
    int e = 0;
    kp_fstab *t = getfstab(&e);
    if (err != nullptr) *err = e;
    vallist list = nullptr;
    for (; t != nullptr; t = t->next)
        if (is_mntpt_saveset(t)) add_once(&list, t->ent.mnt_dir);
    return list;
}
