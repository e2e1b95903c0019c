// syslogentry: one line of the engine's log copied to the dedup server's
// system log, carried in the data of a SYSLOG message. It stores itself as
// an XML element "syslogentry" (attributes logmsg, loghost, logtime and a
// child "build") and loads from that form or from the older line form.
// Loading treats the text as outside input: anything it refuses throws
// server_exception(MSG_ERR_INVALID_PARAMETERS).
//
// Thread safety: a plain value.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/base/buildinfo.h"

class syslogentry
{
  public:
    syslogentry();
    // An entry for sending: msg escaped (bytes of 0x80 and above and
    // unprintable ones as "%XX"), this host, the local time with its zone
    // and the running program's build record.
    explicit syslogentry(const ustring &logtext);

    void store(fileref &out) const;
    void load(const fileref &in);
    // "msg=[%s] host=[%s] time=[%s] build=[%s]".
    ustring image() const;

    ustring msg;
    ustring host;
    ustring time;
    buildinfo build;
};
