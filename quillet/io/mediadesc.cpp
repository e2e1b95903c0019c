// Media description records and their field names.
#include "quillet/io/mediadesc.h"

namespace
{
// Indexed directly by the mediafield value, so the order here must stay that of the enum: mf_port
// is 8 and entry 8 is "port". A new field has to go at the same place in both.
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
    // The end marker itself has a name, so 23 gives "end_of_attr_enum", while -1 and 24 give
    // "unassigned".
    if (kind < 0 || kind > mediadesc::f_end_of_attr_enum) return ustring("unassigned");
    return ustring(fieldnames[kind]);
}

mediadesc::mediadesc() : media(new xml_message(ustring("media"))) {}

// Shares the element instead of cloning it, so a change made through this record shows in the
// caller's element too.
mediadesc::mediadesc(const xml_messagep &element) : media(element) {}

// A copy has its own element (a deep copy); the opened file is shared.
mediadesc::mediadesc(const mediadesc &o) : stream(o.stream), owner(o.owner)
{
    // An empty source leaves media empty; no blank element is made in its place.
    if (o.media) media = xml_message::clone(*o.media, true);
}

mediadesc &mediadesc::operator=(const mediadesc &o)
{
    // Without this test a self-assignment would swap the element for a clone and cut the tie to
    // others that refer to it.
    if (this == &o) return *this;
    media = o.media ? xml_message::clone(*o.media, true) : xml_messagep();
    stream = o.stream;
    owner = o.owner;
    return *this;
}

mediadesc::~mediadesc() = default;
