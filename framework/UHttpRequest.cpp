/*
 * Turns the bytes at the start of a connection's input into an SHttpRequest. Parse first finds the
 * empty line that ends the head, then runs http_parser once over exactly those bytes. The
 * callbacks reach a stack-held SHeadReader through the parser's data pointer and gather name and
 * value pieces there; a field is stored only when the next name or the end of the head shows it is
 * complete. The text helpers at the end compare names and list tokens without regard to case.
 */
#include "framework/UHttpRequest.h"

#include <http_parser.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The parser hands a field's name and value in pieces (here always whole,
// since the head is parsed in one call, but the callbacks must not assume it).
struct SHeadReader {
    SHttpRequest* request = nullptr;
    std::string field;
    std::string value;
    bool inValue = false;
    bool duplicate = false;

    // Gives the request member that stores the current field, or null for a field that is passed
    // over.
    std::string* Kept() {
        struct SKept {
            const char* name;
            std::string SHttpRequest::*member;
        };
        static constexpr SKept kKept[] = {
            {"host", &SHttpRequest::host},
            {"origin", &SHttpRequest::origin},
            {"upgrade", &SHttpRequest::upgrade},
            {"connection", &SHttpRequest::connection},
            {"sec-websocket-key", &SHttpRequest::webSocketKey},
            {"sec-websocket-version", &SHttpRequest::webSocketVersion},
            {"range", &SHttpRequest::range},
            {"content-range", &SHttpRequest::contentRange},
        };
        for (const SKept& kept : kKept)
            if (UHttpRequest::SameText(field, kept.name)) return &(request->*kept.member);
        return nullptr;
    }

    void EndField() {
        // Without a value yet, this call comes before the first field or between two pieces of one
        // name, so the text gathered so far must stay.
        if (!inValue) return;
        inValue = false;
        if (UHttpRequest::SameText(field, "transfer-encoding")) request->chunked = true;
        if (std::string* kept = Kept()) {
            if (!kept->empty()) duplicate = true;
            *kept = std::string(Trimmed(value));
        }
        field.clear();
        value.clear();
    }
};

SHeadReader& ReaderOf(http_parser* parser) {
    return *static_cast<SHeadReader*>(parser->data);
}

int OnUrl(http_parser* parser, const char* at, size_t length) {
    ReaderOf(parser).request->target.append(at, length);
    return 0;
}

int OnField(http_parser* parser, const char* at, size_t length) {
    SHeadReader& reader = ReaderOf(parser);
    reader.EndField();
    reader.field.append(at, length);
    return 0;
}

int OnValue(http_parser* parser, const char* at, size_t length) {
    SHeadReader& reader = ReaderOf(parser);
    reader.inValue = true;
    reader.value.append(at, length);
    return 0;
}

SHttpRequest::EMethod MethodOf(unsigned method) {
    switch (method) {
        case HTTP_GET:
            return SHttpRequest::EMethod::Get;
        case HTTP_HEAD:
            return SHttpRequest::EMethod::Head;
        case HTTP_PUT:
            return SHttpRequest::EMethod::Put;
        default:
            return SHttpRequest::EMethod::Other;
    }
}

// The head ends here: the body, if any, is not the parser's business (the
// server reads it itself, or refuses it).
int OnHeadersComplete(http_parser* parser) {
    SHeadReader& reader = ReaderOf(parser);
    // No further name follows the last field, so it has to be stored here.
    reader.EndField();
    SHttpRequest& request = *reader.request;
    request.method = MethodOf(parser->method);
    request.keepAlive = http_should_keep_alive(parser) != 0;
    request.upgradeAsked = parser->upgrade != 0;
    // The flag tells a missing field from a length of 0: "Content-Length: 0" stores 0, no field
    // leaves the optional empty.
    if ((parser->flags & F_CONTENTLENGTH) != 0) request.contentLength = parser->content_length;
    // Returning 1 tells http_parser to expect no body, so it finishes the message at the head.
    return 1;
}

// The end of the head: just past its empty line, or npos.
size_t HeadEnd(std::string_view input, size_t scanned) {
    // Up to three bytes of the terminator may lie in the part already scanned, so the search steps
    // back: with scanned 10 it starts at 7.
    size_t from = scanned >= 3 ? scanned - 3 : 0;
    size_t at = input.find("\r\n\r\n", from);
    return at == std::string_view::npos ? at : at + 4;
}

}  // namespace

namespace UHttpRequest {

SParsed Parse(std::string_view input, size_t scanned) {
    SParsed parsed;
    // The cut lets a head of exactly 8192 bytes through, while one whose empty line ends at byte
    // 8193 is not found and counts as too large.
    size_t end = HeadEnd(input.substr(0, std::min(input.size(), kMaxHeadBytes)), scanned);
    if (end == std::string_view::npos) {
        parsed.outcome = input.size() >= kMaxHeadBytes ? EHead::TooLarge : EHead::Incomplete;
        return parsed;
    }
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = OnUrl;
    settings.on_header_field = OnField;
    settings.on_header_value = OnValue;
    settings.on_headers_complete = OnHeadersComplete;
    SHeadReader reader;
    reader.request = &parsed.request;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &reader;
    // Passing end, not input.size(), keeps body bytes or a following request away from the parser.
    size_t used = http_parser_execute(&parser, &settings, input.data(), end);
    bool ok = HTTP_PARSER_ERRNO(&parser) == HPE_OK && parser.http_major == 1 &&
              parser.http_minor == 1 && !reader.duplicate && used == end;
    parsed.outcome = ok ? EHead::Complete : EHead::Malformed;
    parsed.length = end;
    return parsed;
}

bool CanBeginRequest(uint8_t firstByte) {
    // strchr also matches the string's closing NUL, hence the separate test for 0.
    return std::strchr("GHPOD", firstByte) != nullptr && firstByte != 0;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, so a char is made unsigned first.
               return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
           });
}

bool ListHolds(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        // Without a comma, substr takes the whole rest. For "keep-alive, Upgrade" and "upgrade",
        // the first pass drops 11 characters and the second trims " Upgrade" and matches.
        if (SameText(Trimmed(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace UHttpRequest
