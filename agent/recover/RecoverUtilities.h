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

#include <cstdint>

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
