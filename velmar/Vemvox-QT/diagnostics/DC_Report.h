#pragma once

#include <QLocale>

#include <ctime>
#include <mutex>
#include <string>

class RegistryInterface;
class DC_NetworkInfo;

// The pieces of a diagnostics report and its form-encoded body.

// Form encoding of one value: letters, digits, '*', '-' and '_' pass, a blank
// becomes '+', every other byte "%xx" (lowercase hex).
std::string formEncode(const std::string& value);

// The usage counters kept in the preference store. Increments are serialised
// within the process, so two threads counting at once lose nothing.
namespace DC_Counters {
enum Counter
{
    SuccessSOAPLogin,
    FailureSOAPLogin,
    SuccessSIPLogin,
    FailureSIPLogin,
    IMRecvCount,
    IVRecvCount,
    Count
};
const char* valueName(Counter counter);
void increment(RegistryInterface& store, Counter counter);
int read(RegistryInterface& store, Counter counter);
} // namespace DC_Counters

// The six increments on the installation's store.
namespace DC_UsageCounters {
void incrementSuccessSOAPLogin();
void incrementFailureSOAPLogin();
void incrementSuccessSIPLogin();
void incrementFailureSIPLogin();
void incrementIMRecvCount();
void incrementIVRecvCount();
} // namespace DC_UsageCounters

// Facts about this machine and the caller's five texts.
class DC_ClientInfo
{
public:
    DC_ClientInfo(std::string errorMessage, std::string accountId, std::string version, std::string outboundProxy,
                  std::string whereItStop);
    virtual ~DC_ClientInfo() = default;

    std::string errorMessage;
    std::string accountId;
    std::string version;
    std::string outboundProxy; // without any user or password it carried
    std::string whereItStop;
    std::string processor;
    std::string addressCount;
    std::string addressList;

    // "ErrMsg=..&Accountid=..& ... &WhereItStop=..&"
    void appendForm(std::string& body) const;

    // The processor from /proc/cpuinfo's text: its model name, else its clock
    // rate as "<n>MHZ".
    static std::string processorText(const std::string& cpuinfo);
    // "2006-05-03 14:07:09 UTC"
    static std::string dateText(std::time_t when);
    // "<n>MB" of physical memory.
    static std::string memoryText();
    // "<distribution>-<kernel version>"
    static std::string osText();
    // "English", "Simplified Chinese", "Traditional Chinese" or "Others".
    static std::string languageText(const QLocale& locale);
    // "sip:user:secret@host" -> "sip:host"
    static std::string withoutCredentials(const std::string& uri);
};

// How one echo exchange went.
struct DC_EchoOutcome
{
    bool success = false;
    std::string sent;
    std::string received;
};

// "SoapReqTest=F&SoapRespTest=F&SIPReqTest=..& ..." with the failed messages,
// form-encoded.
void appendEchoForm(std::string& body, const DC_EchoOutcome& request, const DC_EchoOutcome& response);

// The comma-separated summary line.
std::string briefReport(const DC_ClientInfo& client, const int counters[DC_Counters::Count],
                        const DC_NetworkInfo& network, const DC_EchoOutcome& request, const DC_EchoOutcome& response,
                        std::time_t when);

// The whole form body, in the order the report server reads it.
std::string buildReportBody(const DC_ClientInfo& client, const int counters[DC_Counters::Count],
                            const DC_NetworkInfo& network, const DC_EchoOutcome& request,
                            const DC_EchoOutcome& response, std::time_t when);

// The two canned SIP messages of the echo test: a REGISTER request (header
// lines separated by line feeds) and a 200 OK response (header lines run
// together). Test data only: no real account or credential.
const std::string& cannedSipRequest();
const std::string& cannedSipResponse();
