#pragma once

#include "velmar/clientDriver/VelmarDoc.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

// What the contact tree needs of the client core and of the main window. The
// main window installs one host for the process (setContactTreeHost); rows
// reach the core only through it. Without a host every row behaves as one the
// core does not know (no record, no actions, no moves). GUI thread only.
class IContactTreeHost
{
public:
    virtual ~IContactTreeHost() = default;

    // A copy of the core's record of the buddy, or null for an unknown id.
    virtual std::unique_ptr<Velmar::BuddyInfo> getBuddy(const std::string& id) = 0;
    virtual Velmar::VelmarDoc::ConsoleActions buddyActions(const std::string& id) = 0;
    // Asks the core to move the buddy (account id) into a category (UTF-8;
    // empty for the uncategorized group). The main window moves the row when
    // the core answers.
    virtual void setBuddyCategory(const std::string& accountId, const std::string& category) = 0;
    // A click on a buddy's missed-call or call-me mark.
    virtual void onMonitorPanelMissedCallsClicked() = 0;
    virtual void onMonitorPanelCallMesClicked() = 0;
};

void setContactTreeHost(IContactTreeHost* host);
IContactTreeHost* contactTreeHost();

// A host over the core's interface, with the main window's two handlers.
class CoreContactTreeHost : public IContactTreeHost
{
public:
    CoreContactTreeHost(Velmar::VelmarDoc* core, std::function<void()> onMissedCalls,
                        std::function<void()> onCallMes);

    std::unique_ptr<Velmar::BuddyInfo> getBuddy(const std::string& id) override;
    Velmar::VelmarDoc::ConsoleActions buddyActions(const std::string& id) override;
    void setBuddyCategory(const std::string& accountId, const std::string& category) override;
    void onMonitorPanelMissedCallsClicked() override;
    void onMonitorPanelCallMesClicked() override;

private:
    Velmar::VelmarDoc* mCore;
    std::function<void()> mOnMissedCalls;
    std::function<void()> mOnCallMes;
};

// The record's display name, or the null string without a record.
QString buddyDisplayName(const Velmar::BuddyInfo* buddy);
