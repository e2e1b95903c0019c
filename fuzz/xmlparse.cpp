// XML text as the engine reads it from option files, listings, catalogues
// and requests. The first byte picks the reader: 0 the standard parser, 1 the
// legacy parser, 2 a shallow parse of a zero-ended memory file, 3 the ticket
// extraction and the alternate tokenizer. A parsed element is rendered again.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/xml_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int mode = in.byte() % 4;
    std::string text = in.rest();
    ustring u(text.c_str(), (int)text.size());
    if (mode == 3) {
        (void)xml_message::extract_ticket(u);
        (void)xml_message::tokenize_alt(u);
        return 0;
    }
    xml_messagep m;
    if (mode == 2) {
        fileref f;
        f.create_filemem_copy(text.c_str(), (uint32_t)text.size() + 1);
        m = xml_messagep(new xml_message(f, true, true, false));
    } else {
        m = xml_messagep(new xml_message(u, true, true, mode == 1));
    }
    (void)m->simage(ustring("\n"), true);
    return 0;
}
