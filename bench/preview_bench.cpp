// The inspector's live preview as a user steps the clip slider: from a slider change to the new
// preview, tables and plots painted, on the built-in photograph (1024 x 768) and on a camera-size
// photo (5312 x 2988, the built-in one enlarged). The window runs on Qt's offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSignalSpy>
#include <memory>

#include "image/picture_loader.h"
#include "ui/analysis_window.h"
#include "ui/frm_test.h"

namespace {

using histeq::ui::FrmTest;

void BM_PreviewAfterSliderStep(benchmark::State& state) {
    FrmTest form;
    form.show();
    if (state.range(0) > 1024) {
        const QImage camera = histeq::LoadBuiltinPicture()->image().scaled(
            static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
            Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        form.OpenPicture(std::make_shared<histeq::QtPicture>(camera), "camera.jpg");
    }
    histeq::ui::AttachInspector(form);
    histeq::ui::ToggleInspector(form);
    histeq::ui::Inspector* inspector = histeq::ui::FindInspector(form);
    QSignalSpy shown(inspector, &histeq::ui::Inspector::PreviewShown);
    shown.wait(10000);
    int limit = 10;
    for (auto _ : state) {
        limit = limit == 10 ? 11 : 10;
        shown.clear();
        form.Limit->setValue(limit);  // as a key press on the slider
        if (!shown.wait(10000)) state.SkipWithError("no preview arrived");
        QCoreApplication::processEvents();  // the paint that puts it on the screen
    }
}
BENCHMARK(BM_PreviewAfterSliderStep)
    ->Args({1024, 768})
    ->Args({5312, 2988})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
