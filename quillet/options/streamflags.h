// The option kinds of the main option table that need a value grammar of
// their own: the stream formats (by name, or by a switch that selects one),
// the descriptor number that names a stream, the restore and backup policy
// choices, the database mode, and the deprecated keep-old-files switch. Also
// the stream format numbers and their names, which the backup run uses to
// name formats in its messages.
//
// Stream formats: 0 none, 1 tar, 4 ndmp-qlx/ovqtar, 5 pax, 7 oqpax,
// 8 savestream, 9 ndmp-netapp/dump, 10 ndmp-garnetta/garnetta, 11 qmsf,
// 12 raw, 13 ndmp-zfs/zfs, 14 tidewrit; 2, 3, 6 and any other number have no
// name. The first name of a number is its canonical one.
//
// Thread safety: options are parsed on the thread that builds the option
// set. The first stream-format lookup fills a shared table; until it is
// filled, lookups are expected on one thread at a time.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/options/baseflag.h"

#include <stdint.h>

// The names of stream format n in order; one empty element for a number
// without names.
stringlist streamformatnames(int32_t n);
// The canonical name of stream format n; empty when it has none.
ustring streamformatname(int32_t n);
// The number whose name is name (already lower-cased); 0 when none is.
int32_t streamformatnumber(const ustring &name);

// A stream format by name, any letter case; an unknown name stores 0 and is
// reported with the list of canonical names.
class streamformatflag : public intflag
{
  public:
    streamformatflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~streamformatflag() override;

    bool parse(const char *text, uflags &flags) override;
    // The value text in brackets.
    ustring defaulttext() const override;
    ustring uitype() const override;
    // The canonical name of the bound number.
    ustring valuetext() const override;
};

// The shared behaviour of the choice kinds: a value is one of a fixed list of
// names (exact comparison) and stands for its position in the list.
class choiceflag : public intflag
{
  public:
    // names: count names (static texts), name i standing for the number i;
    // badvalue: the message of a name not in the list, with %s for the value.
    choiceflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial,
               const char *const *names, int32_t count, const char *badvalue);
    ~choiceflag() override;

    bool parse(const char *text, uflags &flags) override;
    // The value text in brackets.
    ustring defaulttext() const override;
    ustring uitype() const override;
    // The name of the bound number; "unknown" outside the list.
    ustring valuetext() const override;

  private:
    const char *const *names; // the vocabulary, by number
    int32_t count;            // names in the vocabulary
    const char *badvalue;     // message format of an unknown name
};

// When existing files are overwritten on restore: "never" 0, "always" 1,
// "newname" 2, "modified" 3, "newest" 4.
class existingfileflag : public choiceflag
{
  public:
    existingfileflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~existingfileflag() override;
};

// How open files are restored: "never" 0, "deferred" 1, "newname" 2, "newest" 3.
class openfileflag : public choiceflag
{
  public:
    openfileflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~openfileflag() override;
};

// The state a backup is set to: "begin" 0, "partial" 1, "onetime" 2, "final" 3.
class backstateflag : public choiceflag
{
  public:
    backstateflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~backstateflag() override;
};

// The database mode of BMC backups and restores: "none" 0, "sqlserver" 1,
// "udb" 2, "sybase" 3, "oracle" 4.
class bmcflag : public choiceflag
{
  public:
    bmcflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial);
    ~bmcflag() override;
};

// The deprecated keep-old-files switch, written onto the existing-file policy:
// on (empty, "on", "true") is "never" 0, off ("off", "false") "always" 1; any
// letter case. The policy keeps its value at construction.
class deprecatedkeepoldfilesflag : public intflag
{
  public:
    deprecatedkeepoldfilesflag(int32_t *policy, const ustring &name, const ustring &help, int level);
    ~deprecatedkeepoldfilesflag() override;

    bool parse(const char *text, uflags &flags) override;
};

// A switch that also selects a stream format: on sets the format variable to
// onformat, off to 0. Several may share one format variable; the last one
// parsed decides.
class boolstreamformatflag : public boolflag
{
  public:
    // The switch starts off; format keeps its value.
    boolstreamformatflag(int32_t *format, const ustring &name, const ustring &help, int level,
                         int32_t onformat);
    ~boolstreamformatflag() override;

    bool parse(const char *text, uflags &flags) override;

  private:
    bool on;           // the switch itself (the bound variable of boolflag)
    int32_t onformat;  // format set when the switch is on
    int32_t offformat; // format set when it is off (0)
    int32_t *format;   // the stream format variable
};

// The deprecated descriptor number of a stream: N (decimal) names the stream
// "&N" unless a stream was named already. The stream text keeps its value at
// construction.
class streamfdbackcompatflag : public stringflag
{
  public:
    streamfdbackcompatflag(ustring *stream, const ustring &name, const ustring &help, int level);
    ~streamfdbackcompatflag() override;

    bool parse(const char *text, uflags &flags) override;
};
