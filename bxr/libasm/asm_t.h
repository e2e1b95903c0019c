/*
** The per-thread save-module state (asm_t) and its thread key: each save or
** recover thread owns one, reached through get_asm_t_varp, never locked.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

/* One section buffer: the allocation, its aligned pointer and usable size. */
typedef struct asdf_buffer {
    char *alloc;   /* allocation (heap), or null */
    char *aligned; /* aligned pointer inside alloc, or null */
    uint32_t size; /* usable bytes from aligned */
} asdf_buffer;

/* Bytes of the walker's path buffer; the current-folder buffer follows it directly. */
#define ASM_PATHBUF_SIZE 13824
/* Bytes of the current-folder and saved working-folder buffers. */
#define ASM_CWD_SIZE 12288
/* Longest path the walker builds in the path buffer (room for a separator and the terminator). */
#define ASM_PATH_BUILD_MAX 12286
/* Bytes of the name buffer of asm_set_name120. */
#define ASM_NAME120_SIZE 120

/* One alias mount pair; a list is its first element, sorted by decreasing alias length. */
typedef struct asm_alias {
    char *alias;            /* alias path (heap) */
    char *orig;             /* original mount path (heap) */
    struct asm_alias *next; /* following pair, or null */
} asm_alias;

/* The per-thread save-module state. */
typedef struct asm_t {
    int32_t max_open_dirs;              /* folder handles the walker may keep open while descending */
    int32_t open_dirs;                  /* folder handles the walker holds open */
    int32_t first_layout;               /* the save stream uses the first save-file layout */
    uint32_t estimate;                  /* estimate instead of save */
    uint32_t nosave;                    /* write nothing for the file (scout role) */
    uint32_t after_nosave[2];           /* the two words inherited after the no-save flag */
    uint32_t CCflag;                    /* scout role */
    uint32_t AAflag;                    /* emitter role */
    int32_t inherited_word;             /* copied to child states; -1 */
    char mode;                          /* 's' saving, 'r' recovering, 0 before either */
    int32_t report_after_quit;          /* keep error messages printed after a quit request */
    char *prepend;                      /* path prefix of the save command (heap), or null */
    char pathbuf[ASM_PATHBUF_SIZE];     /* the walker's current path */
    char cwd[ASM_CWD_SIZE];             /* the folder the save started in, with its separator */
    int32_t print_asm;                  /* print every saved name with its ASM */
    int32_t rule_count;                 /* number of folder rules loaded */
    int64_t since;                      /* save only what changed after this time; 0 none */
    int32_t cross_mount;                /* descend into mounted file systems */
    uint16_t value16;                   /* read by the save command; 0x522e */
    struct asm_proto *proto_hash[16];   /* folder rules by folder-name hash (asmproto.h) */
    struct asm_proto *proto_wildcards;  /* wildcard folder rules, newest first */
    char inherited_char;                /* copied to child states; 'n' */
    asm_alias *aliases;                 /* alias mount list, or null */
    uint64_t *new_files;                /* counter of asm_count_new_file, or null; not owned */
    void *shared_lock;                  /* kp_mutex guarding *new_files, or null; not owned */
    char reply;                         /* answer of the last prompt; 'n' */
    char *reply_ptr;                    /* points at reply, or at a parent's answer */
    char *names[2];                     /* the two name strings of asm_t_inherit (heap), or null */
    uint32_t name_len[2];               /* their lengths */
    uint32_t inherited_flag;            /* the flag word asm_t_inherit copies */
    char name120[ASM_NAME120_SIZE + 1]; /* asm_set_name120, NUL-ended */
    uint32_t walk_count;                /* entries seen since the last keep-alive check */
    int64_t last_keepalive;             /* time of the last keep-alive of the walker */
    uint32_t hardlinks_only_fileids;    /* file ids only for files with several links */
    struct hlink_entry *hlinks;         /* multiply-linked files with names not yet met (asmhardlink.h) */
    char *last_dir;                     /* the folder the emitter changed into last (heap), or null */
    int32_t hidden_pending;             /* a hidden folder record waits for its report */
    int32_t hidden_mode;                /* save folders without reading their status */
    int32_t mbs_in_fd;                  /* pipe from the save parent; -1 */
    int32_t mbs_out_fd;                 /* pipe to the save parent; -1 */
    int64_t psstimeout_last_ka;         /* last keep-alive to the save parent */
    int32_t psstimeout_ka_secs;         /* keep-alive interval to the save parent; 0 off */
    uint32_t mbs_item_seq;              /* sequence number of the last item from the save parent */
    int32_t mbs_version_sent;           /* the version note went to the save parent */
    int32_t use_dot;                    /* asm_getpwd answers "." */
    char saved_cwd[ASM_CWD_SIZE];       /* when set, asm_getpwd answers with it */
    uint64_t raw_saved;                 /* bytes of the last raw-device save */
    const void *fops;                   /* file-operation override table, or null; not owned */
    const void *fops2;                  /* second operation table of the ASM modules, or null; not owned */
    char *Name;                         /* current path for messages, or null */
    asdf_buffer sect;                   /* primary section buffer */
    asdf_buffer spare;                  /* spare section buffer for out-of-place wrappers */
    char *held_start;                   /* piecewise reader: held body, or null while it is in the stream */
    char *held_pos;                     /* piecewise reader: current position inside held_start */
    uint32_t held_taken;                /* piecewise reader: body bytes taken from the stream */
    uint32_t held_length;               /* piecewise reader: body length without padding */
    struct asdf_handler *handlers;      /* section handler list; null: the default list */
    char orig_mnt[ASM_CWD_SIZE];        /* original mount point of the save ("-r") */
    int32_t ignore_dirfiles;            /* 1 while directive files (".bxr") are ignored */
    char alias_map[ASM_PATHBUF_SIZE];   /* result buffer of asm_map_alias_path */
    uint32_t failed_files;              /* recover: files that did not end good */
    int32_t access_mode;                /* recover: access mode, 0 no check, 1, 2 or 3 (asmperm.h) */
    int32_t acl_bit;                    /* recover: files saved with ACL bits ask the pass-through */
    int32_t map_paths;                  /* recover: names are recovered under another prefix (map_path) */
    char *map_from;                     /* recover: prefix of the saved names (heap), or null */
    size_t map_from_len;                /* its length */
    char *map_to;                       /* recover: prefix that replaces it (heap), or null */
    size_t map_to_len;                  /* its length */
    int32_t mount_point;                /* the save path the walker was handed is a mount point */
    uint32_t direct_save;               /* the session saves directly (set by bxr_start): no end boolean */
    struct rwlcomp_state *rwl;          /* RWL codec state (heap), made on first use, or null */
    char overwrite_answer;              /* recover: conflict answer ('r' rename, 'n'/'N', 'Y'); 0 unset */
    int32_t recover_mode;               /* recover: the module's recover mode value; 0 unset */
    int32_t norecover;                  /* recover: times -n was given (count without recovering) */
    uint64_t *failed_counter;           /* recover: the retrieval's failed-file counter, or null; not owned */
    int32_t browsing;                   /* a browse lookup started by a command is running */
    void *recover_mutex; /* recover: kp_mutex of the recover threads' counters, or null; not owned */
    void *prompt_input;  /* recover: FILE of the prompt answers, or null; closed when it ends */
    void *prompt_mutex;  /* recover: kp_mutex keeping a question and its answer together, or null; not owned */
    struct asm_pw_hooks *pw_hooks; /* password prompt callbacks (heap), or null */
    /* other platforms' sections (asmforeign.h) */
    int32_t xattr_unsupported;   /* the file system has no extended-attribute folders (set once) */
    struct objstr_state *objstr; /* object-store duplication (objstr.h), or null; not owned */
} asm_t;

/*
** A new state with its defaults (no mode yet, no buffers, pipes -1, open
** folder limit from the descriptor table); remembered as the last one
** created. Never null; free with asm_t_free.
*/
asm_t *asm_t_create(void);
/* Frees what t owns (strings, alias list, buffers), then t. Null does nothing. */
void asm_t_free(asm_t *t);
/* The last state asm_t_create made in the process, or null. */
asm_t *asm_t_last_created(void);
/* The calling thread's state (get_asm_t_varp). */
asm_t *asm_t_current(void);
/*
** Copies parent's session settings into the calling thread's state: mode,
** no-save flag and the two words after it, inherited word, a copy of the
** prepend path, inherited character, reply pointer, copies of the two names,
** the flag word and the shared lock. parent may not be null.
*/
void asm_t_inherit(const asm_t *parent);

/*
** asm_t_inherit, then the recover settings: overwrite answer, recover mode,
** no-execute count, access mode, ACL bit, failed-file counter and
** recover-thread mutex. parent may not be null.
*/
void asm_copy_settings(const asm_t *parent);

/* Addresses of fields of the calling thread's state. */
char *asm_mode_ptr(void);
char *asm_cwd_buf(void);
int32_t *asm_report_after_quit_ptr(void);
/*
** The slot of the failed-file counter that a file's recover adds to when it
** does not end good (null: the state's own failed_files counts instead).
*/
uint64_t **asm_failed_counter(void);
/* The slot of the recover threads' counter mutex (a kp_mutex, or null). */
void **asm_recover_mutex(void);
/* The slot of the prompt input stream (a FILE, or null). */
void **asm_prompt_input(void);
/* The slot of the prompt mutex (a kp_mutex, or null). */
void **asm_prompt_mutex(void);
/* 1 when the recover only counts (-n): nothing is written and no destination is made. */
int asm_noexec(void);

/* Integer fields of the calling thread's state that asm_set_t_field sets. */
#define ASM_T_BROWSING 1 /* browsing */
/* Sets field (ASM_T_*) of the calling thread's state to value; an unknown field changes nothing. */
void asm_set_t_field(int field, int value);

/*
** Process-wide: a recover of a client that is not Unix-style is allowed
** without the server's cross-platform privilege. 0 unless set.
*/
extern int asm_cross_platform;

/* A new ASM_PATHBUF_SIZE-byte copy of the path buffer (free it or hand it to asm_restore_pathbuf). */
char *asm_save_pathbuf(void);
/* Copies a saved path buffer back; frees copy when do_free is non-zero. */
void asm_restore_pathbuf(char *copy, int do_free);
/*
** With a path: copies it into the current-folder buffer (a longer path is
** refused: 0, the buffer unchanged). Without one: fills the buffer with the
** process working folder unless it holds one already, then appends '/' when
** missing (0 when that does not fit or the working folder cannot be read). 1.
*/
int asm_set_cwd(const char *path);
/*
** Writes the current folder into buf (ASM_CWD_SIZE bytes): the saved working
** folder unchanged when set; else "." (use-dot flag) or the process working
** folder, each ending with the separator of the thread's client namespace.
** An unreadable working folder ends the process (exit code 1). Returns buf.
*/
char *asm_getpwd(char *buf);
/* Copies at most 120 characters of name into the name buffer / zeroes it. */
void asm_set_name120(const char *name);
void asm_clear_name120(void);
/* Increments the new-files counter when one is set, under the shared lock when one is set. */
void asm_count_new_file(void);

/*
** Adds the pair (alias, orig) to the calling thread's alias list in its place
** by decreasing alias length (copies both). 1, or 0 for a null argument.
*/
int asm_add_alias(const char *alias, const char *orig);
int asm_has_aliases(void);
asm_alias *asm_alias_list(void);
/*
** The alias (reverse 0) of the longest pair whose original mount path is a
** prefix of name, or the original path (reverse 1) of the longest pair whose
** alias is; null when none matches or name is null (traced).
*/
const char *find_alias_or_orig_mnt(const char *name, int reverse);
const char *find_orig_mnt(const char *name);
/* Frees a list of pairs and their strings. */
void alias_list_free(asm_alias *list);

/* The calling thread's state, made on its first call; never null. */
asm_t *get_asm_t_varp(void);
/* Makes the thread key (through the once-control); returns the key-pending integer, now 0. */
int *create_thread_key_asm(void);

/*
** Reads one line of the text at *cursor into buf (size bytes, NUL-ended):
** at most size - 1 characters up to a newline, which is consumed and not
** stored. Returns buf, or null at the end of the text or when size is 0.
*/
char *sgets(char *buf, size_t size, const char **cursor);
