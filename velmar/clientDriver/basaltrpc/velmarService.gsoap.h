// The account service's schema, compiled by soapcpp2 at build time into the
// record classes, their serializers and the request writers (client) and
// request readers (fake service). Nothing generated is kept in the tree.
//
// RPC style with SOAP encoding. Records travel unqualified; operations and
// simple responses carry the "ns" prefix.

//gsoap ns service name: velmarService
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:velmarService
//gsoap ns schema namespace: urn:velmarService

#include <string>
#include <vector>

// Text is byte-for-byte: its writer and reader are ours (SoapText.cpp), so that
// every byte travels as the character of the same code.
extern typedef class std::string xsd__string;
// Records declare their enumeration members with the aliases; the aliases
// writers and readers are ours (SoapText.cpp): a value outside the table
// travels as its number, and either type name is accepted in xsi:type.
//
// The service declares one member as xsd:long but means a 32-bit value.
typedef int xsd__long;

enum EnumSoapErrorCode
{
    SoapOk,
    AuthFailure,
    AccountExists,
    EmailFormat,
    PasswordFormat,
    DisplayNameFormat,
    MessageFormat,
    ServerError,
    NotSupported,
    InvalidContactFormat,
    ContactAlreadyExists,
    ContactNotFound,
    InvalidCategoryFormat,
    CategoryAlreadyExists,
    CategoryNotExists,
    CategoryHasBuddy,
    CategoryHasReserved,
    Failed,
    // Not values of the service: they make every int a valid value of the
    // type, so a number the service adds later is carried as it is.
    EnumSoapErrorCode_min_ = -2147483647,
    EnumSoapErrorCode_max_ = 2147483647
};
extern typedef enum EnumSoapErrorCode SoapErrorCode;

enum EnumSoapFriendStatus
{
    VelBoth,
    VelOffered,
    VelOfferedBy,
    VelRejected,
    VelRejectedBy,
    VelIgnored,
    VelIgnoredBy,
    VelBothIgnored,
    // Not values of the service: they make every int a valid value of the
    // type, so a number the service adds later is carried as it is.
    EnumSoapFriendStatus_min_ = -2147483647,
    EnumSoapFriendStatus_max_ = 2147483647
};
extern typedef enum EnumSoapFriendStatus SoapFriendStatus;

enum EnumInstallPath
{
    InstDir,
    SysDir,
    UserAppDir,
    UserLocalSettingDir,
    AllUserAppDir,
    // Not values of the service: they make every int a valid value of the
    // type, so a number the service adds later is carried as it is.
    EnumInstallPath_min_ = -2147483647,
    EnumInstallPath_max_ = 2147483647
};
extern typedef enum EnumInstallPath InstallPath;

enum EnumProgramType
{
    InstallerType,
    PluginType,
    // Not values of the service: they make every int a valid value of the
    // type, so a number the service adds later is carried as it is.
    EnumProgramType_min_ = -2147483647,
    EnumProgramType_max_ = 2147483647
};
extern typedef enum EnumProgramType ProgramType;

class VelmarVersionInfo
{
public:
    xsd__string programName;
    xsd__string version;
    ProgramType type;
    InstallPath installPathType;
    xsd__string relativePath;
    xsd__string downloadUrl;
    xsd__string fileMD5Checksum;
    bool silentDownloading;
    xsd__string commandLineArg;
    xsd__long refreshSeconds;
};

class VelmarSoapResult
{
public:
    SoapErrorCode errCode;
    int companyId;
    xsd__string serviceProxy;
    xsd__string outboundProxy;
    std::vector<xsd__string> secureOutboundProxies;
    xsd__string displayName;
    xsd__string latestVersion;
    xsd__string baseUrl;
    xsd__string balanceUrl;
    xsd__string idCookie;
    bool isConfirmed;
    xsd__string profileVersion;
    std::vector<VelmarVersionInfo> versionInfoList;
};

class VelmarBuddy
{
public:
    xsd__string buddyId;
    xsd__string nickname;
    SoapFriendStatus status;
};

class VelmarBuddies
{
public:
    SoapErrorCode errCode;
    std::vector<VelmarBuddy> buddies;
};

class VelmarCategory
{
public:
    xsd__string category;
    std::vector<VelmarBuddy> buddies;
};

class VelmarCategorizedBuddies
{
public:
    SoapErrorCode errCode;
    std::vector<VelmarCategory> categoryList;
};

class VelmarContact
{
public:
    xsd__string contactId;
    xsd__string displayName;
};

class VelmarContacts
{
public:
    SoapErrorCode errCode;
    std::vector<xsd__string> contacts;
};

class VelmarContactsV2
{
public:
    SoapErrorCode errCode;
    std::vector<VelmarContact> contacts;
};

class VelmarAddressBook
{
public:
    int primaryKey;
    xsd__string buddyId;
    xsd__string speedDialNumber;
    xsd__string uri;
    xsd__string type;
    xsd__string comment;
};

class VelmarAddressBookReturn
{
public:
    SoapErrorCode errCode;
    std::vector<VelmarAddressBook> results;
};

class VelmarCoBranderResult
{
public:
    SoapErrorCode errCode;
    xsd__string coBranderUrl;
};

class CreateInvitationResult
{
public:
    SoapErrorCode errCode;
    xsd__string invitationUrl;
};

class SearchKeywordResult
{
public:
    SoapErrorCode errCode;
    int matchedItems;
    xsd__string sipUri;
    xsd__string promotionUrl;
};

class SearchUserByEmailResult
{
public:
    SoapErrorCode errCode;
    std::vector<xsd__string> foundUsers;
};

class AddBuddyListResult
{
public:
    SoapErrorCode errCode;
    xsd__string profileVersion;
    std::vector<xsd__string> addedBuddies;
};

// The operations, in the proxy's slot order. A record result is read and
// written as the record's own element (Basalt.cpp, the fake service); soapcpp2
// wraps it in a response element we never put on the wire.
int ns__getContext(VelmarSoapResult &result);
int ns__login(xsd__string username, xsd__string password, xsd__string invitation, VelmarSoapResult &result);
int ns__setDisplayName(xsd__string username, xsd__string password, xsd__string displayName, SoapErrorCode &code);
int ns__addUser1(xsd__string username, xsd__string email, xsd__string password, xsd__string hashedPassword, xsd__string displayName, xsd__string clientLocale, xsd__string systemLocale, SoapErrorCode &code);
int ns__changePassword1(xsd__string username, xsd__string password, xsd__string newPassword, xsd__string newHashedPassword, VelmarSoapResult &result);
int ns__resetPassword1(xsd__string username, xsd__string newPassword, xsd__string newHashedPassword, SoapErrorCode &code);
int ns__addUser(xsd__string username, xsd__string email, xsd__string password, xsd__string displayName, xsd__string clientLocale, xsd__string systemLocale, SoapErrorCode &code);
int ns__changePassword(xsd__string username, xsd__string password, xsd__string newPassword, VelmarSoapResult &result);
int ns__resetPassword(xsd__string username, xsd__string newPassword, SoapErrorCode &code);
int ns__inviteBuddy(xsd__string username, xsd__string password, xsd__string targetEmail, VelmarSoapResult &result);
int ns__inviteBuddyByEmail(xsd__string username, xsd__string password, xsd__string targetEmail, xsd__string language, SoapErrorCode &code);
int ns__inviteBuddyListByEmail(xsd__string username, xsd__string password, std::vector<xsd__string> emailList, xsd__string language, SoapErrorCode &code);
int ns__createInvitation(xsd__string username, xsd__string password, xsd__string targetEmail, xsd__string language, int coBranderId, CreateInvitationResult &result);
int ns__sendInvitationByEmail(xsd__string username, xsd__string password, xsd__string targetEmail, xsd__string subject, xsd__string message, xsd__string language, SoapErrorCode &errCode);
int ns__addBuddy(xsd__string username, xsd__string password, xsd__string buddyId, VelmarSoapResult &result);
int ns__removeBuddy(xsd__string username, xsd__string password, xsd__string buddyId, VelmarSoapResult &result);
int ns__acceptPendingBuddy(xsd__string username, xsd__string password, xsd__string buddyId, VelmarSoapResult &result);
int ns__rejectPendingBuddy(xsd__string username, xsd__string password, xsd__string buddyId, VelmarSoapResult &result);
int ns__getBuddies(xsd__string username, xsd__string password, VelmarBuddies &result);
int ns__getCoBranderUrl(int coBranderId, VelmarCoBranderResult &result);
int ns__fromCookie(xsd__string idCookie, xsd__string &accountId);
int ns__cookie(xsd__string username, xsd__string password, xsd__string &cookie);
int ns__searchKeyword(xsd__string keyword, SearchKeywordResult &result);
int ns__searchUserByEmail(xsd__string username, xsd__string password, std::vector<xsd__string> emailList, SearchUserByEmailResult &result);
int ns__addBuddyList(xsd__string username, xsd__string password, std::vector<xsd__string> buddyList, AddBuddyListResult &result);
int ns__addContact(xsd__string username, xsd__string password, xsd__string contactId, xsd__string displayName, SoapErrorCode &result);
int ns__removeContact(xsd__string username, xsd__string password, xsd__string contactId, SoapErrorCode &result);
int ns__renameContact(xsd__string username, xsd__string password, xsd__string oldContactId, xsd__string newContactId, xsd__string displayName, SoapErrorCode &result);
int ns__getContacts(xsd__string username, xsd__string password, VelmarContacts &result);
int ns__getContactsV2(xsd__string username, xsd__string password, VelmarContactsV2 &result);
int ns__updateLanguageProfile(xsd__string username, xsd__string password, xsd__string clientLocale, xsd__string systemLocale, SoapErrorCode &result);
int ns__addCategory(xsd__string username, xsd__string password, xsd__string category, SoapErrorCode &result);
int ns__deleteCategory(xsd__string username, xsd__string password, xsd__string category, SoapErrorCode &result);
int ns__renameCategory(xsd__string username, xsd__string password, xsd__string oldCategory, xsd__string newCategory, SoapErrorCode &result);
int ns__setBuddyCategory(xsd__string username, xsd__string password, xsd__string buddyId, xsd__string category, SoapErrorCode &result);
int ns__getCategorizedBuddies(xsd__string username, xsd__string password, VelmarCategorizedBuddies &result);
