// sysinfo_read: the run context's catalogue switches as a read of a
// backup's system-info file wants them, restored when it ends: no warning
// for a missing appliance-catalogue entry, the system-file read switch on
// and, for a volume-prefix search, no appliance-catalogue lookup.
//
// Thread safety: the context's; used on the caller's thread.
#pragma once

class readcontext;

class sysinfo_read
{
  public:
    // ctx may be null (nothing is switched).
    explicit sysinfo_read(readcontext *ctx, bool nolookup = false);
    ~sysinfo_read();
    sysinfo_read(const sysinfo_read &) = delete;
    sysinfo_read &operator=(const sysinfo_read &) = delete;

  private:
    readcontext *ctx;
    bool warn, read, lookupoff; // the switches as they were
};
