// server_exception: the exception of the server protocol layer. It carries a
// message error code (msgerror) and is thrown by the packers on a request they
// cannot read and by the message queue on a message it refuses.
//
// Thread safety: a value; build it and read it on any thread.
#pragma once

#include "quillet/base/messagenumbers.h"
#include "quillet/base/platerror.h"
#include "quillet/base/ustring.h"

#include <stdint.h>

// Error codes of a reply's error byte (MSG_ERR_NONE, MSG_ERR_CORRUPT_DATA, ...).
#define VQD_MSGERR_CONSTANT(number, name) name = number,
enum msgerror : uint8_t { VQD_MESSAGE_ERRORS(VQD_MSGERR_CONSTANT) };
#undef VQD_MSGERR_CONSTANT

class server_exception : public uexception
{
  public:
    // An exception with the error code (MSG_ERR_*); records the call stack.
    explicit server_exception(int32_t code);
    ~server_exception() override;

    // "server_exception(%s)" with the code's error name, as in
    // server_exception(MSG_ERR_INVALID_PARAMETERS).
    virtual ustring text() const;
    int32_t code() const { return errorcode; }

  private:
    int32_t errorcode; // MSG_ERR_* code
};

// The name of an error code, or "error (%d)" for a code without one.
ustring msgerr_name(int code);
