// An XML file read from disk into a parsed message.
#include "quillet/io/xmlfile.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/io/filedisk.h"

// Loads the whole file into one text and builds an xml_message from it; a file that opens gives a
// new message, with no check here of how the parse went.
xml_messagep read_xmlfile(const ustring &path, const ustring &kind)
{
    fileref f;
    create_filedisk(f, path, false, false);
    if (f.get() == nullptr || f->iserror(0)) {
        // An empty kind suppresses the error line, so the null result is then the only sign of
        // failure.
        if (!kind.empty()) debug::error("Unable to open %s file '%s'", kind.c_str(), path.c_str());
        return xml_messagep();
    }
    debug::print("%s: successfully opened %s", KP_FUNC, path.c_str());
    ustring text;
    f.getdata(text);
    if (output *o = output::global()) o->print(3, "Finished READING xml file - starting parse");
    if (xml_message::switches.filetext)
        debug::print("%s: read from %s\n--------------\n%s\n---------------", KP_FUNC, path.c_str(),
                     text.c_str());
    return xml_messagep(new xml_message(text, true, true, false));
}
