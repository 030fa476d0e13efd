/*
 * Builds the about box in two steps: the AboutForm constructor lays out the widgets at fixed pixel
 * positions with generic texts, then AboutFormImpl fills in logos, version and links from its
 * AboutSetup. Without a brand it removes the top area and shifts the rest up before the skin is
 * applied. Texts follow a fixed order, at construction and on each language change:
 * languageChange() restores the templates with their placeholders, then setTexts() fills them.
 * Clicks on the links reach the virtual slots, which choose between the callbacks in the setup and
 * the shell.
 */
#include "velmar/Vemvox-QT/dialogs/forms/AboutFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"

#include <QCoreApplication>

#include <algorithm>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("AboutForm", text);
}

// T needs a constructor taking just the parent. The parent owns the widget, and the coordinates
// are relative to it.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

QLabel* textLabel(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* l = make<QLabel>(parent, name, x, y, w, h);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, Qt::black);
    l->setPalette(p);
    return l;
}

// Starting at 15 with a width of 500, the line ends at 515 and leaves the same margin of 15 on the
// right of the 530 wide frame.
QFrame* line(QWidget* parent, const char* name, int y)
{
    auto* l = make<QFrame>(parent, name, 15, y, 500, 4);
    l->setFrameShape(QFrame::HLine);
    l->setFrameShadow(QFrame::Sunken);
    return l;
}

// Moves a label so that it sits centred between x = 15 and the text beside it.
void centreLeftOf(QLabel* label, int textX)
{
    // With the text at 200, a label 100 wide leaves 85 spare pixels and moves to 15 + 42 = 57; one
    // 175 wide moves to 20.
    label->move(15 + (textX - label->width() - 15) / 2, label->y());
}

} // namespace

AboutForm::AboutForm(QWidget* parent, const char* name) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "AboutForm"));
    setModal(true);
    resize(550, 580);
    mFrame = make<QFrame>(this, "mFrame", 10, 10, 530, 520);
    mFrame->setFrameShape(QFrame::StyledPanel);
    mFrame->setFrameShadow(QFrame::Plain);
    mFrame->setAutoFillBackground(true);
    {
        QPalette p = mFrame->palette();
        p.setColor(QPalette::Window, Qt::white);
        mFrame->setPalette(p);
    }
    mSVNOMainLogoLabel = make<QLabel>(mFrame, "mSVNOMainLogoLabel", 15, 15, 175, 100);
    mSVNOMainLogoLabel->setMaximumSize(175, 100);
    mSVNOMainLogoLabel->setScaledContents(true);
    mSVNOLabel = textLabel(mFrame, "mSVNOLabel", 200, 15, 315, 110);
    mLine = line(mFrame, "mLine", 145);
    mVemvoxMainLogoLabel = make<QLabel>(mFrame, "mVemvoxMainLogoLabel", 15, 170, 175, 39);
    mVemvoxMainLogoLabel->setMaximumSize(175, 39);
    mVemvoxMainLogoLabel->setScaledContents(true);
    mVemvoxTextLabel = textLabel(mFrame, "mVemvoxTextLabel", 200, 160, 315, 150);
    // Rich text is forced here, so values put into this label have to be HTML-escaped first, as
    // setTexts() does.
    mVemvoxTextLabel->setTextFormat(Qt::RichText);
    mLine1 = line(mFrame, "mLine1", 340);
    textLabel2 = textLabel(mFrame, "textLabel2", 15, 350, 500, 60);
    mTextLabel3 = textLabel(mFrame, "mTextLabel3", 15, 415, 500, 70);
    mOKPushButton = make<QPushButton>(this, "mOKPushButton", 440, 540, 100, 28);
    // Comes after the last widget is created, because it sets texts through the label and button
    // pointers.
    languageChange();
    connect(mOKPushButton, &QPushButton::clicked, this, &QDialog::accept);
}

// Puts the raw template back into the version label, with %1 and %2 unfilled. AboutFormImpl has to
// call setTexts() afterwards, or the placeholders would show.
void AboutForm::languageChange()
{
    setWindowTitle(tr("About Vemvox"));
    mVemvoxTextLabel->setText(
        tr("<b>Vemvox</b> <b>Beta</b><br>Version %1 (build %2)<br><br>Internet calls, messages and "
           "files between friends.<br>Vemvox Communications<br>Questions and suggestions: support@vemvox.com"));
    textLabel2->setText(tr("The voice engine of this program is licensed from its maker. Its names and marks are "
                           "the property of their owners and are used with permission."));
    mTextLabel3->setText(tr("Warning: this program is protected by copyright law and international treaties. "
                            "Unauthorised copying or distribution of this program, or any part of it, may result "
                            "in civil and criminal penalties."));
    mOKPushButton->setText(tr("&OK"));
}

void AboutForm::onVemvoxClicked() { WarningLog(<< "AboutForm::onVemvoxClicked(): Not implemented yet"); }
void AboutForm::onGIPSClicked() { WarningLog(<< "AboutForm::onGIPSClicked(): Not implemented yet"); }
void AboutForm::onSVNOWebLinkClicked() { WarningLog(<< "AboutForm::onSVNOWebLinkClicked(): Not implemented yet"); }

// ---- implementation ------------------------------------------------------------------------------

AboutFormImpl::AboutFormImpl(const AboutSetup& setup, QWidget* parent, const char* name)
    : AboutForm(parent, name), mSetup(setup)
{
    if (mSetup.appResources)
        if (QPixmap* logo = mSetup.appResources->pixmap(QStringLiteral("logo_login")); logo && !logo->isNull())
        {
            // Scales the width to the fixed height of 39 and caps it at 175: a 200 by 60 logo
            // becomes 130 by 39, while a 300 by 60 one would be 195 wide and is held at 175.
            const int height = mVemvoxMainLogoLabel->height();
            mVemvoxMainLogoLabel->resize(std::min(175, logo->width() * height / std::max(1, logo->height())), height);
            mVemvoxMainLogoLabel->setPixmap(*logo);
        }
    // Centred only now, since the calculation uses the label's final width.
    centreLeftOf(mVemvoxMainLogoLabel, mVemvoxTextLabel->x());

    // Gives the y just below a label. The version text starts at 160 and is 150 high, so the
    // maker's link goes to 310 and ends at 330, above the line at 340.
    const auto under = [](QLabel* label) { return label->y() + label->height(); };
    mMakerLink = makeLinkLabel(mFrame, "AboutFormImpl::mMakerLink", mSetup.makerSite, mVemvoxTextLabel->x(),
                               under(mVemvoxTextLabel), 300, 20);
    mVoiceKitLink = makeLinkLabel(mFrame, "AboutFormImpl::mVoiceKitLink", mSetup.voiceKitSite, mTextLabel3->x(),
                                  under(mTextLabel3), 300, 20);
    connect(mMakerLink, &QActiveLabel::clicked, this, &AboutFormImpl::onVemvoxClicked);
    connect(mVoiceKitLink, &QActiveLabel::clicked, this, &AboutFormImpl::onGIPSClicked);

    mSVNOLabel->setText(mSetup.aboutText);
    // Ids of 1 and below count as no brand and take the branch that removes the brand area.
    if (mSetup.coBrandId > 1)
    {
        if (!mSetup.aboutWebsite.isEmpty())
        {
            // The brand text ends at 125, so this link fills 125 to 145 and stops right where the
            // dividing line begins.
            mBrandLink = makeLinkLabel(mFrame, "AboutFormImpl::mBrandLink", mSetup.aboutWebsite, mSVNOLabel->x(),
                                       under(mSVNOLabel), mSVNOLabel->width(), 20);
            connect(mBrandLink, &QActiveLabel::clicked, this, &AboutFormImpl::onSVNOWebLinkClicked);
        }
        if (!mSetup.loginLogo.isNull())
        {
            mSVNOMainLogoLabel->setPixmap(mSetup.loginLogo);
            // Width and height are capped separately; a logo of 120 by 60 keeps its size. The
            // label is resized before it is centred because centring depends on its width.
            mSVNOMainLogoLabel->resize(mSetup.loginLogo.size().boundedTo(QSize(175, 100)));
            centreLeftOf(mSVNOMainLogoLabel, mSVNOLabel->x());
        }
    }
    else
    {
        // No brand: its area goes and everything below it moves up.
        constexpr int kBrandArea = 155;
        // 425 is the full height of 580 less the brand area of 155. A change to one of these
        // numbers has to be carried through to the others.
        resize(550, 425);
        mFrame->resize(mFrame->width(), mFrame->height() - kBrandArea);
        // Moves the frame's remaining widgets and the OK button, which sits on the dialog itself:
        // the button goes from 540 to 385. The two links are left out because they are placed
        // again from their labels below.
        for (QWidget* w : {static_cast<QWidget*>(mVemvoxMainLogoLabel), static_cast<QWidget*>(mVemvoxTextLabel),
                           static_cast<QWidget*>(mLine1), static_cast<QWidget*>(textLabel2),
                           static_cast<QWidget*>(mTextLabel3), static_cast<QWidget*>(mOKPushButton)})
            w->move(w->x(), w->y() - kBrandArea);
        mMakerLink->move(mVemvoxTextLabel->x(), under(mVemvoxTextLabel));
        mVoiceKitLink->move(mTextLabel3->x(), under(mTextLabel3));
        mSVNOLabel->hide();
        mSVNOMainLogoLabel->hide();
        mLine->hide();
    }
    setTexts();
    // Has to follow the resizing and the creation of the links: dressDialog() freezes the size it
    // finds and sets the font size of the children present.
    DialogDress dress = dressDialog(this, mSetup.skin, "AboutFormImpl::mContentPanel");
    mPanel = dress.panel;
    mSkinCtrl = std::move(dress.frame);
    mOKPushButton->setFocus();
}

// Defined here, where QSkinCtrlV2 is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
AboutFormImpl::~AboutFormImpl() = default;

void AboutFormImpl::setTexts()
{
    setWindowTitle(tr("About %1").arg(mSetup.brandName));
    // Reads the template back from the label, so this works once after each languageChange().
    // Passing both values in one arg() call keeps a "%2" inside the version from being replaced by
    // the build number.
    mVemvoxTextLabel->setText(mVemvoxTextLabel->text().arg(mSetup.clientVersion.toHtmlEscaped(),
                                                           mSetup.buildNumber.toHtmlEscaped()));
}

void AboutFormImpl::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
    {
        // The order matters: setTexts() needs the fresh placeholders, and its window title
        // replaces the generic one set by languageChange().
        languageChange();
        setTexts();
    }
    AboutForm::changeEvent(event);
}

void AboutFormImpl::open(const QString& url)
{
    if (mSetup.openUrl)
        mSetup.openUrl(url);
    else
        shellOpen(url);
}

// The home page callback comes first; without it the address goes through open(), which prefers
// openUrl and falls back to the shell.
void AboutFormImpl::onVemvoxClicked()
{
    if (mSetup.openHomepage)
        mSetup.openHomepage();
    else
        open(mSetup.makerSite);
}

void AboutFormImpl::onGIPSClicked()
{
    open(mSetup.voiceKitSite);
}

// The label's text doubles as the address to open. The label exists only for a brand with a web
// site.
void AboutFormImpl::onSVNOWebLinkClicked()
{
    // The address comes from a downloaded brand package: only web links open.
    if (!mBrandLink)
        return;
    // The callback receives just the address, with no word of its origin, so the link is tested
    // here and silently dropped if it fails. shellOpen() is told the origin instead.
    if (mSetup.openUrl)
    {
        if (isSafeExternalLink(mBrandLink->text()))
            mSetup.openUrl(mBrandLink->text());
    }
    else
        shellOpen(mBrandLink->text(), LinkOrigin::Outside);
}
