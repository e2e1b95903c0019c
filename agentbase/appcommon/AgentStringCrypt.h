// The agent's encrypted form of a text handed from one program to another:
// AES-256-GCM under a key derived (PBKDF2-HMAC-SHA256) from key material and
// a trace identifier, the nonce, cipher text and tag carried as one Base64
// text. The form hides nothing from whoever knows both inputs: the file or
// channel it travels in must be protected by itself.
#pragma once

#include <stddef.h>

// Bytes of the output buffer agent_string_decrypt fills.
constexpr size_t AGENT_DECRYPT_MAX = 12288;

// Decrypts encrypted (UTF-8 Base64) with traceId and keyMaterial into out
// (AGENT_DECRYPT_MAX bytes, terminated); flags must be 0. 1 when the text
// decrypted and fits, any other value on failure (out is then empty).
int agent_string_decrypt(const char *traceId, char *out, const char *keyMaterial, int flags,
                         const char *encrypted);

// The encrypted form of plain for agent_string_decrypt, into out (size
// bytes, terminated). 1 on success, 0 when it does not fit or fails.
int agent_string_encrypt(const char *traceId, char *out, size_t size, const char *keyMaterial,
                         const char *plain);
