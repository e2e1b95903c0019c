// The server protocol layer's exception.

#include "quillet/base/server_exception.h"

#include "quillet/protocol/message.h"

server_exception::server_exception(int32_t code) : errorcode(code) {}

server_exception::server_exception(const message &m) : errorcode(m.error()) {}

server_exception::~server_exception() = default;

ustring server_exception::text() const
{
    return ustring::sprintf("server_exception(%s)", msgerr_name(errorcode).c_str());
}
