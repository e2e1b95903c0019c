// The message version table and the module's identification texts.
#include "agent/controller/MessageVersion.h"

#include "agentbase/json/APIException.h"

#include <stdio.h>
#include <string.h>

namespace
{

const std::pair<int, const char *> versionTable[] = {{0, "0.0"}, {1, "1.1"}, {2, "2.0"},
                                                     {3, "2.1"}, {4, "2.2"}, {5, "2.3"}};

std::map<std::string, int> makeIds()
{
    std::map<std::string, int> m;
    for (const auto &row : versionTable)
        m[row.second] = row.first;
    return m;
}

std::map<int, std::string> makeTexts()
{
    std::map<int, std::string> m;
    for (const auto &row : versionTable)
        m[row.first] = row.second;
    return m;
}

// What-strings of the module, found by the usual identification tools.
const char moduleIdent[] = "@(#) Module Name: Filesystem garrison Module Vers: " KP_RELEASE;

} // namespace

const std::map<std::string, int> messageVersionIds = makeIds();
const std::map<int, std::string> messageVersionTexts = makeTexts();

int currentVersionId()
{
    return 5;
}

std::string getAPIVersion()
{
    auto it = messageVersionTexts.find(currentVersionId());
    if (it == messageVersionTexts.end()) throw libcpp::APIException("Unexpected version.");
    return it->second;
}

std::string getApplicationName()
{
    return "Filesystem garrison";
}

std::string getModuleVersion()
{
    const char *v = strstr(moduleIdent, "Module Vers:");
    if (v == nullptr) return "";
    v += strlen("Module Vers:");
    while (*v == ' ')
        v++;
    return v;
}

const char *getModuleInfo()
{
    static char info[1024];
    snprintf(info, sizeof info, "%s %s %s", getApplicationName().c_str(), getModuleVersion().c_str(),
             "@(#) Build number: 54");
    return info;
}
