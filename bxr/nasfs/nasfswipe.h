// Overwriting secrets before their buffers are freed.
#pragma once

#include <string>

namespace nasfslib
{

// Overwrites the bytes of s (also the unused room of its buffer) and empties it.
inline void nasfsWipe(std::string &s)
{
    volatile char *p = &s[0];
    for (size_t i = 0; i < s.capacity(); i++)
        p[i] = 0;
    s.clear();
}

} // namespace nasfslib
