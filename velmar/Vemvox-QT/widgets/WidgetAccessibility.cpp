/*
 * Describes self-drawn widgets to assistive tools through Qt's accessibility interfaces. One
 * factory, installed once, picks an interface by class name; each interface reads its widget live,
 * so text, role and state follow the widget without being pushed. Press actions are passed back to
 * the widget's own methods. Tabs are not widgets, so the tab bar's interface makes one child per
 * index on demand, keeps its registered id and deletes the children when it goes away itself.
 */
#include "velmar/Vemvox-QT/widgets/WidgetAccessibility.h"

#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QMarquee.h"
#include "velmar/Vemvox-QT/widgets/QTabBars.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QTabBar>

namespace {

QString stripAmpersands(QString text)
{
    // Removes each "&" that is not followed by another, so "&File" becomes "File" and "A && B"
    // becomes "A & B".
    text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    return text;
}

// A label that is clicked like a link, or opens a drop-down.
class AccessibleActiveLabel : public QAccessibleWidget
{
public:
    explicit AccessibleActiveLabel(QActiveLabel* label)
        : QAccessibleWidget(label, qobject_cast<QActiveButtonLabel*>(label) ? QAccessible::ButtonMenu
                                                                            : QAccessible::Link)
    {
        addControllingSignal(QStringLiteral("clicked()"));
    }

    QActiveLabel* label() const { return static_cast<QActiveLabel*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
        {
            QString name = widget()->accessibleName();
            if (name.isEmpty())
                name = stripAmpersands(label()->text());
            // The sub text is added only while the name still equals the label's own text; a
            // different accessible name is left as it was set. The tool tip is the last resort,
            // for a name still empty after this.
            if (auto* button = qobject_cast<QActiveButtonLabel*>(label()); button && name == stripAmpersands(label()->text()))
                name += button->subText();
            if (name.isEmpty())
                name = label()->toolTip();
            return name;
        }
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        return {pressAction()};
    }

    void doAction(const QString& action) override
    {
        // Actions arrive from outside the normal mouse and key handling, so the enabled state has
        // to be checked here.
        if (action == pressAction() && widget()->isEnabled())
            label()->doPress();
    }
};

class AccessibleMarquee : public QAccessibleWidget
{
public:
    explicit AccessibleMarquee(QMarquee* marquee) : QAccessibleWidget(marquee, QAccessible::StaticText) {}

    QMarquee* marquee() const { return static_cast<QMarquee*>(widget()); }

    // Overrides the fixed role given to the constructor, since the marquee may show a link at one
    // moment and plain text at the next. The action list and doAction() test the same
    // currentLink(), so the three stay in agreement.
    QAccessible::Role role() const override
    {
        return marquee()->currentLink().isEmpty() ? QAccessible::StaticText : QAccessible::Link;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return marquee()->shownText();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        return marquee()->currentLink().isEmpty() ? QStringList() : QStringList{pressAction()};
    }

    void doAction(const QString& action) override
    {
        // The slot is looked up by name at run time: renaming it or changing its parameter type
        // would still compile, but the press would do nothing.
        if (action == pressAction() && !marquee()->currentLink().isEmpty())
            QMetaObject::invokeMethod(marquee(), "onLinkClicked", Q_ARG(QString, marquee()->currentLink()));
    }
};

// One tab of a tab bar; it has no object of its own.
class AccessibleTab : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    AccessibleTab(QAbstractTabBar* bar, int index) : mBar(bar), mIndex(index) {}

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        // The cast is needed because the result is a void pointer: it must point at the action
        // base, which lies at a different address from the first base.
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    // Clients may hold this interface after the bar is destroyed or tabs are removed; the guarded
    // pointer turns null and the index falls out of range. Methods that read the bar check this
    // first.
    bool isValid() const override { return mBar && mIndex < mBar->count(); }
    QObject* object() const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid())
            return s;
        s.selectable = true;
        s.selected = mBar->currentIndex() == mIndex;
        s.disabled = !mBar->model()->isTabEnabled(mIndex);
        // Covers tabs scrolled off at the start: with a first visible tab of 2, tabs 0 and 1 are
        // invisible.
        s.invisible = mIndex < mBar->firstVisible();
        return s;
    }
    QRect rect() const override
    {
        if (!isValid())
            return QRect();
        // Uses the scrolled position, not tabRect(), because clients expect the place on screen
        // where the tab is now.
        const QRect r = mBar->shownTabRect(mIndex);
        return QRect(mBar->mapToGlobal(r.topLeft()), r.size());
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return QString();
        if (t == QAccessible::Name)
        {
            const QString tip = mBar->tabToolTip(mIndex);
            return tip.isEmpty() ? stripAmpersands(mBar->tabLabel(mIndex)) : tip;
        }
        return QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(mBar); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QWindow* window() const override { return mBar ? mBar->window()->windowHandle() : nullptr; }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override
    {
        if (isValid() && action == pressAction())
            mBar->setCurrentTab(mIndex);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<QAbstractTabBar> mBar;
    // A position, not an identity: after an insertion or removal the same interface describes
    // whichever tab now has this index.
    int mIndex;
};

class AccessibleTabBar : public QAccessibleWidget
{
public:
    explicit AccessibleTabBar(QAbstractTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}

    ~AccessibleTabBar() override
    {
        // The tabs have no QObject whose destruction would release their interfaces, so they are
        // deleted here by id.
        for (QAccessible::Id id : std::as_const(mChildren))
            QAccessible::deleteAccessibleInterface(id);
    }

    QAbstractTabBar* bar() const { return static_cast<QAbstractTabBar*>(widget()); }

    int childCount() const override { return bar()->count(); }

    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= bar()->count())
            return nullptr;
        // A missing key gives id 0, which is never a registered id, so the tab is then created.
        // Reusing the stored one keeps a tab's interface the same between calls.
        if (QAccessible::Id id = mChildren.value(index))
            return QAccessible::accessibleInterface(id);
        auto* tab = new AccessibleTab(bar(), index);
        mChildren.insert(index, QAccessible::registerAccessibleInterface(tab));
        return tab;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Finds only tabs already handed out by child(), the one place that fills the table.
        for (auto it = mChildren.cbegin(); it != mChildren.cend(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child)
                return it.key();
        return QAccessibleWidget::indexOfChild(child);
    }

private:
    // Tab index to registered id; mutable because child() is const yet fills it on first request.
    // Entries stay when tabs are removed, and child() checks the range before looking here.
    mutable QHash<int, QAccessible::Id> mChildren;
};

// Qt asks with the object's class name and then those of its base classes, so subclasses of these
// widgets are served too. The static casts rest on the name matched; null lets Qt go on looking.
QAccessibleInterface* widgetKitFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("QActiveLabel") || className == QLatin1String("QActiveButtonLabel"))
        return new AccessibleActiveLabel(static_cast<QActiveLabel*>(object));
    if (className == QLatin1String("QMarquee"))
        return new AccessibleMarquee(static_cast<QMarquee*>(object));
    if (className == QLatin1String("QHorizontalTabBar") || className == QLatin1String("QVerticalTabBar"))
        return new AccessibleTabBar(static_cast<QAbstractTabBar*>(object));
    return nullptr;
}

} // namespace

void installWidgetAccessibility()
{
    // A plain flag without locking, which suits calls from widget constructors on the GUI thread.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(widgetKitFactory);
}
