// One scroll step of the library's vertical scroll area against a plain
// QScrollArea with the same content: the step must stay well inside a frame.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "imagemanager.h"
#include "stylemanager.h"
#include "tarvverticalscrollarea.h"
#include "uipathmanager.h"

namespace {

// Compares the cost of a scroll step in two scroll areas filled with the same 200 labels. Both
// benchmarks hand their area to scrollSteps, which shows it, then moves the bar and repaints once
// per iteration. main must create the QApplication and set up the paths, images and styles before
// the benchmarks run, since they create widgets.
QWidget* content() {
    auto* widget = new QWidget;
    auto* lines = new QVBoxLayout(widget);
    for (int i = 1; i <= 200; ++i)
        lines->addWidget(new QLabel(QString("Restored volume %1").arg(i)));
    return widget;
}

// Scrolls down and back one line at a time, painting each step.
void scrollSteps(benchmark::State& state, QScrollArea& area) {
    area.setWidget(content());
    area.resize(400, 300);
    area.show();
    // Lets the pending show and layout events run, so the bar has its real range before the loop
    // reads maximum().
    QCoreApplication::processEvents();
    QScrollBar* bar = area.verticalScrollBar();
    int value = 0;
    int direction = 1;
    for (auto _ : state) {
        value += 20 * direction;
        // Turns round at either end. With a maximum of 2990, value reaches 3000, setValue clamps
        // the bar to 2990, and the next step goes to 2980.
        if (value >= bar->maximum() || value <= 0) direction = -direction;
        bar->setValue(value);
        // repaint() paints at once, while update() would only queue a paint that Qt may merge with
        // others.
        area.viewport()->repaint();
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TarvVerticalScrollAreaStep(benchmark::State& state) {
    TarvVerticalScrollArea area;
    scrollSteps(state, area);
}
BENCHMARK(BM_TarvVerticalScrollAreaStep)->Unit(benchmark::kMicrosecond);

void BM_PlainScrollAreaStep(benchmark::State& state) {
    QScrollArea area;
    area.setWidgetResizable(true);
    scrollSteps(state, area);
}
BENCHMARK(BM_PlainScrollAreaStep)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which loads the platform plugin when constructed; a platform
    // already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir userData;
    UIPathManager::getInstance().setPath("resource_path", QStringLiteral(TARVKEL_RESOURCE_DIR));
    UIPathManager::getInstance().setPath("user_data_path", userData.path());
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    StyleManager::getInstance().initialize({QStringLiteral(TARVKEL_RESOURCE_DIR "/recovery.stylesheet"),
                                            QStringLiteral(TARVKEL_RESOURCE_DIR "/component.business.stylesheet")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
