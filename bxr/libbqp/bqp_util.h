/*
** The client plug-in library's objects and logging: the records it hands
** out (each with its own routines and a validity cookie), the conversions
** between plug-in and library attribute lists, the three text tables, the
** accessors of the per-thread state and the plug-in's log with its
** failed-check lines, which stand in for assertions and never stop the process.
*/
#pragma once

#include "bxr/libbqp/bqp_state.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/* The library's name in its log lines, jobs and statistics. */
#define BQP_PROGRAM_NAME "BQ Client Plugin"

/* Validity cookies: the last byte of every record the library hands out. */
#define BQP_COOKIE_ERRINFO 0xE1
#define BQP_COOKIE_ATTR_LIST 0xA1
#define BQP_COOKIE_VALUE_LIST 0xA2
#define BQP_COOKIE_DEVICE_INFO 0xDE
#define BQP_COOKIE_BACKUP_OUT 0xB0
#define BQP_COOKIE_RECOVER_OUT 0xE0

/* Entries of the three text tables. */
#define BQP_DEVICE_TYPE_MAX 7
#define BQP_BACKUP_LEVEL_MAX 16
#define BQP_ERR_ID_MAX 23

/* Error ids of the library's own errors (code 55000 + id; texts in BQP_ERR_ID_STR). */
enum bqp_err_id {
    BQP_ERR_SUCCESS = 0,
    BQP_ERR_FAILED = 1,
    BQP_ERR_CONNECTED = 2,
    BQP_ERR_NOT_CONNECTED = 3,
    BQP_ERR_BACKUP_OPEN = 4,
    BQP_ERR_BACKUP_NOT_OPEN = 5,
    BQP_ERR_RECOVER_OPEN = 6,
    BQP_ERR_RECOVER_NOT_OPEN = 7,
    BQP_ERR_SESSION_OPEN = 8,
    BQP_ERR_SESSION_NOT_OPEN = 9,
    BQP_ERR_INVALID_ATTR_LIST = 10,
    BQP_ERR_INVALID_BACKUP_TYPE = 11,
    BQP_ERR_INVALID_RECOVER_TYPE = 12,
    BQP_ERR_INVALID_PARAMS = 13,
    BQP_ERR_INVALID_SSID = 14,
    BQP_ERR_INVALID_SSNAME = 15,
    BQP_ERR_INVALID_CLONEID = 16,
    BQP_ERR_RECOVER_START = 17,
    BQP_ERR_BACKUP_START = 18,
    BQP_ERR_PROGRESS = 19,
    BQP_ERR_CREATE_JOB = 20,
    BQP_ERR_JOB_DETAILS = 21,
    BQP_ERR_POLICY_DETAILS = 22,
};

/* Device type names by index (bqp_device_info.type); null until filled. */
extern const char *BQP_DEVICE_TYPE_STR[BQP_DEVICE_TYPE_MAX];
/* Backup level names by index 0-15; null until filled. */
extern const char *BQP_BACKUP_LEVEL_STR[BQP_BACKUP_LEVEL_MAX];
/* Texts of the error ids; null until filled. */
extern const char *BQP_ERR_ID_STR[BQP_ERR_ID_MAX];

/*
** Fills the three text tables (always with the same constants) and reports
** a null entry as a failed check. Run by the thread initialisation.
*/
void bqp_fill_text_tables(void);

/* ---- the records ---- */

/* An error handed to a caller; the caller frees it through pfn_free. */
typedef struct bqp_errinfo {
    int32_t code;                              /* number part of the library error (code mod 1000) */
    char *text;                                /* owned copy of the error's text, or null */
    void (*pfn_free)(struct bqp_errinfo *err); /* bqp_errinfo_free */
    uint8_t cookie;                            /* BQP_COOKIE_ERRINFO */
} bqp_errinfo;

/* One entry of a plug-in attribute list. */
typedef struct bqp_attr {
    char *key;             /* owned copy */
    char *value;           /* owned copy */
    struct bqp_attr *next; /* the entry set before this one, or null */
} bqp_attr;

/* A plug-in attribute list: keys compare case-insensitively; a key set again gets a second entry in front. */
typedef struct bqp_attr_list {
    bqp_attr *attrs; /* newest entry first, or null */
    void (*pfn_set)(struct bqp_attr_list *list, const char *key, const char *value); /* bqp_attr_list_set */
    void (*pfn_free)(struct bqp_attr_list *list);                                    /* bqp_attr_list_free */
    const char *(*pfn_get_value)(struct bqp_attr_list *list, const char *key); /* bqp_attr_list_get_value */
    uint8_t cookie;                                                            /* BQP_COOKIE_ATTR_LIST */
} bqp_attr_list;

/* One value of a value list. */
typedef struct bqp_value {
    char *value;            /* owned copy */
    struct bqp_value *next; /* the value added before this one, or null */
} bqp_value;

/* A plug-in value list (newest value first). */
typedef struct bqp_value_list {
    bqp_value *values;                                               /* newest first, or null */
    void (*pfn_add)(struct bqp_value_list *list, const char *value); /* bqp_value_list_add */
    void (*pfn_free)(struct bqp_value_list *list);                   /* bqp_value_list_free */
    uint8_t cookie;                                                  /* BQP_COOKIE_VALUE_LIST */
} bqp_value_list;

/* Where a session's data lives. */
typedef struct bqp_device_info {
    uint32_t type;                                  /* index into BQP_DEVICE_TYPE_STR */
    char *host;                                     /* owned, or null */
    char *path;                                     /* owned, or null */
    char *user;                                     /* owned, or null */
    char *password;                                 /* owned, or null */
    uint32_t number;                                /* device number (recover starts only) */
    int32_t position;                               /* -1 after a recover start */
    void (*pfn_free)(struct bqp_device_info *info); /* bqp_device_info_free */
    uint8_t cookie;                                 /* BQP_COOKIE_DEVICE_INFO */
} bqp_device_info;

/* What a backup start hands back. */
typedef struct bqp_backup_out_st {
    char *savetime;                                  /* decimal save time (owned), or null */
    bqp_device_info *device_info;                    /* made with the record */
    bqp_attr_list *out_params;                       /* made with the record */
    void (*pfn_free)(struct bqp_backup_out_st *out); /* bqp_backup_out_st_free */
    uint8_t cookie;                                  /* BQP_COOKIE_BACKUP_OUT */
} bqp_backup_out_st;

/* What a recover start hands back. */
typedef struct bqp_recover_out_st {
    bqp_attr_list *ss_attrs;                          /* save-set attributes, names without '*' */
    bqp_device_info *device_info;                     /* made with the record */
    bqp_attr_list *out_params;                        /* made with the record */
    char *ssid_str;                                   /* save-set id text (owned), or null */
    char *ss_name;                                    /* save-set name (owned), or null */
    int64_t savetime;                                 /* save time of the save set */
    char *ss_client;                                  /* client of the save set (owned), or null */
    int64_t ss_size;                                  /* save-set size */
    uint32_t clone_count;                             /* number of clones */
    void (*pfn_free)(struct bqp_recover_out_st *out); /* bqp_recover_out_st_free */
    uint8_t cookie;                                   /* BQP_COOKIE_RECOVER_OUT */
} bqp_recover_out_st;

/*
** Validity checks: 1 or 0. Null, a missing pfn_free (or another routine the
** record needs) or a wrong cookie make a record invalid; each 0 writes the
** failed checks that say why ("has_valid_cookie" for the cookie, then "valid").
*/
int bqp_is_valid_errinfo(const bqp_errinfo *err);
int bqp_is_valid_attr_list(const bqp_attr_list *list);
int bqp_is_valid_value_list(const bqp_value_list *list);
int bqp_is_valid_device_info(const bqp_device_info *info);
/* Also needs its device info and out-params list valid. */
int bqp_is_valid_backup_out_st(const bqp_backup_out_st *out);
/* Also needs its save-set attributes, device info and out-params list valid. */
int bqp_is_valid_recover_out_st(const bqp_recover_out_st *out);

/* A new error with code and a copy of text (may be null). Never null. */
bqp_errinfo *bqp_errinfo_new(int32_t code, const char *text);
/* Frees err's text and err (a non-null invalid record is still freed). */
void bqp_errinfo_free(bqp_errinfo *err);
/*
** A new plug-in error from a library error: code mod 1000 and a copy of its
** text, which is logged at level 2; null for null. The caller still frees err.
*/
bqp_errinfo *bqp_errinfo_from_errinfo(const errinfo *err);

/* A new empty attribute list. Never null. */
bqp_attr_list *bqp_attr_list_new(void);
/* Pushes copies of key and value in front (nothing for a null list, key or value). */
void bqp_attr_list_set(bqp_attr_list *list, const char *key, const char *value);
/* The value of the most recently set entry named key (any letter case), owned by the list; or null. */
const char *bqp_attr_list_get_value(bqp_attr_list *list, const char *key);
/* Frees every entry and the list; null does nothing. */
void bqp_attr_list_free(bqp_attr_list *list);
/* A new list with every entry of list set in chain order (so reversed); null for null or invalid. */
bqp_attr_list *bqp_attr_list_dup(bqp_attr_list *list);
/*
** A new library list of list's entries with non-empty key and value, under
** "*" + key when star is set; the earliest set wins for a repeated key. Null
** for a null or empty result. The caller frees it (attrlist_free).
*/
attrlist bqp_attr_list_to_attrlist(bqp_attr_list *list, int star);
/*
** Sets each non-empty value of values under name; with strip, a leading '*'
** is taken off name before each value.
*/
void bqp_attr_list_add_values(bqp_attr_list *list, const char *name, vallist values, int strip);
/* Adds every attribute of src whose first value is non-empty to list (bqp_attr_list_add_values); list. */
bqp_attr_list *bqp_attrs_from_attrlist(attrlist src, bqp_attr_list *list, int strip);

/* A new empty value list. Never null. */
bqp_value_list *bqp_value_list_new(void);
/* Pushes a copy of value in front (nothing for an invalid list or a null value). */
void bqp_value_list_add(bqp_value_list *list, const char *value);
/* Frees every value and the list; null does nothing. */
void bqp_value_list_free(bqp_value_list *list);

/* A new zeroed device info. Never null. */
bqp_device_info *bqp_device_info_new(void);
/* Frees the four texts and the record; null does nothing. */
void bqp_device_info_free(bqp_device_info *info);
/* A new backup output with its device info and out-params list. Never null. */
bqp_backup_out_st *bqp_backup_out_st_new(void);
/* Frees the save-time text, the two member objects and the record; null does nothing. */
void bqp_backup_out_st_free(bqp_backup_out_st *out);
/* A new recover output with its three member objects. Never null. */
bqp_recover_out_st *bqp_recover_out_st_new(void);
/* Frees the three member objects, the three texts and the record; null does nothing. */
void bqp_recover_out_st_free(bqp_recover_out_st *out);

/* ---- the calling thread's state ---- */

/* The calling thread's state (a member of its backup-server client block). Never null. */
bqp_thread_state *bqp_get_thread_state(void);
uint32_t bqp_is_backup_session(void);
void bqp_set_backup_session(uint32_t on);
uint32_t bqp_is_recover_session(void);
void bqp_set_recover_session(uint32_t on);
uint32_t bqp_get_ssid_file_progress(void);
void bqp_set_ssid_file_progress(uint32_t on);
uint32_t bqp_is_initialised(void);
void bqp_set_initialised(uint32_t on);
/* The open session's server name (the state's text), or null. */
const char *bqp_get_server(void);
/* Replaces the server name by a copy of server (null clears). */
void bqp_set_server(const char *server);
uint32_t bqp_get_log_level(void);
void bqp_set_log_level(uint32_t level);
bqp_log_fn bqp_get_log_fn(void);
void bqp_set_log_fn(bqp_log_fn fn);
/* The session attributes (the state's list), or null. */
attrlist bqp_get_session_attrs(void);
/* Replaces the session attributes by a copy of attrs (null clears). */
void bqp_set_session_attrs(attrlist attrs);
/* The statistics attributes (the state's list), or null. */
attrlist bqp_get_stats_attrs(void);
/* Replaces the statistics attributes by a copy of attrs (null clears). */
void bqp_set_stats_attrs(attrlist attrs);
uint64_t bqp_get_recover_session_id(void);
void bqp_set_recover_session_id(uint64_t id);
uint64_t bqp_get_recover_clone_id(void);
void bqp_set_recover_clone_id(uint64_t id);
int32_t bqp_get_target_kind(void);
void bqp_set_target_kind(int32_t kind);
uint32_t bqp_get_backup_type(void);
void bqp_set_backup_type(uint32_t type);

/* ---- logging ---- */

/* Stores the thread's log level and callback (null: none), logs the change at level 6; null. */
bqp_errinfo *bqp_set_log_options(uint32_t level, bqp_log_fn fn);
/*
** Writes "BQ Client Plugin, Thread-ID <id>: <text>" when the thread's log
** level is level or higher (nothing for a null or empty text): levels up to 2
** to standard error, and, with to_server and a known server, to the server's
** resource manager as a "client" message; level 3 to standard error; higher
** levels to standard output; then to the thread's callback, when set.
*/
void bqp_log(int to_server, uint32_t level, const char *text);
/* bqp_log of text to the server at level 3. */
void bqp_log_check(const char *text);
/* Formats (positional printf) and writes the text with bqp_log to the server at level. */
void bqp_print_message(uint32_t level, const char *format, ...);
/* Writes "ASSERT(<cond>) failed in <file>: <line>" (bqp_log_check). */
void bqp_check_failed(const char *cond, const char *file, int line);

/*
** Checks cond; a false one writes its text as a failed check of file. The
** value of cond as 1 or 0. A wrapper macro must stringify cond itself, or the
** macros inside it are expanded in the text.
*/
#define BQP_CHECK(file, cond) ((cond) ? 1 : (bqp_check_failed(#cond, (file), __LINE__), 0))
