// XML option sources (option elements and XML files) and the XML description
// of an option set, over the XML library's trees.
#include "quillet/options/uflags.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>

namespace
{

const xmlChar *xc(const char *text)
{
    return (const xmlChar *)text;
}

// An attribute's text (entities already decoded by the XML library), or false
// when the element has no such attribute.
bool attribute(const xmlNode *node, const char *name, ustring &out)
{
    xmlChar *text = xmlGetProp(const_cast<xmlNode *>(node), xc(name));
    if (text == nullptr) return false;
    out = ustring((const char *)text);
    xmlFree(text);
    return true;
}

// The element as XML text. A "value" attribute is masked: without a name the
// element cannot tell whether the value is a secret.
ustring elementtext(const xmlNode *node)
{
    xmlNode *copy = xmlCopyNode(const_cast<xmlNode *>(node), 1);
    if (copy == nullptr) return ustring();
    if (xmlHasProp(copy, xc("value")) != nullptr) xmlSetProp(copy, xc("value"), xc(uflags::hiddenmask));
    xmlBuffer *buffer = xmlBufferCreate();
    ustring out;
    if (buffer != nullptr) {
        xmlNodeDump(buffer, nullptr, copy, 0, 0);
        out = ustring((const char *)xmlBufferContent(buffer));
        xmlBufferFree(buffer);
    }
    xmlFreeNode(copy);
    return out;
}

// The whole content of a plain file; false when it cannot be read.
bool readwhole(const char *path, std::string &out)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

} // namespace

bool uflags::parsexml(const _xmlNode *first)
{
    trace("flags: parsing xml string '\n");
    for (const xmlNode *node = first; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        ustring name;
        if (!attribute(node, "name", name)) {
            fprintf(stdout, "Error in flags %s", elementtext(node).c_str());
            continue;
        }
        ustring argument = name.length() > 1 && name.first() != '-' ? ustring::concat("--", name) : name;
        ustring value;
        if (attribute(node, "value", value)) {
            // "-x=v" would queue x for the next plain argument and lose v: a
            // one-letter name takes its value after a blank, as in flag files.
            bool letter = argument.length() == 2 && argument.first() == '-' && argument.at(1) != '-';
            argument.appendchar(letter ? ' ' : '=');
            argument += value;
        }
        setflag(argument, ustring(), true);
    }
    trace("parsexml done\n");
    return true;
}

bool uflags::parsexmlfile(const ustring &path)
{
    trace("flags: parsing xml file %s\n", path.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        trace("flags:  file not file %s\n", path.c_str());
        return false;
    }
    std::string content;
    xmlDoc *doc = nullptr;
    // No network and no external entities: an option file names options, it
    // does not pull in other resources.
    if (readwhole(path.c_str(), content) && content.size() < (size_t)INT32_MAX)
        doc = xmlReadMemory(content.data(), (int)content.size(), path.c_str(), nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) {
        trace("flags:  mess not valid %s\n", path.c_str());
        if (doc != nullptr) xmlFreeDoc(doc);
        return false;
    }
    bool result = parsexml(root->children);
    xmlFreeDoc(doc);
    return result;
}
