// Puts an environment variable back as it was when the scope ends (set to
// its old value, or unset when it had none): the environment belongs to the
// whole test program, and a case that changes it would change every case
// after it.
//
//     kptest::envscope keep("TZ");
//     setenv("TZ", "UTC", 1);
//
// An optional action runs after the restore, for the readers that copy the
// variable once (tzset for TZ).
#pragma once

#include <stdlib.h>
#include <string>

namespace kptest
{

class envscope
{
  public:
    explicit envscope(const char *name, void (*after)() = nullptr) : name(name), after(after)
    {
        const char *v = getenv(name);
        had = v != nullptr;
        if (had) value = v;
    }
    ~envscope()
    {
        if (had)
            setenv(name.c_str(), value.c_str(), 1);
        else
            unsetenv(name.c_str());
        if (after != nullptr) after();
    }
    envscope(const envscope &) = delete;
    envscope &operator=(const envscope &) = delete;

  private:
    std::string name;  // the variable
    void (*after)();   // run after the restore; may be null
    bool had = false;  // it was set when the scope began
    std::string value; // and held this
};

} // namespace kptest
