// Server log entries: building, storing and loading.
#include "quillet/protocol/syslogentry.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/server_exception.h"
#include "quillet/options/uapp.h"
#include "quillet/protocol/message.h"

#include <ctype.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sstream>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace
{

// The thread's allocation class for the length of a scope.
class classscope
{
  public:
    explicit classscope(const char *name) : before(memman::setclassname(name)) {}
    ~classscope() { memman::setclassname(before); }

  private:
    const char *before;
};

// The text for a trace line: every "ERROR" shown as "XRROR".
std::string traced(const std::string &s)
{
    std::string t = s;
    for (size_t at = t.find("ERROR"); at != std::string::npos; at = t.find("ERROR", at + 5))
        t[at] = 'X';
    return t;
}

ustring attribute(xmlNodePtr node, const char *name)
{
    xmlChar *v = xmlGetProp(node, (const xmlChar *)name);
    if (v == nullptr) return ustring();
    ustring out((const char *)v);
    xmlFree(v);
    return out;
}

buildinfo runningbuild()
{
    uapp *app = uapp::application();
    return app != nullptr ? app->build : buildinfo(0);
}

} // namespace

syslogentry::syslogentry() : build(0) {}

syslogentry::syslogentry(const ustring &logtext) : build(runningbuild())
{
    std::string m;
    for (const char *p = logtext.c_str(); *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c >= 0x80 || !isprint(c)) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            m += hex;
        } else {
            m += (char)c;
        }
    }
    msg = ustring(m);
    char name[256];
    if (gethostname(name, sizeof name) == 0) {
        name[sizeof name - 1] = 0;
        host = ustring(name);
    }
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[64];
    asctime_r(&tm, buf);
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = 0;
    tzset();
    const char *zone = daylight ? tzname[1] : tzname[0];
    time = ustring::sprintf("%s %s", buf, zone);
}

void syslogentry::store(fileref &out) const
{
    classscope scope("syslogentrystore");
    xmlNodePtr node = xmlNewNode(nullptr, (const xmlChar *)"syslogentry");
    xmlSetProp(node, (const xmlChar *)"logmsg", (const xmlChar *)msg.c_str());
    xmlSetProp(node, (const xmlChar *)"loghost", (const xmlChar *)host.c_str());
    xmlSetProp(node, (const xmlChar *)"logtime", (const xmlChar *)time.c_str());
    xmlAddChild(node, build.toelement());
    xmlBufferPtr buf = xmlBufferCreate();
    xmlNodeDump(buf, nullptr, node, 0, 1);
    std::string text((const char *)xmlBufferContent(buf), (size_t)xmlBufferLength(buf));
    text += "\n";
    xmlBufferFree(buf);
    xmlFreeNode(node);
    out.create_filemem_copy(text.data(), (uint32_t)text.size());
}

void syslogentry::load(const fileref &in)
{
    classscope scope("syslogentryload");
    std::string s;
    if (in.size() > 0 && in.data() != nullptr) s.assign((const char *)in.data(), in.size());
    // Text ends at its first NUL, as the sender stores a C text.
    s = s.substr(0, strnlen(s.c_str(), s.size()));
    if (!s.empty() && s[0] == '<') {
        xmlDocPtr doc = xmlReadMemory(s.data(), (int)s.size(), "syslogentry.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
        if (root == nullptr) {
            if (doc) xmlFreeDoc(doc);
            debug::print("%s bad data s=%s", KP_FUNC, traced(s).c_str());
            throw server_exception(MSG_ERR_INVALID_PARAMETERS);
        }
        msg = attribute(root, "logmsg");
        host = attribute(root, "loghost");
        time = attribute(root, "logtime");
        if (msg.empty() || host.empty() || time.empty()) {
            xmlFreeDoc(doc);
            debug::print("%s missing attribute s=%s", KP_FUNC, traced(s).c_str());
            throw server_exception(MSG_ERR_INVALID_PARAMETERS);
        }
        xmlNodePtr b = root->children;
        while (b != nullptr &&
               !(b->type == XML_ELEMENT_NODE && xmlStrcmp(b->name, (const xmlChar *)"build") == 0))
            b = b->next;
        if (b == nullptr) {
            xmlFreeDoc(doc);
            throw server_exception(MSG_ERR_INVALID_PARAMETERS);
        }
        build.fromxml(b);
        xmlFreeDoc(doc);
        return;
    }
    std::istringstream lines(s);
    std::string l;
    std::getline(lines, l);
    msg = ustring(l);
    std::getline(lines, l);
    host = ustring(l);
    std::getline(lines, l);
    time = ustring(l);
    build.read(lines);
}

ustring syslogentry::image() const
{
    return ustring::sprintf("msg=[%s] host=[%s] time=[%s] build=[%s]", msg.c_str(), host.c_str(),
                            time.c_str(), build.oneline().c_str());
}
