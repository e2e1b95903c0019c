/*
** The snapshot library's module logger: numbered debug, log and error lines
** through the message layer, per-module debug levels, a ring of recent lines
** (the trace cache) written to a trace file once an error occurs, the
** library's own log and debug files and the retention of old debug files.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_lock.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

/* Bytes of the caller file text of FHLogger. */
#define FH_CALLER_FILE_SIZE 4096
/* Bytes of every path buffer of the logger (channels, trace path, base name). */
#define FH_PATH_SIZE 12288
/* Entries of the module-level table; the highest index is FH_MODULE_MAX - 1. */
#define FH_MODULE_MAX 64
/* Default ring size of the trace cache, in bytes. */
#define FH_DEFAULT_CACHE_SIZE 32768
/* Mode of the log, debug and trace files the logger makes: owner and group read them, nobody else writes. */
#define FH_LOG_FILE_MODE 0640

/*
** A small lock over a portability-library mutex. lock and unlock are true
** only when the mutex exists and the portability call succeeded.
*/
class Mutex
{
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    bool lock();
    bool unlock();

  private:
    kp_mutex *m_mutex; /* made by the constructor; null when that failed */
};

/* The message callback a logger is built with: (file, line, level, text, value). */
typedef int (*FHMessageCallback)(const char *file, int line, int level, const char *text, int value);
/* A message sink: (level, short file, line, text, sink value). Never installed by this system. */
typedef int (*FHMessageSink)(int level, const char *file, int line, const char *text, uint64_t value);

/* One output channel of the logger (the log file or the debug file). */
typedef struct FHLogChannel {
    char *path;           /* FH_PATH_SIZE bytes; empty until the file start names it */
    FILE *stream;         /* open stream, or null */
    unsigned char opened; /* the channel opened the stream itself */
    unsigned char msglog; /* the stream is the message layer's log */
} FHLogChannel;

/* The trace cache: a ring of recent lines and the file it is written to after an error. */
typedef struct FHTraceCache {
    char *path;            /* FH_PATH_SIZE bytes: the trace file path */
    FILE *stream;          /* trace file once opened, else null */
    char *ring;            /* cache-size bytes */
    unsigned char wrapped; /* the ring has wrapped at least once since the last reset */
    int64_t position;      /* next write offset in the ring */
} FHTraceCache;

/*
** The module logger. One object per process, reached through the pointer
** `logger`; a loaded snapshot module gets the same object, so the order of
** the data members below is part of the interface and must not change.
**
** Thread safety: every write is serialised by the logger lock. A caller of
** debug takes it with AcquireLock, sets m_messageLevel, m_callerLine and
** m_callerFile, then calls debug, which releases it; error and log take it
** themselves. resetModuleLevel runs without the lock.
*/
class FHLogger
{
  public:
    static const char *const AMBRISOL_LOGGER_NAME;   /* "omberydirect" */
    static const char *const LOG_FILE_DOT_SEP;       /* "." */
    static const char *const LOG_FILE_EXTENTION_LOG; /* "log" */
    static const char *const LOG_FILE_EXTENTION_RAW; /* "raw" */

    /* Sets the defaults, the list lock and the caching-thread list; opens nothing. callback may be null. */
    explicit FHLogger(FHMessageCallback callback = nullptr);
    /* Runs end, and clears `logger` when it points here. */
    ~FHLogger();
    FHLogger(const FHLogger &) = delete;
    FHLogger &operator=(const FHLogger &) = delete;

    /* Cache-only start: settings from attrs (may be null), destinations A and B; opens no file. Returns 0. */
    int init(const char *name, attrlist attrs, unsigned int destA, unsigned int destB);
    /* File start: settings from attrs (may be null); opens the log (and debug) file. Returns 0. */
    int init(const char *name, attrlist attrs);
    /* File start at a given level, without attributes. Returns 0. */
    int init(const char *name, int level);

    /*
    ** A new module index with level (3..9, else 0). -1 when the table is full
    ** (no index past FH_MODULE_MAX - 1 is handed out).
    */
    int registerModule(int level);
    /* Stores level (3..9, else 0) as the level of a named module. Returns 0; -1 for a null name. */
    int registerModule(const char *module, int level);
    /* Levels 0..2 store 0, 3..9 the level; -1 for any other level or an index outside the table. */
    int resetModuleLevel(int index, int level);
    /* Levels 0..3 store 0, 4..9 the level; -1 for any other level or a null name. */
    int resetModuleLevel(const char *module, int level);

    /* Take and release the logger lock; 0, or the portability error code (printed). */
    int AcquireLock();
    int ReleaseLock();

    /* One debug line for a module index; called with the lock held, releases it. Returns 0. */
    int debug(int module, const char *format, ...) __attribute__((format(printf, 3, 4)));
    /* One debug line for a named module; called with the lock held, releases it. Returns 0. */
    int debug(const char *module, const char *format, ...) __attribute__((format(printf, 3, 4)));
    /* Writes e as an error record at (file, line); openTrace lets it create the trace file. Returns 0. */
    int error(errinfo *e, const char *file, int line, int openTrace);
    /* Writes e as a log record (level 0) at (file, line). Returns 0. */
    int log(errinfo *e, const char *file, int line);

    /* The caller file after its last '/'. */
    const char *GetShortFileName();
    /* Writes the ring to the trace file when it is open, then resets the ring. Returns 0. */
    int flushCache();
    /* Clears the ring, its position and wrapped flag. Returns 0. */
    int resetCache();
    /* Deletes "*.debug.raw" and "*.debug.log" files of folder older than seconds. Returns 0. */
    int enforce_debug_logfile_retention(const char *folder, int64_t seconds);
    /* Flushes and closes everything the starts opened. Returns 0. */
    int end();
    int reader();
    int sigHandle();

    /* Whether a line of level for module index would be printed or cached (the callers' test). */
    bool wants(int module, int level) const;

    /* ---- data members, in their interface order ---- */
    char m_callerFile[FH_CALLER_FILE_SIZE]; /* source file of the pending message; last byte kept 0 */
    uint32_t m_callerLine;                  /* source line of the pending message */
    int32_t m_messageLevel;                 /* -1 error, 0 log, 1..9 debug */
    kp_list *m_cachingThreads;              /* {thread id, held lines} of FHDebugCacheBegin callers */
    Mutex m_listLock;                       /* guards m_cachingThreads */
    FHMessageCallback m_messageCallback;    /* constructor argument; may be null */
    FHMessageSink m_messageSink;            /* never installed here; null */
    uint64_t m_sinkValue;                   /* passed to the sink */
    char *m_name;                           /* logger name (heap), empty until a start */
    attrlist m_moduleLevelsByName;          /* module name to level text */
    kp_mutex *m_lock;                       /* the logger lock; made by init */
    int32_t m_printThreshold;               /* level up to which the pending line is printed */
    int32_t m_globalLevel;                  /* "BXR_DEBUG_LEVEL" or the process Debug level */
    int32_t m_moduleLevels[FH_MODULE_MAX];  /* level per module index; 0 is the default module */
    int32_t m_moduleCount;                  /* last index handed out */
    FHLogChannel *m_log;                    /* the log channel; null until init */
    FHLogChannel *m_debug;                  /* the debug channel; null until init */
    FHTraceCache *m_trace;                  /* the trace cache; null until init */
    int32_t m_cacheLevel;                   /* highest level cached; -2 is off */
    int64_t m_cacheSize;                    /* ring bytes */
    uint32_t m_closeStd;                    /* redirect standard output and error to the log */
    uint32_t m_dupToLog;                    /* redirect standard error at levels above 3 */
    char *m_debugId;                        /* "BXR_FH_DEBUG_ID", or the literal "0" */
    uint32_t m_destA;                       /* destinations of posted records and own failures */
    uint32_t m_destB;                       /* destinations of printed lines */
    int32_t m_levelGiven;                   /* "BXR_FH_DEBUG_LEVEL" was supplied */
    int32_t m_globalGiven;                  /* a global level was supplied */
    uint32_t m_openTraceOnError;            /* an error may create the trace file */
    int64_t m_messageCounter;               /* number of the last rendered line */
    char m_baseName[FH_PATH_SIZE];          /* folder/program.time.pid.id of the file start */

  private:
    int init_private(const char *name, int level, attrlist attrs);
    int debug_private(const char *format, va_list args);
    int error_private(errinfo *e, int openTrace);
    int log_private(errinfo *e);
    void appendRing(const char *line, size_t n);
    void makeRecords();
    void logFolderAndNames(attrlist attrs, char *folder, char *logName, int *rendered);
    void banner(int msgid, int level);
    void ownFailure(int msgid, int code, const char *form, const char *a, const char *b);

    char *m_logFolder;   /* log folder of the start (heap), or null */
    int64_t m_retention; /* seconds a debug file is kept */
    int64_t m_startTime; /* when the start ran */
    int64_t m_ringSize;  /* bytes of the ring m_trace holds */
};

/* The process's module logger, or null when none is set up. */
extern FHLogger *logger;
/* Non-zero: held lines are discarded at once and the trace cache is never written. */
extern "C" int FHLoggerSkipCaching;

extern "C" {
/* Holds back the calling thread's printed debug lines until FHDebugCacheEnd. */
void FHDebugCacheBegin(void);
/* Ends the hold of the calling thread; its held lines are discarded. */
void FHDebugCacheEnd(void);
/* Calls the logger's reader; returns 0. */
int doReader(void);
}

/*
** The calling pattern of a debug line of level lvl for module 0: nothing
** unless `logger` is set and wants the line.
*/
#define FH_DEBUG(lvl, ...)                                                                                   \
    do {                                                                                                     \
        if (logger != nullptr && logger->wants(0, (lvl)) && logger->AcquireLock() == 0) {                    \
            logger->m_messageLevel = (lvl);                                                                  \
            logger->m_callerLine = __LINE__;                                                                 \
            snprintf(logger->m_callerFile, FH_CALLER_FILE_SIZE, "%s", __FILE__);                             \
            logger->m_callerFile[FH_CALLER_FILE_SIZE - 1] = 0;                                               \
            logger->debug(0, __VA_ARGS__);                                                                   \
        }                                                                                                    \
    } while (0)
