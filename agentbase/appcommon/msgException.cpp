// The agent layer's exception base.
#include "agentbase/appcommon/msgException.h"

namespace libappcommon
{

msgException::msgException(const char *message, int type) : ufailure(type, message != nullptr ? message : "")
{
}

msgException::~msgException() = default;

} // namespace libappcommon
