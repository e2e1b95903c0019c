// The option XML as a program reads it from an option file or a request: the
// input is the XML text; the children of its root element are applied to the
// engine's complete option table, and what was given is described back as
// XML. Option files named inside are not opened (the fuzzer's machine holds
// nothing to read), and the debug slots an option sets are put back after
// each input.
#include "fuzz/fuzzinput.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/utar_flags_info.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace
{

class fuzzflags : public utar_flags_info
{
  public:
    fuzzflags()
    {
        exitonerror = false;
        exitafterhelp = false;
    }
    void printerror(const ustring &) override { errors++; }
    void printmsg(const ustring &) override {}
    bool parsefile(const ustring &) override { return false; }
};

void quiet(void *, const char *, ...) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memman::init(0, nullptr);
    xmlSetGenericErrorFunc(nullptr, quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    xmlDoc *doc = xmlReadMemory((const char *)data, (int)size, "flags.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR);
    if (doc == nullptr) return 0;
    xmlNode *root = xmlDocGetRootElement(doc);
    if (root != nullptr) {
        int32_t slots[32];
        memcpy(slots, xslots, sizeof slots);
        {
            fuzzflags *set = new fuzzflags();
            kpfuzz::check(set->parsexml(root->children), "option elements are taken");
            xml_messagep given = set->givenxml(ustring("flags"), 0, true);
            (void)given->simage(ustring("\n"), true);
            delete set;
        }
        memcpy(xslots, slots, sizeof slots);
    }
    xmlFreeDoc(doc);
    return 0;
}
