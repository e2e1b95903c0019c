// staticmessageinfo: the process-wide table of the server protocol's message
// numbers: a name, a priority value and 15 attributes for each of the 480
// numbers (a number of 480 or more reads row 479).
//
// The socket library builds the table when it starts and frees it at its
// shutdown. A look-up while the table is not built builds it first, so that a
// message named before the socket library starts (or after it stopped) gets
// its row rather than a null table.
//
// Thread safety: build and free are serialised by one mutex; rows are only
// read once built. Freeing while another thread still reads rows is the
// caller's error, as with any shutdown.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

// One row of the table.
class messageinfo
{
  public:
    enum { ATTRIBUTES = 15 };

    // The default row of a number without a name: "UNKNOWN(number)",
    // priority 0, every attribute false but attribute 11.
    explicit messageinfo(uint32_t number);
    // A named row: priority 31 when attribute 12 is set, else 26 when
    // attribute 13 is set, else 0.
    messageinfo(const char *name, const bool attributes[ATTRIBUTES]);

    ustring name;               // the message's name
    uint32_t pri;               // priority value (printed as pri)
    bool attribute[ATTRIBUTES]; // attributes 0 to 14
};

class staticmessageinfo
{
  public:
    enum { ROWS = 480 };

    // Builds the table once; nothing when it is already built.
    static void build();
    // Destroys the rows; the table counts as not built afterwards.
    static void free();
    static bool isbuilt();
    // The row of number (row 479 for 480 and more), building the table when needed.
    static const messageinfo &row(uint32_t number);
};
