// uapp: the application frame of an engine program. One object per process,
// from which the program's main class derives; uapp_staged is the form whose
// termination is staged (wrap-up, final) through a RunStageMultiple.
//
// The object owns the program's identity (application number, short name,
// build record) and its start-up: memory-manager modes (MEMMAN, --memman=,
// --memmantrigger=), the random seed, the fatal-signal handlers, the TLS and
// XML libraries. createlogs makes the process's diagnostic log and user-message
// log. The frame holds the process-wide cancel event, and turns control signals
// into run-stage requests (handleint) and fatal signals into a stack dump, a
// breadcrumb and the end of the thread or process (handlefatal).
//
// Control signals are routed (routesignal): their handler only writes the
// signal number into a pipe, and a dispatch thread does the work of handleint
// there. The work takes the stage lock, allocates and writes log lines; done
// inside the handler it would deadlock whenever the signal lands on a thread
// that holds one of those locks. Fatal signals are synchronous and handled on
// the faulting thread, as they must be.
//
// Typical program:
//     class myapp : public uapp_staged { int run() override; ... };
//     int main(int argc, char **argv) {
//         myapp app("myapp", 2, argc, argv);   // start-up
//         app.createlogs("myapp", false, 3);
//         uapp::routesignal(SIGINT); uapp::routesignal(SIGTERM);
//         return app.saferun(false);
//     }
//
// Thread safety: construction, start-up, createlogs and routesignal belong to
// the main thread before other threads start. cancel, waitcancel, the run-stage
// queries and report may be called from any thread. Only one application
// object exists at a time; the global pointer names the newest one.
#pragma once

#include "quillet/base/outputroute.h"
#include "quillet/base/ustring.h"
#include "quillet/base/buildinfo.h"
#include "quillet/base/runstage.h"
#include "quillet/base/uevent.h"

#include <signal.h>
#include <stdarg.h>
#include <stdint.h>

class uapp
{
  public:
    // How the frame reaches the process's user-message log: the entry points
    // of quillet/base/outputroute.h (by default the output object's; a test
    // may install its own).
    using outputops = outputroute::ops;

    // Application number 0, no arguments, version kind 0; no start-up.
    uapp();
    // The arguments stored; no start-up (the program calls startup later).
    uapp(int argc, char **argv);
    // Everything stored; build record of versionkind; no start-up.
    uapp(int apptype, int versionkind, int argc, char **argv);
    // No arguments, exit-on-fatal cleared, then startup(name, versionkind).
    uapp(const char *name, int versionkind);
    // Arguments stored, then startup(name, versionkind).
    uapp(const char *name, int versionkind, int argc, char **argv);
    // Stops the signal dispatch, deletes the user-message log, ends the XML
    // library, clears the application pointer; the diagnostic log and the
    // memory manager's locks go last.
    virtual ~uapp();
    uapp(const uapp &) = delete;
    uapp &operator=(const uapp &) = delete;

    // The program's body; returns its exit code.
    virtual int run() = 0;
    // The current run stage: the process-wide default one here.
    virtual RunStage &runstage();

    // ---- start-up ----

    // The application name is name, or appname(apptype) when null; the short
    // name its base name without extension; then initialise with signals and XML.
    void startup(const char *name, int versionkind);
    // Signal flag for threads, memory, build record, TLS, and XML when asked.
    void initialise(const char *name, int versionkind, bool handlesignals, bool initxml);
    // prestart, memman::init with the modes and name, then the trigger.
    void initmemory(const char *name);
    // The first steps: application pointer, descriptor 3, random seed, fatal
    // handlers, unbuffered standard error. Returns the memory-mode bits of
    // MEMMAN / --memman= (reporting them on standard error) and sets trigger
    // from --memmantrigger= (the last of each kind wins).
    uint32_t prestart(ustring &trigger);
    // "tag,t|f,count,value": arms the statistics trigger of the tag; other
    // texts are reported on standard error; empty does nothing.
    static void set_memman_trigger(const ustring &trigger);
    // True when NOSIGHANDLERS lists the short name (any case, comma-separated).
    bool nosighandlers() const;
    // handlefatal for SIGQUIT, and unless nosighandlers for SIGILL, SIGFPE,
    // SIGSEGV, SIGABRT, SIGXFSZ and SIGBUS.
    void installfatalhandlers();
    // Makes and publishes the diagnostic log (thread start-up lines when
    // threadstart) and the user-message log with the verbosity.
    void createlogs(const char *name, bool threadstart, int verbosity);

    // ---- control signals and cancel ----

    // Routes sig to handleint(sig, true) on the signal-dispatch thread, then to
    // after(sig) when given (the program's own reaction, e.g. its quit flag).
    static void routesignal(int sig, void (*after)(int sig) = nullptr);
    // Stops the signal-dispatch thread (signals are then dropped). The
    // destructor does it; a program may do it earlier in its teardown.
    static void stopsignals();
    // After stopsignals: the last routed signal that came since (none were
    // acted on), else 0. A program tells from it a stop that came as it ended.
    static int unroutedsignal();
    // The action of a control signal: SIGUSR1 tracing on, SIGUSR2 off; any
    // other: first time cancel (173 SIGTERM, 172 otherwise) while running,
    // again: the final stage.
    static void handleint(int sig, bool tracing);
    // startTermination(code, "uapp cancel") on the current run stage, then the cancel event.
    static void cancel(unsigned code);
    // Waits up to ms milliseconds (0: no limit) for the cancel event; true when cancelled.
    static bool waitcancel(unsigned ms);
    // The process-wide cancel event (manual reset).
    static uevent &cancelevent();

    // ---- fatal signals ----

    // The fatal-signal action (see the class comment); SIGQUIT returns.
    static void handlefatal(int sig);
    // The last fatal signal the calling thread received (0 none).
    static int lastfatalsignal();

    // ---- running ----

    // Runs run() with the last-resort checks; exceptions become 175 (thrown
    // on when rethrow).
    int saferun(bool rethrow);
    // True when 64-bit integers format and parse correctly.
    static bool check64bit();
    // Formats and reports a text through the logs (standard error and
    // standard output when there are none).
    static void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

    // ---- names and globals ----

    // The program name of application number n; empty outside 2..59.
    static ustring appname(int n);
    // The number of the program whose name (any case) is path's base name without extension; 0 when none.
    static int apptype(const ustring &path);
    // The application object, or null.
    static uapp *application();
    // The current run stage of the process.
    static RunStage &currentstage();

    // ---- the user-message log ----

    // Installs ops (null: the output object's own entry points again).
    static void setoutputops(const outputops *ops);
    // Writes one message on a channel of the user-message log.
    static void outputprint(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    static void outputprintv(int channel, const char *fmt, va_list args);

    // Set to 1 to make a fatal signal end the whole process (status 176).
    static uint8_t exitonfatal;
    // Descriptor 3 was open at start-up.
    static uint8_t fd3passed;

    int32_t appnumber; // application number (apptype); 0 when not given
    int32_t argc;      // argument count; 0 when not given
    char **argv;       // argument vector, not owned; null when not given

  private:
    // Runs the final clean-up of the diagnostic log and memory manager when
    // destroyed, after the members below it.
    struct shutdowner {
        ~shutdowner();
    };

  public:
    shutdowner shutdown; // destroyed after build and shortname
    buildinfo build;     // the program's build record
    ustring shortname;   // base name of the application name without extension
    bool nosignals;      // nosighandlers() when the logs were made

  private:
    bool xmlstarted; // the XML library was initialised here
};

class uapp_staged : public uapp
{
  public:
    // The staged run stage: validation, log lines, time-out and exit timer.
    // Its state is the process-wide state of RunStage.
    class RunStageMultiple : public RunStage
    {
      public:
        // Logs the refusals when the run is already terminating.
        RunStageMultiple();
        ~RunStageMultiple() override;

        void skipWrapup(bool value, bool log) override;
        void setTimeout(int seconds, bool log) override;
        bool startTermination(unsigned code, const ustring &reason, bool log) override;
        bool setStageDone(int stage, const ustring &reason, bool log) override;
        bool setStageFinal(const ustring &reason, bool log) override;
        // "[stage:%s excode:%s skipwrap:%s]".
        ustring describe() override;

        // Stops and deletes the exit timer, if one was started.
        static void endexittimer();
    };

    uapp_staged();
    uapp_staged(int argc, char **argv);
    uapp_staged(int apptype, int versionkind, int argc, char **argv);
    uapp_staged(const char *name, int versionkind);
    uapp_staged(const char *name, int versionkind, int argc, char **argv);
    // Ends the exit timer before the frame goes.
    ~uapp_staged() override;

    // stages.
    RunStage &runstage() override;

    RunStageMultiple stages; // the staged run stage
};
