#pragma once

// libxslt with libxml2, opened (dlopen) the first time a history is shown
// instead of linked: the history view is the only user, and the two libraries
// cost a window that never shows one about 0.4 MiB resident only for being
// loaded. Once opened they stay for the process (libxml2 keeps global state).

#include "velmar/Vemvox-QT/im/MessageHistory.h" // xsltLibraryOpen

#include <libxml/parser.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

namespace im {

// The functions the history view uses, with the libraries' own signatures.
struct XsltLibrary
{
    decltype(&::xmlInitParser) initParser;
    decltype(&::xmlReadMemory) readMemory;
    decltype(&::xmlFreeDoc) freeDoc;
    xmlFreeFunc* free; // libxml2's deallocator is a variable
    decltype(&::xsltSetGenericErrorFunc) setGenericErrorFunc;
    decltype(&::xsltParseStylesheetDoc) parseStylesheetDoc;
    decltype(&::xsltFreeStylesheet) freeStylesheet;
    decltype(&::xsltNewSecurityPrefs) newSecurityPrefs;
    decltype(&::xsltSetSecurityPrefs) setSecurityPrefs;
    decltype(&::xsltFreeSecurityPrefs) freeSecurityPrefs;
    decltype(&::xsltNewTransformContext) newTransformContext;
    decltype(&::xsltSetCtxtSecurityPrefs) setCtxtSecurityPrefs;
    decltype(&::xsltSetTransformErrorFunc) setTransformErrorFunc;
    decltype(&::xsltApplyStylesheetUser) applyStylesheetUser;
    decltype(&::xsltSaveResultToString) saveResultToString;
    decltype(&::xsltFreeTransformContext) freeTransformContext;
};

// The library, opened and its parser set up on the first call from any
// thread; null when it cannot be opened (the reason goes to the log).
const XsltLibrary* xsltLibrary();

} // namespace im
