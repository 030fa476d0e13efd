#pragma once

// The rows of the calls in progress, as the main window's call handling and
// call buttons drive them: one row per call id, a state, a state text and a
// selected row; `MonitorCallRows` shows them in the monitor panel. GUI
// thread only.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class MonitorPanel;
namespace Velmar {
class VelmarDoc;
}

class ICallRows
{
public:
    enum State
    {
        NoState = 0,
        InCall = 1,
        Receiving = 2,
        Calling = 3,
        Holding = 4,
        OnHold = 5,
        Ending = 6
    };

    virtual ~ICallRows() = default;

    // Finds the row of the id or makes one showing `text`.
    virtual void addOrFind(const QString& id, const QString& text) = 0;
    virtual bool has(const QString& id) const = 0;
    virtual int state(const QString& id) const = 0;
    virtual QString stateText(const QString& id) const = 0;
    // The party the row shows.
    virtual QString text(const QString& id) const = 0;
    virtual void setState(const QString& id, int state) = 0;
    virtual void setStateText(const QString& id, const QString& text) = 0;
    // The call is over: the row shows the text and goes 2000 ms later.
    virtual void setEnding(const QString& id, const QString& text) = 0;
    // Selects the row of the id (the empty id: none).
    virtual void select(const QString& id) = 0;
    // The selected row's id; empty without one.
    virtual QString selectedId() const = 0;
    virtual std::vector<QString> ids() const = 0;
    virtual void setMicLevel(int level) = 0;
    virtual void setNetworkValue(const QString& id, unsigned short value) = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void clearMissedCalls() = 0;
    virtual void addMissedCall() = 0;
    virtual void clearCallMes() = 0;
    virtual void addCallMe() = 0;
    virtual int missedCallNotice() const = 0;
    virtual int callMeNotice() const = 0;

    // The session actions of the call the core allows now.
    static bool canAnswer(Velmar::VelmarDoc* core, const QString& id);
    static bool canReject(Velmar::VelmarDoc* core, const QString& id);
    static bool canHangUp(Velmar::VelmarDoc* core, const QString& id);
    static bool canHold(Velmar::VelmarDoc* core, const QString& id);
    static bool canResume(Velmar::VelmarDoc* core, const QString& id);
};

// The rows of the monitor panel. `selectionChanged` runs when the user or the
// window selects another row and when a row goes; `peerOf` names the SIP
// address of a call id for the row.
class MonitorCallRows : public QObject, public ICallRows
{
public:
    MonitorCallRows(MonitorPanel* monitor, std::function<void()> selectionChanged,
                    std::function<QString(const QString&)> peerOf);
    ~MonitorCallRows() override;

    void addOrFind(const QString& id, const QString& text) override;
    bool has(const QString& id) const override;
    int state(const QString& id) const override;
    QString stateText(const QString& id) const override;
    QString text(const QString& id) const override;
    void setState(const QString& id, int state) override;
    void setStateText(const QString& id, const QString& text) override;
    void setEnding(const QString& id, const QString& text) override;
    void select(const QString& id) override;
    QString selectedId() const override;
    std::vector<QString> ids() const override;
    void setMicLevel(int level) override;
    void setNetworkValue(const QString& id, unsigned short value) override;
    void setMuted(bool muted) override;
    void clearMissedCalls() override;
    void addMissedCall() override;
    void clearCallMes() override;
    void addCallMe() override;
    int missedCallNotice() const override;
    int callMeNotice() const override;

private:
    MonitorPanel* mMonitor;
    std::function<void()> mSelectionChanged;
    std::function<QString(const QString&)> mPeerOf;
};
