/*
** Locales and message catalogues: the table of language folders, which of
** them render, the current locale, the ring of catalogue texts, the
** code-set converters and the localised answer letters.
*/
#include "liblocal/kp_locale.h"

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"

#include <dirent.h>
#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <nl_types.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#define ENGLISH "en"
#define DEFAULT_ROOT "/opt/bxr/"
#define DEFAULT_CATNAME "brellixr.cat"
#define MAIN_MODULE "brellix"
#define TABLE_STEP 10
#define RESOURCE_PATH_SIZE 12288

/* One language folder. */
typedef struct cat_entry {
    intptr_t handle;   /* catalogue handle, -1 when not open */
    char *folder;      /* language folder name (heap), or null for a free entry */
    int perset;        /* messages per set; <= 0 means 10000 */
    char revision[19]; /* catalogue revision */
    char ident[40];    /* ident revision */
    int enabled;       /* renders messages */
    vallist locales;   /* locale names served */
} cat_entry;

static cat_entry *table; /* entry 0 English, then the folders */
static int table_size;   /* entries allocated */
static int table_used;   /* entries in use */
static char catroot[4096] = DEFAULT_ROOT;
static char configdir[4096] = DEFAULT_ROOT;
static char catname[256] = DEFAULT_CATNAME;
static char system_locale[100];
static attrlist module_lists; /* module -> locale names */
static vallist main_list;     /* the main module's names (in module_lists) */
static char user_locale[100];
static char lang_subdir[100] = ENGLISH;
static char current_locale[100] = ENGLISH;
static vallist used_locales; /* names made current so far */
static int initialised;
static int l10n;

/* ---- the ring of texts ---- */

static kp_mutex *ring_lock;
static char ring[KP_CAT_RING][KP_CAT_TEXT_SIZE];
static int ring_next;
static kp_once_t ring_once = KP_ONCE_INIT;

static void make_ring_lock(void)
{
    while ((ring_lock = kp_mutex_new()) == nullptr)
        kp_thread_sleep(10);
}

static char *next_text(void)
{
    kp_once(&ring_once, make_ring_lock);
    kp_mutex_lock(ring_lock);
    char *b = ring[ring_next];
    ring_next = (ring_next + 1) % KP_CAT_RING;
    kp_mutex_unlock(ring_lock);
    return b;
}

static const char *ring_copy(const char *text)
{
    char *b = next_text();
    kp_strlcpy(b, text != nullptr ? text : "", KP_CAT_TEXT_SIZE);
    return b;
}

/* ---- the table ---- */

static nl_catd as_catd(intptr_t h)
{
    return (nl_catd)h;
}

static void make_table(void)
{
    if (table != nullptr) return;
    table_size = TABLE_STEP;
    table = (cat_entry *)calloc((size_t)table_size, sizeof *table);
    for (int i = 0; i < table_size; i++)
        table[i].handle = -1;
    table[0].folder = strdup(ENGLISH);
    kp_strlcpy(table[0].revision, "01010700", sizeof table[0].revision);
    kp_strlcpy(table[0].ident, "1.1", sizeof table[0].ident);
    table[0].enabled = 1;
    vallist_addsort(&table[0].locales, ENGLISH);
    table_used = 1;
}

static cat_entry *new_entry(void)
{
    if (table_used == table_size) {
        cat_entry *grown = (cat_entry *)realloc(table, (size_t)(table_size + TABLE_STEP) * sizeof *table);
        if (grown == nullptr) return nullptr;
        table = grown;
        memset(table + table_size, 0, TABLE_STEP * sizeof *table);
        for (int i = table_size; i < table_size + TABLE_STEP; i++)
            table[i].handle = -1;
        table_size += TABLE_STEP;
    }
    return &table[table_used++];
}

/* Entry by exact folder name; C and "en" mean entry 0. -1 when none. */
static int folder_entry(const char *folder)
{
    if (folder == nullptr || table == nullptr) return -1;
    if (strcmp(folder, "C") == 0 || strcmp(folder, ENGLISH) == 0) return 0;
    for (int i = 1; i < table_used; i++)
        if (table[i].folder != nullptr && strcmp(table[i].folder, folder) == 0) return i;
    return -1;
}

/* The locale name without its code-set suffix. */
static std::string strip_codeset(const char *name)
{
    std::string s(name, strnlen(name, 100));
    size_t dot = s.rfind('.');
    if (dot != std::string::npos) s.erase(dot);
    return s;
}

/* Entry serving locale (0 for null, C and en*), or -1. */
static int locale_entry(const char *locale)
{
    if (locale == nullptr || strcmp(locale, "C") == 0 || strncmp(locale, ENGLISH, 2) == 0) return 0;
    if (table == nullptr) return -1;
    std::string base = strip_codeset(locale);
    for (int i = 1; i < table_used; i++)
        if (table[i].folder != nullptr && vallist_find(table[i].locales, base.c_str()) != nullptr) return i;
    return -1;
}

/* Enables the entry serving name (or whose folder it is); 0 when none. */
static int enable_named(const char *name)
{
    int i = locale_entry(name);
    if (i < 0) i = folder_entry(name);
    if (i < 0) return 0;
    table[i].enabled = 1;
    return 1;
}

static void disable_all_but_english(void)
{
    for (int i = 1; i < table_used; i++)
        table[i].enabled = 0;
}

/* ---- catalogue reads ---- */

intptr_t kp_force_catopen(const char *folder, const char *name)
{
    if (folder == nullptr || name == nullptr) return -1;
    std::string path = folder[0] == '/' ? std::string(folder) : std::string(catroot) + folder;
    path += "/";
    path += name;
    nl_catd c = catopen(path.c_str(), 0);
    return c == (nl_catd)-1 ? -1 : (intptr_t)c;
}

int kp_force_catclose(intptr_t handle)
{
    if (handle == -1) return 0;
    return catclose(as_catd(handle));
}

const char *kp_readcat(intptr_t handle, int set, int message)
{
    if (handle == -1) return ring_copy("");
    int saved = errno;
    const char *t = catgets(as_catd(handle), set, message, "");
    const char *r = ring_copy(t);
    errno = saved;
    return r;
}

/* The revision text of a catalogue's first message, cut at its last colon. */
static void read_revision(intptr_t handle, char *out, size_t size)
{
    char word[20] = "";
    out[0] = '\0';
    if (sscanf(kp_readcat(handle, 1, 1), "BXRYOLGMT:%19s:", word) != 1) return;
    char *colon = strrchr(word, ':');
    if (colon == nullptr) return;
    *colon = '\0';
    kp_strlcpy(out, word, size);
}

const char *kp_read_revision(intptr_t handle)
{
    char buf[20];
    read_revision(handle, buf, sizeof buf);
    return ring_copy(buf);
}

int kp_read_setcount(intptr_t handle)
{
    char word[20] = "";
    int n = 0;
    if (sscanf(kp_readcat(handle, 1, 2), "BXRSETCOUNT:%19s:", word) == 1) n = atoi(word);
    return n <= 0 ? KP_CAT_DEFAULT_PERSET : n;
}

static void read_ident(intptr_t handle, char *out, size_t size)
{
    char first[256], second[40];
    out[0] = '\0';
    if (sscanf(kp_readcat(handle, 1, 4), "$Id: %255s %39s", first, second) == 2)
        kp_strlcpy(out, second, size);
}

const char *kp_read_ident_revision(intptr_t handle)
{
    char buf[40];
    read_ident(handle, buf, sizeof buf);
    return ring_copy(buf);
}

void kp_find_set(int number, int perset, int *set, int *message)
{
    if (perset <= 0) perset = KP_CAT_DEFAULT_PERSET;
    if (set != nullptr) *set = (number - 1) / perset + 1;
    if (message != nullptr) *message = (number - 1) % perset + 1;
}

intptr_t kp_search_catd(const char *folder)
{
    int i = folder_entry(folder);
    return i < 0 ? -1 : table[i].handle;
}

const char *kp_get_revision(const char *folder)
{
    int i = folder_entry(folder);
    return i < 0 ? nullptr : table[i].revision;
}

const char *kp_get_ident_revision(const char *folder)
{
    int i = folder_entry(folder);
    return i < 0 ? nullptr : table[i].ident;
}

/* ---- start-up ---- */

static void scan_catalogue_root(void)
{
    DIR *d = kp_opendir(catroot);
    if (d == nullptr) return;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        std::string path = std::string(catroot) + de->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        intptr_t h = kp_force_catopen(de->d_name, catname);
        if (h == -1) continue;
        cat_entry *e = new_entry();
        if (e == nullptr) {
            kp_force_catclose(h);
            break;
        }
        read_revision(h, e->revision, sizeof e->revision);
        char word[20] = "";
        int n = 0;
        if (sscanf(kp_readcat(h, 1, 2), "BXRSETCOUNT:%19s:", word) == 1) n = atoi(word);
        e->perset = n < 0 ? 0 : n;
        read_ident(h, e->ident, sizeof e->ident);
        e->folder = strdup(de->d_name);
        e->handle = h;
    }
    closedir(d);
}

/* Reads "configcat"; 1 when the file was read. */
static int read_configcat(void)
{
    std::string path = std::string(configdir) + "configcat";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return 0;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        char *hash = strchr(line, '#');
        if (hash != nullptr) *hash = '\0';
        char *save = nullptr;
        char *first = strtok_r(line, " \t\r\n", &save);
        if (first == nullptr) continue;
        char *colon = strchr(first, ':');
        char *name = nullptr;
        if (colon != nullptr) {
            *colon = '\0';
            if (colon[1] != '\0') name = colon + 1;
        }
        if (name == nullptr) name = strtok_r(nullptr, " \t\r\n", &save);
        if (name == nullptr) continue;
        if (strncmp(first, "dir", 3) == 0) {
            int i = folder_entry(name);
            for (char *w; (w = strtok_r(nullptr, " \t\r\n", &save)) != nullptr;)
                if (i >= 0) vallist_addsort(&table[i].locales, w);
        } else if (strncmp(first, "mod", 3) == 0) {
            if (attrlist_find(module_lists, name) != nullptr) continue;
            vallist names = nullptr;
            for (char *w; (w = strtok_r(nullptr, " \t\r\n", &save)) != nullptr;)
                vallist_add(&names, w);
            if (names == nullptr) continue;
            attr *a = attrlist_addlist(&module_lists, name, names);
            vallist_free(names);
            if (a != nullptr && strcmp(name, MAIN_MODULE) == 0) main_list = a->values;
        }
    }
    fclose(f);
    return 1;
}

static int folder_desc(const void *a, const void *b)
{
    return -strcasecmp(((const cat_entry *)a)->folder, ((const cat_entry *)b)->folder);
}

void kp_locales_reset(void)
{
    for (int i = 0; i < table_used; i++) {
        if (table[i].handle != -1) kp_force_catclose(table[i].handle);
        free(table[i].folder);
        vallist_free(table[i].locales);
    }
    free(table);
    table = nullptr;
    table_size = table_used = 0;
    attrlist_free(module_lists);
    module_lists = nullptr;
    main_list = nullptr;
    vallist_free(used_locales);
    used_locales = nullptr;
    kp_strlcpy(catroot, DEFAULT_ROOT, sizeof catroot);
    kp_strlcpy(catname, DEFAULT_CATNAME, sizeof catname);
    kp_strlcpy(current_locale, ENGLISH, sizeof current_locale);
    kp_strlcpy(lang_subdir, ENGLISH, sizeof lang_subdir);
    user_locale[0] = system_locale[0] = '\0';
    initialised = l10n = 0;
}

void kp_locale_set_config_dir(const char *dir)
{
    if (dir == nullptr) dir = DEFAULT_ROOT;
    kp_strlcpy(configdir, dir, sizeof configdir);
    if (configdir[0] && configdir[strlen(configdir) - 1] != '/') kp_strlcat(configdir, "/", sizeof configdir);
}

int init_locales(const char *, const char *user)
{
    setlocale(LC_ALL, "");
    if (initialised) {
        if (l10n) {
            kp_catclose(nullptr);
            for (int i = 1; i < table_used; i++)
                if (table[i].folder != nullptr && table[i].handle == -1)
                    table[i].handle = kp_force_catopen(table[i].folder, catname);
            l10n = 1;
        }
        return 0;
    }
    make_table();
    const char *root = getenv("BXRCATALOGDIR");
    if (root != nullptr && *root) {
        kp_strlcpy(catroot, root, sizeof catroot);
        if (catroot[strlen(catroot) - 1] != '/') kp_strlcat(catroot, "/", sizeof catroot);
    }
    const char *name = getenv("BXRCATALOGNAME");
    if (name != nullptr && *name) kp_strlcpy(catname, name, sizeof catname);
    kp_strlcpy(system_locale, kp_setlocale(""), sizeof system_locale);
    scan_catalogue_root();
    if (read_configcat() && table_used > 2)
        qsort(table + 1, (size_t)(table_used - 1), sizeof *table, folder_desc);
    for (val *v = main_list; v != nullptr; v = v->next)
        enable_named(v->text);
    kp_strlcpy(user_locale, kp_setlocale(user), sizeof user_locale);
    kp_strlcpy(lang_subdir, kp_map_locale(system_locale), sizeof lang_subdir);
    initialised = 1;
    kp_strlcpy(current_locale, ENGLISH, sizeof current_locale);
    if (strncasecmp(system_locale, ENGLISH, 2) != 0) kp_change_locale(system_locale);
    l10n = 1;
    return 0;
}

const char *kp_setlocale(const char *name)
{
    const char *r;
    if (name != nullptr && *name) {
        r = setlocale(LC_ALL, name);
    } else {
        r = setlocale(LC_ALL, "") != nullptr ? setlocale(LC_MESSAGES, nullptr) : nullptr;
    }
    return r != nullptr ? r : ENGLISH;
}

const char *kp_map_locale(const char *name)
{
    if (name == nullptr || strcmp(name, "C") == 0 || strncasecmp(name, "en", 2) == 0 ||
        strncasecmp(name, "po", 2) == 0)
        return ENGLISH;
    if (table == nullptr) return ENGLISH;
    std::string base = strip_codeset(name);
    for (int i = 1; i < table_used; i++)
        if (table[i].folder != nullptr && vallist_find(table[i].locales, base.c_str()) != nullptr)
            return table[i].folder;
    return ENGLISH;
}

void kp_change_locale(const char *name)
{
    if (name == nullptr) return;
    if (locale_entry(name) >= 0) {
        kp_strlcpy(current_locale, name, sizeof current_locale);
        if (vallist_find_exact(used_locales, name) == nullptr) vallist_add(&used_locales, name);
    } else {
        kp_strlcpy(current_locale, ENGLISH, sizeof current_locale);
    }
}

const char *kp_get_my_locale(void)
{
    return current_locale;
}

const char *kp_get_cat_name(void)
{
    return catname;
}

const char *get_lang_dir(void)
{
    return catroot;
}

const char *get_lang_subdir(void)
{
    return lang_subdir;
}

const char *get_rap_locale(void)
{
    return ENGLISH;
}

const char *get_user_locale(void)
{
    return user_locale;
}

intptr_t kp_catopen(const char *locale)
{
    if (!initialised) return -1;
    int i = locale_entry(locale);
    return i < 0 || !table[i].enabled ? -1 : table[i].handle;
}

const char *kp_catgets(const char *locale, int number, const char *text)
{
    if (number <= 0 || !l10n || locale == nullptr || !initialised) return text;
    int i = locale_entry(locale);
    if (i < 0 || !table[i].enabled || table[i].handle == -1) return text;
    int set, message;
    kp_find_set(number, table[i].perset, &set, &message);
    int saved = errno;
    const char *t = catgets(as_catd(table[i].handle), set, message, text);
    const char *r = t == text ? text : ring_copy(t);
    errno = saved;
    return r;
}

int kp_catclose(const char *locale)
{
    if (table == nullptr) return 0;
    if (locale != nullptr) {
        int i = locale_entry(locale);
        if (i >= 0 && table[i].handle != -1) {
            kp_force_catclose(table[i].handle);
            table[i].handle = -1;
        }
        return 0;
    }
    for (int i = 0; i < table_used; i++)
        if (table[i].handle != -1) {
            kp_force_catclose(table[i].handle);
            table[i].handle = -1;
        }
    l10n = 0;
    return 0;
}

void kp_enable_L10N(void)
{
    l10n = 1;
}

void kp_disable_L10N(void)
{
    l10n = 0;
}

void bxr_enable_locales(const char *module)
{
    if (table == nullptr) return;
    disable_all_but_english();
    attr *a = module != nullptr ? attrlist_find(module_lists, module) : nullptr;
    for (val *v = a ? a->values : nullptr; v != nullptr; v = v->next)
        enable_named(v->text);
}

vallist msg_restrict_render_locales(vallist names)
{
    vallist unmatched = nullptr;
    if (table == nullptr) return vallist_dup(names);
    disable_all_but_english();
    for (val *v = names; v != nullptr; v = v->next)
        if (!enable_named(v->text)) vallist_add(&unmatched, v->text);
    return unmatched;
}

const char *get_resource_path(const char *locale, const char *file)
{
    static char path[RESOURCE_PATH_SIZE];
    if (file == nullptr) return nullptr;
    kpstat st;
    for (const char *folder : {kp_map_locale(locale), ENGLISH}) {
        snprintf(path, sizeof path, "%s%s/%s", catroot, folder, file);
        if (kp_stat(path, &st) == 0) return path;
    }
    return nullptr;
}

/* ---- converters ---- */

static iconv_t converter(int to_locale)
{
    if (!initialised) setlocale(LC_ALL, "");
    const char *cs = nl_langinfo(CODESET);
    if (cs != nullptr && strcmp(cs, "UTF-8") == 0) return nullptr;
    iconv_t cd = to_locale ? kp_encoding_to_locale() : kp_encoding_to_utf8();
    if (cd == (iconv_t)-1) {
        fprintf(stderr,
                "Function 'iconv_open' failed for %s conversion. The function may be unable to determine the "
                "current "
                "locale. Verify appropriate values in environment variables LC_MESSAGES, LC_ALL and LANG.\n",
                to_locale ? "UTF-8 to ANSI" : "ANSI to UTF-8");
        exit(1);
    }
    return cd;
}

iconv_t get_ansi_codeset(void)
{
    return converter(1);
}

iconv_t get_utf8_codeset(void)
{
    return converter(0);
}

/* ---- answers ---- */

static int begins_with_letter(const char *answer, int msgid, const char *english)
{
    char buf[3072];
    const char *letter = render_literal(msgid, kp_get_my_locale(), english, buf);
    size_t n = strlen(letter);
    return n > 0 && strncmp(answer, letter, n) == 0;
}

static int answer_is(const char *answer, int lower_id, const char *lower, int upper_id, const char *upper,
                     char fallback)
{
    if (answer == nullptr) return 0;
    if (begins_with_letter(answer, lower_id, lower) || begins_with_letter(answer, upper_id, upper)) return 1;
    return fallback != 0 && (answer[0] == fallback || answer[0] == fallback - 'a' + 'A');
}

int is_yes(const char *answer)
{
    return answer_is(answer, 428, "y", 429, "Y", 'y');
}

int is_no(const char *answer)
{
    return answer_is(answer, 422, "n", 423, "N", 'n');
}

int is_quit(const char *answer)
{
    return answer_is(answer, 424, "q", 425, "Q", 0);
}

int is_rename(const char *answer)
{
    return answer_is(answer, 426, "r", 427, "R", 0);
}

const char *i18n_char_yes(void)
{
    return msg_lit_create(429, "Y");
}

const char *i18n_char_no(void)
{
    return msg_lit_create(423, "N");
}

const char *i18n_char_rename(void)
{
    return msg_lit_create(427, "R");
}

const char *i18n_3(const char *a, const char *b, const char *c)
{
    char *buf = next_text();
    snprintf(buf, KP_CAT_TEXT_SIZE, "%s%s%s", a ? a : "", b ? b : "", c ? c : "");
    return buf;
}

int mc_facility_id(int number)
{
    return number | 0x800;
}

int64_t mc_message_id(int facility, int number)
{
    return (int64_t)mc_facility_id(facility) * 65536 + number;
}
