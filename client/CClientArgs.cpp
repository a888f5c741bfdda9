/*
 * Holds the words of one command while they are used up. Lookups by name search the whole list and
 * erase what they match, while positional ones take the front word, so a command has to take its
 * options first, then its positional words, and call End to reject leftovers. Wrong use leaves
 * through UsageError, which throws, so callers need no error checks.
 */
#include "client/CClientArgs.h"

#include <algorithm>
#include <charconv>

#include "client/CClientError.h"

void UsageError(std::string text) {
    ClientFail(exit_Usage, std::move(text));
}

std::optional<std::string> CClientArgs::Option(std::string_view name) {
    std::optional<std::string> value;
    for (size_t i = 0; i < words_.size();) {
        if (words_[i] != name) {
            ++i;
            continue;
        }
        // The scan goes on after a match, so a second occurrence is noticed wherever it stands.
        if (value) UsageError(std::string(name) + " is given twice");
        if (i + 1 >= words_.size()) UsageError(std::string(name) + " needs a value");
        value = words_[i + 1];
        // After the erase the next unread word sits at index i, so i must not advance here.
        words_.erase(words_.begin() + long(i), words_.begin() + long(i) + 2);
    }
    return value;
}

std::optional<std::string> CClientArgs::OptionalValue(std::string_view name) {
    auto it = std::find(words_.begin(), words_.end(), name);
    if (it == words_.end()) return std::nullopt;
    // erase returns the position of the word that followed NAME, or the end when NAME was last.
    it = words_.erase(it);
    if (it == words_.end() || it->starts_with("--")) return std::string();
    std::string value = *it;
    words_.erase(it);
    return value;
}

bool CClientArgs::Flag(std::string_view name) {
    auto it = std::find(words_.begin(), words_.end(), name);
    if (it == words_.end()) return false;
    words_.erase(it);
    return true;
}

std::string CClientArgs::Next(std::string_view what) {
    if (words_.empty()) UsageError("missing " + std::string(what));
    // An option still in front was not taken by name earlier, so it is unknown. A bare "--" passes
    // as an ordinary word.
    if (words_.front().starts_with("--") && words_.front().size() > 2)
        UsageError("unknown option " + words_.front());
    std::string word = words_.front();
    words_.erase(words_.begin());
    return word;
}

std::optional<std::string> CClientArgs::NextIfAny() {
    if (words_.empty()) return std::nullopt;
    // The list is not empty here, so the blank name cannot reach a message; an untaken option
    // still raises.
    return Next("");
}

std::string CClientArgs::Rest(std::string_view what) {
    if (words_.empty()) UsageError("missing " + std::string(what));
    std::string text;
    for (const std::string& word : words_) text += (text.empty() ? "" : " ") + word;
    words_.clear();
    return text;
}

void CClientArgs::End() const {
    if (words_.empty()) return;
    if (words_.front().starts_with("--")) UsageError("unknown option " + words_.front());
    UsageError("unexpected \"" + words_.front() + "\"");
}

unsigned long ParseNumber(std::string_view text, unsigned long max, std::string_view what) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts no sign or leading blank, and the end check rejects trailing text such as
    // "12x". With max 65535, "70000" parses but fails the last test.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        UsageError(std::string(what) + " must be a whole number up to " + std::to_string(max) +
                   ", not \"" + std::string(text) + "\"");
    return value;
}

std::vector<std::string> SplitLine(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Set as soon as a quote opens, so '' yields an empty word instead of nothing: msg "a b" ''
    // gives three words.
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                word += line[++i];
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            // A backslash that ends the line fails the test above and is kept as a plain
            // character.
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
