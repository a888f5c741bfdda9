/*
 * Keeps result lines, error lines and a progress bar from overwriting each other on one terminal.
 * Text and Error clear the bar, write, and draw it again from bar_, which holds its last content.
 */
#include "client/CClientOutput.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "client/CLineEditor.h"

namespace {

std::string Dumped(const nlohmann::ordered_json& value) {
    // The `replace` handler matters: by default dump() throws on bytes that are not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void CClientOutput::Line(std::string_view text) {
    Text(std::string(text) + "\n");
}

void CClientOutput::Text(std::string_view text) {
    ClearBar();
    if (editor_ != nullptr) {
        editor_->Print(text);
    } else {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
    // Redrawn only after a full line; the bar starts with a carriage return and would overwrite an
    // unfinished one.
    if (text.ends_with('\n')) RedrawBar();
}

void CClientOutput::Json(const nlohmann::ordered_json& document) {
    if (!document.is_array()) {
        Line(Dumped(document));
        return;
    }
    std::string text = "[";
    for (const nlohmann::ordered_json& element : document) {
        // More than the opening "[" means an element came before. [1,2] gives "[1," and " 2]"; an
        // empty array gives "[]".
        if (text.size() > 1) text += ",\n ";
        text += Dumped(element);
    }
    Line(text + "]");
}

void CClientOutput::Error(std::string_view text) {
    // Earlier results go out before the reason does.
    fflush(stdout);
    std::string line = std::string(text) + "\n";
    ClearBar();
    if (editor_ != nullptr && editor_->IsTerminal()) {
        editor_->Print(line);  // the same terminal: keep the prompt whole
    } else {
        fwrite(line.data(), 1, line.size(), stderr);
    }
    RedrawBar();
}

void CClientOutput::Progress(std::string_view text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

void CClientOutput::Bar(std::string_view line) {
    bar_ = line;
    RedrawBar();
}

void CClientOutput::EndBar() {
    if (bar_.empty()) return;
    // Emptied before the new line, so later output no longer redraws the bar.
    bar_.clear();
    Progress("\n");
}

void CClientOutput::ClearBar() {
    if (!bar_.empty()) Progress("\r\x1b[K");
}

void CClientOutput::RedrawBar() {
    // Erasing to the line's end removes the tail of a longer earlier bar.
    if (!bar_.empty()) Progress("\r" + bar_ + "\x1b[K");
}
