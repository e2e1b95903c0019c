// A coded error alert's arguments in use as (name, value) pairs, and the
// value of one argument, for the checks of tests.
#pragma once

#include "agent/backup/main/ErrorAlert.h"

#include <string>
#include <utility>
#include <vector>

namespace kptest
{

inline std::vector<std::pair<std::string, std::string>> alertargs(const ErrorAlert &a)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (uint64_t i = 0; i < a.count && i < ERROR_ALERT_MAX_ARGS; i++)
        out.emplace_back(a.arguments[i].argumentName, a.arguments[i].argumentValue);
    return out;
}

// The value of the first argument called name; "" when there is none.
inline std::string alertarg(const ErrorAlert &a, const std::string &name)
{
    for (auto &p : alertargs(a))
        if (p.first == name) return p.second;
    return std::string();
}

} // namespace kptest
