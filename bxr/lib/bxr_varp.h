/*
** The per-thread state of the backup-server client libraries (bxr_t, with its
** save context bxr_sc), the per-process block (bxr_p), the thread key of bxr_t
** and the key mechanism the higher libraries' per-thread blocks share (the
** media-database and client-cache blocks of bxr/lib/media): each block is
** created on first use and released when its thread ends or the process exits.
** A bxr_t is touched only by its own thread and is never locked.
*/
#pragma once

#include "bxr/lib/sfhead.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>

struct AgentBusHandle;
struct resdb;
struct ssn_channel;
/* State of the higher libraries the blocks point to; their layouts are theirs. */
struct index_handle;
typedef struct mm_handle mm_handle;
typedef struct isave_state isave_state;
typedef struct bqp_thread_state bqp_thread_state;

/* Client namespace of a new thread block: the native one. */
#define BXR_NATIVE_NAMESPACE 1

/* Defaults of a new thread block. */
#define BXR_CID_NONE UINT64_MAX             /* bxr_cid: no session */
#define BXR_JOBD_SEQ_START 1024             /* jobd_seq */
#define BXR_JOBD_TIMEOUT_SEC 60             /* jobd_timeout, seconds */
#define BXR_TEXT_SIZE 2000                  /* contfile_name, bbs_image_path, bbs_savetime_text */
#define BXR_SVCDB_SERVER_SIZE 96            /* svcdb_server */
#define BXR_NAME_SIZE 64                    /* bxr_idxname, ss_name */
#define BXR_SS_FULLNAME_MAX 1536            /* longest ss_fullname kept */
#define BXR_START_BUF_SIZE 10240            /* start_cb_data of the traditional save stream */
#define BXR_READ_TUNE_CLASSES 65            /* entries of each read_tune array */
#define BXR_DISP_HANDLES 7                  /* connection handles of a dispatcher record */
#define BXR_DEVICELESS_OP_UNSET 0x80000000U /* operation type of a new deviceless record */

/* The RPC call-out of a thread, handed to each of its connections. */
typedef struct bxr_callout {
    int64_t interval_sec;  /* interval, seconds */
    int64_t interval_usec; /* interval, microseconds */
    void (*fn)(void *arg); /* called while a connection waits for a reply, or null */
    void *arg;             /* its argument */
} bxr_callout;

/* Read-size tuning state of the save stream's file reader. */
typedef struct bxr_read_tune {
    uint32_t done;              /* tuning finished (also set when tuning is off) */
    uint32_t resize_pending;    /* 1 until the stream's buffer is sized after tuning */
    uint32_t first_round_done;  /* the first round has run */
    int32_t bytes_read;         /* bytes read in this call */
    uint32_t rounds;            /* rounds run */
    int32_t reads_per_round;    /* reads in each round */
    int32_t initial_size;       /* read size when tuning started */
    int32_t current_size;       /* read size being measured */
    uint64_t prev_round_usec;   /* time of the previous round, microseconds */
    uint64_t last_round_usec;   /* time of the last round, microseconds */
    struct timeval round_start; /* start of the running round */
    struct timeval round_end;   /* end of the running round */
    int32_t *class_time;        /* BXR_READ_TUNE_CLASSES: time by size class */
    int32_t *class_reads;       /* BXR_READ_TUNE_CLASSES: reads by size class */
    int32_t *class_per_read;    /* BXR_READ_TUNE_CLASSES: time per read by size class */
    uint64_t *class_bytes;      /* BXR_READ_TUNE_CLASSES: bytes by size class */
} bxr_read_tune;

/* One dispatcher connection record. */
typedef struct disp_info {
    char *server;                    /* host name the caller used (heap), or null */
    CLIENT *clnts[BXR_DISP_HANDLES]; /* handles by service type, null when unused */
    struct disp_info *next;          /* following record, or null */
} disp_info;

/* Deviceless-backup state of a thread. */
typedef struct deviceless_backup_st {
    uint32_t deviceless;      /* 1: the session is deviceless */
    uint32_t session_created; /* the deviceless session was created */
    uint32_t ss_created;      /* the save set was created */
    uint32_t op_type;         /* 0 backup, 1 recover, BXR_DEVICELESS_OP_UNSET while unset */
    kpui_t ssid;              /* save-set identifier, zero until known */
} deviceless_backup_st;

/* The save context of a thread's current session; bxr_sc_init gives its defaults. */
typedef struct bxr_sc {
    XDR sc_xdrs;             /* the save stream; x_public holds a DFA save's direct-file information */
    int64_t ss_start_time;   /* start time of the save set */
    int32_t sc_stream_flag;  /* 1: each finished save file gets its index entry */
    uint64_t ss_esize;       /* estimated size of the save set */
    int64_t ss_expiry;       /* expiry time of the save set */
    uint32_t level;          /* backup level */
    int64_t savetime;        /* save time of the save set */
    kpui_t bxr_ssid;         /* save-set identifier; all bits set: none */
    uint64_t ss_files;       /* files in the save set so far */
    uint64_t ss_size;        /* bytes in the save set so far */
    uint64_t ss_total_size;  /* bytes over all continuations */
    uint64_t ss_total_kb;    /* kilobytes over all continuations */
    uint64_t ss_total_files; /* files of the save sets this one continued from */
    uint32_t cont_count;     /* continuations of this save */
    uint32_t in_cutoff;      /* 1 while a continuation runs (no media marks) */
    uint64_t ss_cutoff;      /* cut-off size, bytes; 0: none */
    uint32_t cr_mode;        /* checkpoint-restart mode */
    uint32_t index_reserve;  /* bytes kept free in the index buffer */
    uint32_t index_error;    /* errors met by the index */
    uint32_t sc_error;       /* errors met by the save stream */
    struct sfhead sfhead;    /* header of the current save file with its save record */
    int (*sf_header_fn)(struct sfhead *sh); /* start hook (sf_start) given each file's header, or null */
    int (*sf_end_fn)(void);                 /* end hook (sf_end) called when a save file ends, or null */
    uint64_t sf_file_start;                 /* save-set offset at which the current file's header began */
    char *start_cb_data;                    /* BXR_START_BUF_SIZE-byte stream buffer (heap), or null */
    uint64_t since_mark;                    /* bytes written since the last media mark */
    int32_t no_marks;                       /* 1: no media marks */
    int32_t index_namespace;                /* index name space of the session */
    CLIENT *index_clnt;                     /* connection to the index daemon, or null */
    struct index_handle *index_handle;      /* index session, or null */
    isave_state *isave;                     /* immediate-save state (owned); present: immediate mode */
    mm_handle *bxr_mm_handle;               /* media-daemon session, or null */
    char bxr_idxname[BXR_NAME_SIZE];        /* client (index) name of the session */
    char ss_name[BXR_NAME_SIZE];            /* save-set name, cut to 63 characters */
    char *ss_fullname;                      /* save-set name cut to BXR_SS_FULLNAME_MAX (heap), or null */
    CLIENT *clone_session;                  /* clone session of the media daemon (owned), or null */
} bxr_sc;

/* The per-thread block of the backup-server client libraries. */
typedef struct bxr_t {
    char *rm_host;               /* host of the resource-manager connection (heap), or null */
    uint32_t rm_handle_given;    /* 1: rm_clnt is the caller's and is never destroyed here */
    CLIENT *rm_clnt;             /* resource manager, program 390109 version 2, or null */
    uint32_t rm_enabled;         /* 0: resource-manager reports of the thread do nothing */
    CLIENT *bxr_clnt;            /* backup server daemon, program 390103 version 2, or null */
    uint64_t bxr_cid;            /* server's id of the current session; BXR_CID_NONE: none */
    char *bxr_server;            /* name of the backup server (heap), or null */
    bxr_callout callout;         /* the thread's RPC call-out */
    uint32_t si_mode;            /* 1: server independent (media and index data on the appliance) */
    uint32_t dfa;                /* 1: direct-file-access save */
    uint32_t dfa_retrieve;       /* 1 while a direct-file-access retrieve runs */
    uint32_t fastcopy;           /* 1: a block-based image is built by copying the previous one */
    uint32_t ds_segmentation;    /* data-size segmentation of the block-based backup */
    errinfo sqldb_err;           /* last storage error of the SQLite file layer; code 0: none */
    uint32_t compressed_restore; /* 1: restores read appliance files compressed */
    uint32_t bbr_dfa_only;       /* block-based recover: client-direct is required */
    uint32_t bbr_native_path;    /* block-based recover: a native (local or UNC) path is wanted */
    struct spawn_user_context *bbr_imptoken; /* impersonation kept for a block-based recover (not owned) */
    uint32_t session_open;                   /* the direct flag: 1 while the session runs in direct mode */
    uint32_t magic1;                         /* answer of is_magic1 */
    uint32_t session_type;                   /* session type given to bxr_start */
    int32_t volumes_version;                 /* volume query: 0 unknown, 66, 31, -1 neither */
    char contfile_name[BXR_TEXT_SIZE];       /* name of the current continuation save file */
    char bbs_image_path[BXR_TEXT_SIZE];      /* block-based backup's save file on the data target */
    char bbs_savetime_text[BXR_TEXT_SIZE];   /* block-based backup's save time, decimal */
    struct bxr_sc bxr_sc;                    /* save context of the current session */
    uint64_t run_stats[7];           /* finished save's statistics for the parent's end-of-save record */
    struct AgentBusHandle *progress; /* agent-bus progress publisher of block-based steps; not owned */
    struct resdb *svcdb;             /* cached handle to the server's resource database, or null */
    char svcdb_server[BXR_SVCDB_SERVER_SIZE]; /* server svcdb is connected to */
    vallist servers;                          /* servers found by discovery (owned), or null */
    XDR *clone_xdrs;              /* stream of the current clone-start reply, or null; not owned */
    uint32_t rend32_used;         /* the last recover end had to use the 32-bit procedure */
    uint32_t block_based_recover; /* the recover includes block-based save sets */
    uint32_t block_incremental; /* the last block save of the session was incremental (block-based capture) */
    attrlist si_rs_attrs;       /* server-independent attributes of client-direct recover sessions (owned) */
    uint32_t disable_cattr_mess; /* suppresses client-attribute messages */
    uint64_t dmpix_position[2];  /* NDMP tape position of the dump index entry: offset, length */
    uint32_t server_is_32bit;    /* the recover server speaks 32-bit save-set ids */
    int32_t appid;               /* application id of the session; 1 the file-system save */
    uint32_t no_ss_cutoff;       /* 1: no save-set cut-off check */
    uint32_t client_namespace;   /* client namespace; 1 native */
    uint64_t mm_vers;            /* media-daemon program version in use */
    int32_t rm_has_async;        /* resource-manager capabilities: 0 unknown, 1 present, -1 absent */
    int32_t rm_has_event_ext;    /* the same */
    int32_t rm_has_progress_v2;  /* the same */
    int32_t rm_has_mdbop;        /* the same, learnt from the first media-database request */
    int64_t jobd_timeout[2];     /* job-daemon reply time-out: seconds, microseconds */
    uint32_t zero_savetimes;     /* save-file headers carry zero times */
    uint32_t jobid;              /* job id of the thread's job; 0: none */
    uint32_t parent_jobid;       /* job id of the parent job */
    struct ssn_channel *ssnchn;  /* channel to the job daemon, or null */
    uint32_t jobd_seq;           /* sequence number of job-daemon requests */
    uint32_t ssnchn_owned;       /* 1: this process opened the job channel */
    uint32_t end_job_on_close;   /* closing the job channel first ends the job */
    uint32_t jobd_version;       /* protocol level of the job daemon */
    uint32_t indication_count;   /* job indications sent within indication_second */
    int64_t indication_second;   /* second of the last indication; 0: no limit */
    int32_t max_severity;        /* highest severity of the indications sent */
    uint32_t send_end_attrs;     /* the job's end carries its attribute list */
    uint32_t read_size;          /* read size of the save stream's file reader */
    bxr_read_tune *read_tune;    /* read-size tuning state (owned) */
    bqp_thread_state *bqp_state; /* client plug-in library's state (owned) */
    disp_info *disp_conns;       /* dispatcher connections (owned); the first record always exists */
    attrlist dfa_si_attrs;       /* server-independent attributes of the session (owned), or null */
    uint32_t end_by_proxy;       /* the save set is ended by a proxy */
    uint32_t directed_recover_ok; /* the server lets this client recover other clients' data */
    uint32_t mm_broken;          /* 1: the save's chunk traffic stopped after a send failure */
    uint64_t si_post_comp_size;  /* server independent: data file size after local compression */
    uint64_t walk_total;         /* bytes of files the walk skipped as unchanged */
    deviceless_backup_st *p_deviceless_backup_st; /* deviceless-backup state (owned), or null */
    void *end_proxy_arg;                          /* argument handed to bxr_end_proxy; not owned */
    int64_t retention_lock_time;                  /* retention-lock time of the save set on the appliance */
    char *traceid;                                /* trace identifier of module log lines (heap), or null */
    char *trace_context;              /* trace context of the server-independent session (heap), or null */
    int32_t manifest_enabled;         /* manifest files of the appliance index are written */
    int32_t arl_checked;              /* the automatic retention lock was checked for this thread */
    int64_t arl_expire;               /* expiry of the automatic retention lock */
    int32_t enable_fss;               /* ENABLE_FSS: with dfa, appliance opens add internal flag 0x4000 */
    int32_t zq_nodedown_ok;           /* appliance lookups skip record files of a node that is down */
    int32_t zq_nodedown_seen;         /* set when such a record file was skipped */
    uint32_t start_refused;           /* 1: the last bxr_start failed, with start_err */
    errinfo start_err;                /* that failure, which the bxr_end after it returns */
    uint32_t server_lookups;          /* 1: the index lookups of a browse are served by the backup server */
    struct kp_list *browse_savetimes; /* save times (int64_t *) a browse is limited to, or null; not owned */
    uint64_t dfa_save_size;           /* bytes of the image the last block save wrote client-direct */
    uint32_t dfa_save_size_valid;     /* 1 once dfa_save_size was set by a successful block save */
    uint32_t dpm_run;                 /* 1: the backup runs under the data-protection manager */
    int64_t bbb_data_start;           /* last block restore: when its data step began (seconds) */
    int64_t bbb_data_end;             /* last block restore: when it ended (seconds) */
    int64_t bbb_elapsed;              /* last block restore: elapsed seconds, at least 1 */
    uint64_t bbb_bytes_written;       /* last block restore: bytes written to the target */
    uint32_t job_tracking;            /* 1 (the default): the save's steps and command go to its job */
    uint32_t block_failure;           /* 1 once a save session's block-based save failed */
} bxr_t;

/* Answers a resource's restricted data zone: (resource type, attributes) -> zone text, or null. */
typedef char *(*bxr_rdz_handler)(const char *type, attrlist attrs);

/* The per-process block of the backup-server client libraries. */
typedef struct bxr_p {
    kp_mutex *bxr_p_lock;                /* port-range set-up, authentication-method fetch, tracked files */
    uint32_t clu_query_known;            /* 1 once clu_query is worked out */
    uint32_t clu_query;                  /* 1: cluster paths are queried */
    kp_mutex *bxr_p_lock2;               /* repeat table of resource-manager error events */
    struct resdb *localdb;               /* local agent resource database; borrowed */
    bxr_rdz_handler get_res_rdz_handler; /* restricted-data-zone answer, or null */
    CLIENT *p_clnt;                      /* local client-execution daemon for audit messages, or null */
    kp_mutex *bxr_p_lock3;               /* guards p_clnt */
    FILE *console_in;                    /* terminal input, opened on first use, or null */
    FILE *console_out;                   /* terminal output, opened on first use, or null */
    uint32_t ignore_user_token;          /* 1: the login token file is skipped */
    vallist tracked_files;               /* files tracked by the appliance-kept index; starts empty */
} bxr_p;

/* ---- per-thread slots of the higher libraries ---- */

/*
** A higher library whose state hangs in the thread block registers the
** hooks of its slot (at static initialisation of the file that makes the
** state); bxr_t_init calls every registered create, bxr_t_clean every
** registered destroy, each once, in the block's release order. A slot with
** no registration is left null and nothing of it is freed.
*/
typedef enum bxr_slot {
    BXR_SLOT_ISAVE, /* immediate-save state (bxr_sc.isave); released first */
    BXR_SLOT_INDEX, /* index session (bxr_sc.index_handle) */
    BXR_SLOT_MMD,   /* media-daemon session (bxr_sc.bxr_mm_handle) */
    BXR_SLOT_SVCDB, /* cached resource-database handle (svcdb) */
    BXR_SLOT_BQP,   /* client plug-in library's state (bqp_state) */
    BXR_SLOTS
} bxr_slot;

typedef struct bxr_slot_hooks {
    void (*create)(bxr_t *t);  /* thread start: makes the slot's state in t, or null */
    void (*destroy)(bxr_t *t); /* thread end: releases it and clears the member, or null */
} bxr_slot_hooks;

/* Registers (replaces) the hooks of slot; a slot out of range is ignored. */
void bxr_register_slot(bxr_slot slot, bxr_slot_hooks hooks);

/* ---- thread keys of per-thread blocks ---- */

/*
** One thread key of a per-thread block: bxr_t's, and those of the higher
** libraries' blocks (which keep their globals themselves).
*/
typedef struct bxr_varp_key {
    kp_threadstorage **key;     /* the key's global, null until made */
    kp_once_t *once;            /* its once-control */
    int *needs_init;            /* its flag: 1 until the key exists */
    void *(*init)(void);        /* makes a thread's block */
    void (*clean)(void *block); /* releases one */
    const char *failure;        /* printed when the key cannot be made */
} bxr_varp_key;

/*
** The calling thread's block under k, made on first use; create runs once
** while the key is missing: it calls bxr_varp_key_create, registers (kp_atexit)
** a handler calling bxr_varp_key_atexit and clears the flag. Never null.
*/
void *bxr_varp_key_get(const bxr_varp_key *k, void (*create)(void));
/* Makes k's key, with clean as its destructor; a key that cannot be made ends the process with status 1. */
void bxr_varp_key_create(const bxr_varp_key *k);
/*
** At process exit: releases the exiting thread's block (no key destructor
** runs for it) and, when the portability library destroys keys at exit,
** the key, so that the next use makes it again.
*/
void bxr_varp_key_atexit(const bxr_varp_key *k);

/* ---- process globals ---- */

extern bxr_p *Global_bxr_p_varp;         /* the process block once created, else null */
extern kp_threadstorage *Key_bxr_t_varp; /* key of the thread blocks, null until made */
extern kp_once_t once_bxr_t_varp;        /* once-controls of the key and the process block */
extern kp_once_t once_bxr_p_varp;
extern int bxr_t_needs_init; /* 1 until the matching key (or block) exists */
extern int bxr_p_needs_init;

/* ---- blocks ---- */

/*
** The calling thread's block, created on its first call and released when the
** thread ends or the process exits. Never null. A key that cannot be made
** ends the process with status 1.
*/
bxr_t *get_bxr_t_varp(void);
/* Same as get_bxr_t_varp. */
bxr_t *getBxrVarp(void);
/* The process block, created once. Never null. */
bxr_p *get_bxr_p_varp(void);
/* The calling thread's save context. Never null. */
bxr_sc *bxr_getsc(void);

/* A new thread block with its defaults. Never null; release with bxr_t_clean. */
bxr_t *bxr_t_init(void);
/*
** Releases t and everything it owns; an rm_clnt handed in by the caller
** (rm_handle_given) stays the caller's; the cached resource-database
** handle is closed. Null does nothing.
*/
void bxr_t_clean(bxr_t *t);
/*
** Resets the save context sc to its defaults: all zero, sc_stream_flag 1,
** bxr_ssid all bits set. What sc owned must be released first.
*/
void bxr_sc_init(bxr_sc *sc);
/* A new process block with its three mutexes; sets Global_bxr_p_varp. Never null. */
bxr_p *bxr_p_init(void);
/*
** Releases p: its mutexes, p_clnt with its authentication, the console
** streams and the tracked files; unpublishes it when it is the published one.
** Null does nothing.
*/
void bxr_p_clean(bxr_p *p);

/* Stores in *place a new zeroed deviceless-backup record with operation type unset. place may not be null. */
void init_deviceless_backup_st(deviceless_backup_st **place);
/* Frees the calling thread's deviceless-backup record and clears the member; none: nothing. */
void destroy_deviceless_backup(void);

/* ---- members of the calling thread's block ---- */

int get_client_namespace(void);
void set_client_namespace(int ns);
/* magic1. */
int is_magic1(void);
/* 1 when the save context holds an immediate-save state, else 0. */
int is_immediate_save(void);
/* bxr_server (the block's text, not a copy), or null. */
const char *get_bxr_server(void);
void set_curr_mm_vers(uint64_t vers);
uint64_t get_curr_mm_vers(void);
/* Sets zero_savetimes. */
void set_ZeroSavetimes(int on);
/* jobid. */
uint32_t get_Bxrjobid(void);
/* Replaces rm_host by a copy of host (null clears it); returns the copy (the block's), or null. */
char *setBxrVarp(const char *host);

/*
** Adopts the connected socket *sock (peer address) as the thread's
** resource-manager connection: a TCP client of program 390109 version 2
** without a time limit of its own, and a copy of *host as rm_host. 1 when
** done or when rm_clnt exists already (it is kept); 0 when an argument is
** missing, the host text is empty, or the client cannot be made.
*/
int set_bxr_t_varp_for_recv_mmd(char **host, struct sockaddr *address, int *sock);

/*
** A worker thread takes over its parent's session settings: a copy of
** bxr_server, si_mode, index_namespace, appid, dfa, fastcopy and
** ds_segmentation go into the calling thread's block. 0 when parent is null
** (nothing changes), else 1. parent may be the caller's own block.
*/
int set_bxr_t_varp_for_nwt(const bxr_t *parent);

/*
** Replaces bxr_server by a copy of opts_server (the options record's server
** name; null when no record is given) when that is not empty, else of server
** when that is not empty: 1. Neither: 0, and bxr_server stays.
*/
int set_bxr_server_bxrvarp(const char *opts_server, const char *server);

/* ---- members of the process block ---- */

void set_bxr_localdb(struct resdb *db);
struct resdb *get_bxr_localdb(void);
void set_ignore_user_token(int on);
int get_ignore_user_token(void);
void set_get_res_rdz_handler(bxr_rdz_handler fn);
