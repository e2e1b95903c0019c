// Helpers of the option-kind and option-table tests: an option set that keeps
// its error reports instead of printing them, and output-log switches that
// record every change the option kinds make to the log.
#pragma once

#include "quillet/base/debug.h"
#include "quillet/options/flagkinds.h"
#include "quillet/options/uflags.h"

#include <map>
#include <string>
#include <vector>

namespace kptest
{

// The option set base (uflags or a table) with errors kept in messages; an
// error neither prints nor ends the process.
template <class base> class quietflags : public base
{
  public:
    quietflags() { this->exitonerror = false; }
    void printerror(const ustring &text) override
    {
        messages.push_back(text.c_str());
        this->errors++;
    }
    // Applies one long-form argument ("--name=value") as the command line would.
    void give(const std::string &argument) { this->setflag(argument.c_str(), ustring(), true); }
    // The value text of the option name finds.
    std::string value(const char *name) const
    {
        int count = 0;
        baseflag *flag = this->findflag(name, count);
        return flag != nullptr ? flag->valuetext().c_str() : "<no such option>";
    }

    std::vector<std::string> messages; // the error reports, in order
};

// Installs output-log switches for its lifetime; each change is kept as a
// text ("level 3=9", "channel 5=off", "stdoutcopy=on", "timestamp=off",
// "unbuffer") and channel levels are remembered for getlevel.
class recordingswitches
{
  public:
    recordingswitches()
    {
        calls().clear();
        levels().clear();
        flagoutputswitches::install(&switches);
    }
    ~recordingswitches() { flagoutputswitches::install(nullptr); }
    recordingswitches(const recordingswitches &) = delete;
    recordingswitches &operator=(const recordingswitches &) = delete;

    static std::vector<std::string> &calls()
    {
        static std::vector<std::string> kept;
        return kept;
    }
    static std::map<int, int> &levels()
    {
        static std::map<int, int> kept;
        return kept;
    }

  private:
    static void setlevel(int channel, int level)
    {
        levels()[channel] = level;
        calls().push_back("level " + std::to_string(channel) + "=" + std::to_string(level));
    }
    static int getlevel(int channel) { return levels().count(channel) ? levels()[channel] : 0; }
    static void setchannel(int channel, bool on)
    {
        calls().push_back("channel " + std::to_string(channel) + "=" + (on ? "on" : "off"));
    }
    static void setstdoutcopy(bool on)
    {
        calls().push_back(std::string("stdoutcopy=") + (on ? "on" : "off"));
    }
    static void settimestamp(bool on) { calls().push_back(std::string("timestamp=") + (on ? "on" : "off")); }
    static void unbuffer() { calls().push_back("unbuffer"); }

    const flagoutputswitches switches{setlevel, getlevel, setchannel, setstdoutcopy, settimestamp, unbuffer};
};

// A silent diagnostic log for the life of the object, so that trace lines
// do not go to standard error.
class quietdebug
{
  public:
    quietdebug() { debug::setglobal(new debug("unit", 0, false, false)); }
    ~quietdebug() { delete debug::takeglobal(); }
    quietdebug(const quietdebug &) = delete;
    quietdebug &operator=(const quietdebug &) = delete;
};

} // namespace kptest
