/*
** Diagnostic line writer of the procedural layers. Until debug files are
** opened, lines go to standard error.
*/
#include "liblocal/debug.h"

#include <stdarg.h>
#include <stdio.h>

int Debug = 0;
int KpTrace = 0;

void debugprintf(const char *form, ...)
{
    va_list ap;
    if (form == nullptr) return;
    va_start(ap, form);
    vfprintf(stderr, form, ap);
    va_end(ap);
}
