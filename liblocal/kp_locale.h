/*
** Locales and message catalogues: the language folders under the catalogue
** root with the locales each serves ("configcat"), which catalogues render
** messages, the process's current locale, the code-set converters and the
** localised answer letters.
*/
#pragma once

#include "liblocal/kp_vallist.h"

#include <iconv.h>
#include <stdint.h>

#define KP_CAT_TEXT_SIZE 6144 /* each ring buffer of catalogue texts */
#define KP_CAT_RING 200       /* ring buffers handed out in turn */
#define KP_CAT_DEFAULT_PERSET 10000

/*
** Start-up (again in forked children): locale from the environment, the
** catalogue table from the folders under the catalogue root and
** "configcat", the main module's catalogues enabled, the current locale
** from the system's. user_locale may be null. 0.
*/
int init_locales(const char *progname, const char *user_locale);

/* Closes every catalogue and forgets the table and settings: the next init_locales starts afresh. */
void kp_locales_reset(void);

/* Where "configcat" is read (null: "/opt/bxr/"); for tests and special installations. */
void kp_locale_set_config_dir(const char *dir);

/* A non-empty name sets every category to it; null or "" sets them from the environment. The name in effect,
 * or "en". */
const char *kp_setlocale(const char *name);
/* The language folder serving name ("en" for C, POSIX, en*, po* and unknown names). */
const char *kp_map_locale(const char *name);
/* Makes name current when a folder serves it, else "en"; null is ignored. */
void kp_change_locale(const char *name);
/* The current locale name. */
const char *kp_get_my_locale(void);
const char *kp_get_cat_name(void); /* catalogue file name */
const char *get_lang_dir(void);    /* catalogue root, ending in '/' */
const char *get_lang_subdir(void); /* language folder of the system locale */
const char *get_rap_locale(void);  /* "en" */
const char *get_user_locale(void); /* the user locale of init_locales */

/* The catalogue handle of locale when enabled, else -1 (as intptr_t). */
intptr_t kp_catopen(const char *locale);
/* Message number in locale's catalogue, or text; in a ring buffer (valid for 199 further texts) or text
 * itself. */
const char *kp_catgets(const char *locale, int number, const char *text);
/* Closes locale's catalogue; null closes all and turns localisation off. 0. */
int kp_catclose(const char *locale);
/* catopen of catroot/folder/catname (an absolute folder is used as is); -1 on failure. */
intptr_t kp_force_catopen(const char *folder, const char *catname);
/* catclose; -1 is ignored. */
int kp_force_catclose(intptr_t handle);
/* Set and message of number for perset messages a set (<= 0: 10000). */
void kp_find_set(int number, int perset, int *set, int *message);
/* By exact folder name ("C" and "en": the English entry): handle (-1), revision, ident revision (null when
 * none). */
intptr_t kp_search_catd(const char *folder);
const char *kp_get_revision(const char *folder);
const char *kp_get_ident_revision(const char *folder);
/* Catalogue reads into ring buffers. */
const char *kp_readcat(intptr_t handle, int set, int message);
const char *kp_read_revision(intptr_t handle);
int kp_read_setcount(intptr_t handle);
const char *kp_read_ident_revision(intptr_t handle);
void kp_enable_L10N(void);
void kp_disable_L10N(void);
/* Only English and the catalogues "configcat" lists for module render. */
void bxr_enable_locales(const char *module);
/* Only English and the named locales render; the names no folder serves (a new list the caller frees). */
vallist msg_restrict_render_locales(vallist names);
/* catroot/folder/file of locale when it exists, else the English one, else null (one shared buffer). */
const char *get_resource_path(const char *locale, const char *file);

/* UTF-8 -> locale and locale -> UTF-8 converters; null for a UTF-8 locale. Exits (status 1) when one cannot
 * be made. */
iconv_t get_ansi_codeset(void);
iconv_t get_utf8_codeset(void);

/* Answers in the user's language (or y/n); 1 or 0. */
int is_yes(const char *answer);
int is_no(const char *answer);
int is_quit(const char *answer);
int is_rename(const char *answer);
const char *i18n_char_yes(void);
const char *i18n_char_no(void);
const char *i18n_char_rename(void);
/* a, b and c joined into a ring buffer (cut to 6143 bytes). */
const char *i18n_3(const char *a, const char *b, const char *c);
int mc_facility_id(int number);
int64_t mc_message_id(int facility, int number);
