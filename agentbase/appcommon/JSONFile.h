// Whole JSON documents between a file and a JSONNode (work orders, agent
// settings, job reports and responses), and the text of an error object for
// the agent layer's exceptions. No shared state: any thread may call these.
#pragma once

#include "agentbase/json/JSONNode.h"
#include "liblocal/kp_errinfo.h"

#include <string>

namespace libappcommon
{

// The document in the file at path: one object or array, nothing but white
// space after it (a key given twice keeps its last value). Throws
// systemException when the file cannot be opened or does not decode.
libcpp::JSONNode readJSONFile(const std::string &path);

// Writes node's value, any JSON value, indented by four, to path through a
// new file beside it that replaces path once on disk (an existing file keeps
// its mode). An empty node writes nothing and leaves the file alone. Throws
// systemException when the file cannot be written; path is then as it was.
void writeJSONFile(const std::string &path, const libcpp::JSONNode &node);

} // namespace libappcommon

// The rendered text of err, or "Empty error." when err is null or has no text.
std::string errToString(const errinfo *err);
