// The version of the controller's JSON messages, which the results of the
// version, discovery, configure and monitoring commands state as
// "APIVersion", and the module's own name and version texts.
//
// The two version maps are filled before main and only read afterwards, so
// any thread may ask for the version.
#pragma once

#include <map>
#include <string>

// Version text -> id and id -> text, in the order "0.0", "1.1", "2.0", "2.1", "2.2", "2.3".
extern const std::map<std::string, int> messageVersionIds;
extern const std::map<int, std::string> messageVersionTexts;

// The id of the version the controller speaks: 5.
int currentVersionId();
// The current version's text, "2.3"; throws libcpp::APIException
// "Unexpected version." when the table lacks it.
std::string getAPIVersion();
// The same text under the name the version command uses.
inline std::string getApiVersion()
{
    return getAPIVersion();
}

// "Filesystem garrison", the application name handed to the appliance's client information.
std::string getApplicationName();
// The module version of this build: the text after "Module Vers:" of the build's identification.
std::string getModuleVersion();
// The display name, the module version and "@(#) Build number: 54", blank-separated.
const char *getModuleInfo();
