#pragma once

// The media sessions behind invite dialogs. A factory recognises its kind of
// media line and makes sessions; a session writes the offers and answers of its
// dialog and drives its media. The user agent owns the sessions it creates.

#include "velmar/useragent/session/SdpContents.h"

#include <string>

namespace Velmar {

class ISession;

class ISessionFactory
{
public:
    virtual ~ISessionFactory() = default;
    // A new session of this kind, owned by the caller.
    virtual ISession* createSession() = 0;
    virtual const char* name() const = 0;
    virtual bool isVoice() const = 0;
    virtual bool owns(const ISession* session) const = 0;
    // True when the description carries a line of this kind.
    virtual bool canHandle(const SdpContents& sdp) const = 0;
    // The first line of this kind, or nullptr.
    virtual const SdpMedium* findMedium(const SdpContents& sdp) const = 0;
};

// Operations a kind does not have do nothing and return false.
class ISession
{
public:
    virtual ~ISession() = default;
    virtual ISessionFactory* factory() = 0;
    // The offer of an outgoing INVITE.
    virtual void makeOffer(SdpContents& offer) = 0;
    // The answer to an INVITE's offer; false when nothing fits.
    virtual bool answerOffer(const SdpContents& offer, SdpContents& answer) = 0;
    // The answer to an offer within an established dialog.
    virtual bool answerReOffer(const SdpContents& offer, SdpContents& answer) = 0;
    // An offer for an INVITE or re-INVITE that came without one.
    virtual bool makeOfferInAnswer(SdpContents& offer) = 0;
    // A description in a provisional response (early media).
    virtual bool processEarlyAnswer(const SdpContents& answer) = 0;
    // The answer to an offer of ours.
    virtual bool processAnswer(const SdpContents& answer) = 0;
    // False stops the re-offers below.
    virtual bool canReOffer() = 0;
    // The hold offer.
    virtual void makeReOffer(SdpContents& offer) = 0;
    // The hold was confirmed: the media can go.
    virtual void releaseMedia() = 0;
    // The offer that takes the call off hold.
    virtual void makeResumeOffer(SdpContents& offer) = 0;
    virtual bool answerHoldOffer(const SdpContents& offer, SdpContents& answer) = 0;
    virtual bool answerResumeOffer(const SdpContents& offer, SdpContents& answer) = 0;
};

} // namespace Velmar
