// subscript: a user's script run before, during or after an engine run. The
// script is named by an option (with a clauses option: desc=, env=,
// exit-on-error=, skip-on-error=, list=, timeout-seconds=, ...), looked up
// only in the engine's script folders (sysdir/scripts, then the folder beside
// sysdir), started as a child with a prepared environment and a time limit,
// and judged: go on (0), skip (1) or stop the program with its status (2).
//
// Thread safety: made, run and destroyed by one thread within one call.
#pragma once

#include "quillet/base/oqspawn.h"
#include "quillet/base/strassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/arglist.h"

#include <stdint.h>

class client_config_flags;

// The run settings of one script, filled from its clauses before it starts.
struct subscript_settings {
    // The defaults: a placeholder description, all switches off, one hour,
    // both output pipes.
    subscript_settings();

    ustring desc;             // description; handed to the script as ORUVEL_SCRIPT_DESCRIPTION
    bool exit_on_error_given; // an exit-on-error clause was given: the caller's default does not apply
    bool exit_on_error;       // a failure ends the program
    bool skip_on_error;       // a failure asks to skip
    bool stringlist_args;     // a single command element is not split into words
    bool use_cscript;         // recorded only
    bool use_cscript_raw;     // recorded only
    int32_t timeout_seconds;  // limit of the wait; 0 none
    bool create_stdout_pipe;  // the script's output is captured
    bool create_stderr_pipe;  // the script's error output is captured
};

class subscript
{
  public:
    // Exit code of a script that ran out of time.
    static const int exit_scripttimeout = 180;

    // A script with default settings; clauses parsed, then the command (a
    // single element is split into words at blanks, quotes honoured, unless
    // stringlist-args). The caller deletes it.
    static subscript *make(client_config_flags *context, const stringlist &command,
                           const stringlist &clauses);
    ~subscript();
    subscript(const subscript &) = delete;
    subscript &operator=(const subscript &) = delete;

    // True when every clause was known (bad ones are warned about and ignored).
    bool parseclauses(const stringlist &clauses);
    // Adds an environment variable for the script (names must not be empty).
    void setenv(const ustring &name, const ustring &value);
    // Finds, checks and runs the script: 0 go on, 1 skip, 2 exit.
    int run();
    // Spawns, waits with the time limit, collects the output; the status or an error number.
    int64_t spawn_and_process(const arglist &command, const strassoc &env);
    // Starts the child with the output pipes; 0, an error number, or -1 for a refusal.
    int spawn(const upath &program, const arglist &command, const strassoc &env, bool useenv);
    // Wait error of a wait cut short because the run left its running stage
    // while the script still ran (the caller kills it, as after a time-out).
    static constexpr int32_t wait_stageleft = -3;
    // Exit-on-error takes value unless a clause gave it.
    void default_exit_on_error(bool value);
    // Waits for the child (limit in milliseconds, 0 none): its status with
    // waiterror 0; -1 with -2 after the limit, with wait_stageleft when the
    // run stopped; a failed wait's error number in both. Never kills it.
    int32_t wait(int32_t &waiterror, uint64_t limit);

    // Runs the script of an option (nothing for an empty command); a result
    // of 2 ends the process with the script's status unless stay.
    static int runscript(client_config_flags *context, const strassoc *vars, const stringlist &command,
                         const stringlist &clauses, const ustring &program, bool stay);
    // The same with exitonerror defaulting to exitdefault; 2 always ends the process.
    static int runscriptdefault(client_config_flags *context, const strassoc *vars, const stringlist &command,
                                const stringlist &clauses, bool exitdefault, const ustring &program);
    // Runs a command to its end with collected output; with exitonfailure a
    // non-zero status ends the process with it.
    static int runcommand(const arglist &command, const strassoc *env, bool exitonfailure,
                          const ustring &label);
    // The same with inherited streams and a time limit in seconds.
    static int runcommandnopipes(const arglist &command, const strassoc *env, bool exitonfailure,
                                 int timeoutsecs, const ustring &label);

    client_config_flags *context; // sysdir, bindir, vardir; not owned
    arglist command;              // script name, then its arguments
    subscript_settings settings;
    strassoc environment;   // extra variables for the script
    int64_t status;         // -1 until the script ran
    oqspawn *process;       // owned child, or null
    oqspawnpipe *stdinpipe; // owned readers, or null
    oqspawnpipe *stdoutpipe;
    oqspawnpipe *stderrpipe;

  private:
    explicit subscript(client_config_flags *context);
    // Ends the process after a script failure (separate so that exit is in one place).
    static void exitprogram(const ustring &program, const ustring &desc, int64_t status);
    // runscript and runscriptdefault: exitdefault -1 keeps the clauses' choice.
    static int runwith(client_config_flags *context, const strassoc *vars, const stringlist &cmd,
                       const stringlist &clauses, int exitdefault, const ustring &program, bool exitontwo);
    // Ends the process with status when a command failed and exitonfailure is set.
    static void commandverdict(int status, bool exitonfailure, const ustring &label);
};
