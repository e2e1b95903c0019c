/*
** What the save command asks of the backup program above it: the natural
** identifier of a save set, its rows in the record database and the coded
** error alerts of failed paths. The catalogue and the alert code table live
** in the agent layer, which this layer does not include: the agent
** registers its routines here once where the program starts
** (set_save_agent_hooks). Without them a save set cannot be recorded: the
** catalogue calls fail with an error that says so, and an alert keeps no
** code.
*/
#pragma once

#include "agentbase/records/alertrecord.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <string>
#include <vector>

struct sqlite3;

/* Size of a natural identifier's buffer, terminating byte included. */
constexpr int NATURAL_ID_SIZE = 1024;

/* The save set a catalogue row describes: its work-order attributes and save time. */
struct save_catalogue_set {
    const char *name;   /* the asset recorded */
    attrlist attrs;     /* the save set's work-order attributes */
    int64_t savetime;   /* its save time (and id), seconds */
    const char *client; /* the client, never null */
};

/* The backup program's routines, each as its caller describes it. */
typedef struct save_agent_hooks {
    /* 1 with the natural identifier of asset on host in out (NATURAL_ID_SIZE bytes), else not 1. */
    int (*natural_id)(const char *host, const char *asset, char *out);
    /* The save set's row in its record file db on the appliance; null or the error. */
    errinfo *(*insert_meta_rec)(const save_catalogue_set *set, sqlite3 *db, uint64_t bytes,
                                const std::vector<std::string> &files, const char *level,
                                const char *natural_id);
    /* The save set's row in the local catalogue and the data target's; null or the error. */
    errinfo *(*record_backup)(const save_catalogue_set *set, uint64_t bytes, const std::vector<std::string> &files,
                              const char *level, const char *natural_id);
    /* The coded error alert operations of the agent (set_error_alert_code and its kin). */
    void (*set_alert_code)(const char *key, ErrorAlert *alert);
    void (*set_alert_argument)(const char *name, const char *value, ErrorAlert *alert);
    void (*fill_alert_arguments)(ErrorAlert *alert);
    void (*set_backup_alert)(const char *assetName, const char *hostName, const char *backupTime,
                             const char *errString, ErrorAlert *alert);
    /* The local host name of the process's alert context. */
    const char *(*alert_host_name)(void);
} save_agent_hooks;

/* Installs the backup program's routines (copied); null removes them. */
void set_save_agent_hooks(const save_agent_hooks *hooks);
/* The routines installed, or null when none are. */
const save_agent_hooks *get_save_agent_hooks(void);
/* The error of a catalogue call made without the routines. */
errinfo *save_agent_hooks_missing(void);
