/*
 * Turns wrong words into the client's usage error and cuts a typed line into words. The splitter
 * walks the line once, holding the open quote and whether a word has begun; an unclosed quote
 * fails the whole line.
 */
#include "client/CClientArgs.h"

#include "client/CClientError.h"
#include "tools/UCommandLine.h"

void UsageError(std::string text) {
    ClientFail(exit_Usage, std::move(text));
}

unsigned long ParseNumber(std::string_view text, unsigned long max, std::string_view what) {
    try {
        return UCommandLine::Number(text, max, what);
    } catch (const UCommandLine::SUsageError& error) {
        UsageError(error.text);
    }
}

std::vector<std::string> SplitLine(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                // Only double quotes let a backslash escape; between single quotes it stays as
                // typed, and so does one that ends the line.
                word += line[++i];
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            // Marks a word even if the quotes hold nothing: a "" b gives three words, the second
            // one empty.
            inWord = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) UsageError("a quote is not closed");
    if (inWord) words.push_back(std::move(word));
    return words;
}
