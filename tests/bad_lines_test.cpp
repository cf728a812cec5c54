// End-to-end tests of a configuration with many lines that do not convert: each is told as it
// is read, but only the first few hundred problems are kept, for the report, which counts the
// rest.
#include "sample_inputs.h"
#include "tool_runner.h"

#include "tool/config/config_reader.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BadLines, TheReportListsTheFirstFewHundredAndCountsTheRest) {
    Inputs in;
    // Lines of the plain form and of others, which are read by different code; with the long
    // one below, 1,435 lines that do not convert.
    const std::size_t bad = 1434;
    std::string lines;
    for (std::size_t i = 0; i < bad; ++i) {
        lines += i % 2 == 0 ? "T:x" + std::to_string(i) + "=1\n"
                            : " A : y" + std::to_string(i) + " = 2\n";
    }
    // A long one, kept by its first bytes when it is among the first.
    const std::string longLine = "T:" + std::string(300, 'z') + "=1\n";
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "long line last" : "long line first");
        in.dir.write("cfg.txt",
                     Inputs::config(kAllInputs) + (first ? lines + longLine : longLine + lines));
        const ToolRun run = runTool(in.dir.path(), {"-n", "--report", "r.json", "cfg.txt"});
        ASSERT_EQ(run.exitCode, 0) << run.err.substr(0, 2000);
        // Every line is told on the console as it is read.
        std::size_t told = 0;
        for (std::size_t at = 0;
             (at = run.out.find("Error converting id number\n", at)) != std::string::npos; ++at) {
            ++told;
        }
        EXPECT_EQ(told, bad + 1);
        EXPECT_NE(run.err.find("warning: 1,435 mapping lines of cfg.txt did not convert"),
                  std::string::npos);
        const nlohmann::json r = nlohmann::json::parse(in.dir.read("r.json"));
        std::size_t listed = 0;
        for (const auto &p : r["problems"]) {
            if (p["kind"] == "not-converted") {
                ++listed;
                EXPECT_LE(p["text"].get<std::string>().size(), kKeptProblemText + 3);
            }
        }
        // Every problem counts towards the list's bound: here one warning (the long line is
        // one too, where it is read as a number) comes before the lines that did not convert.
        const std::size_t others = r["problems"].size() - listed;
        EXPECT_EQ(listed + others, kListedProblems);
        EXPECT_EQ(r["unlisted_problems"], bad + 1 - listed);
        const auto &firstKept = first ? r["problems"][0] : r["problems"][1];
        EXPECT_EQ(firstKept["line"], first ? 9 : 10) << r["problems"].dump().substr(0, 500);
        if (!first) {
            EXPECT_EQ(r["problems"][0]["text"],
                      "T:" + std::string(kKeptProblemText - 2, 'z') + "...");
        }
    }
}

} // namespace
