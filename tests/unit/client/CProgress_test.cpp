// A progress bar's line fits the terminal: the name gives way to the
// figures, keeping its end, and nothing ever reaches the last column.
#include "client/CProgress.h"

#include <gtest/gtest.h>

namespace {

TEST(CProgressBarLine, TheNameGivesWayFirstAndTheLineNeverReachesTheLastColumn) {
    const std::string figures = "1.0 MiB / 2.0 MiB  3.0 MiB/s";  // 28 columns
    const struct {
        const char* what;
        std::string name;
        size_t columns;
        std::string line;
    } cases[] = {
        {"width unknown", "Uploads/a very long name.iso", 0,
         "Uploads/a very long name.iso  " + figures},
        {"fits", "a.iso", 80, "a.iso  " + figures},
        {"one short of the last column", "abcd", 35, "abcd  " + figures},
        {"one too many: the name keeps its end", "abcde", 35, "...e  " + figures},
        {"a path keeps the file's name", "Uploads/2027/holiday.iso", 50,
         "...2027/holiday.iso  " + figures},
        {"cut between characters, not inside one", "Fotos/\xC3\xA9t\xC3\xA9.jpg", 42,
         ".../\xC3\xA9t\xC3\xA9.jpg  " + figures},
        {"no room for the name: the line is cut", "a.iso", 20, "a.iso  1.0 MiB / 2."},
    };
    for (const auto& c : cases) EXPECT_EQ(BarLine(c.name, figures, c.columns), c.line) << c.what;
}

}  // namespace
