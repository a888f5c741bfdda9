// A fresh folder under /tmp for one file-system test, removed with all it
// holds when the test ends; small helpers to lay out items in it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/UFileSys.h"

class CTestFolder {
public:
    CTestFolder() {
        char pattern[] = "/tmp/cv-fs-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~CTestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    CTestFolder(const CTestFolder&) = delete;
    CTestFolder& operator=(const CTestFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(std::string_view relative) const {
        return path_ + "/" + std::string(relative);
    }

    // The folder as a root reference.
    TFileRefPtr Ref() const { return std::make_unique<CFileRef>(path_); }
    TFileRefPtr Ref(std::string_view relative) const {
        return std::make_unique<CFileRef>(*this / relative);
    }

    std::string Folder(std::string_view relative) const {
        std::string path = *this / relative;
        std::filesystem::create_directories(path);
        return path;
    }
    std::string File(std::string_view relative, std::string_view content = "") const {
        std::string path = *this / relative;
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), std::streamsize(content.size()));
        if (!out) throw std::runtime_error("cannot write " + path);
        return path;
    }
    // An alias (".lnk" link) at `relative` holding `target` as it is.
    std::string Link(std::string_view relative, const std::string& target) const {
        std::string path = *this / relative;
        if (symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink failed");
        return path;
    }

private:
    std::string path_;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A path field from names.
inline std::vector<uint8_t> Field(std::initializer_list<std::string_view> names) {
    std::vector<std::string_view> list(names);
    return UFileSys::MakePathField(list);
}

// Runs the call and returns the error it raised (class 0 when none).
template <typename F>
SError Caught(F&& call) {
    try {
        call();
    } catch (const SError& e) {
        return e;
    }
    return SError{};
}
