/*
 * Binds the libxslt functions of the history view at run time through one table of pointers.
 * xsltLibrary() runs open() once as the initialiser of a function-local static, so concurrent
 * first callers wait for the same result. gOpen turns true only after every symbol was found and
 * the parser set up, so xsltLibraryOpen() can answer without causing a load.
 */
#include "velmar/Vemvox-QT/im/XsltLibrary.h"

#include "base/Log.h"

#include <atomic>

#include <dlfcn.h>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace im {

namespace {

std::atomic<bool> gOpen{false};

template <typename F>
bool resolve(void* handle, const char* name, F& slot)
{
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (!slot)
        WarningLog(<< "history view: libxslt lacks " << name);
    return slot != nullptr;
}

const XsltLibrary* open()
{
    // The soname the headers were made for; it brings libxml2 with it, whose
    // functions are found through the same handle.
    void* handle = ::dlopen("libxslt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        const char* why = ::dlerror();
        WarningLog(<< "history view: cannot open libxslt: " << (why ? why : "?"));
        return nullptr;
    }
    static XsltLibrary lib;
    // The chain stops at the first missing name: the log names that one and the later slots stay
    // null. Such a table is not handed out, because open() then returns null.
    const bool all = resolve(handle, "xmlInitParser", lib.initParser) &&
                     resolve(handle, "xmlReadMemory", lib.readMemory) &&
                     resolve(handle, "xmlFreeDoc", lib.freeDoc) && resolve(handle, "xmlFree", lib.free) &&
                     resolve(handle, "xsltSetGenericErrorFunc", lib.setGenericErrorFunc) &&
                     resolve(handle, "xsltParseStylesheetDoc", lib.parseStylesheetDoc) &&
                     resolve(handle, "xsltFreeStylesheet", lib.freeStylesheet) &&
                     resolve(handle, "xsltNewSecurityPrefs", lib.newSecurityPrefs) &&
                     resolve(handle, "xsltSetSecurityPrefs", lib.setSecurityPrefs) &&
                     resolve(handle, "xsltFreeSecurityPrefs", lib.freeSecurityPrefs) &&
                     resolve(handle, "xsltNewTransformContext", lib.newTransformContext) &&
                     resolve(handle, "xsltSetCtxtSecurityPrefs", lib.setCtxtSecurityPrefs) &&
                     resolve(handle, "xsltSetTransformErrorFunc", lib.setTransformErrorFunc) &&
                     resolve(handle, "xsltApplyStylesheetUser", lib.applyStylesheetUser) &&
                     resolve(handle, "xsltSaveResultToString", lib.saveResultToString) &&
                     resolve(handle, "xsltFreeTransformContext", lib.freeTransformContext);
    // xmlFree is a variable, so finding its symbol does not show that it holds a function; the
    // second test reads it, after `all` has ensured the slot is set.
    if (!all || !*lib.free)
    {
        ::dlclose(handle);
        return nullptr;
    }
    lib.initParser();
    gOpen.store(true);
    return &lib;
}

} // namespace

const XsltLibrary* xsltLibrary()
{
    // A failure is not tried again: the library does not appear while the
    // program runs.
    static const XsltLibrary* const lib = open();
    return lib;
}

bool xsltLibraryOpen()
{
    return gOpen.load();
}

} // namespace im
