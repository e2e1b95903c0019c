// The backup resources document of a run: an XML element
// "resource_identifier_list" (attribute "ver" = "1") whose children list the
// resources related to the backup. The context makes it empty when it is
// built; the hidden metadata directory stores it as "backup_resources.xml"
// when it holds any element. A null handle counts as an empty document.
//
// Thread safety: the document is built by one thread; see xml_message.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/base/xml_message.h"

// Sets doc to a new empty document.
void create_backup_resources(xml_messagep &doc);
// True when doc is null or its root has no child elements.
bool backup_resources_empty(const xml_messagep &doc);
// The document as XML text with "\n" between elements; an empty handle when
// there is nothing to store.
fileref backup_resources_text(const xml_messagep &doc);
