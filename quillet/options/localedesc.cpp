// The locale description "locale.xml": built from the locale program's
// output, read back into a map.
#include "quillet/options/localedesc.h"

#include "quillet/base/oqspawn.h"
#include "quillet/base/platerror.h"
#include "quillet/base/xslots.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/uapp.h"

#include <errno.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <locale.h>

fileref locale::state_xml()
{
    return state_xml(upath("/usr/bin/locale"));
}

fileref locale::state_xml(const upath &program)
{
    xml_messagep element(new xml_message("locale"));
    element->setattr("platform", "unix");
    // A null locale argument only queries the current setting and changes nothing in the process.
    const char *ctype = setlocale(LC_CTYPE, nullptr);
    if (ctype != nullptr) element->setattr("setlocale_return", ctype);

    arglist args;
    args.exename(program.image('/'));
    fileref out, err;
    int rc = oqspawn::run_and_wait(program, args, out, err);
    // A failed run only draws a warning. The code goes on, so the element is still built, with its
    // attributes and whatever output was captured.
    if (rc != 0)
        uapp::outputprint(2, "<6515>Failed to get locale information - %s", platerror(0).describe().c_str());
    ustring outtext, errtext;
    out.getdata(outtext);
    err.getdata(errtext);
    if (!errtext.empty() && (debugslot(10) & 0x2000) != 0)
        uapp::outputprint(2, "<6516>Standard error getting locale information '%s'", errtext.c_str());
    uapp::outputprint(6, "locale::state_xml() command line returned '%s'", outtext.c_str());
    if (!outtext.empty()) {
        element->text = fileref();
        // The output is escaped first, because a raw "&" or "<" in it would make the element
        // unreadable for fromxml.
        element->text.create_filemem_string(xml_message::entitify(outtext, false));
    }
    ustring rendered = element->simage("\n", false);
    uapp::outputprint(6, "locale::state_xml() returns '%s'", rendered.c_str());
    fileref result;
    result.create_filemem_string(rendered);
    return result;
}

strassoc *locale::fromxml(const fileref &xml)
{
    // The map is created before any check, so each return hands the caller a map to delete, empty
    // if need be, and never null.
    strassoc *map = new strassoc();
    if (xml.size() == 0) return map;
    ustring text;
    xml.getdata(text);
    // The options keep libxml2 from fetching over the network and from printing its own messages;
    // bad input shows up only as a null document or root.
    xmlDocPtr doc = xmlReadMemory(text.c_str(), text.length(), "locale.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || !ustring((const char *)root->name).equalnocase("locale")) {
        if (doc) xmlFreeDoc(doc);
        return map;
    }
    xmlChar *content = xmlNodeGetContent(root);
    if (content != nullptr) {
        stringlist lines = ustring((const char *)content).split("\n\r");
        for (unsigned i = 0; i < lines.size(); i++) {
            ustring key, value;
            // A line such as "LANG=C" gives key "LANG" and value "C". Lines that yield no key are
            // skipped.
            lines[i].splitatchar(key, value, false, '=');
            if (!key.empty()) map->set(key, value);
        }
        xmlFree(content);
    }
    // The attributes are set after the text lines, so on an equal name the attribute replaces the
    // line's value.
    for (xmlAttrPtr a = root->properties; a != nullptr; a = a->next) {
        if (a->name == nullptr || a->name[0] == '\0') continue;
        // The returned string is a separate allocation that must be freed with xmlFree. An
        // attribute with an empty value can yield null, which is stored as an empty string.
        xmlChar *value = xmlNodeListGetString(doc, a->children, 1);
        map->set(ustring((const char *)a->name), ustring(value ? (const char *)value : ""));
        if (value) xmlFree(value);
    }
    // The document owns the root and its attributes, so it is freed only after the loop.
    xmlFreeDoc(doc);
    return map;
}

ustring locale::lang(const strassoc &map)
{
    ustring value;
    if (!map.lookup("LANG", value)) return ustring();
    return value;
}
