#pragma once

#include <string>

namespace Velmar {

// The service's account id for a SIP address of record whose user part holds
// an e-mail address with its "@" written as "_AT_":
// "sip:alice_AT_example.com@sip.example.net" gives "alice@example.com".
// The first four characters (the scheme) are skipped unread. An address
// without "_AT_" after them gives the empty text.
std::string aorToAccountId(const std::string& aor);

} // namespace Velmar
