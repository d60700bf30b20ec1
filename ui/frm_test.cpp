// The window's layout, start-up and close, and its handlers.
#include "ui/frm_test.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGraphicsOpacityEffect>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "image/picture_writer.h"
#include "platform/screen.h"
#include "ui/api.h"
#include "ui/messages.h"
#include "ui/zoom_view.h"

namespace histeq::ui {
namespace {

// The clip fraction's slider counts thousandths, ALPHA's hundredths.
constexpr int kLimitSteps = 1000, kAlphaSteps = 100;

std::int16_t SliderSteps(double value, int steps) {
    return static_cast<std::int16_t>(std::lround(value * steps));
}

constexpr const char* kSaveFilter = "PNG Images|*.png|BMP Images|*.bmp|JPG Images|*.jpg;*.jpeg";
constexpr const char* kSaveTitle = "保存图像";

// The undo history's bounds: pictures and bytes.
constexpr std::size_t kUndoPictures = 5;
constexpr std::size_t kUndoBytes = std::size_t{1} << 30;

// Long work shows the busy cursor at once and its status text after this long.
constexpr int kStatusDelayMs = 200;
// How long the word that a save is done stays.
constexpr int kDoneShownMs = 4000;
// How long the view's zoom, size and name stay before they fade, and the fade.
constexpr int kInfoShownMs = 1500, kInfoFadeMs = 600;

// An error with a lead sentence before the detail, both in the window's language.
[[noreturn]] void Fail(const QString& lead, const std::exception& detail) {
    throw Message(lead + QLatin1Char('\n') + ErrorText(detail));
}

const Cimage& NoImage() {
    static const Cimage empty;
    return empty;
}

// The window's font: 12 pixels at 96 dots per inch (180 twips), Chinese and Latin alike.
QFont WindowFont() {
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPixelSize(TwipsToPixelsY(180));
    return font;
}

// A 32 x 32 icon of 256 colours: a rising histogram.
QIcon WindowIcon() {
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(QColor(255, 255, 255));
    QPainter painter(&image);
    for (int i = 0; i < 8; ++i) {
        const int height = 4 + i * 3;
        painter.fillRect(2 + i * 4, 30 - height, 3, height, QColor(40 + i * 25, 80, 200 - i * 20));
    }
    painter.end();
    return QIcon(QPixmap::fromImage(image.convertToFormat(QImage::Format_Indexed8)));
}

// A local file carried by a drag, or empty text.
QString DraggedFile(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().size() != 1) return {};
    const QUrl url = data->urls().constFirst();
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

// One direction of a pan: where the view goes from its current position towards the candidate,
// with the far limit (viewport size less view size) in double precision.
float PanTo(float current, float candidate, double farLimit) {
    if (current > 0) return current;  // not overhanging on this side: it stays
    if (candidate > 0) return 0;      // the near edge comes to rest on the viewport's edge
    if (farLimit <= candidate) return candidate;
    return current;  // past the far end: refused, not clamped
}

}  // namespace

QString DecimalText(double value) {
    return QString::number(value, 'g', 15);
}

QString OpenDialogFilter() {
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    return QString::fromUtf8(kOpenFilter) + QStringLiteral("|所有可读取的图像|") +
           patterns.join(QLatin1Char(';'));
}

// Marks the window busy for the life of one piece of long work: the busy cursor, the status
// text after a short delay, and the user's actions held back until the work is over.
class FrmTest::BusyScope {
  public:
    BusyScope(FrmTest& form, const QString& status, bool delayed) : form_(form) {
        ++form_.busy_;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (delayed)
            QTimer::singleShot(kStatusDelayMs, &timer_, [this, status] { Show(status); });
        else
            Show(status);
    }
    ~BusyScope() {
        QApplication::restoreOverrideCursor();
        if (shown_) form_.status_->hide();
        if (--form_.busy_ == 0)
            QMetaObject::invokeMethod(
                &form_, [form = &form_] { form->RunDeferred(); }, Qt::QueuedConnection);
    }

  private:
    void Show(const QString& status) {
        shown_ = true;
        form_.ShowStatus(status, 0);
    }
    FrmTest& form_;
    QObject timer_;  // the delayed status dies with the scope
    bool shown_ = false;
};

FrmTest::FrmTest(QWidget* parent)
    : QWidget(parent),
      Container(new PictureBox(this, PictureBox::ScaleMode::Pixels, true)),
      Pic(new PictureBox(Container->Client(), PictureBox::ScaleMode::Pixels, false)),
      PicS(new PictureBox(this, PictureBox::ScaleMode::Twips, false)),
      Picture1(new PictureBox(this, PictureBox::ScaleMode::Twips, false)),
      LblInfo(Picture1->Client()) {
    setFont(WindowFont());
    setWindowTitle(QString::fromUtf8(kWindowCaption));
    setWindowIcon(WindowIcon());
    setFixedSize(TwipsToPixelsX(16560), TwipsToPixelsY(9810));
    setAcceptDrops(true);
    worker_.setMaxThreadCount(1);
    CreateControls();
    ConnectHandlers();
    CreateViewActions();
    Form_Load();
    // the start shows the window as it is laid out; later changes are shown over the view
    infoShown_ = ViewInfoText();
    // Centred with its frame, as far as the window system tells the frame before showing.
    winId();
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

FrmTest::~FrmTest() {
    // The controls outlive this part of the window while QWidget deletes them; what they signal
    // then (the distribution box settles its text when it loses focus) must not reach it.
    for (QObject* child : findChildren<QObject*>())
        QObject::disconnect(child, nullptr, this, nullptr);
}

void FrmTest::CreateControls() {
    QWidget* panel = Picture1->Client();
    CmdOpen = new CommandButton(this, QStringLiteral("选择图像"));
    CmdReset = new CommandButton(this, QStringLiteral("恢复图像"));
    CmdCLAHE = new CommandButton(this, QStringLiteral("限制对比度自适应直方图均衡化（CLAHE)"));
    CmdAHE = new CommandButton(this, QStringLiteral("自适应直方图均衡化（AHE)"));
    CmdCLHE = new CommandButton(this, QStringLiteral("限制对比直方图均衡化（CLHE)"));
    CmdHE = new CommandButton(this, QStringLiteral("直方图均衡化（HE)"));
    TileX = new HScrollBar(panel, kTileRange.min, kTileRange.max, kTileRange.initial);
    TileY = new HScrollBar(panel, kTileRange.min, kTileRange.max, kTileRange.initial);
    Limit = new HScrollBar(panel, SliderSteps(kCutLimitRange.min, kLimitSteps),
                           SliderSteps(kCutLimitRange.max, kLimitSteps),
                           SliderSteps(kCutLimitRange.initial, kLimitSteps));
    Alpha = new HScrollBar(panel, SliderSteps(kAlphaRange.min, kAlphaSteps),
                           SliderSteps(kAlphaRange.max, kAlphaSteps),
                           SliderSteps(kAlphaRange.initial, kAlphaSteps));
    CmdDistri = new ComboBox(panel);
    ChkSep = new CheckBox(panel, QStringLiteral("通道分开计算"));

    const std::pair<QWidget*, const char*> names[] = {
        {Container, "Container"}, {Pic, "Pic"},         {PicS, "PicS"},
        {Picture1, "Picture1"},   {CmdOpen, "CmdOpen"}, {CmdReset, "CmdReset"},
        {CmdCLAHE, "CmdCLAHE"},   {CmdAHE, "CmdAHE"},   {CmdCLHE, "CmdCLHE"},
        {CmdHE, "CmdHE"},         {TileX, "TileX"},     {TileY, "TileY"},
        {Limit, "Limit"},         {Alpha, "Alpha"},     {CmdDistri, "CmdDistri"},
        {ChkSep, "ChkSep"}};
    for (const auto& [control, name] : names) control->setObjectName(QString::fromLatin1(name));

    const char* captions[LabelArray::kCount] = {
        "水平网格", "8", "8", "垂直网格", "0.01", "裁剪限幅", "均衡分布方式", "0.4", "ALPHA"};
    for (int i = 0; i < LabelArray::kCount; ++i)
        LblInfo(i).SetCaption(QString::fromUtf8(captions[i]));

    // Left, top, width and height in twips, in the parent's inner area; a width of 0 leaves the
    // size to the label's text. Listed in keyboard focus order.
    struct Placement {
        QWidget* control;
        int left, top, width, height;
    };
    // clang-format off
    const std::vector<Placement> layout = {
        {Container,      120,  120, 16305, 7695},
        {CmdOpen,        240, 7920,  1935,  375},
        {CmdCLAHE,       240, 8280,  3735,  375},
        {Picture1,      4080, 7920, 11655, 1935},
        {TileX,          840,    0,  4215,  375},
        {&LblInfo(1),   5160,  120,     0,    0},
        {&LblInfo(0),      0,  120,     0,    0},
        {TileY,         6720,    0,  3975,  375},
        {&LblInfo(2),  10800,  120,     0,    0},
        {&LblInfo(3),   5760,  120,     0,    0},
        {Limit,          840,  600,  4215,  375},
        {&LblInfo(4),   5160,  720,     0,    0},
        {&LblInfo(5),      0,  720,     0,    0},
        {&LblInfo(6),   5760,  720,     0,    0},
        {CmdDistri,     7440,  720,  3255,  300},
        {Alpha,         6720, 1320,  3975,  375},
        {&LblInfo(7),  10920, 1440,     0,    0},
        {&LblInfo(8),   5880, 1440,     0,    0},
        {ChkSep,         120, 1440,  1575,  375},
        {CmdAHE,         240, 8640,  3735,  375},
        {CmdCLHE,        240, 9000,  3735,  375},
        {CmdHE,          240, 9360,  3735,  375},
        {CmdReset,      2160, 7920,  1815,  375},
        {PicS,             0, 8280,   600,  720},
    };
    // clang-format on
    QWidget* previous = nullptr;
    for (const Placement& p : layout) {
        if (p.width == 0)
            p.control->move(TwipsToPixelsX(p.left), TwipsToPixelsY(p.top));
        else
            PlaceInTwips(p.control, p.left, p.top, p.width, p.height);
        if (p.control->focusPolicy() == Qt::NoFocus) continue;
        if (previous) setTabOrder(previous, p.control);
        previous = p.control;
    }
    PicS->hide();
    // A click on the view takes the keyboard focus (not in the tab order): once the distribution
    // box is left, its keys are the view's again.
    Container->setFocusPolicy(Qt::ClickFocus);

    // The built-in photograph is the start picture of the view and the keeper; pictures never
    // change, so both boxes share one.
    const std::shared_ptr<const QtPicture> photograph = LoadBuiltinPicture();
    Pic->SetAutoSize(true);
    Pic->SetPicture(photograph);
    Pic->Move(56, -96);
    PicS->SetPicture(photograph);
    Pic->TrackMouse();

    // Beside the specified controls, drawn over the viewport: the scaled view and the status.
    zoomView_ = new ZoomView(Container->Client(), *Pic);
    status_ = new QLabel(Container->Client());
    status_->setObjectName(QStringLiteral("Status"));
    status_->setFocusPolicy(Qt::NoFocus);
    status_->setMargin(4);
    status_->setAutoFillBackground(true);
    status_->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(255, 255, 225, 235); border: 1px solid gray; }"));
    status_->hide();
    originalMark_ = new QLabel(QStringLiteral("原图（未处理）"), Container->Client());
    originalMark_->setObjectName(QStringLiteral("OriginalMark"));
    originalMark_->setAttribute(Qt::WA_TransparentForMouseEvents);
    originalMark_->setMargin(6);
    originalMark_->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(30, 30, 30, 210); color: white; font-weight: "
                       "bold; font-size: 14px; border: 1px solid rgb(255, 210, 0); }"));
    originalMark_->adjustSize();
    originalMark_->move(8, 8);
    originalMark_->hide();

    info_ = new QLabel(Container->Client());
    info_->setObjectName(QStringLiteral("ViewInfo"));
    info_->setAttribute(Qt::WA_TransparentForMouseEvents);
    info_->setMargin(5);
    info_->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(30, 30, 30, 190); color: white; }"));
    auto* opacity = new QGraphicsOpacityEffect(info_);
    info_->setGraphicsEffect(opacity);
    infoFade_ = new QPropertyAnimation(opacity, "opacity", this);
    infoFade_->setDuration(kInfoFadeMs);
    infoFade_->setStartValue(1.0);
    infoFade_->setEndValue(0.0);
    connect(infoFade_, &QPropertyAnimation::finished, info_, &QWidget::hide);
    infoHold_ = new QTimer(this);
    infoHold_->setSingleShot(true);
    connect(infoHold_, &QTimer::timeout, infoFade_, [fade = infoFade_] { fade->start(); });
    info_->hide();
}

void FrmTest::ConnectHandlers() {
    // Commands wait for long work to end; the value labels follow their sliders at once.
    auto command = [this](auto* sender, auto signal, void (FrmTest::*handler)()) {
        connect(sender, signal, this,
                [this, handler] { Perform([this, handler] { (this->*handler)(); }); });
    };
    auto on = [this](auto* sender, auto signal, void (FrmTest::*handler)()) {
        connect(sender, signal, this, [this, handler] { Report([&] { (this->*handler)(); }); });
    };
    command(CmdCLAHE, &QPushButton::clicked, &FrmTest::CmdCLAHE_Click);
    command(CmdAHE, &QPushButton::clicked, &FrmTest::CmdAHE_Click);
    command(CmdCLHE, &QPushButton::clicked, &FrmTest::CmdCLHE_Click);
    command(CmdHE, &QPushButton::clicked, &FrmTest::CmdHE_Click);
    command(CmdOpen, &QPushButton::clicked, &FrmTest::CmdOpen_Click);
    command(CmdReset, &QPushButton::clicked, &FrmTest::CmdReset_Click);
    on(TileX, &HScrollBar::Change, &FrmTest::TileX_Change);
    on(TileX, &HScrollBar::Scroll, &FrmTest::TileX_Scroll);
    on(TileY, &HScrollBar::Change, &FrmTest::TileY_Change);
    on(TileY, &HScrollBar::Scroll, &FrmTest::TileY_Scroll);
    on(Limit, &HScrollBar::Change, &FrmTest::Limit_Change);
    on(Limit, &HScrollBar::Scroll, &FrmTest::Limit_Scroll);
    on(Alpha, &HScrollBar::Change, &FrmTest::Alpha_Change);
    on(Alpha, &HScrollBar::Scroll, &FrmTest::Alpha_Scroll);
    connect(Pic, &PictureBox::MouseDown, this, &FrmTest::Pic_MouseDown);
    connect(Pic, &PictureBox::MouseMove, this, &FrmTest::Pic_MouseMove);
    connect(Pic, &PictureBox::Moved, this, &FrmTest::ViewChanged);
    connect(zoomView_, &ZoomView::Moved, this, [this] {
        if (!zoomView_->isHidden()) emit ViewChanged();
    });
    connect(this, &FrmTest::ViewChanged, this, &FrmTest::ShowViewInfo);
    connect(this, &FrmTest::PictureChanged, this, &FrmTest::ShowViewInfo);
    command(new QShortcut(QKeySequence::Save, this), &QShortcut::activated,
            &FrmTest::SaveShownPicture);

    for (HScrollBar* slider : {TileX, TileY, Limit, Alpha}) {
        connect(slider, &HScrollBar::Change, this, &FrmTest::ParamsChanged);
        connect(slider, &HScrollBar::Scroll, this, &FrmTest::ParamsChanged);
    }
    connect(ChkSep, &QCheckBox::stateChanged, this, &FrmTest::ParamsChanged);
    connect(CmdDistri, &QComboBox::currentIndexChanged, this, &FrmTest::ParamsChanged);
    connect(CmdDistri, &QComboBox::editTextChanged, this, &FrmTest::ParamsChanged);
    // Enter ends typing (the box settles its text) and hands the keys back to the view.
    connect(CmdDistri->lineEdit(), &QLineEdit::returnPressed, this,
            [this] { Container->setFocus(Qt::OtherFocusReason); });
}

void FrmTest::CreateViewActions() {
    auto action = [this](const QString& text, const QKeySequence& keys, auto handler) {
        auto* a = new QAction(text, this);
        a->setShortcut(keys);
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this,
                [this, handler] { Perform([this, handler] { handler(this); }); });
        addAction(a);
        return a;
    };
    fitAction_ = action(QStringLiteral("适合窗口"), QKeySequence(Qt::Key_F),
                        [](FrmTest* w) { w->ToggleFit(); });
    actualAction_ = action(QStringLiteral("实际大小"), QKeySequence(Qt::CTRL | Qt::Key_0),
                           [](FrmTest* w) { w->ZoomActual(); });
    fitAction_->setCheckable(true);
    actualAction_->setCheckable(true);
    actualAction_->setChecked(true);
    undoAction_ = action(QStringLiteral("撤销"), QKeySequence::Undo, [](FrmTest* w) { w->Undo(); });
    redoAction_ = action(QStringLiteral("重做"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
                         [](FrmTest* w) { w->Redo(); });
    action(QStringLiteral("选择图像…"), QKeySequence::Open, [](FrmTest* w) { w->CmdOpen_Click(); });
    // Before and after is held (B), or switched from the menu; the menu names the key in its
    // shortcut column (a real shortcut would switch it on a press, not hold it).
    originalAction_ = new QAction(QStringLiteral("显示原图\t按住 B"), this);
    originalAction_->setCheckable(true);
    connect(originalAction_, &QAction::toggled, this, &FrmTest::ShowOriginal);
    qApp->installEventFilter(this);

    for (QWidget* view : {static_cast<QWidget*>(Pic), static_cast<QWidget*>(zoomView_)}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this,
                [this, view](const QPoint& at) { ShowViewMenu(view->mapToGlobal(at)); });
    }
}

void FrmTest::ExtendViewMenu(std::function<void(QMenu&)> entries) {
    menuExtensions_.push_back(std::move(entries));
}

void FrmTest::ShowViewMenu(QPoint global) {
    QMenu menu;
    menu.addAction(fitAction_);
    menu.addAction(actualAction_);
    menu.addAction(originalAction_);
    menu.addSeparator();
    undoAction_->setEnabled(CanUndo());
    redoAction_->setEnabled(CanRedo());
    menu.addAction(undoAction_);
    menu.addAction(redoAction_);
    for (const auto& extend : menuExtensions_) {
        menu.addSeparator();
        extend(menu);
    }
    menu.exec(global);
    undoAction_->setEnabled(true);  // the keys stay live; they check for themselves
    redoAction_->setEnabled(true);
}

// --- long work and the user's actions meanwhile ---

void FrmTest::Perform(std::function<void()> action) {
    if (!Img) return;  // closed: a late event finds nothing to work on
    if (busy_ > 0) {
        deferred_.push_back(std::move(action));
        return;
    }
    Report(action);
}

void FrmTest::RunDeferred() {
    while (busy_ == 0 && !deferred_.empty()) {
        std::function<void()> next = std::move(deferred_.front());
        deferred_.pop_front();
        Perform(std::move(next));
    }
}

void FrmTest::Working(const QString& status, bool delayed, const std::function<void()>& work) {
    BusyScope busy(*this, status, delayed);
    std::exception_ptr error;
    QFutureWatcher<void> watcher;
    QEventLoop loop;
    connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run(&worker_, [&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    }));
    // Repaints and timers go on; clicks, keys and drops wait (Perform holds back what comes
    // through anyway).
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    watcher.waitForFinished();
    if (error) std::rethrow_exception(error);
}

// Only a change shows it: a pan or a new picture of the same size and name does not.
QString FrmTest::ViewInfoText() const {
    const QString name = picturePath_.isEmpty() ? QString::fromUtf8(kBuiltinPictureName)
                                                : QFileInfo(picturePath_).fileName();
    return QStringLiteral("%1%   %2 × %3   %4")
        .arg(QString::number(ZoomFactor() * 100, 'f', 0))
        .arg(Image().Width())
        .arg(Image().Height())
        .arg(name);
}

void FrmTest::ShowViewInfo() {
    if (!Img) return;
    const QString text = ViewInfoText();
    if (text == std::exchange(infoShown_, text)) return;
    infoFade_->stop();
    static_cast<QGraphicsOpacityEffect*>(info_->graphicsEffect())->setOpacity(1.0);
    info_->setText(text);
    info_->adjustSize();
    info_->move(Container->Client()->width() - info_->width() - 8, 8);
    info_->raise();
    info_->show();
    infoHold_->start(kInfoShownMs);
}

void FrmTest::ShowStatus(const QString& text, int milliseconds) {
    status_->setText(text);
    status_->adjustSize();
    const QWidget* area = Container->Client();
    status_->move(8, area->height() - status_->height() - 8);
    status_->raise();
    status_->show();
    if (milliseconds > 0)
        QTimer::singleShot(milliseconds, status_, [label = status_, text] {
            if (label->text() == text) label->hide();
        });
}

// --- start-up and close ---

void FrmTest::Form_Load() {
    CentreView();
    Img = std::make_unique<Cimage>();
    ImportIntoBuffer();
    CmdDistri->AddItem(QStringLiteral("线性"));
    CmdDistri->AddItem(QStringLiteral("指数"));
    CmdDistri->AddItem(QStringLiteral("Rayleigh"));
    CmdDistri->SetListIndex(0);
}

void FrmTest::Form_Unload() {
    Img->DisposeResource();
    Img.reset();
    undo_.clear();
    redo_.clear();
}

void FrmTest::closeEvent(QCloseEvent* event) {
    if (busy_ > 0) {
        // the work holds the buffer: close when it is done
        event->ignore();
        deferred_.push_back([this] { close(); });
        return;
    }
    if (Img) Form_Unload();
    event->accept();
}

const Cimage& FrmTest::Image() const {
    return Img ? *Img : NoImage();
}

// The view in the middle of the viewport, to the half pixel; a larger picture overhangs equally.
void FrmTest::CentreView() {
    const float containerWidth = Container->ScaleWidth(),
                containerHeight = Container->ScaleHeight();
    const float picWidth = Pic->ScaleWidth(), picHeight = Pic->ScaleHeight();
    Pic->Move((containerWidth - picWidth) / 2, (containerHeight - picHeight) / 2);
}

namespace {

// A picture into a buffer, unprocessed; throws naming the picture when the buffer cannot hold it.
void Import(Cimage& img, const QtPicture* picture, const QString& name) {
    if (img.LoadPictureFromStdPicture(picture)) return;
    const QString what = name.isEmpty() ? QStringLiteral("图像") : name;
    if (!picture || picture->image().isNull())
        throw Message(QStringLiteral("%1 中没有可显示的图像。").arg(what));
    throw Message(QStringLiteral("内存不足，无法容纳 %1（%2 × %3 像素）。")
                      .arg(what)
                      .arg(picture->image().width())
                      .arg(picture->image().height()));
}

}  // namespace

// The view's picture into the buffer, unprocessed.
void FrmTest::ImportIntoBuffer() {
    Import(*Img, Pic->Picture().get(), picturePath_);
}

// --- equalization commands ---

Params FrmTest::CurrentParams() const {
    const std::int16_t tileX = TileX->Value();
    const std::int16_t tileY = TileY->Value();
    const std::int16_t limit = Limit->Value();
    const int separate = ChkSep->Value();
    // Typed text that names no entry stands for the last entry chosen, not for -1 (which the
    // engine takes as "no mapping" and gives an inverted, posterised picture).
    const int distri = CmdDistri->SettledIndex();
    const std::int16_t alpha = Alpha->Value();
    return {tileX,
            tileY,
            static_cast<double>(limit) / kLimitSteps,
            separate == 1 ? ChannelMode::kSeparate : ChannelMode::kCombined,
            distri,
            static_cast<double>(alpha) / kAlphaSteps};
}

void FrmTest::CmdCLAHE_Click() {
    if (!Img) return;
    CmdDistri->Settle();
    const Params p = CurrentParams();
    RememberForUndo();
    const QString method = std::exchange(forcedMethod_, QString());
    std::int32_t elapsed = 0;
    try {
        Working(QStringLiteral("正在均衡化…"), true, [&] {
            elapsed =
                Img->AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, p.Channels, p.Distri, p.Alpha);
        });
    } catch (const std::bad_alloc&) {
        undo_.pop_back();
        throw;
    } catch (const std::exception& error) {
        undo_.pop_back();  // the engine changed no pixel
        Fail(QStringLiteral("无法均衡化这幅图像。"), error);
    }
    redo_.clear();
    method_ = method.isEmpty() ? QStringLiteral("clahe") : method;
    setWindowTitle(QStringLiteral("计算用时%1ms").arg(elapsed));
    ShowBuffer();
}

// The sliders set to what the method forces, then CLAHE with the panel's settings.
void FrmTest::RunMethod(std::string_view name) {
    const Method& m = *FindMethod(name);
    if (m.oneTile) {
        TileX->SetValue(1);
        TileY->SetValue(1);
    }
    if (m.noClip) Limit->SetValue(SliderSteps(1.0, kLimitSteps));
    forcedMethod_ = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    CmdCLAHE_Click();
}

void FrmTest::CmdAHE_Click() {
    RunMethod("ahe");
}

void FrmTest::CmdCLHE_Click() {
    RunMethod("clhe");
}

void FrmTest::CmdHE_Click() {
    RunMethod("he");
}

// The buffer onto the view's surface, shown.
void FrmTest::ShowBuffer() {
    ShowOriginal(false);
    Img->OutPut(Pic->hDC());
    Pic->Refresh();
    emit PictureChanged();
}

// --- undo ---

void FrmTest::RememberForUndo() {
    const std::span<const std::uint8_t> bytes = Img->ImageData();
    if (bytes.size() > kUndoBytes) {
        undo_.clear();  // too large to keep: this command cannot be taken back
        undo_.push_back({});
        return;
    }
    undo_.push_back({{bytes.begin(), bytes.end()}, method_});
    std::size_t total = 0;
    for (const Snapshot& s : undo_) total += s.bytes.size();
    while (undo_.size() > kUndoPictures || total > kUndoBytes) {
        total -= undo_.front().bytes.size();
        undo_.erase(undo_.begin());
    }
}

void FrmTest::Restore(std::vector<Snapshot>& from, std::vector<Snapshot>& to) {
    if (!Img || from.empty()) return;
    const std::span<std::uint8_t> pixels = Img->ImageData();
    Snapshot back = std::move(from.back());
    from.pop_back();
    if (back.bytes.size() != pixels.size()) return;  // a picture too large to have been kept
    to.push_back({{pixels.begin(), pixels.end()}, method_});
    std::memcpy(pixels.data(), back.bytes.data(), pixels.size());
    method_ = back.method;
    ShowBuffer();
}

void FrmTest::Undo() {
    Restore(undo_, redo_);
}

void FrmTest::Redo() {
    Restore(redo_, undo_);
}

void FrmTest::TileX_Change() {
    LblInfo(1).SetCaption(QString::number(TileX->Value()));
}

void FrmTest::TileX_Scroll() {
    TileX_Change();
}

void FrmTest::TileY_Change() {
    LblInfo(2).SetCaption(QString::number(TileY->Value()));
}

void FrmTest::TileY_Scroll() {
    TileY_Change();
}

void FrmTest::Limit_Change() {
    LblInfo(4).SetCaption(DecimalText(Limit->Value() / 1000.0));
}

void FrmTest::Limit_Scroll() {
    Limit_Change();
}

void FrmTest::Alpha_Change() {
    LblInfo(7).SetCaption(DecimalText(Alpha->Value() / 100.0));
}

void FrmTest::Alpha_Scroll() {
    Alpha_Change();
}

// --- opening and restoring ---

void FrmTest::CmdOpen_Click() {
    if (!Img) return;
    const QString path =
        API::ShowOpenDialog(this, OpenDialogFilter(), QString::fromUtf8(kOpenTitle), QString());
    if (path.isEmpty()) return;
    OpenPictureFile(path);
}

void FrmTest::OpenPictureFile(const QString& path) {
    if (!Img) return;
    // Decoded once: the view and the keeper share the picture, so they cannot come to differ.
    std::shared_ptr<const QtPicture> picture;
    auto buffer = std::make_unique<Cimage>();
    try {
        Working(QStringLiteral("正在打开 %1…").arg(QFileInfo(path).fileName()), false, [&] {
            picture = LoadPicture(path);
            Import(*buffer, picture.get(), path);
        });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        Fail(QStringLiteral("无法打开图像。"), error);
    }
    ShowOpened(std::move(picture), std::move(buffer), path);
}

void FrmTest::OpenPicture(std::shared_ptr<const QtPicture> picture, const QString& path) {
    if (!Img) return;
    auto buffer = std::make_unique<Cimage>();
    try {
        Working(QStringLiteral("正在打开 %1…").arg(QFileInfo(path).fileName()), true,
                [&] { Import(*buffer, picture.get(), path); });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        Fail(QStringLiteral("无法打开图像。"), error);
    }
    ShowOpened(std::move(picture), std::move(buffer), path);
}

// The buffer is made before anything changes; the view next, and only then the rest: a failure
// leaves view, buffer, kept picture and title as they were.
void FrmTest::ShowOpened(std::shared_ptr<const QtPicture> picture, std::unique_ptr<Cimage> buffer,
                         const QString& path) {
    try {
        Pic->SetPicture(picture);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        Fail(QStringLiteral("无法打开图像。"), error);
    }
    // Centred before anything is painted, so the picture never shows at the old one's place.
    CentreView();
    Img->DisposeResource();
    Img = std::move(buffer);
    PicS->SetPicture(std::move(picture));
    picturePath_ = path;
    method_.clear();
    undo_.clear();
    redo_.clear();
    ShowOriginal(false);
    KeepZoom();
    emit PictureChanged();
}

void FrmTest::CmdReset_Click() {
    if (!Img) return;
    const std::shared_ptr<const QtPicture> kept = PicS->Picture();
    auto buffer = std::make_unique<Cimage>();
    Import(*buffer, kept.get(), picturePath_);
    Pic->SetPicture(kept);
    TileX->SetValue(kTileRange.initial);
    TileY->SetValue(kTileRange.initial);
    Limit->SetValue(SliderSteps(kCutLimitRange.initial, kLimitSteps));
    Alpha->SetValue(SliderSteps(kAlphaRange.initial, kAlphaSteps));
    Img->DisposeResource();
    Img = std::move(buffer);
    method_.clear();
    undo_.clear();
    redo_.clear();
    ShowOriginal(false);
    KeepZoom();
    emit PictureChanged();
}

QString FrmTest::SuggestedSaveName() const {
    const QFileInfo info(picturePath_.isEmpty() ? QString::fromUtf8(kBuiltinPictureName)
                                                : picturePath_);
    QString suffix = info.suffix();
    if (!IsWritablePictureName(info.fileName())) suffix = QStringLiteral("png");
    const QString name = info.completeBaseName() +
                         (method_.isEmpty() ? QString() : QLatin1Char('-') + method_) +
                         QLatin1Char('.') + suffix;
    return picturePath_.isEmpty() ? name : info.dir().filePath(name);
}

void FrmTest::SaveShownPicture() {
    if (!Img) return;
    const QString path = API::ShowSaveDialog(this, QString::fromUtf8(kSaveFilter),
                                             QString::fromUtf8(kSaveTitle), SuggestedSaveName());
    if (path.isEmpty()) return;
    if (!IsWritablePictureName(path))
        throw Message(
            QStringLiteral(
                "无法保存图像。\n%1：不能保存为这种类型（请用 .png、.bmp 或 .jpg 结尾的文件名）")
                .arg(QDir::toNativeSeparators(path)));
    // A copy, so the window may go on with the buffer while the file is written.
    Cimage copy;
    if (!copy.CreateNewImage(Img->Width(), Img->Height())) throw std::bad_alloc();
    std::memcpy(copy.ImageData().data(), Img->ImageData().data(), Img->ImageData().size());
    const QString name = QFileInfo(path).fileName();
    try {
        // the file's profile and camera data go with the picture, as the tool keeps them
        const std::shared_ptr<const QtPicture> kept = PicS->Picture();
        Working(QStringLiteral("正在保存 %1…").arg(name), true, [&] {
            SavePicture(copy, path, kept ? kept->icc() : std::vector<std::uint8_t>{},
                        kept ? kept->exif() : std::vector<std::uint8_t>{});
        });
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        Fail(QStringLiteral("无法保存图像。"), error);
    }
    ShowStatus(QStringLiteral("已保存 %1").arg(name), kDoneShownMs);
}

void FrmTest::ShowError(const QString& text) {
    API::ShowErrorMessage(this, QString::fromUtf8(kWindowCaption), text);
}

void FrmTest::dragEnterEvent(QDragEnterEvent* event) {
    if (!DraggedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void FrmTest::dropEvent(QDropEvent* event) {
    const QString path = DraggedFile(event->mimeData());
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    // The drop ends here, so the dragging program goes on at once; the file is opened after it
    // (waiting for any open under way) and a failure reported then.
    QMetaObject::invokeMethod(
        this, [this, path] { Perform([this, path] { OpenPictureFile(path); }); },
        Qt::QueuedConnection);
}

// --- zoom and before and after ---

double FrmTest::ZoomFactor() const {
    return zoomView_->isHidden() ? 1.0 : zoomView_->Scale();
}

QTransform FrmTest::PictureToViewport() const {
    if (!zoomView_->isHidden()) return zoomView_->FromPicture();
    return QTransform::fromTranslate(Pic->x(), Pic->y());  // where the widget stands, rounded
}

void FrmTest::SetZoom(double scale, QPointF anchor) {
    const bool actual = scale == 1.0;
    if (actual) {
        zoomView_->hide();
    } else {
        if (zoomView_->isHidden()) {
            // start from what the view shows at 100 %, where the widget stands
            zoomView_->setGeometry(Container->Client()->rect());
            zoomView_->SetScale(1.0, {});
            zoomView_->SetOrigin(-QPointF(Pic->pos()));
            zoomView_->show();  // made right after the view: beneath everything drawn over it
        }
        zoomView_->SetScale(scale, anchor);
    }
    emit ViewChanged();
    fitAction_->setChecked(fit_);
    actualAction_->setChecked(actual);
}

// A new picture keeps the zoom: fitted again, or at the same scale from its top-left corner.
void FrmTest::KeepZoom() {
    if (fit_)
        ZoomToFit();
    else if (!zoomView_->isHidden())
        zoomView_->SetOrigin({});
}

void FrmTest::ZoomToFit() {
    fit_ = true;
    const QSizeF area(Container->ScaleWidth(), Container->ScaleHeight());
    // never above 100 %: an enlarged small picture only looks soft
    const double scale =
        std::min(1.0, FitScale(QSizeF(Pic->ScaleWidth(), Pic->ScaleHeight()), area));
    if (scale == 1.0) CentreView();  // it fits whole: in the middle
    SetZoom(scale, QPointF(area.width() / 2, area.height() / 2));
}

void FrmTest::ZoomActual() {
    fit_ = false;
    SetZoom(1.0, {});
}

void FrmTest::ToggleFit() {
    fit_ ? ZoomActual() : ZoomToFit();
}

void FrmTest::ZoomAbout(double factor, QPointF inViewport) {
    fit_ = false;
    const double from = ZoomFactor();
    const double scale = std::clamp(from * factor, 1.0 / 64, 32.0);
    // passing 100 % on the way stops there, so the panned view is one step away
    const double to = (from - 1) * (scale - 1) < 0 ? 1.0 : scale;
    if (to == 1.0 && from != 1.0) PlaceView(zoomView_->ToPicture(inViewport), inViewport);
    SetZoom(to, inViewport);
}

// At 100 %, the view placed so that picture point `at` comes under `inViewport`, as far as the
// picture's edges let it: in a direction where the picture is narrower than the viewport it is
// centred, in the others it keeps covering the viewport.
void FrmTest::PlaceView(QPointF at, QPointF inViewport) {
    auto place = [](double want, float picture, float viewport) {
        if (picture <= viewport) return (viewport - picture) / 2;
        return static_cast<float>(std::clamp(want, static_cast<double>(viewport - picture), 0.0));
    };
    Pic->Move(place(inViewport.x() - at.x(), Pic->ScaleWidth(), Container->ScaleWidth()),
              place(inViewport.y() - at.y(), Pic->ScaleHeight(), Container->ScaleHeight()));
}

void FrmTest::ShowOriginal(bool on) {
    Pic->ShowPicture(on);
    originalMark_->setVisible(on);
    if (originalAction_->isChecked() != on) originalAction_->setChecked(on);
}

// B held shows the unprocessed picture, unless typing into the distribution box; Ctrl and the
// wheel over the view zoom about the pointer.
bool FrmTest::eventFilter(QObject* watched, QEvent* event) {
    const bool key = event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
    if (key && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this) {
        const auto* press = static_cast<QKeyEvent*>(event);
        const QWidget* focus = QApplication::focusWidget();
        const bool typing = watched == CmdDistri->lineEdit() || focus == CmdDistri ||
                            focus == CmdDistri->lineEdit();
        if (press->key() == Qt::Key_B && press->modifiers() == Qt::NoModifier && !typing) {
            if (!press->isAutoRepeat() && Img) ShowOriginal(event->type() == QEvent::KeyPress);
            return true;
        }
    }
    if (event->type() == QEvent::Wheel && (watched == Pic || watched == zoomView_)) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier && wheel->angleDelta().y() != 0) {
            const QPointF inViewport = static_cast<QWidget*>(watched)->mapTo(
                Container->Client(), wheel->position().toPoint());
            Perform([this, steps = wheel->angleDelta().y() / 120.0, inViewport] {
                ZoomAbout(std::pow(1.25, steps), inViewport);
            });
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- panning ---

void FrmTest::Pic_MouseDown(std::int16_t Button, std::int16_t, float X, float Y) {
    if (Button != 1) return;
    DownX = X;
    DownY = Y;
}

void FrmTest::Pic_MouseMove(std::int16_t Button, std::int16_t, float X, float Y) {
    if (Button != 1) return;
    NewLeft = static_cast<float>(static_cast<double>(Pic->Left()) + X - DownX);
    NewTop = static_cast<float>(static_cast<double>(Pic->Top()) + Y - DownY);
    Pic->Move(PanTo(Pic->Left(), NewLeft,
                    static_cast<double>(Container->ScaleWidth()) - Pic->ScaleWidth()),
              PanTo(Pic->Top(), NewTop,
                    static_cast<double>(Container->ScaleHeight()) - Pic->ScaleHeight()));
}

}  // namespace histeq::ui
