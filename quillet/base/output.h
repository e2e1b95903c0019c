// output: the engine's sink for user-visible messages. One object per
// process, made by the application frame right after the diagnostic log and
// published in a global pointer. Messages go to eight numbered channels:
//
//   0 "FATAL"   standard error   numbered   fatal errors (fatal)
//   1 "Error"   standard error   numbered   errors
//   2 "Warning" standard output  numbered   warnings, downgraded errors
//   3 "Info"    standard output  numbered   progress and information
//   4, 5        standard output  raw text   listings, records
//   6           standard output  trace lines with their own time and thread
//   7 "Stats"   standard error   numbered   statistics summaries
//
// Each channel has a level (a message of level L is written when the level is
// at least L, 0 is off) and a count of accepted messages. Numbered messages
// carry "<nnnn>" (or "{nnnn}") after the channel name, are counted per number
// by the diagnostic log for repeat suppression, and errors whose number is in
// the downgrade list are written and counted as warnings. The object also owns
// the run's log file: header block, rotation into "_N" generations, deletion
// of a temporary log, and a single report of write failures.
//
// Thread safety: messages may come from any thread; console writes hold the
// console mutex and log-file writes (with the rotation check) the file mutex.
// Counts are atomic; levels and switches are set during start-up.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"

#include <atomic>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

class xml_message;

class output
{
  public:
    enum : int { CHANNELS = 8 };

    // Console on, forward errors on, levels 1 for channels 0-6 and 0 for 7,
    // no log file.
    explicit output(const char *appname);
    virtual ~output();
    output(const output &) = delete;
    output &operator=(const output &) = delete;

    // The object comes from the pool as "output".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- the process-wide object ----

    static output *global();
    // Publishes o (may be null) and tells the observer, which installs (or,
    // for null, removes) the entry points the option set reaches it by;
    // returns the previous object.
    static output *setglobal(output *o);
    // The observer of the global object: told of each new one, and of null
    // when the global one is destroyed. The option set registers its own
    // (quillet/options/uflags.cpp); without one nothing is told.
    class observer
    {
      public:
        virtual void published(output *o) = 0;

      protected:
        ~observer() = default;
    };
    static void setglobalobserver(observer *w);

    // ---- messages ----

    void print(int channel, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    // The console text goes out without tag or encoding conversion.
    void printraw(int channel, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void printnonl(int channel, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void printlevel(int channel, int level, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void printlevelnonl(int channel, int level, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    // The one message writer.
    void vmessage(int channel, int level, bool newline, bool raw, const char *fmt, va_list args);
    // A message counted on its channel and written to the log (and hook), not to the console:
    // for what the console was told before the log existed.
    void printlogonly(int channel, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    // Channel 0 on, the message at level 0 as a line of its own; then the run ends with 171.
    void fatal(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // printf of a C format to standard output or standard error only; -1 for any other stream.
    static int printstream(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    static int printstdout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

    // ---- levels and counts ----

    // Channels 0..n level 1, the others 0 (n < 0: all off; n > 7 counts as 7).
    void setverbosity(int n);
    void setlevel(int channel, int level);
    int level(int channel) const;
    void disable(int channel);
    // Channels 0-6 from levels, channel 7 off.
    void setlevels(const int levels[7]);
    // Levels from the procedural layer's debug level.
    void setdebuglevel(int debuglevel);
    int count(int channel) const;
    // warnings / errors include the diagnostic log's; fatals is channel 0's count.
    void counts(int &warnings, int &errors, int &fatals) const;
    // Log-file (and channel 6) time form and zone (2 UTC, else local; 0 and 0: the plain date text).
    void settimeformat(int form, int zone);
    // Moves the first error text since the last call to text and clears it.
    void takelastmessage(ustring &text);
    // The first error or fatal text of the run on any thread (without its
    // number and line end): the cause that later failures follow from; empty
    // when there was none.
    ustring firsterror() const;
    ustring appname() const;
    void setappname(const char *name);
    // Default tag of threads without their own.
    void settag(const char *tag);
    // The run's trace identifier (null or "" for none): while set, every line
    // of the log file carries it in brackets after its time (in front of
    // lines without one). Any thread may set it; the next line takes it.
    void settraceid(const char *id);
    ustring traceid() const;
    // An "errorsummary" element (warnings, errors, fatals, exitcode when >= 0,
    // an "error"/"warning" child per counted number); the caller releases it.
    xml_message *errorsummary(int exitcode) const;

    // ---- switches ----

    void setconsole(bool on) { consoleon = on; }
    void setthreadnames(bool on) { threadnames = on; }
    void setconsoletimestamps(bool on) { consoletimestamps = on; }
    void setforwarderrors(bool on) { forwarderrors = on; }
    bool consoleerror() const { return consoleioerror; }
    // Sees every written line: (user data, channel, level, newline, line).
    typedef void (*linehook)(void *userdata, int channel, int level, bool newline, const char *line);
    void sethook(linehook hook, void *userdata);

    // ---- the run's log file ----

    // (Re)opens the log; true when open.
    bool openlog(const char *name, bool redirectdebug, bool temporary, bool quiet);
    void closelog(bool quiet);
    // Adopts a newly opened file: the header block unless quiet.
    virtual bool start(const char *text, FILE *file, bool redirectdebug, bool temporary, bool quiet);
    // Called before a file is closed; writes nothing. True when a file is open.
    virtual bool finish(const char *text, bool quiet);
    // start without the header block.
    virtual bool attach(FILE *file, bool redirectdebug, bool temporary);
    bool logon() const { return logison; }
    FILE *logfile() const { return logfp; }
    ustring logname() const;
    // Rotation: highest generation index (0 off), size threshold in MiB (at
    // most 2047; 0 off), least seconds between rotations, next index.
    void setrotation(int maxgeneration, int thresholdmib, int64_t intervalseconds, int index);
    int generation() const { return genindex; }
    // The generation index to start with; -1 when rotation is off.
    int firstgeneration() const;
    // The format straight into the file (when on and open), flush, rotation check.
    void logprintf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // One line into the file, message number taken off, "%.999s"/"%.888s" as "%s".
    void logline(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Reports a failed log-file write once on channel 1; returns the flag.
    bool ioerrorcheck();
    // Log file unbuffered (and line-buffered mode off).
    void unbufferlog();

    // The clock the rotation interval is measured by (seconds); tests replace it.
    static time_t (*clock)();

  private:
    ustring timetext() const;
    void rotatecheck();
    void rotate();
    // name with "_%d" before its extension.
    ustring generationname(int index) const;
    void writelog(const char *text);
    void vlogline(const char *fmt, va_list args);
    bool closefile(const char *text, bool quiet);

    int levels[CHANNELS];                    // 0 off; a message of level L needs L or more
    std::atomic<int32_t> counters[CHANNELS]; // accepted messages per channel
    bool consoleon;                          // console writes
    bool threadnames;                        // "[thread] " on every channel
    bool consoletimestamps;                  // time in front of console errors
    bool forwarderrors;                      // errors also to the log's message sender
    bool consoleioerror;                     // a console write failed
    int timeform;                            // log-file time form
    int timezone;                            // 2 UTC, else local
    ustring application;                     // application name
    ustring defaulttag;                      // tag of threads without their own
    mutable mtex tracemutex;                 // guards tracetext
    ustring tracetext;                       // the run's trace identifier, or empty
    ustring lastmessage;                     // for threads without a record
    mutable mtex firstmutex;                 // guards firsttext
    ustring firsttext;                       // the run's first error or fatal text
    mtex consolemutex;                       // one console line at a time
    mtex hookmutex;                          // guards hook and hookdata
    linehook hook;                           // line hook, or null
    void *hookdata;                          // its user data

    // Run log file; everything below is guarded by filemutex.
    mtex filemutex;       // recursive: rotation writes its header
    FILE *logfp;          // the log, or null
    bool logison;         // messages go into the log
    ustring lname;        // log name
    bool temporary;       // deleted at close
    bool debugredirected; // the diagnostic log writes here
    bool linebuffered;    // log buffered by lines in linebuf
    char linebuf[128];    // the log's buffer
    bool logioerror;      // a log-file write failed
    int maxgeneration;    // 0: no rotation
    int thresholdmib;     // 0: no rotation
    int64_t interval;     // least seconds between rotations
    int genindex;         // next generation index
    time_t lastrotation;  // 0: none yet
};
