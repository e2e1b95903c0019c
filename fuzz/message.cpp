// The protocol message header as the socket layer takes it from a peer: the
// short header, the long tail when flag X says there is one, and the rest as
// the data part. Everything a receiver looks at is read: the size checks, the
// table look-ups of the number, the error name, the flag text and the line
// every log entry about a message prints.
#include "quillet/protocol/message.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/messagebytes.h"
#include "quillet/base/fileref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    message m;
    size_t used = kpfuzz::messagefrombytes(data, size, m);
    if (used == 0) return 0;
    kpfuzz::check(m.ensure_body()->headersize() == used, "header size follows flag X");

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
