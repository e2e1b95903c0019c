// debug: the engine's diagnostic log. One object per process, published in a
// global pointer by the application frame; every engine class writes its trace
// lines, warnings, errors and fatal errors through the static entry points
// below, which use that object. Each entry point also works while there is no
// object (before start-up or after shutdown): the line then goes to standard
// error.
//
// A line is the caller's message formatted with its arguments, and a header
// (time, tag, line prefix, thread name, memory figures, line label) put in
// front as plain text, so a '%' in a thread name, tag or label is printed as
// it stands. Trace lines (the print family) are written only while the object
// is enabled, except those whose format begins with '|'. Errors and warnings
// carry a message number: "<%04d>" or "{%d}" at the start of the format, else
// the number of the catalogue entry with the format's text, else 1.
//
// threaddata is the per-thread record of the log (thread name and tag, debug
// values for post-mortem dumps, the memory manager's current class name, the
// reader-writer locks held), reached through thread-specific storage.
//
// Thread safety: every static entry point may be called from any thread; each
// finished line is written under a recursive write lock, the counters are
// atomic. The setters (settag, setprefix, redirect, ...) are meant for the
// start-up thread; a threaddata is touched only by its own thread, except the
// object's own record, which all unregistered threads share.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

class servlogfile;
class threadbase;
class xml_message;
class fileref;
class hashcode;
class rwmuteximpl;

// The message catalogue from text to number (letter case ignored); filled
// once when the log is built, read-only afterwards, so it has no lock.
class terrormap : public tassoc<ustring, int>
{
  public:
    terrormap() : tassoc<ustring, int>(4001, false) {}
    static void *operator new(size_t size) { return memman::getspace(size, "terrormap"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "terrormap"); }
};

// Reports per message number, locked by its own mutex.
class errorcountmaptype : public tassoc<scalar<int>, int>
{
  public:
    errorcountmaptype() : tassoc<scalar<int>, int>(32, true) {}
    static void *operator new(size_t size) { return memman::getspace(size, "errorcountmaptype"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "errorcountmaptype"); }
};

// The diagnostic log's record of one thread.
class threaddata
{
  public:
    // Empty texts, zero counters and values, the stack marker set, room
    // reserved in the held-lock list as lock tracking says (at most 5).
    threaddata();
    ~threaddata();
    threaddata(const threaddata &) = delete;
    threaddata &operator=(const threaddata &) = delete;

    // Looks for lock in the held-lock list, newest first: false when absent;
    // true when present, and then taken out when remove is set.
    bool removeheldlock(const rwmuteximpl *lock, bool remove);

    // Records come from the pool as "threaddata".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Held-lock entries a new record reserves (at most 5); 0 while lock tracking is off.
    static int locktracking;

    int32_t systid;                       // system thread id (gettid)
    int32_t enginetid;                    // engine thread id given at registration
    threadbase *thread;                   // owning engine thread object, or null
    ustring name;                         // thread name shown in lines
    void *stackmarker;                    // address of a local of the constructor
    int32_t errordepth;                   // recursion guard of the error path
    int64_t dbval[32];                    // values kept for post-mortem dumps
    ustring tag;                          // replaces the default tag when not empty
    ustring lastmessage;                  // first error text since it was last taken
    const char *classname;                // the memory manager's current class name
    std::vector<rwmuteximpl *> heldlocks; // reader-writer lock states held, newest last
    double cpuseconds;                    // CPU seconds this thread last added to the process total
    int32_t cpuepoch;                     // CPU collection number this thread last added for
};

class debug
{
  public:
    // Line flags of vprint.
    enum : int {
        LINE_ERROR = 1,     // counts as an error
        LINE_SERVICE = 2,   // also goes to the service log
        LINE_TIMESTAMP = 4, // timestamped header in front
        LINE_HOLD = 8       // kept in memory until flushheld
    };

    // Builds the log (enabled and startuplines as given) and registers the
    // calling thread under name with engine id 0. reserved must be 0.
    debug(const char *name, int reserved, bool startuplines, bool enabled);
    ~debug();
    debug(const debug &) = delete;
    debug &operator=(const debug &) = delete;

    // The object comes from the pool as "debug".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- the process-wide object ----

    // The published object, or null.
    static debug *global();
    // Publishes d (may be null); returns the object published before.
    static debug *setglobal(debug *d);
    // Takes the published object away (it is null afterwards) and returns it.
    static debug *takeglobal();

    // ---- trace lines ----

    // A trace line (flags 4): written with no object, while enabled, or when fmt begins with '|'.
    static void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    static void printv(const char *fmt, va_list args);
    // The one line writer (flags: LINE_*).
    static void vprint(int flags, const char *fmt, va_list args);
    // print, then the value dump of the calling thread.
    static void printdump(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // A timestamped line kept in memory (flags 12) when there is no object or it is enabled.
    static void printheld(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // Writes the held lines, newest first, and forgets them.
    static void flushheld();

    // ---- numbered messages ----

    // Warning: counted, number from the format, then warn.
    static void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // Warning whose format is the catalogue text of number.
    static void warnnumber(int number, ...);
    // "WARN: <%04d> %s", subject to the repeat limit (flags 6).
    static void warn(int number, const char *fmt, va_list args);
    // "ERROR: <%04d> %s" (flags 7); a downgraded number is written as a warning.
    static void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // error, then the value dump.
    static void errordump(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // error, then the value dump starting with address.
    static void errordumpat(const void *address, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // "FATAL ERROR: ..."; then, with no object or with stop-on-fatal, the
    // allocation report, the breadcrumb and exit(1).
    static void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // fatal with the value dump.
    static void fataldump(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // "INTERNAL ERROR: ..." with the dump; with no object or stop-on-assertion
    // it is reported as FATAL and the process stops (breadcrumb "assertion").
    static void internalerror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // internalerror unless condition holds.
    static void internalerrorunless(bool condition, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    // "<%04d> %s" (flags 6), number from the format.
    static void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    // info whose format is the catalogue text of number.
    static void infonumber(int number, ...);
    // "<%04d> %s%s" with number, prefix text and the formatted message.
    static void infoprefixed(int number, const char *prefix, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));

    // ---- message numbers and repeat counting ----

    // The number at the start of text ("<n>" or "{n}", braces flagged in
    // *brace), else the catalogue number of the text, else 0. *rest is set to
    // the text after the prefix (or the whole text). rest and brace may be null.
    static int messagenumber(const char *text, const char **rest, bool *brace);
    // The catalogue text of number, or "(No Error Message)".
    static const char *messagetext(int number);
    // Turns per-number counting on (with the limit; 0 or less: no limit) or off.
    void setrepeatcounting(bool on, int limit);
    // New report count of an error / warning number; 0 while counting is off.
    static int counterror(int number);
    static int countwarning(int number);
    // True when errors of number are reported as warnings.
    static bool isdowngraded(int number);
    // Appends each decimal text to the downgrade list; other texts are
    // reported ("<7792>...") and skipped. Returns the number of texts given.
    int setdowngrades(const std::vector<ustring> &texts);
    // Appends each decimal value not yet in the downgrade list; returns the
    // texts added. Non-decimal texts are reported and skipped.
    std::vector<ustring> enter_ignore_code_not_exist(const std::vector<ustring> &texts);
    // Removes every occurrence of each decimal value from the downgrade list.
    void remove_ignerr_code(const std::vector<ustring> &texts);
    // The repeat limit (0 without an object).
    static int repeatlimitof();
    // Current error count of number (0 when never counted).
    static int errorcountof(int number);
    // "n" or "n(count)" per counted error number, joined by ", ", in map order.
    static ustring errorcounttext();
    // (number, count) of the error (or warning) count map, in map order.
    static std::vector<std::pair<int, int>> countlist(bool warnings);

    // ---- failed consistency checks ----

    // Stores number for the base name of path unless present; true when stored.
    bool addsrcfileexception(const char *path, int number);
    // Forgets the base name of path; true when it was there.
    bool delsrcfileexception(const char *path);
    // The number stored for the base name of path, 1 when none.
    int srcfileexception(const char *path);
    // Nothing when condition holds; else an internal error ("assert error
    // (%s), %s line %d"), or, for a source file with an exception number,
    // "assert exception ..." and a server_exception with that number.
    static void checkassertion(bool condition, const char *text, const char *path, int line);

    // ---- threads ----

    // How the log asks an engine thread object for its name and number; the
    // thread layer installs them. Without them only stored names are known.
    struct threadops {
        ustring (*name)(const threadbase *thread); // the thread's current name
        int (*id)(const threadbase *thread);       // its engine thread id
    };
    static void setthreadops(const threadops *ops);

    // A new record for the calling thread (a previous one is not freed);
    // prints the start-up line unless quiet. Nothing without an object.
    static void registerthread(threadbase *thread, const char *name, int enginetid, bool quiet);
    // registerthread with the name "<appname>.<threadname>" and the thread object's id.
    static void registerthreadof(threadbase *thread, const char *appname, const char *threadname, bool quiet);
    // Frees the calling thread's record.
    static void releasethread();
    // The calling thread's registered record, or null.
    static threaddata *registeredthread();
    // The calling thread's record, else the object's own; null without an object.
    static threaddata *currentthread();

    // ---- settings of the object ----

    void setenabled(bool on);
    bool enabled() const { return isenabled; }
    void setstartuplines(bool on);
    // Default tag, in brackets near the front of timestamped lines.
    void settag(const char *tag);
    // The run's trace identifier (null or "" for none): while set, every line
    // carries it in brackets, after the time of timestamped lines and in
    // front of the others. Any thread may set it; the next line takes it.
    void settraceid(const char *id);
    ustring traceid() const;
    // Line prefix "{name} " / "{Pname} ".
    void setprefix(const char *name);
    void setprefixp(const char *name);
    // Line label written before the message; the caller's text is kept, not copied.
    void setlabel(const char *label);
    // Time form (1 ISO with milliseconds, else "yyyy/mm/dd-hh:mm:ss.fffff") and zone (1 local, else UTC).
    void settimeformat(int form, int zone);
    // Seconds added to the clock before formatting.
    void settimeoffset(double seconds);
    // Flush standard error and the log file after each line.
    void setflush(bool on);
    // exit() ends with abort(), so that a core image is written.
    void setcrashonexit(bool on);
    // fatal / internalerror stop the process.
    void setstoponfatal(bool on);
    void setstoponassertion(bool on);

    // A line hook sees every finished line (not lines it writes itself).
    typedef void (*linehook)(void *userdata, int flags, const char *line);
    // Installs hook and userdata; returns the previous hook (its user data in
    // *olduserdata when that is not null).
    linehook sethook(linehook hook, void *userdata, void **olduserdata);

    // Lines go to file (not to standard error) while it is not null; null
    // sends them back to standard error. The file is not closed here.
    void redirect(FILE *file);
    // Lines go (instead of standard error) to a named log file of its own,
    // with the default size limit and generations.
    void setlogfile(const char *name);
    // Rotation of the log file and of the service log on or off.
    void setlogrotation(bool on);
    // Service lines (errors, warnings, numbered information) also go to a
    // new service log over name (26214400 bytes, 1000 generations).
    void setservlog(const char *name);
    // The service log's global byte position; -1 without one.
    static int64_t servlogposition();
    // The line at a global position of the service log: its own position and
    // the file it is in. False without a service log or such a line.
    static bool servlogfind(int64_t pos, int64_t &linepos, ustring &filename);
    // Size limit in bytes (default 26214400) of the log file now and later.
    void setloglimit(int32_t bytes);
    // Generations kept (default 100) of the log file now and later.
    void setloggenerations(int32_t count);

    // ---- process end and figures ----

    // exit(status), or abort() when crash on exit is set.
    [[noreturn]] static void exit(int status);
    // Errors and warnings reported so far (0 without an object).
    static int errorcount();
    static int warningcount();
    // The line label ("" without an object).
    static const char *label();
    // The clock in seconds since the epoch.
    static double now();
    // Formats seconds as form/zone say (see settimeformat) into buf (at most size bytes).
    static void formattime(char *buf, size_t size, int form, int zone, double seconds);

    // ---- pause control of the backup run ----

    // The run's pause state (2 means paused).
    struct pauserecord {
        int state;
    };
    // Keeps record (allocated with new; may be null), freeing one held before.
    void setpause(pauserecord *record);
    static bool ispaused();
    static void clearpause();

    // ---- message sender ----

    // Where errors and selected texts are also sent (a service's message channel).
    class basedbmsgsender : public countptr
    {
      public:
        // text with the messages (may be empty) and the two caller flags; kind 0 or 1.
        virtual void send(int kind, const ustring &text, const std::vector<xml_message *> &messages,
                          bool flag1, bool flag2) = 0;
        // One report: severity name ("ERROR", "FATAL", ...) and its formatted text; kind 0.
        virtual void sendreport(int kind, const ustring &severity, const ustring &text) = 0;
    };
    class basedbmsgsenderref : public refcounter<basedbmsgsender>
    {
      public:
        basedbmsgsenderref() = default;
        basedbmsgsenderref(basedbmsgsender *s) : refcounter<basedbmsgsender>(s) {}
        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);
    };
    // Attaches a sender (null detaches).
    void setsender(basedbmsgsender *sender);
    // Hands text to the sender (kind 0).
    static void sendtext(const char *text);
    // Sends text with the non-null messages (kind 0).
    static void sendxml(const char *text, xml_message *first, xml_message *second, bool flag1, bool flag2);
    // Sends a report named severity with the formatted message (kind 0).
    static void sendmessage(const char *severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    // ---- trace switches ----

    // The 1024 process-wide trace switches engine code tests for detail lines.
    static bool traceswitch(int n);
    static void settraceswitch(int n, bool on);
    // The numbered internal debug switches ("--x<n>=<bits>"): 64 words of bits, 0 unless set.
    static uint32_t internalswitch(int n);
    static void setinternalswitch(int n, uint32_t bits);

    // ---- dumps ----

    // "| %016lx" for address (when not null) and each return address of the
    // stack, then the calling thread's non-zero debug values.
    static void dump(const void *address);
    // The raw stack, "| %016lx\n" a frame (at most 100), to f.
    static void printstack(FILE *f);

    // ---- top files of a run and debugging aids (debugaids.cpp) ----

    // Formats one line (at most 4096 bytes), traces it and offers it with its
    // score to the list of the run's top files, which keeps at most maximum
    // entries above its threshold.
    static void filelog(int maximum, const char *fmt, double score, ...) __attribute__((format(printf, 2, 4)));
    // A new in-memory file with the "filestats" block: the opening line
    // (maximum and threshold are only printed), the entries from the highest
    // down, the closing line. The list is kept.
    static fileref get_topfiles(int maximum, int threshold);
    // Counters of open file objects and their bytes, with their peaks.
    static void fileopened(int bytes);
    static void fileclosed(int bytes);
    static void printfilecounts();
    // Makes target a test chunk of random size (minsize to maxsize bytes,
    // whole words) of one random word, at most maxchunks per log; with reuse
    // every chunk repeats the first. False when the maximum was reached.
    static bool randchunk(fileref &target, hashcode &hash, int maxchunks, int minsize, int maxsize, bool reuse);
    // Bounds of the region where a and b differ: 1, 0 for size 0, -1 on failure.
    static int memdiffbounds(const void *a, const void *b, int size, int &lower, int &upper);
    // Reports value outside low .. high as an error and clears *valid.
    static void rangeerror(bool *valid, const char *name, long value, long low, long high, bool hex);
    // One line in the marker file, when that file exists; a marker file that
    // is missing or cannot be appended to is given up until markerreset.
    static void markertrace(const char *text);
    // Clears the given-up flag and returns the exit-code value (999) for the
    // caller to fill.
    static int *markerreset();
    // markertrace of "End: Exit code %d".
    static void markerend();
    // The marker file's path ("/data01/oruveldebug"; tests point it elsewhere).
    static void setmarkerfile(const char *path);
    // Whether chunk traces print this 20-byte hash.
    static bool traceselected(const unsigned char *hash);
    static void traceadd(const unsigned char *hash);
    static void traceremove(const unsigned char *hash);
    // Sampling on with a bound in hundredths of a percent (10000 and more: every hash).
    static void tracesample(uint32_t hundredths);
    static void tracestop();
    // The reference hash that sampling still selects as the set does.
    static void settracereference(const unsigned char *hash);
    // Appends one binary record (header, text, stack) to the file "dbfile".
    static void dbfilerecord(const char *text, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5,
                             uint32_t v6, uint32_t v7, uint32_t v8);
    // The record file's path ("dbfile" in the working directory); closes an open one.
    static void setdbfile(const char *path);
    // Empties the top files, the counters and the random-chunk state (a new log).
    static void resetaids();

    // A log file that lines also go to. It either wraps a C stream someone
    // else opened (the run's log of the output channels), or owns a named
    // file that it opens for appending, unbuffered, and, with rotation on,
    // rotates into numbered generations (N.001 newest) before a line would
    // take it past its size limit. A rotation that fails is reported once on
    // standard error and the lines go on into the current file.
    class logfile
    {
      public:
        // Wraps file (not owned, never closed here).
        explicit logfile(FILE *file);
        // Owns and opens name: no limit, 1 generation.
        explicit logfile(const char *name);
        // Owns and opens name with a size limit (bytes) and generations kept.
        logfile(const char *name, int32_t limit, int32_t generations);
        virtual ~logfile();
        // Formats one line into the file (an owned file takes lines longer
        // than 4095 bytes with an overflow notice in front).
        void write(const char *fmt, va_list args);
        // Writes text unchanged.
        void writetext(const ustring &text);
        // Writes one finished line (an owned file: rotation check, and a line
        // with inner newlines as several lines under the first one's header).
        void writebytes(const char *text, size_t n);
        void flush();
        // Opens (or, with a limit, rotates and reopens) the named file; false
        // when it cannot be opened ("cannot redirect output to ..." on stderr).
        bool open();
        void setrotate(bool on) { rotate = on; }
        void setlimit(int32_t bytes) { limit = bytes; }
        void setgenerations(int32_t count) { generations = count; }
        bool isopen() const { return file != nullptr; }
        uint64_t byteswritten() const { return written; }
        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);

      private:
        // Moves N.nnn to N.nnn+1 (those beyond the kept generations are
        // removed) and N, made read-only, to N.001. Throws unix_exception.
        void rotategenerations();
        void put(const char *text, size_t n);
        bool rotatefailed;   // a failed rotation was reported

        ustring name;        // "unknown" for a wrapped stream
        bool owned;          // opened (and closed) here
        bool isoutputfile;   // the output object's current stream
        bool rotate;         // rotation into generations
        int32_t limit;       // size limit in bytes, 0 none
        int32_t generations; // old generations kept
        FILE *file;          // the stream, null when closed
        uint64_t written;    // bytes at open plus bytes written
    };

  private:
    void doregister(threadbase *thread, const char *name, int enginetid, bool quiet);
    threaddata *ownthread();
    void writeline(int flags, const std::string &message);
    static void warnline(debug *d, int number, const std::string &message);
    static void infoline(int number, const std::string &message);
    static ustring threadname(const threaddata *td);
    static void doerror_low(bool withdump, const void *address, const char *fmt, va_list args,
                            const char *severity);
    static void fatalstop(const char *kind, const char *fmt, va_list args);
    void buildcatalogue();

    std::vector<int> downgrades;          // error numbers reported as warnings
    ustring defaulttag;                   // tag of threads without their own
    mutable std::mutex tracemutex;        // guards tracetext
    ustring tracetext;                    // the run's trace identifier, or empty
    threadspecific key;                   // value: the calling thread's threaddata
    threaddata own;                       // record of threads that never registered
    basedbmsgsenderref sender;            // message sender, or empty
    std::recursive_mutex hookmutex;       // guards hook and hookdata
    linehook hook;                        // line hook, or null
    void *hookdata;                       // its user data
    std::recursive_mutex writelock;       // one finished line at a time
    std::atomic<int32_t> errors;          // errors reported
    std::atomic<int32_t> warnings;        // warnings reported
    terrormap catalogue;                  // message text -> number
    int firstsize;                        // entries of the first catalogue array
    int secondsize;                       // entries of the second catalogue array
    bool redirected;                      // lines do not go to standard error
    logfile *log;                         // log file, or null
    servlogfile *servlog;                 // service log, or null
    int32_t loglimit;                     // size limit of named log files
    int32_t loggenerations;               // generations of named log files
    bool isenabled;                       // trace lines are written
    bool startuplines;                    // registrations print their start-up line
    bool crashonexit;                     // exit() aborts
    bool stoponfatal;                     // fatal stops the process
    bool stoponassertion;                 // internalerror stops the process
    bool flusheveryline;                  // flush after each line
    const char *linelabel;                // caller's text, never null
    ustring lineprefix;                   // "{name} " or empty
    double timeoffset;                    // seconds added to the clock
    int timeform;                         // 1 ISO, else the slash form
    int timezonemode;                     // 1 local, else UTC
    struct heldline {
        ustring line;   // the finished line
        heldline *next; // the line held before it
    };
    heldline *held;                   // held lines, newest first
    std::mutex pausemutex;            // guards pause
    pauserecord *pause;               // the run's pause state, or null
    bool repeatcounting;              // per-number counting on
    int repeatlimit;                  // suppression limit, 0 or less none
    std::mutex countmutex;             // keeps a count's read and store together
    errorcountmaptype *errorcounts;    // error number -> reports, while counting
    errorcountmaptype *warningcounts;  // warning number -> reports, while counting
    std::mutex srcmutex;               // guards srcexceptions
    struct nocaseless {
        bool operator()(const ustring &a, const ustring &b) const { return a.lessnocase(b); }
    };
    std::map<ustring, int, nocaseless> srcexceptions; // source base name -> message number
};
