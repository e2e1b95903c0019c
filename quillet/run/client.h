// client: the backup engine's application object for one file-based backup
// of kelsave. The backup program's per-asset driver makes one, has it open
// the run's logs and create the per-run context, copies the work order's
// settings into the run options through it, and calls run, which finalises
// the options, refuses settings that cannot work, starts the backup through
// an nbackmain and turns what the run reported into the engine exit code and
// the closing "<5314>" line. The client runs exactly one command, the
// file-based backup, once; deleting it deletes the context and everything
// the run built.
//
// Thread safety: made, set up and run on the driver's thread.
#pragma once

#include "liblocal/kp_attrlist.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"

#include <stdint.h>

class context;
namespace libappcommon
{
class JobStatus;
}

class client : public uapp_staged
{
  public:
    // argv[0] is the program name ("kelsave"); both option sets get their defaults.
    client(int argc, char **argv);
    // Deletes the context, then the option sets and the frame.
    ~client() override;
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // "Initiating a file based backup." then runex.
    int run() override;

    // Makes the diagnostic and output logs under the program's name and opens
    // the output log on find_bxrlogsdir()/logname; a non-empty traceid tags both.
    void open_logs(const ustring &logname, const ustring &traceid, const char *program = "kelsave");
    // Registers the application name "darirarid" and makes a context over
    // the run options, started now; the client owns it. The context gets the
    // run's client record name (its base path), the status sink (may be null)
    // and a copy of the work order's attributes; the list itself is kept
    // (borrowed) for the run.
    void prepare_context(const ustring &clientname, libappcommon::JobStatus *status, attrlist order);
    // Copies the work order's attributes and the asset paths (at least one)
    // into the run options.
    void set_run_options(attrlist order, const stringlist &assets);
    // The run body: the engine exit code (see the closing line).
    int runex();

    // The closing line "Command %s (%sexit code %d: %s)" of a run result with
    // its error and warning counts. A failed run names its cause, the run's
    // first error (when there was one), after the code's text; a run ended by
    // an error (171) is not said to be ended by a signal.
    static ustring closingline(int result, int errors, int warnings, const ustring &cause = ustring());
    // Whether a run of this process printed its closing line.
    static bool closed();
    // The text of an exit code the run entry produces or passes on.
    static const char *exitcodetext(int code);
    // A run result folded with the run's counts: 0 becomes 157 with fatal
    // errors, 160 when every error was an open-file one (and x10 bit 1 is
    // clear), else 170 with errors.
    static int foldresult(int result, int errors, int fatals, bool onlyopenfileerrors);

    // Processors online; tests replace it.
    static int32_t (*processorcount)();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    bool appmode;            // application mode; false
    context *ctx;            // the run's context; owned; null until prepare_context
    utar_flags_info flags;   // the run options
    utar_flags_info second;  // defaults only; the run's second option set
    attrlist order;          // the work order's attributes; borrowed
    bool maxstreamsexplicit; // "set_maxstreams_explicit" was "TRUE"
    ustring logpath;         // the output log's file
};
