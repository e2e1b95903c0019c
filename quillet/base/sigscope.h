// sigscope: a region of code on one thread that recovers from a fatal signal;
// the application frame's fatal-signal handler jumps back into it.
#pragma once

#include <setjmp.h>

// A region of code on one thread that recovers from a fatal signal instead
// of ending the process:
//
//     sigscope scope;
//     if (sigsetjmp(scope.jump, 1) == 0) {
//         sigscope::enter(scope);
//         ... code that may fault; no object with a destructor lives here ...
//         sigscope::leave(scope);
//     } else {
//         ... the fault happened; the handler has already left the scope ...
//     }
//
// The return point must keep the signal mask (sigsetjmp with 1): the handler
// runs with the signal blocked, and a jump that left it blocked would make
// the next fault of that kind end the process. Nothing between the set-up
// point and the fault may own resources: the jump runs no destructors.
//
// Thread safety: a scope belongs to the thread that entered it; the current
// scope is kept per thread.
class sigscope
{
  public:
    sigscope() : previous(nullptr) {}
    sigscope(const sigscope &) = delete;
    sigscope &operator=(const sigscope &) = delete;

    // scope remembers the thread's current scope and becomes current.
    static void enter(sigscope &scope);
    // The scope remembered by scope becomes the thread's current one again.
    static void leave(sigscope &scope);
    // The calling thread's current scope, or null.
    static sigscope *current();
    // Called by the fatal-signal handler: traces "sigscope::handle", leaves
    // the scope and jumps to its return point with 1. Never returns.
    [[noreturn]] static void handle(sigscope &scope);

    sigjmp_buf jump; // the return point, recorded by the caller
  private:
    sigscope *previous; // the thread's scope before this one
};
