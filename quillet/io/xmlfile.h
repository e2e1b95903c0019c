// An XML file read from disk into a parsed message.
#pragma once

#include "quillet/base/xml_message.h"

// Reads and parses the file at path (session tickets searched); null, with an
// error naming kind when kind is not empty, when it cannot be opened.
xml_messagep read_xmlfile(const ustring &path, const ustring &kind);
