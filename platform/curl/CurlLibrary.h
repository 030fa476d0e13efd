#pragma once

// libcurl, opened (dlopen) while a transfer needs it instead of linked: it and
// the libraries it brings (TLS, SSH, LDAP, Kerberos) are about 3.5 MiB
// resident that an idle session has no use for. The first hold opens it, the
// end of the last one closes it again.

#include <curl/curl.h>

namespace vx::platform {

// The functions the program's transfers use, with libcurl's own signatures.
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

// A hold on the library for one transfer, on any thread: every libcurl object
// of the transfer is made and freed while it lasts. Empty (false) when the
// library cannot be opened.
class CurlHold
{
public:
    CurlHold();
    ~CurlHold();
    CurlHold(const CurlHold&) = delete;
    CurlHold& operator=(const CurlHold&) = delete;

    explicit operator bool() const { return mLibrary != nullptr; }
    const CurlLibrary& operator*() const { return *mLibrary; }
    const CurlLibrary* operator->() const { return mLibrary; }

private:
    const CurlLibrary* mLibrary;
};

// Whether the library is open now.
bool curlLibraryOpen();

} // namespace vx::platform
