/*
** Fault injection, call counting and the call trace shared by our platform
** stand-ins. Each library compiles its own copy (hidden symbols) and names its
** environment prefix once: <PREFIX>_FAULTS, <PREFIX>_FAULTS_FILE, <PREFIX>_TRACE.
**
** Rules: "rule[;rule...]", rule = function[(glob)][#N | #N-M | #N+]=action,
** action = <code>[:<text>] | delay:<ms> | hold:<path> | short:<bytes> | zero | panic |
** event:<text> | status:<hex>[:<text>] | over:<bytes> | value:<n>. Counts are per process and per rule: a
*rule
** counts every call of its function whose path matches its glob. A rule text
** with a malformed rule, or one naming a function the library does not export,
** is refused whole, with a line on standard error saying why.
*/
#pragma once

#include <atomic>
#include <pthread.h>
#include <stdint.h>

enum stub_action_kind {
    STUB_ACT_NONE = 0, /* nothing injected */
    STUB_ACT_CODE,     /* answer code, with text for the error information */
    STUB_ACT_DELAY,    /* sleep delay_ms, then run normally */
    STUB_ACT_SHORT,    /* move at most short_bytes */
    STUB_ACT_ZERO,     /* report success with nothing moved */
    STUB_ACT_PANIC,    /* fire the panic callback and answer 9 */
    STUB_ACT_EVENT,    /* fire the event callback with text, then run normally */
    STUB_ACT_STATUS,   /* answer a status word (the gateway's form of CODE) */
    STUB_ACT_OVER,     /* report short_bytes more than was moved */
    STUB_ACT_VALUE,    /* succeed with code as the call's out value */
    STUB_ACT_HOLD,     /* make "<text>.held", wait until the file text exists, then run normally */
};

typedef struct stub_action {
    int kind;             /* stub_action_kind */
    long code;            /* code, status or value */
    long delay_ms;        /* for STUB_ACT_DELAY */
    uint64_t short_bytes; /* for STUB_ACT_SHORT and STUB_ACT_OVER */
    char text[512];       /* error or event text, may be empty */
} stub_action;

/* One counted function; defined static in each exported function by STUB_FN. */
typedef struct stub_fn {
    const char *name;        /* exported name */
    std::atomic<long> calls; /* calls since start or reset */
    std::atomic<int> linked; /* 1 once on the registry list */
    struct stub_fn *next;    /* registry list */
} stub_fn;

#define STUB_FN(var, name) static stub_fn var = {name, {0}, {0}, nullptr}

/* Names the environment prefix ("ZQPSTUB") and reads the environment (again). */
void stub_configure(const char *prefix);

/*
** Counts one call of fn and looks for a firing rule (path is the call's path
** text, "" when it has none). Returns 1 and fills *act when a rule fires, else 0.
*/
int stub_check(stub_fn *fn, const char *path, stub_action *act);

/*
** Holds the calling thread at a point a test chose: makes the file
** "<path>.held" to say it is there, then waits until the file path exists
** (the test's go-ahead) or *cancel is non-zero.
*/
void stub_hold(const char *path, const std::atomic<int> *cancel);

/* Sleeps ms milliseconds in short slices; stops early once *cancel is non-zero. */
void stub_sleep_ms(long ms, const std::atomic<int> *cancel);

/* Appends one trace line "<pid> <tid> <fn> <args> -> <rc>" when tracing is on. */
void stub_trace(const char *fn, const char *args, long rc);

/* Replaces the in-process rules; null or "" clears them. 0, or -1 for a bad rule. */
int stub_set_rules(const char *rules);

/* Calls of a function by name since start or reset (0 for unknown names). */
long stub_calls(const char *name);

/* Clears counters and in-process rules and reads the environment again. */
void stub_reset(void);

/* Phases of a fork, as pthread_atfork names its three handlers. */
enum stub_fork_phase {
    STUB_FORK_PREPARE = 0, /* before the fork, in the parent */
    STUB_FORK_PARENT,      /* after it, in the parent */
    STUB_FORK_CHILD,       /* after it, in the child */
};

/*
** A table lock around a fork: taken before it, so that no other thread is half
** way through a table the child copies, let go in the parent, made anew in the child.
*/
void stub_fork_lock(pthread_mutex_t *lock, int phase);

/* The module's own lock around a fork (see stub_fork_lock). */
void stub_fork(int phase);

/* True while any fault rule (or a rule file) is in force. */
int stub_rules_active(void);

/* True when the trace is on (callers skip formatting arguments otherwise). */
int stub_tracing(void);
