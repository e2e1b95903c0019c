// udirelem: a directory element as a container takes it in and hands it out,
// the element followed by its own named attributes (the object's end result
// and the other facts the packed record has no field for).
//
// Thread safety: the element carries no lock; the attribute set has its own
// lock for each single operation.
#pragma once

#include <stdint.h>

#include "quillet/base/countptr.h"
#include "quillet/container/paxrec.h"
#include "quillet/direlem/direlem.h"

class udirelem : public DIRELEM {
public:
    // A copy of element with an empty attribute set and tag 0.
    explicit udirelem(const DIRELEM &element);
    ~udirelem() override;

    // Stores the result code of the object's end; 0 leaves an earlier value in place.
    void setendobjresult(int result);
    // The stored end result; 0 when none was stored.
    int getendobjresult() const;

    // Marks the element a metadata object of meta type and number.
    void setmetadata(int type, int64_t number);

    paxrec attrs; // named attributes, written as pax records
    int32_t tag;  // caller's tag, 0 at construction
};

typedef refcounter<udirelem> udirelemp;
