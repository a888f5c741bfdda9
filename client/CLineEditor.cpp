/*
 * Reads lines from standard input: with a prompt, editing and history on a terminal, and as plain
 * text split at new lines otherwise. Fill adds raw bytes to pending_, and NextLine works them off
 * through Key and Escape, which change edit_ and cursor_ and redraw. NextLine gives at most one
 * line a call, so a caller repeats it until it returns false before waiting for more input.
 * cursor_ counts bytes, while moving and drawing go by UTF-8 characters. Print takes the prompt
 * away around other output, and the destructor restores the terminal mode the constructor saved.
 */
#include "client/CLineEditor.h"

#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t kMaxHistory = 200;

// Goes on after partial writes and interrupted calls. Any other failure drops the rest silently.
void WriteAll(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(size_t(n));
    }
}

// UTF-8 bytes after the first have the form 10xxxxxx. In C3 A9 (é), A9 & C0 is 80 and so
// continues, while C3 & C0 is C0 and starts a character.
bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

CLineEditor::CLineEditor(std::string prompt) : prompt_(std::move(prompt)) {
    // saved_ is filled only when all three tests pass, so the terminal mode may be touched only
    // while terminal_ is true.
    terminal_ =
        isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0;
    if (!terminal_) return;
    raw_ = saved_;
    // Without ISIG, Ctrl-C arrives as byte 3 for Key, and without ICRNL, Enter arrives as '\r'.
    // Output flags are left alone, which Print relies on.
    raw_.c_lflag &= ~tcflag_t(ECHO | ICANON | ISIG | IEXTEN);
    raw_.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR);
    raw_.c_cc[VMIN] = 1;
    raw_.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw_);
}

void CLineEditor::CommandRuns(bool running) {
    if (!terminal_) return;
    termios mode = raw_;
    // While a command runs nobody reads keys as bytes, so Ctrl-C has to raise SIGINT again to
    // reach it.
    if (running) mode.c_lflag |= ISIG;
    // TCSANOW: what was typed ahead stays for the lines after the command.
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

CLineEditor::~CLineEditor() {
    if (!terminal_) return;
    Hide();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
}

// Does one read a call, which can block when no input is ready. End of input or a real error sets
// ended_ for good; an interrupted or empty-handed read leaves it open for another try.
void CLineEditor::Fill() {
    if (ended_) return;
    char buffer[4096];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
        pending_.append(buffer, size_t(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ended_ = true;
    }
}

bool CLineEditor::NextLine(std::string& line) {
    if (!terminal_) {
        size_t end = pending_.find('\n');
        if (end == std::string::npos) {
            // An unfinished line stays in pending_ until more input comes, and is given out as it
            // is only once the input has ended.
            if (!ended_ || pending_.empty()) return false;
            end = pending_.size();  // a last line without its new line
        }
        line = pending_.substr(0, end);
        pending_.erase(0, std::min(end + 1, pending_.size()));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    bool gotLine = false;
    bool end = false;
    while (!pending_.empty() && !gotLine && !end) {
        if (pending_[0] == '\x1b') {
            // ESC [ ... final byte, or ESC O x; wait for the whole sequence.
            if (pending_.size() < 3) break;
            // For ESC [ 3 ~ the '3' is below 0x40 and no final byte, so the length grows to 4,
            // where '~' (0x7E) ends it. If the bytes run out first, they stay in pending_ for the
            // next Fill.
            size_t length = 3;
            if (pending_[1] == '[')
                while (length <= pending_.size() &&
                       !(pending_[length - 1] >= 0x40 && pending_[length - 1] <= 0x7E))
                    ++length;
            if (length > pending_.size()) break;
            Escape(std::string_view(pending_).substr(0, length));
            pending_.erase(0, length);
            continue;
        }
        unsigned char c = static_cast<unsigned char>(pending_[0]);
        pending_.erase(0, 1);
        Key(c, line, gotLine, end);
    }
    if (end) {
        ended_ = true;
        pending_.clear();
    }
    if (ended_) Hide();
    return gotLine;
}

void CLineEditor::Key(unsigned char c, std::string& line, bool& gotLine, bool& end) {
    switch (c) {
        case '\r':
        case '\n':
            line = edit_;
            gotLine = true;
            // Empty lines and repeats of the newest entry are not kept. At most one entry is added
            // here, so removing one is enough to hold the limit.
            if (!edit_.empty() && (history_.empty() || history_.back() != edit_))
                history_.push_back(edit_);
            if (history_.size() > kMaxHistory) history_.erase(history_.begin());
            // An index equal to the size means no entry is recalled, so the next Up starts from
            // the newest.
            recalled_ = history_.size();
            Redraw();
            WriteAll("\r\n");
            // The finished line now belongs to the output above. With shown_ still set, a later
            // Hide would erase the row below it.
            shown_ = false;
            edit_.clear();
            cursor_ = 0;
            return;
        case 3:  // Ctrl-C: the line typed so far goes
            edit_.clear();
            cursor_ = 0;
            recalled_ = history_.size();
            break;
        case 4:  // Ctrl-D
            // Ctrl-D ends the input only on an empty line. Otherwise it deletes the character at
            // the cursor by stepping over it and erasing backwards: in "aéb" at byte 1, Right goes
            // to 3 and the backspace removes bytes 1 and 2.
            if (edit_.empty()) {
                end = true;
                return;
            }
            if (cursor_ < edit_.size()) {
                Right();
                Key(127, line, gotLine, end);
            }
            return;
        case 127:
        case 8:  // Backspace
            if (cursor_ == 0) return;
            {
                size_t from = cursor_;
                Left();
                edit_.erase(cursor_, from - cursor_);
            }
            break;
        case 1:
            cursor_ = 0;
            break;
        case 5:
            cursor_ = edit_.size();
            break;
        case 2:
            Left();
            break;
        case 6:
            Right();
            break;
        case 11:
            edit_.erase(cursor_);
            break;
        case 21:
            edit_.erase(0, cursor_);
            cursor_ = 0;
            break;
        case 23: {  // Ctrl-W: the word before the cursor
            // Blanks go first, then the word: "get foo" followed by two blanks moves the cursor
            // from 9 to 7 to 4 and leaves "get ".
            size_t from = cursor_;
            while (cursor_ > 0 && edit_[cursor_ - 1] == ' ') --cursor_;
            while (cursor_ > 0 && edit_[cursor_ - 1] != ' ') --cursor_;
            edit_.erase(cursor_, from - cursor_);
            break;
        }
        case 12:
            WriteAll("\x1b[H\x1b[2J");
            break;
        default:
            // Other control bytes, the tab among them, are ignored. Bytes from 0x80 up pass, as
            // parts of UTF-8 characters.
            if (c < 0x20) return;
            Insert(std::string(1, char(c)));
            return;
    }
    Redraw();
}

// Compares what follows the ESC; terminals send "[A" or "OA" for the same key depending on their
// mode. An unknown sequence changes nothing.
void CLineEditor::Escape(std::string_view sequence) {
    std::string_view body = sequence.substr(1);
    if (body == "[A" || body == "OA") {
        Recall(-1);
    } else if (body == "[B" || body == "OB") {
        Recall(+1);
    } else if (body == "[C" || body == "OC") {
        Right();
    } else if (body == "[D" || body == "OD") {
        Left();
    } else if (body == "[H" || body == "OH" || body == "[1~") {
        cursor_ = 0;
    } else if (body == "[F" || body == "OF" || body == "[4~") {
        cursor_ = edit_.size();
    } else if (body == "[3~") {
        if (cursor_ < edit_.size()) {
            size_t from = cursor_;
            Right();
            edit_.erase(from, cursor_ - from);
            cursor_ = from;
        }
    }
    Redraw();
}

// recalled_ runs from 0, the oldest entry, to the size, which stands for an empty line after the
// newest. With two entries, Up goes 2, 1, 0 and stays there. edit_ gets a copy, so editing it
// leaves the history as it was.
void CLineEditor::Recall(int step) {
    if (history_.empty()) return;
    if (step < 0 && recalled_ > 0) --recalled_;
    if (step > 0 && recalled_ < history_.size()) ++recalled_;
    edit_ = recalled_ < history_.size() ? history_[recalled_] : std::string();
    cursor_ = edit_.size();
}

// The text must not be empty, since its last byte is examined.
void CLineEditor::Insert(std::string_view text) {
    edit_.insert(cursor_, text);
    cursor_ += text.size();
    // Draw once a character is whole (the last byte of a UTF-8 sequence).
    if (!(static_cast<unsigned char>(text.back()) & 0x80) || pending_.empty() ||
        !IsContinuation(pending_[0]))
        Redraw();
}

void CLineEditor::Left() {
    while (cursor_ > 0) {
        --cursor_;
        if (!IsContinuation(edit_[cursor_])) break;
    }
}

void CLineEditor::Right() {
    if (cursor_ < edit_.size()) ++cursor_;
    while (cursor_ < edit_.size() && IsContinuation(edit_[cursor_])) ++cursor_;
}

size_t CLineEditor::CodePointsFrom(size_t at) const {
    size_t n = 0;
    for (size_t i = at; i < edit_.size(); ++i)
        if (!IsContinuation(edit_[i])) ++n;
    return n;
}

void CLineEditor::Redraw() {
    if (!terminal_) return;
    // The whole line is drawn from the left edge, and the final escape clears what a longer
    // earlier line left behind.
    std::string out = "\r" + prompt_ + edit_ + "\x1b[K";
    size_t back = CodePointsFrom(cursor_);
    // Terminals take a count of 0 as 1, so nothing is sent when the cursor is at the end.
    if (back > 0) out += "\x1b[" + std::to_string(back) + "D";
    WriteAll(out);
    shown_ = true;
}

void CLineEditor::Hide() {
    if (terminal_ && shown_) WriteAll("\r\x1b[K");
    shown_ = false;
}

void CLineEditor::Prompt() {
    Redraw();
}

void CLineEditor::Print(std::string_view text) {
    if (!terminal_) {
        WriteAll(text);
        return;
    }
    // Hide clears shown_, so its state is noted first. Text should end with a new line, because
    // Redraw returns to the start of the current row and would draw over an unfinished one.
    bool wasShown = shown_;
    Hide();
    WriteAll(text);  // output processing stays on: the terminal ends each line
    if (wasShown) Redraw();
}
