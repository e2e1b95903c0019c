// The two failures of the agent's JSON readers: data that cannot be read as
// the reader expects, and a work order of a version this program does not
// know.
#pragma once

#include <exception>

// "JSON data is invalid": missing, unreadable, not JSON, or a value of the
// wrong type.
class InvalidJson : public std::exception
{
  public:
    virtual ~InvalidJson() = default;
    const char *what() const noexcept override { return "JSON data is invalid"; }
};

// "JSON version is unsupported": a readable work order of another version.
class UnsupportedJsonVersion : public std::exception
{
  public:
    virtual ~UnsupportedJsonVersion() = default;
    const char *what() const noexcept override { return "JSON version is unsupported"; }
};
