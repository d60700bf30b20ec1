// The window's layout, start-up and close, and its handlers.
#include "ui/frm_test.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "image/picture_writer.h"
#include "platform/screen.h"
#include "ui/api.h"

namespace histeq::ui {
namespace {

// The clip fraction's slider counts thousandths, ALPHA's hundredths.
constexpr int kLimitSteps = 1000, kAlphaSteps = 100;

std::int16_t SliderSteps(double value, int steps) {
    return static_cast<std::int16_t>(std::lround(value * steps));
}

constexpr const char* kSaveFilter = "PNG Images|*.png|BMP Images|*.bmp|JPG Images|*.jpg;*.jpeg";
constexpr const char* kSaveTitle = "保存图像";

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
    CreateControls();
    ConnectHandlers();
    Form_Load();
    // Centred with its frame, as far as the window system tells the frame before showing.
    winId();
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

FrmTest::~FrmTest() = default;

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

    // The built-in photograph is the start picture of the view and the keeper; pictures never
    // change, so both boxes share one.
    const std::shared_ptr<const QtPicture> photograph = LoadBuiltinPicture();
    Pic->SetAutoSize(true);
    Pic->SetPicture(photograph);
    Pic->Move(56, -96);
    PicS->SetPicture(photograph);
}

void FrmTest::ConnectHandlers() {
    auto on = [this](auto* sender, auto signal, void (FrmTest::*handler)()) {
        connect(sender, signal, this, [this, handler] { Report([&] { (this->*handler)(); }); });
    };
    on(CmdCLAHE, &QPushButton::clicked, &FrmTest::CmdCLAHE_Click);
    on(CmdAHE, &QPushButton::clicked, &FrmTest::CmdAHE_Click);
    on(CmdCLHE, &QPushButton::clicked, &FrmTest::CmdCLHE_Click);
    on(CmdHE, &QPushButton::clicked, &FrmTest::CmdHE_Click);
    on(CmdOpen, &QPushButton::clicked, &FrmTest::CmdOpen_Click);
    on(CmdReset, &QPushButton::clicked, &FrmTest::CmdReset_Click);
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
    on(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, &FrmTest::SaveShownPicture);

    for (HScrollBar* slider : {TileX, TileY, Limit, Alpha}) {
        connect(slider, &HScrollBar::Change, this, &FrmTest::ParamsChanged);
        connect(slider, &HScrollBar::Scroll, this, &FrmTest::ParamsChanged);
    }
    connect(ChkSep, &QCheckBox::stateChanged, this, &FrmTest::ParamsChanged);
    connect(CmdDistri, &QComboBox::currentIndexChanged, this, &FrmTest::ParamsChanged);
    connect(CmdDistri, &QComboBox::editTextChanged, this, &FrmTest::ParamsChanged);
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
}

void FrmTest::closeEvent(QCloseEvent* event) {
    if (Img) Form_Unload();
    event->accept();
}

// The view in the middle of the viewport, to the half pixel; a larger picture overhangs equally.
void FrmTest::CentreView() {
    const float containerWidth = Container->ScaleWidth(),
                containerHeight = Container->ScaleHeight();
    const float picWidth = Pic->ScaleWidth(), picHeight = Pic->ScaleHeight();
    Pic->Move((containerWidth - picWidth) / 2, (containerHeight - picHeight) / 2);
}

// The view's picture into the buffer, unprocessed.
void FrmTest::ImportIntoBuffer() {
    const QtPicture* picture = Pic->Picture().get();
    if (!Img->LoadPictureFromStdPicture(picture))
        throw std::runtime_error(
            QStringLiteral("There is not enough memory for a picture of %1 x %2 pixels.")
                .arg(picture->image().width())
                .arg(picture->image().height())
                .toStdString());
}

// --- equalization commands ---

Params FrmTest::CurrentParams() const {
    const std::int16_t tileX = TileX->Value();
    const std::int16_t tileY = TileY->Value();
    const std::int16_t limit = Limit->Value();
    const int separate = ChkSep->Value();
    const int distri = CmdDistri->ListIndex();
    const std::int16_t alpha = Alpha->Value();
    return {tileX,
            tileY,
            static_cast<double>(limit) / kLimitSteps,
            separate == 1 ? ChannelMode::kSeparate : ChannelMode::kCombined,
            distri,
            static_cast<double>(alpha) / kAlphaSteps};
}

void FrmTest::CmdCLAHE_Click() {
    const Params p = CurrentParams();
    const std::int32_t elapsed = Img->AdaptHistEqualize(
        p.TileX, p.TileY, p.CutLimit, p.Channels == ChannelMode::kSeparate, p.Distri, p.Alpha);
    setWindowTitle(QStringLiteral("计算用时%1ms").arg(elapsed));
    Img->OutPut(Pic->hDC());
    Pic->Refresh();
    emit PictureChanged();
}

// The sliders set to what the method forces, then CLAHE with the panel's settings.
void FrmTest::RunMethod(std::string_view name) {
    const Method& m = *FindMethod(name);
    if (m.oneTile) {
        TileX->SetValue(1);
        TileY->SetValue(1);
    }
    if (m.noClip) Limit->SetValue(SliderSteps(1.0, kLimitSteps));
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
    const QString path = API::ShowOpenDialog(this, QString::fromUtf8(kOpenFilter),
                                             QString::fromUtf8(kOpenTitle), QString());
    if (path.isEmpty()) return;
    OpenPictureFile(path);
}

void FrmTest::OpenPictureFile(const QString& path) {
    // Decoded once: the view and the keeper share the picture, so they cannot come to differ.
    const std::shared_ptr<const QtPicture> picture = LoadPicture(path);
    Pic->SetPicture(picture);
    // Repaint the view with the new picture; clicks wait until the open is complete, so no
    // command runs on a buffer and a view that hold different pictures.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (!Img) return;  // the window was closed meanwhile
    CentreView();
    ImportIntoBuffer();
    PicS->SetPicture(picture);
    emit PictureChanged();
}

void FrmTest::CmdReset_Click() {
    Pic->SetPicture(PicS->Picture());
    TileX->SetValue(kTileRange.initial);
    TileY->SetValue(kTileRange.initial);
    Limit->SetValue(SliderSteps(kCutLimitRange.initial, kLimitSteps));
    Alpha->SetValue(SliderSteps(kAlphaRange.initial, kAlphaSteps));
    ImportIntoBuffer();
    emit PictureChanged();
}

void FrmTest::SaveShownPicture() {
    const QString path = API::ShowSaveDialog(this, QString::fromUtf8(kSaveFilter),
                                             QString::fromUtf8(kSaveTitle), QString());
    if (path.isEmpty()) return;
    SavePicture(*Img, path);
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
    Report([&] { OpenPictureFile(path); });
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
