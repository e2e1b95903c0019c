// Structured output records: names, construction, typed setters and readers.
#include "quillet/io/output_xml.h"

#include "quillet/base/encodings.h"
#include "quillet/base/memman.h"

#include <stdlib.h>
#include <strings.h>

namespace
{
const char *const typenames[] = {"none", "unknown", "msgheader",        "logheader",
                                 "msg",  "log",     "end_of_mtype_enum"};
const char *const attrnames[] = {
    "none",     "id",       "platform", "process_id", "version",       "tz",
    "language", "region",   "txt",      "sev",        "timestamp",     "level",
    "arg",      "encoding", "path",     "interim",    "env-locale-cs", "end_of_mattr_enum"};
} // namespace

ustring output_xml::mtypename(int type)
{
    if (type < 0 || type > end_of_mtype_enum) return ustring("unassigned");
    return ustring(typenames[type]);
}

ustring output_xml::mattrname(int kind, int argnumber)
{
    if (kind < 0 || kind > end_of_mattr_enum) return ustring("unassigned");
    if (kind == a_arg) return ustring::sprintf("%s%d", attrnames[kind], argnumber);
    return ustring(attrnames[kind]);
}

output_xml::mtype output_xml::mtypefromname(const ustring &name)
{
    for (int i = 0; i <= end_of_mtype_enum; i++)
        if (name == typenames[i]) return (mtype)i;
    return unknown;
}

void *output_xml::operator new(size_t size)
{
    return memman::getspace(size, "output_xml");
}

void output_xml::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "output_xml");
}

output_xml::output_xml(mtype type) : argcounter(1), record(new xml_message(mtypename(type))) {}

output_xml::output_xml(const ustring &text) : argcounter(1), record(new xml_message())
{
    if (text.charcount() > 2) record->parse(text);
}

output_xml::output_xml(mtype type, const ustring &version, const ustring &encoding, const ustring &language,
                       const ustring &region)
    : output_xml(type)
{
    set(a_version, version);
    set(a_encoding, encoding);
    set(a_language, language);
    set(a_region, region);
}

output_xml::output_xml(mtype type, const ustring &processid, const char *version, const ustring &tz,
                       const ustring &platform)
    : output_xml(type)
{
    set(a_process_id, processid);
    set(a_version, ustring(version));
    set(a_tz, tz);
    ustring cs = encodings::localecharset();
    if (!cs.empty()) set(a_env_locale_cs, cs);
    set(a_platform, platform);
}

output_xml::output_xml(mtype type, int id, const ustring &text) : output_xml(type)
{
    set(a_id, id);
    set(a_txt, text);
}

output_xml::output_xml(mtype type, int id) : output_xml(type)
{
    set(a_id, id);
}

output_xml::output_xml(mtype type, int id, int severity, int64_t timestamp, int level) : output_xml(type)
{
    set(a_id, id);
    set(a_sev, severity);
    set(a_timestamp, timestamp);
    if (level >= 1) set(a_level, level);
}

output_xml::~output_xml()
{
    record.release();
}

// ---------------------------------------------------------------- setters

void output_xml::setvalue(mattr kind, const ustring &text)
{
    record->setattr(mattrname(kind, argcounter), text);
    if (kind == a_arg) argcounter++;
}

void output_xml::set(mattr kind, const ustring &value)
{
    setvalue(kind, value);
}

void output_xml::set(mattr kind, int16_t value)
{
    setvalue(kind, ustring::sprintf("%hd", value));
}

void output_xml::set(mattr kind, int value)
{
    setvalue(kind, ustring::sprintf("%d", value));
}

void output_xml::set(mattr kind, int64_t value)
{
    setvalue(kind, ustring::sprintf("%ld", (long)value));
}

void output_xml::set(mattr kind, uint16_t value)
{
    setvalue(kind, ustring::sprintf("%hu", value));
}

void output_xml::set(mattr kind, uint32_t value)
{
    setvalue(kind, ustring::sprintf("%u", value));
}

void output_xml::set(mattr kind, uint64_t value)
{
    setvalue(kind, ustring::sprintf("%lu", (unsigned long)value));
}

void output_xml::set(mattr kind, double value)
{
    setvalue(kind, ustring::sprintf("%f", value));
}

void output_xml::set(mattr kind, double value, int precision)
{
    ustring fmt = ustring::sprintf("%%.%df", precision);
    setvalue(kind, ustring::sprintf(fmt.c_str(), value));
}

void output_xml::set(mattr kind, bool value)
{
    setvalue(kind, ustring(value ? "true" : "false"));
}

// ---------------------------------------------------------------- readers

output_xml::mtype output_xml::gettype() const
{
    return mtypefromname(record->name);
}

bool output_xml::isvalid() const
{
    if (gettype() == unknown) return false;
    return record->valid;
}

bool output_xml::istype(mtype type) const
{
    if (record.get() == nullptr) return false;
    return gettype() == type;
}

bool output_xml::hasattr(mattr kind) const
{
    return record->contains(mattrname(kind, 0));
}

bool output_xml::hasarg(int number) const
{
    return record->contains(ustring::sprintf("arg%d", number));
}

int output_xml::getint(mattr kind) const
{
    return record->getint(mattrname(kind, 0));
}

unsigned output_xml::getuint(mattr kind) const
{
    return record->getuint(mattrname(kind, 0));
}

double output_xml::getdouble(mattr kind) const
{
    return record->getdouble(mattrname(kind, 0));
}

int output_xml::getargint(int number) const
{
    return record->getint(ustring::sprintf("arg%d", number));
}

unsigned output_xml::getarguint(int number) const
{
    return record->getuint(ustring::sprintf("arg%d", number));
}

double output_xml::getargdouble(int number) const
{
    return record->getdouble(ustring::sprintf("arg%d", number));
}

ustring output_xml::getstring(mattr kind) const
{
    return xml_message::unentitify(record->get(mattrname(kind, 0)));
}

ustring output_xml::getargstring(int number) const
{
    return xml_message::unentitify(record->get(ustring::sprintf("arg%d", number)));
}

int64_t output_xml::getlong(mattr kind) const
{
    return getstring(kind).tolong(10);
}

int64_t output_xml::getarglong(int number) const
{
    return getargstring(number).tolong(10);
}

bool output_xml::boolof(const xml_message &m, const ustring &name, bool def)
{
    ustring v = xml_message::unentitify(m.get(name));
    if (v.empty()) return def;
    if (def) return !(strcasecmp(v.c_str(), "no") == 0 || strcasecmp(v.c_str(), "false") == 0 || v == "0");
    return strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0 || v == "1";
}

bool output_xml::getbool(mattr kind, bool def) const
{
    return boolof(*record.get(), mattrname(kind, 0), def);
}

bool output_xml::getargbool(int number, bool def) const
{
    return boolof(*record.get(), ustring::sprintf("arg%d", number), def);
}
