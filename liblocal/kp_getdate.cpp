/*
** The date grammar and the locale's date forms. The scanner turns the text
** into tokens, the parser applies the grammar's actions to one evaluation
** state, and the evaluation turns that state into a time. Evaluations run
** one at a time under the date lock: the scanner position and the state are
** process-wide.
*/
#include "liblocal/kp_getdate.h"

#include "liblocal/debug.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_string.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>
#include <vector>

#define FOREVER_VALUE 0x7fffffffLL
#define LAST_VALID_VALUE 0x7ffffffdLL /* above are the forever and indefinite marks */
#define WORD_MAX 31
#define LOCALE_TEXT_MAX 600
#define RECURRENCE_STEPS_MAX 100000

/* Token classes; single characters stand for themselves, 0 (T_END) ends the text. */
enum {
    T_END = 0,
    NUMBER = 256,
    MONTH,
    WEEKDAY,
    MERIDIAN,
    ZONE,
    DST_ZONE,
    LOCAL_ZONE,
    MONTH_UNIT,
    MINUTE_UNIT,
    SECOND_UNIT,
    DAY_WORD,
    ORDINAL,
    AGO,
    EVERY,
    GMT,
    GMT_PLUS,
    GMT_MINUS,
    UNKNOWN_WORD,
};

int Bxr_gd_char;
long Bxr_gd_lval;
int Bxr_gd_nerrs;

/* ---- word tables ---- */

typedef struct gd_word {
    const char *word; /* lower case */
    int type;         /* token class */
    long value;       /* its value */
} gd_word;

static const gd_word month_weekday_words[] = {
    {"january", MONTH, 1},   {"february", MONTH, 2},    {"march", MONTH, 3},    {"april", MONTH, 4},
    {"may", MONTH, 5},       {"june", MONTH, 6},        {"july", MONTH, 7},     {"august", MONTH, 8},
    {"september", MONTH, 9}, {"sept", MONTH, 9},        {"october", MONTH, 10}, {"november", MONTH, 11},
    {"december", MONTH, 12}, {"sunday", WEEKDAY, 0},    {"monday", WEEKDAY, 1}, {"tuesday", WEEKDAY, 2},
    {"tues", WEEKDAY, 2},    {"wednesday", WEEKDAY, 3}, {"wednes", WEEKDAY, 3}, {"thursday", WEEKDAY, 4},
    {"thur", WEEKDAY, 4},    {"thurs", WEEKDAY, 4},     {"friday", WEEKDAY, 5}, {"saturday", WEEKDAY, 6},
};

static const gd_word zone_words[] = {
    {"a.m", MERIDIAN, 1},      {"am", MERIDIAN, 1},     {"p.m", MERIDIAN, 2},   {"pm", MERIDIAN, 2},
    {"nst", ZONE, 210},        {"ast", ZONE, 240},      {"est", ZONE, 300},     {"cst", ZONE, 360},
    {"mst", ZONE, 420},        {"pst", ZONE, 480},      {"yst", ZONE, 540},     {"hst", ZONE, 600},
    {"gmt", ZONE, 0},          {"eet", ZONE, -120},     {"met", ZONE, -60},     {"wet", ZONE, 0},
    {"jst", ZONE, -540},       {"aest", ZONE, -600},    {"acst", ZONE, -570},   {"awst", ZONE, -480},
    {"adt", DST_ZONE, 240},    {"edt", DST_ZONE, 300},  {"cdt", DST_ZONE, 360}, {"mdt", DST_ZONE, 420},
    {"pdt", DST_ZONE, 480},    {"ydt", DST_ZONE, 540},  {"hdt", DST_ZONE, 600}, {"bst", DST_ZONE, 0},
    {"eest", DST_ZONE, -120},  {"mest", DST_ZONE, -60}, {"west", DST_ZONE, 0},  {"aesst", DST_ZONE, -600},
    {"acsst", DST_ZONE, -570},
};

static const gd_word unit_words[] = {
    {"decade", MONTH_UNIT, 120}, {"year", MONTH_UNIT, 12},          {"quarter", MONTH_UNIT, 3},
    {"month", MONTH_UNIT, 1},    {"fortnight", MINUTE_UNIT, 20160}, {"week", MINUTE_UNIT, 10080},
    {"day", MINUTE_UNIT, 1440},  {"hour", MINUTE_UNIT, 60},         {"minute", MINUTE_UNIT, 1},
    {"min", MINUTE_UNIT, 1},     {"now", MINUTE_UNIT, 0},           {"seconds", SECOND_UNIT, 1},
    {"sec", SECOND_UNIT, 1},
};

static const gd_word other_words[] = {
    {"tomorrow", DAY_WORD, 1440}, {"yesterday", DAY_WORD, -1440},
    {"today", DAY_WORD, 0},       {"last", NUMBER, -1},
    {"previous", NUMBER, -1},     {"this", NUMBER, 0},
    {"next", NUMBER, 1},          {"one", NUMBER, 1},
    {"two", NUMBER, 2},           {"three", NUMBER, 3},
    {"four", NUMBER, 4},          {"five", NUMBER, 5},
    {"six", NUMBER, 6},           {"seven", NUMBER, 7},
    {"eight", NUMBER, 8},         {"nine", NUMBER, 9},
    {"ten", NUMBER, 10},          {"eleven", NUMBER, 11},
    {"twelve", NUMBER, 12},       {"first", ORDINAL, 1},
    {"second", ORDINAL, 2},       {"third", ORDINAL, 3},
    {"fourth", ORDINAL, 4},       {"fifth", ORDINAL, 5},
    {"sixth", ORDINAL, 6},        {"seventh", ORDINAL, 7},
    {"eighth", ORDINAL, 8},       {"ninth", ORDINAL, 9},
    {"tenth", ORDINAL, 10},       {"eleventh", ORDINAL, 11},
    {"twelfth", ORDINAL, 12},     {"ago", AGO, 0},
    {"every", EVERY, 0},
};

/* The dotted form of a zone word: one letter and a period per letter, without the final period. */
static std::string dotted(const char *w)
{
    std::string d;
    for (const char *p = w; *p; p++) {
        if (p != w) d += '.';
        d += *p;
    }
    return d;
}

template <size_t N> static const gd_word *find_exact(const gd_word (&table)[N], const std::string &w)
{
    for (const gd_word &e : table)
        if (w == e.word) return &e;
    return nullptr;
}

/* ---- scanner ---- */

typedef struct gd_token {
    int type;   /* token class or character */
    long value; /* its value */
} gd_token;

static void local_zone_name(char *out, size_t size)
{
    time_t now = time(nullptr);
    struct tm tm;
    out[0] = '\0';
    if (localtime_r(&now, &tm) != nullptr && tm.tm_zone != nullptr) kp_strlcpy(out, tm.tm_zone, size);
}

static gd_token classify_word(std::string w, const char **rest, const char *local_zone)
{
    for (char &c : w)
        c = (char)tolower((unsigned char)c);
    std::string abbrev = w;
    if (abbrev.size() == 4 && abbrev[3] == '.') abbrev.erase(3);
    if (abbrev.size() == 3) {
        for (const gd_word &e : month_weekday_words)
            if (strncmp(e.word, abbrev.c_str(), 3) == 0) return {e.type, e.value};
    } else if (const gd_word *e = find_exact(month_weekday_words, w)) {
        return {e->type, e->value};
    }
    if (w == "gmt") {
        if (**rest == '+') {
            (*rest)++;
            return {GMT_PLUS, 0};
        }
        if (**rest == '-') {
            (*rest)++;
            return {GMT_MINUS, 0};
        }
        return {GMT, 0};
    }
    if (local_zone[0] != '\0' && strcasecmp(w.c_str(), local_zone) == 0) return {LOCAL_ZONE, 0};
    if (const gd_word *e = find_exact(zone_words, w)) return {e->type, e->value};
    for (const gd_word &e : zone_words)
        if (e.type != MERIDIAN && w == dotted(e.word)) return {e.type, e.value};
    if (const gd_word *e = find_exact(unit_words, w)) return {e->type, e->value};
    if (w.size() > 1 && w.back() == 's')
        if (const gd_word *e = find_exact(unit_words, w.substr(0, w.size() - 1))) return {e->type, e->value};
    if (const gd_word *e = find_exact(other_words, w)) return {e->type, e->value};
    if (w.size() == 1 && w[0] >= 'a' && w[0] <= 'z' && w[0] != 'j') {
        char c = w[0];
        if (c <= 'i') return {ZONE, (c - 'a' + 1) * 60L};
        if (c <= 'm') return {ZONE, (c - 'k' + 10) * 60L};
        if (c <= 'y') return {ZONE, -(c - 'n' + 1) * 60L};
        return {ZONE, 0};
    }
    return {UNKNOWN_WORD, 0};
}

/* The next token of *pos. */
static gd_token scan(const char **pos, const char *local_zone)
{
    const char *p = *pos;
    for (;;) {
        while (*p != '\0' && isspace((unsigned char)*p) && (unsigned char)*p < 0x80)
            p++;
        if (*p == '\0') {
            *pos = p;
            return {T_END, 0};
        }
        int sign = 0;
        if (*p == '+' || *p == '-') {
            if (!isdigit((unsigned char)p[1])) {
                p++;
                continue;
            }
            sign = *p == '-' ? -1 : 1;
            p++;
        }
        if (isdigit((unsigned char)*p)) {
            uint32_t v = 0;
            if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
                for (p += 2; isxdigit((unsigned char)*p); p++)
                    v = v * 16 + (uint32_t)(isdigit((unsigned char)*p)
                                                ? *p - '0'
                                                : tolower((unsigned char)*p) - 'a' + 10);
            } else {
                for (; isdigit((unsigned char)*p); p++)
                    v = v * 10 + (uint32_t)(*p - '0');
            }
            int32_t n = (int32_t)v;
            *pos = p;
            return {NUMBER, sign < 0 ? -(long)n : (long)n};
        }
        if (isalpha((unsigned char)*p) && (unsigned char)*p < 0x80) {
            std::string w;
            for (; (isalpha((unsigned char)*p) && (unsigned char)*p < 0x80) || *p == '.'; p++)
                if (w.size() < WORD_MAX) w += *p;
            gd_token t = classify_word(w, &p, local_zone);
            *pos = p;
            return t;
        }
        if (*p == '(') {
            int depth = 0;
            do {
                if (*p == '(')
                    depth++;
                else if (*p == ')')
                    depth--;
                p++;
            } while (*p != '\0' && depth > 0);
            continue;
        }
        *pos = p + 1;
        return {(unsigned char)*p, 0};
    }
}

/* ---- evaluation state ---- */

typedef struct gd_state {
    long year, month, day; /* year since 1900, month 1-12 */
    long hour, minutes, seconds;
    int meridian;  /* 24, 1 before noon, 2 after noon */
    long timezone; /* minutes west of GMT */
    int dst;       /* 1 on, 2 off, 3 by local rules */
    long weekday, weekday_ordinal;
    int have_weekday_value;
    long rel_seconds, rel_months;
    long every_minutes, every_months;
    time64_t base;
    int base_replaced; /* the text was a number of seconds */
    int n_time, n_zone, n_date, n_weekday, n_rel, n_dayword, n_every;
} gd_state;

static gd_state S;             /* the evaluation of the date lock's holder */
static const char *gd_text;    /* the scanner position of the evaluation */
static char gd_local_zone[64]; /* local zone abbreviation */

static kp_once_t date_once = KP_ONCE_INIT;
static kp_mutex *date_lock;

static void date_lock_cleanup(void)
{
    if (date_lock != nullptr) kp_mutex_destroy(date_lock);
    date_lock = nullptr;
    kp_once_reset(&date_once);
}

static void make_date_lock(void)
{
    date_lock = kp_mutex_new();
    kp_atexit(date_lock_cleanup);
}

/* ---- parser ---- */

static bool is_unit(int t)
{
    return t == MINUTE_UNIT || t == MONTH_UNIT || t == SECOND_UNIT;
}

/* A relative item of count n (an ordinal counts one less) and unit token u. */
static void add_relative(long n, const gd_token &u)
{
    if (u.type == MINUTE_UNIT)
        S.rel_seconds += n * u.value * 60;
    else if (u.type == MONTH_UNIT)
        S.rel_months += n * u.value;
    else
        S.rel_seconds += n;
}

static void set_time(long h, long m, long s, int meridian)
{
    S.hour = h;
    S.minutes = m;
    S.seconds = s;
    S.meridian = meridian;
}

/* weekday: (NUMBER or ORDINAL) WEEKDAY */
static void ordinal_weekday(long ordinal, long weekday)
{
    S.weekday_ordinal = ordinal;
    S.weekday = weekday;
    S.n_weekday++;
}

/* date: (NUMBER or ORDINAL) MONTH [NUMBER] */
static void day_month(long day, long month, bool with_year, long year)
{
    S.day = day;
    S.month = month;
    if (with_year) S.year = year;
    S.n_date++;
}

static long mod(long a, long b)
{
    return b == 0 ? 0 : a % b;
}

int Bxr_gd_parse(void)
{
    std::vector<gd_token> t;
    for (;;) {
        t.push_back(scan(&gd_text, gd_local_zone));
        if (t.back().type == T_END) break;
    }
    t.push_back({T_END, 0});
    t.push_back({T_END, 0});
    t.push_back({T_END, 0});
    t.push_back({T_END, 0});
    t.push_back({T_END, 0});
    size_t i = 0;
    auto type = [&](size_t k) { return t[k < t.size() ? k : t.size() - 1].type; };
    auto fail = [&](size_t k) {
        Bxr_gd_char = type(k);
        Bxr_gd_lval = t[k < t.size() ? k : t.size() - 1].value;
        Bxr_gd_nerrs++;
        return 1;
    };
    while (type(i) != T_END) {
        const gd_token &a = t[i];
        int rel_before = S.n_rel;
        switch (a.type) {
        case NUMBER: {
            int n1 = type(i + 1);
            if (n1 == MERIDIAN) {
                set_time(a.value, 0, 0, (int)t[i + 1].value);
                S.n_time++;
                i += 2;
            } else if (n1 == ':') {
                if (type(i + 2) != NUMBER) return fail(i + 2);
                long h = a.value, m = t[i + 2].value;
                int n3 = type(i + 3);
                if (n3 == MERIDIAN) {
                    set_time(h, m, 0, (int)t[i + 3].value);
                    i += 4;
                } else if (n3 == NUMBER) {
                    set_time(h, m, 0, 24);
                    S.dst = 3;
                    S.year = t[i + 3].value;
                    i += 4;
                } else if (n3 == ':') {
                    if (type(i + 4) != NUMBER) return fail(i + 4);
                    long s = t[i + 4].value;
                    int n5 = type(i + 5);
                    if (n5 == MERIDIAN) {
                        set_time(h, m, s, (int)t[i + 5].value);
                        i += 6;
                    } else if (n5 == NUMBER) {
                        set_time(h, m, s, 24);
                        S.dst = 3;
                        S.year = t[i + 5].value;
                        i += 6;
                    } else {
                        set_time(h, m, s, 24);
                        i += 5;
                    }
                } else {
                    set_time(h, m, 0, 24);
                    i += 3;
                }
                S.n_time++;
            } else if (n1 == WEEKDAY) {
                ordinal_weekday(a.value, t[i + 1].value);
                i += 2;
            } else if (n1 == '/') {
                if (type(i + 2) != NUMBER) return fail(i + 2);
                S.month = a.value;
                S.day = t[i + 2].value;
                i += 3;
                if (type(i) == '/') {
                    if (type(i + 1) != NUMBER) return fail(i + 1);
                    S.year = t[i + 1].value;
                    i += 2;
                }
                S.n_date++;
            } else if (n1 == MONTH) {
                day_month(a.value, t[i + 1].value, type(i + 2) == NUMBER, t[i + 2].value);
                i += type(i + 2) == NUMBER ? 3 : 2;
            } else if (is_unit(n1)) {
                add_relative(a.value, t[i + 1]);
                S.n_rel++;
                i += 2;
            } else {
                if (S.n_time && S.n_date && !S.n_rel) {
                    S.year = a.value;
                } else if (a.value > 2359) {
                    S.base = a.value;
                    S.base_replaced = 1;
                } else {
                    S.n_time++;
                    set_time(a.value / 100, a.value % 100, 0, 24);
                }
                i += 1;
            }
            break;
        }
        case ORDINAL: {
            int n1 = type(i + 1);
            if (n1 == WEEKDAY) {
                ordinal_weekday(a.value, t[i + 1].value);
                i += 2;
            } else if (n1 == MONTH) {
                day_month(a.value, t[i + 1].value, type(i + 2) == NUMBER, t[i + 2].value);
                i += type(i + 2) == NUMBER ? 3 : 2;
            } else if (is_unit(n1)) {
                add_relative(a.value - 1, t[i + 1]);
                S.n_rel++;
                i += 2;
            } else {
                return fail(i + 1);
            }
            break;
        }
        case MONTH: {
            int n1 = type(i + 1);
            if (n1 != NUMBER && n1 != ORDINAL) return fail(i + 1);
            S.month = a.value;
            S.day = t[i + 1].value;
            i += 2;
            if (type(i) == ',') {
                if (type(i + 1) != NUMBER) return fail(i + 1);
                S.year = t[i + 1].value;
                i += 2;
            }
            S.n_date++;
            break;
        }
        case WEEKDAY:
            S.weekday = a.value;
            S.weekday_ordinal = 1;
            S.n_weekday++;
            i += type(i + 1) == ',' ? 2 : 1;
            break;
        case ZONE:
            S.timezone = a.value;
            S.dst = 2;
            S.n_zone++;
            i++;
            break;
        case DST_ZONE:
            S.timezone = a.value;
            S.dst = 1;
            S.n_zone++;
            i++;
            break;
        case LOCAL_ZONE: {
            time_t b = (time_t)S.base;
            struct tm tm;
            S.dst = localtime_r(&b, &tm) != nullptr && tm.tm_isdst > 0 ? 3 : 2;
            S.n_zone++;
            i++;
            break;
        }
        case GMT:
            S.timezone = 0;
            S.dst = 2;
            S.n_zone++;
            i++;
            break;
        case GMT_PLUS:
        case GMT_MINUS: {
            if (type(i + 1) != NUMBER) return fail(i + 1);
            long off;
            long n = t[i + 1].value;
            if (type(i + 2) == ':') {
                if (type(i + 3) != NUMBER) return fail(i + 3);
                off = n * 60 + t[i + 3].value;
                i += 4;
            } else {
                off = (n / 100) * 60 + n % 100;
                i += 2;
            }
            S.timezone = a.type == GMT_PLUS ? -off : off;
            S.dst = 2;
            S.n_zone++;
            break;
        }
        case MINUTE_UNIT:
        case MONTH_UNIT:
        case SECOND_UNIT:
            add_relative(1, a);
            S.n_rel++;
            i++;
            break;
        case DAY_WORD:
            S.n_dayword++;
            S.rel_seconds += a.value * 60;
            S.n_rel++;
            i++;
            break;
        case EVERY: {
            int n1 = type(i + 1);
            long p;
            gd_token unit;
            bool counted = true;
            if (n1 == NUMBER && (type(i + 2) == MONTH_UNIT || type(i + 2) == MINUTE_UNIT)) {
                unit = t[i + 2];
                p = t[i + 1].value * unit.value;
                i += 3;
            } else if (n1 == MONTH_UNIT || n1 == MINUTE_UNIT) {
                unit = t[i + 1];
                p = unit.value;
                counted = n1 == MONTH_UNIT;
                i += 2;
            } else {
                return fail(n1 == NUMBER ? i + 2 : i + 1);
            }
            if (p == 0) {
                Bxr_gd_char = EVERY;
                return 1;
            }
            if (unit.type == MONTH_UNIT) {
                S.every_months = p;
                S.rel_months += p == 1 ? 0 : 1 - mod(S.month, p);
                S.day = 1;
            } else {
                S.every_minutes = p;
                if (!counted) S.weekday_ordinal = 0;
                S.rel_seconds += (long)(S.base % 86400) - (long)(S.base % (p * 60));
            }
            if (counted) S.n_every++;
            break;
        }
        default:
            return fail(i);
        }
        /* relative AGO: every total so far changes sign */
        if (type(i) == AGO) {
            if (S.n_rel == rel_before) return fail(i);
            while (type(i) == AGO) {
                S.rel_seconds = -S.rel_seconds;
                S.rel_months = -S.rel_months;
                i++;
            }
        }
    }
    Bxr_gd_char = T_END;
    return 0;
}

/* ---- conversions ---- */

static int local_dst(time64_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    return localtime_r(&tt, &tm) != nullptr && tm.tm_isdst > 0;
}

static int local_hour(time64_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    return localtime_r(&tt, &tm) != nullptr ? tm.tm_hour : 0;
}

static int utc_hour(time64_t t)
{
    return (int)(((t % 86400) + 86400) % 86400 / 3600);
}

static int month_days(long month, long year)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

/* The state's date and time (or those given) as a time; -1 when out of range. */
static time64_t convert(long month, long day, long year, long hour, long minutes, long seconds, int meridian,
                        int dst)
{
    if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return -1;
    if (meridian == 24) {
        if (hour < 0 || hour > 23) return -1;
    } else if (meridian == 1 || meridian == 2) {
        if (hour < 1 || hour > 12) return -1;
        hour = hour % 12 + (meridian == 2 ? 12 : 0);
    } else {
        return -1;
    }
    if (year < 0) year = -year;
    if (year < 70)
        year += 2000;
    else if (year < 1970)
        year += 1900;
    if (month < 1 || month > 12 || day < 1 || day > month_days(month, year)) return -1;
    long long T = hour * 3600LL + minutes * 60LL + seconds + S.timezone * 60LL;
    if (T > 86399) {
        T -= 86400;
        if (++day > month_days(month, year)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                year++;
            }
        }
    } else if (T < 0) {
        T += 86400;
        if (--day < 1) {
            if (--month < 1) {
                month = 12;
                year--;
            }
            day = month_days(month, year);
        }
    }
    if (year < 1970 || year > 2040 || (year == 2040 && (month > 1 || day > 17))) return -1;
    long long days = 0;
    for (long y = 1970; y < year; y++)
        days += y % 4 == 0 ? 366 : 365;
    for (long m = 1; m < month; m++)
        days += m == 2 && year % 4 == 0 ? 29 : month_days(m, year);
    days += day - 1;
    time64_t r = days * 86400 + T;
    if (r < 0) return -1;
    if (dst == 1 || (dst == 3 && local_dst(r))) r -= 3600;
    return r;
}

/* Corrected difference between a target a and a start b. */
static time64_t corrected_diff(time64_t a, time64_t b, int whole_days)
{
    if (a == -1 || b == -1) return -1;
    if (a == b) return 0;
    if (whole_days) {
        if (local_hour(a) == local_hour(b)) return a - b;
        if (local_dst(a) == local_dst(b)) return a - b + (time64_t)(utc_hour(b) - utc_hour(a)) * 3600;
    }
    return a - b + (time64_t)(local_dst(b) - local_dst(a)) * 3600;
}

/* t moved by m months on its local calendar; -1 when that fails. */
static time64_t move_months(time64_t t, long m)
{
    if (m == 0) return t;
    time_t tt = (time_t)t;
    struct tm tm;
    if (localtime_r(&tt, &tm) == nullptr) return -1;
    long index = (tm.tm_year + 1900L) * 12 + tm.tm_mon + m;
    long year = index / 12, month = index % 12 + 1;
    if (m < 0 && year <= 1969) return -1;
    long day = tm.tm_mday;
    if (day > month_days(month, year)) day = month_days(month, year);
    time64_t r = convert(month, day, year, tm.tm_hour, tm.tm_min, tm.tm_sec, 24, 2);
    if (r == -1) return -1;
    return t + corrected_diff(r, t, 1);
}

static void start_state(time64_t base)
{
    memset(&S, 0, sizeof S);
    time_t b = (time_t)base;
    struct tm tm;
    if (localtime_r(&b, &tm) != nullptr) {
        S.year = tm.tm_year;
        S.month = tm.tm_mon + 1;
        S.day = tm.tm_mday;
        S.timezone = -tm.tm_gmtoff / 60 + (tm.tm_isdst > 0 ? 60 : 0);
    }
    S.meridian = 24;
    S.dst = 3;
    S.base = base;
}

static int flags_of_state(void)
{
    return (S.n_date ? GD_HAVE_DATE : 0) | (S.n_weekday ? GD_HAVE_WEEKDAY : 0) |
           (S.n_every ? GD_HAVE_EVERY : 0) | (S.n_rel ? GD_HAVE_RELATIVE : 0) |
           (S.n_time ? GD_HAVE_TIME : 0) | (S.n_zone ? GD_HAVE_ZONE : 0);
}

/* The evaluation from base b; -1 when invalid. */
static time64_t compute(time64_t b)
{
    time64_t r = b;
    if (S.n_dayword || S.n_date || S.n_time || S.n_weekday || S.n_every) {
        r = convert(S.month, S.day, S.year, S.hour, S.minutes, S.seconds, S.meridian, S.dst);
        if (r == -1) return -1;
    }
    if (S.rel_seconds != 0) {
        time64_t d = corrected_diff(r + S.rel_seconds, r, S.rel_seconds % 86400 == 0);
        r += d;
    }
    if (S.rel_months != 0) {
        r = move_months(r, S.rel_months);
        if (r == -1) return -1;
        if (S.rel_months < 0 && r > b) return -1;
    }
    if (S.n_weekday && !S.n_date) {
        time_t tt = (time_t)r;
        struct tm tm;
        if (localtime_r(&tt, &tm) == nullptr) return -1;
        long w = S.weekday, d = tm.tm_wday, n = S.weekday_ordinal, weeks;
        if (w == d && n == 1)
            weeks = S.n_every ? 0 : 1;
        else
            weeks = n < 1 ? n : n - 1;
        time64_t target = r + ((w - d + 7) % 7) * 86400LL + weeks * 7 * 86400LL;
        r += corrected_diff(target, r, 1);
    }
    return r;
}

/* The whole evaluation of text from base under the date lock. */
static time64_t evaluate(const char *text, time64_t base, int *flags)
{
    if (flags != nullptr) *flags = 0;
    if (text == nullptr) return -1;
    if (strcmp(text, "forever") == 0) return FOREVER_VALUE;
    if (kp_once(&date_once, make_date_lock) != 0 || date_lock == nullptr) return -1;
    kp_mutex_lock(date_lock);
    local_zone_name(gd_local_zone, sizeof gd_local_zone);
    start_state(base);
    gd_text = text;
    time64_t r = -1;
    if (Bxr_gd_parse() != 0) goto done;
    if (S.n_every > 1 || S.n_time > 1 || S.n_zone > 1 || S.n_date > 1 || S.n_weekday > 1 ||
        (S.n_date && S.n_every) || (S.n_zone && (!S.n_time || S.n_rel)))
        goto done;
    if (S.base_replaced) {
        r = S.base;
        goto done;
    }
    r = compute(S.base);
    if (r != -1 && S.n_every > 0 && r < base) {
        if (S.n_weekday) {
            for (int step = 0; r != -1 && r < base; step++) {
                if (step == RECURRENCE_STEPS_MAX) {
                    r = -1;
                    break;
                }
                S.rel_months += S.every_months;
                S.rel_seconds += S.every_minutes * 60;
                r = compute(S.base);
            }
        } else {
            if (S.every_minutes != 0) {
                long long p = S.every_minutes * 60LL;
                r += corrected_diff(r + p, r, p % 86400 == 0);
            }
            if (r != -1 && S.every_months != 0) r = move_months(r, S.every_months);
        }
    }
done:
    /* Values from the forever mark up would read as forever or indefinite, and
       times before 1970 have no form; a replaced base is checked too. */
    if (r != -1 && (r < 0 || r > LAST_VALID_VALUE)) r = -1;
    if (flags != nullptr) *flags = flags_of_state();
    kp_mutex_unlock(date_lock);
    return r;
}

time64_t bxr_getdatefromex(const char *text, time64_t base, int *flags)
{
    return evaluate(text, base, flags);
}

time64_t bxr_getdatefrom(const char *text, time64_t base)
{
    return evaluate(text, base, nullptr);
}

time64_t bxr_getdate(const char *text)
{
    return evaluate(text, kp_time(nullptr), nullptr);
}

time64_t bxr_getrecurringdate(const char *text, time64_t base)
{
    return evaluate(text, base, nullptr);
}

time64_t bxr_getendofday(const char *text)
{
    time64_t n = kp_time(nullptr);
    int flags = 0;
    time64_t r = evaluate(text, n, &flags);
    if (r == -1 || n - r <= 86399 || (flags & GD_HAVE_TIME)) return r;
    time64_t e = evaluate("23:59:59", n, nullptr);
    if ((n - r) % 86400 == 0) return r + e - n;
    if ((e - r + 1) % 86400 == 0 || (e - r + 3601) % 86400 == 0 || (e - r - 3599) % 86400 == 0)
        return r + 86399;
    return r;
}

char *bxr_putdate(time64_t t, char *buf, size_t size)
{
    if (buf != nullptr && size > 0) snprintf(buf, size, "%lld", (long long)t);
    return buf;
}

/* ---- the locale's forms ---- */

static int tm_in_range(const struct tm *tm)
{
    return tm->tm_year >= 0 && tm->tm_mon >= 0 && tm->tm_mon <= 11 && tm->tm_mday >= 1 && tm->tm_mday <= 31 &&
           tm->tm_hour >= 0 && tm->tm_hour <= 23 && tm->tm_min >= 0 && tm->tm_min <= 59 && tm->tm_sec >= 0 &&
           tm->tm_sec <= 59;
}

time64_t locale_datetime_string_to_UTC(const char *text, int end_of_day)
{
    if (text == nullptr || *text == '\0' || strlen(text) >= LOCALE_TEXT_MAX) return -1;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v')
        text++;
    enum { FULL, NO_SECONDS, NO_TIME };
    struct {
        const char *format;
        int missing;
        int this_year;
    } forms[] = {{"%c", FULL, 0},
                 {"%x %H:%M:%S", FULL, 0},
                 {"%b %d %Y %H:%M:%S", FULL, 0},
                 {"%x %H:%M", NO_SECONDS, 0},
                 {"%b %d %Y %H:%M", NO_SECONDS, 0},
                 {"%b %d %H:%M:%S", FULL, 1},
                 {"%b %d %H:%M", NO_SECONDS, 1},
                 {"%b %d %Y", NO_TIME, 0},
                 {"%x", NO_TIME, 0},
                 {"%b %d", NO_TIME, 1}};
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    std::string blank_first = std::string(" ") + text;
    for (auto &f : forms) {
        for (int variant = 0; variant < (f.format[1] == 'b' ? 2 : 1); variant++) {
            struct tm tm;
            memset(&tm, 0, sizeof tm);
            tm.tm_year = today.tm_year;
            tm.tm_sec = end_of_day ? 59 : 0;
            tm.tm_min = end_of_day && f.missing == NO_TIME ? 59 : 0;
            tm.tm_hour = end_of_day && f.missing == NO_TIME ? 23 : 0;
            const char *in = variant ? blank_first.c_str() : text;
            const char *end = kp_strptime(in, f.format, &tm);
            if (end == nullptr || *end != '\0') {
                if (KP_DEBUG_ON(7))
                    debugprintf("locale date/time specified (%s) not valid when parsed in as '%s' format\n",
                                in, f.format);
                continue;
            }
            if (f.missing == NO_SECONDS) tm.tm_sec = end_of_day ? 59 : 0;
            if (f.this_year) tm.tm_year = today.tm_year;
            if (!tm_in_range(&tm)) {
                if (KP_DEBUG_ON(7))
                    debugprintf(
                        "locale date/time specified is not valid: tm_sec = %d, tm_min = %d, tm_hour = %d, "
                        "tm_mday = %d, tm_mon = %d, tm_year = %d\n",
                        tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year);
                continue;
            }
            tm.tm_isdst = -1;
            time_t r = mktime(&tm);
            if (r == (time_t)-1) continue;
            if ((time64_t)r > LAST_VALID_VALUE) return -1;
            return (time64_t)r;
        }
    }
    return -1;
}

time64_t bxr_getdatetime_input(const char *text, int end_of_day, int *locale_form)
{
    if (locale_form != nullptr) *locale_form = 0;
    if (text != nullptr && strlen(text) > 2 && text[0] == 'l' && text[1] == ' ') {
        if (locale_form != nullptr) *locale_form = 1;
        const char *rest = text + 2;
        while (*rest == ' ')
            rest++;
        if (*rest != '\0') return locale_datetime_string_to_UTC(rest, end_of_day);
    }
    return end_of_day ? bxr_getendofday(text) : bxr_getdate(text);
}

char *get_date_display_format_string(char *buf, size_t size, int locale_format)
{
    static char shared[600];
    if (buf == nullptr) {
        buf = shared;
        size = sizeof shared;
    }
    if (size == 0) return buf;
    char text[64];
    snprintf(text, sizeof text, "(%s)", locale_format ? "locale format" : "bxr_getdate format");
    if (strlen(text) < size)
        kp_strlcpy(buf, text, size);
    else
        buf[0] = '\0';
    return buf;
}
