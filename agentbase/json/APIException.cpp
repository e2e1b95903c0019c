// The shared-text base exception of the JSON classes.
#include "agentbase/json/APIException.h"

#include <cstdlib>
#include <cstring>

namespace libcpp
{

APIException::APIException(const char *message) : text_(message != nullptr ? strdup(message) : nullptr, free)
{
}

APIException::~APIException() = default;

const char *APIException::what() const noexcept
{
    return text_ ? text_.get() : "";
}

} // namespace libcpp
