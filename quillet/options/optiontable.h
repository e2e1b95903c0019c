// The registration steps the engine's option tables repeat for every row:
// register the option (plainly, or with help sections and a tool), replace
// its value name when the row names one, then add its aliases in order.
#pragma once

#include "quillet/options/uflags_ext.h"

#include <initializer_list>

namespace optiontable
{

// Registers flag (not null) with the plain registration and no environment
// variable; valuename (null: the kind's own) replaces the value name; each
// alias is added in order. Returns flag.
template <class F>
F *add(uflags &set, F *flag, const char *valuename = nullptr,
       std::initializer_list<const char *> aliases = {})
{
    set.addflag(flag, ustring());
    if (valuename != nullptr) flag->setvaluename(valuename);
    for (const char *alias : aliases)
        set.addalias(flag, alias);
    return flag;
}

// The same with a help entry of sections and tool, and the environment
// variable envname (null: none).
template <class F>
F *addsectioned(uflags_ext &set, F *flag, const char *envname, int32_t sections, int32_t tool,
                const char *valuename = nullptr, std::initializer_list<const char *> aliases = {})
{
    set.addflag(flag, envname != nullptr ? ustring(envname) : ustring(), sections, tool);
    if (valuename != nullptr) flag->setvaluename(valuename);
    for (const char *alias : aliases)
        set.addalias(flag, alias);
    return flag;
}

} // namespace optiontable
