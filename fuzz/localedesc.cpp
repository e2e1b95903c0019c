// A stored locale description as it comes back with a backup: the input is
// the XML text, read into the map of variable to value whose "LANG" the
// engine then looks up.
#include "quillet/options/localedesc.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/xml_message.h"

#include <libxml/parser.h>

namespace
{

void quiet(void *, const char *, ...) {}
const bool silenced = [] {
    xmlSetGenericErrorFunc(nullptr, quiet);
    return true;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)silenced;
    fileref xml;
    xml.create_filemem_copy(data, (uint32_t)size);
    strassoc *map = locale::fromxml(xml);
    (void)locale::lang(*map);
    delete map;
    return 0;
}
