// uiconv: the engine's converter of UTF-8 text into another code set, over
// the C library's iconv. The three iconv entry points sit in one shared,
// counted table (uiconv::impl) made with the first converter and dropped
// with the last, so that every converter uses the same functions.
//
// Thread safety: the shared table is made, tested and dropped under one
// process-wide mutex; one converter is used by one thread at a time (iconv
// keeps its state in the handle).
#pragma once

#include "quillet/base/countptr.h"

#include <iconv.h>
#include <stddef.h>

class uiconv
{
  public:
    // The shared table of iconv's entry points.
    class impl : public countptr
    {
      public:
        impl();
        // Usable when all three entry points are set.
        bool usable() const { return open != nullptr && convert != nullptr && close != nullptr; }

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);

        iconv_t (*open)(const char *to, const char *from);                                     // iconv_open
        size_t (*convert)(iconv_t cd, char **in, size_t *inleft, char **out, size_t *outleft); // iconv
        int (*close)(iconv_t cd);                                                              // iconv_close
    };

    // A converter from the code set from to the code set to; failing to open
    // is logged ("uiconv::uiconv(): iconv_open() failed with '%s'").
    uiconv(const char *from, const char *to);
    // Closes the converter and drops this converter's hold on the table.
    ~uiconv();
    uiconv(const uiconv &) = delete;
    uiconv &operator=(const uiconv &) = delete;

    // The table is there and usable and the converter opened.
    bool isopen() const;
    // One conversion of the whole input into out (outsize bytes); outsize
    // becomes the bytes written. -1 when not open or when iconv fails (logged).
    size_t convert(const char *in, size_t inlen, char *out, size_t &outsize);

  private:
    iconv_t handle; // null or (iconv_t)-1 when not open
};
