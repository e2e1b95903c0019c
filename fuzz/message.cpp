// The protocol message header as the socket layer takes it from a peer: the
// short header, the long tail when flag X says there is one, and the rest as
// the data part. Everything a receiver looks at is read: the size checks, the
// table look-ups of the number, the error name, the flag text and the line
// every log entry about a message prints.
#include "quillet/protocol/message.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/io/fileref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < msg::SHORTHEADER) return 0;
    message m = message::newbody(0);
    msg *body = m.ensure_body();
    memcpy(&body->hdr, data, msg::SHORTHEADER);
    size_t used = msg::SHORTHEADER;
    if (body->hdr.flags & message::FLAG_X) {
        if (size < msg::LONGHEADER) return 0;
        memcpy(&body->hdr, data, msg::LONGHEADER);
        used = msg::LONGHEADER;
    }
    kpfuzz::check(body->headersize() == used, "header size follows flag X");
    size_t rest = size - used;
    if (!message::checkmsgsize((uint32_t)size)) return 0;
    if (rest > 0) {
        fileref part;
        part.create_filemem_copy(data + used, (uint32_t)rest);
        m.setdata(part);
    }

    (void)m.name();
    (void)m.errorname();
    (void)message::errortext(m.error());
    (void)m.flagstext();
    (void)m.image();
    (void)m.isok();
    (void)m.isclientonly(false);
    (void)m.targetdiffers();
    (void)m.priority();
    (void)m.priorityclass();
    (void)m.flagvalue();
    (void)m.ismanage();
    (void)m.iswaitforstripetosync();
    (void)m.iscontrollermessage();
    (void)m.isupdatemessage();
    for (int i = -1; i <= 7; i++)
        (void)m.arg(i);

    // A reply copies the request's body; the copy must print the same.
    message copy;
    copy.copybody(m, true);
    kpfuzz::check(copy.image() == m.image(), "a copied body prints the same");
    return 0;
}
