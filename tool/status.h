// Outcome of an operation that can fail: success, or the text of one error line. Errors travel
// up as values to the driver, which is the one place that prints them.
#ifndef UPDATEMAP_TOOL_STATUS_H
#define UPDATEMAP_TOOL_STATUS_H

#include <cstring>
#include <string>
#include <utility>

class [[nodiscard]] Status {
public:
    // A success.
    Status() = default;
    // A failure described as "what: why", the form of the tool's error lines.
    static Status error(std::string what, const std::string &why) {
        Status s;
        s.failed_ = true;
        s.message_ = std::move(what) + ": " + why;
        return s;
    }
    // A failure whose whole line is message.
    static Status failure(std::string message) {
        Status s;
        s.failed_ = true;
        s.message_ = std::move(message);
        return s;
    }
    // True when the operation succeeded.
    bool ok() const { return !failed_; }
    // The error line without the program name; empty on success.
    const std::string &message() const { return message_; }

private:
    bool failed_ = false;
    std::string message_;
};

// The text of an errno value.
inline std::string errorText(int error) {
    return std::strerror(error);
}

// The text of errno after a failed call, behind a label such as "cannot replace".
inline std::string because(const std::string &what, int error) {
    return what + ": " + errorText(error);
}

#endif // UPDATEMAP_TOOL_STATUS_H
