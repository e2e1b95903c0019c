/*
** The snapshot library's module logger: line rendering and numbering, the
** trace-cache ring, the three starts with their settings, the log and debug
** files and the sweep of old debug files.
*/
#include "liblocal/fhlogger.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Paths are cut at their fixed buffer sizes on purpose (the buffers are part of
// the object layout modules share).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/rap_i18n.h"
#include "bxr/lib/storage/snapsvc.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_time.h"

#include <exception>
#include <string>

// Read by the C entry points at the end, which do nothing while it is null. The destructor clears
// it when it still points at the dying object, so those calls do not reach freed memory.
FHLogger *logger = nullptr;
// Nonzero changes two paths: flushCache() returns before it writes or clears the ring, and
// debug_private() drops the lines of a caching thread instead of holding copies of them.
int FHLoggerSkipCaching = 0;

// error_private() compares the logger's name with this text. A logger so named does not hand
// errors to its sink, and without a sink its errors end there.
const char *const FHLogger::AMBRISOL_LOGGER_NAME = "omberydirect";
const char *const FHLogger::LOG_FILE_DOT_SEP = ".";
const char *const FHLogger::LOG_FILE_EXTENTION_LOG = "log";
const char *const FHLogger::LOG_FILE_EXTENTION_RAW = "raw";

/* "BXR_FH_LOG_NAME" is kept process-wide, as modules may read the same setting. */
static char fh_log_name_buf[FH_PATH_SIZE];

namespace
{

/* One thread that holds back its printed lines. */
struct CachingThread {
    // Doubles as the list key: FHDebugCacheBegin() passes this field's address, so the key lives
    // exactly as long as its record and needs no destructor of its own.
    uint64_t tid;  /* portability-library thread id */
    kp_list *held; /* held line texts (heap), made on first use */
};

// Value destructor for a held list, whose entries are the heap buffers debug_private() hands over.
void free_text(void *p)
{
    free(p);
}

// Value destructor for m_cachingThreads. The inner list goes first, because its pointer is in the
// record freed after it.
void free_caching_thread(void *p)
{
    CachingThread *r = static_cast<CachingThread *>(p);
    if (r->held != nullptr) kp_list_destroy(r->held);
    free(r);
}

// Compares instead of subtracting: a 64-bit difference need not fit an int. Ids 1 and 4294967297
// differ by 2^32, which cut to 32 bits would be 0 and look equal.
int compare_tid(const void *entry_key, const void *key)
{
    uint64_t a = *static_cast<const uint64_t *>(entry_key), b = *static_cast<const uint64_t *>(key);
    return a == b ? 0 : (a < b ? -1 : 1);
}

uint64_t current_tid()
{
    return kp_thread_id(kp_thread_self());
}

// Gives the text inside attrs, not a copy, so it is valid only as long as the list is. Further
// values of the same attribute are ignored.
const char *first_value(attrlist attrs, const char *name)
{
    attr *a = attrlist_find(attrs, name);
    if (a == nullptr || a->values == nullptr) return nullptr;
    return a->values->text;
}

// Treats an attribute that is present but empty like a missing one, so callers have a single null
// test for "not given".
const char *nonempty(attrlist attrs, const char *name)
{
    const char *v = first_value(attrs, name);
    return (v != nullptr && *v != 0) ? v : nullptr;
}

int bool_setting(attrlist attrs, const char *name, int dflt)
{
    if (nonempty(attrs, name) == nullptr) return dflt;
    return attr_to_bool(attrlist_find(attrs, name), dflt);
}

// Zero-filled, so a path reads as an empty string until a start writes it. It aborts when memory
// runs out, which is why callers use the result unchecked.
char *new_path_buffer()
{
    char *p = static_cast<char *>(calloc(1, FH_PATH_SIZE));
    if (p == nullptr) abort();
    return p;
}

// The logger's own files: made with FH_LOG_FILE_MODE whatever the mask, and a
// link in their place is refused rather than followed.
int prepare_own_file(const char *path)
{
    struct stat st;
    // An existing regular file is accepted as it is; its mode is set later by own_mode(), once the
    // stream is open.
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
            // Covers directories, pipes and devices as well as links. Setting errno matters
            // because init_private() reports the failure with strerror(errno).
            errno = ELOOP;
            return -1;
        }
        return 0;
    }
    // O_EXCL makes the call fail if anything, even a dangling link, has appeared at the path since
    // the lstat() above.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FH_LOG_FILE_MODE);
    if (fd < 0) {
        // Another process may have made the same log between the two calls. That is fine as long
        // as the path now holds a regular file.
        if (errno == EEXIST && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) return 0;
        return -1;
    }
    // open() takes the umask's bits out of the mode it is given, fchmod() does not.
    int r = fchmod(fd, FH_LOG_FILE_MODE);
    // close() may overwrite errno, so the value left by fchmod() is carried across it.
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

// The mode of an opened log stream is set on its descriptor, so a file
// swapped in after the check is never the one changed.
void own_mode(FILE *stream)
{
    if (stream != nullptr) fchmod(fileno(stream), FH_LOG_FILE_MODE);
}

// Appends to a file that already exists and refuses a link as the last path component. On null,
// errno is left for the caller's message.
FILE *open_trace_file(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, FH_LOG_FILE_MODE);
    if (fd < 0) return nullptr;
    fchmod(fd, FH_LOG_FILE_MODE);
    FILE *f = fdopen(fd, "a+");
    // fdopen() takes over the descriptor only when it succeeds; on failure it is still ours to
    // close.
    if (f == nullptr) close(fd);
    return f;
}

// Builds the last part of the trace and base names: id "42" gives ".42", the default id gives
// ".0", and null gives an empty string.
void ends_with_dot_id(char *out, size_t size, const char *debugId)
{
    if (debugId == nullptr)
        out[0] = 0;
    else
        snprintf(out, size, ".%s", debugId);
}

} // namespace

/* ---- Mutex ---- */

Mutex::Mutex() : m_mutex(kp_mutex_new()) {}

Mutex::~Mutex()
{
    if (m_mutex != nullptr) kp_mutex_destroy(m_mutex);
}

// False means that the mutex is not held, either because it could not be made or because locking
// failed.
bool Mutex::lock()
{
    return m_mutex != nullptr && kp_mutex_lock(m_mutex) == 0;
}

bool Mutex::unlock()
{
    return m_mutex != nullptr && kp_mutex_unlock(m_mutex) == 0;
}

/* ---- construction ---- */

FHLogger::FHLogger(FHMessageCallback callback)
    : m_callerLine(0), m_messageLevel(-1), m_cachingThreads(nullptr), m_messageCallback(callback),
      m_messageSink(nullptr), m_sinkValue(0), m_name(nullptr), m_moduleLevelsByName(nullptr), m_lock(nullptr),
      m_printThreshold(0), m_globalLevel(0), m_moduleCount(0), m_log(nullptr), m_debug(nullptr),
      m_trace(nullptr), m_cacheLevel(5), m_cacheSize(FH_DEFAULT_CACHE_SIZE), m_closeStd(1), m_dupToLog(1),
      m_debugId(const_cast<char *>("0")), m_destA(MSG_DEST_LOG), m_destB(MSG_DEST_LOG), m_levelGiven(0),
      m_globalGiven(0), m_openTraceOnError(1), m_messageCounter(0), m_logFolder(nullptr), m_retention(604800),
      m_startTime(0)
{
    m_callerFile[0] = 0;
    m_baseName[0] = 0;
    memset(m_moduleLevels, 0, sizeof m_moduleLevels);
    // Heap memory even for the empty name, so init_private() and the destructor can free it
    // without a special case.
    m_name = xstrdup("");
    // Made here rather than in a start, so a thread can begin caching before init(). end()
    // destroys it and does not make another.
    m_cachingThreads =
        kp_list_new(free_caching_thread, nullptr, compare_tid, nullptr, KP_CONTAINER_OWNS_VALUES);
}

// end() releases everything but the name, and may already have been called by the owner.
FHLogger::~FHLogger()
{
    end();
    if (logger == this) logger = nullptr;
    free(m_name);
    m_name = nullptr;
}

/* ---- levels ---- */

bool FHLogger::wants(int module, int level) const
{
    // A module index outside the table counts as level 0 rather than reading past the array.
    int ml = (module >= 0 && module < FH_MODULE_MAX) ? m_moduleLevels[module] : 0;
    // The cache can want a message that is not printed. With module level 3 and cache level 5,
    // level 5 is wanted for the ring alone, and level 7 by neither.
    return ml >= level || m_cacheLevel >= level;
}

int FHLogger::registerModule(int level)
{
    AcquireLock();
    int index = -1;
    // A full table refuses: no index may point past the level table.
    if (m_moduleCount < FH_MODULE_MAX - 1) {
        // Incremented before use, so index 0 is not handed out: error_private() and log_private()
        // read that entry as the general level. The highest index given is FH_MODULE_MAX - 1.
        index = ++m_moduleCount;
        // Levels outside 3 to 9 are stored as 0 instead of being refused; the module still gets
        // its index.
        m_moduleLevels[index] = (level >= 3 && level <= 9) ? level : 0;
    }
    ReleaseLock();
    return index;
}

// Modules known by name keep their level as text in an attribute list, and debug() turns it back
// with atoi(). Level 7 is stored as "7", level 12 as "0".
int FHLogger::registerModule(const char *module, int level)
{
    if (module == nullptr) return -1;
    AcquireLock();
    char text[2] = {static_cast<char>('0' + ((level >= 3 && level <= 9) ? level : 0)), 0};
    attrlist_set(&m_moduleLevelsByName, module, text);
    ReleaseLock();
    return 0;
}

// Levels 1 and 2 are stored as 0. An index or level out of range gives -1 and changes nothing.
int FHLogger::resetModuleLevel(int index, int level)
{
    if (index < 0 || index >= FH_MODULE_MAX) return -1;
    if (level < 0 || level > 9) return -1;
    m_moduleLevels[index] = level <= 2 ? 0 : level;
    return 0;
}

int FHLogger::resetModuleLevel(const char *module, int level)
{
    // The upper limit of 9 also keeps the digit arithmetic below valid, since '0' plus a larger
    // level would not be a digit.
    if (module == nullptr || level < 0 || level > 9) return -1;
    char text[2] = {static_cast<char>('0' + (level <= 3 ? 0 : level)), 0};
    attrlist_set(&m_moduleLevelsByName, module, text);
    return 0;
}

/* ---- lock ---- */

int FHLogger::AcquireLock()
{
    // There is no mutex before the first start or after end(), which shows as EINVAL. Callers that
    // write the m_caller fields go on to debug() only when the result is 0.
    unsigned int rc = m_lock != nullptr ? kp_mutex_lock(m_lock) : EINVAL;
    // Reported straight through the message layer: debug() would read the shared caller fields and
    // then release a lock that was not obtained.
    if (rc != 0)
        msg_print(177612, 3, m_destA, "Could not acquire fhlogger lock, errno: %d", STX_KIND_INT,
                  std::to_string(static_cast<int>(rc)).c_str());
    return static_cast<int>(rc);
}

int FHLogger::ReleaseLock()
{
    unsigned int rc = m_lock != nullptr ? kp_mutex_unlock(m_lock) : EINVAL;
    if (rc != 0)
        msg_print(177613, 2, m_destA, "Could not release fhlogger lock, errno: %d", STX_KIND_INT,
                  std::to_string(static_cast<int>(rc)).c_str());
    return static_cast<int>(rc);
}

/* ---- writing ---- */

const char *FHLogger::GetShortFileName()
{
    m_callerFile[FH_CALLER_FILE_SIZE - 1] = 0;
    const char *slash = strrchr(m_callerFile, '/');
    return slash != nullptr ? slash + 1 : m_callerFile;
}

// The null arguments choose the form: with b, a is printed as a path and b as error text; with a
// alone it is plain text. It bypasses numbering, ring and lock, so a start can use it while its
// files are half set up.
void FHLogger::ownFailure(int msgid, int code, const char *form, const char *a, const char *b)
{
    if (b != nullptr)
        msg_print(msgid, code, m_destB, form, STX_KIND_PATH, a, STX_KIND_ERRTEXT, b);
    else if (a != nullptr)
        msg_print(msgid, code, m_destB, form, STX_KIND_TEXT, a);
    else
        msg_print(msgid, code, m_destB, form);
}

// The second half of a two-step call. The caller first takes AcquireLock() and fills
// m_messageLevel, m_callerLine and m_callerFile; this call uses them and releases the lock on
// every path. Calling it without the lock, or releasing again afterwards, breaks the pairing.
int FHLogger::debug(int module, const char *format, ...)
{
    try {
        int ml = (module >= 0 && module < FH_MODULE_MAX) ? m_moduleLevels[module] : 0;
        // Formatting is skipped only if neither the module nor the cache wants the message. At
        // module level 3 and cache level 5, a level 7 message stops here while level 5 goes on to
        // the ring.
        if (format != nullptr && !(m_messageLevel > ml && m_messageLevel > m_cacheLevel)) {
            // Handed over through the object, as debug_private() has no level parameter. The lock
            // keeps it from being mixed with another thread's message.
            m_printThreshold = ml;
            va_list ap;
            va_start(ap, format);
            debug_private(format, ap);
            va_end(ap);
        }
    } catch (...) { // a log call must not fail its caller, whatever the formatting threw
        msg_print(67047, 2, m_destA, "Unexpected exception during logging operation.");
    }
    ReleaseLock();
    return 0;
}

// The same contract as the indexed form: the caller holds the lock and this releases it, even when
// module is null and nothing is logged.
int FHLogger::debug(const char *module, const char *format, ...)
{
    try {
        if (module != nullptr) {
            const char *v = first_value(m_moduleLevelsByName, module);
            // A name that was not registered has level 0, so its messages above that level can
            // reach the ring but are not printed.
            int ml = v != nullptr ? atoi(v) : 0;
            if (format != nullptr && !(m_messageLevel > ml && m_messageLevel > m_cacheLevel)) {
                m_printThreshold = ml;
                va_list ap;
                va_start(ap, format);
                debug_private(format, ap);
                va_end(ap);
            }
        }
    } catch (...) { // as above: a log call never throws into its caller
        msg_print(67047, 2, m_destA, "Unexpected exception during logging operation.");
    }
    ReleaseLock();
    return 0;
}

// Adds one line to the ring without splitting it over the end. After each call position is the
// index of a zero byte, which flushCache() uses to tell new text from old.
void FHLogger::appendRing(const char *line, size_t n)
{
    int64_t s = m_cacheSize;
    // A usable ring needs at least two bytes, one for text and one for the terminator.
    if (m_trace == nullptr || m_trace->ring == nullptr || s < 2) return;
    int64_t p = m_trace->position;
    // Equality wraps too, as the terminator needs a byte. With s = 10 and p = 6, a 3-byte line
    // fits and ends at p = 9, but a 4-byte line starts over at 0.
    if (p + static_cast<int64_t>(n) >= s) {
        // Zeroing the unused tail gives flushCache() a place to stop when it reads the older text
        // up to the end.
        memset(m_trace->ring + p, 0, static_cast<size_t>(s - p));
        m_trace->wrapped = 1;
        p = 0;
    }
    // A line longer than the whole ring is cut: 20 bytes into a ring of 10 leave the first 9 and a
    // terminator.
    int64_t count = static_cast<int64_t>(n) < s - p - 1 ? static_cast<int64_t>(n) : s - p - 1;
    memcpy(m_trace->ring + p, line, static_cast<size_t>(count));
    p += count;
    m_trace->ring[p] = 0;
    m_trace->position = p;
}

// Sends one formatted message to the sink alone, or else to the ring and the print path, which are
// decided separately. Runs with the logger lock held and the level, threshold and caller fields
// already set.
int FHLogger::debug_private(const char *format, va_list args)
{
    char *text = nullptr;
    va_list copy;
    // Formatting uses up the list it is given, so it works on a copy and the caller's list stays
    // intact for its own va_end().
    va_copy(copy, args);
    size_t tlen = i18n_vsprintf(nullptr, &text, format, copy);
    va_end(copy);
    // Empty output produces no line and takes no number, so the numbering has no gap from it.
    if (text == nullptr || tlen == 0) {
        free(text);
        return 0;
    }
    const char *file = GetShortFileName();
    // A sink gets the bare text without number or prefix, and neither ring nor printing sees the
    // message.
    if (m_messageSink != nullptr) {
        m_messageSink(m_messageLevel, file, static_cast<int>(m_callerLine), text, m_sinkValue);
        free(text);
        return 0;
    }
    // Room for the counter, line and level at their widest, not just 32 bytes.
    size_t size = strlen(file) + tlen + 96;
    char *line = static_cast<char *>(malloc(size));
    if (line == nullptr) abort();
    // Numbered once, so the ring's copy and the printed one carry the same number. The number
    // advances even if the line then goes to just one of them.
    int n = snprintf(line, size, "[msg #%ld %s %d FHDBG %d] %s\n", static_cast<long>(++m_messageCounter),
                     file, static_cast<int>(m_callerLine), m_messageLevel, text);
    free(text);
    if (n < 0) {
        free(line);
        return 0;
    }
    size_t len = strlen(line);
    if (m_trace != nullptr && m_messageLevel <= m_cacheLevel) {
        appendRing(line, len);
        // Does nothing until a trace file is open; from then on each cached line reaches the file
        // at once.
        flushCache();
    }
    if (m_messageLevel <= m_printThreshold) {
        bool held = false;
        // Guards the thread list with its own mutex, because FHDebugCacheBegin() and
        // FHDebugCacheEnd() change the list without taking the logger lock.
        m_listLock.lock();
        if (m_cachingThreads != nullptr) {
            uint64_t tid = current_tid();
            void *v = nullptr;
            if (kp_list_find(m_cachingThreads, &tid, &v) == 0 && v != nullptr) {
                // Set before the copy is attempted: a registered thread's line is not printed,
                // even when copying fails or caching is skipped.
                held = true;
                if (!FHLoggerSkipCaching) {
                    CachingThread *r = static_cast<CachingThread *>(v);
                    // The line passes through a message record so that the held text is what the
                    // message layer makes of it. It is an argument to "%s", so a '%' in it is
                    // harmless.
                    errinfo *e = msg_create(0, 0, "%s", STX_KIND_TEXT, line);
                    char *buf = msg_errinfo_to_errbuf(e, nullptr);
                    err_free(e);
                    if (buf != nullptr) {
                        if (r->held == nullptr)
                            r->held =
                                kp_list_new(free_text, nullptr, nullptr, nullptr, KP_CONTAINER_OWNS_VALUES);
                        // A successful append gives buf to the list, whose destructor frees it; in
                        // the other cases it is freed here.
                        if (r->held == nullptr || kp_list_append(r->held, nullptr, buf) != 0) free(buf);
                    }
                }
            }
        }
        m_listLock.unlock();
        // Printed after the list mutex is released, so slow output does not stall threads that
        // begin or end caching.
        if (!held) msg_print(0, 0, m_destB, "%s", STX_KIND_TEXT, line);
    }
    free(line);
    return 0;
}

// Unlike debug(), this takes the lock itself, so callers must not prepare the fields beforehand.
// The record e stays the caller's to free.
int FHLogger::error(errinfo *e, const char *file, int line, int openTrace)
{
    AcquireLock();
    try {
        // Level -1 marks an error in the printed and cached lines. It is set under the lock, as
        // the caller fields are shared by all threads.
        m_messageLevel = -1;
        m_callerLine = static_cast<uint32_t>(line);
        snprintf(m_callerFile, FH_CALLER_FILE_SIZE, "%s", file != nullptr ? file : "");
        error_private(e, openTrace);
    } catch (...) { // error() tells a failure; it must not add one of its own
        msg_print(67047, 2, m_destA, "Unexpected exception during logging operation.");
    }
    ReleaseLock();
    return 0;
}

int FHLogger::log(errinfo *e, const char *file, int line)
{
    // Locks and releases by itself like error(), but uses level 0 and has no way to open the trace
    // file.
    AcquireLock();
    try {
        m_messageLevel = 0;
        m_callerLine = static_cast<uint32_t>(line);
        snprintf(m_callerFile, FH_CALLER_FILE_SIZE, "%s", file != nullptr ? file : "");
        log_private(e);
    } catch (...) { // as in error(): logging never throws into the caller
        msg_print(67047, 2, m_destA, "Unexpected exception during logging operation.");
    }
    ReleaseLock();
    return 0;
}

namespace
{

// Moves the low three digits into the thousands place when that place is 0. Code 20005 becomes 2 *
// 10000 + 5 * 1000 = 25000; 25000 and 20000 come back unchanged.
int normalised_code(int code)
{
    if ((code / 1000) % 10 == 0 && code % 1000 != 0) return (code / 10000) * 10000 + (code % 1000) * 1000;
    return code;
}

// The form must take a long, a string, two ints and a string, in that order, because snprintf()
// cannot check a form passed at run time. The 96 spare bytes hold the three numbers, and the
// caller frees the result.
char *render_line(const char *form, int64_t n, const char *file, unsigned line, int level, const char *text)
{
    size_t size = strlen(file) + strlen(text) + strlen(form) + 96;
    char *out = static_cast<char *>(malloc(size));
    if (out == nullptr) abort();
    snprintf(out, size, form, static_cast<long>(n), file, static_cast<int>(line), level, text);
    return out;
}

} // namespace

// Printed error and log lines go through the message layer with each part as
// a text argument, so a '%' in a record's text is never read as a conversion.
static void print_record_line(unsigned int dest, int code, const char *prefix, int64_t n, const char *file,
                              unsigned line, int level, const char *text)
{
    char nb[32], lb[16], vb[16];
    snprintf(nb, sizeof nb, "%ld", static_cast<long>(n));
    snprintf(lb, sizeof lb, "%d", static_cast<int>(line));
    snprintf(vb, sizeof vb, "%d", level);
    char form[64];
    // Doubled percent signs survive this first pass: prefix "ERROR" gives "ERROR [msg #%s %s %s
    // FHDBG %s] %s", which msg_print() then fills in.
    snprintf(form, sizeof form, "%s [msg #%%s %%s %%s FHDBG %%s] %%s", prefix);
    msg_print(0, code, static_cast<int>(dest), form, STX_KIND_TEXT, nb, STX_KIND_TEXT, file, STX_KIND_TEXT,
              lb, STX_KIND_TEXT, vb, STX_KIND_TEXT, text);
}

int FHLogger::error_private(errinfo *e, int openTrace)
{
    const char *file = GetShortFileName();
    // A missing record or text is still logged, as "NULL", so the event and its place in the
    // source are not lost.
    const char *text = (e != nullptr && e->text != nullptr) ? e->text : "NULL";
    bool ambrisol = m_name != nullptr && strcmp(m_name, AMBRISOL_LOGGER_NAME) == 0;
    if (!ambrisol && m_messageSink != nullptr) {
        m_messageSink(-1, file, static_cast<int>(m_callerLine), text, m_sinkValue);
        return 0;
    }
    if (ambrisol && m_messageSink == nullptr) return 0;
    // The record goes to the first destination in its own form; the numbered line with file and
    // level goes to the second.
    if (e != nullptr) msg_post(static_cast<int>(m_destA), e);
    // Entry 0 is the general level. At 0 the numbered line is left out, while the posting above
    // and the caching below still happen.
    if (m_moduleLevels[0] > 0)
        print_record_line(m_destB, normalised_code(e != nullptr ? e->code : 0), "ERROR", ++m_messageCounter,
                          file, m_callerLine, m_messageLevel, text);
    // The cache level is compared with -2 only, so errors enter the ring at any other cache level,
    // however low.
    if (m_trace == nullptr || m_cacheLevel == -2) return 0;
    char *cached = render_line("Error [msg #%ld %s %d FHDBG %d] %s\n", ++m_messageCounter, file, m_callerLine,
                               m_messageLevel, text);
    // Done before the trace file is opened, so the first flush writes the debug lines that led up
    // to the error and then the error itself.
    appendRing(cached, strlen(cached));
    free(cached);
    // The trace file is made on demand, by the first error that asks for it. A failed open leaves
    // stream null, so a later error tries again.
    if (m_trace->stream == nullptr && m_openTraceOnError == 1 && openTrace != 0) {
        m_trace->stream = open_trace_file(m_trace->path);
        if (m_trace->stream != nullptr)
            msg_print(92358, 2, MSG_DEST_STDOUT, "Check [%s] for more detail information about this error",
                      STX_KIND_PATH, m_trace->path);
        else
            msg_print(136810, 2, MSG_DEST_STDOUT, "Could not create trace file [%s], %s", STX_KIND_PATH,
                      m_trace->path, STX_KIND_ERRTEXT, strerror(errno));
    }
    // Writes and clears the ring if the file is open; otherwise the ring goes on collecting.
    flushCache();
    return 0;
}

int FHLogger::log_private(errinfo *e)
{
    const char *file = GetShortFileName();
    const char *text = (e != nullptr && e->text != nullptr) ? e->text : "NULL";
    // The callback comes before the sink, and whichever is set takes the record alone: nothing is
    // posted, printed or cached.
    if (m_messageCallback != nullptr) {
        m_messageCallback(file, static_cast<int>(m_callerLine), -1, text, 0);
        return 0;
    }
    if (m_messageSink != nullptr) {
        m_messageSink(0, file, static_cast<int>(m_callerLine), text, m_sinkValue);
        return 0;
    }
    if (e != nullptr) msg_post(static_cast<int>(m_destA), e);
    if (m_moduleLevels[0] > 0)
        print_record_line(m_destB, normalised_code(e != nullptr ? e->code : 0), "LOG", ++m_messageCounter,
                          file, m_callerLine, m_messageLevel, text);
    if (m_trace == nullptr || m_cacheLevel == -2) return 0;
    char *cached = render_line("LOG [msg #%ld %s %d FHDBG %d] %s\n", ++m_messageCounter, file, m_callerLine,
                               m_messageLevel, text);
    appendRing(cached, strlen(cached));
    free(cached);
    // Reaches a file only if an earlier error opened the trace; a log record does not open it.
    flushCache();
    return 0;
}

/* ---- trace cache ---- */

int FHLogger::flushCache()
{
    // Returning before resetCache() is what keeps the history: without an open file the ring must
    // hold its lines until an error opens one.
    if (m_trace == nullptr || m_trace->stream == nullptr || FHLoggerSkipCaching != 0) return 0;
    if (m_messageSink == nullptr && m_trace->ring != nullptr) {
        int64_t p = m_trace->position, s = m_cacheSize;
        // After a wrap the older text lies behind the terminator at p. Take a ring of 10 with
        // "abcdefg" and a newline, then "hi" and a newline: the second line lands at 0 to 2 with p
        // = 3, so "efg" is written from index 4 and "hi" after it.
        if (m_trace->wrapped && p + 1 < s) {
            const char *beyond = m_trace->ring + p + 1;
            fwrite(beyond, 1, strnlen(beyond, static_cast<size_t>(s - p - 1)), m_trace->stream);
            fflush(m_trace->stream);
        }
        fwrite(m_trace->ring, 1, strnlen(m_trace->ring, static_cast<size_t>(p)), m_trace->stream);
        fflush(m_trace->stream);
    }
    // Also reached when a sink is set, in which case the ring is emptied without being written.
    resetCache();
    return 0;
}

int FHLogger::resetCache()
{
    if (m_trace == nullptr) return 0;
    // Clears all m_cacheSize bytes, because flushCache() finds the end of the older text by its
    // zero byte. The ring must really have that size, so makeRecords() has to run after a size
    // change and before the next use.
    if (m_trace->ring != nullptr) memset(m_trace->ring, 0, static_cast<size_t>(m_cacheSize));
    m_trace->position = 0;
    m_trace->wrapped = 0;
    return 0;
}

/* ---- starts ---- */

void FHLogger::makeRecords()
{
    // The three records are made and released together, so m_log alone tells whether they exist.
    // Zero-filling leaves their streams null and their flags off.
    if (m_log == nullptr) {
        m_log = static_cast<FHLogChannel *>(calloc(1, sizeof(FHLogChannel)));
        m_debug = static_cast<FHLogChannel *>(calloc(1, sizeof(FHLogChannel)));
        m_trace = static_cast<FHTraceCache *>(calloc(1, sizeof(FHTraceCache)));
        if (m_log == nullptr || m_debug == nullptr || m_trace == nullptr) abort();
        m_log->path = new_path_buffer();
        m_debug->path = new_path_buffer();
        m_trace->path = new_path_buffer();
    }
    // A second start with another cache size gets a ring of that size.
    if (m_trace->ring == nullptr || m_ringSize != m_cacheSize) {
        // Lines still in a ring of another size are discarded, not carried over.
        free(m_trace->ring);
        m_trace->ring = static_cast<char *>(calloc(1, static_cast<size_t>(m_cacheSize)));
        if (m_trace->ring == nullptr) abort();
        m_ringSize = m_cacheSize;
        m_trace->position = 0;
        m_trace->wrapped = 0;
    }
}

void FHLogger::logFolderAndNames(attrlist attrs, char *folder, char *logName, int *rendered)
{
    // The folder is settled in steps, each overriding the last: the default directory, then the
    // zqmora one, then the BXR_FH_LOG_NAME setting.
    const char *dir = is_qwm_client() ? find_bxrapplogsdir() : find_bxrlogsdir();
    snprintf(folder, FH_PATH_SIZE, "%s", (dir != nullptr && *dir != 0) ? dir : "/");
    if (am_i_zqmora_bxrfhd() || bool_setting(attrs, "Server independent client direct", 0)) {
        snprintf(logName, FH_PATH_SIZE, "%s", "zqbsmd");
        const char *zl = find_zqmoralogsdir();
        if (zl != nullptr && *zl != 0) snprintf(folder, FH_PATH_SIZE, "%s", zl);
        *rendered = 1;
    } else {
        snprintf(logName, FH_PATH_SIZE, "%s", "bqsnap");
        *rendered = 0;
    }
    // An explicit setting beats the default that came with either log name.
    if (nonempty(attrs, "runtime rendered log") != nullptr)
        *rendered = attr_to_bool(attrlist_find(attrs, "runtime rendered log"), 0);
    const char *ln = nonempty(attrs, "BXR_FH_LOG_NAME");
    if (ln != nullptr) {
        snprintf(fh_log_name_buf, sizeof fh_log_name_buf, "%s", ln);
        const char *slash = strrchr(fh_log_name_buf, '/');
        struct stat st;
        // "my" changes only the name. "/x/y" is a folder if it is an existing directory, otherwise
        // folder "/x" and name "y". A relative value with a slash, such as "x/y", leaves both as
        // they were.
        if (slash == nullptr) {
            snprintf(logName, FH_PATH_SIZE, "%s", fh_log_name_buf);
        } else if (fh_log_name_buf[0] == '/') {
            if (stat(fh_log_name_buf, &st) == 0 && S_ISDIR(st.st_mode)) {
                snprintf(folder, FH_PATH_SIZE, "%s", fh_log_name_buf);
            } else {
                size_t cut = static_cast<size_t>(slash - fh_log_name_buf);
                // For "/my" the slash is at offset 0, and the length of 1 keeps "/" as the folder
                // instead of an empty string.
                snprintf(folder, FH_PATH_SIZE, "%.*s", static_cast<int>(cut == 0 ? 1 : cut), fh_log_name_buf);
                snprintf(logName, FH_PATH_SIZE, "%s", slash + 1);
            }
        }
    }
}

void FHLogger::banner(int msgid, int level)
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char text[512];
    snprintf(text, sizeof text, "Quenapps %s Snapshot Management, release %s, (c) %d",
             (am_i_zqmora_bxrfhd() ? "database garrison for Tandril Direct and Ombery Direct" : "Brellix"),
#ifdef KP_RELEASE
             KP_RELEASE,
#else
             "unknown",
#endif
             tmv.tm_year + 1900);
    (void)msgid;
    // debug() releases what is taken here, so there is no release in this function. Without the
    // lock the banner is left out.
    if (AcquireLock() == 0) {
        m_messageLevel = level;
        m_callerLine = __LINE__;
        snprintf(m_callerFile, FH_CALLER_FILE_SIZE, "%s", __FILE__);
        debug(0, "%s", text);
    }
}

// The module level of attrs ("BXR_FH_DEBUG_LEVEL", 3 when not given) and the
// global one ("BXR_DEBUG_LEVEL", or the process's Debug level). Only a supplied
// level counts as given: the default must not become the process's Debug level.
static int read_levels(attrlist attrs, int32_t &levelGiven, int32_t &globalLevel, int32_t &globalGiven)
{
    // Returned when no level is supplied; levelGiven then keeps its former value, which lets
    // init_private() tell a default from a choice.
    int level = 3;
    const char *v;
    if ((v = nonempty(attrs, "BXR_FH_DEBUG_LEVEL")) != nullptr) {
        level = atoi(v);
        levelGiven = 1;
    }
    if ((v = nonempty(attrs, "BXR_DEBUG_LEVEL")) != nullptr) {
        globalLevel = atoi(v);
        globalGiven = 1;
    }
    // A process Debug level above 0 wins over the setting just read.
    if (Debug > 0) {
        globalLevel = Debug;
        globalGiven = 1;
    }
    return level;
}

// This start opens no log or debug file: lines go to the two message destinations, and only the
// trace path is prepared for a later error. It also leaves m_name alone and sweeps no old files.
int FHLogger::init(const char *name, attrlist attrs, unsigned int destA, unsigned int destB)
{
    m_destA = destA;
    m_destB = destB;
    m_startTime = kp_time(nullptr);
    int level = read_levels(attrs, m_levelGiven, m_globalLevel, m_globalGiven);
    const char *v;
    // The default "0" is a string literal and must not reach free(), hence the comparison with its
    // text.
    if (m_debugId != nullptr && strcmp(m_debugId, "0") != 0) free(m_debugId);
    v = nonempty(attrs, "BXR_FH_DEBUG_ID");
    m_debugId = v != nullptr ? xstrdup(v) : const_cast<char *>("0");
    msg_set_activityID(atoi(m_debugId));
    if ((v = nonempty(attrs, "BXR_FH_DEBUG_CACHE_LEVEL")) != nullptr) {
        m_cacheLevel = atoi(v);
        // A setting of 0 turns caching off. A stored 0 would not do so, because error_private()
        // and log_private() test for -2.
        if (m_cacheLevel == 0) m_cacheLevel = -2;
    } else {
        m_cacheLevel = 5;
    }
    if ((v = nonempty(attrs, "BXR_FH_DEBUG_CACHE_SIZE")) != nullptr) {
        long long cs = atoll(v);
        // Sizes below 2 cannot hold text and a terminator, so the default is used.
        m_cacheSize = cs >= 2 ? cs : FH_DEFAULT_CACHE_SIZE;
    } else {
        m_cacheSize = FH_DEFAULT_CACHE_SIZE;
    }
    char folder[FH_PATH_SIZE], logName[FH_PATH_SIZE];
    int rendered = 0;
    logFolderAndNames(attrs, folder, logName, &rendered);
    // Added to the flags already set, which stay in force.
    if (rendered) kp_set_msg_log_flags(kp_get_msg_log_flags() | 0x52);
    free(m_logFolder);
    m_logFolder = xstrdup(folder);
    if (m_moduleLevelsByName != nullptr) attrlist_free(m_moduleLevelsByName);
    m_moduleLevelsByName = nullptr;
    m_printThreshold = level;
    for (int i = 0; i < FH_MODULE_MAX; i++)
        m_moduleLevels[i] = level;
    // Must follow the loop, which would overwrite these entries. With the count at 3, the next
    // registerModule() returns 4.
    m_moduleLevels[1] = 3;
    m_moduleLevels[2] = 5;
    m_moduleLevels[3] = 9;
    m_moduleCount = 3;
    // Runs after the cache size is known and before the trace path is written into the buffer it
    // makes.
    makeRecords();
    const char *base = strrchr(name != nullptr ? name : "", '/');
    base = base != nullptr ? base + 1 : (name != nullptr ? name : "");
    char when[64], dotid[FH_PATH_SIZE];
    log_i18n_long_time(m_startTime, when, sizeof when);
    ends_with_dot_id(dotid, sizeof dotid, m_debugId);
    // Start time and process id set the traces of different runs apart. The file itself is not
    // made here.
    snprintf(m_trace->path, FH_PATH_SIZE, "%s%c%s.%s.%u%s.trace", folder, '/', base, when,
             static_cast<unsigned>(getpid()), dotid);
    // A second start keeps the mutex it has. It must exist before banner(), which prints nothing
    // when locking fails.
    if (m_lock == nullptr) {
        m_lock = kp_mutex_new();
        if (m_lock == nullptr)
            msg_print(0, 2, static_cast<int>(m_destB), "FHLogger::Init() Mutex init failed with errno=%d;",
                      STX_KIND_INT, std::to_string(errno).c_str());
    }
    banner(92355, 3);
    if (AcquireLock() == 0) {
        m_messageLevel = 3;
        m_callerLine = __LINE__;
        snprintf(m_callerFile, FH_CALLER_FILE_SIZE, "%s", __FILE__);
        debug(0, "Snapshot logging initialized with a debug level %d", m_printThreshold);
    }
    return 0;
}

int FHLogger::init(const char *name, attrlist attrs)
{
    print_timestamps(bool_setting(attrs, "BXR_FH_LOG_TIMESTAMPS", 1));
    // Runs before init_private(), which uses the two "given" flags to choose the process's Debug
    // level.
    int level = read_levels(attrs, m_levelGiven, m_globalLevel, m_globalGiven);
    return init_private(name, level, attrs);
}

int FHLogger::init(const char *name, int level)
{
    // Marks the level as chosen and no global one as given, so init_private() makes level the
    // process's Debug level too.
    m_levelGiven = 1;
    m_globalGiven = 0;
    return init_private(name, level, nullptr);
}

int FHLogger::init_private(const char *name, int level, attrlist attrs)
{
    free(m_name);
    m_name = xstrdup(name != nullptr ? name : "");
    const char *prog = strrchr(m_name, '/');
    prog = prog != nullptr ? prog + 1 : m_name;
    m_startTime = kp_time(nullptr);
    const char *v;

    int single = 1;
    // One shared file is the default up to level 3; a setting of 5 gives a separate debug file.
    // BXR_FH_SINGLE_LOG overrides either result.
    if ((v = nonempty(attrs, "BXR_FH_DEBUG_LEVEL")) != nullptr) single = atoi(v) <= 3;
    single = bool_setting(attrs, "BXR_FH_SINGLE_LOG", single);

    // Index 1 counts as taken, so the first module registered after this start gets 2.
    m_moduleCount = 1;
    if (m_levelGiven && !m_globalGiven)
        Debug = level;
    else
        Debug = m_globalLevel;
    m_printThreshold = level;
    for (int i = 0; i < FH_MODULE_MAX; i++)
        m_moduleLevels[i] = level;

    char folder[FH_PATH_SIZE], logName[FH_PATH_SIZE];
    int rendered = 0;
    logFolderAndNames(attrs, folder, logName, &rendered);
    free(m_logFolder);
    m_logFolder = xstrdup(folder);
    const char *ext = rendered ? LOG_FILE_EXTENTION_LOG : LOG_FILE_EXTENTION_RAW;
    int openFlags = rendered ? 0x52 : MSG_LOG_OPEN;

    // Without a supplied id the present one stays.
    if ((v = first_value(attrs, "BXR_FH_DEBUG_ID")) != nullptr && *v != 0) {
        if (m_debugId != nullptr && strcmp(m_debugId, "0") != 0) free(m_debugId);
        m_debugId = xstrdup(v);
        msg_set_activityID(atoi(m_debugId));
    }
    // Counted in seconds. The constructor's 604800 is 7 * 86400, one week.
    if ((v = nonempty(attrs, "BXR_FH_DEBUG_TIME")) != nullptr) m_retention = atoll(v);
    if ((v = nonempty(attrs, "BXR_FH_DEBUG_CACHE_LEVEL")) != nullptr) {
        m_cacheLevel = atoi(v);
        if (m_cacheLevel == 0) m_cacheLevel = -2;
    }
    if ((v = nonempty(attrs, "BXR_FH_DEBUG_CACHE_SIZE")) != nullptr) {
        long long cs = atoll(v);
        // A size below 2 is ignored and the current one kept.
        if (cs >= 2) m_cacheSize = cs;
    }
    m_closeStd = static_cast<uint32_t>(bool_setting(attrs, "BXR_FH_DEBUG_CLOSE_STD", 1));
    if (nonempty(attrs, "BXR_FH_DEBUG_DUPTO_LOG") != nullptr &&
        !attr_to_bool(attrlist_find(attrs, "BXR_FH_DEBUG_DUPTO_LOG"), 1))
        m_dupToLog = 0;

    makeRecords();
    char when[64], dotid[FH_PATH_SIZE];
    log_i18n_long_time(m_startTime, when, sizeof when);
    ends_with_dot_id(dotid, sizeof dotid, m_debugId);
    // The log's name is the same from run to run, so runs share it. The base name below carries
    // start time and process id, which makes debug and trace files belong to one process.
    snprintf(m_log->path, FH_PATH_SIZE, "%s%c%s.%s", folder, '/', logName, ext);
    snprintf(m_baseName, FH_PATH_SIZE, "%s%c%s.%s.%u%s", folder, '/', prog, when,
             static_cast<unsigned>(getpid()), dotid);
    if (single)
        snprintf(m_debug->path, FH_PATH_SIZE, "%s", m_log->path);
    else
        snprintf(m_debug->path, FH_PATH_SIZE, "%s.debug.%s", m_baseName, ext);
    snprintf(m_trace->path, FH_PATH_SIZE, "%s.trace", m_baseName);

    if (m_lock == nullptr) {
        m_lock = kp_mutex_new();
        if (m_lock == nullptr)
            msg_print(0, 2, static_cast<int>(m_destB), "FHLogger::Init() Mutex init failed with errno=%d;",
                      STX_KIND_INT, std::to_string(errno).c_str());
    }

    int size = 20, versions = 10;
    if ((v = nonempty(attrs, "BXR_FH_LOGSIZE")) != nullptr && atoi(v) > 0) size = atoi(v);
    if ((v = nonempty(attrs, "BXR_FH_LOGVERS")) != nullptr && atoi(v) > 0) versions = atoi(v);

    // A sink receives the messages itself, so no files are opened and the standard streams are
    // left alone.
    if (m_messageSink == nullptr) {
        FILE *f = nullptr;
        // Comes before the message layer's open, so a link or special file at the path is turned
        // down first.
        if (prepare_own_file(m_log->path) == 0)
            f = msg_log_open_custom(m_log->path, m_name, openFlags, size, versions, single);
        if (f != nullptr) {
            own_mode(f);
            m_log->stream = f;
            m_log->opened = 1;
            m_log->msglog = 1;
            if (m_closeStd) {
                // Text still buffered must go to the old destination; after dup2() it would end up
                // in the log.
                fflush(stdout);
                fflush(stderr);
                if (dup2(fileno(f), STDERR_FILENO) < 0 || dup2(fileno(f), STDOUT_FILENO) < 0)
                    ownFailure(136806, 2, "Could not dup stdout to log file \"%s\", %s\n", m_log->path,
                               strerror(errno));
            }
            // The debug channel gets a stream only above level 3.
            if (m_printThreshold > 3) {
                if (m_dupToLog && dup2(fileno(f), STDERR_FILENO) < 0)
                    ownFailure(136807, 2, "Could not dup stderr to log file \"%s\", %s\n", m_log->path,
                               strerror(errno));
                if (single) {
                    m_debug->stream = m_log->stream;
                    // The stream belongs to the log channel, so end() must not close it a second
                    // time through this one.
                    m_debug->opened = 0;
                } else {
                    FILE *d = nullptr;
                    if (prepare_own_file(m_debug->path) == 0)
                        d = msg_log_open_custom(m_debug->path, m_name, openFlags, 20, 10, 0);
                    if (d != nullptr) {
                        own_mode(d);
                        // The message layer keeps one log: opening the debug
                        // file closed the log file's stream.
                        if (!rendered) m_log->stream = nullptr;
                        m_debug->stream = d;
                        m_debug->opened = 1;
                        m_debug->msglog = 1;
                        // Moves stderr on from the log file, where it was pointed above, to the
                        // debug file.
                        if (m_dupToLog && dup2(fileno(d), STDERR_FILENO) < 0)
                            ownFailure(136809, 2, "Could not dup stderr to debug log file \"%s\", %s\n",
                                       m_debug->path, strerror(errno));
                    } else {
                        ownFailure(136808, 2, "Could not create debug file \"%s\", %s\n", m_debug->path,
                                   strerror(errno));
                    }
                }
            }
        } else {
            ownFailure(136805, 2, "Could not create log file \"%s\", %s\n", m_log->path, strerror(errno));
        }
    }

    if (m_printThreshold > 0) {
        banner(109689, 3);
        const struct {
            int level;
            const char *label;
            const char *arg;
        } lines[] = {
            {3, nullptr, nullptr},
            {5, "Log file: ", m_log->path},
            {5, "Debug file: ", m_debug->path},
            {5, "Trace file: ", m_trace->path[0] != 0 ? m_trace->path : "<null>"},
        };
        for (const auto &l : lines) {
            // Taken anew for each line, because debug() releases the lock every time.
            if (AcquireLock() != 0) break;
            m_messageLevel = l.level;
            m_callerLine = __LINE__;
            snprintf(m_callerFile, FH_CALLER_FILE_SIZE, "%s", __FILE__);
            if (l.arg == nullptr)
                debug(0, "Snapshot logging initialized with a debug level %d\n", m_printThreshold);
            else
                debug(0, "%s%s", l.label, l.arg);
        }
    }
    // Comes last: the sweep needs the debug path to spare the current file, and it logs what it
    // deletes.
    if (m_messageSink == nullptr) enforce_debug_logfile_retention(folder, m_retention);
    return 0;
}

/* ---- retention ---- */

int FHLogger::enforce_debug_logfile_retention(const char *folder, int64_t seconds)
{
    if (folder == nullptr || *folder == 0) return 0;
    DIR *dir = opendir(folder);
    if (dir == nullptr) return 0;
    int saved = Debug;
    // Lowers a very high Debug level for the length of the sweep; the old value is restored before
    // returning.
    if (Debug > 7) Debug = 5;
    time_t now = time(nullptr);
    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        size_t len = strlen(de->d_name);
        // Both suffixes are 10 characters long, so at least one must come before them:
        // "a.debug.raw" qualifies, ".debug.raw" does not.
        if (len < 11) continue;
        const char *tail = de->d_name + len - 10;
        if (strcmp(tail, ".debug.raw") != 0 && strcmp(tail, ".debug.log") != 0) continue;
        std::string path = std::string(folder) + '/' + de->d_name;
        // Spares every name that begins with the path of this process's own debug file, however
        // old it is.
        if (m_debug != nullptr && m_debug->path != nullptr && m_debug->path[0] != 0 &&
            strncmp(path.c_str(), m_debug->path, strlen(m_debug->path)) == 0)
            continue;
        struct stat st;
        // lstat() looks at a link itself, in line with unlink(), which removes the link and not
        // its target.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // Strictly older: with a limit of 604800, a file of exactly that age stays and one of
        // 604801 seconds goes.
        if (!(static_cast<int64_t>(now - st.st_mtime) > seconds)) continue;
        errinfo *e;
        if (unlink(path.c_str()) == 0)
            e = msg_create(109685, 0, "Deleted log file: [%s]\n", STX_KIND_PATH, path.c_str());
        else
            e = msg_create(109686, 0, "Unable to delete log file: [%s] %s\n", STX_KIND_PATH, path.c_str(),
                           STX_KIND_ERRTEXT, strerror(errno));
        // log() takes the logger lock itself and leaves e to be freed here.
        log(e, __FILE__, __LINE__);
        err_free(e);
    }
    closedir(dir);
    Debug = saved;
    return 0;
}

/* ---- end ---- */

int FHLogger::end()
{
    if (m_debugId != nullptr && strcmp(m_debugId, "0") != 0) free(m_debugId);
    m_debugId = const_cast<char *>("0");
    if (m_moduleLevelsByName != nullptr) attrlist_free(m_moduleLevelsByName);
    m_moduleLevelsByName = nullptr;
    if (m_trace != nullptr) {
        // Must come before the stream is closed and the ring freed, or lines still cached would be
        // lost.
        flushCache();
        free(m_trace->path);
        if (m_trace->stream != nullptr) fclose(m_trace->stream);
        free(m_trace->ring);
        free(m_trace);
        m_trace = nullptr;
    }
    bool msglogClosed = false;
    for (FHLogChannel **cp : {&m_debug, &m_log}) {
        FHLogChannel *c = *cp;
        if (c == nullptr) continue;
        free(c->path);
        if (c->opened && c->stream != nullptr) {
            if (c->msglog) {
                // Both channels may come from the message layer, which keeps one log, so it is
                // closed once for the two of them.
                if (!msglogClosed) msg_log_close();
                msglogClosed = true;
            } else {
                fclose(c->stream);
            }
        }
        free(c);
        *cp = nullptr;
    }
    // From here until the next start AcquireLock() returns EINVAL. No thread may hold or wait for
    // the mutex at this point.
    if (m_lock != nullptr) {
        kp_mutex_destroy(m_lock);
        m_lock = nullptr;
    }
    if (m_cachingThreads != nullptr) {
        // Keeps debug_private() and the two cache calls out of the list while it is destroyed.
        // Lines still held are freed with it, not printed.
        m_listLock.lock();
        kp_list_destroy(m_cachingThreads);
        m_cachingThreads = nullptr;
        m_listLock.unlock();
    }
    free(m_logFolder);
    m_logFolder = nullptr;
    return 0;
}

int FHLogger::reader()
{
    return 0;
}

int FHLogger::sigHandle()
{
    return 0;
}

/* ---- C entry points ---- */

extern "C" void FHDebugCacheBegin(void)
{
    FHLogger *l = logger;
    if (l == nullptr || l->m_cachingThreads == nullptr) return;
    CachingThread *r = static_cast<CachingThread *>(calloc(1, sizeof(CachingThread)));
    if (r == nullptr) return;
    r->tid = current_tid();
    l->m_listLock.lock();
    // On success the list owns the record, with the key inside it; on failure it is freed here.
    if (kp_list_append(l->m_cachingThreads, &r->tid, r) != 0) free(r);
    l->m_listLock.unlock();
}

// Takes the calling thread's record out of the list by its id. Nothing here prints the lines that
// were held.
extern "C" void FHDebugCacheEnd(void)
{
    FHLogger *l = logger;
    if (l == nullptr || l->m_cachingThreads == nullptr) return;
    uint64_t tid = current_tid();
    l->m_listLock.lock();
    kp_list_remove_node(l->m_cachingThreads, &tid, nullptr);
    l->m_listLock.unlock();
}

extern "C" int doReader(void)
{
    if (logger != nullptr) logger->reader();
    return 0;
}
