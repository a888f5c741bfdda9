#include "client/CClientOutput.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "client/CLineEditor.h"

namespace {

std::string Dumped(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void CClientOutput::Line(std::string_view text) {
    Text(std::string(text) + "\n");
}

void CClientOutput::Text(std::string_view text) {
    if (editor_ != nullptr) {
        editor_->Print(text);
        return;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void CClientOutput::Json(const nlohmann::ordered_json& document) {
    if (!document.is_array()) {
        Line(Dumped(document));
        return;
    }
    std::string text = "[";
    for (const nlohmann::ordered_json& element : document) {
        if (text.size() > 1) text += ",\n ";
        text += Dumped(element);
    }
    Line(text + "]");
}

void CClientOutput::Error(std::string_view text) {
    fflush(stdout);
    std::string line = std::string(text) + "\n";
    if (editor_ != nullptr && editor_->IsTerminal()) {
        editor_->Print(line);  // the same terminal: keep the prompt whole
        return;
    }
    fwrite(line.data(), 1, line.size(), stderr);
}

void CClientOutput::Progress(std::string_view text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}
