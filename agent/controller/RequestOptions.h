// The "options" array of a request object: {"key": ..., "value": ...} pairs
// read into the caller's map.
#pragma once

#include "agent/controller/AgentError.h"
#include "agentbase/json/JSONNode.h"

#include <map>
#include <string>

// Reads object's "options" into options (a later key replaces an earlier
// one). A missing "options" throws libcpp::JSONNode::JSONNodeException; a
// member that is no array reads as empty; an element whose "key" or "value"
// is missing or no text appends one "parameterErr" entry to errors and is
// skipped; an element that is no object ends the call with the extractor's
// exception, the pairs before it kept.
void parseOptions(const libcpp::JSONNode &object, std::map<std::string, std::string> &options,
                  AgentErrorList &errors);
