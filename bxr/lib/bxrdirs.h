/*
** Install and data folders: the installation kind each program sets near the
** start of main, and the find_* family through which every program finds its
** root, logs, tmp, debug, library and credential-store folders. Results are
** library-owned texts (never free or change them); null means that the
** layout has no such folder. No locks: set the kind and touch the folders
** from the main thread before starting workers.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installation kinds. */
#define BXR_INST_SERVER 0       /* backup-server installation */
#define BXR_INST_DBAGENT 1      /* database application agent */
#define BXR_INST_FILEWARD 2     /* the second file-system agent product */
#define BXR_INST_MSVM 3         /* Microsoft VM application agent */
#define BXR_INST_RMAN 4         /* RMAN agent */
#define BXR_INST_SARNOW 5       /* VM application agent of the direct kind */
#define BXR_INST_FWDQUORALINK 6 /* the file-system agent with the appliance library (this system) */
#define BXR_INST_NASAGENT 7     /* NAS agent */

/* Stores the kind; a kind other than 0 also sets COMSSL_NOOP=1 in the environment. */
void bxr_backup_server_type_set(int kind);
/* The kind (0 until set). */
int bxr_backup_server_type_get(void);

/*
** The folder the appliance client library is loaded from: the one given to
** set_zq_process_libs when set, else by kind: 2 fileward libs, 6 fwdquoralink
** libs, 7 nasagent libs, other kinds zqmora libs. Not cached.
*/
const char *find_zq_process_libs(void);
/* Makes dir (copied; null: back to the default by kind) the appliance library folder. */
void set_zq_process_libs(const char *dir);

/* Database agent family (kind 1): root the real path of "/opt/quenapps/dbgarrison". */
const char *find_zqmoradir(void);
const char *find_zqmorahomedir(void);
const char *find_zqmoralogsdir(void);
const char *find_zqmoratmpdir(void);
const char *find_zqmoraconfigdir(void);
const char *find_zqmorasettingsdir(void);
const char *find_zqmoralibs(void);
const char *find_zqmorabindir(void);
const char *find_zqmoracoredir(void);
const char *find_zqmoralogfile(void);

/* Second file-system agent family (kind 2): root "/opt/quenapps/vtfileward". */
const char *find_filewarddir(void);
const char *find_filewardlogsdir(void);
const char *find_filewardtmpdir(void);
const char *find_filewardconfigdir(void);
const char *find_filewardsettingsdir(void);
const char *find_filewardlibs(void);
const char *find_filewardbindir(void);
const char *find_filewardscriptdir(void);
const char *find_filewardcoredir(void);
const char *find_filewardlogfile(void);
const char *find_filewardkeycofferdir(void);

/* Microsoft VM agent family (kind 3): the empty root. */
const char *find_msvmgarrisondir(void);
const char *find_msvmgarrisonlogsdir(void);
const char *find_msvmgarrisontmpdir(void);
const char *find_msvmgarrisonconfigdir(void);
const char *find_msvmgarrisoncoredir(void);
const char *find_msvmgarrisonlibs(void);
/* Null. */
const char *find_msvmgarrisonlogfile(void);
/* Null. */
const char *find_msvmgarrisonkeycofferdir(void);

/* RMAN agent family (kind 4): the first call fixes the root (root, else the current folder). */
const char *find_rmanagentdir(const char *root);
const char *find_rmanagentlogsdir(void);
/* The logs folder. */
const char *find_rmanagenttmpdir(void);
const char *find_rmanagentconfigdir(void);
const char *find_rmanagentsettingsdir(void);
const char *find_rmanagentbindir(void);
const char *find_rmanagentlibs(void);
const char *find_rmanagentbreadcrumbdir(void);
/* Kind 4: the rman breadcrumbs folder; otherwise zqmora root/"breadcrumbs". */
const char *find_app_agent_breadcrumb_dir(void);

/* Direct VM agent family (kind 5): the empty root. */
const char *find_sarnowgarrisondir(void);
const char *find_sarnowgarrisonconfigdir(void);

/* This system's family (kind 6): root the real path of "/opt/quenapps/fileward". */
const char *find_fwdquoralinkdir(void);
const char *find_fwdquoralinkbindir(void);
const char *find_fwdquoralinklibs(void);
const char *find_fwdquoralinklogsdir(void);
const char *find_fwdquoralinktmpdir(void);
const char *find_fwdquoralinkconfigdir(void);
const char *find_fwdquoralinkkeycofferdir(void);
const char *find_fwdquoralinksettingsdir(void);

/* NAS agent family (kind 7): root "/opt/quenapps/fileward" (not resolved). */
const char *find_nasagentdir(void);
const char *find_nasagentbindir(void);
const char *find_nasagentlibs(void);
const char *find_nasagentlogsdir(void);
const char *find_nasagenttmpdir(void);
const char *find_nasagentconfigdir(void);
const char *find_nasagentsettingsdir(void);

/* Credential-store folders: kind 6 the agent's, others "/opt/quenapps/common/keycoffer" (cached). */
const char *find_keycofferdir(void);
/* "/var/opt/zqmora/keycoffer", the folder of older releases. */
const char *find_keycofferdir_old(void);
/* "/opt/quenapps/common/keycoffer". */
const char *find_msagentkeycofferdir(void);

/*
** General folders by kind. find_bxrdir, find_bxrlogsdir, find_bxrtmpdir and
** find_bxrbindir read BXR_DIR_PATH on every call: for kind 6 the variable
** moves the root, logs, tmp and bin folders only.
*/
const char *find_bxrdir(void);
/* root, or root/<first line of root/"use_bxr_instance_dir"> (cached). */
const char *find_bxrinstancedir(void);
const char *find_bxrlogsdir(void);
const char *find_bxrtmpdir(void);
const char *find_bxrsettingsdir(void);
const char *find_bxrdebugdir(void);
const char *find_bxrapplogsdir(void);
const char *find_bxrresdir(void);
const char *find_bxrkeycofferdir(void);
const char *find_bxrsecuredir(void);
const char *find_bxrtokendir(void);
const char *find_bxrindexdir(void);
const char *find_bxrdedupdir(void);
const char *find_bxrdeduplogsdir(void);
const char *find_bxrdedupcachedir(void);
/* instance/"cache", cache/"nimbrel" and logs/"nimbrel", whatever the kind. */
const char *find_bxrcachelocation(void);
const char *find_bxrnmcachelocation(void);
const char *find_bxrnmlogdir(void);

/*
** Makes the folders a program of the agent writes in, where missing: the
** root (readable by all, its missing parents too), then logs, tmp and
** settings for the owner alone, each only where it lies below the root (a
** root BXR_DIR_PATH moves leaves the settings alone). Null when all are there, else message
** 207021 naming the first folder that could not be made and why.
*/
struct errinfo *bxr_make_run_dirs(void);

/*
** Whether this process may not use folder with mode (access(2) bits); a
** folder not there yet counts as the nearest one above it that is, which
** must let it be made (W_OK|X_OK). When refused, writes one line (no line
** end) into line, size bytes: for an ordinary user "<program> must run as
** root: the folder '<f>' cannot be used by this user: <reason>.", for root
** "The folder '<f>' cannot be used: <reason>.", and returns 1. Returns 0
** when the folder may be used or folder is null or empty. program and line
** are never null.
*/
int bxr_folder_refusal(const char *program, const char *folder, int mode, char *line, size_t size);

/* Further members of the family (no program of this system calls them). */
const char *clu_get_specified_bxrdir(void);
const char *find_bxrrundir(void);
const char *find_bxrdefaulttmpdir(void);
const char *find_bxrcoresdir(void);
const char *find_clsdir(void);
const char *find_bxrappsdir(void);
const char *find_bxrapps_tmpdir(void);
const char *find_bxrapps_logsdir(void);
const char *find_bxrapps_resdir(void);
const char *find_bxrbindir(void);
const char *find_bxrlogfile(void);
const char *find_bxrRendLogFile(void);
const char *find_bxrnetworkr(void);
const char *find_bxrraplogfile(void);
const char *find_bxrpolicylogdir(void);
const char *find_bxrpolicymigrationlogdir(void);
const char *find_bxrrecoverlogdir(void);
const char *find_bxradhoclogdir(void);
const char *find_bxrclientfixlogdir(void);
const char *find_bxrclonelogdir(void);
const char *find_bxrlaresdb(void);
const char *find_bxrresdb(void);
const char *find_bxrresfile(void);
const char *find_bxrjbresfile(void);
const char *find_bxrlaresfile(void);
const char *find_ngcd_resdir(void);
const char *find_bxrsgprgrss(void);
const char *find_bxrlockdir(void);
const char *find_bxrsgoutputdir(void);
const char *find_bxrpolicyoutputdir(void);
const char *find_bxrtempadhoclogdir(void);
const char *find_bxrrapdir(void);
const char *find_bxrmmdir(void);
const char *find_jbconfigfile(void);
const char *find_bxrguidir(void);
const char *find_bxrmmvolume_wiss(void);
const char *find_bxrmmvolume_sqlite(void);
const char *find_bxrmmvolumetemplate(void);
const char *find_bxrimcheck(void);
const char *find_bxrsecdir(void);
const char *find_bxrcertsdir(void);

/* 1 when text has 8, 16 or 32 characters, all hexadecimal digits; else 0. */
int isWWN(const char *text);
/* The next-generation catalogue switch: always 0. */
int bxr_is_ngcd_enabled(void);
/* With the switch off: the empty text in buf. Returns buf. */
char *is_server_in_failover(char *buf, int size);

/* The resource database description: the "bxrdb" file of the resource folder, location kind 2. */
typedef struct bxr_resdb_info {
    const char *path; /* library-owned path of the database */
    int location;     /* 2 */
} bxr_resdb_info;
/* Fills out (arg unused); 0. */
int set_bxr_resdb_info(const char *arg, bxr_resdb_info *out);

#ifdef __cplusplus
}
#endif
