/*
 * Keeps the metadata of an exported stream as an XML tree and answers typed questions about it.
 * Sections are children of root and are found by name; backupattr and attrtext read their
 * attributes as text, and the getters convert that text. A getter returns false when its section
 * or attribute is absent, so callers must check the result before using the output. The version
 * tests at the end build on get_appversion or on the appversion attributes, and they differ in
 * what they answer when no version is known.
 */
#include "quillet/container/exportstream.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/versionnumber.h"
#include "quillet/container/zqrfiles_xml.h"
#include "quillet/options/backuptype.h"
#include "quillet/options/uapp.h"

#include <ctype.h>
#include <errno.h>
#include <map>
#include <stdlib.h>
#include <string>
#include <strings.h>

namespace
{
// The position in this table is the section number, so entries must keep the order of the MS_
// constants. Position 1, "error", is also the answer for a name that is not found.
const char *const sectionnames[] = {"none",
                                    "error",
                                    "archive_info",
                                    "workorder",
                                    "backup",
                                    "location",
                                    "build",
                                    "flagsettings",
                                    "commandline",
                                    "zqr_files_xml_peld",
                                    "zqr_files_xml_zqr",
                                    "end_of_msection_enum"};

// Indexed by the MA_ constants in the same way; a name inserted in the middle without its constant
// would shift every later attribute.
const char *const attrnames[] = {"none",
                                 "error",
                                 "flags",
                                 "pid",
                                 "pidnum",
                                 "newformat",
                                 "ispresentbytes",
                                 "percentnew",
                                 "isencrypted",
                                 "label",
                                 "rhllabel_taghash",
                                 "rhllabel_aux1",
                                 "rhllabel_aux2",
                                 "labelnum",
                                 "created",
                                 "created_prectime",
                                 "totalbytes",
                                 "expires",
                                 "expires_prectime",
                                 "retentiontype",
                                 "partial",
                                 "backuptype",
                                 "backuptype_internal",
                                 "zqrindex",
                                 "backuptag",
                                 "savesetid",
                                 "appversion",
                                 "appconsistent",
                                 "tier",
                                 "end_of_attr_enum"};

const int32_t nsections = (int32_t)(sizeof sectionnames / sizeof sectionnames[0]);
const int32_t nattrs = (int32_t)(sizeof attrnames / sizeof attrnames[0]);

std::string lowered(const char *s)
{
    std::string out(s);
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    for (char &c : out)
        c = (char)tolower((unsigned char)c);
    return out;
}

// Name to number, any case; built once (a function-local static is
// initialised once even when threads race for it).
int32_t lookupname(const char *const *names, const ustring &name)
{
    struct table {
        std::map<std::string, int32_t> sections, attrs;
        table()
        {
            for (int32_t i = 0; i < nsections; i++)
                sections.emplace(lowered(sectionnames[i]), i);
            for (int32_t i = 0; i < nattrs; i++)
                attrs.emplace(lowered(attrnames[i]), i);
        }
    };
    static const table t;
    // The table is chosen by comparing the pointer, not the contents: anything other than
    // sectionnames itself is looked up among the attributes.
    const std::map<std::string, int32_t> &m = names == sectionnames ? t.sections : t.attrs;
    auto it = m.find(lowered(name.c_str()));
    return it == m.end() ? 1 : it->second;
}

// A decimal integer as the attribute readers take it: 0 when empty or unreadable.
int64_t decimal(const ustring &text)
{
    // Reading stops at the first character that does not fit, so "12abc" gives 12, and a number
    // out of range is held at the limit of the type.
    return strtoll(text.c_str(), nullptr, 10);
}

double number(const ustring &text)
{
    return strtod(text.c_str(), nullptr);
}

// The entity-decoded value of an attribute of element; false when absent.
bool attrtext(const xml_messagep &element, const ustring &name, ustring &value)
{
    if (element.isnull()) return false;
    ustring raw;
    // On false, value is left as it was, which lets get_backupinfo keep the defaults of its
    // caller.
    if (!element->lookup(name, raw)) return false;
    value = xml_message::unentitify(raw);
    return true;
}

bool istrue(const ustring &text)
{
    // Any other text, including an empty one, counts as false. The words match in any letter case.
    return text.equalnocase(ustring("yes")) || text.equalnocase(ustring("true")) || text == ustring("1");
}
} // namespace

exportstream_xml::exportstream_xml() : root(new xml_message(ustring("exportstream_metainfo"))) {}

// The text may fail to parse, which is why add_section and get_section test root->valid before
// they touch the children.
exportstream_xml::exportstream_xml(const fileref &file) : root(new xml_message(file, false, false, true)) {}

exportstream_xml::exportstream_xml(const ustring &rootname) : root(new xml_message(rootname)) {}

exportstream_xml::~exportstream_xml() = default;

void *exportstream_xml::operator new(size_t size)
{
    return memman::getspace(size, "exportstream_xml");
}

void exportstream_xml::operator delete(void *p, size_t size)
{
    // Space goes back with the same label that operator new gave to memman.
    memman::freespace(p, size, "exportstream_xml");
}

ustring exportstream_xml::sectionname(int32_t kind)
{
    // A number outside the table gives "unassigned" instead of reading past its end.
    return ustring(kind >= 0 && kind < nsections ? sectionnames[kind] : "unassigned");
}

ustring exportstream_xml::attrname(int32_t key)
{
    return ustring(key >= 0 && key < nattrs ? attrnames[key] : "unassigned");
}

int32_t exportstream_xml::sectionkind(const ustring &name)
{
    return lookupname(sectionnames, name);
}

int32_t exportstream_xml::attrkey(const ustring &name)
{
    return lookupname(attrnames, name);
}

// kind serves just to check the name. An element with another name is reported and still added,
// but get_section finds it under its own name and not under kind.
void exportstream_xml::add_section(int32_t kind, const xml_messagep &element)
{
    if (root.isnull() || !root->valid || element.isnull() || !element->valid) return;
    ustring want = sectionname(kind);
    if (!element->name.equalnocase(want)) {
        uapp::outputprint(2, "Export metadata section %s has a name of '%s'", want.c_str(),
                          element->name.c_str());
        debug::print("%s(%s) adding '%s'", KP_FUNC, want.c_str(),
                     element->simage(ustring("\n"), true).c_str());
    }
    root->children.push_back(element);
}

xml_messagep exportstream_xml::get_section(int32_t kind) const
{
    if (root.isnull() || !root->valid) return xml_messagep();
    ustring want = sectionname(kind);
    // The first match wins, so a second section of the same name stays in the tree but is not
    // returned.
    for (const xml_messagep &c : root->children)
        if (!c.isnull() && c->name.equalnocase(want)) return c;
    return xml_messagep();
}

// A selector below 2 prefers the PELD list and falls back to the ZQR list; from 2 upwards the PELD
// list is not considered.
xml_messagep exportstream_xml::filelist_section(int32_t selector) const
{
    if (selector < 2) {
        xml_messagep peld = get_section(MS_ZQR_FILES_XML_PELD);
        if (!peld.isnull()) return peld;
    }
    return get_section(MS_ZQR_FILES_XML_ZQR);
}

zqrfiles_xmlp exportstream_xml::filelist(int32_t selector) const
{
    xml_messagep section = filelist_section(selector);
    if (section.isnull() || section->children.empty() || section->children[0].isnull())
        return zqrfiles_xmlp();
    zqrfiles_xmlp list(new zqrfiles_xml());
    // The list is the first child of the section. It is written out as text and parsed again on
    // each call, so a caller that needs several elements does better to keep the result than to
    // call emd_element_for_stream repeatedly.
    if (!list->loadXmlBackupFileList(section->children[0]->fimage(ustring("\n"), true)))
        return zqrfiles_xmlp();
    return list;
}

emd_elementp exportstream_xml::emd_element_for_stream(int32_t selector, uint32_t stream) const
{
    zqrfiles_xmlp list = filelist(selector);
    return list.isnull() ? emd_elementp() : list->getEmdElementForStream(stream);
}

bool exportstream_xml::backupattr(int32_t key, ustring &value) const
{
    // A missing backup section arrives in attrtext as a null element and gives false, just like a
    // missing attribute.
    return attrtext(get_section(MS_BACKUP), attrname(key), value);
}

uint64_t exportstream_xml::precisetime(const ustring &text)
{
    // Base 0 accepts decimal, hexadecimal with 0x, and octal with a leading 0, unlike the other
    // readers here, which take decimal.
    uint64_t v = strtoull(text.c_str(), nullptr, 0);
    // Values from 1 to 909999999999 go through datetime and come back as ticks. Zero and anything
    // larger are returned unchanged, so 910000000000 stays as it is.
    if (v >= 1 && v <= 909999999999ULL) {
        datetime t;
        t.set(v, true);
        return t.ticks();
    }
    return v;
}

bool exportstream_xml::get_partial(int32_t &state) const
{
    ustring v;
    if (!backupattr(MA_PARTIAL, v)) return false;
    // The stored number is turned round: "0" gives state 2 and "1" gives state 0. Text that is not
    // a number reads as 0 and so gives 2 as well.
    state = decimal(v) == 0 ? 2 : 0;
    return true;
}

bool exportstream_xml::get_totalbytes(double &bytes) const
{
    ustring v;
    if (!backupattr(MA_TOTALBYTES, v)) return false;
    bytes = number(v);
    return true;
}

bool exportstream_xml::get_created(uint64_t &when) const
{
    ustring v;
    if (!backupattr(MA_CREATED_PRECTIME, v)) return false;
    when = precisetime(v);
    return true;
}

bool exportstream_xml::get_expires(uint64_t &when) const
{
    ustring v;
    if (!backupattr(MA_EXPIRES_PRECTIME, v)) return false;
    when = precisetime(v);
    return true;
}

bool exportstream_xml::get_label(rhlLabel &label) const
{
    ustring text;
    if (!backupattr(MA_LABEL, text)) return false;
    ustring v;
    // v is reused for each attribute; backupattr runs before decimal(v), so a missing attribute
    // gives 0 and not the value read before it.
    uint8_t aux1 = backupattr(MA_RHLLABEL_AUX1, v) ? (uint8_t)decimal(v) : 0;
    uint8_t aux2 = backupattr(MA_RHLLABEL_AUX2, v) ? (uint8_t)decimal(v) : 0;
    bool hastaghash = backupattr(MA_RHLLABEL_TAGHASH, v);
    uint8_t taghash = hastaghash ? (uint8_t)decimal(v) : 0;
    // A stored tag hash stands for the tag; without one the stream's tag makes it.
    const char *tagtext = !hastaghash && !tag.empty() ? tag.c_str() : nullptr;
    label = rhlLabel(text.c_str(), tagtext, aux1, aux2);
    // A stored hash of 0 leaves the label as it was built, yet its presence has already kept the
    // tag text out of it.
    if (taghash != 0) label.taghash = taghash;
    return true;
}

// Fields without an attribute keep what the caller put there, so info should hold usable defaults
// beforehand. True means that the section exists, not that any field was filled.
bool exportstream_xml::get_backupinfo(backupinfo &info) const
{
    xml_messagep section = get_section(MS_BACKUP);
    if (section.isnull()) return false;
    ustring v;
    // This flag is read as a number, so "yes" gives false here, while isencrypted below accepts
    // words.
    if (attrtext(section, attrname(MA_NEWFORMAT), v)) info.newformat = number(v) != 0;
    if (attrtext(section, attrname(MA_ISPRESENTBYTES), v)) info.ispresentbytes = (float)number(v);
    if (attrtext(section, attrname(MA_PID), v)) info.pidnum = (uint32_t)decimal(v);
    if (attrtext(section, attrname(MA_PERCENTNEW), v)) info.percentnew = (int8_t)decimal(v);
    if (attrtext(section, attrname(MA_ISENCRYPTED), v)) info.isencrypted = istrue(v);
    if (attrtext(section, attrname(MA_BACKUPTYPE_INTERNAL), v)) {
        ::backuptype t(v);
        // An unknown backup type is reported and skipped; the field keeps its earlier value and
        // the remaining attributes are still read.
        if (t.valid())
            info.backuptype = t;
        else
            uapp::outputprint(2, "<12499>Received '%s' attempting to retrieve exported backuptype",
                              t.error().c_str());
    }
    if (attrtext(section, attrname(MA_ZQRINDEX), v)) info.zqrindex = (uint8_t)decimal(v);
    return true;
}

bool exportstream_xml::get_pluginid(pluginid &id) const
{
    backupinfo info;
    // This call tests that the backup section exists; the id itself is read again below. An absent
    // value or one below 1 still succeeds, with a default pluginid.
    if (!get_backupinfo(info)) return false;
    ustring v;
    id = backupattr(MA_PID, v) && decimal(v) >= 1 ? pluginid((int32_t)decimal(v)) : pluginid();
    return true;
}

bool exportstream_xml::get_appversion(ustring &version, uint8_t &zqrindex) const
{
    backupinfo info;
    // Without a positive plugin number the version is not looked up, even if the archive section
    // has one.
    if (!get_backupinfo(info) || info.pidnum == 0 || (int32_t)info.pidnum < 0) return false;
    xml_messagep archive = get_section(MS_ARCHIVE_INFO);
    if (archive.isnull()) return false;
    // The version is stored as a child with name and value attributes. The first child named
    // appversion decides: if it has no value, the search ends there. The outputs are written on
    // success alone.
    for (const xml_messagep &c : archive->children) {
        ustring name, value;
        if (c.isnull() || !attrtext(c, ustring("name"), name) || !name.equalnocase(ustring("appversion")))
            continue;
        if (!attrtext(c, ustring("value"), value)) return false;
        version = value;
        zqrindex = info.zqrindex;
        return true;
    }
    return false;
}

bool exportstream_xml::is_backup_equal_or_newer_to(int release) const
{
    ustring text;
    // Here the version is an attribute of the section itself, not a child as in get_appversion.
    // The archive section goes first, and the backup section is asked when that has none.
    if (!attrtext(get_section(MS_ARCHIVE_INFO), attrname(MA_APPVERSION), text) &&
        !attrtext(get_section(MS_BACKUP), attrname(MA_APPVERSION), text))
        return false;
    debug::print("%s() - backup was created by client version %s", KP_FUNC, text.c_str());
    versionnumber backup(text);
    if (!backup.isset()) {
        uapp::outputprint(2, "Backup created by Veltrane Data Manager version \"%s\"is invalid.",
                          text.c_str());
        return false;
    }
    const char *releasetext = versionnumber::releasetext(release);
    if (versionnumber(ustring(releasetext)) < backup) return true;
    uapp::outputprint(2, "Backup created with Veltrane Data Manager version '%s' is older than %s",
                      text.c_str(), releasetext);
    return false;
}

bool exportstream_xml::is_reference_allowed() const
{
    ustring text;
    uint8_t zqrindex = 0;
    // An unknown version allows the reference; refusal needs positive proof that the backup is an
    // affected one.
    if (!get_appversion(text, zqrindex)) return true;
    std::string whole(text.c_str());
    size_t dash = whole.rfind('-');
    std::string left = dash == std::string::npos ? whole : whole.substr(0, dash);
    // The part after the last dash is replaced by 1, so that all builds of a release compare
    // equal: "7.0.100-200" becomes "7.0.100-1" and matches, whereas "7.1.100-50" does not and is
    // allowed.
    versionnumber release(ustring((left + "-1").c_str()));
    versionnumber affected(ustring("7.0.100-1"));
    if (!(release == affected) || !release.isset() || !affected.isset()) return true;
    versionnumber backup(text);
    if (zqrindex == 0 || !backup.isset()) return true;
    // With a nonzero zqrindex, build 200 of that release is refused, and so is build 336 itself,
    // because the comparison is strict; build 337 is allowed.
    if (versionnumber(ustring("7.0.100-336")) < backup) return true;
    uapp::outputprint(2, "Reference to backup created with Veltrane Data Manager version '%s'", text.c_str());
    return false;
}

bool exportstream_xml::is_newer_than_7_1_100() const
{
    ustring text;
    uint8_t zqrindex = 0;
    if (!get_appversion(text, zqrindex)) return false;
    versionnumber backup(text);
    // An unknown or unreadable version counts as not newer, the opposite default to
    // is_reference_allowed. The limit is the text of release 9, and a version equal to it gives
    // false.
    return backup.isset() && versionnumber(ustring(versionnumber::releasetext(9))) < backup;
}
