// Text of the account service's messages, and the namespace table.
//
// The service treats text as bytes: each byte of a std::string goes out as the
// XML character of the same code, and each character that comes in becomes one
// byte (its low eight bits). No UTF-8 conversion happens in either direction,
// which is why text has its own writer instead of the runtime's.

#include "soapH.h"

#include <cstdio>
#include <cstring>
#include <string>

// The runtime expects the envelope, encoding, xsi and xsd rows first and in this order, and the
// row of nulls as the end mark. The second column is the URI written out; the third is a pattern
// also accepted on input, where * stands for any text, so SOAP 1.2 replies match too.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns", "urn:velmarService", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

namespace {

// Writes the bytes of a text as element content.
int writeText(struct soap* soap, const std::string& text)
{
    // Start of the bytes that need no escaping and have not been sent yet; they go out in one
    // piece.
    const char* run = text.data();
    const char* end = text.data() + text.size();
    char ref[16];
    for (const char* p = run; p != end; ++p)
    {
        // Plain char may be signed; without the cast a byte such as 0xE9 would be negative and
        // produce a wrong reference.
        const unsigned char c = static_cast<unsigned char>(*p);
        const char* replacement = nullptr;
        switch (c)
        {
        case '&': replacement = "&amp;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        // A raw carriage return would reach the reader as a line feed, since XML parsers normalise
        // line ends; a reference survives.
        case '\r': replacement = "&#xD;"; break;
        case '\n': replacement = "&#xA;"; break;
        // Has its own case because the default branch would escape it as a control character.
        case '\t': break;
        default:
            if (c < 0x20 || c >= 0x7F)
            {
                // Byte 0xE9 becomes "&#233;". Three digits are the most a byte needs, so the
                // buffer is ample.
                std::snprintf(ref, sizeof ref, "&#%lu;", static_cast<unsigned long>(c));
                replacement = ref;
            }
            break;
        }
        if (replacement)
        {
            // Sends the pending bytes before the replacement to keep the order. For "a<b" this
            // sends "a" and "&lt;", and the "b" follows after the loop.
            if (soap_send_raw(soap, run, static_cast<size_t>(p - run)) || soap_send(soap, replacement))
                return soap->error;
            run = p + 1;
        }
    }
    // Sends what is left after the last replacement, which is the whole text if nothing was
    // escaped.
    return soap_send_raw(soap, run, static_cast<size_t>(end - run));
}

} // namespace

// The argument is a local copy that dies on return, so the text is duplicated into memory owned by
// the context.
SOAP_FMAC3S const char* SOAP_FMAC4S soap_xsd__string2s(struct soap* soap, std::string s)
{
    return soap_strdup(soap, s.c_str());
}

// A null text gives an empty string. The bytes are taken over unconverted, so there is no failure
// to report.
SOAP_FMAC3S int SOAP_FMAC4S soap_s2xsd__string(struct soap*, const char* s, std::string* t)
{
    if (s)
        t->assign(s);
    else
        t->clear();
    return SOAP_OK;
}

// Requires a non-null s. The steps run in order and stop at the first that fails, leaving its code
// in soap->error.
SOAP_FMAC1 int SOAP_FMAC2 soap_out_xsd__string(struct soap* soap, const char* tag, int id, const std::string* s,
                                               const char* type)
{
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, s, SOAP_TYPE_xsd__string), type)
        || writeText(soap, *s) || soap_element_end_out(soap, tag))
        return soap->error;
    return SOAP_OK;
}

SOAP_FMAC1 std::string* SOAP_FMAC2 soap_in_xsd__string(struct soap* soap, const char* tag, std::string* s,
                                                       const char*)
{
    // The 1 allows a nil element, and the null type means that xsi:type is not checked.
    if (soap_element_begin_in(soap, tag, 1, nullptr))
        return nullptr;
    // The caller may pass no string; the new one then belongs to the context. The -1 asks for a
    // single object, not an array.
    if (!s)
        s = soap_new_xsd__string(soap, -1);
    if (soap->null && s)
        s->clear();
    // An element with inline content is read here. A reference such as href="#id1", or an element
    // without a body, takes the other branch.
    if (soap->body && *soap->href != '#')
    {
        // Registers the string under the element's id, so that references to that id elsewhere in
        // the message can be resolved to it.
        s = static_cast<std::string*>(soap_id_enter(soap, soap->id, s, SOAP_TYPE_xsd__string, sizeof(std::string),
                                                    soap->type, soap->arrayType, soap_instantiate, soap_fbase));
        if (s)
        {
            // flag 1: characters above 0xFF keep their low byte instead of
            // turning into UTF-8.
            const char* t = soap_string_in(soap, 1, 0, -1, nullptr);
            // Null means the read failed; an empty element gives an empty text instead.
            if (!t)
                return nullptr;
            s->assign(t);
        }
    }
    else
    {
        // The referenced element may come later in the message. The runtime notes this string and
        // fills it through soap_finsert once the target has been read.
        s = static_cast<std::string*>(soap_id_forward(
            soap, soap->href,
            soap_id_enter(soap, soap->id, s, SOAP_TYPE_xsd__string, sizeof(std::string), soap->type,
                          soap->arrayType, soap_instantiate, soap_fbase),
            0, SOAP_TYPE_xsd__string, SOAP_TYPE_xsd__string, sizeof(std::string), 0, soap_finsert, nullptr));
    }
    // An element closed in its own start tag has no end tag to read.
    if (soap->body && soap_element_end_in(soap, tag))
        return nullptr;
    return s;
}

namespace {

// One row of a table that pairs an enumerator with its spelling on the wire. A null text ends the
// table; the value in that last row means nothing.
struct EnumName
{
    int value;
    const char* text;
};

// Searched by value or by text, so the order of rows is free, but the spelling must match what the
// service sends.
const EnumName kSoapErrorCodes[] = {
    {SoapOk, "SoapOk"},
    {AuthFailure, "AuthFailure"},
    {AccountExists, "AccountExists"},
    {EmailFormat, "EmailFormat"},
    {PasswordFormat, "PasswordFormat"},
    {DisplayNameFormat, "DisplayNameFormat"},
    {MessageFormat, "MessageFormat"},
    {ServerError, "ServerError"},
    {NotSupported, "NotSupported"},
    {InvalidContactFormat, "InvalidContactFormat"},
    {ContactAlreadyExists, "ContactAlreadyExists"},
    {ContactNotFound, "ContactNotFound"},
    {InvalidCategoryFormat, "InvalidCategoryFormat"},
    {CategoryAlreadyExists, "CategoryAlreadyExists"},
    {CategoryNotExists, "CategoryNotExists"},
    {CategoryHasBuddy, "CategoryHasBuddy"},
    {CategoryHasReserved, "CategoryHasReserved"},
    {Failed, "Failed"},
    {0, nullptr}};

const EnumName kFriendStatuses[] = {
    {VelBoth, "VelBoth"},           {VelOffered, "VelOffered"},     {VelOfferedBy, "VelOfferedBy"},
    {VelRejected, "VelRejected"},   {VelRejectedBy, "VelRejectedBy"}, {VelIgnored, "VelIgnored"},
    {VelIgnoredBy, "VelIgnoredBy"}, {VelBothIgnored, "VelBothIgnored"}, {0, nullptr}};

const EnumName kInstallPaths[] = {{InstDir, "InstDir"},
                                  {SysDir, "SysDir"},
                                  {UserAppDir, "UserAppDir"},
                                  {UserLocalSettingDir, "UserLocalSettingDir"},
                                  {AllUserAppDir, "AllUserAppDir"},
                                  {0, nullptr}};

const EnumName kProgramTypes[] = {{InstallerType, "InstallerType"}, {PluginType, "PluginType"}, {0, nullptr}};

// A value without a row is written in decimal: 18 is past Failed (17) and gives "18". That text
// sits in a buffer of the context, so use it before the next conversion overwrites it.
const char* enumToText(struct soap* soap, const EnumName* names, long value)
{
    for (const EnumName* n = names; n->text; ++n)
        if (n->value == value)
            return n->text;
    return soap_long2s(soap, value);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Text to value: the enumerator's exact name, or else a decimal number (also
// one no enumerator has); the empty text gives 0.
template <typename E>
int textToEnum(struct soap* soap, const EnumName* names, const char* s, E* a)
{
    // Treats a null text like an empty one.
    std::string text(s ? s : "");
    std::string::size_type b = 0, e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    // Stops at b, so a text of blanks only ends up empty rather than running past its start.
    while (e > b && isBlank(text[e - 1]))
        --e;
    text = text.substr(b, e - b);
    // Zero is the first enumerator in each of the four enumerations, so an empty SoapErrorCode
    // reads as SoapOk.
    if (text.empty())
    {
        *a = static_cast<E>(0);
        return SOAP_OK;
    }
    // Names are compared exactly, case included: "ServerError" gives 7, "servererror" matches no
    // row and then fails as a number.
    for (const EnumName* n = names; n->text; ++n)
    {
        if (text == n->text)
        {
            *a = static_cast<E>(n->value);
            return SOAP_OK;
        }
    }
    // Reads into a local int first, so *a keeps its old value when the text is neither a name nor
    // a number.
    int number = 0;
    if (soap_s2int(soap, text.c_str(), &number))
        return soap->error = SOAP_TYPE;
    *a = static_cast<E>(number);
    return SOAP_OK;
}

// The local part of a qualified name.
const char* localName(const char* qname)
{
    // Drops the prefix, since a sender may choose its own: "ns:ProgramType" and "x:ProgramType"
    // both give "ProgramType".
    const char* colon = std::strrchr(qname, ':');
    return colon ? colon + 1 : qname;
}

// Shared body of the soap_out_ functions for the enumeration aliases. Requires a non-null a, and
// returns the context's error at the first step that fails.
template <typename E>
int writeEnum(struct soap* soap, const EnumName* names, int type, const char* tag, int id, const E* a,
              const char* xsiType)
{
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, a, type), xsiType)
        || soap_send(soap, enumToText(soap, names, static_cast<long>(*a))) || soap_element_end_out(soap, tag))
        return soap->error;
    return SOAP_OK;
}

// Shared body of the soap_in_ functions for the enumeration aliases. Returns the value's address,
// or null on failure.
template <typename E>
E* readEnum(struct soap* soap, const EnumName* names, int type, const char* alias, const char* enumName,
            const char* tag, E* a)
{
    if (soap_element_begin_in(soap, tag, 0, nullptr))
        return nullptr;
    // An element without xsi:type is accepted; one that has it must name the alias or the
    // enumeration, for example SoapErrorCode or EnumSoapErrorCode.
    if (*soap->type && std::strcmp(localName(soap->type), alias) != 0
        && std::strcmp(localName(soap->type), enumName) != 0)
    {
        soap->error = SOAP_TYPE;
        return nullptr;
    }
    // Allocates the value in the context if a is null, and registers it under the element's id for
    // references.
    a = static_cast<E*>(soap_id_enter(soap, soap->id, a, type, sizeof(E), nullptr, nullptr, nullptr, nullptr));
    if (!a)
        return nullptr;
    if (*soap->href != '#')
    {
        // Without a body there is no text to convert, and the value becomes 0.
        const int err = soap->body ? textToEnum(soap, names, soap_value(soap), a) : (*a = static_cast<E>(0), 0);
        // The end tag is read before err is looked at, so a value that failed to convert still has
        // its element consumed.
        if ((soap->body && soap_element_end_in(soap, tag)) || err)
            return nullptr;
    }
    else
    {
        // A reference: the runtime copies the value in when the element with that id is known.
        a = static_cast<E*>(soap_id_forward(soap, soap->href, a, 0, type, type, sizeof(E), 0, nullptr, nullptr));
        if (soap->body && soap_element_end_in(soap, tag))
            return nullptr;
    }
    return a;
}

} // namespace

// Defines the five functions that generated code calls for an alias declared extern in the schema,
// under the names soapcpp2 expects. The work is in the templates above; #Alias and #Enum supply
// the two type names readEnum accepts.
#define VX_ENUM_ALIAS(Alias, Enum, names)                                                                      \
    SOAP_FMAC1 void SOAP_FMAC2 soap_default_##Alias(struct soap*, enum Enum* a) { *a = static_cast<Enum>(0); } \
    SOAP_FMAC3S const char* SOAP_FMAC4S soap_##Alias##2s(struct soap* soap, enum Enum n)                      \
    {                                                                                                          \
        return enumToText(soap, names, static_cast<long>(n));                                                  \
    }                                                                                                          \
    SOAP_FMAC3S int SOAP_FMAC4S soap_s2##Alias(struct soap* soap, const char* s, enum Enum* a)                \
    {                                                                                                          \
        return textToEnum(soap, names, s, a);                                                                  \
    }                                                                                                          \
    SOAP_FMAC1 int SOAP_FMAC2 soap_out_##Alias(struct soap* soap, const char* tag, int id, const enum Enum* a, \
                                               const char* type)                                               \
    {                                                                                                          \
        return writeEnum(soap, names, SOAP_TYPE_##Alias, tag, id, a, type);                                    \
    }                                                                                                          \
    SOAP_FMAC1 enum Enum* SOAP_FMAC2 soap_in_##Alias(struct soap* soap, const char* tag, enum Enum* a,        \
                                                     const char*)                                              \
    {                                                                                                          \
        return readEnum(soap, names, SOAP_TYPE_##Alias, #Alias, #Enum, tag, a);                                \
    }

// Each alias needs its own enumeration and table here. A wrong table would still compile, as all
// tables have the same type, but would put wrong names on the wire.
VX_ENUM_ALIAS(SoapErrorCode, EnumSoapErrorCode, kSoapErrorCodes)
VX_ENUM_ALIAS(SoapFriendStatus, EnumSoapFriendStatus, kFriendStatuses)
VX_ENUM_ALIAS(InstallPath, EnumInstallPath, kInstallPaths)
VX_ENUM_ALIAS(ProgramType, EnumProgramType, kProgramTypes)

#undef VX_ENUM_ALIAS
