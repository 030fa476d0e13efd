// The contact tree with 500 contacts in 10 groups: the time to load them
// (rows created, sorted, counted and painted once) and the time to apply one
// presence change (the core's record changes, the row moves to its place,
// the group recounts and the viewport repaints).
#include "tests/widgets/FakeContactCore.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"

#include <QApplication>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int kContacts = 500;
constexpr int kGroups = 10;

struct Tree
{
    FakeContactCore core;
    std::unique_ptr<QBuddyTreeView> view = std::make_unique<QBuddyTreeView>();
    QPixmap icon{16, 16};
    QPixmap events{16, 64};
    std::vector<QBuddyItem*> rows;
    std::vector<std::string> ids;

    Tree()
    {
        icon.fill(Qt::darkGreen);
        events.fill(Qt::darkYellow);
        view->resize(280, 600);
        view->show();
    }

    void load()
    {
        std::vector<QBuddyGroup*> groups;
        for (int g = 0; g < kGroups; ++g)
        {
            const QString key = g == 0 ? QStringLiteral("uncategorized") : QStringLiteral("Folder %1").arg(g);
            auto* group = new QBuddyGroup(view.get(), key, key, &icon, &icon, &icon, QColor(102, 153, 204), true,
                                          g > 0, g > 0, g == 0, 0);
            group->setExpanded(true);
            groups.push_back(group);
        }
        for (int i = 0; i < kContacts; ++i)
        {
            const std::string id = "sip:contact" + std::to_string(i) + "_AT_example.org@sip.example.org";
            core.add(id, "Contact " + std::to_string(i), i % 3 == 0 ? 1 : 0);
            ids.push_back(id);
            rows.push_back(new QBuddyItem(groups[i % kGroups], QStringLiteral("Contact %1").arg(i),
                                          QString::fromStdString(id), &events, &icon));
        }
        // The pending sort runs from the event loop; then one paint.
        QCoreApplication::processEvents();
        view->viewport()->repaint();
    }

    void clear()
    {
        view->clear();
        rows.clear();
        ids.clear();
        core.buddies.clear();
    }
};

void BM_Load500Contacts(benchmark::State& state)
{
    Tree tree;
    for (auto _ : state)
    {
        tree.load();
        state.PauseTiming();
        tree.clear();
        state.ResumeTiming();
    }
    state.SetLabel("500 contacts, 10 groups");
}
BENCHMARK(BM_Load500Contacts)->Unit(benchmark::kMillisecond);

// One change: a buddy comes online or goes offline (cycling through the list).
void BM_PresenceChange(benchmark::State& state)
{
    Tree tree;
    tree.load();
    size_t next = 0;
    for (auto _ : state)
    {
        const size_t i = next++ % tree.rows.size();
        FakeBuddy& buddy = tree.core.buddies[tree.ids[i]];
        buddy.presence = buddy.presence == 0 ? 1 : 0;
        tree.rows[i]->presenceChanged();
        QCoreApplication::processEvents();
        tree.view->viewport()->repaint();
    }
    state.SetLabel("one change in a tree of 500");
}
BENCHMARK(BM_PresenceChange)->Unit(benchmark::kMicrosecond);

// 100 changes in a row, each applied and painted before the next.
void BM_100PresenceChanges(benchmark::State& state)
{
    Tree tree;
    tree.load();
    size_t next = 0;
    for (auto _ : state)
    {
        for (int n = 0; n < 100; ++n)
        {
            const size_t i = (next += 37) % tree.rows.size();
            FakeBuddy& buddy = tree.core.buddies[tree.ids[i]];
            buddy.presence = buddy.presence == 0 ? 3 : 0;
            tree.rows[i]->presenceChanged();
            QCoreApplication::processEvents();
            tree.view->viewport()->repaint();
        }
    }
    state.SetLabel("100 changes, each repainted");
}
BENCHMARK(BM_100PresenceChanges)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
