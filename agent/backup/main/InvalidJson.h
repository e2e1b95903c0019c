// The two failures of the agent's JSON readers: data that cannot be read as
// the reader expects, and a work order of a version this program does not
// know.
// Each code is -1: the class is the whole answer.
#pragma once

#include "quillet/base/platerror.h"

// "JSON data is invalid": missing, unreadable, not JSON, or a value of the
// wrong type.
class InvalidJson : public ufailure
{
  public:
    InvalidJson() : ufailure(-1, "JSON data is invalid") {}
};

// "JSON version is unsupported": a readable work order of another version.
class UnsupportedJsonVersion : public ufailure
{
  public:
    UnsupportedJsonVersion() : ufailure(-1, "JSON version is unsupported") {}
};
