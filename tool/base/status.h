// Outcome of an operation that can fail: success, or the text of one error line. Errors travel
// up as values to the driver, which is the one place that prints them.
#ifndef UPDATEMAP_TOOL_STATUS_H
#define UPDATEMAP_TOOL_STATUS_H

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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
    // The error line without the program name; empty on success. Of errors combined with add,
    // the first.
    const std::string &message() const { return message_; }

    // Adds the errors of part to this one's, so that a step that finds several problems
    // returns them all, each kept as its own line; a success adds nothing.
    void add(const Status &part) {
        if (part.ok()) {
            return;
        }
        if (!failed_) {
            *this = part;
            return;
        }
        more_.push_back(part.message_);
        more_.insert(more_.end(), part.more_.begin(), part.more_.end());
    }
    // Every error line, in the order they were added; none on success.
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        if (failed_) {
            all.push_back(message_);
            all.insert(all.end(), more_.begin(), more_.end());
        }
        return all;
    }

private:
    bool failed_ = false;
    std::string message_;
    std::vector<std::string> more_; // the lines of errors added after the first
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
