// filepipestream: the pipe through which a restore writes one file. Chunks
// arrive in any order; the pipe's ordering puts them in sequence and this
// class writes them into a stream file opened for restore. With a sparse
// threshold, runs of zero bytes are held back: runs of at least the threshold
// become holes, shorter runs real zeros; held runs are flushed at 256 MiB,
// and the end of the file is reached with one written zero byte.
//
// Thread safety: as filepipebase (dump runs under the pipe's lock).
#pragma once

#include "quillet/io/filepipe.h"
#include "quillet/io/filestream.h"

#include <memory>

class filepipestream : public filepipebase
{
  public:
    // Opens the element's file for restore (callers test iserror);
    // threshold > 0 turns the sparse handling on.
    filepipestream(const DIRELEM &element, bool keep, bool ntfsconvert, bool macfilter, int threshold);
    // Completes the sparse end of the file, then closes it.
    ~filepipestream() override;

    ustring desc() const override;
    uint32_t size() const override;
    uint64_t size64() const override;
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    bool iserror(uint32_t level) const override;
    bool commit() override { return !iserror(1); }
    void dump(const fileref &chunk) override;

    static bool sparsetrace; // one trace line per zero run

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    struct sparsestate {
        uint64_t flushlimit;  // held zeros are written at this count
        uint64_t mintrailing; // trailing zeros held back from here
        uint64_t zeros;       // zero bytes held back
    };
    // Writes a run of n zeros: a hole from the threshold up, else real zeros.
    void emitzeros(uint64_t n, uint64_t chunksize, uint64_t datasize);

    std::unique_ptr<filestream> target;
    int threshold;
    std::unique_ptr<sparsestate> sparse;
};

// Makes f a new file of this kind (see fileref.h for the other kinds).
void create_filepipestream(fileref &f, const DIRELEM &element, bool keep, bool ntfsconvert, bool macfilter, int threshold);
