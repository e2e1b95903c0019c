// What the backup and recovery commands share around their child program:
// the check of the job identifier that names their files, the password's
// conversion and hand-over, the request copies in the tmp folder, and the
// reading of the child's bracketed error lines.
#pragma once

#include "agent/controller/AgentError.h"
#include "agentbase/json/JSONNode.h"

#include <list>
#include <string>

// The job identifier names files in the tmp folder: only UUID text (hexadecimal
// digits and dashes, at most 64) is taken. Anything else throws argsException.
void checkJobIdentifier(const std::string &jobId);

// The password as the children read it from the hand-over: the request's text,
// or, when aesEncrypted and traceContext is not empty, the Base64 form of the
// clear text deciphered under traceContext. A password that does not decipher
// throws argsException.
std::string convertPassword(const std::string &password, bool aesEncrypted, const std::string &traceContext);

// The line without a leading bracketed tag ("^\[.*\]": up to the last closing
// bracket), with a line feed added; empty when nothing is left.
std::string childErrorText(const std::string &line);
// childErrorText of every line, each non-empty one a "systemErr" entry of errors.
void appendChildErrors(const std::list<std::string> &lines, AgentErrorList &errors);

// A JSON text of text; a byte that is not UTF-8 (a child's line may name any
// file) becomes '?', so that the answer stays JSON.
json_t *answerText(const std::string &text);

// Logs each of errors and sets them as the "errors" array of answer, in order:
// each an object of "type" and "text".
void setAnswerErrors(json_t *answer, const AgentErrorList &errors);

// Writes request, pretty-printed and without any "password" member, to path as
// a new file of its owner's alone; an existing path or a failed write throws
// libcpp::JSONNode::JSONNodeException and leaves nothing behind.
void writeRequestCopy(const libcpp::JSONNode &request, const std::string &path);

// Removes path when it exists; never throws.
void removeJobFile(const std::string &path) noexcept;

// The password hand-over of one child run: a fresh key, the file written
// under the name the child computes, and its removal when the run is over.
class PasswordHandover
{
  public:
    PasswordHandover() = default;
    ~PasswordHandover() { remove(); }
    PasswordHandover(const PasswordHandover &) = delete;
    PasswordHandover &operator=(const PasswordHandover &) = delete;

    // Seals password under a fresh key into name in the tmp folder; false
    // (nothing left behind) when that fails.
    bool write(const std::string &name, const std::string &password);
    // "BXR_HANDOVER_KEY=<key>" for the child's environment; empty before write.
    std::string environmentEntry() const;
    // Removes a file the child did not take and forgets the key.
    void remove() noexcept;
    // Leaves the file to a child that keeps running (the mount service) and forgets the key.
    void release() noexcept;

  private:
    std::string path_; // the file written, or empty
    std::string key_;  // its key text, or empty
};
