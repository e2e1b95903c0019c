// Option kinds with a closed set of values or with a side effect on the
// process's logs, used by the option tables next to the general kinds of
// baseflag.h: tri-state and parallel-type choices, the encryption type, the
// verbosity levels, the log file name, the output switches, the expiry period,
// the expiry policy list and the list of error codes reported as warnings.
//
// The kinds that change the user-message log reach it through the switches
// the log installs (flagoutputswitches); while none are installed the process
// has no output log and those kinds only store their value.
//
// Thread safety: as every option, parsed by the thread that builds the option
// set, during start-up.
#pragma once

#include "quillet/options/baseflag.h"

#include <stdint.h>
#include <time.h>

// The switches of the process's user-message log that option kinds set
// (channels 0 Fatal, 1 Error, 2 Warning, 3 Info, 4..7 further channels).
// The log installs them once it exists and takes them away (null) when it goes.
struct flagoutputswitches {
    void (*setlevel)(int channel, int level); // one channel's verbosity
    int (*getlevel)(int channel);             // one channel's verbosity
    void (*setchannel)(int channel, bool on); // one channel on or off
    void (*setstdoutcopy)(bool on);           // copy messages to standard output
    void (*setstderrtimestamp)(bool on);      // time stamp on standard-error messages
    // When a log file is open: makes it unbuffered and clears the log's
    // buffering mark; nothing otherwise.
    void (*unbufferlogfile)();

    // Installs the log's switches (null: no output log).
    static void install(const flagoutputswitches *switches);
    // The installed switches, or null.
    static const flagoutputswitches *installed();
};

// A choice of three: "disable"/"no" 0, "enable"/"yes" 1, "default" or empty 2,
// compared after lower-casing.
class tristateflag : public intflag
{
  public:
    // An intflag without range and value name "N"; stores initial.
    tristateflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~tristateflag() override;

    bool parse(const char *text, uflags &flags) override;
    // "[disable]", "[enable]", "[default]" or "[unknown]".
    ustring defaulttext() const override;
    ustring uitype() const override;
    // "disable", "enable", "default", or "unknown" for any other value.
    ustring valuetext() const override;
};

// How directories are grouped for parallel backup: "by-target" 1, "by-volume"
// 2, "parallel-off" 0 (exact comparison).
class paralleltypeflag : public intflag
{
  public:
    paralleltypeflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~paralleltypeflag() override;

    bool parse(const char *text, uflags &flags) override;
    ustring defaulttext() const override;
    // "by-target", "by-volume", else "parallel-off".
    ustring valuetext() const override;
};

// The transport encryption type: "proprietary", "tcp", "ssl", "sslverify",
// "tls", "tls-sa", or a text beginning with "ssl:" or "sslverify:" (exact
// comparison). A rejected value is stored all the same.
class encryptflag : public stringflag
{
  public:
    encryptflag(ustring *variable, const ustring &name, const ustring &help, int level,
                const ustring &initial);
    ~encryptflag() override;

    bool parse(const char *text, uflags &flags) override;
};

// A verbosity level (levelflag rules); the option "verbose" also sets the level
// of output channel 5, "informationals" that of the Info channel.
class verbflag : public levelflag
{
  public:
    verbflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~verbflag() override;

    bool parse(const char *text, uflags &flags) override;
};

// A log file name: a non-empty value is stored; any use raises the Info
// channel to level 2 at least. Takes no value of its own in one-letter form.
class logflag : public stringflag
{
  public:
    logflag(ustring *variable, const ustring &name, const ustring &help, int level, const ustring &initial);
    ~logflag() override;

    bool parse(const char *text, uflags &flags) override;
    bool requiresvalue() const override;
};

// A switch (boolflag rules) that changes the output log by its name:
// noinformationals, nowarnings, nostdout, showtimestamp, debug, quiet.
class outmodflag : public boolflag
{
  public:
    outmodflag(bool *variable, const ustring &name, const ustring &help, int level, bool initial);
    ~outmodflag() override;

    bool parse(const char *text, uflags &flags) override;
    bool requiresvalue() const override;
};

// An expiry: a number (longlongflag rules) or a period UNIT=N with UNIT days,
// weeks, months or years. The option "expires" stores the period as a number
// of days from now; any other option stores the moment N units before now (in
// 100-ns ticks since 1601-01-01 UTC). N = 0 stores 0 ("No scheduled expiration
// was set.").
class periodflag : public longlongflag
{
  public:
    periodflag(int64_t *variable, const ustring &name, const ustring &help, int level, int64_t initial);
    ~periodflag() override;

    bool parse(const char *text, uflags &flags) override;
};

// An expiry policy list of NAME=UNIT=N entries (NAME dailies, weeklies,
// monthlies, yearlies or none); values are lower-cased and added as listflag
// adds them, then the whole list must be a valid policy list.
class expireflag : public listflag
{
  public:
    expireflag(stringlist *variable, const ustring &name, const ustring &help, bool split, int level,
               const ustring &initial);
    ~expireflag() override;

    bool parse(const char *text, uflags &flags) override;
};

// A list of message numbers whose errors are reported as warnings; each use
// hands the list to the diagnostic log's downgrade list.
class ignoreerrorsflag : public listflag
{
  public:
    ignoreerrorsflag(stringlist *variable, const ustring &name, const ustring &help, bool split, int level,
                     const ustring &initial);
    ~ignoreerrorsflag() override;

    bool parse(const char *text, uflags &flags) override;
};

