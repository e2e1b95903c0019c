// The entries of the controller's error list and the names of their types,
// which the answer carries as "type".
#pragma once

#include <exception>
#include <list>
#include <string>
#include <utility>

// One row of the error-type table: the stored number and the name.
struct ErrorTypeRow {
    int number;       // the type's number
    const char *name; // the name the answer carries
};

// The 27 rows in their fixed order; there is no row numbered 26.
extern const ErrorTypeRow errorTypeTable[27];

// The name of row type for 1 to 26, "unknownErr" for any other value.
std::string getErrorTypeName(int type);

// One failure of a stage or of a command, in the order it happened.
class AgentError
{
  public:
    // type with its table name and the failure's text.
    AgentError(int type, const std::string &message);
    // A text alone: type 24, "unknownErr".
    explicit AgentError(const std::string &message);
    // A standard exception: type 13, "genericErr", with its text.
    explicit AgentError(const std::exception &e);

    int type;             // error-type number
    std::string typeName; // the name of the type
    std::string message;  // the text as thrown, its final newline kept
};

using AgentErrorList = std::list<AgentError>;
