// A small engine program on the application frame, run by the frame's tests
// in a child process: it starts, parses its options from the command line, a
// flag file and an XML option file, prints what it got, and then does what
// --mode says: wait to be cancelled and wrap up in stages, fault on the main
// thread or on a worker, throw out of its run, or end at once.

#include "quillet/base/debug.h"
#include "quillet/options/baseflag.h"
#include "quillet/options/breadcrumb.h"
#include "quillet/base/threadbase.h"
#include "quillet/options/uapp.h"
#include "quillet/options/uflags.h"

#include <signal.h>
#include <stdarg.h>
#include <stdexcept>
#include <stdint.h>
#include <stdio.h>

namespace
{

class frameflags : public uflags
{
  public:
    frameflags()
    {
        addflag(new stringflag(&mode, "mode", "what the run does", 0, "wait"), ustring());
        addflag(new intflag(&count, "count", "a number", 0, 1), ustring());
        addflag(new stringflag(&label, "label", "a text", 0, "none"), ustring());
        addflag(new hiddenstringflag(&password, "password", "a secret", 0), ustring());
        addflag(new pathflag(&xmlfile, "xmlflags", "XML option file", 0), ustring());
        addflag(new pathflag(&crumbpath, "breadcrumb", "breadcrumb file", 0), ustring());
        addflag(new boolflag(&exitfatal, "exitonfatal", "a fatal signal ends the process", 0, false),
                ustring());
        addflag(new intflag(&wrapms, "wrapms", "milliseconds of wrap-up work", 0, 200), ustring());
    }

    ustring mode, label, password, xmlfile, crumbpath;
    int32_t count = 1;
    int32_t wrapms = 200;
    bool exitfatal = false;
};

class faultingworker : public threadbase
{
  public:
    faultingworker() : threadbase(ustring("faulting")) {}
    ~faultingworker() override { join(); }
    void body() override { raise(SIGSEGV); }
};

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

class frametest : public uapp_staged
{
  public:
    frametest(int count, char **args) : uapp_staged(count, args) {}

    int run() override
    {
        frameflags flags;
        flags.parsecommandline(argc, argv, ustring());
        if (!flags.xmlfile.empty() && !flags.parsexmlfile(flags.xmlfile)) say("xml option file not read");
        say("options: mode=%s count=%d label=%s password=%s", flags.mode.c_str(), (int)flags.count,
            flags.label.c_str(), flags.password.empty() ? "(none)" : "(given)");
        say("command line: %s", flags.commandline().c_str());

        if (!flags.crumbpath.empty()) {
            breadcrumb::enable(true);
            breadcrumb::setpath(flags.crumbpath);
        }
        exitonfatal = flags.exitfatal ? 1 : 0;
        say("ready");

        if (flags.mode == "ok") return EXIT_OK;
        if (flags.mode == "throw") throw std::runtime_error("thrown by the run");
        if (flags.mode == "segv") {
            volatile uintptr_t unmapped = 16; // read back at run time: the compiler sees no fixed address
            *reinterpret_cast<volatile int *>(unmapped) = 1;
            return EXIT_MISC;
        }
        if (flags.mode == "segvthread") {
            faultingworker worker;
            worker.start();
            worker.join();
            say("worker ended, main goes on");
            return EXIT_OK;
        }
        return waitandwrapup(flags.wrapms);
    }

  private:
    // Waits for the cancel, then does its wrap-up work in steps until it is
    // done or the run is pushed to the final stage.
    int waitandwrapup(int wrapms)
    {
        waitcancel(0);
        say("cancelled: %s", stages.describe().c_str());
        for (int done = 0; done < wrapms; done += 10) {
            if (RunStage::stage() == RunStage::RSTAGE_FINAL) {
                say("final stage reached during wrap-up");
                return (int)RunStage::exitcode();
            }
            threadsleep(10);
        }
        stages.setStageDone(RunStage::RSTAGE_WRAPUP, "wrap-up finished", true);
        say("wrapped up: %s", stages.describe().c_str());
        return (int)RunStage::exitcode();
    }
};

} // namespace

int main(int argc, char **argv)
{
    frametest app(argc, argv);
    app.startup("frametest", 2);
    app.createlogs("frametest", false, 3);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        uapp::routesignal(sig);
    return app.saferun(false);
}
