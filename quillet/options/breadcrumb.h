// breadcrumb: the one short line an engine program leaves in a file when it
// dies: what killed it (a fatal signal, a fatal error, a failed assertion,
// exhausted memory) and a short text, "name:text". A supervisor that restarts
// the program reads it afterwards. Writing is off until a program enables it
// (the file is then "autorestart" in the home folder of the user admin, unless
// setpath names another); only the first fatal event of a run is written.
//
// The memory manager and the diagnostic log reach the writer through
// memman::setbreadcrumbwriter, installed during static initialisation.
//
// Thread safety: write runs on fatal paths, signal handlers among them: it
// uses a stack buffer, snprintf, open, write and close, takes no lock and
// allocates nothing. Two fatal events that race may both write the file.
// enable is an atomic exchange; setpath belongs to the start-up thread.
#pragma once

#include "quillet/base/ustring.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

class breadcrumb
{
  public:
    // Empty name and text.
    breadcrumb();

    // At most 15 bytes of name and 109 of text (null: empty text).
    void set(const char *name, const char *text);
    // Name "node failed" when nodefailed, else "unknown"; empty text.
    void setfailed(bool nodefailed);
    // Name "sigterm" for signals 9 and 15, "sigother" for any other; text "%d (%s)".
    void setsignal(int sig);
    // The text is the formatted message.
    void setformat(const char *name, const char *format, va_list args);
    // "name:text"; an empty name part gives setfailed(nodefailed).
    void settext(const ustring &text, bool nodefailed);
    // "%s:%s" into buf (size bytes); the rendered length.
    int render(char *buf, size_t size) const;

    // Writes the record to the file (mode 0600, replacing it) when enabled and
    // nothing was written yet in this run. Never fails visibly: when the file
    // cannot be opened nothing is recorded and a later event may try again.
    static void write(const breadcrumb &record);
    // Switches writing on or off; returns the previous setting. Switching on
    // from off computes the path from "~admin/autorestart".
    static bool enable(bool newval);
    // Enabled, and the file exists and is readable.
    static bool access();
    // Deletes the file when enabled.
    static void remove();
    // The file's path: "~user/rest" is rest in user's home folder (the
    // process's user when user is empty; unchanged when the user is unknown);
    // any other text is the path itself.
    static void setpath(const ustring &text);
    // The current path (empty until one is set).
    static ustring getpath();
    // The memory manager's writer: the formatted message under the name kind.
    static void writer(const char *kind, const char *format, va_list args);

    char name[16];  // at most 15 bytes, always terminated
    char text[110]; // at most 109 bytes, always terminated

    static int32_t enabled; // writing switched on
    static int32_t written; // a line was written in this run

  private:
    static ustring path; // the file, empty at start
};
