/*
** Directed recover: the marked entries of the browse tree, or whole save
** sets, recovered onto another host by the recover program run there, as a
** job of the jobs daemon or through the client execution program bxrexec.
*/
#pragma once

#include "bxr/browser/browsetree.h"
#include "bxr/lib/jobs/jobs.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds the job wait goes on without any update from the remote job before that job counts as failed. */
#define DR_JOB_IDLE_LIMIT_DEFAULT 3600

/* ---- bodies of the job channel's indications, as they arrive ---- */

/* Messages 21/22, 50 and 80 are the jobs client's job_stdio_msg, job_state_msg and job_exit_msg. */

/* Messages 210 and 215: an indication; the structured message belongs to 215 only. */
typedef struct dr_text_msg {
    uint32_t jobid;  /* the job */
    enum_t severity; /* severity */
    int64_t hyper;   /* 0 */
    char *source;    /* source (heap), or null */
    char *text;      /* text (heap), or null */
    uint32_t value;  /* 0 */
    structext *stx;  /* 215: the structured message (heap), or null */
    uint32_t msgnum; /* 215: its message number */
} dr_text_msg;

/* The XDR forms of the bodies; free what a decode allocated with the free direction. */
bool_t xdr_dr_text_msg(XDR *xdrs, dr_text_msg *m);
bool_t xdr_dr_structured_msg(XDR *xdrs, dr_text_msg *m);

/* One directed recover, zero-filled at the start; every text and list is the request's own copy. */
typedef struct dr_request {
    char *dr_server;        /* backup server */
    char *dr_client;        /* client whose backups are recovered */
    char *dr_desthost;      /* host that receives the files */
    char *dr_destdir;       /* relocation directory there; empty: original location */
    char *dr_itype;         /* index application type name of the browse session, or null */
    vallist dr_passphrases; /* pass phrases for encrypted backups, or null */
    int dr_namespace;       /* client namespace of the request */
    int dr_debug;           /* the caller's debug level */
    char dr_overwrite;      /* overwrite answer of the save modules */
    int dr_noexec;          /* 1: the remote program is not to execute */
    entry *dr_root;         /* root of the tree whose marks are recovered (not owned), or null */
    int dr_jobbased;        /* 1: started as a job of the jobs daemon */
    ssnchnl *dr_channel;    /* the job channel while a job-based recover runs (not owned) */
    char **dr_excludes;     /* exclude files, null-ended, or null */
    vallist dr_ssids;       /* save-set ids recovered whole, or null */
    char **dr_paths;        /* paths given with the save-set ids, null-ended, or null */
    pid_t dr_reaped;        /* process id the last reap returned */
    int dr_status;          /* its wait status */
} dr_request;

/* What the wait shares with the file-list walk and the job-channel handlers (on the caller's stack). */
typedef struct dr_watch {
    pid_t dw_pid;        /* bxrexec, or 0 */
    int dw_infd;         /* write end of bxrexec's input pipe, or -1 */
    int dw_outfd;        /* read end of bxrexec's output pipe, or -1 */
    FILE *dw_out;        /* bxrexec's output as a stream, or null */
    uint32_t dw_jobid;   /* this process's own job id */
    uint32_t dw_rjobid;  /* the remote job's id */
    int dw_state;        /* last reported state of the remote job */
    int dw_done;         /* 1 once the remote side has ended */
    int dw_exit;         /* remote exit code */
    int64_t dw_lasttime; /* save time sent last; 0: none yet */
    int dw_listsent;     /* 1 once the file list has been sent */
    int dw_updated;      /* 1 when the job channel brought anything since the wait last looked */
    int dw_terminated;   /* 1 once the remote job was told to terminate */
    dr_request *dw_req;  /* the request */
} dr_watch;

/*
** Recovers, on dest_host (dest_dir may be null or empty), the marked
** entries under root or, with ssids, those save sets whole with paths
** (null-ended; may be null). itype, passphrases and root may be null.
** noexec above 0 asks the remote program not to execute. Null, or the
** error for the caller to post.
*/
errinfo *directed_recover(const char *server, const char *client, const char *dest_host, const char *dest_dir,
                          const char *itype, int ns, entry *root, vallist ssids, char **paths,
                          vallist passphrases, int noexec, int debug);

/*
** The command line of the remote recover program for req, each argument
** quoted for the destination host's shell. Null when memory is short; the
** caller frees it.
*/
char *build_remote_command(dr_request *req);

/*
** The command line of req as it may be shown, logged or recorded: every pass
** phrase is six asterisks. Null when memory is short; the caller frees it.
*/
char *build_shown_command(dr_request *req);

/* Sends the file list of ep's marked subtree (ep may be null) to the remote side of w. Null, or the error. */
errinfo *send_file_list(dr_watch *w, entry *ep);

/* Job-channel handlers of one directed recover; data is its dr_watch. */
errinfo *dr_hstdio_data(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
errinfo *dr_job_state(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
errinfo *dr_job_exit(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
errinfo *dr_job_text(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
errinfo *dr_job_msg(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
errinfo *dr_channel_end(ssnchnl *ch, const ssnchnl_exit_info *info, void *data);

/* Seconds without any update after which the job wait gives the remote job up (0: at the first quiet poll).
 * dr_job_idle_limit answers the limit in force: the setting BXR_DR_JOB_IDLE_LIMIT when set, else this value.
 */
void set_dr_job_idle_limit(unsigned seconds);
unsigned dr_job_idle_limit(void);

#ifdef __cplusplus
}
#endif
