// A media description read from its XML element text, every field read.
#include "quillet/io/mediadesc.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    xml_messagep element(new xml_message(ustring(text.c_str(), (int)text.size()), true, true, false));
    mediadesc desc(element);
    for (int k = -1; k <= mf_end_of_attr_enum + 1; k++)
        (void)xml_message::unentitify(desc.media->get(mediafield_name(k)));
    return 0;
}
