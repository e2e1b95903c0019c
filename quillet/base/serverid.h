// tvqdid: the identity of one dedup server instance: the time it was
// created (seconds) and the hardware address of one of its network
// interfaces (6 bytes in an 8-byte field, the last 2 zero). Text form
// "<time>@XX:XX:XX:XX:XX:XX". Also the small operations on the 6-byte
// hardware address it carries.
//
// Thread safety: a plain value.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

namespace hwaddr
{
bool equal(const uint8_t *a, const uint8_t *b);
// Byte-wise order over the 6 bytes: negative, 0 or positive.
int compare(const uint8_t *a, const uint8_t *b);
bool iszero(const uint8_t *a);
// XOR of the 6 bytes.
uint8_t hash(const uint8_t *a);
// "%02X:%02X:%02X:%02X:%02X:%02X".
ustring text(const uint8_t *a);
// The address of the interface "eth<number>" into out (8 bytes, the last 2
// zero); false when there is no such interface.
bool ofinterface(unsigned number, uint8_t *out);
} // namespace hwaddr

#pragma pack(push, 1)
class tvqdid
{
  public:
    static const tvqdid none;

    tvqdid() { clear(); }
    tvqdid(uint32_t created, const uint8_t address8[8]);
    // "<decimal time>@<address>". A left part that is not all digits gives
    // zero silently; a malformed address throws
    // server_exception(MSG_ERR_INVALID_PARAMETERS).
    explicit tvqdid(const ustring &text);

    void clear();
    ustring image() const;
    // Create time set and address not all zero.
    bool isvalid() const;
    // Times must agree; addresses must agree unless one is zero (then the
    // time alone decides, with a trace line).
    bool operator==(const tvqdid &o) const;

    uint32_t createtime;
    uint8_t address[8];
};
#pragma pack(pop)
static_assert(sizeof(tvqdid) == 12, "server identity image");
