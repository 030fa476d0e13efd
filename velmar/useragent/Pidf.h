#pragma once

#include "base/Uri.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velmar {

// One tuple of a presence document: a presence state with the extension
// attributes the service and the clients put on the tuple element.
struct PresenceTuple
{
    std::string id;
    bool open = false;              // basic status: "open" / "closed"
    std::string contact;            // left out when empty
    float contactPriority = 0;
    std::string timestamp;          // left out when empty
    std::string note;               // left out when empty
    // Written in ascending byte order of their names.
    std::map<std::string, std::string> attributes;

    // The attribute's value, or `fallback` when the tuple does not have it.
    std::string attribute(const std::string& name, const std::string& fallback = std::string()) const;
    bool has(const std::string& name) const { return attributes.count(name) != 0; }
};

// A presence document (application/pidf+xml) as the agent publishes it, reads
// it from NOTIFYs, and sends call-me requests in it.
class PresenceDocument
{
public:
    static constexpr const char* kContentType = "application/pidf+xml";

    vx::Uri entity;
    std::vector<PresenceTuple> tuples;

    // The document as it goes on the wire: CR LF line ends, a fixed indentation
    // and attribute order. Attribute values and element text are escaped
    // (& < > "); attribute names that are not XML names, and "id" in the
    // attribute map, are left out.
    std::string write() const;

    // Reads a document with an XML parser (no DTD, namespaces by local name).
    // A document whose root is not "presence" reads as a document without
    // tuples; text that is not well-formed XML, or that declares a DTD, reads
    // as nothing, with the reason in `error`. Texts are repaired to valid
    // UTF-8 without control characters.
    static std::optional<PresenceDocument> parse(std::string_view body, std::string* error = nullptr);
};

} // namespace Velmar
