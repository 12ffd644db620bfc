// Peak memory of reading a site answer, for the worst shapes an answer under the 16 MiB cap can
// take: how much the whole launch road (launch URL to the lecture playing, or to the answer's
// refusal) raises the program's peak resident size, divided by the answer's text (the base64
// body as it arrives). Goal: at most 8.
//
// Each side runs in a fresh process (this program started again), whose peak resident size
// (VmHWM) is started over just before the launch: the growth is VmHWM at the end minus the
// resident size then. The site is a loopback server in this process, so nothing of making the
// answers counts. Beside each shape, the floor: a fresh process that only receives the same
// bytes (PayloadTransport::post, the program's request path), and the plain launch (three
// lectures), each with its own ratio. Both sides' results are checked: the road must end as the
// shape expects (the list stored with the right number of records and no alert shown, or the
// answer refused as beyond a bound, which the program logs) and the floor must receive the whole
// answer.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/AppSettings.h"
#include "app/PayloadTransport.h"
#include "app/PlayerEngine.h"
#include "app/SessionRequests.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "app/ZuvoPlayerAppController.h"
#include "bench/app/BenchSite.h"
#include "platform/WorkerPool.h"
#include "tests/support/ChildUsage.h"
#include "tests/support/ForkedLoopbackServer.h"

namespace {

const char* kLaunchUrl =
    "zuvoplayer://127.0.0.1?s=BENCH&u=test01&c=266&p=110053&t=stream&l=4502&sid=high&e=__0";

// ---- The child sides

// The resident size and its peak, in KiB, from /proc/self/status.
struct Resident {
    long long rss = -1;
    long long peak = -1;
};
Resident resident() {
    return {support::processStatusKiB("VmRSS"), support::processStatusKiB("VmHWM")};
}

class NotingPlayer final : public PlayerEngine {
public:
    std::atomic<int> plays{0};
    void reloadPlayerWithUrlStr(const std::optional<QString>&) override {}
    void changeCurrentTime(float) override {}
    void play() override { ++plays; }
};

std::atomic<bool> refusalLogged{false};

// Quiet, but notes that an answer was refused as beyond a bound (the program's "refused as
// unreadable" line).
void notingLog(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (text.contains(QLatin1String("refused as unreadable"))) refusalLogged = true;
}

// The launch road against the site at `setupUrl`: prints the growth, the records stored, and
// whether the lecture played, whether an answer was refused as beyond a bound (by the log), and
// how many alerts were shown.
int runRoad(int argc, char** argv, const QString& setupUrl) {
    QTemporaryDir home;
    prepareBenchEnvironment(home.path());
    QApplication application(argc, argv);
    qInstallMessageHandler(notingLog);
    auto presenter = std::make_shared<SilentPresenter>();
    ViewControllerManager::setPresenter(presenter);
    SessionRequests::install();
    auto player = std::make_shared<NotingPlayer>();
    ZuvoPlayerAppController::instance()->setPlayer(player);
    AppSettings::settings()->setValue(AppSettings::SetupUrlKey, setupUrl);

    // Where the peak stands when the list is stored, for reading the figures.
    Resident atList;
    QObject::connect(SiteManager::instance(), &SiteManager::lectureListArrayChanged,
                     [&atList] { atList = resident(); });
    if (!support::resetPeakResident()) return 2;
    const Resident before = resident();
    if (!SiteManager::instance()->parseUrl(QString::fromLatin1(kLaunchUrl))) return 3;
    const bool ended = QTest::qWaitFor(
        [&] { return player->plays > 0 || presenter->shown > 0 || refusalLogged; }, 240000);
    // The library writes of the answers end too.
    (void)QTest::qWaitFor([] { return WorkerPool::pending() == 0; }, 60000);
    const Resident after = resident();
    std::printf("growth_kib %lld\nend_kib %lld\n", after.peak - before.rss, after.rss - before.rss);
    if (atList.peak >= 0) std::printf("at_list_kib %lld\n", atList.peak - before.rss);
    std::printf("records %lld\nplayed %d\nunreadable %d\nalerts %d\n",
                static_cast<long long>(SiteManager::instance()->lectureListArray().size()),
                player->plays > 0 ? 1 : 0, refusalLogged ? 1 : 0, presenter->shown.load());
    std::fflush(stdout);
    ZuvoPlayerAppController::instance()->setPlayer(nullptr);
    WorkerPool::join();
    return ended ? 0 : 4;
}

// The floor: the same answer received through the program's request path, nothing more.
int runReceive(int argc, char** argv, const QString& url) {
    QCoreApplication application(argc, argv);
    if (!support::resetPeakResident()) return 2;
    const Resident before = resident();
    qint64 length = -1;
    bool done = false;
    PayloadTransport::post(
        url, QStringLiteral("QUJD"),
        [&](const QByteArray& answer) {
            length = answer.size();
            done = true;
        },
        [&](const Error&) { done = true; });
    if (!QTest::qWaitFor([&] { return done; }, 120000)) return 4;
    const Resident after = resident();
    std::printf("growth_kib %lld\nlength %lld\n", after.peak - before.rss,
                static_cast<long long>(length));
    return 0;
}

// ---- The site

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Text of `count` members "k<n>": 0 (no braces), for the many-keys shapes.
QByteArray manyMembers(int count) {
    QByteArray text;
    text.reserve(qsizetype(count) * 13);
    for (int i = 0; i < count; ++i) {
        if (i) text.append(',');
        text.append("\"k").append(QByteArray::number(i)).append("\":0");
    }
    return text;
}

// A JSON object's text with `extra` (member text) added after its own members.
QByteArray withMembers(const QJsonObject& object, const QByteArray& extra) {
    QByteArray text = compact(object);
    text.chop(1);
    return text + ',' + extra + '}';
}

// One shape: what replaces the plain site's answers (plain JSON texts, by path), and how the
// road must end.
struct Shape {
    const char* name;
    const char* path;  // the answer that makes the shape
    std::function<QByteArray(const QString& base)> answer;
    long long records = 3;  // records stored when the road ends with playing
    bool refused = false;   // the road ends with the answer refused as beyond a bound
};

// A long string of `bytes` characters.
QString longText(qsizetype bytes, char c) {
    return QString(bytes, QLatin1Char(c));
}

// A lecture list of `count` records whose name and stream URL are `bytes` characters long.
QByteArray lecturesWithLongStrings(int count, qsizetype bytes) {
    const QString tail = longText(bytes, 'a');
    QJsonArray lectures;
    for (int i = 1; i <= count; ++i)
        lectures.append(QJsonObject{{"lectureId", QString::number(4500 + i)},
                                    {"lectureName", tail},
                                    {"streamUrl", "http://127.0.0.1:9/" + tail}});
    return QJsonDocument(lectures).toJson(QJsonDocument::Compact);
}

// A site option with endpoints on `base` and a notice of `bytes` characters.
QByteArray optionWithNotice(const QString& base, qsizetype bytes) {
    return compact(QJsonObject{{"resultCode", "101"},
                               {"secretKey", BenchSite::SiteKey},
                               {"lectureUrl", base + "/lecture"},
                               {"courseUrl", base + "/course"},
                               {"playLogUrl", base + "/playlog"},
                               {"notice", longText(bytes, 'n')}});
}

// A set-up answer naming the site option on `base`, with a notice of `bytes` characters.
QByteArray setupWithNotice(const QString& base, qsizetype bytes) {
    return compact(QJsonObject{{"resultCode", "101"},
                               {"encryptMethod", "AES"},
                               {"managerUrl", base + "/manager"},
                               {"notice", longText(bytes, 'n')}});
}

const Shape kShapes[] = {
    {"tiny entries at the record bound (2^20 of {\"i\":10})", "/lecture",
     [](const QString&) {
         QByteArray text = "[";
         for (int i = 0; i < (1 << 20); ++i) text.append(i ? ",{\"i\":10}" : "{\"i\":10}");
         return text + ']';
     },
     1 << 20},
    {"a million entries, every 50th a whole lecture", "/lecture",
     [](const QString&) {
         QByteArray text = "[";
         for (int i = 0; i < 1'000'000; ++i) {
             if (i) text.append(',');
             if (i % 50 == 0)
                 text.append(compact(QJsonObject{
                     {"lectureId", i == 0 ? QStringLiteral("4502") : "L" + QString::number(i)},
                     {"lectureName", "Lecture " + QString::number(i)},
                     {"streamUrl", "http://127.0.0.1:9/media/lecture1.mp4"}}));
             else
                 text.append("{\"i\":1}");
         }
         return text + ']';
     },
     1'000'000},
    {"780,000 entries of 11 bytes ({\"i\":1234})", "/lecture",
     [](const QString&) {
         QByteArray text = "[";
         for (int i = 0; i < 780'000; ++i) {
             if (i) text.append(',');
             text.append("{\"i\":").append(QByteArray::number(1000 + i % 9000)).append('}');
         }
         return text + ']';
     },
     780'000},
    {"tiny entries over the bound (3,000,000 of {})", "/lecture",
     [](const QString&) {
         QByteArray text = "[";
         for (int i = 0; i < 3'000'000; ++i) text.append(i ? ",{}" : "{}");
         return text + ']';
     },
     0, true},
    {"many keys in one lecture (700,000)", "/lecture",
     [](const QString&) { return "[{" + manyMembers(700'000) + "}]"; }, 0, true},
    {"many keys in the site option (600,000)", "/manager",
     [](const QString& base) {
         const QJsonObject option{{"resultCode", "101"},
                                  {"secretKey", BenchSite::SiteKey},
                                  {"lectureUrl", base + "/lecture"},
                                  {"courseUrl", base + "/course"},
                                  {"playLogUrl", base + "/playlog"}};
         return withMembers(option, manyMembers(600'000));
     },
     0, true},
    {"long strings in lectures (160 names and URLs of 31 KiB)", "/lecture",
     [](const QString&) { return lecturesWithLongStrings(160, 31 << 10); }, 160},
    {"long strings over the record bound (2 names and URLs of 2 MiB)", "/lecture",
     [](const QString&) { return lecturesWithLongStrings(2, 2 << 20); }, 0, true},
    {"a long string in the site option (8 MiB)", "/manager",
     [](const QString& base) { return optionWithNotice(base, 8 << 20); }, 0, true},
    {"a long string in the set-up answer (8 MiB)", "/setup_mobile.php",
     [](const QString& base) { return setupWithNotice(base, 8 << 20); }, 0, true},
    {"the set-up answer at the record bound (64 KiB string)", "/setup_mobile.php",
     [](const QString& base) { return setupWithNotice(base, (64 << 10) - 200); }},
    {"the site option at the record bound (64 KiB string)", "/manager",
     [](const QString& base) { return optionWithNotice(base, (64 << 10) - 300); }},
};

struct Figures {
    bool measured = false;
    bool checked = false;
    double answerMiB = 0;
    double roadMiB = 0;
    double floorMiB = 0;
    double atListMiB = 0;  // the road's peak growth when the list was stored
    double endMiB = 0;     // what the road still held at its end
};

Figures plainLaunch;
Figures shapeFigures[std::size(kShapes)];

// One shape's road and floor, each in a fresh process; `shape` null: the plain launch.
Figures measure(const Shape* shape) {
    Figures figures;
    BenchSite::Overlay overlay;
    if (shape)
        overlay = [shape](const QString& base) {
            return std::map<QByteArray, QByteArray>{{shape->path, shape->answer(base)}};
        };
    // No site images: the shapes' site options name none, so the plain launch fetches none.
    const BenchSite site(overlay, false);
    const char* path = shape ? shape->path : "/lecture";
    figures.answerMiB = double(site.answerBytes(path)) / (1 << 20);
    const auto road =
        support::runThisProgramForValues({"--road", site.url("/setup_mobile.php")}, 300000);
    const auto floor = support::runThisProgramForValues({"--receive", site.url(path)}, 300000);
    if (!road || !floor) return figures;
    figures.measured = true;
    figures.roadMiB = road->value("growth_kib").toDouble() / 1024;
    figures.floorMiB = floor->value("growth_kib").toDouble() / 1024;
    figures.atListMiB =
        road->contains("at_list_kib") ? road->value("at_list_kib").toDouble() / 1024 : -1;
    figures.endMiB = road->value("end_kib").toDouble() / 1024;
    const long long records = shape ? shape->records : 3;
    const bool refused = shape && shape->refused;
    // A refused shape must be refused as beyond a bound, not merely end with some alert; a
    // shape that plays shows no alert and refuses nothing.
    const bool roadOk =
        refused ? road->value("unreadable") == "1" && road->value("played") == "0"
                : road->value("played") == "1" && road->value("records").toLongLong() == records &&
                      road->value("alerts") == "0" && road->value("unreadable") == "0";
    figures.checked = roadOk && floor->value("length").toLongLong() == site.answerBytes(path);
    return figures;
}

void BM_PlainLaunch(benchmark::State& state) {
    for (auto _ : state) plainLaunch = measure(nullptr);
    state.counters["road_MiB"] = plainLaunch.roadMiB;
    if (!plainLaunch.checked) state.SkipWithError("the plain launch did not play its 3 lectures");
}
BENCHMARK(BM_PlainLaunch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Shape(benchmark::State& state) {
    const size_t index = size_t(state.range(0));
    state.SetLabel(kShapes[index].name);
    for (auto _ : state) shapeFigures[index] = measure(&kShapes[index]);
    const Figures& f = shapeFigures[index];
    state.counters["answer_MiB"] = f.answerMiB;
    state.counters["road_MiB"] = f.roadMiB;
    state.counters["ratio"] = f.answerMiB > 0 ? f.roadMiB / f.answerMiB : 0;
    if (!f.checked) state.SkipWithError("the road or the floor did not end as the shape expects");
}
BENCHMARK(BM_Shape)
    ->DenseRange(0, int(std::size(kShapes)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--road") == 0)
        return runRoad(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--receive") == 0)
        return runReceive(argc, argv, QString::fromLocal8Bit(argv[2]));
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool allChecked = plainLaunch.checked;
    std::printf(
        "\npeak growth of the launch road / answer text (goal <= 8); floor: the same "
        "bytes only received, in a fresh process\n");
    std::printf(
        "(above plain: the road's growth beyond the plain launch's, / answer text; at list:"
        " the peak growth when the list was stored; held: resident growth at the end)\n");
    std::printf("%-54s %9s %8s %6s %6s %8s %6s %8s %8s %s\n", "shape", "answer", "road", "ratio",
                "above", "floor", "ratio", "at list", "held", "check");
    const auto row = [](const char* name, const Figures& f) {
        const double answer = f.answerMiB > 0 ? f.answerMiB : 1;
        const QByteArray atList =
            f.atListMiB < 0 ? QByteArray("-") : QByteArray::number(f.atListMiB, 'f', 1) + "Mi";
        std::printf("%-54s %7.3fMi %6.1fMi %6.2f %6.2f %6.1fMi %6.2f %8s %6.1fMi %s\n", name,
                    f.answerMiB, f.roadMiB, f.roadMiB / answer,
                    (f.roadMiB - plainLaunch.roadMiB) / answer, f.floorMiB, f.floorMiB / answer,
                    atList.constData(), f.endMiB, f.checked ? "ok" : "FAILED");
    };
    row("plain launch (3 lectures)", plainLaunch);
    for (size_t i = 0; i < std::size(kShapes); ++i) {
        row(kShapes[i].name, shapeFigures[i]);
        allChecked = allChecked && shapeFigures[i].checked;
    }
    return allChecked ? 0 : 1;
}
