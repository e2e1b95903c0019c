// munge: the message scrambler of the socket framing. It XORs the whole 32-bit
// words of a buffer in place with the table word chosen by the key's low 8
// bits (trailing bytes stay as they are) and returns a check value: encode
// the XOR of the words after the change, decode the XOR before it, so both
// sides of a frame compute the same value.
//
// Thread safety: stateless; each call works only on its caller's buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The system's fixed table of 256 words, shared with the password cipher and
// the chunker's rolling hash.
extern const uint32_t scramblertable[256];

class munge
{
  public:
    static uint32_t encode(uint32_t key, uint32_t *buf, size_t len);
    static uint32_t decode(uint32_t key, uint32_t *buf, size_t len);
};
