/*
 * Feeds short metrics texts to CTestPromText::Parse and checks both outcomes. A well-formed text
 * must give an object that answers for sample values and family types; a malformed one must give
 * nothing and leave the reason in the caller's problem string. The two tests share no state, and
 * each call gets a problem string of its own.
 */
#include "tests/support/CTestPromText.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kGood =
    "# HELP a_total Things.\n# TYPE a_total counter\na_total{kind=\"x\"} 3\na_total{kind=\"y\"} 0\n"
    "# HELP b Now.\n# TYPE b gauge\nb 2.5\n";

TEST(CTestPromText, ReadsSamplesByNameAndLabels) {
    std::string problem;
    auto text = CTestPromText::Parse(kGood, &problem);
    ASSERT_TRUE(text) << problem;
    EXPECT_EQ(text->Value("a_total{kind=\"x\"}"), 3);
    EXPECT_EQ(text->Value("a_total{kind=\"y\"}"), 0);
    EXPECT_EQ(text->Value("b"), 2.5);
    EXPECT_EQ(text->types.at("a_total"), "counter");
    // Labels are part of a sample's key, so the bare name finds neither labelled sample; the empty
    // result also differs from the 0 found above.
    EXPECT_FALSE(text->Value("a_total"));
}

// The reader must refuse what a scraper would, or the metrics test proves
// nothing about their form.
TEST(CTestPromText, RefusesEveryFlawOfForm) {
    // Rows that begin with this head already have HELP and TYPE, so their flaw lies in what is
    // appended.
    const std::string family = "# HELP a_total T.\n# TYPE a_total counter\n";
    struct {
        std::string text;
        const char* says;
    } cases[] = {
        {"a_total 1\n", "no TYPE"},
        {"# TYPE a_total counter\na_total 1\n", "no HELP"},
        {"# HELP a T.\n# TYPE a counter\na 1\n", "lacks _total"},
        {"# HELP b_total T.\n# TYPE b_total gauge\nb_total 1\n", "ends in _total"},
        {"# HELP a_total T.\n# TYPE a_total summary\n", "type summary"},
        {family + "# TYPE a_total counter\n", "TYPE again"},
        {family + "a_total 1\na_total 2\n", "sample again"},
        {family + "a_total -1\n", "counter a_total at -1"},
        {family + "a_total one\n", "value one"},
        {family + "a_total 1 1700000000\n", "timestamp"},
        {family + "a_total{kind=x} 1\n", "not quoted"},
        {family + "a_total{kind=\"x\\q\"} 1\n", "bad escape"},
        {family + "a_total{9kind=\"x\"} 1\n", "bad label name"},
        {family + "a_total{k=\"x\",k=\"y\"} 1\n", "label again"},
        {family + "a_total{k=\"x\" 1\n", "not closed"},
        {"# HELP 1a T.\n", "bad name"},
        {family + "# HELP b T.\n# TYPE b gauge\nb 1\na_total 2\n", "apart from its family"},
        {family + "a_total 1", "newline"},
        {"", "newline"},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_FALSE(CTestPromText::Parse(c.text, &problem)) << c.text;
        // Looks for a fragment only, to show that the text was refused for its own flaw and not
        // for another.
        EXPECT_NE(problem.find(c.says), std::string::npos) << c.text << " gave " << problem;
    }
}

}  // namespace
