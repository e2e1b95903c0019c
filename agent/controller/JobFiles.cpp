// The child-run helpers of the backup and recovery commands.
#include "agent/controller/JobFiles.h"

#include "agent/controller/ControllerExceptions.h"
#include "agentbase/agentbus/secret_handover.h"
#include "agentbase/appcommon/logger.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "liblocal/kp_base64.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

void checkJobIdentifier(const std::string &jobId)
{
    bool valid = !jobId.empty() && jobId.size() <= 64;
    for (char c : jobId)
        if (!isxdigit((unsigned char)c) && c != '-') valid = false;
    if (!valid) throw argsException("The job identifier '" + jobId + "' is not valid.\n");
}

std::string convertPassword(const std::string &password, bool aesEncrypted, const std::string &traceContext)
{
    if (traceContext.empty() || !aesEncrypted) return password;
    std::vector<char> buf(password.begin(), password.end());
    buf.push_back('\0');
    size_t len = 0;
    base64_dec(buf.data(), &len);
    char *clear = aes_decrypt_with_sha_key((const unsigned char *)buf.data(), len, traceContext.c_str());
    explicit_bzero(buf.data(), buf.size());
    if (clear == nullptr || *clear == '\0') {
        free(clear);
        throw argsException("The password could not be decrypted.\n");
    }
    // The children take the Base64 form of the clear text, as an unencrypted request carries it.
    char *encoded = nullptr;
    size_t clearLen = strlen(clear);
    long n = base64_enc(clear, &encoded, clearLen, 0);
    explicit_bzero(clear, clearLen);
    free(clear);
    if (n < 0 || encoded == nullptr) {
        free(encoded);
        throw argsException("The password could not be decrypted.\n");
    }
    std::string out(encoded);
    explicit_bzero(encoded, out.size());
    free(encoded);
    return out;
}

std::string childErrorText(const std::string &line)
{
    std::string rest = line;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.rfind(']');
        if (close != std::string::npos) rest.erase(0, close + 1);
    }
    if (!rest.empty() && rest.back() != '\n') rest += '\n';
    return rest;
}

void appendChildErrors(const std::list<std::string> &lines, AgentErrorList &errors)
{
    for (const std::string &line : lines) {
        std::string text = childErrorText(line);
        if (!text.empty()) errors.push_back(AgentError(23, text));
    }
}

json_t *answerText(const std::string &text)
{
    if (json_t *value = json_stringn(text.data(), text.size())) return value;
    std::string clean = text;
    for (char &c : clean)
        if ((unsigned char)c >= 0x80 || c == '\0') c = '?';
    return json_stringn(clean.data(), clean.size());
}

void setAnswerErrors(json_t *answer, const AgentErrorList &errors)
{
    json_t *items = json_array();
    json_object_set_new(answer, "errors", items);
    for (const auto &error : errors) {
        libappcommon::logger::log(error.message, 0);
        json_t *item = json_object();
        json_object_set_new(item, "type", json_string(error.typeName.c_str()));
        json_object_set_new(item, "text", answerText(error.message));
        json_array_append_new(items, item);
    }
}

namespace
{

void dropPasswords(json_t *value)
{
    if (json_is_object(value)) {
        json_object_del(value, "password");
        const char *name;
        json_t *member;
        json_object_foreach(value, name, member) dropPasswords(member);
    } else if (json_is_array(value)) {
        for (size_t i = 0; i < json_array_size(value); i++)
            dropPasswords(json_array_get(value, i));
    }
}

} // namespace

void writeRequestCopy(const libcpp::JSONNode &request, const std::string &path)
{
    libcpp::JSONNode copy(json_deep_copy(request.Value()), true);
    dropPasswords(copy.Value());
    std::string text = copy.ToString(true);
    text += '\n';
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw libcpp::JSONNode::JSONNodeException(
            ("Unable to create the file '" + path + "': " + strerror(errno) + ".\n").c_str());
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    int saved = errno;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path.c_str());
        throw libcpp::JSONNode::JSONNodeException(
            ("Unable to write the file '" + path + "': " + strerror(saved) + ".\n").c_str());
    }
}

void removeJobFile(const std::string &path) noexcept
{
    if (!path.empty()) (void)unlink(path.c_str());
}

bool PasswordHandover::write(const std::string &name, const std::string &password)
{
    remove();
    char key[80] = {0};
    if (!secret_handover_new_key(key, sizeof key)) return false;
    if (password.size() >= SECRET_HANDOVER_BUFFER) return false;
    std::vector<char> secret(SECRET_HANDOVER_BUFFER, '\0');
    memcpy(secret.data(), password.data(), password.size());
    const char *tmp = find_bxrtmpdir();
    std::string path = std::string(tmp != nullptr ? tmp : "") + "/" + name;
    int r = secret_handover_tmpfile(key, secret.data(), name.c_str(), 1);
    explicit_bzero(secret.data(), secret.size());
    if (r != 1) {
        removeJobFile(path);
        explicit_bzero(key, sizeof key);
        return false;
    }
    path_ = path;
    key_ = key;
    explicit_bzero(key, sizeof key);
    return true;
}

std::string PasswordHandover::environmentEntry() const
{
    return key_.empty() ? std::string() : std::string(SECRET_HANDOVER_KEY_ENV) + "=" + key_;
}

void PasswordHandover::remove() noexcept
{
    removeJobFile(path_);
    path_.clear();
    if (!key_.empty()) explicit_bzero(&key_[0], key_.size());
    key_.clear();
}

void PasswordHandover::release() noexcept
{
    path_.clear();
    if (!key_.empty()) explicit_bzero(&key_[0], key_.size());
    key_.clear();
}
