#include "tests/support/CTestPromText.h"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>

namespace {

const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");

class CReader {
public:
    explicit CReader(std::string* problem) : problem_(problem) {}

    bool Line(std::string_view line) {
        ++number_;
        if (line.empty()) return true;
        if (line.starts_with("#")) return Comment(line);
        return Sample(line);
    }
    STestPromText Take() { return std::move(result_); }

private:
    bool Fail(const std::string& why) {
        *problem_ = "line " + std::to_string(number_) + ": " + why;
        return false;
    }

    bool Comment(std::string_view line) {
        std::string text(line);
        std::smatch m;
        static const std::regex help("# HELP ([^ ]+) (.+)");
        static const std::regex type("# TYPE ([^ ]+) ([^ ]+)");
        if (std::regex_match(text, m, help)) {
            if (!std::regex_match(m[1].str(), kMetricName)) return Fail("bad name " + m[1].str());
            if (!helped_.insert(m[1]).second) return Fail("HELP again for " + m[1].str());
            return true;
        }
        if (std::regex_match(text, m, type)) return Type(m[1], m[2]);
        if (text.starts_with("# HELP") || text.starts_with("# TYPE"))
            return Fail("malformed " + text);
        return true;  // any other comment
    }

    bool Type(const std::string& name, const std::string& type) {
        if (!std::regex_match(name, kMetricName)) return Fail("bad name " + name);
        if (type != "counter" && type != "gauge" && type != "untyped")
            return Fail("type " + type + " of " + name);
        if (result_.types.count(name)) return Fail("TYPE again for " + name);
        const bool total = name.ends_with("_total");
        if (type == "counter" && !total) return Fail("counter " + name + " lacks _total");
        if (type == "gauge" && total) return Fail("gauge " + name + " ends in _total");
        result_.types[name] = type;
        current_ = name;
        return true;
    }

    // name{labels} value
    bool Sample(std::string_view line) {
        size_t end = line.find_first_of("{ ");
        if (end == std::string_view::npos) return Fail("no value");
        const std::string name(line.substr(0, end));
        if (!std::regex_match(name, kMetricName)) return Fail("bad name " + name);
        if (!result_.types.count(name)) return Fail(name + " has no TYPE before it");
        if (!helped_.count(name)) return Fail(name + " has no HELP");
        if (name != current_) return Fail(name + " is apart from its family");
        std::string_view rest = line.substr(end);
        std::string labels;
        if (rest.starts_with("{") && !Labels(rest, &labels)) return false;
        if (!rest.starts_with(" ")) return Fail("no space before the value");
        rest.remove_prefix(1);
        if (rest.find(' ') != std::string_view::npos) return Fail("a timestamp or more");
        const std::string number(rest);
        char* stop = nullptr;
        double value = std::strtod(number.c_str(), &stop);
        if (number.empty() || *stop != '\0') return Fail("value " + number + " of " + name);
        if (result_.types[name] == "counter" && (!std::isfinite(value) || value < 0))
            return Fail("counter " + name + " at " + number);
        const std::string key = labels.empty() ? name : name + "{" + labels + "}";
        if (!result_.samples.emplace(key, value).second) return Fail("sample again: " + key);
        return true;
    }

    // Takes {a="x",b="y"} off the front of rest into *labels (as written).
    bool Labels(std::string_view& rest, std::string* labels) {
        size_t i = 1;
        std::set<std::string> names;
        while (i < rest.size() && rest[i] != '}') {
            size_t eq = rest.find('=', i);
            if (eq == std::string_view::npos) return Fail("label without =");
            std::string label(rest.substr(i, eq - i));
            if (!std::regex_match(label, kLabelName)) return Fail("bad label name " + label);
            if (!names.insert(label).second) return Fail("label again: " + label);
            i = eq + 1;
            if (i >= rest.size() || rest[i] != '"') return Fail("label value not quoted");
            for (++i; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] != '\\') continue;
                if (i + 1 >= rest.size() ||
                    std::string_view("\\\"n").find(rest[i + 1]) == std::string_view::npos)
                    return Fail("bad escape in label " + label);
                ++i;
            }
            if (i >= rest.size()) return Fail("label value not closed");
            ++i;
            if (i < rest.size() && rest[i] == ',')
                ++i;
            else if (i >= rest.size() || rest[i] != '}')
                return Fail("labels not closed");
        }
        if (i >= rest.size()) return Fail("labels not closed");
        *labels = std::string(rest.substr(1, i - 1));
        rest.remove_prefix(i + 1);
        return true;
    }

    std::string* problem_;
    int number_ = 0;
    std::string current_;  // the family whose samples may follow
    std::set<std::string> helped_;
    STestPromText result_;
};

}  // namespace

std::optional<double> STestPromText::Value(const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? std::nullopt : std::optional<double>(it->second);
}

namespace CTestPromText {

std::optional<STestPromText> Parse(std::string_view text, std::string* problem) {
    if (text.empty() || text.back() != '\n') {
        *problem = "the text does not end with a newline";
        return std::nullopt;
    }
    CReader reader(problem);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (!reader.Line(text.substr(start, end - start))) return std::nullopt;
        start = end + 1;
    }
    return reader.Take();
}

}  // namespace CTestPromText
