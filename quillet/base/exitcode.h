// The engine's process exit codes with their names and texts: the one table
// that the run stages, the platform error texts and every report of an exit
// code read.
//
// Thread safety: constant data and pure functions.
#pragma once

#include "quillet/base/ustring.h"

// The engine's process exit codes.
enum : unsigned {
    EXIT_OK = 0,
    EXIT_AUTH_FAIL = 151,
    EXIT_BAD_FLAGS = 152,
    EXIT_LOCKED = 153,
    EXIT_LOCAL_PERMISSIONS = 154,
    EXIT_EXCLUDELIST = 155,
    EXIT_MOUNTTABLE = 156,
    EXIT_MISC = 157,
    EXIT_CONNECT = 158,
    EXIT_INCLUDELIST = 159,
    EXIT_OK_WITH_OPENFILES = 160,
    EXIT_RESTORE_FAIL = 161,
    EXIT_TARGETLIST = 162,
    EXIT_CANCELED = 163,
    EXIT_CRASHED = 164,
    EXIT_INVALIDTICKET = 165,
    EXIT_KILLED = 166,
    EXIT_SSL_ERROR = 167,
    EXIT_AUTH_NO_MACHINE = 168,
    EXIT_QMVCANCEL = 169,
    EXIT_OK_WITH_ERRORS = 170,
    EXIT_ABORT = 171,
    EXIT_SIGINT = 172,
    EXIT_SIGTERM = 173,
    EXIT_DUMPSTREAM = 174,
    EXIT_UNHANDLEDEXCEPTION = 175,
    EXIT_FATALSIGNAL = 176,
    EXIT_NO_ARCHIVES = 177,
    EXIT_DISKFULL = 178,
    EXIT_ZQRBLOCKLIST = 179,
    EXIT_SCRIPTTIMEOUT = 180,
    EXIT_REJECT_WORKORDER = 181,
    EXIT_LIMIT_EXCEEDED = 182,
    EXIT_PROM_TO_FULL = 183,
    EXIT_QUOTA_HARD_LIMIT_EXCEEDED = 184,
    EXIT_QUOTA_SOFT_LIMIT_EXCEEDED = 185,
    EXIT_PLUGIN_ERROR_00 = 200,
    EXIT_PLUGIN_ERROR_14 = 214
};

// "%s/%u": the exit code's name ("(other exit)" for a number without one) and the number.
ustring exitcode_name(unsigned code);
// The exit code's text; "other exit (%u)" for a number without one.
ustring exitcode_text(unsigned code);
