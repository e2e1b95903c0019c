// An output record read back from its XML text, every field taken apart.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/io/output_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    output_xmlp r(new output_xml(ustring(text.c_str(), (int)text.size())));
    (void)r->isvalid();
    for (int k = 0; k <= output_xml::end_of_mattr_enum; k++) {
        (void)r->getstring((output_xml::mattr)k);
        (void)r->getlong((output_xml::mattr)k);
        (void)r->getbool((output_xml::mattr)k, true);
    }
    for (int n = 0; n < 4; n++) {
        (void)r->getargstring(n);
        (void)r->getargdouble(n);
    }
    return 0;
}
