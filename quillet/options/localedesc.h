// locale: the host's locale as a small XML element "locale" (platform, the
// process's character-type locale and the output of /usr/bin/locale), stored
// by a backup as "locale.xml", and the reading of such a description back
// into a map of variable to value.
//
// Thread safety: state_xml runs a child program and reads the process locale;
// fromxml and lang work on their arguments only.
#pragma once

#include "quillet/base/strassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"

class locale
{
  public:
    // The description of this host as XML text. Never fails: without the
    // program the element holds its attributes only.
    static fileref state_xml();
    // The same with another locale program (for hosts that lack the usual one).
    static fileref state_xml(const upath &program);
    // The map of a stored description: the text's NAME=value lines, then the
    // attributes (which win). Empty for empty, unparsable or foreign input.
    // The caller deletes the map.
    static strassoc *fromxml(const fileref &xml);
    // The value of "LANG"; empty when absent.
    static ustring lang(const strassoc &map);
};
