// The server protocol layer's exception.

#include "quillet/base/server_exception.h"

#include "quillet/base/messagenumbers.h"

server_exception::server_exception(int32_t code) : uexception(code, std::string()), errorcode(code)
{
    settext(text().tostdstring());
}

server_exception::~server_exception() = default;

ustring server_exception::text() const
{
    return ustring::sprintf("server_exception(%s)", msgerr_name(errorcode).c_str());
}

ustring msgerr_name(int code)
{
    switch (code) {
#define VQD_MSGERR_NAME(number, name)                                                                        \
    case number:                                                                                             \
        return ustring(#name);
        VQD_MESSAGE_ERRORS(VQD_MSGERR_NAME)
#undef VQD_MSGERR_NAME
    default:
        return ustring::sprintf("error (%d)", code);
    }
}
