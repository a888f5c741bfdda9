// Where the client writes: results to standard output, reasons and progress
// to standard error. While the line editor runs, standard output goes
// through it, so that lines that arrive while a person types do not tear
// the line being edited.
#pragma once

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
    // One line to standard error.
    void Error(std::string_view text);
    // Standard error as it is (progress bars), unbuffered.
    void Progress(std::string_view text);

    bool json = false;   // listings as one JSON document
    bool quiet = false;  // no progress, no agreement

private:
    CLineEditor* editor_ = nullptr;
};
