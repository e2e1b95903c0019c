// Statistics values as they come back in a run's XML report: the input is
// the XML text, parsed with libxml2 as the report reader parses it; the value
// is read from the root element's "rawstatvalue" child and shown. The raw
// form keeps numbers to a fixed number of decimals, so one trip through the
// writer may round; a value read back from the writer must then stay the
// same through a second trip.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/stats.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace
{

void quiet(void *, const char *, ...) {}
const bool silenced = [] {
    xmlSetGenericErrorFunc(nullptr, quiet);
    return true;
}();

// v written as the report writer writes it and read back.
statvalue trip(const statvalue &v)
{
    xmlDocPtr out = xmlNewDoc((const xmlChar *)"1.0");
    xmlNodePtr top = xmlNewNode(nullptr, (const xmlChar *)"stats");
    xmlDocSetRootElement(out, top);
    v.toxml(top);
    v.torawxml(top);
    statvalue back;
    back.fromrawxml(top);
    xmlFreeDoc(out);
    return back;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)silenced;
    xmlDocPtr doc = xmlReadMemory((const char *)data, (int)size, "stats.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root != nullptr) {
        statvalue v;
        v.fromrawxml(root);
        (void)v.shorttext();
        statvalue once = trip(v);
        statvalue twice = trip(once);
        kpfuzz::check(twice.text() == once.text() && twice.histtext() == once.histtext(),
                      "raw value written twice reads back the same");
    }
    xmlFreeDoc(doc);
    return 0;
}
