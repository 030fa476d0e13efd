// The balance query against the scripted HTTPS server: credit and purchase
// replies, replies that announce nothing, the form-encoded body, refused
// addresses and retries that stop.
#include "ServicesFixture.h"

#include "velmar/Vemvox-QT/services/QAccountBalanceGetter.h"

#include <QSignalSpy>
#include <QUrlQuery>

using namespace servicestest;

namespace {

// Drives one balance getter at a time against a route of the fixture's local server and judges it
// by its signals, by what its lookups return and by the requests the server logged. make() builds
// the getter with two retries, and query() runs one exchange from start to end. The getter works
// through the fixture's download manager, so it is held in the test body and goes before the
// manager does. A route has to be set before the getter is started.
class Balance : public HttpsTest
{
protected:
    std::unique_ptr<QAccountBalanceGetter> make(const QString& address, const QString& account = "alice@mail.test",
                                                const QString& password = "secret")
    {
        auto g = std::make_unique<QAccountBalanceGetter>(&downloads, account, password, address,
                                                         QStringList{"127.0.0.1"}, false);
        // The 2 is the number of retries: a server that keeps failing sees 1 + 2 = 3 requests.
        g->setRetryPolicy(50, 200, 2);
        return g;
    }
    // Runs one query of `reply`; the number of credit and purchase signals.
    std::pair<int, int> query(QAccountBalanceGetter& g, const std::string& reply)
    {
        serve("/balance", reply);
        // Both spies last for this call alone, so the counts belong to this reply even when the
        // getter is used again.
        QSignalSpy credit(&g, &QAccountBalanceGetter::creditInfoRetrieved);
        QSignalSpy purchase(&g, &QAccountBalanceGetter::purchaseInfoRetrieved);
        EXPECT_GE(g.startDownload(), 0);
        // The wait runs the event loop, which the transfer needs in order to move at all.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !g.requesting(); }, kWait));
        return {static_cast<int>(credit.count()), static_cast<int>(purchase.count())};
    }
};

TEST_F(Balance, RepliesAndWhatTheyAnnounce)
{
    auto g = make(url("/balance"));
    // A credit reply is announced only with its number and one caption that has both a language
    // and a text. In the fourth case each of the two captions lacks one of them, so the count
    // stays 0.
    struct Case
    {
        const char* name;
        const char* reply;
        int credit;
        int purchase;
    } cases[] = {
        {"credit", R"(<balance value="BalanceNumber" currency="$" number="12.50" link="https://b/x"><caption language="EN_US" text="Your credit"/></balance>)", 1, 0},
        {"purchase", R"(<balance value="PurchaseCredit" link="https://b/buy"><caption language="neutral" text="Buy credit"/></balance>)", 0, 1},
        {"credit without number", R"(<balance value="BalanceNumber" currency="$" link="https://b/x"><caption language="en_us" text="c"/></balance>)", 0, 0},
        {"no usable caption", R"(<balance value="BalanceNumber" currency="$" number="1" link="l"><caption language="" text="c"/><caption language="en" text=""/></balance>)", 0, 0},
        {"refused", R"(<balance value="InvalidArgument"/>)", 0, 0},
        {"another root", R"(<credit value="BalanceNumber" currency="$" number="1" link="l"><caption language="en" text="c"/></credit>)", 0, 0},
        {"not XML", "<balance", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const Case& c : cases)
    {
        const auto [credit, purchase] = query(*g, c.reply);
        EXPECT_EQ(credit, c.credit) << c.name;
        EXPECT_EQ(purchase, c.purchase) << c.name;
    }

    // The loop ended with an empty reply, so the credit reply is fetched again before the lookups.
    query(*g, cases[0].reply);
    QString caption, currency, number, link;
    ASSERT_TRUE(g->creditInfo("en_us", caption, currency, number, link));
    EXPECT_EQ(caption + currency + number + link, "Your credit$12.50https://b/x");
    EXPECT_FALSE(g->creditInfo("de_DE", caption, currency, number, link)) << "no caption for it, no neutral one";

    query(*g, cases[1].reply);
    EXPECT_TRUE(g->purchaseInfo("ja_JP", caption, link)) << "the neutral caption serves every language";
    EXPECT_EQ(caption, "Buy credit");
    // One string stands for all four outputs, so a write to any of them would show. After the
    // purchase reply no credit is held.
    QString untouched = "keep";
    EXPECT_FALSE(g->creditInfo("en_US", untouched, untouched, untouched, untouched));
    EXPECT_EQ(untouched, "keep");
}

TEST_F(Balance, AccountAndPasswordArriveIntactInTheBodyOnly)
{
    // Each odd character would do damage if sent raw: '&' ends a field, '+' reads as a space, and
    // "%20" would decode to a space.
    const QString account = QStringLiteral("al ice+x@mail.test");
    const QString password = QStringLiteral("p&ss=wörd %20");
    auto g = make(url("/balance"), account, password);
    query(*g, "<balance value=\"InvalidArgument\"/>");
    // Called for its side effect: it moves the server's log into `seen`.
    requestsFor("/balance");
    ASSERT_FALSE(seen.empty());
    const auto& request = seen.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/balance") << "nothing in the address";
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    QString body = QString::fromStdString(request.body);
    // QUrlQuery leaves '+' alone, while a form uses it for a space. A real plus travels as %2B and
    // is decoded only later, so it survives this.
    body.replace(QLatin1Char('+'), QLatin1Char(' '));
    const QUrlQuery form(body);
    EXPECT_EQ(form.queryItemValue("account", QUrl::FullyDecoded), account);
    EXPECT_EQ(form.queryItemValue("passwd", QUrl::FullyDecoded), password);
    EXPECT_EQ(form.queryItemValue("version"), "2.0");
}

TEST_F(Balance, SecondStartWhileRequestingSendsNothing)
{
    vxpeer::ScriptedHttpServer::Response slow;
    slow.body = "<balance value=\"InvalidArgument\"/>";
    // The 34 bytes of the body go out in 9 pieces with pauses, which keeps the first request
    // running.
    slow.pieceSize = 4;
    slow.pauseMs = 50;
    server->route("/balance", slow);
    auto g = make(url("/balance"));
    const int id = g->startDownload();
    ASSERT_GE(id, 0);
    EXPECT_EQ(g->startDownload(), id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !g->requesting(); }, kWait));
    EXPECT_EQ(requestsFor("/balance"), 1);
}

TEST_F(Balance, RefusedAddressesAreNeverAsked)
{
    serve("/balance", "<balance value=\"InvalidArgument\"/>");
    for (const QString& address : {otherHostUrl("/balance"),
                                   QStringLiteral("http://127.0.0.1:%1/balance").arg(server->port()), QString()})
    {
        auto g = make(address);
        EXPECT_FALSE(g->isAllowed()) << address.toStdString();
        EXPECT_EQ(g->startDownload(), -1);
    }
    // Gives a request sent by mistake time to arrive before the zero is counted.
    QTest::qWait(200);
    EXPECT_EQ(requestsFor("/balance"), 0);
}

TEST_F(Balance, FailuresAreRetriedWithPausesThenLeft)
{
    serve("/balance", "", 503);
    auto g = make(url("/balance"));
    g->startDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestsFor("/balance") == 3; }, kWait));
    // Long enough for a further retry to show in the count.
    QTest::qWait(800);
    EXPECT_EQ(requestsFor("/balance"), 3) << "one try and two retries";
}

} // namespace
