/*
 * Writes presence documents as XML text and reads them back through expat. For reading, the whole
 * body goes to the parser in one call, and its callbacks share one Reader: a start tag extends the
 * path and clears the text, character data is appended, and an end tag stores the text in the
 * current tuple according to depth and name. A callback that refuses the input stops the parser,
 * and its reason takes precedence over expat's own. Tuple texts pass through repairUtf8Text in
 * both directions.
 */
#include "velmar/useragent/Pidf.h"

#include "base/Log.h"
#include "velmar/useragent/Utf8Text.h"

#include <expat.h>

#include <cctype>
#include <memory>
#include <sstream>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

constexpr const char* kEol = "\r\n";
// Separates a namespace from the local name in the names the parser reports.
constexpr char kNsSeparator = '\x01';

// Names are written without escaping, so this check keeps blanks and quotes out of the tag. A
// colon is refused too: "a:b" would need a namespace declaration that write() does not produce.
bool isXmlName(const std::string& name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Escapes for an attribute value (in double quotes) or element text. Line
// ends and tabs in attribute values are written as character references, or a
// reader would turn them into blanks.
std::string escape(std::string_view raw, bool attribute)
{
    const std::string text = repairUtf8Text(raw);
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough: the escaped characters are all ASCII, which never occur inside
    // a multi-byte UTF-8 sequence.
    for (char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        // Escaped in element text too, because an XML reader turns a literal carriage return into
        // a line feed.
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

// Expat reports a name in a namespace as URI, separator, local name. Only the part after the last
// separator is kept, so elements match whatever their namespace; a name without one is returned
// whole.
std::string localName(const XML_Char* name)
{
    std::string n(name);
    std::size_t sep = n.rfind(kNsSeparator);
    return sep == std::string::npos ? n : n.substr(sep + 1);
}

// Builds the document while the parser walks the text.
struct Reader
{
    XML_Parser parser = nullptr;
    PresenceDocument doc;
    bool rootSeen = false;
    bool isPresence = false;
    std::vector<std::string> path; // local names from the root down
    // Points into doc.tuples, which may move its elements when it grows, so it is set again after
    // each insertion and cleared when the tuple closes.
    PresenceTuple* tuple = nullptr;
    std::string text;              // character data of the element being read
    std::string error;

    // The first reason is kept. XML_FALSE makes the stop final, so XML_Parse returns an error,
    // though expat may still deliver a few callbacks before it does.
    void fail(const std::string& why)
    {
        if (error.empty())
            error = why;
        XML_StopParser(parser, XML_FALSE);
    }

    static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** atts)
    {
        auto& r = *static_cast<Reader*>(self);
        const std::string local = localName(name);
        // Pushed before any early return, since onEnd pops once for every element.
        r.path.push_back(local);
        // Text counts only from the latest tag: <note>a<b/>c</note> gives the note "c".
        r.text.clear();
        const std::size_t depth = r.path.size();
        if (depth == 1)
        {
            r.rootSeen = true;
            r.isPresence = local == "presence";
            if (!r.isPresence)
                return;
            std::string entity;
            bool hasEntity = false;
            // Expat passes attributes as name, value, name, value, ended by a null pointer.
            for (const XML_Char** a = atts; a && *a; a += 2)
                if (localName(a[0]) == "entity")
                {
                    entity = a[1];
                    hasEntity = true;
                }
            // A missing or unreadable entity does not fail the document; the entity just keeps its
            // default value.
            if (!hasEntity)
                DebugLog(<< "no entity!");
            else if (auto uri = vx::Uri::tryParse(entity))
                r.doc.entity = *uri;
            else
                DebugLog(<< "entity is not a URI");
            return;
        }
        if (!r.isPresence)
            return;
        if (depth == 2 && local == "tuple")
        {
            r.doc.tuples.emplace_back();
            r.tuple = &r.doc.tuples.back();
            for (const XML_Char** a = atts; a && *a; a += 2)
            {
                const std::string n = localName(a[0]);
                const std::string v = repairUtf8Text(a[1]);
                // The id has its own field and stays out of the map. Attributes that differ only
                // in namespace share one key, and the last one wins.
                if (n == "id")
                    r.tuple->id = v;
                else
                    r.tuple->attributes[n] = v;
            }
            return;
        }
        if (depth == 3 && r.tuple && local == "contact")
        {
            for (const XML_Char** a = atts; a && *a; a += 2)
                if (localName(a[0]) == "priority")
                {
                    std::istringstream in(a[1]);
                    float p = 0;
                    // A value that is not a number leaves the priority unchanged.
                    if (in >> p)
                        r.tuple->contactPriority = p;
                }
        }
    }

    static void XMLCALL onEnd(void* self, const XML_Char*)
    {
        auto& r = *static_cast<Reader*>(self);
        const std::size_t depth = r.path.size();
        // The depth test comes before path[1] is read. The closing element is still on the path
        // here, so a contact directly in a tuple has depth 3.
        if (r.isPresence && r.tuple && depth >= 3 && r.path[1] == "tuple")
        {
            const std::string& local = r.path.back();
            if (depth == 3 && local == "contact")
                r.tuple->contact = repairUtf8Text(trim(r.text));
            else if (depth == 3 && local == "note")
                r.tuple->note = repairUtf8Text(r.text);
            else if (depth == 3 && local == "timestamp")
                r.tuple->timestamp = repairUtf8Text(trim(r.text));
            else if (depth == 4 && local == "basic" && r.path[2] == "status")
                r.tuple->open = trim(r.text) == "open";
        }
        // Without this, a contact under a later sibling of the tuple would set the priority of the
        // tuple already finished.
        if (depth == 2)
            r.tuple = nullptr;
        r.path.pop_back();
        r.text.clear();
    }

    static void XMLCALL onText(void* self, const XML_Char* s, int len)
    {
        auto& r = *static_cast<Reader*>(self);
        // Expat may split one text into several pieces and does not end them with a null, so each
        // is appended by length.
        r.text.append(s, static_cast<std::size_t>(len));
    }

    static void XMLCALL onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        // Entities can be declared only within a document type declaration, so the parse ends
        // before one is reached.
        static_cast<Reader*>(self)->fail("a document type declaration is not taken");
    }

    static void XMLCALL onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*)
    {
        static_cast<Reader*>(self)->fail("entity declarations are not taken");
    }

    static std::string trim(const std::string& s)
    {
        std::size_t b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos)
            return std::string();
        std::size_t e = s.find_last_not_of(" \t\r\n");
        return s.substr(b, e - b + 1);
    }
};

} // namespace

std::string PresenceTuple::attribute(const std::string& name, const std::string& fallback) const
{
    auto it = attributes.find(name);
    return it == attributes.end() ? fallback : it->second;
}

std::string PresenceDocument::write() const
{
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    out += kEol;
    out += "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"";
    out += kEol;
    out += "          entity=\"" + escape(entity.toString(), true) + "\">";
    out += kEol;
    for (const PresenceTuple& t : tuples)
    {
        // The blank after the id already separates the first attribute, so the loop adds one only
        // before later ones.
        out += "  <tuple id=\"" + escape(t.id, true) + "\" ";
        bool first = true;
        for (const auto& [name, value] : t.attributes)
        {
            // A second "id" on the element would make the document malformed.
            if (name == "id" || !isXmlName(name))
            {
                WarningLog(<< "presence attribute left out: not a name: " << repairUtf8Text(name));
                continue;
            }
            if (!first)
                out += " ";
            first = false;
            out += name + "=\"" + escape(value, true) + "\"";
        }
        out += ">";
        out += kEol;
        out += std::string("     <status><basic>") + (t.open ? "open" : "closed") + "</basic></status>";
        out += kEol;
        if (!t.contact.empty())
        {
            // Stream formatting keeps the number short: 0.5 is written as "0.5", where
            // std::to_string would give "0.500000".
            std::ostringstream priority;
            priority << t.contactPriority;
            out += "     <contact priority=\"" + priority.str() + "\">" + escape(t.contact, false) + "</contact>";
            out += kEol;
        }
        if (!t.timestamp.empty())
        {
            out += "     <timestamp>" + escape(t.timestamp, false) + "</timestamp>";
            out += kEol;
        }
        if (!t.note.empty())
        {
            out += "     <note>" + escape(t.note, false) + "</note>";
            out += kEol;
        }
        out += "  </tuple>";
        out += kEol;
    }
    out += "</presence>";
    out += kEol;
    return out;
}

std::optional<PresenceDocument> PresenceDocument::parse(std::string_view body, std::string* error)
{
    // The parser is freed on every return path; Reader only borrows the pointer.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS(nullptr, kNsSeparator), &XML_ParserFree);
    if (!parser)
    {
        if (error)
            *error = "no XML parser";
        return std::nullopt;
    }
    Reader r;
    r.parser = parser.get();
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(r.parser, &Reader::onStart, &Reader::onEnd);
    XML_SetCharacterDataHandler(r.parser, &Reader::onText);
    XML_SetStartDoctypeDeclHandler(r.parser, &Reader::onDoctype);
    XML_SetEntityDeclHandler(r.parser, &Reader::onEntity);
    // No external entity is ever read.
    XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_TRUE marks this as the last piece, so a body that breaks off inside an element is an
    // error.
    const bool ok = XML_Parse(r.parser, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_OK;
    if (!ok || !r.error.empty() || !r.rootSeen)
    {
        if (error)
        {
            // Checked first, because after fail() expat itself would report only that parsing was
            // aborted.
            if (!r.error.empty())
                *error = r.error;
            else if (!ok)
                *error = std::string(XML_ErrorString(XML_GetErrorCode(r.parser))) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(r.parser));
            else
                *error = "no element";
        }
        return std::nullopt;
    }
    if (!r.isPresence)
    {
        DebugLog(<< "no presence tag!");
        r.doc.tuples.clear();
    }
    // A member is not moved implicitly on return, so without std::move the tuples would be copied.
    return std::move(r.doc);
}

} // namespace Velmar
