// The block save's failure as its steps throw it: the message the save
// core's errinfo would have carried, kept whole (number, code, text) so that
// the function that returns an errinfo hands on exactly what was raised.
#pragma once

#include "liblocal/kp_errinfo.h"

#include <memory>
#include <stdexcept>

class BlockFailure : public std::runtime_error
{
  public:
    // Takes e (a ring errinfo; null gives an empty failure): its contents are
    // copied and e is released, so a thrown failure holds no ring slot.
    explicit BlockFailure(errinfo *e)
        : std::runtime_error(e != nullptr && e->text != nullptr ? e->text : ""), held_(copy(e))
    {
        err_free(e);
    }

    // The message number of the failure (0 for an empty one).
    long msgnum() const { return held_ ? long(held_->stx.msgnum) : 0; }

    // A ring errinfo holding the failure, for a caller that returns errinfo
    // (released with err_free); null for an empty failure.
    errinfo *take() const { return held_ ? err_dup(held_.get()) : nullptr; }

  private:
    static std::shared_ptr<errinfo> copy(const errinfo *e)
    {
        if (e == nullptr) return nullptr;
        std::shared_ptr<errinfo> held(new errinfo(), [](errinfo *p) {
            msg_free(p);
            delete p;
        });
        err_dup2(e, held.get());
        return held;
    }

    std::shared_ptr<errinfo> held_; // shared by the copies of one thrown failure
};
