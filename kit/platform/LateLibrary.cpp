#include "platform/LateLibrary.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define DOVRA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define DOVRA_LEAK_CHECKED 1
#endif
#endif
#ifdef DOVRA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace dovra {

#ifdef DOVRA_LEAK_CHECKED
LibraryStateScope::LibraryStateScope() { __lsan_disable(); }
LibraryStateScope::~LibraryStateScope() { __lsan_enable(); }
#else
LibraryStateScope::LibraryStateScope() = default;
LibraryStateScope::~LibraryStateScope() = default;
#endif

namespace {

// The folders the loader searches for the libraries of the object that holds this code (its
// run path, $ORIGIN expanded, then the system's). dlopen searches the caller's run path, but a
// sanitizer's interposed dlopen makes the sanitizer the caller; these folders are tried then.
std::vector<std::string> ownSearchFolders() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ownSearchFolders), &info) == 0) return {};
    void* self = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) self = ::dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) return {};
    std::vector<std::string> folders;
    Dl_serinfo size{};
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size > 0) {
        std::vector<std::uint64_t> storage((size.dls_size + sizeof(std::uint64_t) - 1) /
                                           sizeof(std::uint64_t));
        auto* paths = reinterpret_cast<Dl_serinfo*>(storage.data());
        *paths = size;
        if (::dlinfo(self, RTLD_DI_SERINFO, paths) == 0) {
            for (unsigned int i = 0; i < paths->dls_cnt; ++i) {
                folders.emplace_back(paths->dls_serpath[i].dls_name);
            }
        }
    }
    ::dlclose(self);
    return folders;
}

}  // namespace

void* LateLibrary::handle() const {
    if (void* open = handle_.load(std::memory_order_acquire)) return open;
    std::lock_guard lock(opening_);
    if (void* open = handle_.load(std::memory_order_acquire)) return open;
    // The library's static constructors run in the open.
    LibraryStateScope own;
    void* opened = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    std::string why;
    if (opened == nullptr) {
        const char* error = ::dlerror();
        why = error ? error : "not found";
        for (const std::string& folder : ownSearchFolders()) {
            if (folder.empty()) continue;
            opened = ::dlopen((folder + "/" + soname_).c_str(), RTLD_NOW | RTLD_LOCAL);
            if (opened != nullptr) break;
        }
    }
    if (opened == nullptr) {
        throw std::runtime_error(std::string("cannot load ") + soname_ + ": " + why);
    }
    handle_.store(opened, std::memory_order_release);
    return opened;
}

bool LateLibrary::close() {
    std::lock_guard lock(opening_);
    void* open = handle_.exchange(nullptr, std::memory_order_acq_rel);
    if (open == nullptr) return true;
    // The path it was found at, to ask afterwards whether it is still there.
    std::string path;
    if (link_map* map = nullptr; ::dlinfo(open, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        path = map->l_name;
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
    ::dlclose(open);
    if (path.empty()) return false;
    void* still = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (still == nullptr) return true;
    ::dlclose(still);
    return false;
}

void* LateLibrary::symbol(const char* name) const {
    void* library = handle();
    ::dlerror();
    void* address = ::dlsym(library, name);
    if (address == nullptr) {
        throw std::runtime_error(std::string(soname_) + " has no " + name);
    }
    return address;
}

}  // namespace dovra
