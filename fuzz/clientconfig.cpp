// What the client configuration reads from outside: the first byte picks the
// reader, the rest is its bytes. 0: the client ID file (cid.bin in the var
// folder); 1: a session ticket as given (XML text, "@" and base64, else the
// name of a file, here a file holding the bytes); 2: a session ticket in
// base64 as the plug-in interface hands it; 3: option elements (the children
// of the XML root), applied for a process number taken from the next byte.
// The debug slots an option sets are put back after each input, and files
// named by options are not opened.
#include "fuzz/fuzzinput.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/client_config_flags.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

namespace
{

class fuzzflags : public client_config_flags
{
  public:
    fuzzflags() { exitonerror = false; }
    void printerror(const ustring &) override {}
    void printmsg(const ustring &) override {}
    bool parsefile(const ustring &) override { return false; }
    ustring executablepath() const override { return ustring("/nonexistent/bin/quillet"); }
};

void quiet(void *, const char *, ...) {}

std::string folder;

using kpfuzz::writefile;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memman::init(0, nullptr);
    xmlSetGenericErrorFunc(nullptr, quiet);
    char tmpl[] = "/tmp/fuzz-clientconfig-XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder");
    folder = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int which = in.byte() % 4;
    int32_t slots[32];
    memcpy(slots, xslots, sizeof slots);
    fuzzflags *set = new fuzzflags();
    switch (which) {
    case 0: {
        std::string bytes = in.rest();
        writefile(folder + "/cid.bin", bytes);
        set->vardir = ustring(folder.c_str());
        ustring serverid;
        if (set->readcid(serverid)) {
            kpfuzz::check(set->clientid.ishex() && !set->clientid.empty(), "a read client ID is hex");
            ustring server = set->server, cid = set->clientid;
            kpfuzz::check(set->writecid(server, cid, ustring(folder.c_str()), serverid), "client ID written");
            fuzzflags *again = new fuzzflags();
            again->vardir = ustring(folder.c_str());
            ustring serverid2;
            kpfuzz::check(again->readcid(serverid2) && again->clientid == cid && again->server == server &&
                              serverid2 == serverid,
                          "client ID reads back");
            delete again;
        }
        break;
    }
    case 1:
    case 2: {
        std::string bytes = in.rest();
        ustring source(bytes.c_str());
        if (which == 2) {
            source = ustring::concat("@", ustring(bytes.c_str()).tobase64());
        } else if (source.at(0) != '<' && source.at(0) != '@') {
            std::string path = folder + "/ticket";
            writefile(path, bytes);
            source = ustring(path.c_str());
        }
        ustring ticket, hash;
        int64_t sessid = 0;
        (void)set->read_ticket(source, ticket, hash, sessid, false);
        break;
    }
    default: {
        int pidnum = in.byte() % 8;
        std::string text = in.rest();
        xmlDocPtr doc = xmlReadMemory(text.data(), (int)text.size(), "flags.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
        if (root != nullptr) {
            std::vector<xml_messagep> elements;
            for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
                if (n->type != XML_ELEMENT_NODE) continue;
                xml_messagep e(new xml_message((const char *)n->name));
                for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
                    xmlChar *v = xmlNodeListGetString(doc, a->children, 1);
                    e->setattr((const char *)a->name, v ? (const char *)v : "");
                    if (v) xmlFree(v);
                }
                elements.push_back(e);
            }
            kpfuzz::check(set->parsexmlflaglist(elements, pidnum, ustring("fuzz")), "option elements are taken");
        }
        if (doc) xmlFreeDoc(doc);
        break;
    }
    }
    delete set;
    memcpy(xslots, slots, sizeof slots);
    return 0;
}
