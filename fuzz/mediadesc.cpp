// Media description texts from outside: parsed in every form, each field
// read back, the masked copy made and the description copied. Nothing is
// opened.
#include "zqrmgr/mediadesc.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ustring text((const char *)data, (uint32_t)size);
    mediadesc m(text);
    for (int k = 0; k <= mediadesc::f_end_of_attr_enum; k++) {
        (void)m.getText(k);
        (void)m.getInt(k);
        (void)m.getLong(k);
        (void)m.getBool(k);
    }
    (void)m.getType();
    (void)m.validType();
    (void)m.applianceDirectory();
    (void)m.applianceFileName();
    xml_messagep shown = m.maskedCopy();
    if (shown && m.has(mediadesc::f_password))
        kpfuzz::check(shown->get("password") == ustring("XXX"), "a password is never shown");
    mediadesc copy(m);
    kpfuzz::check(copy.getType() == m.getType(), "a copy keeps the type");
    return 0;
}
