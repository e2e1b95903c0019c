// The three fixed typed records of the flat packed record that carry an
// element's own fields: Unix base attributes with the modification time
// (kind 1), the inode block (kind 25) and the Windows attribute word with its
// class byte (kind 4). Each writes straight from the element and reads back
// into it only a payload of exactly its size.
//
// Thread safety: made on one thread for one element and not shared.
#pragma once

#include "quillet/direlem/dirrec.h"

class DIRELEM;
struct direlemimpl;

class dirrec_packbase_storageonly : public dirrec
{
  public:
    // A packer of kind over e, which must outlive it.
    dirrec_packbase_storageonly(int32_t kind, DIRELEM &e) : dirrec(kind), elem(e) {}
    ~dirrec_packbase_storageonly() override;

    // Packers come from the pool as "dirrec_packbase_storageonly".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // The payload's size this packer writes and accepts.
    virtual uint32_t fixedsize() const = 0;
    // Frames the element's fields onto out (u16 kind, u16 length, payload).
    virtual void write(fileref &out) const = 0;
    // Takes the fields from payload when it has exactly fixedsize bytes;
    // false, element unchanged, otherwise.
    bool read(const fileref &payload);

  protected:
    virtual void take(const unsigned char *p) = 0;
    static direlemimpl &implof(DIRELEM &e);
    static uint32_t &mtimeof(DIRELEM &e);
    static uint8_t &winclassof(DIRELEM &e);

    DIRELEM &elem; // the element read and written
};

namespace dirrec_pack_storageonly
{

// Kind 1: mode, restore mode, owner, group, then the modification time.
class unixdirelem : public dirrec_packbase_storageonly
{
  public:
    explicit unixdirelem(DIRELEM &e) : dirrec_packbase_storageonly(dirrec::KIND_UNIX, e) {}
    uint32_t fixedsize() const override { return 16; }
    void write(fileref &out) const override;

  protected:
    void take(const unsigned char *p) override;
};

// Kind 25: device, inode, link count, rdev.
class unixspdirelem : public dirrec_packbase_storageonly
{
  public:
    explicit unixspdirelem(DIRELEM &e) : dirrec_packbase_storageonly(dirrec::KIND_INODE, e) {}
    uint32_t fixedsize() const override { return 16; }
    void write(fileref &out) const override;

  protected:
    void take(const unsigned char *p) override;
};

// Kind 4: the Windows attribute word and class byte.
class windirelem : public dirrec_packbase_storageonly
{
  public:
    explicit windirelem(DIRELEM &e) : dirrec_packbase_storageonly(dirrec::KIND_WINNT, e) {}
    uint32_t fixedsize() const override { return 5; }
    void write(fileref &out) const override;

  protected:
    void take(const unsigned char *p) override;
};

} // namespace dirrec_pack_storageonly
