// Media descriptions from outside: the text forms and the "media" element
// text, every field read back, the masked copy made and the description
// copied. Nothing is opened.
#include "zqrmgr/mediadesc.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ustring text((const char *)data, (uint32_t)size);

    // As an element text given to the record.
    xml_messagep element(new xml_message(text, true, true, false));
    mediadesc fromelement(element);
    for (int k = -1; k <= mediadesc::f_end_of_attr_enum + 1; k++)
        (void)xml_message::unentitify(fromelement.media->get(mediafield_name(k)));

    // As a description text in any of its forms.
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
