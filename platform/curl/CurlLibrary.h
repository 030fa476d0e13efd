#pragma once

// libcurl, opened on first use (dlopen) instead of linked: the functions the
// program's transfers use, with libcurl's own signatures.

#include <curl/curl.h>

namespace vx::platform {

struct CurlLibrary
{
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_perform)(CURL*);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
};

// The library, opened and globally initialised once per process (from any
// thread); null when it cannot be opened or lacks a function (logged once).
const CurlLibrary* curlLibrary();

// Whether the library has been opened in this process (for tests).
bool curlLibraryLoaded();

} // namespace vx::platform
