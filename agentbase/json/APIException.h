// The base exception of the agent layer's JSON classes; the job-report and
// settings exceptions of the agent layer derive from it too.
//
// It is a ufailure with code 0 (the JSON classes' failures carry no code), so
// one handler of ufailure reads it as it reads the engine's and the agent's
// other failures; its copies share one text.
#pragma once

#include "quillet/base/platerror.h"

namespace libcpp
{

class APIException : public ufailure
{
  public:
    // Keeps a copy of message; a null message leaves the text "".
    explicit APIException(const char *message);
    ~APIException() override;
};

} // namespace libcpp
