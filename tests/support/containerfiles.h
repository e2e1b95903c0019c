// The files of a QMSF container read back through the engine's reader: name,
// content and permission bits of each file, in stream order.
#pragma once

#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"

#include <map>
#include <stdint.h>
#include <string>

namespace kptest
{

struct containerfile {
    std::string data;
    uint16_t mode = 0;
};

// Reads at most limit objects; the reader's error code is left in *error.
inline std::map<std::string, containerfile> containerfiles(const fileref &f, int limit, int *error = nullptr)
{
    ucontainer::basep c(new qmsf_container(f, 0x2, 2, 1, nullptr, false));
    std::map<std::string, containerfile> files;
    for (int guard = 0; guard < limit; guard++) {
        udirelemp e;
        fileoffset size = 0;
        if (c->getobj(e, size) != 0) break;
        if (e->isdir() || e->isAscend()) continue;
        std::string content;
        for (;;) {
            fileref piece;
            int rc = c->getdata(65536, piece);
            ustring u;
            piece.getdata(u);
            content.append(u.c_str(), (size_t)u.length());
            if (rc != 0) break;
        }
        files[e->getname().c_str()] = {content, (uint16_t)(e->get_mode() & 07777)};
    }
    if (error != nullptr) *error = c->get_error();
    return files;
}

} // namespace kptest
