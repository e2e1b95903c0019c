// Element identifiers and directory statistics.
#include "quillet/base/elemid.h"

#include "quillet/base/memman.h"
#include "quillet/base/xml_message.h"

#include <istream>
#include <libxml/tree.h>
#include <ostream>
#include <string.h>

ELEMID::ELEMID(const upath &p, int kind) : elemkind(kind), path(p) {}

ELEMID::ELEMID(const upath &p, uint32_t length, uint32_t value) : elemkind(2), path(p)
{
    if (length > sizeof value) length = sizeof value;
    bytes.create_filemem_copy(&value, length);
}

ELEMID::ELEMID(const ELEMID &o) : elemkind(o.elemkind), path(o.path)
{
    if (o.bytes.get() == nullptr) return;
    ustring copy;
    o.bytes.getdata(copy);
    bytes.create_filemem_copy(copy.c_str(), copy.length());
}

ELEMID::~ELEMID()
{
    bytes = fileref();
}

bool ELEMID::isempty() const
{
    return path.isempty() && bytes.size() == 0;
}

void *ELEMID::operator new(size_t size)
{
    return memman::getspace(size, "ELEMID");
}

void ELEMID::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "ELEMID");
}

void *ELEMID::operator new[](size_t size)
{
    return memman::getspace(size, "ELEMID[]", true);
}

void ELEMID::operator delete[](void *p, size_t size)
{
    memman::freespace(p, size, "ELEMID[]", true);
}

void dirstats::read(std::istream &in)
{
    in >> numdirs >> numfiles >> numbytes;
}

void dirstats::write(std::ostream &out) const
{
    out << numdirs << '\n' << numfiles << '\n' << numbytes << '\n';
}

xmlNodePtr dirstats::toxmlelement() const
{
    auto x = [](const char *s) { return reinterpret_cast<const xmlChar *>(s); };
    xmlNodePtr node = xmlNewNode(nullptr, x("dirstats"));
    char buf[32];
    snprintf(buf, sizeof buf, "%d", numdirs);
    xmlSetProp(node, x("numdirs"), x(buf));
    snprintf(buf, sizeof buf, "%d", numfiles);
    xmlSetProp(node, x("numfiles"), x(buf));
    uint64_t whole = numbytes > 0 ? (uint64_t)numbytes : 0;
    snprintf(buf, sizeof buf, "%llu", (unsigned long long)whole);
    xmlSetProp(node, x("numbytes"), x(buf));
    return node;
}

xml_messagep dirstats::tomessage() const
{
    xml_messagep m(new xml_message("dirstats"));
    m->setattr("numdirs", ustring::sprintf("%d", numdirs));
    m->setattr("numfiles", ustring::sprintf("%d", numfiles));
    m->setattr("numbytes", ustring::sprintf("%.0f", numbytes));
    return m;
}
