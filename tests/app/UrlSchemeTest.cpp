/*
 * Checks that a URL scheme is registered with the desktop for as long as a UrlProtocolRegistration
 * object lives, and that command lines are quoted for a desktop entry. The fixture points three
 * XDG directories into a temporary home, so the files written are not the user's own. Tests create
 * a registration with make(), look at the handler list and the desktop entry on disk, destroy the
 * object and compare the files again. Scopes and reset() calls therefore matter: they decide when
 * the handler is given back.
 */
#include "velmar/Vemvox-QT/app/UrlProtocolRegistration.h"

#include "platform/desktop/XdgSchemes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

using namespace vx::platform;

namespace {

class UrlSchemeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHome.isValid());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        {
            // The old value has to be saved before qputenv() replaces it, or TearDown() would put
            // the temporary path back.
            mSaved.emplace_back(name, qgetenv(name));
            qputenv(name, (mHome.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
        }
    }
    void TearDown() override
    {
        // qgetenv() gives an empty array for an unset variable too, so an empty value is restored
        // by unsetting the name.
        for (const auto& [name, value] : mSaved)
            value.isEmpty() ? qunsetenv(name) : qputenv(name, value);
    }
    static QByteArray read(const QString& path)
    {
        // A file that is missing or can't be opened reads as empty, the same as an empty file; a
        // test that depends on content has to check for it.
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Replaces the whole file; its directory must exist already. A failed ASSERT leaves this
    // helper but not the calling test.
    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The program path has a space in it so that the Exec line needs quotes.
    static std::unique_ptr<UrlProtocolRegistration> make()
    {
        return std::make_unique<UrlProtocolRegistration>(
            QStringLiteral("vemvoxto"), QStringLiteral("Vemvox SIP Protocol"),
            QStringLiteral("/opt/My Apps/vemvox"), QStringList{QStringLiteral("-vemvox")});
    }

    QTemporaryDir mHome;
    std::vector<std::pair<const char*, QByteArray>> mSaved;
};

TEST_F(UrlSchemeTest, RegisteredWhileAliveAndGoneAfterwards)
{
    auto reg = make();
    EXPECT_EQ(defaultSchemeHandler(QStringLiteral("vemvoxto")), QStringLiteral("vemvox-vemvoxto-handler.desktop;"));
    const QByteArray entry = read(desktopEntryPath(reg->desktopId()));
    EXPECT_TRUE(entry.contains("Exec=\"/opt/My Apps/vemvox\" -vemvox %u\n")) << entry.constData();
    EXPECT_TRUE(entry.contains("MimeType=x-scheme-handler/vemvoxto;\n"));
    EXPECT_TRUE(entry.contains("Comment=Vemvox SIP Protocol\n"));
    // Destroying the object is what removes the entry and the handler; the two checks below look
    // at the disk after that.
    reg.reset();
    EXPECT_EQ(defaultSchemeHandler(QStringLiteral("vemvoxto")), QString());
    EXPECT_FALSE(QFile::exists(desktopEntryPath(QStringLiteral("vemvox-vemvoxto-handler.desktop"))));
}

TEST_F(UrlSchemeTest, AnotherProgramsHandlerComesBackAndOtherLinesStay)
{
    QFile list(userMimeAppsList());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(list).absolutePath()));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    // The http line stands after ours, so losing or moving a neighbour while our line is replaced
    // would show in the final comparison.
    list.write("[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
               "x-scheme-handler/vemvoxto=other.desktop;\nx-scheme-handler/http=browser.desktop;\n");
    list.close();
    {
        auto reg = make();
        EXPECT_EQ(reg->previousHandler(), QStringLiteral("other.desktop;"));
        EXPECT_EQ(defaultSchemeHandler(QStringLiteral("vemvoxto")), QStringLiteral("vemvox-vemvoxto-handler.desktop;"));
        EXPECT_EQ(defaultSchemeHandler(QStringLiteral("http")), QStringLiteral("browser.desktop;"));
    }
    // The object is gone here. The comparison covers bytes and line order, not just the handler's
    // value.
    EXPECT_EQ(read(userMimeAppsList()),
              QByteArray("[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                         "x-scheme-handler/vemvoxto=other.desktop;\nx-scheme-handler/http=browser.desktop;\n"));
}

TEST_F(UrlSchemeTest, AfterACrashTheFirstHandlerIsRestored)
{
    setDefaultSchemeHandler(QStringLiteral("vemvoxto"), QStringLiteral("other.desktop;"));
    {
        // A run that died: what it left on disk is put back after its object goes.
        auto crashed = make();
        // Both files are copied while the registration is alive, because destroying the object
        // changes them.
        const QByteArray list = read(userMimeAppsList());
        const QString statePath = mHome.path() + QStringLiteral("/XDG_STATE_HOME/Vemvox/urlscheme-vemvoxto.previous");
        const QByteArray state = read(statePath);
        ASSERT_FALSE(state.isEmpty());
        // The mask covers the group and other bits of Qt's permission flags, which are hexadecimal
        // digits: 0x0040 is read for the group, 0x0004 read for others.
        EXPECT_EQ(QFile::permissions(statePath) & 0x0077, 0) << "readable by others";
        crashed.reset();
        // Writing the copies back undoes the orderly clean-up, so the disk looks as if the
        // destructor had not run.
        write(userMimeAppsList(), list);
        write(statePath, state);
    }
    {
        // The list names our own handler at this point, so the earlier one can come only from the
        // state file. Taking it from the list would make our handler its own predecessor.
        auto again = make();
        EXPECT_EQ(again->previousHandler(), QStringLiteral("other.desktop;"));
    }
    EXPECT_EQ(defaultSchemeHandler(QStringLiteral("vemvoxto")), QStringLiteral("other.desktop;"));
}

TEST_F(UrlSchemeTest, LinesOfOthersKeepTheirBytesAndAnUnreadableListIsLeftAlone)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(userMimeAppsList()).absolutePath()));
    // Not UTF-8, and a CR at a line end: neither is ours to change.
    const QByteArray before("# r\xe9sum\xe9 viewer\r\n[Default Applications]\r\n"
                            "application/pdf=vue \xff.desktop;\n");
    write(userMimeAppsList(), before);
    // Registers and unregisters at once. The list had no line for the scheme, so the added one
    // must go without a trace.
    make().reset();
    EXPECT_EQ(read(userMimeAppsList()), before);

    if (::getuid() != 0) // root reads every file
    {
        // Write permission alone lets the file be overwritten but not read. Code that took the
        // failed read for an empty list would wipe out the other lines.
        ASSERT_TRUE(QFile::setPermissions(userMimeAppsList(), QFileDevice::WriteOwner));
        {
            auto reg = make();
            EXPECT_FALSE(setDefaultSchemeHandler(QStringLiteral("vemvoxto"), QStringLiteral("x.desktop;")));
        }
        // Reading must be allowed again first, or read() would return empty bytes and the
        // comparison would fail.
        ASSERT_TRUE(QFile::setPermissions(userMimeAppsList(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        EXPECT_EQ(read(userMimeAppsList()), before);
    }
}

TEST(DesktopExec, QuotesWhatTheRulesAskFor)
{
    // Quoted arguments are escaped twice: once for the quotes, then once for the entry's string
    // value. A dollar sign becomes \$ and then \\$, and one backslash becomes two and then four. A
    // percent sign is doubled because it starts a field code, but needs no quotes. An empty
    // argument needs quotes to remain an argument at all.
    const struct
    {
        QStringList args;
        const char* line;
    } cases[] = {
        {{"/usr/bin/vemvox", "-vemvox"}, "/usr/bin/vemvox -vemvox"},
        {{"/opt/a b/vemvox"}, "\"/opt/a b/vemvox\""},
        {{"/opt/$HOME/x"}, "\"/opt/\\\\$HOME/x\""},
        {{"/opt/100%/x"}, "/opt/100%%/x"},
        {{"/opt/q\"uote"}, "\"/opt/q\\\\\"uote\""},
        {{"/opt/back\\slash"}, "\"/opt/back\\\\\\\\slash\""},
        {{""}, "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopExecLine(c.args), QString::fromUtf8(c.line)) << c.args.join(' ').toStdString();
}

} // namespace
