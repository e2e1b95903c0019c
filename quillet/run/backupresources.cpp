// The backup resources document.
#include "quillet/run/backupresources.h"

void create_backup_resources(xml_messagep &doc)
{
    xml_message *m = new xml_message(ustring("resource_identifier_list"));
    doc = xml_messagep(m);
    m->setattr(ustring("ver"), ustring("1"));
}

bool backup_resources_empty(const xml_messagep &doc)
{
    return doc.isnull() || doc->children.empty();
}

fileref backup_resources_text(const xml_messagep &doc)
{
    // This test also covers a null handle, so the call below has an element to work on.
    if (backup_resources_empty(doc)) return fileref();
    return doc->fimage(ustring("\n"), false);
}
