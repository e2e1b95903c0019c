// The agent layer's exception base and its system-failure class.
#include "agentbase/appcommon/msgException.h"

namespace libappcommon
{

msgException::msgException(const char *message) : message_(new std::string(message != nullptr ? message : ""))
{
}

msgException::~msgException() = default;

const char *msgException::what() const noexcept
{
    return message_->c_str();
}

int systemException::getErrorType() const
{
    return 23;
}

int genericException::getErrorType() const
{
    return 23;
}

} // namespace libappcommon
