// Where the client writes: results to standard output, reasons and progress
// to standard error. While the line editor runs, standard output goes
// through it, so that lines that arrive while a person types do not tear
// the line being edited.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

class CLineEditor;

class CClientOutput {
public:
    void SetEditor(CLineEditor* editor) { editor_ = editor; }

    // One line (UTF-8; a new line is added) to standard output.
    void Line(std::string_view text);
    // Text as it is to standard output.
    void Text(std::string_view text);
    // A document for --json on standard output: an object on one line, a
    // listing with one element a line. Keys keep the order they were put in;
    // bytes that are not UTF-8 come out as U+FFFD, so the output stays JSON
    // whatever a name held.
    void Json(const nlohmann::ordered_json& document);
    // One line to standard error.
    void Error(std::string_view text);
    // Standard error as it is (prompts), unbuffered.
    void Progress(std::string_view text);
    // Draws a progress bar (one line, no new line) over the last one.
    // Lines printed while it is shown go above it: the bar is cleared, the
    // line written, the bar drawn again.
    void Bar(std::string_view line);
    // Ends the bar's line; the bar stays on the screen as it was last drawn.
    void EndBar();

    bool json = false;   // listings as one JSON document
    bool quiet = false;  // no progress, no agreement

private:
    // Clears a shown bar before a line; draws it again after.
    void ClearBar();
    void RedrawBar();

    CLineEditor* editor_ = nullptr;
    std::string bar_;  // the bar on the screen, empty when none
};
