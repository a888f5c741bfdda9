// Command lines from standard input, for the client's interactive mode.
//
// On a terminal it is a small line editor: the terminal is put in raw mode
// (restored by the destructor), a prompt is shown, and keys edit the line:
// printable text (UTF-8) inserted at the cursor; Backspace, Delete; Left,
// Right, Home, End (also Ctrl-B, Ctrl-F, Ctrl-A, Ctrl-E); Ctrl-U and Ctrl-K
// cut before and after the cursor, Ctrl-W the word before it; Up and Down
// walk the lines entered before; Ctrl-C drops the line being typed and
// Ctrl-D on an empty line ends the input; Ctrl-L redraws. While a command
// runs (CommandRuns) Ctrl-C is the terminal's interrupt (SIGINT, CInterrupt)
// instead. Lines printed meanwhile go through Print, which
// takes the prompt away, prints and draws it again.
//
// Otherwise lines are read as they come ("\n" ends one, a final "\r" is
// dropped), without echo or prompt.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

class CLineEditor {
public:
    explicit CLineEditor(std::string prompt);
    ~CLineEditor();
    CLineEditor(const CLineEditor&) = delete;
    CLineEditor& operator=(const CLineEditor&) = delete;

    bool IsTerminal() const { return terminal_; }
    int Fd() const { return 0; }

    // Reads once what standard input holds (call when it is readable).
    void Fill();
    // The next whole line taken from what was read; false when none is
    // complete. At the end of the input a last line without its new line
    // still counts.
    bool NextLine(std::string& line);
    // The input has ended (or Ctrl-D) and every line was taken.
    bool Ended() const { return ended_ && (terminal_ || pending_.empty()); }
    // Shows the prompt (on a terminal).
    void Prompt();
    // Writes text (whole lines, UTF-8) to standard output without tearing the
    // line being edited.
    void Print(std::string_view text);
    // A command runs (true) or the next line is read (false): Ctrl-C
    // interrupts the command, or is a key of the line editor.
    void CommandRuns(bool running);

private:
    void Key(unsigned char c, std::string& line, bool& gotLine, bool& end);
    void Escape(std::string_view sequence);
    void Redraw();
    void Hide();
    void Insert(std::string_view text);
    void Left();
    void Right();
    size_t CodePointsFrom(size_t at) const;
    void Recall(int step);

    const std::string prompt_;
    bool terminal_ = false;
    termios saved_{};
    termios raw_{};        // the terminal while a line is edited
    bool shown_ = false;   // the prompt line is on the screen
    std::string edit_;     // the line being edited (UTF-8)
    size_t cursor_ = 0;    // byte offset into edit_
    std::string pending_;  // bytes read and not yet taken (escape sequences, lines)
    std::vector<std::string> history_;
    size_t recalled_ = 0;  // index into history_ (history_.size(): the new line)
    bool ended_ = false;
};
