// The build record of a program and its text, stream and XML forms.

#include "quillet/base/buildinfo.h"

#include <fstream>
#include <istream>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <ostream>
#include <string.h>
#include <string>
#include <sys/utsname.h>
#include <zlib.h>

// Collects a program's build and host facts into eleven text fields and converts them to lines,
// XML attributes or readable text. The constructors fill the fields; read and fromxml overwrite
// them with a record that came from elsewhere. The stream and XML forms walk one index through
// field(), and the XML forms pair it with this name table, so both must keep the same order. The
// running program's own record is reached through a registered source.
const char *const buildinfo::fieldnames[11] = {"appname",    "date",        "time",          "appversion",
                                               "osname",     "osversion",   "processortype", "msgversion",
                                               "sslversion", "zlibversion", "lzoversion"};

namespace
{
// Constant-initialised, so a source installed during static initialisation stays.
buildinfo::source *runningsource = nullptr;
} // namespace

const buildinfo *buildinfo::running()
{
    return runningsource != nullptr ? runningsource->running() : nullptr;
}

// Keeps only the pointer, so the source must outlive its registration; null unregisters it. There
// is no locking, so it must not be changed while another thread calls running().
void buildinfo::setrunningsource(source *s)
{
    runningsource = s;
}

buildinfo::buildinfo(int versionkind) : buildinfo(ustring(), versionkind) {}

// __DATE__ and __TIME__ are fixed when this source file is compiled, so relinking alone does not
// renew them. The TLS and zlib texts come from the libraries in use at run time, while the LZO
// text is constant.
buildinfo::buildinfo(const ustring &name, int versionkind)
    : appname(name), date(__DATE__), time(__TIME__), appversion(versiontext(versionkind)), osname("Linux"),
      osversion(hostosversion()), msgversion(ustring::sprintf("%d-%d", 13, 10)),
      sslversion(ustring::sprintf("TLSv1   %s", OpenSSL_version(OPENSSL_VERSION))),
      zlibversion(zlibVersion()), lzoversion(ustring::sprintf("%s %s", "1.08", "Jul 12 2002"))
{
    struct utsname u;
    processortype = uname(&u) == 0 ? ustring(u.machine) : ustring("Unknown");
}

ustring buildinfo::hostosversion(const char *path)
{
    std::ifstream in(path);
    // Only the default path has a fallback; another path that can't be opened yields "unknown". A
    // successful open clears the stream's failure state, so the loop below can read.
    if (!in && path != nullptr && strcmp(path, "/etc/os-release") == 0) in.open("/usr/lib/os-release");
    std::string id, version, line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // The value goes into a log field: it ends at a control character (a NUL, a CR of CRLF lines).
        for (size_t i = 0; i < value.size(); i++)
            if ((unsigned char)value[i] < 0x20 || value[i] == 0x7f) {
                // Cutting comes before unquoting: with a trailing CR still in place, the closing
                // quote would not be the last character and both quotes would stay.
                value.resize(i);
                break;
            }
        // The length test keeps a lone quote from counting as its own closing partner.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (key == "ID") id = value;
        if (key == "VERSION_ID") version = value;
    }
    // ID=debian with VERSION_ID="12" gives "debian-12", and ID alone gives just the name. A
    // version without an ID still gives "unknown".
    if (id.empty()) return "unknown";
    return ustring(version.empty() ? id.c_str() : (id + "-" + version).c_str());
}

void buildinfo::setversion(int versionkind)
{
    appversion = versiontext(versionkind);
}

ustring buildinfo::versiontext(int versionkind)
{
    // Every kind a program is built with names the build's own version, the one its package carries.
    switch (versionkind) {
    case 0:
    case 1:
    case 2:
        return KP_RELEASE;
    default:
        return "VERSION_NOT_SET";
    }
}

// The index is not checked and must be 0 to 10. A new field needs its place here and in
// fieldnames, and the count raised in each loop.
ustring *buildinfo::field(int i)
{
    ustring *fields[11] = {&appname,       &date,       &time,       &appversion,  &osname,    &osversion,
                           &processortype, &msgversion, &sslversion, &zlibversion, &lzoversion};
    return fields[i];
}

const ustring *buildinfo::field(int i) const
{
    // The other overload only picks an address, and const is put back on return.
    return const_cast<buildinfo *>(this)->field(i);
}

// Nothing is escaped, so a field must not contain a line end: it would shift every later field
// when read takes the lines back.
void buildinfo::write(std::ostream &out) const
{
    for (int i = 0; i < 11; i++)
        out << field(i)->c_str() << '\n';
}

void buildinfo::read(std::istream &in)
{
    for (int i = 0; i < 11; i++)
        field(i)->readfromstream(in);
}

xml_messagep buildinfo::toxml() const
{
    xml_messagep message(new xml_message(ustring("build")));
    for (int i = 0; i < 11; i++)
        message->setattr(fieldnames[i], *field(i));
    return message;
}

xmlNodePtr buildinfo::toelement() const
{
    xmlNodePtr node = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("build"));
    for (int i = 0; i < 11; i++)
        xmlSetProp(node, reinterpret_cast<const xmlChar *>(fieldnames[i]),
                   reinterpret_cast<const xmlChar *>(field(i)->c_str()));
    return node;
}

void buildinfo::fromxml(xmlNodePtr node)
{
    for (int i = 0; i < 11; i++) {
        // xmlGetProp returns an allocated copy, freed below once the field has its own text. A
        // null node takes the null branch for each name and so empties the whole record.
        xmlChar *value = node ? xmlGetProp(node, reinterpret_cast<const xmlChar *>(fieldnames[i])) : nullptr;
        *field(i) = value ? ustring(reinterpret_cast<const char *>(value)) : ustring();
        xmlFree(value);
    }
}

// Leaves out appname, as summary does. The arguments follow the labels, not the field order: the
// library versions come before the platform.
ustring buildinfo::oneline() const
{
    return ustring::sprintf(
        "version=%s date=%s %s msg=%s SSL=%s Zlib=%s LZO=%s platform=%s OS=%s Processor=%s",
        appversion.c_str(), date.c_str(), time.c_str(), msgversion.c_str(), sslversion.c_str(),
        zlibversion.c_str(), lzoversion.c_str(), osname.c_str(), osversion.c_str(), processortype.c_str());
}

ustring buildinfo::summary() const
{
    return ustring::sprintf("  version:     %s\n"
                            "  build date:  %s %s\n"
                            "  msg format:  %s\n"
                            "  SSL:         %s\n"
                            "  Zlib:        %s\n"
                            "  LZO:         %s\n"
                            "  platform:    %s\n"
                            "  OS version:  %s\n"
                            "  Processor:   %s\n",
                            appversion.c_str(), date.c_str(), time.c_str(), msgversion.c_str(),
                            sslversion.c_str(), zlibversion.c_str(), lzoversion.c_str(), osname.c_str(),
                            osversion.c_str(), processortype.c_str());
}
