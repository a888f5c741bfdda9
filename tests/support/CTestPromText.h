// A strict reader of the Prometheus text format for the tests: it refuses
// anything a careful scraper would frown at, so a test that reads the
// server's metrics through it also checks their form.
//
// Refused (with the line number and the reason): a line that is neither a
// comment, a sample nor empty; a metric or label name outside the format's
// names ([a-zA-Z_:][a-zA-Z0-9_:]* and [a-zA-Z_][a-zA-Z0-9_]*); a sample
// whose family has no TYPE before it, or no HELP; a TYPE or HELP given
// twice; a family whose samples are not together; a counter whose name does
// not end in "_total", or a gauge whose name does; a type other than
// counter, gauge or untyped; a value that is not a number, or a counter's
// that is negative or not finite; the same sample (name and labels) twice; a
// label value that is not quoted or has a bad escape; a timestamp; a text
// that does not end with a newline.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

struct STestPromText {
    // Samples by "name" or "name{label="value",...}" exactly as written.
    std::map<std::string, double> samples;
    // Families by name: "counter" or "gauge".
    std::map<std::string, std::string> types;

    // The value of a sample, none when the text has no such sample.
    std::optional<double> Value(const std::string& key) const;
};

namespace CTestPromText {

// The samples of a text; none with the reason in *problem.
std::optional<STestPromText> Parse(std::string_view text, std::string* problem);

}  // namespace CTestPromText
