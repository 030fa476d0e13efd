/*
 * Turns the facts about the client, the usage counters and the network and echo results into one
 * application/x-www-form-urlencoded body. The counters live in the preference store and are read
 * and raised under one process-wide mutex, while the rest of the formatting works on values handed
 * in. buildReportBody puts a comma-separated summary first, then lets the client, the network and
 * the echo results append their own "name=value&" pieces to the same string. Part of the client
 * facts is collected when DC_ClientInfo is constructed, the rest when its form is written. The two
 * canned SIP texts used by the echo test are kept here too.
 */
#include "velmar/Vemvox-QT/diagnostics/DC_Report.h"

#include "velmar/Vemvox-QT/diagnostics/DC_NetworkProbes.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"

#include <QSysInfo>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The function-local static is created on the first call, and C++11 makes that creation
// thread-safe, so counting does not depend on the initialisation order of globals. One mutex
// serves each counter and each store object. It is not recursive: code holding it must not call
// increment or read.
std::mutex& counterMutex()
{
    static std::mutex m;
    return m;
}

// Wraps a text for the summary line and puts a backslash before each inner double quote, so a
// comma inside the text does not read as a column break: say "hi" becomes "say \"hi\"".
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    for (char c : value)
    {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

const char* tf(bool value)
{
    return value ? "T" : "F";
}

// Besides blanks and tabs, a carriage return is cut from the end, which std::getline leaves on
// lines ending in CR LF.
std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads to the end of the stream rather than asking for a size first, because files under /proc
// report a size of zero. A file that cannot be opened yields an empty string, which the callers
// treat as "no figure".
std::string readTextFile(const char* path)
{
    std::ifstream in(path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Counts IPv4 addresses, not adapters: an interface with two addresses adds two. When getifaddrs
// fails both strings stay as they were, so an empty count means "unknown", while "0" means that no
// address qualified.
void collectAddresses(std::string& count, std::string& list)
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return;
    int n = 0;
    for (ifaddrs* a = all; a; a = a->ifa_next)
    {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
            !(a->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (n++)
            list += ",";
        list += text;
    }
    ::freeifaddrs(all);
    count = std::to_string(n);
}

// The literal carries the field name and its '=', and goes out unencoded; only the value is
// encoded. The closing '&' is written even for an empty value, so pieces can be appended one after
// another without a separator check.
void appendField(std::string& body, const char* literal, const std::string& value)
{
    body += literal;
    body += formEncode(value);
    body += '&';
}

} // namespace

std::string formEncode(const std::string& value)
{
    // The bytes are taken as unsigned char because a negative char would index the hex table out
    // of range below. A UTF-8 "é" (bytes c3 a9) becomes "%c3%a9", and a dot, which is not in the
    // pass list, "%2e". Three output characters per byte is the worst case, hence the reserve.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

namespace DC_Counters {

const char* valueName(Counter counter)
{
    // The order must follow the Counter enum, since the enum value is the index; Count itself is
    // not a valid argument. The strings are the value names in the store, so changing one abandons
    // the number already stored under the old name.
    static const char* const names[Count] = {"successSOAPLogin", "failureSOAPLogin", "successSIPLogin",
                                             "failureSIPLogin",  "IMRecvCount",      "IVRecvCount"};
    return names[counter];
}

void increment(RegistryInterface& store, Counter counter)
{
    // The lock spans both the read and the write. Without it two threads could both read 4 and
    // both write 5, losing one event.
    std::lock_guard<std::mutex> lock(counterMutex());
    const int value = store.readInt(valueName(counter), 0, nullptr);
    store.writeInt(valueName(counter), value + 1);
}

int read(RegistryInterface& store, Counter counter)
{
    std::lock_guard<std::mutex> lock(counterMutex());
    return store.readInt(valueName(counter), 0, nullptr);
}

} // namespace DC_Counters

namespace DC_UsageCounters {

namespace {
// Opens the store for each event and drops the event when no store can be opened, so a login or a
// received message is not held up by failed counting.
void bump(DC_Counters::Counter counter)
{
    if (auto store = openPreferenceStore())
        DC_Counters::increment(*store, counter);
}
} // namespace

void incrementSuccessSOAPLogin() { bump(DC_Counters::SuccessSOAPLogin); }
void incrementFailureSOAPLogin() { bump(DC_Counters::FailureSOAPLogin); }
void incrementSuccessSIPLogin() { bump(DC_Counters::SuccessSIPLogin); }
void incrementFailureSIPLogin() { bump(DC_Counters::FailureSIPLogin); }
void incrementIMRecvCount() { bump(DC_Counters::IMRecvCount); }
void incrementIVRecvCount() { bump(DC_Counters::IVRecvCount); }

} // namespace DC_UsageCounters

// ---------------------------------------------------------------------------

DC_ClientInfo::DC_ClientInfo(std::string errorMessage_, std::string accountId_, std::string version_,
                             std::string outboundProxy_, std::string whereItStop_)
    : errorMessage(std::move(errorMessage_)), accountId(std::move(accountId_)), version(std::move(version_)),
      outboundProxy(withoutCredentials(outboundProxy_)), whereItStop(std::move(whereItStop_))
{
    // Processor and addresses are fixed here, on the constructing thread; memory, system, language
    // and date are read later, in appendForm.
    processor = processorText(readTextFile("/proc/cpuinfo"));
    collectAddresses(addressCount, addressList);
}

// A usable name returns at once, whichever of the three keys comes first. The clock rate is only
// remembered during the scan, because the name may still follow it, and the first processor's
// figure is kept: "cpu MHz : 2399.998" rounds to "2400MHZ".
std::string DC_ClientInfo::processorText(const std::string& cpuinfo)
{
    std::istringstream in(cpuinfo);
    std::string line;
    std::string mhz;
    while (std::getline(in, line))
    {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if ((key == "model name" || key == "Model" || key == "Hardware") && !value.empty())
            return value;
        if (key == "cpu MHz" && mhz.empty())
            mhz = value;
    }
    int rate = 0;
    if (!mhz.empty())
        rate = static_cast<int>(std::lround(std::strtod(mhz.c_str(), nullptr)));
    else
    {
        // The kernel's figure in kHz when /proc/cpuinfo has none.
        const std::string khz = readTextFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        // 3600000 kHz gives "3600MHZ". A missing file reads as empty text, which strtol turns into
        // 0, so the result is "0MHZ".
        rate = static_cast<int>(std::strtol(khz.c_str(), nullptr, 10) / 1000);
    }
    return std::to_string(rate) + "MHZ";
}

std::string DC_ClientInfo::dateText(std::time_t when)
{
    std::tm t{};
    ::gmtime_r(&when, &t);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0: 106 and 4 print as "2006-05".
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d UTC", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string DC_ClientInfo::memoryText()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it has no answer, which ends up as "0MB". The cast comes before the
    // product because a 32-bit long would overflow: 4194304 pages of 4096 bytes are 17179869184
    // bytes, and the shift by 20 makes that "16384MB".
    const long long bytes = pages > 0 && pageSize > 0 ? static_cast<long long>(pages) * pageSize : 0;
    return std::to_string(bytes >> 20) + "MB";
}

std::string DC_ClientInfo::osText()
{
    return QSysInfo::prettyProductName().toStdString() + "-" + QSysInfo::kernelVersion().toStdString();
}

std::string DC_ClientInfo::languageText(const QLocale& locale)
{
    if (locale.language() == QLocale::English)
        return "English";
    if (locale.language() != QLocale::Chinese)
        return "Others";
    // Script or territory alone is enough, and this test comes first, so a Simplified script
    // combined with Hong Kong is reported as Traditional.
    if (locale.script() == QLocale::TraditionalChineseScript || locale.territory() == QLocale::Taiwan ||
        locale.territory() == QLocale::HongKong || locale.territory() == QLocale::Macao)
        return "Traditional Chinese";
    if (locale.script() == QLocale::SimplifiedChineseScript || locale.territory() == QLocale::China ||
        locale.territory() == QLocale::Singapore)
        return "Simplified Chinese";
    return "Others";
}

// Applied by the constructor, so the outboundProxy member holds the shortened form from the start.
// "sips:bob:pw@host:5061" becomes "sips:host:5061", and "bob@host", which has no scheme, becomes
// "host".
std::string DC_ClientInfo::withoutCredentials(const std::string& uri)
{
    const auto at = uri.find('@');
    if (at == std::string::npos)
        return uri;
    // Keep the scheme, drop "user[:password]@".
    std::size_t start = 0;
    if (uri.rfind("sip:", 0) == 0)
        start = 4;
    else if (uri.rfind("sips:", 0) == 0)
        start = 5;
    return uri.substr(0, start) + uri.substr(at + 1);
}

// The date is taken at this call, apart from the `when` printed in the summary line, so the two
// may differ slightly. PersonFW is sent with an empty value.
void DC_ClientInfo::appendForm(std::string& body) const
{
    appendField(body, "ErrMsg=", errorMessage);
    appendField(body, "Accountid=", accountId);
    appendField(body, "Date=", dateText(std::time(nullptr)));
    appendField(body, "CPU=", processor);
    appendField(body, "Memory=", memoryText());
    appendField(body, "OS=", osText());
    appendField(body, "PersonFW=", std::string());
    appendField(body, "NoofNIC=", addressCount);
    appendField(body, "ListIPAddress=", addressList);
    appendField(body, "Vemvoxversion=", version);
    appendField(body, "Language=", languageText(QLocale::system()));
    appendField(body, "OutboundProxy=", outboundProxy);
    appendField(body, "WhereItStop=", whereItStop);
}

// Only the traceroute needs encoding, for its blanks, commas and line feeds; the other values
// consist of digits, a minus sign, T or F.
void DC_NetworkInfo::appendForm(std::string& body) const
{
    body += "NETtype=" + std::to_string(networkType) + "&";
    body += "NATtype=" + std::to_string(natType) + "&";
    body += std::string("Hairpin=") + tf(hairpin) + "&";
    appendField(body, "Traceroute=", traceroute);
    body += std::string("ServerReachability=") + tf(serverReachable) + "&";
}

// The sent and returned texts are added only for a failed exchange, where comparing them is
// useful; a success is just "T". With no answer the returned text is an empty field. The two Soap
// results are constant.
void appendEchoForm(std::string& body, const DC_EchoOutcome& request, const DC_EchoOutcome& response)
{
    body += "SoapReqTest=F&SoapRespTest=F&";
    body += std::string("SIPReqTest=") + tf(request.success) + "&";
    if (!request.success)
    {
        appendField(body, "SIPReqTestOrgMsg=", request.sent);
        appendField(body, "SIPReqTestRetMsg=", request.received);
    }
    body += std::string("SIPRespTest=") + tf(response.success) + "&";
    if (!response.success)
    {
        appendField(body, "SIPRespTestOrgMsg=", response.sent);
        appendField(body, "SIPRespTestRetMsg=", response.received);
    }
}

// Columns are told apart by position, so their order and number must stay: three quoted texts, six
// counters, three network values, two fixed F, the two echo results and four fixed F, 20 in all.
// `counters` must point to at least Count entries.
std::string briefReport(const DC_ClientInfo& client, const int counters[DC_Counters::Count],
                        const DC_NetworkInfo& network, const DC_EchoOutcome& request, const DC_EchoOutcome& response,
                        std::time_t when)
{
    std::string line;
    line.reserve(512);
    line += quoted(client.errorMessage) + "," + quoted(client.accountId) + "," +
            quoted(DC_ClientInfo::dateText(when));
    for (int i = 0; i < DC_Counters::Count; ++i)
        line += "," + std::to_string(counters[i]);
    line += "," + std::to_string(network.networkType) + "," + std::to_string(network.natType) + "," +
            tf(network.hairpin);
    line += ",F,F,";
    line += tf(request.success);
    line += ",";
    line += tf(response.success);
    line += ",F,F,F,F";
    return line;
}

// The summary is encoded as a single value, so its quotes and commas travel as "%22" and "%2c".
// `when` reaches the summary only.
std::string buildReportBody(const DC_ClientInfo& client, const int counters[DC_Counters::Count],
                            const DC_NetworkInfo& network, const DC_EchoOutcome& request,
                            const DC_EchoOutcome& response, std::time_t when)
{
    std::string body;
    body.reserve(8192);
    appendField(body, "brief_report=", briefReport(client, counters, network, request, response, when));
    client.appendForm(body);
    network.appendForm(body);
    appendEchoForm(body, request, response);
    return body;
}

const std::string& cannedSipRequest()
{
    // A static local, so the returned reference stays valid for the whole run and can be shared
    // between threads.
    static const std::string text =
        "REGISTER sip:vemvox.example SIP/2.0\n"
        "To: <sip:echotest@vemvox.example>\n"
        "From: <sip:echotest@vemvox.example>;tag=7f3a91c2\n"
        "Via: SIP/2.0/UDP 192.0.2.10:5100;branch=z9hG4bK-echotest-0001;rport\n"
        "Call-ID: 4c1d9e2a-echotest@192.0.2.10\n"
        "CSeq: 1 REGISTER\n"
        "Contact: <sip:echotest@192.0.2.10:5100>;expires=3600\n"
        "Expires: 3600\n"
        "Max-Forwards: 70\n"
        "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, MESSAGE, SUBSCRIBE, NOTIFY, REFER, INFO\n"
        "Proxy-Authorization: Digest username=\"echotest\", realm=\"vemvox.example\", "
        "nonce=\"00000000000000000000000000000000\", uri=\"sip:vemvox.example\", "
        "response=\"00000000000000000000000000000000\", algorithm=MD5\n"
        "Allow-Events: presence, message-summary\n"
        "Content-Length: 0";
    return text;
}

const std::string& cannedSipResponse()
{
    // The literals join without a separator, so the text begins "SIP/2.0 200 OKTo:". The echo test
    // compares what returns with what was sent, so the text need not parse as SIP.
    static const std::string text =
        "SIP/2.0 200 OK"
        "To: <sip:echotest@vemvox.example>;tag=a81b2c3d"
        "From: <sip:echotest@vemvox.example>;tag=7f3a91c2"
        "Via: SIP/2.0/UDP 192.0.2.10:5100;branch=z9hG4bK-echotest-0001;rport=5100"
        "Call-ID: 4c1d9e2a-echotest@192.0.2.10"
        "CSeq: 1 REGISTER"
        "Contact: <sip:echotest@192.0.2.10:5100>;expires=3600"
        "Expires: 3600"
        "Date: Mon, 01 Jan 2024 00:00:00 GMT"
        "Content-Length: 0";
    return text;
}
