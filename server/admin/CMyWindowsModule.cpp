#include "server/admin/CMyWindowsModule.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cv_build_stamp.h"

const char* const CMyWindowsModule::kBuild = CV_BUILD_STAMP;

namespace {

// The loader's own words for the last failure, or a fallback.
std::string LoaderText(const char* fallback) {
    const char* text = dlerror();
    return text && *text ? text : fallback;
}

const SMyWindowsEntry* Refuse(void* handle, std::string* problem, std::string why) {
    if (handle) dlclose(handle);
    *problem = std::move(why);
    return nullptr;
}

}  // namespace

const SMyWindowsEntry* CMyWindowsModule::Load(const std::string& folder, std::string* problem) {
    std::string path = folder + "/" + kFileName;
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return Refuse(nullptr, problem, path + ": " + std::strerror(errno));
    // Everything resolved now (RTLD_NOW): a reference the executable cannot
    // satisfy fails here, with its name, instead of when first called.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return Refuse(nullptr, problem, LoaderText("cannot be loaded"));
    dlerror();
    auto entry = reinterpret_cast<TEntryFunction>(dlsym(handle, kEntryName));
    if (!entry)
        return Refuse(handle, problem,
                      path + ": not a windows module (no " + kEntryName + " in it)");
    const SMyWindowsEntry* table = entry();
    if (!table || !table->build || std::strcmp(table->build, kBuild) != 0)
        return Refuse(handle, problem,
                      path + ": made by another build (" +
                          (table && table->build ? table->build : "none") + ", this server is " +
                          kBuild + ")");
    return table;
}
