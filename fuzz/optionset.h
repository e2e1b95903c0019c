// The engine's complete option set as the option-source targets use it: no
// exit on an error, nothing printed, flag files read only from the one
// scratch file a target names and only at the top (the fuzzer's machine
// holds nothing else to read, and a file that names itself on every line
// would be read line count to the tenth power times), and the check that a secret option's value never shows
// in the record of what was given. The debug slots options set are put back by the caller.
#pragma once

#include "fuzz/fuzzinput.h"
#include "quillet/base/xslots.h"
#include "quillet/options/utar_flags_info.h"

#include <string.h>
#include <string>
#include <vector>

namespace kpfuzz
{

// A value no input is expected to hold, given to the first secret option.
constexpr const char *secretmarker = "Qx7SecretMarker9Zv";

class optionset : public utar_flags_info
{
  public:
    explicit optionset(const std::string &onlyfile = std::string()) : onlyfile(onlyfile)
    {
        exitonerror = false;
        exitafterhelp = false;
    }
    void printerror(const ustring &) override { errors++; }
    void printmsg(const ustring &) override {}
    bool parsefile(const ustring &path) override
    {
        if (onlyfile.empty() || onlyfile != path.c_str() || !flagfilestack.empty()) return false;
        return utar_flags_info::parsefile(path);
    }
    // "--name=" of the first secret option (empty when the set has none).
    std::string secretprefix() const
    {
        for (baseflag *f : flaglist(false))
            if (f->ishidden()) return "--" + std::string(f->getname().c_str()) + "=";
        return std::string();
    }

  private:
    std::string onlyfile;
};

// True when none of the texts could make the record show the marker by
// itself: no text holds it, and none holds an '@' (a framed hex argument
// decodes into other text).
inline bool markerfree(const std::vector<std::string> &texts)
{
    for (const std::string &t : texts)
        if (t.find(secretmarker) != std::string::npos || t.find('@') != std::string::npos) return false;
    return true;
}

// Debug slots, as options set them, saved and put back around one input.
class slotguard
{
  public:
    slotguard() { memcpy(saved, xslots, sizeof saved); }
    ~slotguard() { memcpy(xslots, saved, sizeof saved); }

  private:
    int32_t saved[32];
};

} // namespace kpfuzz
