// Chinese for the reasons the codecs (codecs/*.cpp), the system (strerror, through the codecs
// and Qt) and the picture loader give.
#include "ui/messages.h"

#include <QDir>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "image/picture_error.h"

namespace histeq::ui {
namespace {

// The system's reasons, as strerror words them, with the first letter made small as the codecs
// do.
QString SystemReason(int error) {
    // strerror gives its text in the local 8-bit encoding, hence fromLocal8Bit; the lowered first
    // letter lets "No such file or directory" match the codecs' lowercase wording, and the
    // emptiness check keeps text[0] from indexing an empty string.
    QString text = QString::fromLocal8Bit(std::strerror(error));
    if (!text.isEmpty()) text[0] = text[0].toLower();
    return text;
}

// Asks strerror for each listed errno and compares case-insensitively, so matching follows the
// platform's own wording rather than fixed English; an empty result tells ChineseReason that no
// system reason matched and the patterns are tried next.
QString SystemReasonInChinese(const QString& reason) {
    // Built once, on the first call; ENXIO and ENODEV share one Chinese text.
    static const std::vector<std::pair<int, const char*>> kReasons = {
        {ENOENT, "文件或文件夹不存在"},
        {EACCES, "没有访问权限"},
        {EPERM, "不允许这样操作"},
        {ENOSPC, "磁盘空间不足"},
        {EDQUOT, "超出了磁盘配额"},
        {EROFS, "文件系统是只读的"},
        {EISDIR, "这是一个文件夹"},
        {ENOTDIR, "路径中有一部分不是文件夹"},
        {ENAMETOOLONG, "文件名太长"},
        {ELOOP, "符号链接的层数太多"},
        {EFBIG, "文件太大"},
        {EIO, "输入或输出出错"},
        {ENOMEM, "内存不足"},
        {EMFILE, "打开的文件太多"},
        {ENFILE, "系统中打开的文件太多"},
        {EEXIST, "文件已经存在"},
        {EXDEV, "不能跨文件系统移动文件"},
        {EBUSY, "设备或资源正忙"},
        {ETXTBSY, "文件正被使用"},
        {ENXIO, "设备不存在"},
        {ENODEV, "设备不存在"},
        {EINVAL, "参数无效"},
        {EAGAIN, "资源暂时不可用"},
        {EINTR, "操作被中断"},
    };
    // The first entry whose strerror text equals the reason wins, so order counts only where two
    // errno values share a text.
    for (const auto& [error, chinese] : kReasons)
        if (reason.compare(SystemReason(error), Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(chinese);
    return {};
}

// ", .tif or .webp" in the codecs' lists as "、.tif 或 .webp".
QString ChineseList(QString list) {
    // Example: ".png, .tif or .webp" becomes ".png、.tif 或 .webp"; the spaces around 或 are kept on
    // purpose.
    return list.replace(QStringLiteral(", "), QStringLiteral("、"))
        .replace(QStringLiteral(" or "), QStringLiteral(" 或 "));
}

// Renders the parenthesised detail of a too-large reason in full-width brackets, e.g. "1200 MB
// needed, 800 MB of memory available" gives "（需要 1200 MB 内存，只有 800 MB 可用）"; an empty or unknown
// detail gives an empty string, so the caller appends nothing.
QString TooLargeDetail(const QString& detail) {
    static const QRegularExpression needed(
        QStringLiteral("^(\\d+) MB needed, (\\d+) MB of memory available$"));
    static const QRegularExpression noMemory(QStringLiteral("^no memory for (\\d+) MB$"));
    if (const auto m = needed.match(detail); m.hasMatch())
        return QStringLiteral("（需要 %1 MB 内存，只有 %2 MB 可用）")
            .arg(m.captured(1), m.captured(2));
    if (const auto m = noMemory.match(detail); m.hasMatch())
        return QStringLiteral("（没有 %1 MB 的内存可用）").arg(m.captured(1));
    // Any other detail starting with "no memory" still gets a short memory note instead of
    // nothing.
    if (detail.startsWith(QStringLiteral("no memory"))) return QStringLiteral("（内存不足）");
    return {};
}

}  // namespace

// Tried in this order, first hit wins: text without English words, exact sentences, system
// reasons, then the patterns in listed order; anything left becomes "原因不明".
QString ChineseReason(std::string_view reason) {
    const QString text =
        QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size())).trimmed();
    // Two Latin letters in a row count as English, so "12 x 34", whose only letter stands alone,
    // comes back unchanged.
    static const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
    if (!text.contains(latinWord)) return text;  // Chinese already, or figures alone

    // Compared whole, after trimming and case-sensitively: "no such file" here is not strerror's
    // longer wording.
    static const std::vector<std::pair<const char*, const char*>> kExact = {
        {"no such file", "文件不存在"},
        {"it is a folder, not a picture", "这是一个文件夹，不是图像"},
        {"the file is empty", "文件是空的"},
        {"not a picture in a known format", "不是可识别格式的图像"},
        {"the file cannot be read from its start", "无法从头读取文件"},
        {"there is no picture", "没有图像"},
        {"GIF pictures are not written", "不能保存为 GIF 图像"},
        {"the WebP library does not match", "WebP 库的版本不符"},
        {"a BMP file holds at most 4 GB", "BMP 文件最大只能是 4 GB"},
    };
    for (const auto& [english, chinese] : kExact)
        if (text == QLatin1StringView(english)) return QString::fromUtf8(chinese);
    // A reason equal to one of the listed errno texts is translated before any pattern can see it.
    if (const QString system = SystemReasonInChinese(text); !system.isEmpty()) return system;

    using Make = std::function<QString(const QRegularExpressionMatch&)>;
    // The first two patterns are anchored only at the start, so text after those words is ignored;
    // the bare "WebP" and "TIFF" patterns match anywhere and must stay last, or they would swallow
    // "a WebP picture holds at most ..." before its own pattern.
    static const std::vector<std::pair<QRegularExpression, Make>> kPatterns = {
        {QRegularExpression(QStringLiteral("^the file is incomplete")),
         [](const auto&) { return QStringLiteral("文件不完整：在图像数据的中途就结束了"); }},
        {QRegularExpression(QStringLiteral("^the file is damaged or incomplete")),
         [](const auto&) { return QStringLiteral("文件已损坏或不完整"); }},
        {QRegularExpression(QStringLiteral(
             "^its size of (-?\\d+) x (-?\\d+) pixels is too large(?: \\((.*)\\))?$")),
         [](const auto& m) {
             // Signs are allowed in the sizes; with no parenthesis captured(3) is empty, so "its
             // size of 9 x 9 pixels is too large" gives "图像尺寸 9 × 9 像素太大" alone.
             return QStringLiteral("图像尺寸 %1 × %2 像素太大").arg(m.captured(1), m.captured(2)) +
                    TooLargeDetail(m.captured(3));
         }},
        {QRegularExpression(QStringLiteral(
             "^its (\\d+)-bit (signed|floating-point|complex) samples are (not read|stored)")),
         [](const auto& m) {
             // Anything other than signed or complex can only be floating-point, the pattern's
             // third alternative.
             const QString kind =
                 m.captured(2) == QLatin1StringView("signed")    ? QStringLiteral("有符号")
                 : m.captured(2) == QLatin1StringView("complex") ? QStringLiteral("复数")
                                                                 : QStringLiteral("浮点");
             const QString samples = QStringLiteral("它的 %1 位%2样本").arg(m.captured(1), kind);
             // "stored" gets the storage-layout text; "not read" gets the refused-type text
             // followed by the kinds that are read.
             return m.captured(3) == QLatin1StringView("stored")
                        ? samples +
                              QStringLiteral("的存储方式无法读取（分平面存储，或不是灰度或彩色）")
                        : QStringLiteral("无法读取") + samples +
                              QStringLiteral("（可读取 16 位有符号样本和 32、64 位浮点样本）");
         }},
        {QRegularExpression(QStringLiteral("^no memory for its (\\d+) x (\\d+) pixels$")),
         [](const auto& m) {
             return QStringLiteral("内存不足，放不下它的 %1 × %2 像素")
                 .arg(m.captured(1), m.captured(2));
         }},
        {QRegularExpression(QStringLiteral("^a WebP picture holds at most (\\d+) x (\\d+) pixels")),
         [](const auto& m) {
             return QStringLiteral("WebP 图像最大只能是 %1 × %2 像素")
                 .arg(m.captured(1), m.captured(2));
         }},
        {QRegularExpression(QStringLiteral("^unknown picture type \\(use (.*)\\)$")),
         [](const auto& m) {
             return QStringLiteral("未知的图像类型（请用 %1 结尾的文件名）")
                 .arg(ChineseList(m.captured(1)));
         }},
        {QRegularExpression(QStringLiteral("^cannot read the file: (.*)$")),
         [](const auto& m) {
             // The inner reason runs through the same chain, e.g. "cannot read the file: no such
             // file" gives "无法读取文件：文件不存在"; toStdString yields UTF-8, which ChineseReason reads
             // back.
             return QStringLiteral("无法读取文件：") + ChineseReason(m.captured(1).toStdString());
         }},
        {QRegularExpression(QStringLiteral("WebP")),
         [](const auto&) { return QStringLiteral("WebP 编码失败"); }},
        {QRegularExpression(QStringLiteral("TIFF")),
         [](const auto&) { return QStringLiteral("TIFF 数据无法写入"); }},
    };
    for (const auto& [pattern, make] : kPatterns)
        if (const QRegularExpressionMatch m = pattern.match(text); m.hasMatch()) return make(m);
    return QStringLiteral("原因不明");
}

// Message is tested first because it is itself a runtime_error whose text is already in Chinese;
// bad_alloc and invalid_argument get fixed texts whatever their what() says.
QString ErrorText(const std::exception& error) {
    // Message stored its text through toStdString, which is UTF-8, so fromUtf8 gives it back
    // unchanged.
    if (dynamic_cast<const Message*>(&error)) return QString::fromUtf8(error.what());
    if (const auto* picture = dynamic_cast<const PictureError*>(&error))
        return QDir::toNativeSeparators(picture->Path()) + QStringLiteral("：") +
               ChineseReason(picture->Reason());
    if (dynamic_cast<const std::bad_alloc*>(&error)) return QStringLiteral("内存不足。");
    if (dynamic_cast<const std::invalid_argument*>(&error)) return QStringLiteral("参数无效。");
    // Any other exception's what() is assumed English and goes through the whole chain.
    return ChineseReason(error.what());
}

}  // namespace histeq::ui
