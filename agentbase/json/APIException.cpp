// The base exception of the JSON classes.
#include "agentbase/json/APIException.h"

namespace libcpp
{

APIException::APIException(const char *message) : ufailure(0, message != nullptr ? message : "") {}

APIException::~APIException() = default;

} // namespace libcpp
