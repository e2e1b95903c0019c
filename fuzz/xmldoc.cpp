// XML text read into a libxml2 document, walked with the node operations and
// written by the engine's serializer.
#include "quillet/base/xmldoc.h"

#include "fuzz/fuzzinput.h"
#include "fuzz/xmlquiet.h"

namespace
{
void walk(xmlnode n, int depth)
{
    if (xmlnode_isnull(n) || depth > 64) return;
    xmlattrlist attrs = xmlnode_attributes(n);
    ustring name, value;
    for (int i = 0; attrs.at(i, name, value); i++) {
        (void)xmlnode_getprop_isnumber(n, name.c_str());
        int64_t v;
        (void)xmlnode_tryprop(n, name.c_str(), v);
    }
    xmlnodelist children = xmlnode_children(n);
    for (int i = 0; i < children.size(); i++)
        walk(children.at(i), depth + 1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    xmldoc doc(ustring(text.c_str(), (int)text.size()));
    if (!doc.isvalid()) return 0;
    xmldoc::threadinit();
    walk(doc.root(), 0);
    (void)doc.tostring(1, false);
    return 0;
}
