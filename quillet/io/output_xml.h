// output_xml: one structured output record of the engine (a message header,
// a log header, a message or a log line) held as an xml_message whose element
// name is the record's type and whose attributes are its fields, among them
// the numbered arguments "arg1", "arg2", ... of a formatted message. The
// output object builds one per record through the typed setters; the readers
// take a record apart again.
//
// Thread safety: one record is built and read by one thread; the attribute
// map of the held element locks itself.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/xml_message.h"

#include <stdint.h>

class output_xml : public countptr
{
  public:
    // Record types (the element names).
    enum mtype {
        none = 0,
        unknown = 1,
        msgheader = 2,
        logheader = 3,
        msg = 4,
        log = 5,
        end_of_mtype_enum = 6
    };
    // Attribute kinds (the attribute names; arg is numbered).
    enum mattr {
        a_none = 0,
        a_id = 1,
        a_platform = 2,
        a_process_id = 3,
        a_version = 4,
        a_tz = 5,
        a_language = 6,
        a_region = 7,
        a_txt = 8,
        a_sev = 9,
        a_timestamp = 10,
        a_level = 11,
        a_arg = 12,
        a_encoding = 13,
        a_path = 14,
        a_interim = 15,
        a_env_locale_cs = 16,
        end_of_mattr_enum = 17
    };

    // The name of a type; "unassigned" outside the table.
    static ustring mtypename(int type);
    // The name of an attribute kind ("arg%d" with argnumber for arg);
    // "unassigned" outside the table.
    static ustring mattrname(int kind, int argnumber = 0);
    // The type of a name; unknown for any other name.
    static mtype mtypefromname(const ustring &name);

    // An element named by the type, no attributes.
    explicit output_xml(mtype type);
    // A record read from text (parsed when it has more than 2 characters).
    explicit output_xml(const ustring &text);
    // "version", "encoding", "language", "region".
    output_xml(mtype type, const ustring &version, const ustring &encoding, const ustring &language,
               const ustring &region);
    // "process_id", "version", "tz", "env-locale-cs" (when the locale's
    // character set is known), "platform".
    output_xml(mtype type, const ustring &processid, const char *version, const ustring &tz,
               const ustring &platform);
    // "id", "txt".
    output_xml(mtype type, int id, const ustring &text);
    // "id".
    output_xml(mtype type, int id);
    // "id", "sev", "timestamp", and "level" when level is 1 or more.
    output_xml(mtype type, int id, int severity, int64_t timestamp, int level);
    ~output_xml() override;

    // Setters: the value's text under the kind's name (escaped on store); for
    // arg the argument counter then moves on.
    void set(mattr kind, const ustring &value);
    void set(mattr kind, const char *value) { set(kind, ustring(value)); }
    void set(mattr kind, int16_t value);
    void set(mattr kind, int value);
    void set(mattr kind, int64_t value);
    void set(mattr kind, uint16_t value);
    void set(mattr kind, uint32_t value);
    void set(mattr kind, uint64_t value);
    void set(mattr kind, double value);
    // Fixed point with precision decimals.
    void set(mattr kind, double value, int precision);
    void set(mattr kind, bool value);

    // Readers.
    mtype gettype() const;
    // Not unknown and the element's last parse succeeded.
    bool isvalid() const;
    bool istype(mtype type) const;
    bool hasattr(mattr kind) const;
    bool hasarg(int number) const;
    int getint(mattr kind) const;
    unsigned getuint(mattr kind) const;
    double getdouble(mattr kind) const;
    int getargint(int number) const;
    unsigned getarguint(int number) const;
    double getargdouble(int number) const;
    // The stored value with entities decoded; "" when absent.
    ustring getstring(mattr kind) const;
    ustring getargstring(int number) const;
    int64_t getlong(mattr kind) const;
    int64_t getarglong(int number) const;
    // Absent or empty: def; with def true only "no", "false", "0" give false,
    // with def false only "yes", "true", "1" give true (ignoring case).
    bool getbool(mattr kind, bool def) const;
    bool getargbool(int number, bool def) const;

    // The held record.
    const xml_messagep &message() const { return record; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    void setvalue(mattr kind, const ustring &text);
    static bool boolof(const xml_message &m, const ustring &name, bool def);

    int32_t argcounter;  // number the next arg gets; starts at 1
    xml_messagep record; // the held record
};

typedef refcounter<output_xml> output_xmlp;
