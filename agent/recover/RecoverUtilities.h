// Operations of the recover program that its roads share: the full and
// canonical forms of a path to recover in the recover client's path buffer,
// the stream-count limit of a multi-stream recovery, the closing summary of
// a file-level recovery, and the confirmation that lets a recovery proceed
// unasked.
//
// Main thread only: the messages go through the message system and the
// result record is the caller's.
#pragma once

#include "agent/recover/RecoveryRecords.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_errinfo.h"
#include "quillet/base/errfailure.h"

#include <cstdint>
#include <string>

// s, or "" for a null s.
const char *text_or_empty(const char *s);

// x's text; "" for a null text.
const char *error_text(const errfailure &x);

// Posts the message x carries, at severity 2.
void post_failure(const errfailure &x);

// The recover client's path buffer: the current path to recover, at most
// 12287 characters (12288 bytes with its end).
char *recover_path_buffer();

// The path buffer becomes the current folder (in the browse form) followed
// directly by name, in canonical form; false, after "file name too long",
// when the two do not fit.
bool make_full_path(const char *name);
// An absolute name is made canonical into the path buffer, a relative one
// goes through make_full_path; false, after "file name too long", when it
// does not fit.
bool make_canonical_path(const char *name);

// The recover attribute name's value, or "" when it has none.
std::string recover_attribute(const char *name);
// True when the recover attribute name's value is "True", in any case.
bool recover_attribute_true(const char *name);
// The local date and time of t as the recovery's messages show it; empty when it cannot be told.
std::string recover_date_text(time64_t t);
// The seconds a recovery took from its start to its end in whole clock
// seconds, at least 1: a run that takes no measurable time counts as one
// second. Every total a recovery prints and its statistics' duration use it.
int64_t recovery_elapsed_seconds(time64_t start, time64_t end);

// The most restore streams one recovery runs.
constexpr int32_t MAX_RECOVERY_STREAMS = 8;

// Limits count to items, then to 1..MAX_RECOVERY_STREAMS, and prints whether
// the recovery runs in single- or multi-stream mode.
void clamp_stream_count(int32_t &count, int64_t items);

// Prints the end of a file-level recovery (finished or not), stores the start
// time, the end time (now) and the duration into result, and prints the total
// time (at least one second) and the recovery statistics. 0 after success,
// -1 after failure.
int print_recovery_summary(bool success, RecoveryResult &result, int64_t startTime);

// The confirmation the recover client asks before a recovery: prints the
// message alone and answers "yes"; the out-values, question and default are
// left untouched.
const char *auto_answer_yes(const char *message, int *first, int *second, const char *question,
                            const char *defaultAnswer);

// Marks in the recover client's browse tree the paths of the list file
// inputFile ("stdin" or "-": standard input; plain or tagged form; null:
// none), then of operands (null-ended, or null); "-t" lines, time blocks and,
// with timeOperands, operands of the form "%m/%d/%y %H:%M:%S" set the browse
// time for the paths after them, exclusion blocks add exclusion patterns. The
// first path opens the browse session of client on server. Throws errfailure
// of a list that cannot be opened, a session that cannot be had, a path that
// cannot be made full with stop-on-error.
void mark_paths_from_list(const char *inputFile, char **operands, const char *client, const char *server,
                          bool timeOperands);

// True when the server's "BXR" resource has "public archives" "Enabled".
bool public_archives_enabled(const char *server);

// Recover access mode of an archive recover (asmperm.h): 1 when publicAllowed
// and the server has public archives enabled, else 3 (owners only).
int archive_access_mode(const char *server, bool publicAllowed);

// True when this recover may recover the client host: directed recovery is
// allowed, the current client is host, or host is a client of the server and
// the current client is none or the same host.
bool may_recover_client(const char *server, const char *host);

// Checks that the backup ss may be recovered (retrieve mode: archives only,
// no migration save sets; otherwise the superuser, when no client is
// current) and sets it up for the recover client with cloneId. Throws
// errfailure of the refusal.
void check_backup_access(const char *server, const ss_t *ss, uint64_t cloneId);
