// Seeds of the GUID text target, made by our own printer: new GUIDs and the
// basic-data partition type, braced, unbraced and in upper case, and some
// cut short.
#include "agent/backup/vhdx/Guid.h"

#include <algorithm>
#include <string>

void guidseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    const Guid basicData = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
    Guid made;
    CreateGuid(&made);
    char text[GUID_TEXT_SIZE];
    for (const Guid *g : {&basicData, (const Guid *)&made}) {
        GuidToString(g, text);
        std::string s = text, name = g == &basicData ? "basicdata" : "new";
        put("corpus", "guid_text", name, s);
        put("corpus", "guid_text", name + "-unbraced", s.substr(1));
        std::string upper = s;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        put("corpus", "guid_text", name + "-upper", upper);
        put("corpus", "guid_text", name + "-cut", s.substr(0, 20));
    }
}
