// The program runner: starts a program of the system or of the host, feeds it
// input, captures its standard output and error line by line on two reader
// threads and returns its exit code; or starts one without waiting.
//
// Thread safety: every call keeps its state to itself, so calls may run in
// several threads at once; the process-wide SIGCHLD action they need is set
// by the first running call and given back by the last one.
#pragma once

#include "liblocal/kp_spawnuser.h"
#include "quillet/base/platerror.h"

#include <exception>
#include <list>
#include <memory>
#include <string>
#include <sys/types.h>

namespace libcpp
{

// A captured stream's lines, in the order read, without their line ends.
using ProgramOutput = std::shared_ptr<std::list<std::string>>;

// A failure of the runner itself (never the child's exit code, so its code is -1).
class RunProgramException : public ufailure
{
  public:
    explicit RunProgramException(const char *message) : ufailure(-1, message) {}
};

// The child could not be started ("Unable to spawn program"), also when it
// failed after fork (user switch, folder, descriptors, exec).
class SpawnException : public RunProgramException
{
  public:
    explicit SpawnException(const char *message) : RunProgramException(message) {}
};

// Starts program (also argv[0], searched on the child's PATH when not
// absolute) with args, writes each input string unchanged to its standard
// input, then closes it; a null out or err holder, or noCapture, leaves that
// stream on the null device. envp (null-terminated NAME=value, may be null)
// is merged with the process environment; user null runs as the current
// user; workdir null keeps the parent's folder. Waits until the child and
// anything that inherited its output have closed it and the child has ended.
// Returns the exit code (0..255), or -1 when the child ended through a
// signal. Throws RunProgramException, SpawnException when it cannot start.
int RunProgram(const std::string &program, const std::list<std::string> &args,
               const std::list<std::string> &input, ProgramOutput out, ProgramOutput err,
               char *const *envp = nullptr, const spawn_user_context *user = nullptr,
               const char *workdir = nullptr, bool noCapture = false);

// As RunProgram, capturing each stream whose holder is set; *pid (may be
// null) gets the child's id before any input is written. With dontWait the
// child is not reaped and the result is 0 (its output is still read to its
// end).
int RunProgramWithPid(const std::string &program, const std::list<std::string> &args,
                      const std::list<std::string> &input, int *pid, bool dontWait, ProgramOutput out,
                      ProgramOutput err, char *const *envp = nullptr,
                      const spawn_user_context *user = nullptr, const char *workdir = nullptr);

// Starts program with args in a new session, its standard streams on the
// null device and only the given environment (may be null); returns its
// process id at once and never waits for it (the caller reaps it). Throws
// SpawnException when it cannot start.
pid_t SpawnProgram(const std::string &program, const std::list<std::string> &args,
                   char *const *envp = nullptr, const spawn_user_context *user = nullptr,
                   const char *workdir = nullptr);

} // namespace libcpp
