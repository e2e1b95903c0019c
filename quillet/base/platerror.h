// Failures as they travel through the engine and the agent.
//
// ufailure is the base of the engine's exceptions that carry a code: the code
// and its text, so that one handler of std::exception or of ufailure reads any
// of them whole; its copies share the text, so copying one as it propagates
// never fails. platerror is a value that captures an errno (or a given code, or a
// signal number) at the failing call and turns it into one line of text for a
// log message. uexception, a ufailure, also records the call stack where it was
// made; unix_exception adds the errno and its text.
//
// Thread safety: values are independent; building and describing them is safe
// on any thread.
#pragma once

#include "quillet/base/ustring.h"

#include <exception>
#include <memory>
#include <stdint.h>
#include <string>

class ufailure : public std::exception
{
  public:
    ufailure(int64_t code, const std::string &text);
    ~ufailure() override;

    // The text given at construction.
    const char *what() const noexcept override;
    // The code given at construction; its meaning is the derived class's.
    int64_t code() const { return failcode; }

  protected:
    // For a derived class whose text needs its own members first.
    void settext(const std::string &text) { failtext = std::make_shared<const std::string>(text); }

  private:
    int64_t failcode;                            // errno, result code or exit code
    std::shared_ptr<const std::string> failtext; // one line for a log message
};

class platerror : public ufailure
{
  public:
    // Where the code came from; carried only, the text does not depend on it.
    enum : int32_t {
        GENERAL = 0, // a general call
        SOCKET = 1,  // a socket call
        GIVEN = 2,   // a code the caller gives
        FILEIO = 3   // a file or pipe call
    };
    // Bit of the code that marks a signal number in the bits below it.
    static const int64_t SIGNALBIT = 0x10000;

    // Takes the current errno as the code (-1 for kind GIVEN).
    explicit platerror(int kind);
    // Stores kind and code (errno, exit code, or SIGNALBIT | signal number) unchanged.
    platerror(int kind, long code);
    ~platerror() override;

    // One line, also the text: "Signal %ld exit - %s" for a signal, "code %lu: %s"
    // with the exit-code text for 0 and 151..214, else "code %ld: %s" with the system's text.
    ustring describe() const;

    int32_t kind; // origin of the code
};

class uexception : public ufailure
{
  public:
    // Records the call stack (the innermost 100 frames); code 0, text "internal exception".
    uexception();
    // The same with a code and its text.
    uexception(int64_t code, const std::string &text);
    uexception(const uexception &other);
    uexception &operator=(const uexception &other);
    virtual ~uexception();

    // One line "[pid] | %016lx" a recorded frame, in capture order; "" without frames.
    virtual ustring backtrace() const;
    // Number of recorded frames.
    int framecount() const { return nframes; }

  private:
    void *frames[100]; // return addresses, innermost first
    int32_t nframes;   // how many are recorded
};

class unix_exception : public uexception
{
  public:
    // The current errno.
    unix_exception();
    explicit unix_exception(int error);
    ~unix_exception() override;

    // "Unix exception <text>\n" followed by the recorded frames.
    ustring backtrace() const override;
    // True for the errors of a failing or full store: ENOSPC, EIO, EROFS.
    bool isstoragefailure() const;
    int error() const { return errnum; }
    // The system's text of the error, fixed at construction.
    ustring text() const { return ustring(what()); }

  private:
    int32_t errnum; // errno value
};
