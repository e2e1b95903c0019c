// A protocol message as the socket layer takes it from a peer: the short
// header, the long tail when flag X says there is one, and the rest as the
// data part.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/protocol/message.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace kpfuzz
{

// Fills m from size bytes at data; the header bytes taken, or 0 when the
// bytes are too short for the header or too long for a message.
inline size_t messagefrombytes(const uint8_t *data, size_t size, message &m)
{
    if (size < msg::SHORTHEADER) return 0;
    m = message::newbody(0);
    msg *body = m.ensure_body();
    memcpy(&body->hdr, data, msg::SHORTHEADER);
    size_t used = msg::SHORTHEADER;
    if (body->hdr.flags & message::FLAG_X) {
        if (size < msg::LONGHEADER) return 0;
        memcpy(&body->hdr, data, msg::LONGHEADER);
        used = msg::LONGHEADER;
    }
    if (!message::checkmsgsize((uint32_t)size)) return 0;
    if (size > used) {
        fileref part;
        part.create_filemem_copy(data + used, (uint32_t)(size - used));
        m.setdata(part);
    }
    return used;
}

} // namespace kpfuzz
