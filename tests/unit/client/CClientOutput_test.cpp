#include "client/CClientOutput.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

// Scripts read --json line by line as well as whole: an object is one line,
// a listing one element a line, keys in the order they were put in, and the
// text JSON whatever bytes it held.
TEST(CClientOutput, JsonDocumentsKeepTheirLinesOrderAndValidity) {
    struct {
        const char* what;
        ordered_json document;
        std::string printed;
    } cases[] = {
        {"empty listing", ordered_json::array(), "[]\n"},
        {"listing",
         ordered_json::array({{{"name", "b"}, {"folder", false}, {"size", 5}},
                              {{"name", "a"}, {"folder", true}, {"items", 0}}}),
         "[{\"name\":\"b\",\"folder\":false,\"size\":5},\n"
         " {\"name\":\"a\",\"folder\":true,\"items\":0}]\n"},
        {"object",
         {{"login", "bob"}, {"access", "SendChat"}, {"password", true}},
         "{\"login\":\"bob\",\"access\":\"SendChat\",\"password\":true}\n"},
        {"controls and quotes",
         {{"text", "a\tb\nc\x1B\"\\"}},
         "{\"text\":\"a\\tb\\nc\\u001b\\\"\\\\\"}\n"},
        {"UTF-8 kept, other bytes replaced",
         {{"name", "caf\xC3\xA9 \xE9t\xE9"}},
         "{\"name\":\"caf\xC3\xA9 \xEF\xBF\xBDt\xEF\xBF\xBD\"}\n"},
    };
    for (const auto& c : cases) {
        CClientOutput out;
        testing::internal::CaptureStdout();
        out.Json(c.document);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.what;
    }
}

}  // namespace
