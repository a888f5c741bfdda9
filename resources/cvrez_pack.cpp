// Packs the resources named in a manifest into cvserver.dat.
//
// Manifest: one resource a line, "TYPE ID FILE" (TYPE the first four characters
// of the line, blanks included, ID a signed 16-bit number, FILE relative to the
// manifest); a line starting with '#' is a comment.
//
// cvserver.dat grammar (all integers big-endian):
//   file     := "CVRZ" version:u16(=1) count:u16 entry*count
//   entry    := type:4 id:i16 length:u32 data:length
// Text resources are stored as the Mac Roman bytes of their source file.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string type;
    int16_t id;
    std::string data;
};

void PutU16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

void PutU32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(v >> shift));
}

bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: cvrez-pack MANIFEST OUTPUT\n";
        return 2;
    }
    std::string manifestPath = argv[1];
    std::string base = manifestPath.substr(0, manifestPath.find_last_of('/') + 1);
    std::ifstream manifest(manifestPath);
    if (!manifest) {
        std::cerr << "cvrez-pack: cannot read " << manifestPath << "\n";
        return 1;
    }
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(manifest, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The type is the first four characters, so it may end in blanks ("snd ").
        std::string type = line.substr(0, 4);
        std::istringstream fields(line.size() > 4 ? line.substr(4) : std::string());
        std::string file;
        int id;
        if (type.size() != 4 || !(fields >> id >> file) || id < -32768 || id > 32767) {
            std::cerr << "cvrez-pack: bad manifest line: " << line << "\n";
            return 1;
        }
        Entry e{type, int16_t(id), {}};
        if (!ReadWhole(base + file, e.data)) {
            std::cerr << "cvrez-pack: cannot read " << base + file << "\n";
            return 1;
        }
        entries.push_back(std::move(e));
    }
    std::string out = "CVRZ";
    PutU16(out, 1);
    PutU16(out, uint16_t(entries.size()));
    for (const Entry& e : entries) {
        out += e.type;
        PutU16(out, uint16_t(e.id));
        PutU32(out, uint32_t(e.data.size()));
        out += e.data;
    }
    std::ofstream result(argv[2], std::ios::binary | std::ios::trunc);
    result.write(out.data(), std::streamsize(out.size()));
    return result ? 0 : 1;
}
