#pragma once

#include "soapStub.h"

#include <string>
#include <vector>

namespace Velmar {

// The client-side proxy of the account service: one SOAP context, one
// endpoint, one operation per service operation. Each operation sends its
// request to `endpoint` and reads the reply into the caller's result; it
// returns 0 or an error number of SoapErrors.h (15 when the context could not
// be made, and then nothing is sent). Used by one thread at a time.
class Basalt
{
public:
    Basalt();
    virtual ~Basalt();
    Basalt(const Basalt&) = delete;
    Basalt& operator=(const Basalt&) = delete;

    // The longest reply read; a longer one fails the call with -1.
    static constexpr unsigned kMaxReplyBytes = 4u << 20;

    // The address a new proxy sends to until its owner points `endpoint`
    // elsewhere (each proxy keeps its own copy). A setting: deployments set it
    // to the account service.
    static std::string defaultEndpoint();
    static void setDefaultEndpoint(const std::string& endpoint);

    virtual int ns__getContext(VelmarSoapResult& result);
    virtual int ns__login(std::string username, std::string password, std::string invitation,
                          VelmarSoapResult& result);
    virtual int ns__setDisplayName(std::string username, std::string password, std::string displayName,
                                   SoapErrorCode& code);
    virtual int ns__addUser1(std::string username, std::string email, std::string password,
                             std::string hashedPassword, std::string displayName, std::string clientLocale,
                             std::string systemLocale, SoapErrorCode& code);
    virtual int ns__changePassword1(std::string username, std::string password, std::string newPassword,
                                    std::string newHashedPassword, VelmarSoapResult& result);
    virtual int ns__resetPassword1(std::string username, std::string newPassword, std::string newHashedPassword,
                                   SoapErrorCode& code);
    virtual int ns__addUser(std::string username, std::string email, std::string password, std::string displayName,
                            std::string clientLocale, std::string systemLocale, SoapErrorCode& code);
    virtual int ns__changePassword(std::string username, std::string password, std::string newPassword,
                                   VelmarSoapResult& result);
    virtual int ns__resetPassword(std::string username, std::string newPassword, SoapErrorCode& code);
    virtual int ns__inviteBuddy(std::string username, std::string password, std::string targetEmail,
                                VelmarSoapResult& result);
    virtual int ns__inviteBuddyByEmail(std::string username, std::string password, std::string targetEmail,
                                       std::string language, SoapErrorCode& code);
    virtual int ns__inviteBuddyListByEmail(std::string username, std::string password,
                                           std::vector<std::string> emailList, std::string language,
                                           SoapErrorCode& code);
    virtual int ns__createInvitation(std::string username, std::string password, std::string targetEmail,
                                     std::string language, int coBranderId, CreateInvitationResult& result);
    virtual int ns__sendInvitationByEmail(std::string username, std::string password, std::string targetEmail,
                                          std::string subject, std::string message, std::string language,
                                          SoapErrorCode& errCode);
    virtual int ns__addBuddy(std::string username, std::string password, std::string buddyId,
                             VelmarSoapResult& result);
    virtual int ns__removeBuddy(std::string username, std::string password, std::string buddyId,
                                VelmarSoapResult& result);
    virtual int ns__acceptPendingBuddy(std::string username, std::string password, std::string buddyId,
                                       VelmarSoapResult& result);
    virtual int ns__rejectPendingBuddy(std::string username, std::string password, std::string buddyId,
                                       VelmarSoapResult& result);
    virtual int ns__getBuddies(std::string username, std::string password, VelmarBuddies& result);
    virtual int ns__getCoBranderUrl(int coBranderId, VelmarCoBranderResult& result);
    virtual int ns__fromCookie(std::string idCookie, std::string& accountId);
    virtual int ns__cookie(std::string username, std::string password, std::string& cookie);
    virtual int ns__searchKeyword(std::string keyword, SearchKeywordResult& result);
    virtual int ns__searchUserByEmail(std::string username, std::string password,
                                      std::vector<std::string> emailList, SearchUserByEmailResult& result);
    virtual int ns__addBuddyList(std::string username, std::string password, std::vector<std::string> buddyList,
                                 AddBuddyListResult& result);
    virtual int ns__addContact(std::string username, std::string password, std::string contactId,
                               std::string displayName, SoapErrorCode& result);
    virtual int ns__removeContact(std::string username, std::string password, std::string contactId,
                                  SoapErrorCode& result);
    virtual int ns__renameContact(std::string username, std::string password, std::string oldContactId,
                                  std::string newContactId, std::string displayName, SoapErrorCode& result);
    virtual int ns__getContacts(std::string username, std::string password, VelmarContacts& result);
    virtual int ns__getContactsV2(std::string username, std::string password, VelmarContactsV2& result);
    virtual int ns__updateLanguageProfile(std::string username, std::string password, std::string clientLocale,
                                          std::string systemLocale, SoapErrorCode& result);
    virtual int ns__addCategory(std::string username, std::string password, std::string category,
                                SoapErrorCode& result);
    virtual int ns__deleteCategory(std::string username, std::string password, std::string category,
                                   SoapErrorCode& result);
    virtual int ns__renameCategory(std::string username, std::string password, std::string oldCategory,
                                   std::string newCategory, SoapErrorCode& result);
    virtual int ns__setBuddyCategory(std::string username, std::string password, std::string buddyId,
                                     std::string category, SoapErrorCode& result);
    virtual int ns__getCategorizedBuddies(std::string username, std::string password,
                                          VelmarCategorizedBuddies& result);

    // The fault string of the last failed operation ("" when there is none).
    const char* faultString() const;
    // The fault code of the last failed operation ("" when there is none).
    const char* faultCode() const;

    struct soap* soap = nullptr; // owned; null when making it failed
    const char* endpoint;        // not owned; must outlive the proxy

protected:
    // For tests: a proxy whose context could not be made.
    struct NoContext {};
    explicit Basalt(NoContext);

private:
    template <typename Send, typename Read>
    int call(Send&& send, Read&& read);

    std::string mDefaultEndpoint;
};

} // namespace Velmar
