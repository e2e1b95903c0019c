// exportstream_xml: the export metadata of a backup, one XML document whose
// root ("exportstream_metainfo") holds sections: the archive information with
// the application version that made the backup, the workorder, the backup
// record, the build, the option settings, the command line, the location and
// the appliance's file list of the backup. The class adds sections and answers
// what the backup engine asks of a document: label, times, sizes, partial
// state, plug-in, the backup record and whether the application version that
// wrote the backup is recent enough.
//
// A document may come from another host: every attribute is read with its
// entities decoded, numbers that do not read are 0, and a document that is not
// valid XML answers false to every question. Nothing here throws.
//
// Thread safety: a document is built by one thread and then only read; the
// name tables are built once on first use and may be read from any thread.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/emd_element.h"
#include "quillet/base/pluginid.h"
#include "quillet/base/fileref.h"
#include "quillet/base/xml_message.h"
#include "quillet/direlem/roothashlist.h"
#include "quillet/container/zqrfiles_xml.h"

#include <stdint.h>

class exportstream_xml : public countptr
{
  public:
    // Section kinds; the section's element is named by sectionname.
    enum msection : int32_t {
        MS_NONE = 0,
        MS_ERROR = 1,
        MS_ARCHIVE_INFO = 2,
        MS_WORKORDER = 3,
        MS_BACKUP = 4,
        MS_LOCATION = 5,
        MS_BUILD = 6,
        MS_FLAGSETTINGS = 7,
        MS_COMMANDLINE = 8,
        MS_ZQR_FILES_XML_PELD = 9,
        MS_ZQR_FILES_XML_ZQR = 10,
        MS_END = 11
    };
    // Attribute keys of the sections; the attribute is named by attrname.
    enum mattr : int32_t {
        MA_NONE = 0,
        MA_ERROR,
        MA_FLAGS,
        MA_PID,
        MA_PIDNUM,
        MA_NEWFORMAT,
        MA_ISPRESENTBYTES,
        MA_PERCENTNEW,
        MA_ISENCRYPTED,
        MA_LABEL,
        MA_RHLLABEL_TAGHASH,
        MA_RHLLABEL_AUX1,
        MA_RHLLABEL_AUX2,
        MA_LABELNUM,
        MA_CREATED,
        MA_CREATED_PRECTIME,
        MA_TOTALBYTES,
        MA_EXPIRES,
        MA_EXPIRES_PRECTIME,
        MA_RETENTIONTYPE,
        MA_PARTIAL,
        MA_BACKUPTYPE,
        MA_BACKUPTYPE_INTERNAL,
        MA_ZQRINDEX,
        MA_BACKUPTAG,
        MA_SAVESETID,
        MA_APPVERSION,
        MA_APPCONSISTENT,
        MA_TIER,
        MA_END = 29
    };

    // An empty document: root element "exportstream_metainfo".
    exportstream_xml();
    // The document parsed from a file object's content; a document that does
    // not parse leaves a root that is not valid.
    explicit exportstream_xml(const fileref &file);
    // An empty document whose root element is called rootname.
    explicit exportstream_xml(const ustring &rootname);
    ~exportstream_xml() override;

    // The name of a section kind / attribute key; "unassigned" out of range.
    static ustring sectionname(int32_t kind);
    static ustring attrname(int32_t key);
    // The number of a section / attribute name (any case); 1 (error) when unknown.
    static int32_t sectionkind(const ustring &name);
    static int32_t attrkey(const ustring &name);

    // Appends element to the root (warned about when its name is not the
    // kind's); nothing for an absent or invalid element or an invalid root.
    void add_section(int32_t kind, const xml_messagep &element);
    // The first root child named as the kind's section; empty when none.
    xml_messagep get_section(int32_t kind) const;
    bool has_section(int32_t kind) const { return !get_section(kind).isnull(); }
    // The appliance file-list section: "zqr_files_xml_peld" for a selector
    // below 2 when present, else "zqr_files_xml_zqr".
    xml_messagep filelist_section(int32_t selector) const;
    // The file list the section holds as its first child; empty when there is
    // none or it does not load.
    zqrfiles_xmlp filelist(int32_t selector) const;
    // The file list's entry of a stream; empty without a file list.
    emd_elementp emd_element_for_stream(int32_t selector, uint32_t stream) const;

    // ---- readers of the "backup" section: false, output untouched, when the
    // root is invalid, the section is missing or (single values) the
    // attribute is missing ----
    // 2 when "partial" reads 0, else 0.
    bool get_partial(int32_t &state) const;
    bool get_totalbytes(double &bytes) const;
    // Engine time units; a value that looks like Unix seconds is converted.
    bool get_created(uint64_t &when) const;
    bool get_expires(uint64_t &when) const;
    bool get_label(rhlLabel &label) const;
    // Fills the fields the section carries; the others stay as the caller set them.
    bool get_backupinfo(backupinfo &info) const;
    // The plug-in id of a "pid" of 1 or more; else the empty id (and still true).
    bool get_pluginid(pluginid &id) const;

    // The version text of "archive_info" and the record's zqrindex; false
    // unless the record has a pid above 0 and the version is there.
    bool get_appversion(ustring &version, uint8_t &zqrindex) const;
    // Whether the version that made the backup is newer than release index's
    // (versionnumber::releasetext); false, warned, for an older or invalid one.
    bool is_backup_equal_or_newer_to(int release) const;
    // False, warned, for a backup of a 7.0.100 build up to 336 on an appliance
    // index above 0: it must not be referenced; true otherwise.
    bool is_reference_allowed() const;
    // Whether the version that made the backup is newer than 7.1.100-0.
    bool is_newer_than_7_1_100() const;

    // A precise time from text: decimal, "0x" hexadecimal or leading-0 octal;
    // 1 to 909999999999 are Unix seconds, other values engine time units.
    static uint64_t precisetime(const ustring &text);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    xml_messagep root; // the document's root element
    ustring tag;       // feeds the label's tag hash; set by no operation here

  private:
    // The "backup" section's attribute, entities decoded; false when absent.
    bool backupattr(int32_t key, ustring &value) const;
};

typedef refcounter<exportstream_xml> exportstream_xmlp;
