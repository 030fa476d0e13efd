/*
 * Loads libcurl at run time and keeps it loaded while at least one hold exists. The first CurlHold
 * opens the library under the mutex, fills the shared function table and runs libcurl's global
 * initialisation; later holds only raise the count. The hold that brings the count back to zero
 * runs the global cleanup and then closes the handle, so pointers from the table are usable only
 * during a hold.
 */
#include "platform/curl/CurlLibrary.h"

#include <cstdio>
#include <mutex>

#include <dlfcn.h>

namespace vx::platform {

namespace {

std::mutex gMutex;
void* gHandle = nullptr;
int gHolds = 0;
void (*gCleanup)() = nullptr;
CurlLibrary gLibrary;

// dlsym carries no type information, so the cast relies on the slot's declared signature: a wrong
// declaration in the table would still compile and go wrong only when called.
template <typename F>
bool resolve(void* handle, const char* name, F& slot)
{
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (!slot)
        std::fprintf(stderr, "vemvox: libcurl lacks %s\n", name);
    return slot != nullptr;
}

// Under gMutex, with no hold.
bool open()
{
    // The soname the headers were made for.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        std::fprintf(stderr, "vemvox: cannot open libcurl: %s\n", ::dlerror());
        return false;
    }
    CurlLibrary& lib = gLibrary;
    CURLcode (*globalInit)(long) = nullptr;
    // The chain stops at the first missing name, so a failed attempt logs one name, not a list.
    const bool all = resolve(handle, "curl_global_init", globalInit) &&
                     resolve(handle, "curl_global_cleanup", gCleanup) &&
                     resolve(handle, "curl_easy_init", lib.easy_init) &&
                     resolve(handle, "curl_easy_setopt", lib.easy_setopt) &&
                     resolve(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                     resolve(handle, "curl_easy_perform", lib.easy_perform) &&
                     resolve(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                     resolve(handle, "curl_easy_strerror", lib.easy_strerror) &&
                     resolve(handle, "curl_slist_append", lib.slist_append) &&
                     resolve(handle, "curl_slist_free_all", lib.slist_free_all) &&
                     resolve(handle, "curl_multi_init", lib.multi_init) &&
                     resolve(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
                     resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
                     resolve(handle, "curl_multi_perform", lib.multi_perform) &&
                     resolve(handle, "curl_multi_info_read", lib.multi_info_read) &&
                     resolve(handle, "curl_multi_poll", lib.multi_poll) &&
                     resolve(handle, "curl_multi_cleanup", lib.multi_cleanup);
    // The order of this test matters: globalInit is still null when its own lookup failed.
    if (!all || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    {
        ::dlclose(handle);
        return false;
    }
    gHandle = handle;
    return true;
}

} // namespace

CurlHold::CurlHold() : mLibrary(nullptr)
{
    std::lock_guard<std::mutex> lock(gMutex);
    // A failed open leaves the count at zero, so the next hold tries again.
    if (gHolds == 0 && !open())
        return;
    ++gHolds;
    mLibrary = &gLibrary;
}

CurlHold::~CurlHold()
{
    // An empty hold was never counted, so it must not lower the count.
    if (!mLibrary)
        return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (--gHolds > 0)
        return;
    // No transfer is left: the library's global state goes, and with the
    // last reference the library and what it brought are unmapped. Opening
    // it again costs a few milliseconds against a transfer's round trips.
    gCleanup();
    ::dlclose(gHandle);
    gHandle = nullptr;
}

bool curlLibraryOpen()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gHandle != nullptr;
}

} // namespace vx::platform
