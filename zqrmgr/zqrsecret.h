// zqr_secret: the one holder of an appliance password. Call records,
// instances and worker clones share it through counted handles instead of
// copying the text, and the last release overwrites the bytes before they go
// back to the memory manager, so a password lives in one place only.
//
// Thread safety: the bytes never change after construction; handles may be
// copied and dropped on any thread (the count is atomic).
#pragma once
#include "quillet/base/countptr.h"

#include <stddef.h>

class zqr_secret : public countptr
{
  public:
    // Copies n bytes of text (text may be null when n is 0).
    zqr_secret(const char *text, size_t n);
    // Overwrites the bytes, then frees them.
    ~zqr_secret() override;
    zqr_secret(const zqr_secret &) = delete;
    zqr_secret &operator=(const zqr_secret &) = delete;
    // The secret as a NUL-terminated text (never null).
    const char *text() const { return m_Bytes; }
    size_t length() const { return m_Length; }
    bool empty() const { return m_Length == 0; }
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    char *m_Bytes;   // m_Length bytes and a NUL, from the memory manager
    size_t m_Length; // bytes of the secret
};

typedef refcounter<zqr_secret> zqr_secretp;

// A new holder of text (empty handle for an empty text).
zqr_secretp zqr_make_secret(const char *text);
// Overwrites n bytes at p in a way the compiler cannot drop.
void zqr_wipe(void *p, size_t n);
