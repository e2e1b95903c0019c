// Texts of the /proc files and of a process's stat file, as the kernel hands
// them over: the first byte picks the reader, the rest is the file's content.
// Every reader must take any text without reading past it; the values it
// finds are used as the engine uses them (XML forms, the debug lines).
#include "quillet/base/hostinfo.h"
#include "quillet/base/procinfo.h"

#include "fuzz/enginestart.h"
#include "quillet/base/ustring.h"

#include <libxml/tree.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::string bytes((const char *)data + 1, size - 1);
    ustring text(bytes.data(), (int)bytes.size());
    xmlNodePtr parent = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("host"));
    switch (data[0] % 13) {
    case 0: procinfo::meminfo(text).toxml(parent); break;
    case 1: procinfo::version(text).toxml(parent); break;
    case 2: procinfo::loadavg(text).toxml(parent); break;
    case 3: procinfo::stat(text).toxml(parent); break;
    // No device nodes are opened for fuzzed names.
    case 4: procinfo::diskstats(text, "/nonexistent/fuzz/dev/"); break;
    case 5: procinfo::vmstat{text}; break;
    case 6: procinfo::netstat{text}; break;
    case 7: procinfo::netsnmp{text}; break;
    case 8: procinfo::netdev(text).toxml(parent); break;
    case 9: procinfo::uptime(text).toxml(parent); break;
    case 10: procinfo::procstatus{text}; break;
    case 11: procinfo::cpuinfo{text}; break;
    default: {
        processinfo p(0);
        p.parse(1, bytes.c_str());
        break;
    }
    }
    xmlFreeNode(parent);
    return 0;
}
