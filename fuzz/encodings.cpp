// Encodings documents as given by option or read from a file beside a
// backup: the first byte picks the attribute looked up, the rest is the
// document. The element reader is used on the text and through the buffer
// look-up; the two encodings a document sets are written back by the
// engine's writer and must read back the same.
#include "quillet/base/encodings.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/fileref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    static const char *const names[] = {"fs-paths", "names", "codepage-ansi", "other"};
    ustring attribute(names[data[0] % 4]);
    bool found = false;
    ustring value;
    (void)encodings::parseelement((const char *)data + 1, size - 1, attribute, found, value);

    fileref doc;
    doc.create_filemem_copy(data + 1, (uint32_t)(size - 1));
    ustring looked("unchanged");
    encodings::lookupbuffer(attribute, looked, doc);

    encodings::init(ustring(), doc);
    ustring fs = encodings::fspaths(), nm = encodings::names();
    fileref written = encodings::tobuffer();
    ustring fsback, nmback;
    encodings::lookupbuffer("fs-paths", fsback, written);
    encodings::lookupbuffer("names", nmback, written);
    bool plain = strlen(fs.c_str()) == (size_t)fs.length() && strlen(nm.c_str()) == (size_t)nm.length();
    kpfuzz::check(!plain || (fsback == fs && nmback == nm), "written encodings read back");
    encodings::reset();
    return 0;
}
