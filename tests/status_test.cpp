// Status: a failure keeps each error that was added to it, as its own line, in order.
#include "tool/base/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Status, CombinedErrorsKeepTheirParts) {
    struct Case {
        const char *what;
        std::vector<Status> parts;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"nothing added", {}, {}},
        {"only successes", {Status(), Status()}, {}},
        {"one error among successes",
         {Status(), Status::error("a", "gone"), Status()},
         {"a: gone"}},
        {"errors in the order added",
         {Status::failure("first"), Status(), Status::error("b", "second")},
         {"first", "b: second"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Status s;
        for (const Status &part : c.parts) {
            s.add(part);
        }
        EXPECT_EQ(s.ok(), c.lines.empty());
        EXPECT_EQ(s.lines(), c.lines);
        EXPECT_EQ(s.message(), c.lines.empty() ? "" : c.lines.front());
    }
    // A combined error added to another keeps all its parts.
    Status inner = Status::failure("x");
    inner.add(Status::failure("y"));
    Status outer = Status::failure("w");
    outer.add(inner);
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"w", "x", "y"}));
}
