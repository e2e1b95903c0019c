// Reading and writing whole JSON documents.
#include "agentbase/appcommon/JSONFile.h"

#include "agentbase/appcommon/msgException.h"

#include <cstdio>
#include <jansson.h>

namespace libappcommon
{

libcpp::JSONNode readJSONFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) throw systemException("Failed to open the file for reading the backup report");
    json_error_t err;
    json_t *doc = json_loadf(f, 0, &err);
    fclose(f);
    if (doc == nullptr)
        throw systemException(
            ("Reading the JSON file '" + path + "' failed with the message - '" + err.text + "\n").c_str());
    return libcpp::JSONNode(doc, true);
}

void writeJSONFile(const std::string &path, const libcpp::JSONNode &node)
{
    if (node.Value() == nullptr) return;
    // Responses and state files are read by other programs: a failed write
    // must leave the earlier file whole.
    int r = libcpp::JSONReplaceFile(path, node.Value(), JSON_INDENT(4) | JSON_ENCODE_ANY);
    if (r == -1) throw systemException("Failed to open/create the file for writing backup report");
    if (r != 0) throw systemException(("Writing the JSON file '" + path + "' failed.\n").c_str());
}

} // namespace libappcommon

std::string errToString(const errinfo *err)
{
    if (err == nullptr || err->text == nullptr || err->text[0] == 0) return "Empty error.";
    return err->text;
}
