// versionnumber: a release number of the engine, major.minor.service-build,
// optionally followed by _B<suffix build>, _HF<hot fix> and _<text>. Parsed
// from text (any error leaves every field 0), compared and printed.
//
// A value type; const methods may be called from several threads.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

class versionnumber
{
  public:
    enum { TEXTSIZE = 32 };

    versionnumber();
    versionnumber(uint16_t major, uint16_t minor, uint16_t service, uint16_t build);
    // Parses text; on any error the version stays all zero.
    explicit versionnumber(const ustring &text);

    // (major or minor not 0) and build not 0: 7.1.0-0 is not set.
    bool isset() const;
    // Every field equal, the 32 text bytes included.
    bool operator==(const versionnumber &o) const;
    bool operator!=(const versionnumber &o) const { return !(*this == o); }
    // By major, minor, service, build and suffix build; hot fix and text not compared.
    bool operator<(const versionnumber &o) const;
    // "%hu.%hu.%hu-%hu".
    ustring basetext() const;
    // basetext, then "_B%hu", "_HF%u" and "_%s" for the parts that are set.
    ustring text() const;
    // The releases 1 to 10 ("6.0.0-0" ... "7.2.100-0"); "x.x.x-x" for any other index.
    static const char *releasetext(int index);

    uint16_t major, minor, service, build; // M.m.s-b
    uint16_t suffixbuild;                  // _B part, 0 when absent
    uint32_t hotfix;                       // _HF part, 0 when absent
    char suffix[TEXTSIZE];                 // _text part, zero-padded, not always zero-terminated
};
