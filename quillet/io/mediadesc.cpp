// Media description records and their field names.
#include "quillet/io/mediadesc.h"

namespace
{
const char *const fieldnames[] = {"none",
                                  "error",
                                  "type",
                                  "base",
                                  "path",
                                  "intfd",
                                  "sockfd",
                                  "ipaddr",
                                  "port",
                                  "streamdesc",
                                  "serverside",
                                  "timeout_secs",
                                  "zqrhandle",
                                  "clientid",
                                  "backupid",
                                  "streamindex",
                                  "lsu",
                                  "dirpath",
                                  "server",
                                  "share",
                                  "user",
                                  "password",
                                  "serverDiscoveryHostnames",
                                  "end_of_attr_enum"};
} // namespace

ustring mediafield_name(int kind)
{
    if (kind < 0 || kind > mf_end_of_attr_enum) return ustring("unassigned");
    return ustring(fieldnames[kind]);
}

mediadesc::mediadesc() : media(new xml_message(ustring("media"))) {}

mediadesc::mediadesc(const xml_messagep &element) : media(element) {}
