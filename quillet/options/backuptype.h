// The kind of a backup (backuptype, 0 to 13) and how consistent its data are
// (appconsistenttype, 0 to 4), with their name tables. Root-hash list records
// carry both as numbers; listings and XML forms print their names.
//
// An invalid number or name does not throw: the value keeps its default and
// carries an error text that the caller prints.
//
// Thread safety: plain values, used by one thread at a time; the static
// tables may be read from any thread.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

class backuptype
{
  public:
    // The highest valid type number.
    static constexpr uint32_t last = 13;

    // Type 0, no error.
    backuptype() : kind(0) {}
    // The low 8 bits of number; above 13: type 0 and the error
    // "Invalid backup type: %u" (with the low 8 bits).
    explicit backuptype(uint32_t number);
    // The first name of the table equal to text (any case); none: type 0 and
    // the error "Invalid backup type: %s".
    explicit backuptype(const ustring &text);

    uint32_t type() const { return kind; }
    // Empty while the value is valid.
    const ustring &error() const { return errortext; }
    bool valid() const { return errortext.empty(); }
    // The table names of this type.
    ustring name() const { return name(kind); }
    ustring displayname() const { return displayname(kind); }

    // "unknown", "incremental", ... for 0 to 13; "undefined(%u)" above.
    static ustring name(uint32_t type);
    // "Unknown", "Incremental", ... for 0 to 13; "Unknown" above.
    static ustring displayname(uint32_t type);

  private:
    uint32_t kind;     // 0 to 13
    ustring errortext; // what was rejected; empty when valid
};

class appconsistenttype
{
  public:
    // The highest valid value.
    static constexpr uint32_t last = 4;

    // Value 0, no error.
    appconsistenttype() : kind(0) {}
    // The low 8 bits of number; above 4: value 0 and the error
    // "Invalid app-consistent type(s): %u" (with the low 8 bits).
    explicit appconsistenttype(uint32_t number);

    uint8_t value() const { return kind; }
    // Empty while the value is valid.
    const ustring &error() const { return errortext; }
    bool valid() const { return errortext.empty(); }
    // The name of this value.
    ustring text() const { return text(kind); }

    // "not_available" 0, "unknown" 1, "app" 2, "file" 3, "crash" 4; the empty
    // text above.
    static ustring text(uint32_t value);
    // The same names; "not_available" above 4.
    static ustring name(uint32_t value);
    // The value whose name equals text (any case); false when none does.
    static bool parse(const ustring &text, uint8_t &kind);
    // "unknown, app, file, crash": the choices shown for a bad option value.
    static ustring choices();

  private:
    uint8_t kind;      // 0 to 4
    ustring errortext; // what was rejected; empty when valid
};
