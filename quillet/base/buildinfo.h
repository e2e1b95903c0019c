// buildinfo: what program is running and how it was built: application name,
// build date and time, version, platform and processor, message-format
// version, and the versions of the TLS, zlib and LZO libraries. The
// application object keeps one; log and trace file headers and the server log
// entries carry one, as eleven text lines, as XML attributes or as one line.
//
// Thread safety: a value; one object is changed by one thread at a time.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/xml_message.h"

#include <iosfwd>

typedef struct _xmlNode *xmlNodePtr;

class buildinfo
{
  public:
    // Every field as built; appname empty; appversion of versionkind.
    explicit buildinfo(int versionkind);
    // The same with appname set.
    buildinfo(const ustring &appname, int versionkind);

    // Replaces appversion with the text of versionkind.
    void setversion(int versionkind);
    // 0, 1 and 2: the build's version (the project's, as the package carries it); any other
    // "VERSION_NOT_SET".
    static ustring versiontext(int versionkind);
    // The running system's name and version from an os-release file
    // ("debian-12"), "unknown" where the file names none.
    static ustring hostosversion(const char *path = "/etc/os-release");

    // The eleven fields in order, each followed by a line end.
    void write(std::ostream &out) const;
    // Reads eleven lines into the fields in order.
    void read(std::istream &in);
    // An XML message "build" with one attribute per field, named as the fields.
    xml_messagep toxml() const;
    // A new element "build" (in no document) with one attribute per field;
    // the caller frees it with xmlFreeNode.
    xmlNodePtr toelement() const;
    // Each field from the attribute of its name; a missing one gives an empty field.
    void fromxml(xmlNodePtr node);
    // "version=... date=... msg=... SSL=... Zlib=... LZO=... platform=... OS=... Processor=...".
    ustring oneline() const;
    // The multi-line form with padded labels, each line indented by two blanks.
    ustring summary() const;

    // The build record of the running program, or null while none runs.
    static const buildinfo *running();

    // Where running() finds the running program's build record: the
    // application frame (quillet/options/uapp.cpp), which owns it, registers
    // its own; without one, running() is null.
    class source
    {
      public:
        virtual const buildinfo *running() = 0;

      protected:
        ~source() = default;
    };
    static void setrunningsource(source *s);

    ustring appname;       // application name, empty when not given
    ustring date;          // build date, "Mmm dd yyyy" with a blank-padded day
    ustring time;          // build time "hh:mm:ss"
    ustring appversion;    // version text of the version kind
    ustring osname;        // "Linux"
    ustring osversion;     // the running system, as hostosversion gives it
    ustring processortype; // uname's machine, "Unknown" when uname fails
    ustring msgversion;    // message-format version "13-10"
    ustring sslversion;    // "TLSv1   " and the TLS library's version text
    ustring zlibversion;   // zlib's version text
    ustring lzoversion;    // "1.08 Jul 12 2002"

  private:
    // The eleven attribute names, in field order, and the fields they go with.
    static const char *const fieldnames[11];
    ustring *field(int i);
    const ustring *field(int i) const;
};
