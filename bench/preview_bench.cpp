// The inspector's live preview as a user drags the clip slider: from a slider change to the new
// preview, tables and plots on screen, on the built-in photograph. The window runs on Qt's
// offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "ui/frm_test.h"
#include "ui/analysis_window.h"

namespace {

using histeq::ui::FrmTest;

void BM_PreviewAfterSliderChange(benchmark::State& state) {
    FrmTest form;
    form.show();
    histeq::ui::AttachInspector(form);
    histeq::ui::ToggleInspector(form);
    histeq::ui::Inspector* inspector = histeq::ui::FindInspector(form);
    QSignalSpy shown(inspector, &histeq::ui::Inspector::PreviewShown);
    shown.wait(10000);
    int limit = 10;
    for (auto _ : state) {
        limit = limit == 10 ? 11 : 10;
        shown.clear();
        form.Limit->setValue(limit);  // as a drag of the thumb by one step
        if (!shown.wait(10000)) state.SkipWithError("no preview arrived");
    }
}
BENCHMARK(BM_PreviewAfterSliderChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
