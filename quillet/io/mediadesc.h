// mediadesc: where a backup or restore stream goes or comes from (a path, an
// open descriptor, a socket, a stream-descriptor text or the appliance),
// kept as one "media" element whose attributes are the description's fields.
// The readers of the fields and the opening of the stream belong to the
// appliance file-system layer; this is the record and its field names.
//
// The "password" field is a credential: never log or print the element.
//
// Thread safety: the element's attribute map locks itself; the record's
// members are not locked.
#pragma once

#include "quillet/base/sharedptr.h"
#include "quillet/base/ustring.h"
#include "quillet/io/fileref.h"
#include "quillet/io/xml_message.h"

// The field kinds; each kind's name is its attribute name.
enum mediafield {
    mf_none = 0,
    mf_error,
    mf_type,
    mf_base,
    mf_path,
    mf_intfd,
    mf_sockfd,
    mf_ipaddr,
    mf_port,
    mf_streamdesc,
    mf_serverside,
    mf_timeout_secs,
    mf_zqrhandle,
    mf_clientid,
    mf_backupid,
    mf_streamindex,
    mf_lsu,
    mf_dirpath,
    mf_server,
    mf_share,
    mf_user,
    mf_password,
    mf_serverDiscoveryHostnames,
    mf_end_of_attr_enum
};

// The attribute name of a kind; "unassigned" outside 0..23.
ustring mediafield_name(int kind);

class mediadesc
{
  public:
    // A new "media" element without attributes.
    mediadesc();
    // A further reference to element (none when it is empty).
    explicit mediadesc(const xml_messagep &element);

    xml_messagep media;                     // the description's element
    fileref stream;                         // the opened stream; empty until opened
    velmo::shared_ptr<unsigned char> owner; // keeps a buffer the stream reads alive
};
